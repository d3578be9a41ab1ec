/*
 * loader.h - the loader as a whole: its exit codes, the record of a failure, and the entry point
 * that main() and the tests call.
 */
#ifndef DFULOAD_LOADER_H
#define DFULOAD_LOADER_H

#include <stdio.h>

#include <string>

namespace dfuload {

/* Exit codes of dfuload. */
enum ExitCode {
    ExitOk = 0,
    ExitDeviceFailed = 1,       /* the device refused a request or failed, or a file could not be written */
    ExitUsage = 2,              /* usage error or bad input */
    ExitNoDevice = 3,           /* no device, or none that matches */
    ExitPlatformFault = 4,      /* the stand-in platform found a fault */
    ExitInterrupted = 5,        /* stopped by the user (Ctrl-C, SIGINT, SIGTERM) */
};

/* Why something failed: the exit code it leads to, a message for a person, and what the device
 * reported about itself when it was asked (-1 when it was not, or could not answer). */
struct Failure {
    int exitCode = ExitOk;
    std::string message;
    int dfuStatus = -1;
    int dfuState = -1;

    bool Set(int code, const std::string& text)
    {
        exitCode = code;
        message = text;
        return false;
    }
};

/*
 * Runs the loader with a command line as main() receives it.  Output goes to out (results,
 * messages, the summary, JSON lines) and err (errors, warnings, the progress bar when terminal is
 * true; columns is its width, 0 when unknown).  Returns the exit code.
 */
int RunLoader(int argc, const char* const* argv, FILE* out, FILE* err, bool terminal,
              unsigned columns = 80);

} // namespace dfuload

#endif
