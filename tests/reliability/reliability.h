// reliability.h - what the storm, soak and sweep tests share: run lengths from the environment,
// and the loader's download with verify as `dfuload --verify download` does it once the device
// is chosen.
#pragma once

#include "dfuload/progress.h"
#include "dfuload/transfer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dfutest {

inline unsigned EnvOr(const char* name, unsigned fallback)
{
    const char* v = getenv(name);
    return v && *v ? unsigned(strtoul(v, nullptr, 10)) : fallback;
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
