// machine.h - one stand-in machine: boot, the kernel clock, threads, drivers, the kernel debugger,
// the verifier and the pool, and tear-down.
//
// This is the stand-in's own C++ interface, for tests and tools; drivers never see it.  One
// machine runs at a time in a process, and a process may boot and tear down many in turn.  Every
// thread that calls into the machine is a thread of the machine (the booting thread, threads
// started here, and the system threads drivers create), so the kernel clock knows when all of
// them wait.
//
// The verifier (Findings, OnFinding) judges every driver the machine runs; fault injection
// (SetFaults, FaultSites) makes the routines a driver must expect to fail fail on purpose, by
// count, by call site, or systematically with a list of the sites it failed for replay: a sweep
// runs once with FaultPlan::systematic, then once per FaultSite with FaultPlan::failSites.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Virtual: the clock stands still while any thread of the machine runs, and jumps to the next
// deadline when all of them wait, so minutes of kernel time pass in microseconds and a test's
// outcome never depends on the host's scheduling.  Realtime: the clock follows the host's clock
// (scaled), for a person watching a demo.
enum class ClockMode { Virtual, Realtime };

// What IoIsWdmVersionAvailable answers: Windows 2000 is WDM 1.10, Windows XP is WDM 1.20.
enum class OsVersion { Windows2000, WindowsXP };

struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    double    realtimeScale = 1.0;                  // Realtime: kernel seconds per host second
    OsVersion os = OsVersion::WindowsXP;
    bool      echoDebugger = false;                 // copy kernel-debugger output to stderr too
    int64_t   bootTime = 134116992000000000LL;      // system time at boot, 100 ns since 1601 (2026-01-01 00:00 UTC)
    uint64_t  runawayLimitMs = 24ull * 3600 * 1000; // kernel time after which a run is failed as runaway
    // The kernel debugger's capture keeps the latest this many bytes (whole lines), so that a long
    // run's memory stays flat; a tool that wants every line takes them as they come (debuggerLine).
    size_t    debuggerKeepBytes = 1u << 20;
    // Called with each non-empty kernel-debugger line (without its '\n') as it is completed, the
    // last one at Shutdown; on the writing thread, one call at a time.  Empty: none.
    std::function<void(std::string_view line)> debuggerLine;
    // Virtual clock: kernel time after which a request that is neither completed nor cancelled is
    // reported as hung (once), naming its function and its holder; 0: never.
    uint64_t  hungRequestMs = 10ull * 60 * 1000;
    // A driver's blocks of pool up to a page each lie at the end of a page of their own with an
    // inaccessible page behind, and freed ones stay inaccessible for a while, so that a touch
    // past a block's end or after its free is reported when it happens.  Two changes of page
    // protection for each block (about 7 us, where an ordinary block takes 60 ns): the
    // reliability suites and the pool's own tests turn it on.
    bool      specialPool = false;
};

// Something the verifier caught: a request completed twice, paged code at DISPATCH_LEVEL, pool
// left at unload, a deadlock of every thread, ...
struct Finding {
    std::string check;      // short name of the check, e.g. "double-completion", "pool-leak"
    std::string text;       // the report, naming the object, the driver and the call site
};

struct Assertion {
    std::string expression;
    std::string file;       // the module the driver named
    unsigned    line = 0;
    std::string message;
};

struct PoolBlock {
    uint32_t    tag = 0;
    size_t      size = 0;
    std::string site;       // "file:line" of the allocation
    std::string driver;     // the driver whose code allocated it, or "" for the stand-in itself
};

// Fault injection for pool allocations, as the platform's verifier offers it.
struct PoolFaultPlan {
    uint32_t tag = 0;               // 0: any tag; else only allocations with this tag count
    uint64_t failNth = 0;           // fail the n-th counted allocation (1-based), 0: off
    uint64_t failEveryNth = 0;      // fail every n-th counted allocation, 0: off
    double   failRandomPercent = 0; // fail at random with this probability (seeded, reproducible)
    uint32_t seed = 1;
    std::string failSite;           // fail allocations from this "file:line" only, "" any
};

// Fault injection for the routines a driver must expect to fail, as the platform's verifier
// offers it (for systematic sweeps over a driver's error paths).
//
// A call site is a routine and the place in the driver's code that called it: "file:line" as
// the platform headers' macros note it (ExAllocatePoolWithTag, IoAllocateIrp,
// IoBuildDeviceIoControlRequest, IoCreateDevice, PsCreateSystemThread, ObReferenceObjectByHandle,
// ZwCreateFile),
// else the return address into the driver.  Only calls from a driver's code count; the stand-in's
// own never fail.  A failed call returns what the routine returns for want of memory: NULL, or
// STATUS_INSUFFICIENT_RESOURCES.
//
// A sweep: run once with `systematic` (the first call from every site fails), take FaultSites()
// of that run; or run with `failSites` = one site at a time, to replay exactly that failure.
struct FaultSite {
    std::string routine;            // "IoAllocateIrp", ..., "ExAllocatePoolWithTag"
    std::string site;               // "driver/usb.cpp:115", or "0x08012345" (a return address)
    std::string driver;             // the driver whose code called
    uint64_t    calls = 0;          // calls from the site since the plan was set
    bool        failed = false;     // the plan made one of them fail
    bool operator==(const FaultSite& o) const { return routine == o.routine && site == o.site; }
};

