// ke_thread.cpp - the threads of the machine: registration with the dispatcher, the trampoline
// every thread starts in, the end of a thread, and the host threads behind them.
#include "kernel/ke_internal.h"
#include "kernel/ke_processwide.h"

#include <platform/ntsystem.h>

#include <cstdio>

namespace standin {

constinit thread_local KiThread* t_thread = nullptr;

// A thread left at raised IRQL or holding spin locks is a finding.  The booting thread ends at
// shutdown, after the I/O manager and every other thread: it has no requests of its own left to
// cancel, and no thread remains for the kernel to watch for a deadlock but those abandoned,
// which are reported already.
void KiEndThread(KiThread& t)
{
    Impl& m = *t.machine;
    const bool boot = t.kind == ThreadKind::Boot;
    if (t.irql != PASSIVE_LEVEL || t.spinLocks != 0) {
        std::string ended = boot ? "the booting thread shut the machine down" : "thread '" + t.name + "' ended";
        KiReportFinding(m, "thread-exit-state", ended + " at " + KiIrqlName(t.irql) + " holding " +
                        std::to_string(t.spinLocks.load()) + " spin lock(s)");
        KiSetIrql(t.irql, PASSIVE_LEVEL);
        t.spinLocks = 0;
    }
    t.driver = nullptr;
    PKTHREAD object = t.object;
    if (!boot)
        IoThreadEnding(object);

    std::unique_lock lock(m.dispatcher);
    object->Header.SignalState = 1;
    KiSignalLocked(m, &object->Header);
    t.state = ThreadState::Ended;
    KiCountStoppedLocked(m, t);
    if (t.background) {
        std::erase(m.background, &t);
        m.backgroundIdle.notify_all();
    }
    m.alive--;
    if (!boot)
        KiThreadStoppedLocked(m, lock);
    KiUnlockAndWake(m, lock);
    t_thread = nullptr;             // from here on the host thread is no thread of the machine
    ObfDereferenceObject(object);   // the thread's own reference
}

namespace {

// True if the thread left its host thread as it found it (at PASSIVE_LEVEL, no spin lock held),
// so that the host thread may run another.
bool Trampoline(const std::shared_ptr<KiThread>& t, std::function<void()>& body)
{
    {
        std::lock_guard hostLock(t->hostLock);
        t->hostId = std::this_thread::get_id();
    }
    (void)TakeCallSite(nullptr);    // a call site noted by the host thread's previous body is not this one's
    t_thread = t.get();
    t->exitArmed = true;
    if (setjmp(t->exitJump) == 0)
        body();
    t->exitArmed = false;
    const bool clean = t->irql == PASSIVE_LEVEL && t->spinLocks == 0;
    KiEndThread(*t);
    body = nullptr;                 // what it holds goes before a join returns, as with a thread of its own
    {
        std::lock_guard hostLock(t->hostLock);
        t->hostBusy = false;
    }
    t->hostIdle.notify_all();
    return clean;
}

// The host threads behind the machines' threads.  Creating and ending one (its stack, the
// sanitizers' records of it) cost more than most tests' work, so a host thread whose body has
// ended waits for the next one; machines come and go, the pool stays (process-wide:
// ProcessWide).  A host thread whose body ended at raised IRQL or holding a spin lock ends with
// it, taking its per-thread state along.
class HostThreads {
public:
    static HostThreads& Get() { return ProcessWide<HostThreads>(); }
    std::mutex& ForkLock() { return lock_; }
    // A forked child has none of the waiting threads: it starts its own.
    void ForgetThreadsInChild() { idle_.clear(); }

    void Run(std::shared_ptr<KiThread> t, std::function<void()> body)
    {
        Worker* w = nullptr;
        {
            std::lock_guard lock(lock_);
            if (!idle_.empty()) {
                w = idle_.back();
                idle_.pop_back();
            }
        }
        const bool fresh = w == nullptr;
        if (fresh)
            w = new Worker;
        w->thread = std::move(t);
        w->body = std::move(body);
        if (fresh)
            std::thread(&HostThreads::Loop, this, w).detach();
        else
            w->go.Post();
    }

private:
    struct Worker {
        WakeSignal go;
        std::shared_ptr<KiThread> thread;
        std::function<void()> body;
    };

    void Loop(Worker* w)
    {
        for (;;) {
            std::shared_ptr<KiThread> t = std::move(w->thread);
            std::function<void()> body = std::move(w->body);
            const bool clean = Trampoline(t, body);
            t.reset();
            if (!clean) {
                delete w;
                return;
            }
            {
                std::lock_guard lock(lock_);
                idle_.push_back(w);
            }
            w->go.Take();
        }
    }

