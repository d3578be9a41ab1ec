// ke_wait.cpp - the dispatcher: events, waits on dispatcher objects with time-outs, and the one
// kernel clock behind them.
//
// Every wait, signal and clock step holds the machine's dispatcher lock.  A thread of the machine
// is "running" unless it is blocked in a kernel wait; a signal that satisfies a waiter counts it
// running again at once, and its host thread is woken once the lock is dropped.  In virtual mode
// the clock moves only when no thread runs: it jumps to the earliest deadline of a wait or of a
// deferred routine (QueueTimedDpc), wakes exactly the waiters due then and runs the routines due
// then on the thread that found every thread waiting.
#include "kernel/ke_internal.h"
#include "kernel/verifier.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace standin {
namespace {

const char* ObjectKind(const DISPATCHER_HEADER* h)
{
    switch (h->Type) {
    case KiEventNotificationObject:   return "notification event";
    case KiEventSynchronizationObject: return "synchronization event";
    case KiThreadObject:              return "thread";
    }
    return "object";
}

std::string DescribeObject(const DISPATCHER_HEADER* h)
{
    char text[160];
    if (h->Type == KiThreadObject) {
        auto* thread = (const KTHREAD*)h;
        snprintf(text, sizeof text, "thread '%s' (%s)", thread->Ki->name.c_str(),
                 h->SignalState ? "ended" : "running");
    } else {
        snprintf(text, sizeof text, "%s %p (%s)", ObjectKind(h), (const void*)h,
                 h->SignalState ? "signalled" : "not signalled");
    }
    return text;
}

bool Signalled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

// The state of an event while KeSetEvent still wakes its waiters (under the dispatcher lock).
constexpr LONG kSignalling = 2;

// A wait satisfied by the object takes what the object gives: a synchronization event resets.
void Consume(DISPATCHER_HEADER* h)
{
    if (h->Type == KiEventSynchronizationObject)
        h->SignalState = 0;
}

// Wakes a waiting thread with status: unlinks its wait blocks and its timer, counts it running.
void SatisfyLocked(Impl& m, KiThread& t, NTSTATUS status)
{
    // A delay ends only by its time; a wait on objects by its time-out status or by a signal.
    bool timedOut = t.waitCount == 0 || status == t.timeoutStatus;
    for (ULONG i = 0; i < t.waitCount; i++)
        RemoveEntryList(&t.waitBlocks[i].WaitListEntry);
    if (t.hasDeadline)
        t.timerNode = m.timers.extract(t.timer);
    t.hasDeadline = false;
    t.waitBlocks = nullptr;
    t.waitCount = 0;
    t.waitStatus = status;
    t.waitRoutine = nullptr;
    t.state = ThreadState::Running;
    KiCountRunningLocked(m, t, timedOut);
    m.progress++;
    if (&t != t_thread)
        m.wakes.push_back(t.shared_from_this());
}

bool AllSignalled(const KiThread& t)
{
    for (ULONG i = 0; i < t.waitCount; i++)
        if (!Signalled((DISPATCHER_HEADER*)t.waitBlocks[i].Object))
            return false;
    return true;
}

// Tries to satisfy one waiter of h; true if one was.
bool SatisfyOneLocked(Impl& m, DISPATCHER_HEADER* h)
{
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        KiThread& waiter = *block->Thread->Ki;
        if (block->WaitType == WaitAny) {
            Consume(h);
            SatisfyLocked(m, waiter, STATUS_WAIT_0 + block->WaitKey);
            return true;
        }
        if (AllSignalled(waiter)) {
            for (ULONG i = 0; i < waiter.waitCount; i++)
                Consume((DISPATCHER_HEADER*)waiter.waitBlocks[i].Object);
            SatisfyLocked(m, waiter, STATUS_WAIT_0);
            return true;
        }
    }
    return false;
}

void CheckObject(const DISPATCHER_HEADER* h, const char* routine)
{
    if (!h)
        Fatal("wait-object", std::string(routine) + " was given a null object; " + DescribeCaller());
    if (!KiIsDispatcherObject(h))
        Fatal("wait-object", std::string(routine) + " was given " + DescribeObject(h) +
              ", which is not an initialised dispatcher object; " + DescribeCaller());
}

