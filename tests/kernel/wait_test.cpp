// Events, waits and the kernel clock.
//
// The clock is virtual: it moves only when every thread of the machine waits, so a short Sleep of
// the test's thread is a reliable "let every other thread run until it blocks".
#include "machine_test.h"

#include <wdm.h>

#include "kernel/ki.h"
#include <platform/machinepart.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using standin::Thread;

namespace {

constexpr LONGLONG kMs = 10000;     // 100-ns units per millisecond

// Kernel time-outs carry their kind in the sign: a negative value is an interval from now, a
// positive one an absolute system time, and zero means poll. Relative(5) therefore gives -50000,
// and Relative(0) would not wait at all.
LARGE_INTEGER Relative(LONGLONG ms) { LARGE_INTEGER t; t.QuadPart = -ms * kMs; return t; }

// The wait is not alertable, so the tests here see just two results: STATUS_WAIT_0 when the object
// satisfies the wait and STATUS_TIMEOUT when the time runs out. A null timeout waits without
// limit.
NTSTATUS WaitOne(PVOID object, PLARGE_INTEGER timeout)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

class Events : public MachineTest {};

// The event and the counter live on this test's stack and the threads hold references to them, so
// both threads must be joined before the test returns.
TEST_F(Events, SynchronizationEventReleasesOneWaiterAndResets)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woke{0};
    auto waiter = [&] { EXPECT_EQ(WaitOne(&event, nullptr), STATUS_WAIT_0); woke++; };
    Thread a = M().StartThread("a", waiter);
    Thread b = M().StartThread("b", waiter);
    // The clock cannot move until a and b have blocked, so when this returns both are known to be
    // waiting. Without it the first set could come before either wait, and the test would no
    // longer show which of two blocked threads is released.
    M().Sleep(1);

    // KeSetEvent returns the state before the call. It is 0 here because nobody had signalled the
    // event yet, even though two threads were waiting on it.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    M().Sleep(1);
    EXPECT_EQ(woke, 1);
    // The released wait took the signal with it, so the event reads 0 although the second thread
    // is still blocked.
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    a.Join();
    b.Join();
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(Events, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woke{0};
    std::vector<Thread> waiters;
    for (int i = 0; i < 8; i++)
        waiters.push_back(M().StartThread("waiter " + std::to_string(i), [&] { WaitOne(&event, nullptr); woke++; }));
    M().Sleep(1);

    // One set has to release all eight threads, because a notification event is not reset by the
    // waits it satisfies. If a single wait consumed the signal, the joins below would never
    // finish.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& t : waiters)
        t.Join();
    EXPECT_EQ(woke, 8);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1) << "the previous state";
    // KeResetEvent also returns the previous state: the first call finds 1 and clears it, the
    // second finds 0.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    LARGE_INTEGER poll{};
    EXPECT_EQ(WaitOne(&event, &poll), STATUS_TIMEOUT);
}

// The platform's usual pattern: a thread waits for an event of its own frame and lets the frame go
// as soon as the wait returns.  KeSetEvent must be done with the event by then, even while it is
// still waking other waiters.  The event lives in pool, so that a late touch reads the fill (the
// other waiters are then never woken) or, in the sanitizer build, is reported at once.
TEST_F(Events, SetterIsDoneWithTheEventOnceAWaitOnItReturns)
{
    constexpr int kRounds = 20, kWaiters = 32;
    for (int round = 0; round < kRounds; round++) {
        auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), 0x74696157));   // "Wait"
        KeInitializeEvent(event, NotificationEvent, FALSE);
        std::vector<Thread> waiters;
        for (int i = 0; i < kWaiters; i++)
            waiters.push_back(M().StartThread("waiter " + std::to_string(i), [&] { WaitOne(event, nullptr); }));
        M().Sleep(1);
        std::atomic<bool> watching{false};
        Thread owner = M().StartThread("owner", [&] {
            watching = true;
            while (!__atomic_load_n(&event->Header.SignalState, __ATOMIC_ACQUIRE)) {
            }
            WaitOne(event, nullptr);
            ExFreePool(event);
        });
        while (!watching) {
        }
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        owner.Join();
        for (auto& t : waiters)
            t.Join();
    }
}

