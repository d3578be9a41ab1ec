// ki.h - the kernel's interface for the other parts of the stand-in (the I/O manager, the Plug and
// Play manager, the USB bus, the user-mode layer); never for drivers.
//
// It gives them: the verifier's report, the attribution of code to drivers, kernel objects with
// reference counts and the handle table, thread records and the hook run when a thread ends, the
// kernel clock, worker threads of the stand-in's own, and IRQL helpers.  Every routine works on
// the machine of the calling thread (a thread of the machine), or on the running machine when it
// is called from a host thread that is not one.
#pragma once

#include <wdm.h>
#include <platform/machine.h>
#include <platform/machinepart.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {
struct KiThread;            // the kernel's private record of a thread
struct DriverIdentity;
}

// ---- kernel objects ------------------------------------------------------------------------------

// What ObReferenceObjectByHandle's ObjectType names.  A part of the stand-in that has objects of its
// own (the I/O manager's files) defines one of these for each kind, for the life of the process.
struct _OBJECT_TYPE {
    const char* Name;                               // "Thread", "File", ...
    // The object's last handle was closed (a file's cleanup).  Called at PASSIVE_LEVEL by the
    // thread that closed it; the object is still referenced by the caller of the callback.
    void (*LastHandleClosed)(PVOID object);
    // The object's last reference went (a file's close).  The memory is released when the call
    // returns.  May be null.
    void (*Delete)(PVOID object);
    // The last reference went while the object must stay (a device object not yet deleted, whose
    // last reference is IoDeleteDevice's): true keeps it, the reference restored, and the
    // callback reports why.  May be null.
    bool (*KeptAtLastReference)(PVOID object);
};

// A thread object.  PsGetCurrentThread's ETHREAD is the same object as KeGetCurrentThread's
// KTHREAD (cast either way).  Waitable: signalled when the thread has ended.
struct _KTHREAD {
    DISPATCHER_HEADER   Header;
    // The I/O manager's threaded requests issued by this thread (IRP.ThreadListEntry); guarded by
    // the I/O manager's own lock, untouched by the kernel.
    LIST_ENTRY          IrpList;
    standin::KiThread*  Ki;                         // the kernel's record; never null
};

// Dispatcher object types (DISPATCHER_HEADER.Type), as the platform numbers them.
enum : UCHAR {
    KiEventNotificationObject  = 0,
    KiEventSynchronizationObject = 1,
    KiThreadObject             = 6,
};