// Interrupt time of a time-out, or false for "no deadline" (wait forever).  *expired: the time-out
// is already over (a poll, or an absolute time in the past).
bool DeadlineOf(const Impl& m, const LARGE_INTEGER* timeout, int64_t* deadline, bool* expired)
{
    *expired = false;
    if (!timeout)
        return false;
    int64_t now = KiNow(m);
    LONGLONG q = timeout->QuadPart;
    if (q == 0) {
        *expired = true;
        return true;
    }
    if (q < 0)
        *deadline = (q == INT64_MIN || now > INT64_MAX + q) ? INT64_MAX : now - q;
    else
        *deadline = q - m.options.bootTime;
    *expired = *deadline <= now;
    return true;
}

std::chrono::steady_clock::time_point HostDeadline(const Impl& m, int64_t deadline)
{
    double hostNs = (double)deadline * 100.0 / m.options.realtimeScale;
    if (hostNs > 1e17)
        return std::chrono::steady_clock::time_point::max();
    return m.hostBoot + std::chrono::nanoseconds((int64_t)hostNs);
}

std::string DescribeWaitLocked(const KiThread& t)
{
    std::string text;
    if (t.waitCount == 0) {
        text = "delays";
    } else {
        text = t.waitCount == 1 ? "waits for " : (t.waitType == WaitAny ? "waits for any of " : "waits for all of ");
        for (ULONG i = 0; i < t.waitCount; i++) {
            if (i) text += ", ";
            text += DescribeObject((DISPATCHER_HEADER*)t.waitBlocks[i].Object);
        }
    }
    if (t.hasDeadline) {
        char until[64];
        snprintf(until, sizeof until, " until %" PRId64 " ms", t.deadline / 10000);
        text += until;
    } else if (t.waitCount) {
        text += ", no time-out";
    }
    if (t.waitRoutine)
        text = text + " in " + t.waitRoutine;
    return text;
}

// One wait as its caller asked for it: objects may be empty (a delay); timeoutStatus is what an
// expired time-out gives; routine names the caller's kernel routine in findings and reports.
struct WaitRequest {
    ULONG        count;
    PVOID*       objects;
    WAIT_TYPE    type;
    PKWAIT_BLOCK blocks;        // count of them, the caller's
    NTSTATUS     timeoutStatus;
    const char*  routine;
};

DISPATCHER_HEADER* ObjectOf(const WaitRequest& w, ULONG i) { return (DISPATCHER_HEADER*)w.objects[i]; }

// What the verifier checks of a wait before it takes the dispatcher lock.
void CheckWait(const KiThread& t, const WaitRequest& w, const LARGE_INTEGER* timeout)
{
    bool zeroTimeout = timeout && timeout->QuadPart == 0;
    if (!zeroTimeout && t.irql > APC_LEVEL)
        ReportFinding("wait-irql", std::string(w.routine) + (timeout ? " with a time-out" : " without a time-out") +
                      " at " + KiIrqlName(t.irql) + " (waits need IRQL <= APC_LEVEL); " + DescribeCaller());
    if (zeroTimeout && t.irql > DISPATCH_LEVEL)
        ReportFinding("wait-irql", std::string(w.routine) + " with a zero time-out at " + KiIrqlName(t.irql) +
                      " (a poll needs IRQL <= DISPATCH_LEVEL); " + DescribeCaller());
    for (ULONG i = 0; i < w.count; i++)
        CheckObject(ObjectOf(w, i), w.routine);
}

