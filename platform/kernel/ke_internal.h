// ke_internal.h - the kernel's private records, shared by its own files only (ke_, ex_, ps_, ob_,
// rtl_, dbg_ and machine.cpp).  The rest of the stand-in uses ki.h.
#pragma once

#include "kernel/ki.h"
#include "kernel/ke_wake.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <deque>
#include <set>

namespace standin {

struct PoolRecord;

// ---- threads

enum class ThreadKind { Boot, User, System, Kernel };
enum class ThreadState { Running, Waiting, Ended };

struct KiThread : std::enable_shared_from_this<KiThread> {
    Machine::Impl*  machine = nullptr;
    std::string     name;
    ThreadKind      kind = ThreadKind::User;
    uint32_t        id = 0;                 // CLIENT_ID.UniqueThread, unique in the machine

    // Touched by the thread itself; read (racily, for reports) by others.
    std::atomic<KIRQL>    irql{PASSIVE_LEVEL};
    std::atomic<unsigned> spinLocks{0};
    std::atomic<DriverIdentity*> driver{nullptr};
    const DriverIdentity* creator = nullptr;   // the driver that created a system thread; set once
    std::atomic<KPRIORITY> priority{8};
    // Under the dispatcher lock.  background: set once by the thread itself (RunInBackground).
    // inBackground: this run of it is counted in backgroundRunning instead of running, so the
    // clock does not wait for it: it ran on from its own time-out, not from another thread's
    // signal (a thread that was asked for its work runs in the foreground until it waits again).
    bool            background = false;
    bool            inBackground = false;
    bool            lastWaitTimedOut = false;   // the thread runs on from its own time-out
    const DISPATCHER_HEADER* lastWaitObject = nullptr; // what its last wait was for (background threads)
    uint32_t        lastError = 0;          // the user-mode layer's last error (its thread block's)

    // Guarded by the dispatcher lock.
    PKTHREAD        object = nullptr;       // null once the thread object was deleted
    // Written under the dispatcher lock; read without it by the thread itself when its wake-up
    // signal comes (the waker set the wait's status first).
    std::atomic<ThreadState> state{ThreadState::Running};
    // Posted once the lock is dropped by whoever satisfied the thread's wait (or wants it to
    // look at its deadline again): the woken thread returns without the dispatcher lock.  A spare
    // post only makes it look again.
    WakeSignal      wake;
    PKWAIT_BLOCK    waitBlocks = nullptr;
    ULONG           waitCount = 0;
    WAIT_TYPE       waitType = WaitAny;
    NTSTATUS        waitStatus = STATUS_SUCCESS;
    NTSTATUS        timeoutStatus = STATUS_TIMEOUT;
    bool            hasDeadline = false;
    int64_t         deadline = 0;           // interrupt time, 100 ns
    std::multimap<int64_t, KiThread*>::iterator timer;
    std::multimap<int64_t, KiThread*>::node_type timerNode;  // the last wait's, for the next
    const char*     waitRoutine = nullptr;  // "KeWaitForSingleObject", for reports

    // The thread's start (system threads) and its way out (PsTerminateSystemThread).
    std::jmp_buf    exitJump;
    bool            exitArmed = false;

    // The host thread that runs the body, one of a pool the machines share (never the booting
    // thread's): busy from the launch until the body and the thread's end are over.
    std::mutex      hostLock;               // guards the three below
    std::condition_variable hostIdle;
    bool            hostBusy = false;
    std::thread::id hostId;
};

// ---- the pool

// A block's hash: its stripe is the top bits, its home slot in the stripe's table the low bits.
inline uint32_t PoolHash(uintptr_t address) { return (uint32_t)(address >> 3) * 2654435761u; }

// The blocks of a stripe by address: open addressing with linear probing and backward-shift
// deletion, so a look-up touches one or two slots of one array (an allocation's and a free's
// whole cost, beside the host's heap, is this look-up).
class PoolTable {
public:
    PoolRecord* find(uintptr_t address) const { return find(address, PoolHash(address)); }
    PoolRecord* find(uintptr_t address, uint32_t hash) const    // hash: PoolHash(address)
    {
        if (slots_.empty()) return nullptr;
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].address == address) return slots_[i].record;
            if (slots_[i].address == 0) return nullptr;
        }
    }
    void insert(uintptr_t address, PoolRecord* record)
    {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        size_t i = Home(address);
        while (slots_[i].address != 0 && slots_[i].address != address) i = (i + 1) & mask_;
        if (slots_[i].address == 0) used_++;
        slots_[i] = { address, record };
    }
    void erase(uintptr_t address)
    {
        if (slots_.empty()) return;
        size_t i = Home(address);
        while (slots_[i].address != address) {
            if (slots_[i].address == 0) return;
            i = (i + 1) & mask_;
        }
        // Moves back every later entry of the run that may sit in the hole.
        for (size_t j = (i + 1) & mask_; slots_[j].address != 0; j = (j + 1) & mask_) {
            size_t home = Home(slots_[j].address);
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {};
        used_--;
    }
    template <typename F> void forEach(F f) const
    {
        for (const Slot& slot : slots_)
            if (slot.address != 0) f(slot.address, slot.record);
    }
    void clear() { slots_.clear(); used_ = 0; mask_ = 0; }

private:
    struct Slot {
        uintptr_t   address = 0;
        PoolRecord* record = nullptr;
    };
    size_t Home(uintptr_t address) const { return PoolHash(address) & mask_; }
    void Grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (const Slot& slot : old)
            if (slot.address != 0) insert(slot.address, slot.record);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t mask_ = 0;
};