struct FaultPlan {
    // The routines the plan counts, by name as in FaultSite::routine; empty: every one.
    std::vector<std::string> routines{};
    uint64_t failNth = 0;           // fail the n-th counted call (1-based), 0: off
    uint64_t failEveryNth = 0;      // fail every n-th counted call, 0: off
    std::string failSite{};         // counted calls from this "file:line" only, "" any
    bool     systematic = false;    // the first call from each distinct site fails
    // Replay: the first call from each of these sites (routine and site) fails.
    std::vector<FaultSite> failSites{};
};

// A thread of the machine, started by StartThread.  Join waits through the kernel, so the
// virtual clock may move while the joiner waits.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();                      // a thread not joined is joined here
    void Join();
    bool Joinable() const;
    struct State;
private:
    friend class Machine;
    std::shared_ptr<State> state_;
};

// A part of the machine with a life of its own (the Plug and Play manager, the USB bus, the
// trace driver's record store).  Parts are shut down in the reverse order of their registration,
// before the drivers are unloaded.
class Subsystem {
public:
    virtual ~Subsystem() = default;
    virtual void Shutdown() = 0;
};

// ---- for the machine's parts outside the kernel (the trace driver's store, the bus, the
// managers) as for the kernel itself

// Records a finding of the named check (the checks are listed in the kernel's internals) and
// hands it to the machine's OnFinding handler.
void ReportFinding(std::string check, std::string text);
// "driver 'X', thread 'Y', IRQL n": who is running, for the text of a finding.
std::string DescribeCaller();
// Writes stand-in text (not a driver's) into the kernel debugger's capture.
void DebuggerWrite(std::string_view text);
// Kernel milliseconds since boot.
uint64_t NowMs();
std::string ToUtf8(std::u16string_view s);

class Machine {
public:
    static Machine& Boot(const MachineOptions& options = {});
    static Machine& Current();      // the running machine; a bug check when there is none
    static bool     Running();

    // Tears the machine down: shuts down its subsystems, unloads every driver still loaded, waits
    // for system threads to end, then checks for device objects and pool left behind.  Returns
    // every finding of the machine's life.  The machine object is gone afterwards.
    std::vector<Finding> Shutdown();

    const MachineOptions& Options() const;

    // ---- the kernel clock
    int64_t  SystemTime() const;    // what KeQuerySystemTime returns
    uint64_t UptimeMs() const;      // kernel milliseconds since boot
    void     Sleep(uint64_t ms);    // the calling thread of the machine waits ms of kernel time
    // Waits on the host until every background thread (the trace writer, once it writes) waits in
    // the kernel or has ended: what it was woken for is done.  Readers of its work pay this, not
    // the clock.
    void     AwaitBackground();

    // ---- threads
    // A user-mode thread at PASSIVE_LEVEL, running body; an exception escaping body is a finding.
    Thread StartThread(std::string name, std::function<void()> body);

    // ---- drivers
    // Creates the driver object \Driver\<name>, calls its entry at PASSIVE_LEVEL in this thread.
    // The default dispatch entry of every major function refuses with STATUS_INVALID_DEVICE_REQUEST.
    PDRIVER_OBJECT LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry,
                              NTSTATUS* entryStatus = nullptr);
    // Calls the driver's unload routine and frees the driver object; a device object still
    // present, or pool the driver allocated and did not free, is a finding.
    void UnloadDriver(PDRIVER_OBJECT driver);
    PDRIVER_OBJECT FindDriver(const std::u16string& name);

    // ---- the kernel debugger
    std::string              DebuggerText();    // what DbgPrint wrote, in order (the latest debuggerKeepBytes)
    std::vector<std::string> DebuggerLines();   // the same, split at '\n', empty pieces dropped
    std::vector<Assertion>   Assertions();      // RtlAssert reports, in order
    void                     ClearDebugger();

    // ---- the verifier and the pool
    std::vector<Finding>   Findings();
    void                   ClearFindings();
    // Called at the moment of each finding, on the thread that caused it (tests fail there).
    void                   OnFinding(std::function<void(const Finding&)> handler);
    std::vector<PoolBlock> OutstandingPool();
    void                   SetPoolFaults(const PoolFaultPlan& plan);
    void                   ClearPoolFaults();
    // The plan replaces any before it and restarts the count of sites.
    void                   SetFaults(const FaultPlan& plan);
    void                   ClearFaults();
    // Every site a counted call came from since SetFaults, in the order first reached.
    std::vector<FaultSite> FaultSites();

    // ---- hooks for tests of races
    // Called with the text of every DbgPrint (and assertion report) as the debugger receives it,
    // in the writing thread at its IRQL and outside the debugger's lock: a test may stop a thread
    // of the machine there by waiting in the kernel, to hold a driver at a known point.
    void OnDebuggerText(std::function<void(std::string_view)> handler);

    // ---- subsystems
    void AddSubsystem(Subsystem* part);         // not owned; the part removes itself when it dies
    void RemoveSubsystem(Subsystem* part);
    template <class T> T* Find() const;

    struct Impl;
    Impl& impl() { return *impl_; }
private:
    Machine();
    ~Machine();
    std::unique_ptr<Impl> impl_;
    std::vector<Subsystem*> subsystems_;
public:
    const std::vector<Subsystem*>& Subsystems() const { return subsystems_; }
};

template <class T> T* Machine::Find() const
{
    for (Subsystem* part : subsystems_)
        if (auto* p = dynamic_cast<T*>(part)) return p;
    return nullptr;
}

}  // namespace standin
