// session.cpp - the benchmarks' loader session.
#include "session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <platform/machine.h>

#include "dfuload/enumerate.h"
#include "dfuload/host.h"

namespace bench {

namespace {

// std::exit does not unwind the stack, so a Session held in a local of the caller is not destroyed
// on this path and its HostStop does not run.
[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// The shared settings come first and the timing last: InstantDevice(1) gives
// "...,serial=BENCH0001,poll=0,erase=0,manifest=0". The number keeps the serials of devices on one
// machine apart.
std::string Device(unsigned number, const char* timing)
{
    char text[160];
    std::snprintf(text, sizeof text, "mode=dfu,speed=high,transfer=4096,flash=16M,serial=BENCH%04u,%s",
                  number, timing);
    return text;
}

dfuload::Report& QuietReport()
{
    // Opened at the first call and kept until the process ends, because the static report goes on
    // using the stream across sessions.
    static FILE* null = std::fopen("/dev/null", "w");
    static dfuload::Report report(null, null, false, false);
    return report;
}

}  // namespace

std::string InstantDevice(unsigned number) { return Device(number, "poll=0,erase=0,manifest=0"); }
std::string TimedDevice(unsigned number) { return Device(number, "poll=10,erase=20,manifest=50"); }

Session::Session(const std::vector<std::string>& sims)
{
    dfuload::HostSettings settings;
    settings.sims = sims;
    dfuload::Failure failure;
    if (!dfuload::HostStart(settings, QuietReport(), &failure))
        Die("the machine did not come up: " + failure.message);
    // Targets are stored in the order ListDevices returns them, so an index into Target() follows
    // that order rather than the order of sims.
    for (const dfuload::ListedDevice& listed : dfuload::ListDevices()) {
        const std::string& path = listed.path;
        dfuload::DfuTarget target;
        if (!dfuload::OpenTarget(path, &target, &failure))
            Die("cannot open " + path + ": " + failure.message);
        targets_.push_back(target);
    }
    // The loop accepts however many devices it finds; this catches a sim that was not listed.
    if (targets_.size() != sims.size())
        Die("expected " + std::to_string(sims.size()) + " devices, found " + std::to_string(targets_.size()));
}

Session::~Session()
{
    // The handles are closed while the machine is still up; HostStop comes last and its result is
    // checked.
    for (dfuload::DfuTarget& target : targets_)
        dfuload::CloseTarget(&target);
    if (dfuload::HostStop(QuietReport()) != dfuload::ExitOk)
        Die("the platform found faults at the end of the session");
}

void DownloadBlock(dfuload::DfuTarget& target, uint16_t block, const uint8_t* data, unsigned length)
{
    dfuload::Failure failure;
    dfuload::DfuStatusReport report;
    // The chain stops at the first step that fails, so the message carries that step's failure.
    // SettleStatus continues from the report that GetStatus filled.
    if (!dfuload::DownloadBlock(target, block, data, length, &failure) ||
        !dfuload::GetStatus(target, &report, &failure) || !dfuload::SettleStatus(target, &report, &failure))
        Die("block " + std::to_string(block) + ": " + failure.message);
}

void Abort(dfuload::DfuTarget& target)
{
    dfuload::Failure failure;
    if (!dfuload::AbortRequest(target, &failure))
        Die("DFU_ABORT: " + failure.message);
}

// One request without settling, and the report is dropped: only the cost of the call matters here.
void GetStatus(dfuload::DfuTarget& target)
{
    dfuload::Failure failure;
    dfuload::DfuStatusReport report;
    if (!dfuload::GetStatus(target, &report, &failure))
        Die("DFU_GETSTATUS: " + failure.message);
}

double HostSeconds()
{
    // The clock's starting point is arbitrary, so only differences between two calls mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

size_t ResidentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        // The second field is the resident page count; the first is read only to get past it. An
        // unreadable file yields 0.
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // Pages are counted as 4096 bytes: 1000 resident pages give 4096000.
    return resident * 4096;
}

size_t PoolBytes()
{
    size_t bytes = 0;
    for (const standin::PoolBlock& b : standin::Machine::Current().OutstandingPool())
        bytes += b.size;
    return bytes;
}

}  // namespace bench
