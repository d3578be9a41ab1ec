// machine.cpp - one stand-in machine: boot, tear-down, threads started by tests and tools, and
// the accessors of machine.h.
#include "kernel/ke_internal.h"
#include "kernel/ldr.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>

namespace standin {

// Counts the boots of this process. Boot stamps the next value into the machine, so a Thread
// handle can tell its own machine from a later one even if both had the same address.
std::atomic<uint64_t> g_generation{0};
// The running machine, or null. Boot refuses to start while it is set, and Shutdown clears it near
// its end.
std::atomic<Impl*> g_machine{nullptr};

namespace {

// Kernel time the tear-down gives the threads of the machine to end after the drivers are gone.
constexpr int64_t kThreadGracePeriod = 10LL * 1000 * 10000;     // 10 s in 100 ns

// Waits, through the kernel, until every thread but the booting one has ended or the grace period
// is over; reports those still running.  True if all ended.
bool WaitForThreads(Impl& m)
{
    // An absolute system time, computed once, so all rounds of the loop share one grace period
    // instead of starting a new one with each wait.
    LARGE_INTEGER until;
    until.QuadPart = m.options.bootTime + KiNow(m) + kThreadGracePeriod;
    for (;;) {
        std::vector<PKTHREAD> alive;
        {
            // The list is gathered under the lock but waited on after its release; the references
            // keep the thread objects valid in between.
            std::lock_guard lock(m.dispatcher);
            for (auto& t : m.threads)
                if (t->state != ThreadState::Ended && t.get() != m.bootThread) {
                    ObfReferenceObject(t->object);
                    alive.push_back(t->object);
                }
        }
        if (alive.empty())
            return true;
        NTSTATUS status = STATUS_SUCCESS;
        for (PKTHREAD thread : alive) {
            // After the first timeout no further thread is waited for, but the loop goes on so
            // that each reference taken above is dropped.
            if (status != STATUS_TIMEOUT)
                status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &until);
            ObfDereferenceObject(thread);
        }
        // A round without a timeout is followed by a fresh look at the list, which also catches
        // threads started meanwhile.
        if (status == STATUS_TIMEOUT)
            break;
    }
    std::string states;
    {
        std::lock_guard lock(m.dispatcher);
        states = KiDescribeThreadsLocked(m);
    }
    KiReportFinding(m, "thread-left-running", "threads of the machine still ran 10 s of kernel time after the "
                    "drivers were unloaded; they are abandoned with the machine:\n" + states);
    return false;
}

}  // namespace

// ---- Thread

struct Thread::State {
    // Keeps the thread's record alive for KiJoinHost, independently of the machine's own list.
    std::shared_ptr<KiThread> thread;
    PKTHREAD object;            // referenced for this handle
    uint64_t generation;        // of the machine it belongs to
};

Thread::Thread(Thread&&) noexcept = default;

// Joins the thread this handle already holds, so the assignment can block. Without the self check,
// Join would empty the very state that is to be moved.
Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        Join();
        state_ = std::move(other.state_);
    }
    return *this;
}

Thread::~Thread() { Join(); }

bool Thread::Joinable() const { return state_ != nullptr; }

// Waits for the thread and gives up the handle's reference. The state is moved out first, so a
// second Join, or the destructor after a Join, returns at once.
void Thread::Join()
{
    if (!state_)
        return;
    std::shared_ptr<State> s = std::move(state_);
    Impl* m = g_machine.load();
    // For example, a handle from generation 1 used while generation 2 runs does not match, and its
    // object pointer is then left untouched.
    bool machineAlive = m && m->generation == s->generation;
    if (!machineAlive)
        return;     // the machine is gone; its thread ended with it, or was abandoned at tear-down
    // A caller that is itself a thread of this machine waits through the kernel first, so that it
    // counts as waiting there and not as stuck in a host join. Other host threads go straight to
    // the join.
    if (t_thread && t_thread->machine == m)
        KeWaitForSingleObject(s->object, Executive, KernelMode, FALSE, nullptr);
    KiJoinHost(*s->thread);
    ObfDereferenceObject(s->object);
}

// ---- Machine

Machine::Machine() : impl_(std::make_unique<Impl>()) {}
Machine::~Machine() = default;

// Makes the calling thread the booting thread, which must later call Shutdown. The machine is
// allocated here and freed by Shutdown, not by the caller.
Machine& Machine::Boot(const MachineOptions& options)
{
    if (g_machine.load())
        Fatal("machine", "Boot while a machine is running (shut it down first)");
    // Written as a negation so that a scale that is not a number is refused as well as zero and
    // negative ones.
    if (options.clock == ClockMode::Realtime && !(options.realtimeScale > 0))
        Fatal("machine", "a realtime clock needs a scale above 0");
    // The pool's blocks come from the host's heap and go back to it once out of quarantine: keep
    // the heap from handing its top back to the host and faulting it in again at every turn.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    // Blocks from 1 MiB up may be mapped on their own. Setting these limits also stops glibc from
    // adjusting them by itself.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    auto* machine = new Machine();
    Impl& m = *machine->impl_;
    m.self = machine;
    m.options = options;
    m.generation = ++g_generation;
    m.hostBoot = std::chrono::steady_clock::now();
    // Published once its options, generation and start time are filled in, and before the steps
    // below, which may look the machine up.
    g_machine = &m;
    KiRegisterBootThread(m);
    KiStartWatchdog(m);
    IoMachineBooted();
    return *machine;
}

Machine& Machine::Current()
{
    return *KiMachine().self;
}

bool Machine::Running() { return g_machine.load() != nullptr; }

