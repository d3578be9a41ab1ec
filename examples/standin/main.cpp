/*
 * The example loader on a stand-in machine:
 *
 *   dfuflash [--sim KEY=VALUE,...]... FILE
 *
 * The --sim options that lead the command line describe the simulated devices to plug, as
 * dfuload's do; the rest is the example's own command line.
 */
#include <string.h>

#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv)
{
    std::vector<std::string> sims;
    int first = 1;
    while (first + 1 < argc && strcmp(argv[first], "--sim") == 0) {
        sims.push_back(argv[first + 1]);
        first += 2;
    }
    /* The example sees its own name and its own arguments. */
    argv[first - 1] = argv[0];
    return RunOnStandin(sims, argc - first + 1, argv + first - 1);
}