// Each stripe, and each class below, on cache lines of its own: a thread that frees a block
// another thread allocated moves only that block's stripe between their cores.  What the hot path
// touches comes first, in the stripe's own line.
struct alignas(64) PoolStripe {
    ShortLock lock;
    uint32_t  live = 0;                                  // blocks not freed
    uint32_t  standInBlocks = 0;                         // of those the stand-in's own (no driver)
    // Of those the blocks of up to two drivers, counted here; a third driver's count in the stripe
    // is in its DriverIdentity::poolBlocks.  A slot whose count fell to 0 goes to the next driver.
    struct DriverBlocks {
        const DriverIdentity* driver = nullptr;
        uint32_t blocks = 0;
    };
    DriverBlocks drivers[2];
    PoolTable blocks;                                    // live, quarantined and waiting for reuse
    std::vector<PoolRecord*> spare;                      // records of released blocks, for reuse
};
static_assert(sizeof(PoolStripe) == 64 || sizeof(void*) > 4, "a stripe is one cache line on this target");

// The freed blocks of one size class: held poisoned in quarantine, oldest first, then kept, still
// poisoned and still recorded in their stripe as freed, for the next allocation of the class,
// which takes the block and its record as they are.  So the pool's working set stays small and
// warm.  Blocks above the largest class are quarantined only and go back to the host's heap.
struct alignas(64) PoolClass {
    struct Quarantined {
        uintptr_t   address;
        size_t      size;
        PoolRecord* record;
    };
    static constexpr size_t kQuarantineBlocks = 64;
    ShortLock lock;
    Quarantined quarantine[kQuarantineBlocks];           // a ring: count blocks from the oldest, first
    size_t first = 0, count = 0;
    size_t quarantineBytes = 0;                          // their sizes together
    std::vector<PoolRecord*> reusable;                   // blocks out of quarantine
};
constexpr size_t kPoolClasses = 11;                      // 16 << 0 .. 16 << 9 bytes, and larger

struct Pool {
    PoolStripe stripes[kPoolStripes];
    PoolClass  classes[kPoolClasses];
    // Allocations so far: a 32-bit count (one locked add; a 64-bit one is a compare-exchange
    // loop on this target) and the times it wrapped.  Written by every allocation: a line of
    // their own, apart from what every allocation only reads.
    alignas(64) std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> sequenceWraps{0};
    alignas(64) std::atomic<bool> faultsOn{false};
    std::mutex            faultLock;
    PoolFaultPlan         plan;
    uint64_t              counted = 0;      // allocations the plan counted (guarded by faultLock)
};

// ---- fault injection beyond pool (ke_verifier.cpp)

struct Faults {
    std::atomic<bool> on{false};
    std::mutex        lock;                 // guards the rest
    FaultPlan         plan;
    uint64_t          counted = 0;          // calls the plan counted
    std::vector<FaultSite> sites;           // in the order first reached
};

// ---- objects and handles

struct ObjectHeader;
struct HandleEntry {
    PVOID       object = nullptr;
    ACCESS_MASK access = 0;
};

struct ObjectManager {
    ShortLock     lock;                     // guards the registry and the handle table
    ObjectHeader* first = nullptr;          // every live object
    std::deque<ObjectHeader*> dead;         // the latest objects gone, oldest first, kept unused
    std::vector<HandleEntry> handles;       // index i <-> handle value HandleOf(i)
    std::vector<uint32_t>    freeHandles;
};

}  // namespace standin

// ---- the machine

struct standin::Machine::Impl {
    Machine*        self = nullptr;
    MachineOptions  options;
    uint64_t        generation = 0;         // boots since the process started

