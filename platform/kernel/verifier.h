// verifier.h - the verifier's checks, called by the I/O manager and the kernel at named points.
//
// The mechanics (a send, the completion walk, a cancel, a device's deletion) call one of these
// where the platform's verifier looks, and go on as the platform would.  A check reports a
// finding (ReportFinding) and changes nothing, unless it says so: a routine that returns bool
// tells the caller whether to go on, and a "Refused" routine reports why the mechanics refused.
// Every check formats its text only for a finding: a call that keeps the rules costs no text.
//
// The checks of a part of the stand-in sit here, grouped by the part; a new check joins the
// group of the routine it judges.  What stays with the mechanics is what is not a rule for
// drivers: a case the stand-in does not implement ("not-implemented"), a pointer that is no
// object of ours (ReportDeviceInvalid), a misuse of the machine's own interface.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace standin {
struct CallSite;
struct DriverIdentity;
struct PoolRecord;
struct PoolFree;
// Findings made under a lock, reported once it is dropped: each check's name and text.
using PoolFindings = std::vector<std::pair<const char*, std::string>>;
namespace io {
struct IrpHeader;
enum class IrpState : uint8_t;
struct IoState;
struct DriverRecord;
}
}

namespace standin::verifier {

using io::IrpHeader;
using io::IrpState;

// ---- a request handed to something that is not one, or in a state that refuses the call

// A routine was given `irp`, which is not a request; `call` names it as the report reads
// ("IoFreeIrp of", "IofCallDriver with").
void OnNotRequest(const char* call, PIRP irp);
// A send, completion or cancel of a request that nobody may touch any more (freed, or a threaded
// request after its final completion).
void OnFinishedTouched(const IrpHeader* h, const char* routine);
// The caller (null: the stand-in's own code) may send (send) or complete the request: it holds it.
// False, with a finding, when another driver holds it; the call is then refused.
bool CallerOwns(IrpHeader* h, const CallSite& site, bool send, DriverIdentity* caller);
// IofCallDriver refused: the request was in state `seen`.
void OnCallRefused(IrpHeader* h, IrpState seen);
// IofCompleteRequest refused: the request was in state `seen`.
void OnCompleteRefused(IrpHeader* h, IrpState seen, const CallSite& site, DriverIdentity* caller);
// IoFreeIrp: false (with a finding) for a request the I/O manager frees.
bool OnFreeIrp(IrpHeader* h);
// IoFreeIrp refused: the request was in state `seen`.
void OnFreeRefused(IrpHeader* h, IrpState seen);
// IoAllocateIrp: false (with a finding) for a stack size below one.
bool OnAllocateIrp(CCHAR stackSize);
// A request released a second time.
void OnReleasedTwice(IrpHeader* h);

// ---- IofCallDriver

// Before the dispatch routine runs, the stack location moved to the target's: no spin lock held,
// no request to a device whose deletion is pending, Plug and Play requests at PASSIVE_LEVEL, a
// failed Plug and Play or power request completed rather than passed down.
void OnCallDriver(IrpHeader* h, PDEVICE_OBJECT target, const CallSite& site, DriverIdentity* caller);
// The target's driver has no dispatch routine for the major function (its entry was cleared).
void OnDispatchMissing(PIRP irp, PDRIVER_OBJECT driver, UCHAR major);
// After the dispatch routine returned `status` at stack location `level`, called at `calledAt`:
// the IRQL as it was, the pending protocol kept, the status the one the request was completed
// with.  A request freed meanwhile is not judged.
void OnDispatchReturned(IrpHeader* h, int level, NTSTATUS status, PDRIVER_OBJECT driver, UCHAR major,
                        KIRQL calledAt);
// A function or filter driver returned from IRP_MN_REMOVE_DEVICE: its device object must be gone.
void OnRemoveReturned(PDEVICE_OBJECT device);

// ---- IofCompleteRequest and the completion walk

// A completion accepted: its IRQL, the spin locks held, the status, the cancel routine cleared,
// an unknown Plug and Play or power minor passed down rather than completed.
void OnCompleteRequest(IrpHeader* h, const CallSite& site);
// A completion routine of `who` (null: the stand-in) returned, called at `calledAt`: the IRQL as
// it was; atTop: the creator's, which has no stack location to mark pending.
void OnCompletionRoutineReturned(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                                 KIRQL calledAt, bool atTop);
// A completion routine of a threaded request running on this thread, for KeSetEvent to judge;
// the routines of one thread nest (a routine that completes another request runs its walk).
struct RunningRoutine {
    PIRP irp;
    PKEVENT userEvent;              // the event the I/O manager sets once the request is finished
    PIO_COMPLETION_ROUTINE routine;
    DriverIdentity* who;
};
// Makes `running` (null: none, as while the I/O manager itself finishes a request) the routine
// of this thread; returns the one before, to be put back.
const RunningRoutine* SwapRunningRoutine(const RunningRoutine* running);
// KeSetEvent: the running routine of a threaded request sets the event the I/O manager sets when
// it finishes the request, so its waiter would run before the request is finished.
void OnSetEvent(PRKEVENT event);
// The routine sent the request on or completed it anew while the walk ran it, and did not keep
// it: always a finding (the walk stops).  elsewhere: the new completion came from another thread.
void OnRoutineReusedRequest(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                            NTSTATUS result, bool elsewhere, const CallSite& walkCompletedAt);
// A completion from another thread while the walk ran completion routine `routine` of `who`,
// which then did not keep the request; the completion is refused.
void OnCompletedWhileRoutineRan(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                                const CallSite& site, DriverIdentity* caller);
// The routine saw PendingReturned and did not mark the location above pending.
void OnPendingNotPropagated(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                            NTSTATUS result);
// A driver's own request (IoAllocateIrp) reached the top of its stack.
void OnDriverRequestAtTop(IrpHeader* h);
// Buffered output of `count` bytes of `buffer` handed to a program, of which those from
// `unwrittenFrom` on were never written before the request reached a driver: a run of them that
// still holds the fill is a finding (bytes no driver wrote, disclosed).
void OnOutputHanded(PIRP irp, const uint8_t* buffer, ULONG unwrittenFrom, ULONG_PTR count);
// Buffered output of `count` bytes, more than the output buffer holds: the caller is told
// `outputLength`.
void OnInformationOverflow(PIRP irp, ULONG_PTR count, ULONG outputLength);

// A request on a file that its target returned STATUS_PENDING for was completed without the
// pending mark at the top of the stack: its sender waits for good (as on the platform).
void OnCompletionLost(IrpHeader* h);

// ---- cancellation

// IoSetCancelRoutine of a routine by `caller` (null: the stand-in): only the driver that holds
// the request sets one; one that passed it down has not got it back.
void OnSetCancelRoutine(IrpHeader* h, const CallSite& site, DriverIdentity* caller);
// The cancel spin lock released by a thread that does not hold it.
void OnCancelLockNotHeld();
// The cancel routine of the request is about to run (its completion in it is judged as a cancel).
void OnCancelRoutineCalled(PIRP irp);
// The cancel routine of the request returned; true when it kept the cancel spin lock (the caller
// then releases it).
bool OnCancelRoutineReturned(PIRP irp);

// ---- the threads of requests, and the clock

// The thread ended with these threaded requests still pending after its cancellation.
void OnThreadRequestsLeft(PKTHREAD thread, const std::vector<PIRP>& left);
// The requests whose event, or whose completion routine's context, is `object`: a line each for
// a deadlock's report, naming the request, where it is and for how long.
std::string DescribeRequestsWaitedFor(io::IoState& io, const void* object, int64_t now);
// The kernel clock reached `now`: every request held in a driver for longer than `age` (100 ns)
// and not cancelled is reported once.
void OnClockAdvanced(io::IoState& io, int64_t now, int64_t age);

// ---- drivers

// At unload (or after a failed DriverEntry): a device object the driver left behind.
void OnDeviceLeftBehind(io::DriverRecord* driver, PDEVICE_OBJECT device);
// At unload, its device objects gone: no request pending on one of them, its system threads
// ended, its own requests and pool freed.
void OnDriverUnloaded(io::DriverRecord* driver);
// At shutdown, every thread of the machine ended: no request left.
void OnMachineThreadsEnded(io::IoState& io);

// ---- files

// ZwCreateFile: false (with a finding) for a name whose Length is odd or exceeds MaximumLength.
bool OnCreateFileName(PCUNICODE_STRING name);

// ---- device objects

// Before AddDevice: a Plug and Play driver has the dispatch routines its stack needs.
void OnAddDevice(PDRIVER_OBJECT driver);
// A device object AddDevice created (the I/O manager's lock held): flags as the stack needs.
void OnDeviceAdded(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);
// IoDeleteDevice, the I/O manager's lock held: false (with a finding) when it is deleted already.
// Still attached (either way) is a finding; the caller cuts the links.
bool OnDeleteDevice(PDEVICE_OBJECT device);
// IoAttachDeviceToDeviceStack, the I/O manager's lock held: false (with a finding) when the
// source is attached already.
bool OnAttachDevice(PDEVICE_OBJECT source);
// IoDetachDevice, the I/O manager's lock held: false (with a finding) when nothing is attached.
bool OnDetachDevice(PDEVICE_OBJECT target);
// IoAttachDeviceToDeviceStack refused: the target the caller named is being deleted.
void OnAttachToDeleted(PDEVICE_OBJECT source, PDEVICE_OBJECT deleting);
// The last reference of a device object went (ObfDereferenceObject): true lets it go, which it
// may only once it is deleted; else a finding, and the object stays.
bool OnDeviceLastReference(PDEVICE_OBJECT device, bool deleted);

// ---- pool (ex_pool_checks.cpp; the special pool's touches: ex_page_guard_pool.cpp)

// A driver's allocation of 0 bytes or with tag 0; the block is allocated all the same.
void OnAllocatePool(SIZE_T bytes, ULONG tag, const char* file, unsigned line);
// A free that the pool's inline path did not pass; found: the block's record, or null (its
// stripe's lock held): not a block, freed twice, paged pool above APC_LEVEL, the wrong tag,
// damaged guards.
void OnFreePool(const PoolFree& call, const PoolRecord* found, PoolFindings& findings);
// At shutdown, the blocks not freed in the order of their allocation: damaged guards, leaks.
void OnPoolShutdown(const std::vector<PoolRecord*>& leaked, PoolFindings& findings);

}  // namespace standin::verifier