// A wait that the objects satisfy as they are: takes what they give and sets *status.
bool SatisfiedAtOnceLocked(const WaitRequest& w, NTSTATUS* status)
{
    if (w.count == 0)
        return false;
    if (w.type == WaitAny) {
        for (ULONG i = 0; i < w.count; i++) {
            auto* h = ObjectOf(w, i);
            if (Signalled(h)) {
                Consume(h);
                *status = STATUS_WAIT_0 + (NTSTATUS)i;
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < w.count; i++)
        if (!Signalled(ObjectOf(w, i)))
            return false;
    for (ULONG i = 0; i < w.count; i++)
        Consume(ObjectOf(w, i));
    *status = STATUS_WAIT_0;
    return true;
}

// Links the thread's wait blocks into the objects' wait lists and its deadline into the timers,
// and counts it waiting.
void BlockLocked(Impl& m, KiThread& t, const WaitRequest& w, bool hasDeadline, int64_t deadline)
{
    for (ULONG i = 0; i < w.count; i++) {
        PKWAIT_BLOCK b = &w.blocks[i];
        b->Thread = t.object;
        b->Object = w.objects[i];
        b->NextWaitBlock = &w.blocks[(i + 1) % w.count];
        b->WaitKey = (USHORT)i;
        b->WaitType = (USHORT)w.type;
        InsertTailList(&ObjectOf(w, i)->WaitListHead, &b->WaitListEntry);
    }
    t.waitBlocks = w.blocks;
    t.waitCount = w.count;
    t.waitType = w.type;
    t.timeoutStatus = w.timeoutStatus;
    t.waitRoutine = w.routine;
    t.hasDeadline = hasDeadline;
    t.deadline = deadline;
    if (hasDeadline && t.timerNode) {
        t.timerNode.key() = deadline;
        t.timer = m.timers.insert(std::move(t.timerNode));
    } else if (hasDeadline) {
        t.timer = m.timers.emplace(deadline, &t);
    }
    t.state = ThreadState::Waiting;
    t.lastWaitObject = w.count ? ObjectOf(w, 0) : nullptr;
    KiCountStoppedLocked(m, t);
    if (t.background)
        m.backgroundIdle.notify_all();
    m.progress++;
}

// Runs the deferred routines due by now (and not after `until`), each with the lock dropped and
// counted as a running thread (so that the clock does not move under it).  True if it ran any.
bool RunDueDpcsLocked(Impl& m, std::unique_lock<std::mutex>& lock, int64_t until = INT64_MAX)
{
    bool ran = false;
    while (!m.dpcs.empty() && m.dpcs.begin()->first <= std::min(KiNow(m), until)) {
        m.spareDpcs.push_back(m.dpcs.extract(m.dpcs.begin()));
        Impl::TimedDpc dpc = m.spareDpcs.back().mapped();
        m.running++;
        m.dpcsRunning++;
        m.progress++;
        KiUnlockAndWake(m, lock);
        {
            DriverScope standin(nullptr);
            IrqlScope dispatch(DISPATCH_LEVEL);
            dpc.routine(dpc.context, dpc.argument);
        }
        lock.lock();
        m.running--;
        if (--m.dpcsRunning == 0)
            m.dpcsIdle.notify_all();
        ran = true;
    }
    return ran;
}

// Sleeps the host thread until the wait is satisfied, and drops the lock.  On the virtual clock
// the clock's step satisfies a due wait; on the host's clock the waiter times itself out, and runs
// the deferred routines that come due before its own deadline.
void SleepWhileWaiting(Impl& m, KiThread& t, std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (t.state != ThreadState::Waiting) {
            KiUnlockAndWake(m, lock);
            return;
        }
        bool timed = false;
        int64_t until = 0;
        if (m.options.clock == ClockMode::Realtime) {
            timed = t.hasDeadline;
            until = t.deadline;
            if (!m.dpcs.empty() && (!timed || m.dpcs.begin()->first < until)) {
                timed = true;
                until = m.dpcs.begin()->first;
            }
        }
        auto hostDeadline = timed ? HostDeadline(m, until) : std::chrono::steady_clock::time_point::max();
        KiUnlockAndWake(m, lock);
        if (hostDeadline == std::chrono::steady_clock::time_point::max())
            t.wake.Take();
        else
            (void)t.wake.TakeUntil(hostDeadline);
        if (t.state != ThreadState::Waiting)
            return;
        lock.lock();
        if (m.options.clock == ClockMode::Realtime) {
            // A host thread that wakes late finds both due: the routines due before its
            // deadline ran first on a real machine, and may end the wait before it times out.
            if (t.state == ThreadState::Waiting && t.hasDeadline)
                RunDueDpcsLocked(m, lock, t.deadline);
            if (t.state == ThreadState::Waiting && t.hasDeadline && KiNow(m) >= t.deadline)
                SatisfyLocked(m, t, t.timeoutStatus);
            RunDueDpcsLocked(m, lock);
        }
    }
}

// The wait itself: objects may be empty (a delay).  timeoutStatus: what an expired time-out gives.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout,
              PKWAIT_BLOCK blocks, NTSTATUS timeoutStatus, const char* routine)
{
    KiThread& t = KiRequireThread(routine);
    Impl& m = *t.machine;
    const WaitRequest w{count, objects, type, blocks, timeoutStatus, routine};
    CheckWait(t, w, timeout);

    // A signalled notification event, waited for alone, gives the wait nothing to take: it is
    // over without the lock.  Only the state KeSetEvent leaves when it is done with the event
    // counts (its waiter may free the event at once); while it still wakes waiters the wait
    // queues for the lock behind it.
    if (count == 1 && ObjectOf(w, 0)->Type == KiEventNotificationObject &&
        __atomic_load_n(&ObjectOf(w, 0)->SignalState, __ATOMIC_ACQUIRE) == 1)
        return STATUS_WAIT_0;

    std::unique_lock lock(m.dispatcher);
    NTSTATUS status;
    if (SatisfiedAtOnceLocked(w, &status))
        return status;

    int64_t deadline = 0;
    bool expired = false;
    bool hasDeadline = DeadlineOf(m, timeout, &deadline, &expired);
    if (expired)
        return timeoutStatus;

    BlockLocked(m, t, w, hasDeadline, deadline);
    KiThreadStoppedLocked(m, lock);
    SleepWhileWaiting(m, t, lock);
    return t.waitStatus;
}

