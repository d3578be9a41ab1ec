// ke_verifier.cpp - findings, the fatal report, attribution of code to drivers, and the host-time
// watchdog that turns a hang into a report.
#include "kernel/ke_internal.h"
#include "kernel/ke_processwide.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace standin {

constinit thread_local DriverIdentity* t_hostDriver = nullptr;

namespace {

// Set by the first Fatal of the process: a second one (from another thread, or from the report's
// own handler) only prints and aborts.
std::atomic<bool> g_stopping{false};

// Host seconds without progress after which the watchdog stops the run; STANDIN_WATCHDOG_SECONDS
// overrides it (0: off, e.g. while a person sits in a debugger).
constexpr unsigned kWatchdogSeconds = 60;

unsigned WatchdogSeconds()
{
    const char* text = getenv("STANDIN_WATCHDOG_SECONDS");
    return text ? (unsigned)strtoul(text, nullptr, 10) : kWatchdogSeconds;
}

// Waits of threads that all sleep on deadlines in realtime mode are progress still to come.
bool AllSleepingOnDeadlines(Impl& m)
{
    if (m.options.clock != ClockMode::Realtime || !m.dispatcher.try_lock())
        return false;
    bool sleeping = m.running == 0 && (!m.timers.empty() || !m.dpcs.empty());
    m.dispatcher.unlock();
    return sleeping;
}

// The watchdog's host thread: one for the process, which watches the running machine and idles
// between machines (a thread started and joined per machine cost more than a short test's whole
// work).  It looks at a machine only under its lock, so that once Unwatch returns it no longer
// does.  Process-wide (ProcessWide).
class WatchdogThread {
public:
    static WatchdogThread& Get() { return ProcessWide<WatchdogThread>(); }
    std::mutex& ForkLock() { return lock_; }
    // A forked child has no watchdog thread: its next machine starts one.
    void ForgetThreadsInChild() { started_ = false; }

    void Watch(Impl* m, unsigned seconds)
    {
        std::lock_guard lock(lock_);
        machine_ = m;
        seconds_ = seconds;
        turn_++;
        if (!started_) {
            std::thread(&WatchdogThread::Loop, this).detach();
            started_ = true;
        }
        wake_.notify_all();
    }

    void Unwatch(Impl* m)
    {
        std::lock_guard lock(lock_);
        if (machine_ != m)
            return;
        machine_ = nullptr;
        turn_++;
        wake_.notify_all();
    }

private:
    void Loop()
    {
        std::unique_lock lock(lock_);
        for (;;) {
            // A spare look each second: a signal lost to a fork is no reason to stop watching.
            while (!machine_)
                wake_.wait_for(lock, std::chrono::seconds(1));
            Impl* m = machine_;
            const unsigned seconds = seconds_;
            const uint64_t turn = turn_;
            uint64_t seen = m->progress;
            auto since = std::chrono::steady_clock::now();
            while (!wake_.wait_for(lock, std::chrono::seconds(1), [&] { return turn_ != turn; })) {
                uint64_t now = m->progress;
                if (now != seen || AllSleepingOnDeadlines(*m)) {
                    seen = now;
                    since = std::chrono::steady_clock::now();
                    continue;
                }
                if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(seconds)) {
                    lock.unlock();
                    Fatal("watchdog", "the machine made no progress for " + std::to_string(seconds) +
                          " s of host time (a thread spins, or blocks outside the kernel)");
                }
            }
        }
    }

    std::mutex lock_;                   // guards the rest
    std::condition_variable wake_;
    Impl* machine_ = nullptr;           // the machine watched, or null
    unsigned seconds_ = 0;
    uint64_t turn_ = 0;                 // changes with every Watch and Unwatch
    bool started_ = false;
};

}  // namespace

void KiNoMachine()
{
    Fatal("no-machine", "a kernel routine was called while no machine runs");
}

void KiReportFinding(Impl& m, std::string check, std::string text)
{
    Finding f{ std::move(check), std::move(text) };
    std::function<void(const Finding&)> handler;
    {
        std::lock_guard lock(m.findingsLock);
        m.findings.push_back(f);
        handler = m.onFinding;
    }
    if (m.options.echoDebugger)
        fprintf(stderr, "*** verifier: %s: %s\n", f.check.c_str(), f.text.c_str());
    if (handler)
        handler(f);
}

void ReportFinding(std::string check, std::string text)
{
    Impl* m = KiMachineOrNull();
    if (!m) {
        fprintf(stderr, "*** verifier (no machine): %s: %s\n", check.c_str(), text.c_str());
        return;
    }
    KiReportFinding(*m, std::move(check), std::move(text));
}

[[noreturn]] void Fatal(std::string check, std::string text)
{
    if (g_stopping.exchange(true)) {
        fprintf(stderr, "*** stand-in machine stopped again: %s: %s\n", check.c_str(), text.c_str());
        std::abort();
    }
    Impl* m = KiMachineOrNull();
    std::string report = "\n*** stand-in machine stopped: " + check + "\n" + text + "\n";
    if (m && check != "deadlock" && check != "runaway")
        report += "threads of the machine:\n" + KiDescribeThreads(*m);
    fputs(report.c_str(), stderr);
    fflush(stderr);
    if (m)
        KiReportFinding(*m, check, text);
    std::abort();
}

