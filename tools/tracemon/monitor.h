// monitor.h - the trace monitor: prints the records of a trace mirror file, decoded, and
// follows the file as a run writes it.  tracemon's main() is this call; tests make it too.
#pragma once

#include <cstdio>

namespace tracemon {

// Exit status of a run of the monitor.
enum Exit {
    ExitOk = 0,         // the file was read (or help or version printed)
    ExitBadFile = 1,    // the file cannot be read, is damaged, or is no mirror file
    ExitUsage = 2,      // a usage error
};

// Runs the monitor on the command line argv[1..argc-1]: records on out, messages on err.
int Run(int argc, char** argv, std::FILE* out, std::FILE* err);

const char* Version();

}  // namespace tracemon