// The expected status doubles as an index, since STATUS_WAIT_0 + i names object i. With events 1
// and 2 signalled the wait returns STATUS_WAIT_1; event 1 then reads 0 because it was consumed,
// while event 2 still reads 1.
TEST_F(Events, WaitAnyGivesTheLowestSignalledIndexAndConsumesOnlyIt)
{
    struct Case { const char* label; std::vector<int> signalled; NTSTATUS expected; };
    const Case cases[] = {
        { "none",            {},        STATUS_TIMEOUT },
        { "only the last",   { 2 },     STATUS_WAIT_2 },
        { "middle and last", { 1, 2 },  STATUS_WAIT_1 },
        { "all",             { 0, 1, 2 }, STATUS_WAIT_0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The events are set up anew for each case, so a signal left unconsumed by one case cannot
        // satisfy the next.
        KEVENT events[3];
        PVOID objects[3];
        for (int i = 0; i < 3; i++) {
            KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
            objects[i] = &events[i];
        }
        for (int i : c.signalled)
            KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER poll{};
        // Three objects fit in the wait blocks built into the thread, so the block array may be
        // null. The zero time-out makes the "none" case return at once.
        EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
                  c.expected);
        for (int i : c.signalled)
            EXPECT_EQ(KeReadStateEvent(&events[i]), i == c.expected - STATUS_WAIT_0 ? 0 : 1) << "event " << i;
    }
}

TEST_F(Events, BlockedWaitAnyIsSatisfiedByTheObjectThatIsSignalled)
{
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // The setter sleeps first, and its sleep cannot end until the test's thread has blocked too.
    // The signal thus reaches a wait in progress rather than one that finds its object already
    // set.
    Thread setter = M().StartThread("setter", [&] {
        M().Sleep(7);
        KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout = Relative(1000);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_WAIT_2);
    // The wait ends at the signal, 7 ms in, and the unused time-out of 1000 ms does not push the
    // clock further.
    EXPECT_EQ(M().UptimeMs(), 7u);
    setter.Join();
}

TEST_F(Events, WaitAllNeedsEveryObjectAndConsumesThemTogether)
{
    KEVENT events[2];
    PVOID objects[2] = { &events[0], &events[1] };
    KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);

    // With one of the two objects signalled, a WaitAll must keep waiting and must not take event 0
    // in the meantime. The second wait below depends on that signal still being there, because its
    // setter sets just event 1.
    KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = Relative(5);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&events[0]), 1) << "a wait that timed out takes nothing";

    Thread setter = M().StartThread("setter", [&] {
        M().Sleep(20);
        KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    });
    // The first wait has already used up 5 ms, so the elapsed time is measured from here: the
    // setter's 20 ms ends at uptime 25, a difference of 20.
    uint64_t start = M().UptimeMs();
    timeout = Relative(1000);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(M().UptimeMs() - start, 20u);
    EXPECT_EQ(KeReadStateEvent(&events[0]), 0);
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    setter.Join();
}

