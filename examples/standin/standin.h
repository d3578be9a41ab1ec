/*
 * standin.h - the example loaders on a stand-in machine: the Linux build of an example is its
 * own code, compiled against the stand-in's user-mode layer, run on the booting thread of a
 * machine with simulated DFU devices plugged in.
 */
#ifndef EXAMPLES_STANDIN_H
#define EXAMPLES_STANDIN_H

#include <stdio.h>

#include <string>
#include <vector>

/* The example's main(), renamed by the build. */
extern "C" int DfuflashMain(int argc, char** argv);

/* Boots a machine with one simulated device per entry of sims (dfuload's --sim syntax; none:
 * one with the defaults), runs DfuflashMain with argv, and takes the machine down.  Returns the
 * example's exit status, 4 when the platform found a fault, or 2 for sims it cannot use.  What
 * the driver prints to the debugger goes to debugger, when given, as it comes. */
int RunOnStandin(const std::vector<std::string>& sims, int argc, char** argv, FILE* debugger = nullptr);

#endif
