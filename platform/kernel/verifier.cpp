// verifier.cpp - the verifier's checks of requests and device objects, as verifier.h lists them.
//
// Each routine judges what the mechanics of io_*.cpp did or are about to do; the mechanics stay
// in those files.  The texts of the findings are what tests and people read: a check keeps its
// name (the first argument of ReportFinding) and its words.
#include "kernel/verifier.h"

#include "kernel/io_private.h"
#include "kernel/irp_names.h"
#include "kernel/ke_internal.h"

#include <cstdio>
#include <cstring>

namespace standin::verifier {

using namespace standin::io;

namespace {

// The request whose cancel routine this thread runs, or null.
thread_local PIRP t_cancelling = nullptr;
// The completion routine this thread runs (its request's own event, if threaded), or null.
thread_local const RunningRoutine* t_routine = nullptr;

std::string Hex(const void* p)
{
    char text[16];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string Hex(ULONG v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", v);
    return text;
}

std::string Routine(PIO_COMPLETION_ROUTINE routine) { return Hex((const void*)routine); }

// The minor function by name where the major function defines it, else its number.
std::string MinorText(PIO_STACK_LOCATION sp)
{
    const char* name = IrpMinorName(sp->MajorFunction, sp->MinorFunction);
    return strcmp(name, "IRP_MN_?") ? std::string(name) : "minor function " + std::to_string(sp->MinorFunction);
}

std::string Describe(PIRP irp, UCHAR major)
{
    return "request " + Hex(irp) + " (" + IrpMajorName(major) + ")";
}

std::string Of(const DriverIdentity* driver)
{
    return driver ? " by driver '" + driver->name + "'" : std::string(" by the stand-in");
}

// The driver of the device at stack location `location` (1-based, the spare above the top
// included), or null.
DriverIdentity* DriverAt(PIRP irp, int location)
{
    if (location < 1 || location > irp->StackCount + 1)
        return nullptr;
    PDEVICE_OBJECT device = FirstLocation(irp)[location - 1].DeviceObject;
    return device ? IdentityOf(device->DriverObject) : nullptr;
}

// Who holds a request in a driver: the driver at its current stack location, or the one whose
// completion routine kept it (null: the creator's routine, when the stand-in or a test made it).
DriverIdentity* HolderOf(IrpHeader* h, IrpState state)
{
    return state == IrpState::Held ? h->heldBy : DriverAt(&h->irp, h->irp.CurrentLocation);
}

// The finding of a send or completion by a driver that does not hold the request.
[[gnu::noinline, gnu::cold]] void ReportNotOwner(IrpHeader* h, const CallSite& site, bool send,
                                                DriverIdentity* caller, DriverIdentity* holder, IrpState state)
{
    PIRP irp = &h->irp;
    std::string what = std::string(send ? "IofCallDriver" : "IofCompleteRequest") + " of request " + Hex(irp) +
                       " at " + SiteText(site) + Of(caller);
    std::string holds = holder ? "driver '" + holder->name + "'" : std::string("its creator");
    const CallSite& last = send ? h->sentAt : h->completedAt;
    bool above = false;     // the caller's location is still on the way down
    for (int level = h->atLevel + 1; send && level <= irp->StackCount; level++)
        above = above || DriverAt(irp, level) == caller;
    if ((send ? h->sentBy : h->completedBy) == caller || above)
        ReportFinding(send ? "irp-sent-twice" : "double-completion",
                      what + ", which it " + (send ? "sent" : "completed") + " before at " + SiteText(last) +
                          " and which " + holds + " holds now (" + StateName(state) + "); refused");
    else
        ReportFinding("irp-not-owner", what + ", while " + holds + " holds it (" + StateName(state) + "); refused");
}

// The pending protocol of a dispatch routine: STATUS_PENDING returned exactly when the request
// was marked pending at its level, or the driver below returned STATUS_PENDING to it.
void CheckPendingProtocol(IrpHeader* h, int level, NTSTATUS status, PDRIVER_OBJECT driver, UCHAR major)
{
    PIRP irp = &h->irp;
    PIO_STACK_LOCATION sp = FirstLocation(irp) + (level - 1);
    // The walk records the mark before it clears the location: read the live mark, then look
    // whether the walk had left meanwhile.
    uint8_t lv = __atomic_load_n(&h->levels[level], __ATOMIC_SEQ_CST);
    bool marked;
    if (lv & LevelLeft) {
        marked = lv & LevelMarkAtLeave;
    } else {
        marked = __atomic_load_n(&sp->Control, __ATOMIC_SEQ_CST) & SL_PENDING_RETURNED;
        lv = __atomic_load_n(&h->levels[level], __ATOMIC_SEQ_CST);
        if (lv & LevelLeft)
            marked = lv & LevelMarkAtLeave;
    }
    if (status == STATUS_PENDING && !marked && !(lv & LevelLowerPended))
        ReportFinding("pending-not-marked",
                      "driver '" + DriverName(driver) + "' returned STATUS_PENDING for " +
                          Describe(irp, major) + " without marking it pending (IoMarkIrpPending)");
    if (status != STATUS_PENDING && marked)
        ReportFinding("pending-marked-not-returned",
                      "driver '" + DriverName(driver) + "' marked " + Describe(irp, major) +
                          " pending but returned " + Hex(ULONG(status)) + ", not STATUS_PENDING");
    if (status == STATUS_PENDING && level + 1 <= irp->StackCount)
        __atomic_fetch_or(&h->levels[level + 1], LevelLowerPended, __ATOMIC_SEQ_CST);
}

// A dispatch routine that did not return STATUS_PENDING has completed the request (or a driver
// below it did), and returns the status the request was completed with at its level.
void CheckDispatchReturn(IrpHeader* h, int level, NTSTATUS status, PDRIVER_OBJECT driver, UCHAR major)
{
    if (status == STATUS_PENDING)
        return;
    PIRP irp = &h->irp;
    uint8_t lv = __atomic_load_n(&h->levels[level], __ATOMIC_SEQ_CST);
    auto who = [&] {
        return "driver '" + DriverName(driver) + "' returned " + Hex(ULONG(status)) + " for " + Describe(irp, major);
    };
    if (!(lv & LevelLeft)) {
        if (lv & LevelLowerPended)
            ReportFinding("dispatch-lower-pended", who() + " while the driver below it returned STATUS_PENDING and "
                                                           "the request is not completed");
        else
            ReportFinding("dispatch-not-completed",
                          who() + " without completing it, passing it on or returning STATUS_PENDING");
        return;
    }
    NTSTATUS completed = __atomic_load_n(&h->leaveStatus[level], __ATOMIC_SEQ_CST);
    if (completed != status)
        ReportFinding("status-mismatch", who() + " that was completed with " + Hex(ULONG(completed)));
}

// A function or filter driver passes on the Plug and Play and power requests it does not know;
// only the bus driver at the bottom completes them.
void CheckUnknownMinorCompleted(PIRP irp)
{
    if (irp->CurrentLocation > irp->StackCount)
        return;
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    constexpr UCHAR LastPnpMinor = IRP_MN_QUERY_LEGACY_BUS_INFORMATION;
    constexpr UCHAR LastPowerMinor = IRP_MN_QUERY_POWER;
    bool unknown = (sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction > LastPnpMinor) ||
                   (sp->MajorFunction == IRP_MJ_POWER && sp->MinorFunction > LastPowerMinor);
    if (!unknown || !sp->DeviceObject || !LowerDevice(sp->DeviceObject))
        return;
    ReportFinding("unknown-minor-completed",
                  "driver '" + DriverName(sp->DeviceObject->DriverObject) + "' completed " +
                      Describe(irp, sp->MajorFunction) + " of unknown minor function " +
                      std::to_string(sp->MinorFunction) + " instead of passing it down to the device below");
}

// A function or filter driver passes down the Plug and Play requests it does not handle; failing
// one with STATUS_NOT_SUPPORTED without having sent it down keeps it from the bus driver, which
// may answer it.  (A driver that sent it down and completes it with the answer it got is right.)
void CheckPnpNotPassedDown(IrpHeader* h)
{
    PIRP irp = &h->irp;
    const int level = irp->CurrentLocation;
    if (level > irp->StackCount || level < 2 || irp->IoStatus.Status != STATUS_NOT_SUPPORTED ||
        (__atomic_load_n(&h->levels[level - 1], __ATOMIC_SEQ_CST) & LevelLeft))
        return;
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    if (sp->MajorFunction != IRP_MJ_PNP || sp->MinorFunction > IRP_MN_QUERY_LEGACY_BUS_INFORMATION ||
        !sp->DeviceObject || !LowerDevice(sp->DeviceObject))
        return;
    ReportFinding("pnp-not-passed-down",
                  "driver '" + DriverName(sp->DeviceObject->DriverObject) + "' completed " +
                      Describe(irp, sp->MajorFunction) + ", " + MinorText(sp) +
                      ", with STATUS_NOT_SUPPORTED instead of passing it down to the device below");
}

// The creator of a request has no stack location of its own: above the top there is only the end
// of the request, where IoMarkIrpPending in the creator's completion routine writes on the
// platform.  The stand-in keeps a spare location there (the walk clears it afterwards).
void CheckCreatorLocation(IrpHeader* h, const DriverIdentity* who)
{
    PIO_STACK_LOCATION spare = FirstLocation(&h->irp) + h->irp.StackCount;
    if (spare->Control & SL_PENDING_RETURNED)
        ReportFinding("irp-mark-above-top",
                      "the completion routine" + Of(who) + " of request " + Hex(&h->irp) +
                          ", which created it, called IoMarkIrpPending: the creator has no stack location, so "
                          "the mark is written past the end of the request");
}

// The text of one hung request; the live list's lock held.
std::string HungText(IrpHeader* h, IrpState state, int64_t now)
{
    PIRP irp = &h->irp;
    DriverIdentity* holder = HolderOf(h, state);
    PIO_STACK_LOCATION sp = irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation
                                                                    : nullptr;
    std::string what = sp ? Describe(irp, sp->MajorFunction) + ", " + MinorText(sp)
                          : "request " + Hex(irp) + " (back with its creator)";
    return what + " has been " + StateName(state) + (holder ? " '" + holder->name + "'" : std::string()) + " for " +
           std::to_string((now - h->since.load()) / 10000) + " ms of kernel time, neither completed nor cancelled";
}

constexpr UCHAR InvokeAny = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

bool Blank(const IO_STACK_LOCATION* sp)
{
    static const IO_STACK_LOCATION blank{};
    return memcmp(sp, &blank, sizeof blank) == 0;
}

// A driver wrote past either end of the request's stack locations: reported at the next call on
// the request, and the guard cleared, so that the walk and the checks read what they wrote.
void CheckGuards(PIRP irp, const char* routine)
{
    if (!Blank(GuardBelow(irp))) [[unlikely]] {
        ReportFinding("irp-stack-overrun",
                      std::string(routine) + " of request " + Hex(irp) + ": a stack location below its last one "
                      "was written (IoCopyCurrentIrpStackLocationToNext or IoSetCompletionRoutine at the last "
                      "stack location), from " + DescribeCaller());
        *GuardBelow(irp) = IO_STACK_LOCATION{};
    }
    if (!Blank(GuardAbove(irp))) [[unlikely]] {
        ReportFinding("irp-stack-overrun",
                      std::string(routine) + " of request " + Hex(irp) + ": a stack location above the top of "
                      "its stack was written (IoSkipCurrentIrpStackLocation where no location is above, then "
                      "IoMarkIrpPending or a send), from " + DescribeCaller());
        *GuardAbove(irp) = IO_STACK_LOCATION{};
    }
}

// The stack locations around the target's, as the sender left them: a completion routine in the
// location below the target's was set and then skipped over (it never runs); the target's copied
// by hand with the completion routine of the sender's own location (the routine of the driver
// above then runs twice).
template <class Where>
void CheckSenderLocations(PIRP irp, UCHAR major, const Where& where)
{
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    if (irp->CurrentLocation > 1) {
        PIO_STACK_LOCATION below = sp - 1;
        if (below->CompletionRoutine && (below->Control & InvokeAny))
            ReportFinding("completion-routine-skipped",
                          "IofCallDriver of " + Describe(irp, major) + " with completion routine " +
                              Routine(below->CompletionRoutine) + " set in the location below the one sent "
                              "(IoSkipCurrentIrpStackLocation after IoSetCompletionRoutine): it will never run" +
                              where());
    }
    // The target has the top location: the creator's first send, or a skip by the top driver.
    // Either way nobody owns the creator's spare above it, whose mark is taken back (else the
    // creator's routine would be blamed for it).
    if (irp->CurrentLocation == irp->StackCount && ((sp + 1)->Control & SL_PENDING_RETURNED)) {
        ReportFinding("irp-mark-after-skip",
                      "IofCallDriver of " + Describe(irp, major) + " with the location above the top marked "
                      "pending (IoMarkIrpPending after IoSkipCurrentIrpStackLocation marks the location of the "
                      "driver above, here the request's end)" + where());
        (sp + 1)->Control &= UCHAR(~SL_PENDING_RETURNED);
    }
    if (irp->CurrentLocation < irp->StackCount) {
        PIO_STACK_LOCATION own = sp + 1;
        if (sp->CompletionRoutine && (sp->Control & InvokeAny) && sp->CompletionRoutine == own->CompletionRoutine &&
            sp->Context == own->Context && (own->Control & InvokeAny)) {
            ReportFinding("completion-routine-copied",
                          "IofCallDriver of " + Describe(irp, major) + " with the completion routine " +
                              Routine(sp->CompletionRoutine) + " of the location above copied into the one sent "
                              "(a stack location copied whole; IoCopyCurrentIrpStackLocationToNext leaves it "
                              "out): it would run twice, and is taken out of the copy" + where());
            sp->CompletionRoutine = nullptr;
            sp->Context = nullptr;
            sp->Control &= UCHAR(~InvokeAny);
        }
    }
}

// A driver sends requests to the top of a stack, or to the device right below its own: one sent
// past a device attached above the target misses that device's driver (a filter).
template <class Where>
void CheckTargetIsTop(PIRP irp, UCHAR major, PDEVICE_OBJECT target, DriverIdentity* caller, const Where& where)
{
    PDEVICE_OBJECT above = target->AttachedDevice;
    if (!above || !caller || IdentityOf(above->DriverObject) == caller)
        return;
    ReportFinding("call-past-attached",
                  "IofCallDriver of " + Describe(irp, major) + " to device object " + Hex(target) + " of driver '" +
                      DriverName(target->DriverObject) + "', past device object " + Hex(above) + " of driver '" +
                      DriverName(above->DriverObject) + "' attached above it (send to the top of the stack, "
                      "IoGetAttachedDeviceReference)" + where());
}


}  // namespace

// ---- a request handed to something that is not one, or in a state that refuses the call

void OnNotRequest(const char* call, PIRP irp)
{
    ReportFinding("irp-invalid", std::string(call) + " " + Hex(irp) + ", not a request, from " + DescribeCaller());
}

void OnFinishedTouched(const IrpHeader* h, const char* routine)
{
    std::string what = h->kind == IrpKind::Threaded
                           ? "threaded request " + Hex(&h->irp) +
                                 " (IoBuildDeviceIoControlRequest) after its final completion, when the I/O "
                                 "manager frees it"
                           : "request " + Hex(&h->irp) + " after it was freed";
    std::string remedy = h->kind == IrpKind::Threaded
                             ? "; a driver that may still touch the request keeps it with a completion routine "
                               "returning STATUS_MORE_PROCESSING_REQUIRED"
                             : "";
    ReportFinding("irp-freed", std::string(routine) + " (" + DescribeCaller() + ") of " + what + "; refused" +
                                   remedy);
}

// The request belongs to the driver at its current stack location, or to the one whose completion
// routine keeps it (the creator's routine has no driver when the stand-in or a test made it).  A
// driver that completes or sends a request another holds is refused: a double completion or a
// second send when it was the last to complete or send it, or still has its location above the
// holder's.  A send is judged by the location the request is at, which a skip of the sender's own
// location does not move.  The stand-in's own code, a request not sent yet, and one whose
// completion walk runs are not judged here.
bool CallerOwns(IrpHeader* h, const CallSite& site, bool send, DriverIdentity* caller)
{
    if (!caller)
        return true;
    PIRP irp = &h->irp;
    IrpState state = StateOf(h);
    DriverIdentity* holder;
    if (state == IrpState::InDriver && send) {
        holder = DriverAt(irp, h->atLevel);
        if (!holder || holder == caller)
            return true;
    } else if (state == IrpState::InDriver) {
        holder = DriverAt(irp, irp->CurrentLocation);
        if (!holder || holder == caller)
            return true;
    } else if (state == IrpState::Held) {
        holder = h->heldBy;
        if (holder == caller)
            return true;
    } else {
        return true;
    }
    ReportNotOwner(h, site, send, caller, holder, state);
    return false;
}

void OnCallRefused(IrpHeader* h, IrpState seen)
{
    if (Finished(h, seen))
        OnFinishedTouched(h, "IofCallDriver");
    else
        ReportFinding("irp-state", "IofCallDriver of request " + Hex(&h->irp) + " that is " + StateName(seen) +
                                       ", from " + DescribeCaller());
}

void OnCompleteRefused(IrpHeader* h, IrpState seen, const CallSite& site, DriverIdentity* caller)
{
    PIRP irp = &h->irp;
    if (Finished(h, seen))
        OnFinishedTouched(h, "IofCompleteRequest");
    else if (seen == IrpState::Allocated)
        ReportFinding("irp-state", "IofCompleteRequest of request " + Hex(irp) + " that is " + StateName(seen) +
                                       ", from " + DescribeCaller() + "; the completion is refused");
    else
        ReportFinding("double-completion",
                      "IofCompleteRequest of request " + Hex(irp) + " that is " + StateName(seen) + ", at " +
                          SiteText(site) + Of(caller) + " (" + DescribeCaller() + "); it was completed at " +
                          SiteText(h->completedAt) + Of(h->completedBy) + "; the completion is refused");
}

bool OnFreeIrp(IrpHeader* h)
{
    if (!Finished(h, StateOf(h)))
        CheckGuards(&h->irp, "IoFreeIrp");
    if (h->kind == IrpKind::Threaded) {
        ReportFinding("irp-free-threaded",
                      "IoFreeIrp of threaded request " + Hex(&h->irp) +
                          " (IoBuildDeviceIoControlRequest): the I/O manager frees it; from " + DescribeCaller());
        return false;
    }
    if (h->kind == IrpKind::Synchronous) {
        ReportFinding("irp-free-foreign", "IoFreeIrp of the I/O manager's request " + Hex(&h->irp) + " from " +
                                              DescribeCaller());
        return false;
    }
    return true;
}

void OnFreeRefused(IrpHeader* h, IrpState seen)
{
    ReportFinding(seen == IrpState::Freed ? "irp-double-free" : "irp-free-in-use",
                  "IoFreeIrp of request " + Hex(&h->irp) + " that is " + StateName(seen) + ", from " +
                      DescribeCaller());
}

bool OnAllocateIrp(CCHAR stackSize)
{
    if (stackSize >= 1)
        return true;
    ReportFinding("irp-stack-size", "IoAllocateIrp with StackSize " + std::to_string(stackSize) + " from " +
                                        DescribeCaller());
    return false;
}

void OnReleasedTwice(IrpHeader* h)
{
    ReportFinding("irp-double-free", "request " + Hex(&h->irp) + " released twice");
}

// ---- IofCallDriver

// The rules of a send: no spin lock held; a driver sends nothing to a device whose deletion is
// pending but the I/O manager's own cleanup and close of files still open; Plug and Play requests at
// PASSIVE_LEVEL only; a Plug and Play or power request that a driver has failed is completed, not
// passed down.
void OnCallDriver(IrpHeader* h, PDEVICE_OBJECT target, const CallSite& site, DriverIdentity* caller)
{
    PIRP irp = &h->irp;
    UCHAR major = irp->Tail.Overlay.CurrentStackLocation->MajorFunction;
    // The place of the send, built only for a finding: it costs more than all of the checks.
    auto where = [&site] { return " at " + SiteText(site) + " (" + DescribeCaller() + ")"; };
    CheckGuards(irp, "IofCallDriver");
    if (irp->CancelRoutine)
        ReportFinding("call-cancel-routine-set", "IofCallDriver of " + Describe(irp, major) +
                                                     " with its cancel routine still set (clear it before passing "
                                                     "the request on)" + where());
    if (caller) {
        CheckSenderLocations(irp, major, where);
        CheckTargetIsTop(irp, major, target, caller, where);
    }
    // The creator's first send of a Plug and Play request of its own: the bus driver answers only
    // what it handles, so the status starts as STATUS_NOT_SUPPORTED.
    const bool creatorsFirstSend = caller && caller == h->owner && h->kind != IrpKind::Synchronous &&
                                   irp->CurrentLocation == irp->StackCount;
    if (major == IRP_MJ_PNP && creatorsFirstSend && irp->IoStatus.Status != STATUS_NOT_SUPPORTED)
        ReportFinding("pnp-status-not-initialised",
                      "IofCallDriver of " + Describe(irp, major) + " sent with status " +
                          Hex(ULONG(irp->IoStatus.Status)) + " (a Plug and Play request starts as "
                          "STATUS_NOT_SUPPORTED)" + where());
    // A driver's own request comes back to its creator whatever the outcome: a routine invoked
    // only on some outcomes lets the others run past the top.
    if (h->kind == IrpKind::Driver && creatorsFirstSend) {
        PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
        if (sp->CompletionRoutine && (sp->Control & InvokeAny) != InvokeAny)
            ReportFinding("driver-irp-routine-partial",
                          "IofCallDriver of " + Describe(irp, major) + ", a request of driver '" + caller->name +
                              "''s own, with a completion routine not invoked on success, error and cancel alike "
                              "(the request would run past its top)" + where());
    }
    if (SpinLocksHeld() > 0)
        ReportFinding("call-under-spin-lock", "IofCallDriver of " + Describe(irp, major) +
                                                  " while holding a spin lock" + where());
    bool managersClose = h->kind == IrpKind::Synchronous && (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE);
    if (__atomic_load_n(&DeviceRecord(target)->deleted, __ATOMIC_ACQUIRE) && caller && !managersClose)
        ReportFinding("call-delete-pending", "IofCallDriver of " + Describe(irp, major) + " to device object " +
                                                 Hex(target) + " of driver '" + DriverName(target->DriverObject) +
                                                 "', which has been deleted" + where());
    if ((major == IRP_MJ_PNP || major == IRP_MJ_SYSTEM_CONTROL) && KiCurrentIrql() > PASSIVE_LEVEL)
        ReportFinding("pnp-irql", "IofCallDriver of " + Describe(irp, major) + " at IRQL " +
                                      std::to_string(KiCurrentIrql()) + " (" +
                                      (major == IRP_MJ_PNP ? "Plug and Play" : "WMI") +
                                      " requests are sent at PASSIVE_LEVEL)" + where());
    NTSTATUS status = irp->IoStatus.Status;
    if ((major == IRP_MJ_PNP || major == IRP_MJ_POWER) && caller && !NT_SUCCESS(status) &&
        status != STATUS_NOT_SUPPORTED)
        ReportFinding("failed-request-passed-down", Describe(irp, major) + " passed down with the failure status " +
                                                        Hex(ULONG(status)) + "; a driver that fails it completes it" +
                                                        where());
}

void OnDispatchMissing(PIRP irp, PDRIVER_OBJECT driver, UCHAR major)
{
    ReportFinding("dispatch-missing", "driver '" + DriverName(driver) + "' has no dispatch routine for " +
                                          Describe(irp, major) + " (the entry was cleared)");
}

void OnDispatchReturned(IrpHeader* h, int level, NTSTATUS status, PDRIVER_OBJECT driver, UCHAR major,
                        KIRQL calledAt)
{
    KIRQL after = KiCurrentIrql();
    if (after != calledAt)
        ReportFinding("irql-changed", "driver '" + DriverName(driver) + "' returned from its dispatch routine for " +
                                          Describe(&h->irp, major) + " at IRQL " + std::to_string(after) +
                                          ", called at " + std::to_string(calledAt));
    // A request its owner freed meanwhile (a driver's own, freed by its completion routine) has no
    // pending protocol left to check; a threaded one that reached its final completion stays
    // Completed while the send pins it, and is checked.
    if (StateOf(h) == IrpState::Freed)
        return;
    CheckPendingProtocol(h, level, status, driver, major);
    CheckDispatchReturn(h, level, status, driver, major);
}

// A function or filter driver's remove detaches its device object and deletes it before it
// returns (IoDeleteDevice of an attached object is a finding of its own).
void OnRemoveReturned(PDEVICE_OBJECT device)
{
    if (!IsDeletePending(device))
        ReportFinding("remove-left-device", "driver '" + DriverName(device->DriverObject) +
                                                "' returned from IRP_MN_REMOVE_DEVICE with its device object " +
                                                Hex(device) + (LowerDevice(device) ? " still attached and" : "") +
                                                " undeleted (its remove detaches and deletes it)");
}

// ---- IofCompleteRequest and the completion walk

void OnCompleteRequest(IrpHeader* h, const CallSite& site)
{
    PIRP irp = &h->irp;
    PKTHREAD thread = CurrentThread();
    KIRQL irql = KiCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        ReportFinding("completion-irql", "IofCompleteRequest of request " + Hex(irp) + " at IRQL " +
                                             std::to_string(irql) + ", from " + DescribeCaller());
    if (thread && Io().cancelOwner.load() == thread)
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(irp) +
                                                        " while holding the cancel spin lock, from " + DescribeCaller());
    else if (SpinLocksHeld() > 0)
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(irp) +
                                                        " while holding a spin lock, from " + DescribeCaller());
    if (irp->IoStatus.Status == STATUS_PENDING)
        ReportFinding("completion-status-pending", "request " + Hex(irp) +
                                                       " completed with STATUS_PENDING, from " + DescribeCaller());
    if (ULONG(irp->IoStatus.Status) == 0xFFFFFFFFu)
        ReportFinding("completion-status-invalid", "request " + Hex(irp) + " completed with status 0xFFFFFFFF, at " +
                                                       SiteText(site) + " (" + DescribeCaller() + ")");
    if (irp->CancelRoutine)
        ReportFinding("completion-cancel-routine-set", "request " + Hex(irp) +
                                                           " completed with its cancel routine still set, from " +
                                                           DescribeCaller());
    if (t_cancelling == irp && (irp->IoStatus.Status != STATUS_CANCELLED || irp->IoStatus.Information != 0))
        ReportFinding("cancel-status", "the cancel routine of request " + Hex(irp) + " completed it with status " +
                                           Hex(ULONG(irp->IoStatus.Status)) + " and Information " +
                                           std::to_string(irp->IoStatus.Information) +
                                           " (a cancelled request ends with STATUS_CANCELLED and 0), from " +
                                           DescribeCaller());
    CheckGuards(irp, "IofCompleteRequest");
    CheckUnknownMinorCompleted(irp);
    CheckPnpNotPassedDown(h);
}