// A thread has built-in wait blocks for three objects, so six need an array from the caller. The
// kernel uses that array for as long as the wait lasts, so it must outlive the call.
TEST_F(Events, MoreObjectsThanTheThreadsOwnBlocksWaitInTheCallersArray)
{
    constexpr int kCount = 6;
    KEVENT events[kCount];
    PVOID objects[kCount];
    KWAIT_BLOCK blocks[kCount];
    for (int i = 0; i < kCount; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // The events are set from last to first, one per millisecond: event 5 at 1 ms, event 0 at 6
    // ms. The wait is therefore complete only with its first object, at an uptime of kCount.
    Thread setter = M().StartThread("setter", [&] {
        for (int i = kCount - 1; i >= 0; i--) {
            M().Sleep(1);
            KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
        }
    });
    EXPECT_EQ(KeWaitForMultipleObjects(kCount, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_0);
    EXPECT_EQ(M().UptimeMs(), (uint64_t)kCount);
    setter.Join();
}

// Thread i runs when turn[i] is set and then sets its neighbour's event, with thread 15 wrapping
// round to 0. One event is signalled at a time, so the plain int needs no atomic or lock; 16
// threads times 50 rounds makes 800 passes.
TEST_F(Events, ManyThreadsPassATokenAroundARing)
{
    constexpr int kThreads = 16, kRounds = 50;
    KEVENT turn[kThreads];
    for (auto& e : turn)
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    int passes = 0;     // guarded by the token
    std::vector<Thread> ring;
    for (int i = 0; i < kThreads; i++)
        ring.push_back(M().StartThread("ring " + std::to_string(i), [&, i] {
            for (int r = 0; r < kRounds; r++) {
                WaitOne(&turn[i], nullptr);
                passes++;
                // The very last pass, from thread 15, sets turn[0] when thread 0 has finished its
                // rounds, so that event simply ends up signalled with no waiter.
                KeSetEvent(&turn[(i + 1) % kThreads], IO_NO_INCREMENT, FALSE);
            }
        }));
    // It does not matter whether thread 0 is waiting yet, because the event stays signalled until
    // its wait arrives.
    KeSetEvent(&turn[0], IO_NO_INCREMENT, FALSE);
    for (auto& t : ring)
        t.Join();
    EXPECT_EQ(passes, kThreads * kRounds);
    EXPECT_EQ(M().UptimeMs(), 0u) << "no time passes while some thread can run";
}

// ---- time-outs and the clock

class Clock : public MachineTest {};

// A case's timeout is either passed as it stands or, when absolute is set, added to the current
// system time. The expected length is in 100-ns units, so the case of a single unit would expose
// any rounding to milliseconds.
TEST_F(Clock, TimeOutsEndAtExactlyTheirKernelTime)
{
    struct Case { const char* label; LONGLONG timeout; bool absolute; LONGLONG expectedTicks; };
    const Case cases[] = {
        { "relative 50 ms",         -50 * kMs,  false, 50 * kMs },
        { "relative 100 ns",        -1,         false, 1 },
        { "absolute 30 ms ahead",   30 * kMs,   true,  30 * kMs },
        { "absolute in the past",   -1 * kMs,   true,  0 },
        { "zero polls",             0,          false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // The virtual clock stands still while this thread runs, so nothing is lost between
        // reading the time and starting the wait. An absolute time 1 ms in the past is already due
        // and must cost no ticks.
        timeout.QuadPart = c.absolute ? M().SystemTime() + c.timeout : c.timeout;
        ULONGLONG before = KeQueryInterruptTime();
        EXPECT_EQ(WaitOne(&event, &timeout), STATUS_TIMEOUT);
        EXPECT_EQ((LONGLONG)(KeQueryInterruptTime() - before), c.expectedTicks);
    }
}

TEST_F(Clock, AWaitOfFiveMinutesPassesInstantlyInHostTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER systemBefore, systemAfter;
    KeQuerySystemTime(&systemBefore);
    auto host = std::chrono::steady_clock::now();
    // Five minutes is 300000 ms, or 3000000000 ticks, which does not fit a 32-bit signed integer;
    // kMs being a LONGLONG keeps the products in 64 bits.
    LARGE_INTEGER timeout = Relative(300 * 1000);
    EXPECT_EQ(WaitOne(&never, &timeout), STATUS_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - host, std::chrono::seconds(5));
    EXPECT_EQ(M().UptimeMs(), 300000u);
    KeQuerySystemTime(&systemAfter);
    EXPECT_EQ(systemAfter.QuadPart - systemBefore.QuadPart, 300000 * kMs);
    // System time is the configured boot time plus the uptime, so both clocks must agree after the
    // jump.
    EXPECT_EQ(systemAfter.QuadPart, options.bootTime + 300000 * kMs);
}

TEST_F(Clock, ThreadsWithDifferentDeadlinesWakeInDeadlineOrder)
{
    std::mutex lock;
    std::vector<std::pair<std::string, uint64_t>> woke;
    auto sleeper = [&](std::string name, LONGLONG ms) {
        // The name and the interval are captured by value because the thread goes on running after
        // this lambda has returned, when its parameters are gone.
        return M().StartThread(name, [&, name, ms] {
            LARGE_INTEGER interval = Relative(ms);
            EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
            // Two sleepers share the 10 ms deadline and may run side by side, so the vector needs
            // the lock.
            std::lock_guard guard(lock);
            woke.emplace_back(name, M().UptimeMs());
        });
    };
    Thread late = sleeper("late", 20);
    Thread early = sleeper("early", 10);
    Thread same = sleeper("also early", 10);
    late.Join();
    early.Join();
    same.Join();
    ASSERT_EQ(woke.size(), 3u);
    // The two early threads may record themselves in either order, so their times are checked but
    // not their names. Only the last entry is fixed completely.
    EXPECT_EQ(woke[0].second, 10u);
    EXPECT_EQ(woke[1].second, 10u);
    EXPECT_EQ(woke[2], std::make_pair(std::string("late"), (uint64_t)20));
}

TEST_F(Clock, ASignalEndsAWaitBeforeItsTimeOut)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Thread setter = M().StartThread("setter", [&] {
        M().Sleep(100);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout = Relative(1000);
    EXPECT_EQ(WaitOne(&event, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(M().UptimeMs(), 100u);
    setter.Join();
    // The time-out of the satisfied wait has to be dropped: if it were still pending, joining the
    // setter could carry the clock on to 1000 ms.
    EXPECT_EQ(M().UptimeMs(), 100u);
}

// The join must count as a wait of the test's thread. Otherwise that thread would look busy, the
// virtual clock could not move, and the 5000 ms sleep would never end.
TEST_F(Clock, ThreadJoinWaitsThroughTheKernel)
{
    Thread t = M().StartThread("sleeper", [&] { M().Sleep(5000); });
    t.Join();
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(M().UptimeMs(), 5000u);
}

// ---- a background thread (the trace writer): the clock waits for it only when asked for its work

// A system thread in the background that runs once a second, or at once when its wake-up is set,
// and is then held on the host (not in the kernel) until its gate opens.
struct BackgroundWorker {
    KEVENT                  wakeup;
    std::mutex              lock;
    std::condition_variable changed;
    bool                    open = false;
    bool                    stop = false;
    std::vector<std::pair<uint64_t, uint64_t>> runs;    // kernel ms at each run's start and end
    HANDLE                  handle = nullptr;

    static VOID NTAPI Body(PVOID context)
    {
        auto* w = (BackgroundWorker*)context;
        standin::RunInBackground();
        for (;;) {
            LARGE_INTEGER second = Relative(1000);
            KeWaitForSingleObject(&w->wakeup, Executive, KernelMode, FALSE, &second);
            std::unique_lock guard(w->lock);
            if (w->stop)
                break;
            uint64_t start = standin::NowMs();
            w->changed.wait(guard, [w] { return w->open; });
            w->open = false;
            w->runs.emplace_back(start, standin::NowMs());
            w->changed.notify_all();
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    void Start()
    {
        KeInitializeEvent(&wakeup, SynchronizationEvent, FALSE);
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Body, this), STATUS_SUCCESS);
    }
    void Open()
    {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    // From a host thread: opens the gate for the next n runs, each after a while, so that a clock
    // that moves while a run is held has the time to show it.
    std::thread OpenLater(size_t n)
    {
        return std::thread([this, n] {
            for (size_t i = 0; i < n; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                Open();
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return runs.size() > i; });
            }
        });
    }
    size_t Runs()
    {
        std::lock_guard guard(lock);
        return runs.size();
    }
    void End()
    {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        KeSetEvent(&wakeup, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(handle, FALSE, nullptr);
        ZwClose(handle);
    }
};

TEST_F(Clock, ABackgroundThreadOnItsOwnTimeDoesNotHoldTheClock)
{
    BackgroundWorker w;
    w.Start();
    // Its first run is due at 1000 ms and stays held: the sleep ends at 1500 all the same.
    M().Sleep(1500);
    EXPECT_EQ(M().UptimeMs(), 1500u);
    EXPECT_EQ(w.Runs(), 0u) << "still held at its gate";
    // A reader of its work waits, on the host, until it waits again.
    w.Open();
    M().AwaitBackground();
    ASSERT_EQ(w.Runs(), 1u);
    EXPECT_GE(w.runs[0].first, 1000u) << "woken by its time-out; the clock may have moved on since";
    EXPECT_EQ(w.runs[0].second, 1500u);
    M().AwaitBackground();      // nothing running: returns at once
    w.End();
}

TEST_F(Clock, ABackgroundThreadWokenByAnotherThreadHoldsTheClock)
{
    BackgroundWorker w;
    w.Start();
    M().Sleep(10);
    // Asked for its work: the clock does not move until it waits again.  The gate opens from a
    // host thread after a while; had the clock moved meanwhile, the run would end after 10 ms.
    KeSetEvent(&w.wakeup, IO_NO_INCREMENT, FALSE);
    std::thread opener = w.OpenLater(1);
    M().Sleep(100);
    opener.join();
    ASSERT_EQ(w.Runs(), 1u);
    EXPECT_EQ(w.runs[0], std::make_pair(uint64_t(10), uint64_t(10)));
    EXPECT_EQ(M().UptimeMs(), 110u);
    w.End();
}

TEST_F(Clock, ABackgroundThreadAskedWhileItRunsOnItsOwnTimeHoldsTheClock)
{
    BackgroundWorker w;
    w.Start();
    M().Sleep(1500);    // its run of 1000 ms is held, in the background
    // Its wake-up, set while it runs (a stop that finds the writer mid-drain): from here on the
    // clock waits for it, through this run and the one the wake-up gives it.
    KeSetEvent(&w.wakeup, IO_NO_INCREMENT, FALSE);
    std::thread opener = w.OpenLater(2);
    M().Sleep(100);
    opener.join();
    ASSERT_EQ(w.Runs(), 2u);
    EXPECT_EQ(w.runs[0].second, 1500u);
    EXPECT_EQ(w.runs[1], std::make_pair(uint64_t(1500), uint64_t(1500)));
    EXPECT_EQ(M().UptimeMs(), 1600u);
    w.End();
}

class RealtimeClock : public MachineTest {
protected:
    // The options are set in the constructor, which the test framework runs before SetUp and the
    // test body.
    RealtimeClock()
    {
        options.clock = standin::ClockMode::Realtime;
        options.realtimeScale = 1000;   // a kernel second per host millisecond
    }
};

// At a scale of 1000 the 2000 ms wait takes about 2 ms of host time. The upper bound of 1500 ms
// leaves room for a slow host, yet is below the 2000 ms an unscaled wait would need.
TEST_F(RealtimeClock, FollowsTheHostClockScaled)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto host = std::chrono::steady_clock::now();
    LARGE_INTEGER timeout = Relative(2000);
    EXPECT_EQ(WaitOne(&never, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(M().UptimeMs(), 2000u);
    EXPECT_LT(std::chrono::steady_clock::now() - host, std::chrono::milliseconds(1500));
}

// ---- deferred routines on the kernel clock (a host controller's completions)

// What a deferred routine saw when it ran.
struct DpcRun {
    // A thread that is still null means the routine has not run; the check for a cancelled routine
    // relies on that. The done event has to be filled in before queueing, because RecordDpc
    // signals it without a test.
    PKTHREAD thread = nullptr;
    KIRQL    irql = PASSIVE_LEVEL;
    uint64_t uptimeMs = 0;
    PKEVENT  done = nullptr;
};

void RecordDpc(void* context, uint64_t)
{
    auto* run = static_cast<DpcRun*>(context);
    run->thread = standin::CurrentThread();
    run->irql = KeGetCurrentIrql();
    run->uptimeMs = standin::Machine::Current().UptimeMs();
    // The event is set last, since it releases the waiter, which reads the other fields straight
    // away.
    KeSetEvent(run->done, IO_NO_INCREMENT, FALSE);
}

// The routine runs at its time, at DISPATCH_LEVEL, on the thread whose wait it ends: no other
// thread is involved.  Taken back, it never runs.
void RunsOnTheWaitingThread(standin::Machine& m)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    DpcRun run;
    run.done = &done;
    uint64_t start = m.UptimeMs();
    standin::QueueTimedDpc(standin::InterruptTime() + 5 * kMs, RecordDpc, &run, 0);
    LARGE_INTEGER timeout = Relative(1000);
    EXPECT_EQ(WaitOne(&done, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(run.thread, standin::CurrentThread());
    EXPECT_EQ(run.irql, DISPATCH_LEVEL);
    // This is a lower bound because both clock modes share the function: the virtual clock stops
    // at exactly 5 ms, while the realtime clock may already be past it.
    EXPECT_GE(run.uptimeMs, start + 5);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A notification event stays signalled, so without this the second wait would succeed at once
    // on the first routine's signal.
    KeClearEvent(&done);
    DpcRun cancelled;
    cancelled.done = &done;
    standin::QueueTimedDpc(standin::InterruptTime() + 5 * kMs, RecordDpc, &cancelled, 0);
    // Routines are taken back by their context pointer, so this has to be the same address that
    // was queued.
    standin::CancelTimedDpcs(&cancelled);
    // Waiting 20 ms goes well past the 5 ms due time, so a routine that was still queued would
    // have run and ended the wait.
    timeout = Relative(20);
    EXPECT_EQ(WaitOne(&done, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(cancelled.thread, nullptr);
}

TEST_F(Clock, ATimedDeferredRoutineRunsOnTheWaitingThread)
{
    RunsOnTheWaitingThread(M());
    EXPECT_EQ(M().UptimeMs(), 5u + 20u) << "the virtual clock steps to the routine's time, then the time-out";
}

TEST_F(RealtimeClock, ATimedDeferredRoutineRunsOnTheWaitingThread)
{
    RunsOnTheWaitingThread(M());
}

// ---- what a hang turns into

class DeadlockDeathTest : public MachineTest {};

TEST_F(DeadlockDeathTest, EveryThreadWaitingWithoutATimeOutIsReportedNotHung)
{
    // The statement runs in a child process, and its error output must match the pattern. With
    // neither thread having a time-out, the virtual clock has no deadline to move to, so the run
    // has to end with a report on both threads.
    EXPECT_DEATH({
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        Thread helper = M().StartThread("helper", [&] { WaitOne(&never, nullptr); });
        WaitOne(&never, nullptr);
    }, "deadlock.*thread 'main'.*waits for notification event.*thread 'helper'.*waits for notification event");
}

class RunawayDeathTest : public MachineTest {
protected:
    RunawayDeathTest() { options.runawayLimitMs = 1000; }
};

TEST_F(RunawayDeathTest, KernelTimePastTheLimitStopsTheRun)
{
    // 900 ms stays below the limit of 1000. The next 200 ms would reach 1100, so it is the second
    // sleep that must stop the run.
    M().Sleep(900);
    EXPECT_DEATH(M().Sleep(200), "runaway.*limit of 1000 ms");
}

class WaitBlocksDeathTest : public MachineTest {};

TEST_F(WaitBlocksDeathTest, MoreThanThreeObjectsWithoutAnArrayIsABugCheck)
{
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; i++) {
        // The events start out signalled, so the wait could otherwise be satisfied immediately.
        // What stops the machine is the count of four without an array, not a wait that hangs.
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    EXPECT_DEATH(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                 "STOP: 0x0000000C.*MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

}  // namespace
