/*
 * win32/host.cpp - the loader's back end on real Windows: the driver and the devices are the
 * system's own, so there is nothing to bring up or take down.  It replaces simhost.cpp in the
 * Win32 build.
 */
#include "../host.h"

namespace dfuload {

bool HostStart(const HostSettings& settings, Report& report, Failure* failure)
{
    /* The stand-in machine's options describe a simulation that does not exist here. */
    if (!settings.sims.empty() || !settings.traceFile.empty() || !settings.debuggerFile.empty() ||
        settings.realtime || !settings.driverFile.empty())
        report.Warning("--sim, --trace, --debugger, --realtime and --driver apply to the stand-in machine only; ignored");
    return true;
}

int HostStop(Report& report)
{
    return ExitOk;
}

} // namespace dfuload