void OnCompletionRoutineReturned(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                                 KIRQL calledAt, bool atTop)
{
    if (atTop)
        CheckCreatorLocation(h, who);
    if (CurrentIrql() != calledAt)
        ReportFinding("irql-changed", "completion routine " + Routine(routine) + " of " +
                                          (who ? "driver '" + who->name + "'" : std::string("the allocator")) +
                                          " returned at IRQL " + std::to_string(CurrentIrql()) + ", called at " +
                                          std::to_string(calledAt));
}

const RunningRoutine* SwapRunningRoutine(const RunningRoutine* running)
{
    return std::exchange(t_routine, running);
}

void OnSetEvent(PRKEVENT event)
{
    const RunningRoutine* r = t_routine;
    if (!r || r->userEvent != event)
        return;
    ReportFinding("completion-routine-set-user-event",
                  "completion routine " + Routine(r->routine) + Of(r->who) + " set event " + Hex(event) +
                      " of threaded request " + Hex(r->irp) + " (IoBuildDeviceIoControlRequest): the I/O manager "
                      "sets it once the request is finished, and its waiter would run before that (set an event "
                      "of the driver's own instead)");
}

void OnRoutineReusedRequest(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                            NTSTATUS result, bool elsewhere, const CallSite& walkCompletedAt)
{
    PIRP irp = &h->irp;
    if (elsewhere)
        ReportFinding("double-completion",
                      "request " + Hex(irp) + " was completed again at " + SiteText(h->completedAt) +
                          Of(h->completedBy) + " while the completion walk ran completion routine " +
                          Routine(routine) + Of(who) + ", which returned " + Hex(ULONG(result)) +
                          "; the walk's own completion was at " + SiteText(walkCompletedAt));
    else
        ReportFinding("completion-routine-reused-request",
                      "completion routine " + Routine(routine) + " sent request " + Hex(irp) +
                          " on or completed it anew, then returned " + Hex(ULONG(result)) +
                          " instead of STATUS_MORE_PROCESSING_REQUIRED");
}