namespace standin {

// ---- the verifier ------------------------------------------------------------------------------

// Records a finding of the running machine and calls the OnFinding handler on this thread.
// check: a short kebab-case name.  The kernel's own checks:
//   deadlock, runaway, watchdog, bug-check        (fatal: Fatal below)
//   foreign-thread    a kernel wait or thread routine on a host thread not of the machine (fatal)
//   wait-object       a wait or event routine given something that is not an initialised
//                     dispatcher object (fatal)
//   irql              wrong raise/lower, a routine called at too high an IRQL (RequireIrqlAtMost)
//   wait-irql         a wait without a zero time-out above APC_LEVEL, a poll above
//                     DISPATCH_LEVEL, KeDelayExecutionThread above APC_LEVEL
//   paged-code        PAGED_CODE() above APC_LEVEL
//   spin-lock         released when not held or not at DISPATCH_LEVEL; acquired twice by one
//                     thread (fatal)
//   lock-order        two spin locks taken in both orders
//   pool-leak, pool-double-free, pool-bad-free, pool-overrun, pool-tag-mismatch, pool-zero-size
//   thread-return     a system thread's start routine returned without PsTerminateSystemThread
//   thread-exit-state a thread ended at raised IRQL or holding spin locks
//   thread-exception  an exception left a StartThread body
//   thread-left-running  a thread of the machine still running at Shutdown (it is abandoned)
//   thread-priority   KeSetPriorityThread out of range
//   thread-after-unload  a driver's system thread still running when the driver unloads (the
//                     I/O manager asks SystemThreadsRunning)
//   handle-invalid, handle-leak, object-reference, object-leak
//   string-too-long   a counted string longer than 16 bits of length allow
//   breakpoint        DbgBreakPoint without a debugger
//   not-implemented   a documented case the stand-in does not implement
// ReportFinding (platform/machine.h) records one.

// Records the finding, prints a report (with the state of every thread) to stderr and aborts the
// process: for conditions after which the machine cannot go on.  Never returns.
[[noreturn]] void Fatal(std::string check, std::string text);

// Where a driver's code called a routine of the platform: "file:line" noted by the header's
// macros (VfSetCallSite), else the return address into the caller.
struct CallSite {
    const char* file = nullptr;
    unsigned    line = 0;
    const void* address = nullptr;
};
// The site noted for this call (and forgotten), or returnAddress when none was noted.
CallSite    TakeCallSite(const void* returnAddress);
std::string SiteText(const CallSite& site);

// Fault injection for the routines of FaultPlan (machine.h): true when this call, from a driver's
// code at `site`, is to fail.  Calls of the stand-in's own code never fail.
bool        InjectFault(const char* routine, const CallSite& site);

// DescribeCaller and DebuggerWrite: platform/machine.h.

// ---- which driver's code runs ------------------------------------------------------------------

constexpr size_t kPoolStripes = 64;     // the pool's records are kept in this many parts

// The kernel's record of a loaded driver, for attribution.  Created by the I/O manager when it
// loads a driver; lives until the machine is shut down (reports name the driver after unload).
// A driver that unloaded leaving nothing behind hands its record to the next load of its name,
// so that a device that comes and goes (each arrival loads the driver anew) costs nothing.
struct DriverIdentity {
    std::string    name;        // e.g. "dfudrv" (the driver object's name without \Driver\)
    PDRIVER_OBJECT object;      // null once unloaded (DriverUnloaded)
    bool           reusable = false;    // unloaded with no request, thread or pool left
    // Its pool blocks not freed, by the pool's part that records them, that the part does not
    // count itself (each count guarded by that part's lock): whether a driver left blocks behind
    // is known without a walk.
    mutable uint32_t poolBlocks[kPoolStripes] = {};
};
DriverIdentity* CreateDriverIdentity(PDRIVER_OBJECT driver, std::string name);
void            DriverUnloaded(DriverIdentity* driver);

// The driver whose code the calling thread runs, or null for the stand-in itself.  Thread-local;
// the I/O manager sets it around DriverEntry, AddDevice, dispatch, completion and cancel routines
// and unload.  A system thread starts with its creator's; a StartThread thread with none.
DriverIdentity* CurrentDriver();
class DriverScope {
public:
    explicit DriverScope(DriverIdentity* driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;
private:
    DriverIdentity* saved_;
};

// Outstanding blocks allocated while driver's code ran (for the leak check at unload).
std::vector<PoolBlock> PoolBlocksOf(const DriverIdentity* driver);

// ---- pool for the stand-in -----------------------------------------------------------------------

// An allocation of the stand-in itself (an IRP, a link name handed to a driver, ...): recorded
// and checked like any other block.  attribution: the driver charged with it (null: the stand-in;
// a block charged to a driver is a leak of that driver if never freed).  Fault plans do not apply.
// Free with ExFreePool.
PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* file, unsigned line,
                   const DriverIdentity* attribution);

// ---- objects and handles -----------------------------------------------------------------------

// A new object of the type with a zeroed body of `bytes`, one reference held by the caller.
PVOID CreateObject(POBJECT_TYPE type, size_t bytes);
bool         IsObject(PVOID object);                // a live object made by CreateObject
bool         IsDeadObject(PVOID object);            // one whose last reference went lately
POBJECT_TYPE ObjectTypeOf(PVOID object);
LONG         ObjectReferences(PVOID object);
LONG         ObjectHandles(PVOID object);
// ObfReferenceObject and ObfDereferenceObject without their IRQL check, for the stand-in's own
// references on the path of a request, whose caller's IRQL has been checked on the way in.
void ReferenceObject(PVOID object);
void DereferenceObject(PVOID object);

// A handle in the machine's table for the object; the handle holds a reference of its own.
HANDLE   CreateHandle(PVOID object, ACCESS_MASK grantedAccess);
// The object behind a handle, referenced for the caller (ObReferenceObjectByHandle without the
// access check of kernel mode).  STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH (type null:
// any type).
}  // namespace standin
// Exported by the kernel, declared for drivers only in the file-system kit's header (which the
// stand-in does not provide; a driver that calls it declares it).
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
namespace standin {
NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object, ACCESS_MASK* granted = nullptr);
// Closes a handle: STATUS_INVALID_HANDLE without a finding when it is not open (ZwClose adds the
// finding; the user-mode layer maps the status).
NTSTATUS CloseHandle(HANDLE handle);

extern POBJECT_TYPE const ThreadObjectType;

// ---- threads -----------------------------------------------------------------------------------

