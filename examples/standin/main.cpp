/*
 * The example loader on a stand-in machine:
 *
 *   dfuflash [--sim KEY=VALUE,...]... [--debugger FILE] FILE
 *
 * The --sim options that lead the command line describe the simulated devices to plug, as
 * dfuload's do, and --debugger names the file that takes what the driver prints to the
 * debugger; the rest is the example's own command line.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv)
{
    std::vector<std::string> sims;
    const char* debuggerFile = nullptr;
    FILE* debugger = nullptr;
    int first = 1;
    while (first + 1 < argc && strcmp(argv[first], "--sim") == 0) {
        sims.push_back(argv[first + 1]);
        first += 2;
    }
    if (first + 1 < argc && strcmp(argv[first], "--debugger") == 0) {
        debuggerFile = argv[first + 1];
        debugger = fopen(debuggerFile, "w");
        if (debugger == nullptr) {
            fprintf(stderr, "dfuflash: cannot create %s\n", debuggerFile);
            return 2;
        }
        first += 2;
    }
    /* The example sees its own name and its own arguments. */
    argv[first - 1] = argv[0];
    int status = RunOnStandin(sims, argc - first + 1, argv + first - 1, debugger);
    if (debugger != nullptr && fclose(debugger) != 0) {
        fprintf(stderr, "dfuflash: cannot write %s\n", debuggerFile);
        status = status != 0 ? status : 2;
    }
    return status;
}