void OnCompletedWhileRoutineRan(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who,
                                const CallSite& site, DriverIdentity* caller)
{
    ReportFinding("double-completion",
                  "IofCompleteRequest of request " + Hex(&h->irp) + " at " + SiteText(site) + Of(caller) + " (" +
                      DescribeCaller() + ") while the completion walk ran completion routine " + Routine(routine) +
                      Of(who) + ", which did not keep it (STATUS_MORE_PROCESSING_REQUIRED); it was completed at " +
                      SiteText(h->completedAt) + Of(h->completedBy) + "; the completion is refused");
}

void OnPendingNotPropagated(IrpHeader* h, PIO_COMPLETION_ROUTINE routine, DriverIdentity* who, NTSTATUS result)
{
    ReportFinding("pending-not-propagated",
                  "completion routine " + Routine(routine) +
                      (who ? " of driver '" + who->name + "'" : std::string()) + " saw PendingReturned on request " +
                      Hex(&h->irp) + " and returned " + Hex(ULONG(result)) + " without calling IoMarkIrpPending");
}

void OnDriverRequestAtTop(IrpHeader* h)
{
    ReportFinding("driver-irp-completed-to-top",
                  "request " + Hex(&h->irp) + " allocated by driver '" +
                      (h->owner ? h->owner->name : std::string("?")) +
                      "' reached the top of its stack: the allocating driver's completion "
                      "routine must stop it with STATUS_MORE_PROCESSING_REQUIRED and free it");
}

