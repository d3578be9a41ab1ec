/*
 * host.h - the system the loader runs on, brought up before a command and taken down after it.
 *
 * On the stand-in (simhost.cpp) each run boots a machine, loads the trace driver and the DFU
 * driver, plugs the simulated devices, and afterwards unplugs them, unloads the drivers and
 * checks what the platform's verifier found.  A back end for real Windows has nothing to bring
 * up: the devices and the driver are there.
 */
#ifndef DFULOAD_HOST_H
#define DFULOAD_HOST_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "loader.h"
#include "progress.h"

namespace dfuload {

struct HostSettings {
    std::vector<std::string> sims;  /* one simulated device each; empty: one with the defaults */
    FILE* traceOut = nullptr;       /* decoded trace records, written as they come; null: none */
    FILE* debuggerOut = nullptr;    /* kernel-debugger lines, written as they come; null: none */
    std::string captureFile;        /* the file to write the bus's traffic to (pcap); "" none */
    bool realtime = false;          /* the machine's clock follows the host's */
    std::string driverFile;         /* the driver's .sys file to load instead of the one built in */
};

/* Brings the system up.  ExitUsage for settings it cannot use (a bad --sim, a capture file that
 * cannot be created); ExitPlatformFault
 * when it does not come up. */
bool HostStart(const HostSettings& settings, Report& report, Failure* failure);

/* Runs each body in a thread of its own and returns when all have ended.  The bodies use the
 * system's calls (files, device control, waits) as the main thread does. */
void HostRunConcurrently(const std::vector<std::function<void()>>& bodies);

/* Writes out the capture so far, for a process about to end abnormally (from a signal handler:
 * it does not wait). */
void HostFlushCapture();

/* True when a device of the run is new with each run (a simulated device without a file that
 * keeps it): an empty upload from it says so. */
bool HostFreshDevices();

/* Takes the system down and reports what the platform found: ExitOk, or ExitPlatformFault with
 * each finding reported as an error.  *captureError: the errno of a capture that could not be
 * written whole, else 0. */
int HostStop(Report& report, int* captureError = nullptr);

} // namespace dfuload

#endif
