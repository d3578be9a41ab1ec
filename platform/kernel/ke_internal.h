// ke_internal.h - the kernel's private records, shared by its own files only (ke_, ex_, ps_, ob_,
// rtl_, dbg_ and machine.cpp).  The rest of the stand-in uses ki.h.
#pragma once

#include "kernel/ki.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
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

struct KiThread {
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

    // Guarded by the dispatcher lock.
    PKTHREAD        object = nullptr;       // null once the thread object was deleted
    ThreadState     state = ThreadState::Running;
    std::condition_variable wake;
    PKWAIT_BLOCK    waitBlocks = nullptr;
    ULONG           waitCount = 0;
    WAIT_TYPE       waitType = WaitAny;
    NTSTATUS        waitStatus = STATUS_SUCCESS;
    NTSTATUS        timeoutStatus = STATUS_TIMEOUT;
    bool            hasDeadline = false;
    int64_t         deadline = 0;           // interrupt time, 100 ns
    std::multimap<int64_t, KiThread*>::iterator timer;
    const char*     waitRoutine = nullptr;  // "KeWaitForSingleObject", for reports

    // The thread's start (system threads) and its way out (PsTerminateSystemThread).
    std::jmp_buf    exitJump;
    bool            exitArmed = false;

    std::mutex      hostLock;               // guards host
    std::thread     host;                   // empty for the booting thread
};

// ---- the pool

struct PoolStripe {
    std::mutex lock;
    std::unordered_map<uintptr_t, PoolRecord*> blocks;  // live and quarantined
    std::deque<PoolRecord*> quarantine;                  // freed, poisoned, oldest first
};
constexpr size_t kPoolStripes = 64;

struct Pool {
    PoolStripe stripes[kPoolStripes];
    std::atomic<uint64_t> sequence{0};
    std::atomic<bool>     faultsOn{false};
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
    std::mutex    lock;                     // guards the registry and the handle table
    ObjectHeader* first = nullptr;          // every live object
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
    uint32_t        nextThreadId = 4;
    std::multimap<int64_t, KiThread*> timers;       // deadlines of waiting threads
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
    std::string     debugger;
    std::vector<Assertion> assertions;

    Pool            pool;
    Faults          faults;
    ObjectManager   objects;

    // The order in which spin locks were taken while others were held: (held, taken) pairs.
    std::mutex      lockOrderLock;
    std::set<std::pair<uintptr_t, uintptr_t>> lockOrder;

    std::mutex      driversLock;
    std::vector<std::unique_ptr<DriverIdentity>> drivers;

    // The host-time watchdog.
    std::thread     watchdog;
    std::mutex      watchdogLock;
    std::condition_variable watchdogWake;
    bool            watchdogStop = false;
};

namespace standin {

using Impl = Machine::Impl;

extern thread_local KiThread* t_thread;     // the calling thread's record, or null

// The machine of the calling thread, or the running one; Fatal when there is none.
Impl& KiMachine();
Impl* KiMachineOrNull();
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
// Called with the lock held when the calling thread stopped running; unlocks and fails on a stop.
void     KiThreadStoppedLocked(Impl& m, std::unique_lock<std::mutex>& lock);
void     KiAddThreadLocked(Impl& m, const std::shared_ptr<KiThread>& t);
std::string KiDescribeThreadsLocked(Impl& m);
std::string KiDescribeThreads(Impl& m);     // takes the lock if it can

// Threads (ke_thread.cpp).
// A thread in two steps: its record and object (one reference, the running thread's), then its
// start; between the two the creator takes its own references or handles.
std::shared_ptr<KiThread> KiPrepareThread(Impl& m, std::string name, ThreadKind kind, DriverIdentity* driver);
void     KiLaunchThread(const std::shared_ptr<KiThread>& t, std::function<void()> body);
void     KiRegisterBootThread(Impl& m);
void     KiJoinHost(KiThread& t);
void     KiReapThreads(Impl& m);

// IRQL (ke_irql.cpp): a thread's IRQL set (the image loader follows raised IRQL), and the
// interlocked list routines' lock, taken at any IRQL.
void     KiSetIrql(std::atomic<KIRQL>& irql, KIRQL level);
KIRQL    KiAcquireInterlocked(PKSPIN_LOCK lock);
void     KiReleaseInterlocked(PKSPIN_LOCK lock, KIRQL old);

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
std::string DbgKiFormat(const char* format, va_list args);

// Test hooks (ke_testhooks.cpp).
void     KiDebuggerTextHook(std::string_view text);

// Machine generations: a Thread handle that outlives its machine must not touch it.
extern std::atomic<uint64_t> g_generation;
extern std::atomic<Impl*> g_machine;

}  // namespace standin