void OnOutputHanded(PIRP irp, const uint8_t* buffer, ULONG unwrittenFrom, ULONG_PTR count)
{
    constexpr ULONG_PTR Run = 8;        // bytes of the fill in a row: no output looks like that
    ULONG_PTR run = 0;
    for (ULONG_PTR i = unwrittenFrom; i < count; i++) {
        run = buffer[i] == UnwrittenFill[i % 4] ? run + 1 : 0;
        if (run == Run) {
            ReportFinding("output-unwritten",
                          "request " + Hex(irp) + " completed with Information " + std::to_string(count) +
                              ": its output from byte " + std::to_string(i + 1 - Run) +
                              " on was never written by a driver, and would reach the program (a disclosure of "
                              "kernel memory on the platform)");
            return;
        }
    }
}

void OnInformationOverflow(PIRP irp, ULONG_PTR count, ULONG outputLength)
{
    ReportFinding("information-overflow",
                  "request " + Hex(irp) + " completed with Information " + std::to_string(count) +
                      ", larger than its output buffer of " + std::to_string(outputLength) +
                      " bytes; the caller is told " + std::to_string(outputLength));
}

void OnCompletionLost(IrpHeader* h)
{
    PIRP irp = &h->irp;
    ReportFinding("pending-lost", "request " + Hex(irp) + " on file object " +
                                      Hex(irp->Tail.Overlay.OriginalFileObject) +
                                      " was completed without the pending mark at the top of its stack after "
                                      "STATUS_PENDING was returned for it: the I/O manager leaves it to its caller, "
                                      "who waits for it for good");
}