KEVENT* CheckEvent(PRKEVENT event, const char* routine)
{
    if (!event || (event->Header.Type != KiEventNotificationObject &&
                   event->Header.Type != KiEventSynchronizationObject) ||
        !event->Header.WaitListHead.Flink)
        Fatal("wait-object", std::string(routine) + " was given " +
              (event ? "an object that is not an initialised event" : "a null event") + "; " + DescribeCaller());
    return event;
}

}  // namespace

// ---- clock

namespace {

[[gnu::noinline]] int64_t HostNow(const Impl& m)
{
    auto host = std::chrono::steady_clock::now() - m.hostBoot;
    double ticks = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(host).count() / 100.0;
    return (int64_t)(ticks * m.options.realtimeScale);
}

// The virtual clock, the one tests and benchmarks run, is a load: inline where the time is read
// on every trace call.
inline int64_t Now(const Impl& m)
{
    if (m.options.clock == ClockMode::Virtual)
        return m.virtualNow.load(std::memory_order_acquire);
    return HostNow(m);
}

}  // namespace

int64_t KiNow(const Impl& m) { return Now(m); }

bool KiIsDispatcherObject(const DISPATCHER_HEADER* h)
{
    if (h->Type != KiEventNotificationObject && h->Type != KiEventSynchronizationObject &&
        h->Type != KiThreadObject)
        return false;
    return h->WaitListHead.Flink != nullptr && h->WaitListHead.Blink != nullptr;
}

void KiSignalLocked(Impl& m, DISPATCHER_HEADER* h)
{
    m.progress++;
    if (m.backgroundRunning > 0)
        KiAskBackgroundLocked(m, h);
    while (Signalled(h) && SatisfyOneLocked(m, h)) {
    }
}

KiStop KiAllBlockedLocked(Impl& m)
{
    if (m.alive == 0)
        return {};
    // Nothing due: a background thread still running may yet signal a waiter, and looks again
    // when it waits itself.
    if (m.timers.empty() && m.dpcs.empty() && m.backgroundRunning > 0)
        return {};
    if (m.timers.empty() && m.dpcs.empty())
        return { "deadlock", "every thread of the machine waits and no time-out is pending:\n" + KiDescribeThreadsLocked(m) };
    if (m.options.clock == ClockMode::Realtime)
        return {};      // the host's clock runs on; the waiter with the earliest deadline wakes itself

    int64_t next = INT64_MAX;
    if (!m.timers.empty())
        next = m.timers.begin()->first;
    if (!m.dpcs.empty())
        next = std::min(next, m.dpcs.begin()->first);
    if ((uint64_t)next / 10000 > m.options.runawayLimitMs) {
        char text[200];
        snprintf(text, sizeof text, "kernel time would pass the run's limit of %" PRIu64 " ms (next deadline at %" PRId64 " ms):\n",
                 m.options.runawayLimitMs, next / 10000);
        return { "runaway", text + KiDescribeThreadsLocked(m) };
    }
    if (next > KiNow(m))
        m.virtualNow.store(next, std::memory_order_release);
    if (m.options.hungRequestMs)
        IoClockAdvanced(next, m.options.hungRequestMs);
    while (!m.timers.empty() && m.timers.begin()->first <= next) {
        KiThread& due = *m.timers.begin()->second;
        SatisfyLocked(m, due, due.timeoutStatus);
    }
    return {};
}

void KiThreadStoppedLocked(Impl& m, std::unique_lock<std::mutex>& lock)
{
    while (m.running == 0) {
        uint64_t before = m.progress;
        if (KiStop stop = KiAllBlockedLocked(m)) {
            lock.unlock();
            Fatal(stop.check, stop.text);
        }
        // A step that woke background threads alone leaves the clock to this thread still.
        if (!RunDueDpcsLocked(m, lock) && (m.running != 0 || m.progress == before))
            return;
    }
}