    // The dispatcher: every wait, signal and clock step holds this lock.
    std::mutex      dispatcher;
    std::vector<std::shared_ptr<KiThread>> threads;  // registered, alive or ended
    int             running = 0;            // registered threads not blocked in a kernel wait
    int             alive = 0;              // registered threads not ended
    int             backgroundRunning = 0;  // background threads not blocked (not in running)
    std::vector<KiThread*> background;      // the background threads not ended
    std::condition_variable backgroundIdle; // a background thread began a wait or ended
    uint32_t        nextThreadId = 4;
    std::multimap<int64_t, KiThread*> timers;       // deadlines of waiting threads
    struct TimedDpc {
        TimedDpcRoutine routine;
        void*           context;
        uint64_t        argument;
    };
    std::multimap<int64_t, TimedDpc> dpcs;          // QueueTimedDpc's calls, by due time
    std::vector<std::multimap<int64_t, TimedDpc>::node_type> spareDpcs;    // run ones, for reuse
    int             dpcsRunning = 0;                // calls taken off dpcs and not yet returned
    std::condition_variable dpcsIdle;               // dpcsRunning dropped to 0
    // Waiters satisfied under the lock whose host threads are woken once it is dropped, so that a
    // woken thread does not run into the lock its waker still holds.
    std::vector<std::shared_ptr<KiThread>> wakes;
    std::atomic<int64_t> virtualNow{0};      // Virtual: interrupt time, 100 ns (written under the lock)
    std::chrono::steady_clock::time_point hostBoot;
    std::atomic<uint64_t> progress{0};       // bumped by every step the watchdog counts as progress
    KiThread*       bootThread = nullptr;

    // The verifier.
    std::mutex      findingsLock;
    std::vector<Finding> findings;
    std::function<void(const Finding&)> onFinding;

    // The kernel debugger.
    std::mutex      debuggerLock;
    std::string     debugger;               // the capture: the latest options.debuggerKeepBytes and more
    std::string     debuggerLine;           // the line under way, for options.debuggerLine
    std::vector<Assertion> assertions;

    Pool            pool;
    Faults          faults;
    ObjectManager   objects;

    // The order in which spin locks were taken while others were held: (held, taken) pairs.
    std::mutex      lockOrderLock;
    std::set<std::pair<uintptr_t, uintptr_t>> lockOrder;

    std::mutex      driversLock;
    std::vector<std::unique_ptr<DriverIdentity>> drivers;
};

namespace standin {

using Impl = Machine::Impl;

extern thread_local constinit KiThread* t_thread;    // the calling thread's record, or null

// The machine of the calling thread, or the running one; Fatal when there is none.  Inline
// (below): the pool and the locks ask on every call.
inline Impl& KiMachine();
inline Impl* KiMachineOrNull();
[[noreturn]] void KiNoMachine();
KiThread& KiRequireThread(const char* routine);  // Fatal on a host thread not of the machine

// Dispatcher (ke_wait.cpp).
int64_t  KiNow(const Impl& m);              // interrupt time, 100 ns
bool     KiIsDispatcherObject(const DISPATCHER_HEADER* h);
// Signals the object (SignalState already set by the caller) and satisfies what waits on it.
void     KiSignalLocked(Impl& m, DISPATCHER_HEADER* h);
// No thread of the machine runs any more: advance the clock to the next deadline.  When the machine
// cannot go on (a deadlock, a runaway clock) the result names the check and the report; the caller
// unlocks and calls Fatal.
struct KiStop {
    std::string check, text;
    explicit operator bool() const { return !check.empty(); }
};
KiStop   KiAllBlockedLocked(Impl& m);
// Called with the lock held when the calling thread stopped running: while no thread runs, steps
// the clock and runs the deferred routines due (dropping the lock around each).  Fails on a stop.
// Returns with the lock held.
void     KiThreadStoppedLocked(Impl& m, std::unique_lock<std::mutex>& lock);
// Drops the lock, then wakes the host threads of the waiters satisfied while it was held.
void     KiUnlockAndWake(Impl& m, std::unique_lock<std::mutex>& lock);
void     KiAddThreadLocked(Impl& m, const std::shared_ptr<KiThread>& t);
// A thread starts or stops running (a wait satisfied, a wait begun, its end): counted in running,
// or, for a background thread that its own time-out woke, in backgroundRunning.
inline void KiCountRunningLocked(Impl& m, KiThread& t, bool timedOut)
{
    t.lastWaitTimedOut = timedOut;
    t.inBackground = t.background && timedOut;
    if (t.inBackground)
        m.backgroundRunning++;
    else
        m.running++;
}
inline void KiCountStoppedLocked(Impl& m, KiThread& t)
{
    if (t.inBackground)
        m.backgroundRunning--;
    else
        m.running--;
    t.inBackground = false;
}
// The object is signalled: a background thread running on its own time whose wake-up it is has
// been asked for its work (a stop that finds the writer mid-drain): the clock waits for it now.
inline void KiAskBackgroundLocked(Impl& m, const DISPATCHER_HEADER* h)
{
    for (KiThread* t : m.background) {
        if (t->inBackground && t->lastWaitObject == h) {
            t->inBackground = false;
            m.backgroundRunning--;
            m.running++;
        }
    }
}
std::string KiDescribeThreadsLocked(Impl& m);
std::string KiDescribeThreads(Impl& m);     // takes the lock if it can

// Threads (ke_thread.cpp).
// A thread in two steps: its record and object (one reference, the running thread's), then its
// start; between the two the creator takes its own references or handles.
std::shared_ptr<KiThread> KiPrepareThread(Impl& m, std::string name, ThreadKind kind, DriverIdentity* driver);
void     KiLaunchThread(const std::shared_ptr<KiThread>& t, std::function<void()> body);
void     KiRegisterBootThread(Impl& m);
// The end of the calling thread, on its host thread (the booting one at shutdown); afterwards the
// host thread is no thread of the machine.
void     KiEndThread(KiThread& t);
void     KiJoinHost(KiThread& t);
void     KiReapThreads(Impl& m);

// IRQL (ke_irql.cpp): a thread's IRQL set (the image loader follows raised IRQL).  The
// interlocked list routines' lock, taken at any IRQL: ke_spin.h.
void     KiSetIrql(std::atomic<KIRQL>& irql, KIRQL level);

// Objects (ob_object.cpp).
// Reports handles and objects left; release: free them (not when abandoned threads may use them).
void     ObKiShutdown(Impl& m, bool release);
PKTHREAD KiCreateThreadObject(KiThread* t);

// Pool (ex_pool.cpp).
PVOID    ExKiAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* file, unsigned line,
                      const DriverIdentity* driver, bool injectFaults);