// ---- cancellation

void OnSetCancelRoutine(IrpHeader* h, const CallSite& site, DriverIdentity* caller)
{
    PIRP irp = &h->irp;
    if (!caller || StateOf(h) != IrpState::InDriver)
        return;
    DriverIdentity* holder = DriverAt(irp, h->atLevel);
    if (!holder || holder == caller)
        return;
    ReportFinding("cancel-routine-not-holder",
                  "IoSetCancelRoutine on request " + Hex(irp) + " at " + SiteText(site) + Of(caller) + " (" +
                      DescribeCaller() + ") while driver '" + holder->name +
                      "' holds it: a driver that passed the request down sets no cancel routine on it until it "
                      "has it back");
}

void OnCancelLockNotHeld()
{
    ReportFinding("spin-lock", "IoReleaseCancelSpinLock without holding the cancel spin lock, from " +
                                   DescribeCaller());
}

void OnCancelRoutineCalled(PIRP irp) { t_cancelling = irp; }

bool OnCancelRoutineReturned(PIRP irp)
{
    t_cancelling = nullptr;
    if (Io().cancelOwner.load() != CurrentThread())
        return false;
    ReportFinding("cancel-lock-kept", "the cancel routine of request " + Hex(irp) +
                                          " returned without releasing the cancel spin lock");
    return true;
}