void KiUnlockAndWake(Impl& m, std::unique_lock<std::mutex>& lock)
{
    if (m.wakes.empty()) {
        lock.unlock();
        return;
    }
    thread_local std::vector<std::shared_ptr<KiThread>> woken;
    woken.swap(m.wakes);
    lock.unlock();
    for (auto& t : woken)
        t->wake.Post();
    woken.clear();
}

std::string KiDescribeThreadsLocked(Impl& m)
{
    std::string text;
    for (auto& t : m.threads) {
        if (t->state == ThreadState::Ended)
            continue;
        char head[200];
        DriverIdentity* driver = t->driver.load();
        snprintf(head, sizeof head, "  thread '%s' (id %u, %s, IRQL %u%s%s): ", t->name.c_str(), t->id,
                 t->kind == ThreadKind::Boot ? "booting thread" : t->kind == ThreadKind::User ? "user thread" :
                 t->kind == ThreadKind::System ? "system thread" : "kernel thread",
                 (unsigned)t->irql.load(), driver ? ", in driver " : "", driver ? driver->name.c_str() : "");
        text += head;
        text += t->state == ThreadState::Waiting ? DescribeWaitLocked(*t) : std::string("running");
        text += "\n";
        for (ULONG i = 0; t->state == ThreadState::Waiting && i < t->waitCount; i++)
            text += IoRequestsWaitedFor(t->waitBlocks[i].Object);
    }
    return text;
}

std::string KiDescribeThreads(Impl& m)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (m.dispatcher.try_lock()) {
            std::string text = KiDescribeThreadsLocked(m);
            m.dispatcher.unlock();
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "  (the dispatcher lock is held; thread states unknown)\n";
}

void QueueTimedDpc(int64_t due, TimedDpcRoutine routine, void* context, uint64_t argument)
{
    Impl& m = KiMachine();
    std::lock_guard lock(m.dispatcher);
    Impl::TimedDpc dpc{ routine, context, argument };
    std::multimap<int64_t, Impl::TimedDpc>::iterator at;
    if (m.spareDpcs.empty()) {
        at = m.dpcs.emplace(due, dpc);
    } else {
        auto node = std::move(m.spareDpcs.back());
        m.spareDpcs.pop_back();
        node.key() = due;
        node.mapped() = dpc;
        at = m.dpcs.insert(std::move(node));
    }
    m.progress++;
    // On the host's clock the waiters time themselves: one that sleeps past the new call must
    // look again.
    if (m.options.clock == ClockMode::Realtime && at == m.dpcs.begin())
        for (auto& t : m.threads)
            if (t->state == ThreadState::Waiting)
                t->wake.Post();
}

void CancelTimedDpcs(void* context)
{
    Impl& m = KiMachine();
    std::unique_lock lock(m.dispatcher);
    std::erase_if(m.dpcs, [context](const auto& entry) { return entry.second.context == context; });
    m.dpcsIdle.wait(lock, [&m] { return m.dpcsRunning == 0; });
}

int64_t InterruptTime() { return KiNow(KiMachine()); }
uint64_t NowMs() { return (uint64_t)InterruptTime() / 10000; }
int64_t SystemTimeNow() { Impl& m = KiMachine(); return m.options.bootTime + KiNow(m); }

void SleepUntil(int64_t interruptTime)
{
    Impl& m = KiMachine();
    LARGE_INTEGER due;
    due.QuadPart = m.options.bootTime + (interruptTime > 0 ? interruptTime : 1);
    Wait(0, nullptr, WaitAny, &due, nullptr, STATUS_SUCCESS, "SleepUntil");
}

void SleepFor(int64_t duration100ns)
{
    if (duration100ns <= 0)
        return;
    LARGE_INTEGER due;
    due.QuadPart = -duration100ns;
    Wait(0, nullptr, WaitAny, &due, nullptr, STATUS_SUCCESS, "SleepFor");
}

}  // namespace standin

using namespace standin;

// ---- events