void     ExKiSetFaults(Impl& m, const PoolFaultPlan* plan);    // null: none
// For objects the platform allocates from pool on a driver's behalf (a thread's, tag "Thre"):
// fails when a plan names exactly this tag and picks this allocation.
bool     ExKiInjectFailure(Impl& m, ULONG tag);
// Checks guards and reports leaks; release: frees every block.
void     ExKiShutdown(Impl& m, bool release);
std::vector<PoolBlock> ExKiOutstanding(Impl& m, const DriverIdentity* only, bool all);
std::string KiSourceSite(const char* file, unsigned line);
// The site ("dir/file.cpp:line") is `wanted`, or ends in "/" + wanted.
bool     KiSameSite(const std::string& site, const std::string& wanted);

// Verifier (ke_verifier.cpp).
void     KiStartWatchdog(Impl& m);
void     KiStopWatchdog(Impl& m);
void     KiReportFinding(Impl& m, std::string check, std::string text);
void     KiSetFaults(Impl& m, const FaultPlan* plan);       // null: none
std::vector<FaultSite> KiFaultSites(Impl& m);
std::string KiIrqlName(KIRQL irql);

// Debugger (dbg_print.cpp).
// DbgPrint's text of format and args in buffer, cut at capacity bytes; returns its length.
size_t   DbgKiFormat(char* buffer, size_t capacity, const char* format, va_list args);
// Hands the last kernel-debugger line, if one is under way, to options.debuggerLine.
void     DbgKiFlushLine(Impl& m);

// Test hooks (ke_testhooks.cpp).
void     KiDebuggerTextHook(std::string_view text);

// Machine generations: a Thread handle that outlives its machine must not touch it.
extern std::atomic<uint64_t> g_generation;
extern std::atomic<Impl*> g_machine;

// The calling thread's record looked up once: its machine, IRQL and driver.
extern thread_local constinit DriverIdentity* t_hostDriver;     // a host thread that is not the machine's
extern thread_local constinit std::atomic<KIRQL> t_hostIrql;

inline Impl* KiMachineOrNull() { return t_thread ? t_thread->machine : g_machine.load(std::memory_order_acquire); }

inline Impl& KiMachine()
{
    Impl* m = KiMachineOrNull();
    if (!m) [[unlikely]]
        KiNoMachine();
    return *m;
}

// The calling thread's IRQL: its record's, or the host thread's own.
inline std::atomic<KIRQL>& KiIrqlSlot() { return t_thread ? t_thread->irql : t_hostIrql; }

inline KIRQL KiCurrentIrql() { return KiIrqlSlot().load(std::memory_order_relaxed); }

inline DriverIdentity* KiCurrentDriver() { return t_thread ? t_thread->driver.load() : t_hostDriver; }

// RequireIrqlAtMost with its common case, the IRQL within the limit, inline.
inline bool KiRequireIrqlAtMost(KIRQL level, const char* what)
{
    return KiCurrentIrql() <= level || RequireIrqlAtMost(level, what);
}

// InjectFault with its common case, no plan set, inline.
inline bool KiInjectFault(Impl& m, const char* routine, const CallSite& site)
{
    return m.faults.on.load(std::memory_order_relaxed) && InjectFault(routine, site);
}

}  // namespace standin