PKTHREAD    CurrentThread();                        // null on a host thread that is not the machine's
const char* ThreadName(PKTHREAD thread);
KPRIORITY   ThreadPriority(PKTHREAD thread);
// Names of the system threads that driver created and that have not ended.
std::vector<std::string> SystemThreadsRunning(const DriverIdentity* driver);

// A kernel thread of the stand-in (the USB bus, the Plug and Play manager) running body at
// PASSIVE_LEVEL with no driver's attribution.  It waits through the scheduler like any thread.
// Returns its thread object, referenced for the caller (wait on it, then ObfDereferenceObject).
PKTHREAD StartKernelThread(std::string name, std::function<void()> body);

// ---- hooks the I/O manager provides (defined in io_*.cpp) ----------------------------------------

// Called by Boot once the kernel is up, on the booting thread.
void IoMachineBooted();
// Called by Shutdown after the subsystems, on the booting thread at PASSIVE_LEVEL: unload every
// driver still loaded.  The kernel then waits for the threads of the machine and calls
// IoMachineThreadsEnded, then checks handles, objects and pool.
void IoMachineShutdown();
// Reports the requests left behind.  Only now: a thread of the machine may still hold one for a
// moment until it ends (a completion's last steps after its routine let the sender go on).
// release: every thread ended, so their memory goes too (else abandoned threads may use them).
void IoMachineThreadsEnded(bool release);
// Called on a thread of the machine as it ends (its record still valid, PASSIVE_LEVEL), before
// its object is signalled: the I/O manager cancels the thread's pending threaded requests.
void IoThreadEnding(PKTHREAD thread);
// Called as the virtual clock jumps to `now` (100 ns since boot), with the dispatcher lock held:
// the I/O manager reports requests in a driver for longer than hungAfterMs.  Must not wait.
void IoClockAdvanced(int64_t now, uint64_t hungAfterMs);
// The requests a wait for the object waits on (its event is theirs, or their completion routine's
// context), one line each, for the report of a deadlock; "" when none.  The dispatcher lock held.
std::string IoRequestsWaitedFor(const void* object);

// ---- the kernel clock --------------------------------------------------------------------------

int64_t  InterruptTime();           // 100 ns since boot (KeQueryInterruptTime)
// NowMs (ms since boot): platform/machine.h.
int64_t  SystemTimeNow();           // KeQuerySystemTime
// The calling thread of the machine waits until the interrupt time reaches `interruptTime`
// (100 ns since boot), through the scheduler.
void SleepUntil(int64_t interruptTime);
void SleepFor(int64_t duration100ns);

// ---- deferred routines of the stand-in's hardware -------------------------------------------------

// What a host controller's interrupt and DPC do when a transfer's time is over: routine(context,
// argument) runs at DISPATCH_LEVEL, with the stand-in's attribution, once the kernel clock reaches
// `due` (interrupt time, 100 ns).  It runs on the thread of the machine that finds the clock due:
// on the virtual clock the thread whose wait left no thread running (the clock steps to the
// earliest of the waits' deadlines and these calls), on the host's clock a waiting thread when
// its host time comes.  So a completion costs no switch to another host thread.  The routine must
// not wait.  Calls due at one time run in the order they were queued.
using TimedDpcRoutine = void (*)(void* context, uint64_t argument);
void QueueTimedDpc(int64_t due, TimedDpcRoutine routine, void* context, uint64_t argument);
// Takes back every queued call for context and returns once none of them runs any more (the owner
// of context goes away).  PASSIVE_LEVEL, outside any routine queued here.
void CancelTimedDpcs(void* context);

// ---- IRQL --------------------------------------------------------------------------------------

KIRQL    CurrentIrql();
KIRQL    RaiseIrql(KIRQL level);    // returns the old level; a finding if level is below it
void     LowerIrql(KIRQL level);    // a finding if level is above the current one
unsigned SpinLocksHeld();           // by the calling thread

class IrqlScope {                   // raises for the scope, lowers back at its end
public:
    explicit IrqlScope(KIRQL level) : old_(RaiseIrql(level)) {}
    ~IrqlScope() { LowerIrql(old_); }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;
private:
    KIRQL old_;
};

// A finding ("irql") naming `what` and the caller when the current IRQL is above level.
bool RequireIrqlAtMost(KIRQL level, const char* what);
bool RequireIrqlExactly(KIRQL level, const char* what);

// ---- small conversions -------------------------------------------------------------------------

std::string    TagText(ULONG tag);                  // 'Wdm ' -> "Wdm "
std::u16string ToU16(PCUNICODE_STRING s);           // null or empty -> u""
// ToUtf8: platform/machine.h.

}  // namespace standin
