// reliability.h - what the storm, soak and sweep tests share: run lengths from the environment,
// waiting for a device that comes back, and the loader's download with verify as `dfuload
// --verify download` does it once the device is chosen.
#pragma once

#include "dfuload/progress.h"
#include "dfuload/transfer.h"

#include <platform/pnp.h>
#include <platform/usbbus.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dfutest {

inline unsigned EnvOr(const char* name, unsigned fallback)
{
    const char* v = getenv(name);
    return v && *v ? unsigned(strtoul(v, nullptr, 10)) : fallback;
}

// Waits until the manager is idle and the device on the port, if it is leaving and coming back
// (a port cycle, a detach, a re-plug), has arrived again.
inline void SettleDevice(standin::PnpManager& pnp, standin::UsbBus& bus, unsigned port)
{
    constexpr uint64_t kArrivalTimeoutMs = 10000;   // a cycled device is back after ~100 ms
    pnp.WaitIdle();
    if (!bus.Pdo(port))
        bus.WaitForArrival(port, bus.Arrivals(port), kArrivalTimeoutMs);
    pnp.WaitIdle();
}

// The loader's exit code; *message what it reported last (empty on success).
inline int LoaderDownloadWithVerify(const std::string& path, const dfuload::FirmwareImage& image, std::string* message)
{
    FILE* sink = fopen("/dev/null", "w");
    dfuload::Report report(sink, sink, false, false);
    dfuload::TransferSettings settings;
    settings.verify = true;
    dfuload::Failure failure;
    dfuload::DfuTarget d;
    bool ok = dfuload::OpenWithSettings(path, settings, &d, &failure) &&
              dfuload::EnterDfuMode(&d, settings, report, &failure) && dfuload::PrepareIdle(d, report, &failure) &&
              dfuload::DownloadImage(&d, image, settings, report, &failure);
    dfuload::CloseTarget(&d);
    fclose(sink);
    *message = failure.message;
    return ok ? dfuload::ExitOk : failure.exitCode;
}

}  // namespace dfutest