std::string DescribeCaller()
{
    std::string text;
    if (DriverIdentity* d = CurrentDriver())
        text = "in driver '" + d->name + "', ";
    text += t_thread ? "thread '" + t_thread->name + "'" : std::string("a host thread");
    return text + ", " + KiIrqlName(CurrentIrql());
}

DriverIdentity* CreateDriverIdentity(PDRIVER_OBJECT driver, std::string name)
{
    Impl& m = KiMachine();
    std::lock_guard lock(m.driversLock);
    for (auto& old : m.drivers)
        if (!old->object && old->reusable && old->name == name) {
            old->reusable = false;
            old->object = driver;
            return old.get();
        }
    auto identity = std::make_unique<DriverIdentity>();
    identity->name = std::move(name);
    identity->object = driver;
    m.drivers.push_back(std::move(identity));
    return m.drivers.back().get();
}

void DriverUnloaded(DriverIdentity* driver) { driver->object = nullptr; }

DriverIdentity* CurrentDriver() { return KiCurrentDriver(); }

DriverScope::DriverScope(DriverIdentity* driver) : saved_(CurrentDriver())
{
    if (t_thread) t_thread->driver = driver; else t_hostDriver = driver;
}

DriverScope::~DriverScope()
{
    if (t_thread) t_thread->driver = saved_; else t_hostDriver = saved_;
}

// ---- call sites and fault injection

namespace {
thread_local CallSite t_noted;      // noted by VfSetCallSite for the thread's next routine

bool Counts(const FaultPlan& plan, const char* routine)
{
    if (plan.routines.empty())
        return true;
    for (const std::string& r : plan.routines)
        if (r == routine)
            return true;
    return false;
}

bool Decide(Faults& f, FaultSite& entry)
{
    const FaultPlan& plan = f.plan;
    if (plan.systematic)
        return entry.calls == 1;
    if (!plan.failSites.empty()) {
        for (const FaultSite& wanted : plan.failSites)
            if (wanted.routine == entry.routine && KiSameSite(entry.site, wanted.site))
                return !entry.failed;
        return false;
    }
    if (!plan.failSite.empty() && !KiSameSite(entry.site, plan.failSite))
        return false;
    uint64_t n = ++f.counted;
    return (plan.failNth && n == plan.failNth) || (plan.failEveryNth && n % plan.failEveryNth == 0);
}
}  // namespace

bool KiSameSite(const std::string& site, const std::string& wanted)
{
    return site == wanted || (site.size() > wanted.size() && site[site.size() - wanted.size() - 1] == '/' &&
                              site.compare(site.size() - wanted.size(), wanted.size(), wanted) == 0);
}

CallSite TakeCallSite(const void* returnAddress)
{
    CallSite site = t_noted;
    t_noted = CallSite{};
    if (!site.file)
        site.address = returnAddress;
    return site;
}

std::string SiteText(const CallSite& site)
{
    if (site.file)
        return KiSourceSite(site.file, site.line);
    char text[24];
    snprintf(text, sizeof text, "%p", site.address);
    return text;
}

bool InjectFault(const char* routine, const CallSite& site)
{
    Impl* m = KiMachineOrNull();
    if (!m || !m->faults.on.load(std::memory_order_relaxed))
        return false;
    DriverIdentity* driver = CurrentDriver();
    if (!driver)
        return false;
    Faults& f = m->faults;
    std::lock_guard lock(f.lock);
    if (!Counts(f.plan, routine))
        return false;
    FaultSite key{ routine, SiteText(site), driver->name };
    auto it = std::find(f.sites.begin(), f.sites.end(), key);
    if (it == f.sites.end())
        it = f.sites.insert(f.sites.end(), key);
    it->calls++;
    bool fail = Decide(f, *it);
    it->failed |= fail;
    return fail;
}

void KiSetFaults(Impl& m, const FaultPlan* plan)
{
    std::lock_guard lock(m.faults.lock);
    m.faults.plan = plan ? *plan : FaultPlan{};
    m.faults.counted = 0;
    m.faults.sites.clear();
    m.faults.on = plan != nullptr;
}

std::vector<FaultSite> KiFaultSites(Impl& m)
{
    std::lock_guard lock(m.faults.lock);
    return m.faults.sites;
}

void KiStartWatchdog(Impl& m)
{
    if (unsigned seconds = WatchdogSeconds())
        WatchdogThread::Get().Watch(&m, seconds);
}

void KiStopWatchdog(Impl& m)
{
    WatchdogThread::Get().Unwatch(&m);
}

}  // namespace standin

extern "C" VOID NTAPI VfSetCallSite(PCSTR File, ULONG Line)
{
    standin::t_noted = standin::CallSite{ File, unsigned(Line), nullptr };
}