std::vector<Finding> Machine::Shutdown()
{
    Impl& m = *impl_;
    if (t_thread != m.bootThread)
        Fatal("machine", "Shutdown must be called by the thread that booted the machine");

    std::vector<Subsystem*> parts = subsystems_;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (std::find(subsystems_.begin(), subsystems_.end(), *it) != subsystems_.end())
            (*it)->Shutdown();
    IoMachineShutdown();

    bool allEnded = WaitForThreads(m);
    IoMachineThreadsEnded(allEnded);
    KiEndThread(*m.bootThread);
    KiStopWatchdog(m);
    if (allEnded) {
        std::vector<std::shared_ptr<KiThread>> threads;
        {
            std::lock_guard lock(m.dispatcher);
            threads = m.threads;
        }
        for (auto& t : threads)
            KiJoinHost(*t);
    }
    ObKiShutdown(m, allEnded);
    ExKiShutdown(m, allEnded);
    DbgKiFlushLine(m);
    if (allEnded)
        ldr::ReleaseImages();           // else abandoned threads may still run in them

    std::vector<Finding> findings;
    {
        std::lock_guard lock(m.findingsLock);
        findings = m.findings;
    }
    g_machine = nullptr;
    if (allEnded)
        delete this;
    // else: abandoned threads may still touch the machine's records, which are left in place.
    return findings;
}

const MachineOptions& Machine::Options() const { return impl_->options; }

int64_t Machine::SystemTime() const { return impl_->options.bootTime + KiNow(*impl_); }
// Kernel time counts 100 ns units, 10000 to the millisecond: 25,000,000 units give 2500 ms.
uint64_t Machine::UptimeMs() const { return (uint64_t)KiNow(*impl_) / 10000; }
void Machine::Sleep(uint64_t ms) { SleepFor((int64_t)ms * 10000); }

void Machine::AwaitBackground()
{
    Impl& m = *impl_;
    if (t_thread && t_thread->background)
        return;     // the background thread reads what it did itself
    std::unique_lock lock(m.dispatcher);
    m.backgroundIdle.wait(lock, [&m] {
        for (const KiThread* t : m.background)
            if (t->state == ThreadState::Running)
                return false;
        return true;
    });
}

Thread Machine::StartThread(std::string name, std::function<void()> body)
{
    Impl& m = *impl_;
    auto t = KiPrepareThread(m, std::move(name), ThreadKind::User, nullptr);
    // This reference belongs to the returned handle, and Join drops it while the machine still
    // runs.
    ObfReferenceObject(t->object);
    Thread thread;
    thread.state_ = std::make_shared<Thread::State>(Thread::State{ t, t->object, m.generation });
    // The closure holds a plain pointer to the record, so it takes no share in its ownership. An
    // exception from the body becomes a finding instead of escaping into the kernel's thread code.
    KiLaunchThread(t, [t = t.get(), body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            ReportFinding("thread-exception", "thread '" + t->name + "' ended by an exception: " + e.what());
        } catch (...) {
            ReportFinding("thread-exception", "thread '" + t->name + "' ended by an exception");
        }
    });
    return thread;
}

std::string Machine::DebuggerText()
{
    std::lock_guard lock(impl_->debuggerLock);
    return impl_->debugger;
}

// Splits a copy of the text and drops empty lines; a last line without a newline counts too.
// "a\n\nb" gives "a" and "b": the scan starts at 0, 2 and 3, then stops at 5, past the size of 4.
std::vector<std::string> Machine::DebuggerLines()
{
    std::string text = DebuggerText();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<Assertion> Machine::Assertions()
{
    std::lock_guard lock(impl_->debuggerLock);
    return impl_->assertions;
}

void Machine::ClearDebugger()
{
    std::lock_guard lock(impl_->debuggerLock);
    impl_->debugger.clear();
    impl_->assertions.clear();
}

std::vector<Finding> Machine::Findings()
{
    std::lock_guard lock(impl_->findingsLock);
    return impl_->findings;
}

void Machine::ClearFindings()
{
    std::lock_guard lock(impl_->findingsLock);
    impl_->findings.clear();
}

void Machine::OnFinding(std::function<void(const Finding&)> handler)
{
    std::lock_guard lock(impl_->findingsLock);
    impl_->onFinding = std::move(handler);
}

std::vector<PoolBlock> Machine::OutstandingPool()
{
    AwaitBackground();      // the trace writer frees the records it wrote
    return ExKiOutstanding(*impl_, nullptr, true);
}
void Machine::SetPoolFaults(const PoolFaultPlan& plan) { ExKiSetFaults(*impl_, &plan); }
void Machine::ClearPoolFaults() { ExKiSetFaults(*impl_, nullptr); }
void Machine::SetFaults(const FaultPlan& plan) { KiSetFaults(*impl_, &plan); }
void Machine::ClearFaults() { KiSetFaults(*impl_, nullptr); }
std::vector<FaultSite> Machine::FaultSites() { return KiFaultSites(*impl_); }

// The order of adding matters, as Shutdown stops the parts in reverse. The machine does not delete
// the part.
void Machine::AddSubsystem(Subsystem* part)
{
    std::lock_guard lock(impl_->driversLock);
    subsystems_.push_back(part);
}

// Takes out every entry for the part, and does nothing if there is none. A part may call this from
// its own Shutdown, because the machine does not hold driversLock during that call.
void Machine::RemoveSubsystem(Subsystem* part)
{
    std::lock_guard lock(impl_->driversLock);
    subsystems_.erase(std::remove(subsystems_.begin(), subsystems_.end(), part), subsystems_.end());
}

}  // namespace standin