// ---- the threads of requests, and the clock

void OnThreadRequestsLeft(PKTHREAD thread, const std::vector<PIRP>& left)
{
    for (PIRP irp : left)
        ReportFinding("irp-hung-at-thread-end", "thread '" + std::string(ThreadName(thread)) +
                                                    "' ended with request " + Hex(irp) +
                                                    " still pending after its cancellation");
}

// A request that stays in a driver (or with the completion routine that keeps it) for longer than
// the machine's set age, and that nobody has cancelled, is reported once: the virtual clock only
// moves when every thread waits, so such a request outlives any time-out the driver could have.
std::string DescribeRequestsWaitedFor(IoState& io, const void* object, int64_t now)
{
    std::string text;
    std::lock_guard<ShortLock> guard(io.liveLock);
    for (IrpHeader* h = io.live; h; h = h->liveNext) {
        PIRP irp = &h->irp;
        bool waited = irp->UserEvent == object || &h->done == object;
        for (int level = 1; !waited && level <= irp->StackCount; level++)
            waited = FirstLocation(irp)[level - 1].CompletionRoutine && FirstLocation(irp)[level - 1].Context == object;
        IrpState state = StateOf(h);
        if (waited && !Finished(h, state))
            text += "      for " + HungText(h, state, now) + "\n";
    }
    return text;
}

