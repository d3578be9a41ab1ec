// tracemon - the trace monitor (monitor.h; `tracemon --help` says how to use it).
#include <cstdio>

#include "monitor.h"

int main(int argc, char** argv)
{
    return tracemon::Run(argc, argv, stdout, stderr);
}
