/*
 * standin.cpp - runs an example loader on a stand-in machine (standin.h), brought up and taken
 * down by the loader's own back end, so that the platform's checks judge the example as they
 * judge dfuload.
 */
#include "standin.h"

#include <stdio.h>

#include "dfuload/host.h"

int RunOnStandin(const std::vector<std::string>& sims, int argc, char** argv, FILE* debugger)
{
    dfuload::Report report(stdout, stderr, false, false);
    dfuload::HostSettings settings;
    settings.sims = sims;
    settings.debuggerOut = debugger;
    dfuload::Failure failure;
    if (!dfuload::HostStart(settings, report, &failure)) {
        fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.exitCode;
    }
    int status = DfuflashMain(argc, argv);
    fflush(stdout);
    int platform = dfuload::HostStop(report);
    return platform != dfuload::ExitOk ? platform : status;
}