namespace standin {
namespace {

// The thread that waits for the object, or null; the dispatcher lock held.
KiThread* WaiterOfLocked(Impl& m, const DISPATCHER_HEADER* h)
{
    for (auto& t : m.threads)
        for (ULONG i = 0; t->state == ThreadState::Waiting && i < t->waitCount; i++)
            if (t->waitBlocks[i].Object == h)
                return t.get();
    return nullptr;
}

}  // namespace
}  // namespace standin

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // An event that looks initialised with waiters linked may have a thread waiting for it: it
    // stays as it is, or the waiter would be lost.
    const DISPATCHER_HEADER& h = Event->Header;
    if ((h.Type == KiEventNotificationObject || h.Type == KiEventSynchronizationObject) && h.WaitListHead.Flink &&
        h.WaitListHead.Flink != &h.WaitListHead) {
        if (Impl* m = KiMachineOrNull()) {
            std::unique_lock lock(m->dispatcher);
            if (KiThread* waiter = WaiterOfLocked(*m, &h)) {
                std::string text = "KeInitializeEvent of " + DescribeObject(&h) + " while thread '" + waiter->name +
                                   "' waits for it; refused (the waiter would be lost), from ";
                lock.unlock();
                ReportFinding("event-reinitialised", text + DescribeCaller());
                return;
            }
        }
    }
    Event->Header.Type = Type == NotificationEvent ? KiEventNotificationObject : KiEventSynchronizationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;     // the caller's promise to wait next changes nothing here
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    CheckEvent(Event, "KeSetEvent");
    standin::verifier::OnSetEvent(Event);
    Impl& m = KiMachine();
    std::unique_lock lock(m.dispatcher);
    LONG previous = Event->Header.SignalState;
    // Signalled, but not yet for a wait that takes no lock: the last touch of the event is the
    // store of the final state, after which a waiter may free it.
    __atomic_store_n(&Event->Header.SignalState, kSignalling, __ATOMIC_RELAXED);
    KiSignalLocked(m, &Event->Header);
    if (Event->Header.SignalState)
        __atomic_store_n(&Event->Header.SignalState, 1, __ATOMIC_RELEASE);
    KiUnlockAndWake(m, lock);
    return previous;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    CheckEvent(Event, "KeResetEvent");
    // An event that is not signalled stays as it is: nothing to order against a signal.
    if (__atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE) == 0)
        return 0;
    Impl& m = KiMachine();
    std::lock_guard lock(m.dispatcher);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    m.progress++;
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    CheckEvent(Event, "KeClearEvent");
    __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReadStateEvent");
    CheckEvent(Event, "KeReadStateEvent");
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST) != 0;
}

// ---- waits

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
    KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;    // no APCs are ever delivered, so an alertable wait never ends early
    KWAIT_BLOCK block;
    PVOID objects[1] = { Object };
    return Wait(1, objects, WaitAny, Timeout, &block, STATUS_TIMEOUT, "KeWaitForSingleObject");
}

extern "C" NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
    PKWAIT_BLOCK WaitBlockArray)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    constexpr ULONG kMaximumWaitObjectsExceeded = 0x0000000C;
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (!WaitBlockArray && Count > THREAD_WAIT_OBJECTS)) {
        DbgPrint("KeWaitForMultipleObjects: %lu objects %s a wait block array\n", Count,
                 WaitBlockArray ? "with" : "without");
        KeBugCheckEx(kMaximumWaitObjectsExceeded, Count, (ULONG_PTR)WaitBlockArray, 0, 0);
    }
    if (WaitType != WaitAny && WaitType != WaitAll)
        Fatal("wait-object", "KeWaitForMultipleObjects with an unknown wait type; " + DescribeCaller());
    KWAIT_BLOCK stackBlocks[THREAD_WAIT_OBJECTS];
    return Wait(Count, Object, WaitType, Timeout, WaitBlockArray ? WaitBlockArray : stackBlocks,
                STATUS_TIMEOUT, "KeWaitForMultipleObjects");
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
    PLARGE_INTEGER Interval)
{
    (void)WaitMode;
    (void)Alertable;
    if (!Interval)
        Fatal("wait-object", "KeDelayExecutionThread without an interval; " + DescribeCaller());
    if (CurrentIrql() > APC_LEVEL)
        ReportFinding("wait-irql", "KeDelayExecutionThread at " + KiIrqlName(CurrentIrql()) +
                      " (it needs IRQL <= APC_LEVEL, a zero interval too); " + DescribeCaller());
    if (Interval->QuadPart == 0) {
        KiRequireThread("KeDelayExecutionThread");
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    return Wait(0, nullptr, WaitAny, Interval, nullptr, STATUS_SUCCESS, "KeDelayExecutionThread");
}

// ---- time

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    const Impl& m = KiMachine();
    CurrentTime->QuadPart = m.options.bootTime + Now(m);
}

extern "C" ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
    return (ULONGLONG)InterruptTime();
}