void OnClockAdvanced(IoState& io, int64_t now, int64_t age)
{
    std::vector<std::string> reports;
    {
        std::lock_guard<ShortLock> guard(io.liveLock);
        for (IrpHeader* h = io.live; h; h = h->liveNext) {
            IrpState state = StateOf(h);
            if (h->hungReported || h->irp.Cancel || (state != IrpState::InDriver && state != IrpState::Held) ||
                now - h->since.load() < age)
                continue;
            h->hungReported = true;
            reports.push_back(HungText(h, state, now));
        }
    }
    for (std::string& text : reports)
        ReportFinding("irp-hung", std::move(text));
}

// ---- drivers

void OnDeviceLeftBehind(DriverRecord* driver, PDEVICE_OBJECT d)
{
    char text[160];
    snprintf(text, sizeof text, "driver '%s' unloaded with device object %p%s%s still present",
             ToUtf8(driver->serviceName).c_str(), (void*)d, DeviceRecord(d)->name.empty() ? "" : " ",
             Narrow(DeviceRecord(d)->name).c_str());
    ReportFinding("device-leak", text);
}

void OnDriverUnloaded(DriverRecord* driver)
{
    std::string name = ToUtf8(driver->serviceName);
    // A request still pending in one of its devices (or kept by its completion routine) would be
    // completed into code that is gone: the platform stops (0xCE).
    std::vector<PIRP> pending;
    {
        IoState& io = Io();
        std::lock_guard<ShortLock> guard(io.liveLock);
        for (IrpHeader* h = io.live; h; h = h->liveNext) {
            IrpState state = StateOf(h);
            if ((state == IrpState::InDriver || state == IrpState::Held) && HolderOf(h, state) == driver->identity)
                pending.push_back(&h->irp);
        }
    }
    bool leftSomething = !pending.empty();
    for (PIRP irp : pending)
        ReportFinding("unload-pending-request",
                      "driver '" + name + "' unloaded while request " + Hex(irp) + " is pending in it (the "
                      "platform stops with 0xCE, DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS)");
    for (const std::string& thread : SystemThreadsRunning(driver->identity)) {
        leftSomething = true;
        ReportFinding("thread-after-unload", "driver '" + name + "' unloaded while its system thread '" + thread +
                                                 "' still runs (the unload routine waits for its threads to end)");
    }
    if (long irps = driver->liveIrps.load()) {
        leftSomething = true;
        ReportFinding("irp-leak", "driver '" + name + "' unloaded with " + std::to_string(irps) +
                                      " request(s) it allocated with IoAllocateIrp never freed");
    }
    for (const PoolBlock& block : PoolBlocksOf(driver->identity)) {
        leftSomething = true;
        ReportFinding("pool-leak", "driver '" + name + "' unloaded with " + std::to_string(block.size) +
                                       " bytes of pool tag '" + TagText(block.tag) + "' allocated at " +
                                       block.site + " not freed");
    }
    driver->identity->reusable = !leftSomething;
}

void OnMachineThreadsEnded(IoState& io)
{
    if (long irps = io.liveIrps.load())
        ReportFinding("irp-leak", std::to_string(irps) + " request(s) never completed or freed at shutdown");
}

// ---- files

bool OnCreateFileName(PCUNICODE_STRING name)
{
    if (name->Length % sizeof(WCHAR) == 0 && name->Length <= name->MaximumLength)
        return true;
    ReportFinding("string-invalid", "ZwCreateFile with a name of Length " + std::to_string(name->Length) +
                                        " and MaximumLength " + std::to_string(name->MaximumLength) +
                                        " (a length in bytes, even, at most the maximum); refused, from " +
                                        DescribeCaller());
    return false;
}

