/*
 * main.cpp - dfuload, the command-line firmware loader for DFU devices.
 */
#include <stdio.h>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "loader.h"

int main(int argc, char** argv)
{
    /* The progress bar redraws its line, which only a terminal shows as meant. */
    bool terminal = isatty(fileno(stderr)) != 0;
    return dfuload::RunLoader(argc, argv, stdout, stderr, terminal);
}