    std::mutex lock_;
    std::vector<Worker*> idle_;
};

}  // namespace

KiThread& KiRequireThread(const char* routine)
{
    if (!t_thread)
        Fatal("foreign-thread", std::string(routine) + " was called on a host thread that is not a thread of "
              "the machine (threads that use the kernel are started with Machine::StartThread)");
    return *t_thread;
}

void KiAddThreadLocked(Impl& m, const std::shared_ptr<KiThread>& t)
{
    t->machine = &m;
    t->id = m.nextThreadId;
    m.nextThreadId += 4;
    m.threads.push_back(t);
    m.running++;
    m.alive++;
    m.progress++;
}

void KiRegisterBootThread(Impl& m)
{
    auto t = std::make_shared<KiThread>();
    t->machine = &m;
    t->name = "main";
    t->kind = ThreadKind::Boot;
    t->object = KiCreateThreadObject(t.get());
    std::lock_guard lock(m.dispatcher);
    KiAddThreadLocked(m, t);
    m.bootThread = t.get();
    t_thread = t.get();
}

std::shared_ptr<KiThread> KiPrepareThread(Impl& m, std::string name, ThreadKind kind, DriverIdentity* driver)
{
    KiReapThreads(m);
    auto t = std::make_shared<KiThread>();
    t->machine = &m;
    t->name = std::move(name);
    t->kind = kind;
    t->driver = driver;
    t->creator = driver;
    t->object = KiCreateThreadObject(t.get());     // the reference the running thread holds
    return t;
}

void KiLaunchThread(const std::shared_ptr<KiThread>& t, std::function<void()> body)
{
    Impl& m = *t->machine;
    {
        std::lock_guard lock(m.dispatcher);
        KiAddThreadLocked(m, t);    // counted running before its host thread exists
    }
    {
        std::lock_guard hostLock(t->hostLock);
        t->hostBusy = true;
    }
    HostThreads::Get().Run(t, std::move(body));
}

void KiJoinHost(KiThread& t)
{
    std::unique_lock hostLock(t.hostLock);
    if (t.hostId == std::this_thread::get_id())
        return;                     // the thread itself, at its end
    t.hostIdle.wait(hostLock, [&t] { return !t.hostBusy; });
}

void KiReapThreads(Impl& m)
{
    std::vector<std::shared_ptr<KiThread>> gone;
    {
        std::lock_guard lock(m.dispatcher);
        for (auto it = m.threads.begin(); it != m.threads.end();) {
            if ((*it)->state == ThreadState::Ended && (*it)->object == nullptr) {
                gone.push_back(*it);
                it = m.threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : gone)
        KiJoinHost(*t);
}

PKTHREAD CurrentThread() { return t_thread ? t_thread->object : nullptr; }
const char* ThreadName(PKTHREAD thread) { return thread->Ki->name.c_str(); }
KPRIORITY ThreadPriority(PKTHREAD thread) { return thread->Ki->priority; }

PKTHREAD StartKernelThread(std::string name, std::function<void()> body)
{
    Impl& m = KiMachine();
    auto t = KiPrepareThread(m, std::move(name), ThreadKind::Kernel, nullptr);
    ObfReferenceObject(t->object);  // the caller's
    PKTHREAD object = t->object;
    KiLaunchThread(t, std::move(body));
    return object;
}

std::vector<std::string> SystemThreadsRunning(const DriverIdentity* driver)
{
    Impl& m = KiMachine();
    std::vector<std::string> names;
    std::lock_guard lock(m.dispatcher);
    for (const std::shared_ptr<KiThread>& t : m.threads)
        if (t->kind == ThreadKind::System && t->creator == driver && t->state != ThreadState::Ended)
            names.push_back(t->name);
    return names;
}

// Kept in the thread's record, not in the host thread's storage: a host thread runs one machine
// thread after another.
uint32_t& NtLastError()
{
    thread_local uint32_t hostThreadError = 0;
    return t_thread ? t_thread->lastError : hostThreadError;
}

void RunInBackground()
{
    KiThread* t = t_thread;
    if (!t || t->background || t->kind != ThreadKind::System)
        return;
    Impl& m = *t->machine;
    std::unique_lock lock(m.dispatcher);
    t->background = true;
    m.background.push_back(t);
    // From its next wait on; this run too, unless another thread's signal started it.
    if (t->lastWaitTimedOut) {
        m.running--;
        m.backgroundRunning++;
        t->inBackground = true;
        KiThreadStoppedLocked(m, lock);     // the clock may move now if it waited for this thread alone
    }
    KiUnlockAndWake(m, lock);
}

}  // namespace standin