// ---- device objects

// A Plug and Play driver handles (if only by passing them down) Plug and Play, power and WMI
// requests; the I/O manager's default refuses them, which breaks the stack.
void OnAddDevice(PDRIVER_OBJECT driver)
{
    const std::pair<UCHAR, const char*> entries[] = {
        { IRP_MJ_PNP, "IRP_MJ_PNP" }, { IRP_MJ_POWER, "IRP_MJ_POWER" }, { IRP_MJ_SYSTEM_CONTROL, "IRP_MJ_SYSTEM_CONTROL" },
    };
    for (auto [major, name] : entries)
        if (driver->MajorFunction[major] == DefaultDispatch)
            ReportFinding("dispatch-entry-missing", "driver '" + DriverName(driver) +
                                                        "' has an AddDevice routine but no dispatch routine for " + name);
}

// Its initialising flag cleared; the power-pagable flag and the I/O method of the device below
// taken over; not both I/O methods.
void OnDeviceAdded(PDRIVER_OBJECT driver, PDEVICE_OBJECT d)
{
    std::string on = "driver '" + DriverName(driver) + "' ";
    if (d->Flags & DO_DEVICE_INITIALIZING)
        ReportFinding("device-initializing", on + "left DO_DEVICE_INITIALIZING set on " + DescribeDevice(d) +
                                                 " after AddDevice");
    constexpr ULONG IoFlags = DO_BUFFERED_IO | DO_DIRECT_IO;
    if ((d->Flags & IoFlags) == IoFlags)
        ReportFinding("device-flags", on + "set both DO_BUFFERED_IO and DO_DIRECT_IO on " + DescribeDevice(d));
    PDEVICE_OBJECT lower = DeviceRecord(d)->attachedTo;
    if (!lower)
        return;
    if ((lower->Flags & DO_POWER_PAGABLE) && !(d->Flags & DO_POWER_PAGABLE))
        ReportFinding("device-flags", on + "did not copy DO_POWER_PAGABLE of the device below to " + DescribeDevice(d));
    if ((lower->Flags & IoFlags) && !(d->Flags & IoFlags))
        ReportFinding("device-flags", on + "did not copy the I/O method (DO_BUFFERED_IO or DO_DIRECT_IO) of the device "
                                           "below to " + DescribeDevice(d));
}

bool OnDeleteDevice(PDEVICE_OBJECT device)
{
    PDEVOBJ_EXTENSION rec = DeviceRecord(device);
    if (rec->deleted) {
        ReportFinding("device-deleted-twice", "IoDeleteDevice of " + DescribeDevice(device) +
                                                  " a second time, from " + DescribeCaller());
        return false;
    }
    if (rec->attachedTo)
        ReportFinding("device-deleted-attached", "IoDeleteDevice of " + DescribeDevice(device) +
                                                     " while it is still attached to " +
                                                     DescribeDevice(rec->attachedTo) + " (IoDetachDevice first)");
    if (PDEVICE_OBJECT upper = device->AttachedDevice)
        ReportFinding("device-deleted-attached", "IoDeleteDevice of " + DescribeDevice(device) + " while " +
                                                     DescribeDevice(upper) + " is still attached to it");
    // A driver's request still in the device would be completed into a device object that is
    // gone.  (The I/O manager's own, an open or a close racing a removal, are the remove lock's
    // to hold off.)
    std::vector<std::string> pending;
    {
        IoState& io = Io();
        std::lock_guard<ShortLock> guard(io.liveLock);
        for (IrpHeader* h = io.live; h; h = h->liveNext) {
            PIRP irp = &h->irp;
            if (h->kind == IrpKind::Synchronous || StateOf(h) != IrpState::InDriver ||
                irp->CurrentLocation > irp->StackCount)
                continue;
            PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
            if (sp->DeviceObject == device &&
                !(sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE))
                pending.push_back(Describe(irp, sp->MajorFunction));
        }
    }
    for (const std::string& what : pending)
        ReportFinding("device-deleted-pending", "IoDeleteDevice of " + DescribeDevice(device) + " while " + what +
                                                    " is still pending in it, from " + DescribeCaller());
    return true;
}

bool OnAttachDevice(PDEVICE_OBJECT source)
{
    PDEVICE_OBJECT lower = DeviceRecord(source)->attachedTo;
    if (!lower)
        return true;
    ReportFinding("device-attach", DescribeDevice(source) + " is attached already, to " + DescribeDevice(lower));
    return false;
}

bool OnDetachDevice(PDEVICE_OBJECT target)
{
    if (target->AttachedDevice)
        return true;
    ReportFinding("device-detach", "IoDetachDevice of " + DescribeDevice(target) +
                                       ", which has nothing attached, from " + DescribeCaller());
    return false;
}

void OnAttachToDeleted(PDEVICE_OBJECT source, PDEVICE_OBJECT deleting)
{
    ReportFinding("device-attach", "IoAttachDeviceToDeviceStack of " + DescribeDevice(source) + " onto " +
                                       DescribeDevice(deleting) + ", which is being deleted; refused, from " +
                                       DescribeCaller());
}

bool OnDeviceLastReference(PDEVICE_OBJECT device, bool deleted)
{
    if (deleted)
        return true;
    ReportFinding("object-reference", "ObfDereferenceObject released the last reference of " + DescribeDevice(device) +
                                          ", which is not deleted (that reference is IoDeleteDevice's); kept, from " +
                                          DescribeCaller());
    return false;
}

}  // namespace standin::verifier
