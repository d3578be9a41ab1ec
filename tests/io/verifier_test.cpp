// verifier_test.cpp - the verifier's table: one small, deliberately broken driver per check, each
// provoking the finding it names; fault injection by plan, systematic and by replay; and the
// stand-in's own soundness where a broken driver used to lead it astray.
//
// The broken driver ("vfbroken") has one device object attached over the device of a bottom
// driver ("vfbottom") that completes at once, keeping the status it was given, or pends until
// cancelled.  A row's dispatch routine stands for the broken driver's every major function; the
// test sends it requests from its own code, as another driver would.
#include <wdm.h>

#include <platform/pnp.h>

#include "kernel/io.h"
#include "kernel/ki.h"
#include "machine_test.h"

#include <atomic>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace {

// A pool tag is read from its lowest byte up: 0x56 'V', 0x66 'f', 0x42 'B', 0x74 't'.
constexpr ULONG Tag = 0x74426656;                   // "VfBt"
// METHOD_NEITHER leaves buffers alone, so requests with null buffers and zero lengths need nothing
// set up for them. With FILE_DEVICE_UNKNOWN (0x22), function 0x900 and method 3 the code comes to
// 0x222403.
constexpr ULONG IoctlAny = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS);
// VerifierTest hands this age to the machine's options, and OutlivesTheAge sleeps 2000 ms longer,
// 62,000 ms in all. The two must move together, or the row for a hung request stops provoking its
// finding.
constexpr uint64_t HungAfterMs = 60 * 1000;         // the fixture's age of a hung request

// ---- what the drivers share with the test (one machine at a time)

bool           g_bottomPends = false;   // the bottom pends every request until it is cancelled
PDEVICE_OBJECT g_lower = nullptr;       // the bottom's device, under the broken driver's
PDEVICE_OBJECT g_spare = nullptr;       // a second device of the broken driver, for some rows
// Whoever takes the request out uses exchange(nullptr), so it is completed once even though both a
// row and Rig::Finish may look here. It is atomic because a dispatch routine can store it on one
// thread while the test polls it from another, as the power manager test does.
std::atomic<PIRP> g_stash{nullptr};    // a request the broken driver kept without completing it
PIRP           g_kept = nullptr;        // a request the broken driver allocated and kept
KSPIN_LOCK     g_lockA, g_lockB;
// A notification event: once Rig::Down sets it, it stays set, so a thread that reaches its wait
// late ends as well.
KEVENT         g_threadGo;              // lets the broken driver's system thread end

// Returns the status it was passed rather than reading it back from the request, which may be
// freed by the time IoCompleteRequest returns. Dispatch routines can therefore write "return
// Complete(...)" and be sure that the returned and the completed status agree.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The skip makes the bottom run in the caller's own stack location, so this suits only a routine
// that sets no completion routine. After the call the request may be completed and freed; callers
// use only the returned status, except in the rows that misuse the request on purpose.
NTSTATUS PassDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_lower, irp);
}

// ---- the bottom driver

VOID NTAPI BottomCancel(PDEVICE_OBJECT, PIRP irp)
{
    // IoCancelIrp calls a cancel routine with the cancel spin lock held, and the IRQL to go back
    // to is in the request. The lock must be released before the completion, which runs other
    // drivers' routines.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// In its immediate mode the bottom completes with whatever status the request arrived with.
// Senders rely on that: the initial status they choose is also the outcome, and it decides which
// completion routines are invoked.
NTSTATUS NTAPI BottomDispatch(PDEVICE_OBJECT, PIRP irp)
{
    if (!g_bottomPends) {
        // Read before the completion, after which the request may no longer exist.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // The mark comes before the cancel routine is set, because from that moment another thread may
    // cancel and complete the request.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, BottomCancel);
    // Covers a cancel that came before the routine was set. If the exchange gives back
    // BottomCancel, the canceller has not taken it, and the request is completed here. If it gives
    // back null, BottomCancel is already on its way and completes it. Either way there is one
    // completion, and STATUS_PENDING is still the right return since the request was marked.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
        Complete(irp, STATUS_CANCELLED);
    return STATUS_PENDING;
}

NTSTATUS NTAPI BottomEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // IRP_MJ_MAXIMUM_FUNCTION is the last valid index and not a count, hence the "<=".
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driver->MajorFunction[major] = BottomDispatch;
    return STATUS_SUCCESS;
}

// ---- the broken driver: what a row changes

struct Row {
    // RowName turns the label into the test's name, with every character that is not a letter or
    // digit made an underscore. Two labels in one table must therefore differ in more than
    // punctuation.
    const char* label;
    // Rows for correct drivers, and rows that a single test builds for itself, leave this empty
    // and do not read it.
    const char* check;                  // the finding the row must provoke
    const char* containing = "";        // ... with this in its text
    PDRIVER_DISPATCH dispatch = nullptr;    // every major function; null: passes requests down
    PDRIVER_ADD_DEVICE addDevice = nullptr; // null: a correct one
    bool noPnpEntries = false;          // the driver leaves Plug and Play, power and WMI alone
    bool bottomPends = false;
    bool creatorMarks = false;          // the test's completion routine marks its request pending
    bool handlesSpare = false;          // the row's dispatch routine serves the spare device too
    // A row's own way of sending must call Finish, or leave the request to Rig::Down, which calls
    // it again.
    void (*provoke)(struct Rig&) = nullptr; // null: one device control request to the stack
};
// Only the pointer is kept, and the entry point, AddDevice and every dispatch read through it. The
// row must therefore outlive the rig's use of it, and Rig::Up sets it before it loads the broken
// driver.
const Row* g_row = nullptr;

NTSTATUS NTAPI BrokenDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // The spare device is not in the rig's stack, so its requests must not be passed to g_lower.
    // Completing them here also lets a row open a file on the spare without its dispatch routine
    // being entered again for the open and the close. While g_spare is null no device matches.
    if (device == g_spare && !g_row->handlesSpare)
        return Complete(irp, STATUS_SUCCESS);
    return g_row->dispatch ? g_row->dispatch(device, irp) : PassDown(irp);
}

NTSTATUS NTAPI GoodAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    // The attach makes the new device's StackSize one more than that of the device below. Over the
    // rig's single bottom device that is 2, the number of locations Rig::Send allocates.
    IoAttachDeviceToDeviceStack(fdo, pdo);
    // I/O method and power paging have to match the device below. Rig::Up gives the bottom's
    // device DO_POWER_PAGABLE and DO_BUFFERED_IO, so those two are what is copied here.
    // ForgetsTheFlags is this routine without this line.
    fdo->Flags |= pdo->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
    // Done last, when the device is attached and its flags are set: until the bit is cleared the
    // device counts as still being set up.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// The driver object always holds this routine, and the row is consulted when a device arrives. A
// row without an AddDevice of its own gets the correct one, so that its dispatch misuse is the
// only thing wrong.
NTSTATUS NTAPI BrokenAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return (g_row->addDevice ? g_row->addDevice : GoodAddDevice)(driver, pdo);
}

NTSTATUS NTAPI BrokenEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // With noPnpEntries set, the three entries for Plug and Play, power and WMI keep what they
    // held before the entry point ran; all others are still set.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        if (!g_row->noPnpEntries || (major != IRP_MJ_PNP && major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL))
            driver->MajorFunction[major] = BrokenDispatch;
    driver->DriverExtension->AddDevice = BrokenAddDevice;
    return STATUS_SUCCESS;
}

// ---- the rig: both drivers, the stack, and requests sent to it from the test's code

NTSTATUS NTAPI BackRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // A completion routine normally carries a lower driver's pending mark on into its own driver's
    // location. Only the row about the creator's mark asks for this, and its bottom must pend so
    // that PendingReturned is set.
    if (g_row->creatorMarks && irp->PendingReturned)
        IoMarkIrpPending(irp);      // the creator has no location of its own to mark
    // Once the event is set, the waiting Finish may free the request, so nothing below this line
    // touches it. The return value ends the completion there and leaves the request to the rig.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One use runs Up, then any sends, then Down. Send keeps a single request in irp, so Finish must
// take it back before the next Send. Finish and UnloadBroken clear what they have dealt with; rows
// may call them early, and Down calls them again without harm.
struct Rig {
    standin::Machine* m = nullptr;
    PDRIVER_OBJECT bottom = nullptr, broken = nullptr;
    PDEVICE_OBJECT pdo = nullptr, top = nullptr;
    PIRP irp = nullptr;                 // the request of Send, until Finish
    KEVENT back;

    // The shared variables are set before the drivers are loaded, because BrokenEntry already
    // reads g_row. The bottom's device is complete, with its flags and instance path, before
    // AddDevice attaches over it and copies from it.
    void Up(standin::Machine& machine, const Row& row)
    {
        m = &machine;
        g_row = &row;
        g_bottomPends = row.bottomPends;
        KeInitializeSpinLock(&g_lockA);
        KeInitializeSpinLock(&g_lockB);
        KeInitializeEvent(&g_threadGo, NotificationEvent, FALSE);
        bottom = m->LoadDriver(u"vfbottom", BottomEntry);
        // BottomEntry creates no device, so the test makes one in the bottom's name. Down deletes
        // it again before it unloads the bottom.
        IoCreateDevice(bottom, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
        pdo->Flags |= DO_POWER_PAGABLE | DO_BUFFERED_IO;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        standin::io::SetDeviceInstancePath(pdo, u"VFTEST\\BROKEN\\1");
        g_lower = pdo;
        broken = m->LoadDriver(u"vfbroken", BrokenEntry);
        standin::io::CallAddDevice(broken, pdo);
        // The head of the driver's device list is the device created last. AddDevice has just made
        // the driver's only one, so this is the device attached over pdo.
        top = broken->DeviceObject;
    }

    // A request of the test's own to the top of the stack; it comes back to BackRoutine.
    NTSTATUS Send(UCHAR major, UCHAR minor = 0)
    {
        // One location for each device from the top down, 2 in this stack. The sender gets none of
        // its own, so it fills in the next location and not the current one.
        irp = IoAllocateIrp(top->StackSize, FALSE);
        // Plug and Play requests must start with this status, so that one no driver handles comes
        // back as not supported. The bottom completes with it unchanged.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = major;
        sp->MinorFunction = minor;
        sp->Parameters.DeviceIoControl.IoControlCode = IoctlAny;
        KeInitializeEvent(&back, NotificationEvent, FALSE);
        // Invoked on success, error and cancel alike, so that the request comes back to the rig
        // whatever the broken driver does with its status.
        IoSetCompletionRoutine(irp, BackRoutine, &back, TRUE, TRUE, TRUE);
        return IoCallDriver(top, irp);
    }

    // Completes what the broken driver kept, cancels what the bottom holds, takes the request back.
    void Finish()
    {
        // A stashed request is completed first, because it may be the very one that the wait below
        // is for. Without this a row whose driver simply keeps its request would wait for ever.
        if (PIRP kept = g_stash.exchange(nullptr))
            Complete(kept, STATUS_SUCCESS);
        // Rows that send in another way have no request here and call Finish only for the stash.
        if (!irp)
            return;
        // Still out means that a driver holds the request with a cancel routine set: the bottom's,
        // or the row's own. Cancelling makes that routine complete it, and this is also how the
        // rows about cancel routines get theirs to run.
        if (!KeReadStateEvent(&back))
            IoCancelIrp(irp);
        // Must come before the free: BackRoutine sets this event as its last act on a request that
        // has come back.
        KeWaitForSingleObject(&back, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(std::exchange(irp, nullptr));
    }

    void UnloadBroken()
    {
        if (!broken)
            return;
        // The device is detached before it is deleted, and IoDetachDevice takes the device below,
        // not the one being removed. Both go before the driver is unloaded, so a finding at the
        // unload is about what the row left behind and not about the rig's own device.
        if (top) {
            IoDetachDevice(pdo);
            IoDeleteDevice(std::exchange(top, nullptr));
        }
        m->UnloadDriver(std::exchange(broken, nullptr));
    }

    // The order matters. Requests come back while both drivers are still loaded; the broken driver
    // goes before the device it is attached over; and the bottom goes last, after its device.
    void Down()
    {
        Finish();
        UnloadBroken();
        // Set only after the unload, so that a thread waiting in WaitsForGo is still running when
        // the broken driver leaves. Earlier, the row about such a thread would have nothing to
        // find.
        KeSetEvent(&g_threadGo, IO_NO_INCREMENT, FALSE);
        if (g_kept)
            IoFreeIrp(std::exchange(g_kept, nullptr));
        IoDeleteDevice(pdo);
        m->UnloadDriver(bottom);
        g_lower = g_spare = nullptr;
    }
};

class VerifierTest : public MachineTest {
protected:
    // Set in the constructor, which the test framework runs before SetUp.
    VerifierTest() { options.hungRequestMs = HungAfterMs; }
    Rig rig;
};

// ---- the broken drivers, one routine per misuse

NTSTATUS NTAPI ReturnsWithoutCompleting(PDEVICE_OBJECT, PIRP irp)
{
    // Kept so that Finish can complete it later. Without the stash nobody could finish the
    // request, and the test would hang after the finding was made.
    g_stash = irp;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ReturnsOtherStatus(PDEVICE_OBJECT, PIRP irp)
{
    Complete(irp, STATUS_SUCCESS);
    return STATUS_UNSUCCESSFUL;
}

// The copy gives the bottom a location of its own. With bottomPends set, IoCallDriver returns
// STATUS_PENDING; that result is dropped here and success returned for a request that is still
// out.
NTSTATUS NTAPI IgnoresLowerPending(PDEVICE_OBJECT, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(g_lower, irp);
    return STATUS_SUCCESS;
}

// With bottomPends set the request belongs to the bottom once PassDown returns, so the completion
// here is made by a driver that no longer holds it. The mark and the STATUS_PENDING agree with
// each other, which leaves the completion as the one misuse.
NTSTATUS NTAPI CompletesWhatTheLowerHolds(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    PassDown(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

// Correct, and used by a row that expects no finding. The mark is made while the driver still owns
// the request, and STATUS_PENDING is then the right return even if the lower driver has already
// completed it.
NTSTATUS NTAPI MarksPendingAndPassesDown(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    PassDown(irp);
    return STATUS_PENDING;
}

// One copy serves two calls. The request has 2 locations: the first call moves it from the broken
// driver's to the bottom's, and the second finds it already at the last one and in the bottom's
// hands.
NTSTATUS NTAPI SendsTwice(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(g_lower, irp);
    IoCallDriver(g_lower, irp);
    return STATUS_PENDING;
}

// A threaded request of the driver's own to the bottom, whose completion routine sets the event
// it is given: the request's own (the I/O manager's to set) or one of the driver's.
NTSTATUS NTAPI SetsTheGivenEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // The return value stops the completion at this driver, which then completes the request a
    // second time itself. Only that second completion lets the I/O manager finish with the
    // request.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The request completes in two steps. The bottom's completion ends in SetsTheGivenEvent, which
// keeps the request; IoCompleteRequest below resumes it, and the I/O manager fills iosb and sets
// finished. With true the routine sets finished itself, too early and in the I/O manager's place;
// with false it sets returned, which is correct.
template <bool RoutineSetsTheRequestsEvent>
NTSTATUS NTAPI SendsAThreadedRequest(PDEVICE_OBJECT, PIRP irp)
{
    KEVENT finished, returned;
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP own = IoBuildDeviceIoControlRequest(IoctlAny, g_lower, nullptr, 0, nullptr, 0, TRUE, &finished, &iosb);
    own->IoStatus.Status = STATUS_SUCCESS;
    IoSetCompletionRoutine(own, SetsTheGivenEvent, RoutineSetsTheRequestsEvent ? &finished : &returned, TRUE, TRUE,
                           TRUE);
    IoCallDriver(g_lower, own);
    // Skipped in the other variant, where returned is never set and this wait would not end. There
    // the bottom has completed within IoCallDriver, so the routine has already run.
    if (!RoutineSetsTheRequestsEvent)
        KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, nullptr);
    IoCompleteRequest(own, IO_NO_INCREMENT);
    // finished and iosb live on this stack and are written when the request completes, so the
    // routine must not return before that.
    KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    return Complete(irp, STATUS_SUCCESS);
}

// Passes the request down again while the bottom still holds it: with a skip, the location the
// request is at is the same as the sender's own.
NTSTATUS NTAPI SkipsAndSendsTwice(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    PassDown(irp);
    PassDown(irp);
    return STATUS_PENDING;
}

// What the second call meets depends on the sender. A request of the rig's comes back to
// BackRoutine, which keeps it, so the same live request is completed again. One sent by
// ManagersRequest is over after the first completion. The table has a row for each, expecting
// different text in the finding.
NTSTATUS NTAPI CompletesTwice(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI SendsToADeletedDevice(PDEVICE_OBJECT device, PIRP irp)
{
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    // The extra reference keeps the device object valid for the IoCallDriver below, so that the
    // finding is about the pending deletion and not about freed memory. It is dropped after the
    // call.
    ObReferenceObject(g_spare);         // as an open file would: the memory stays
    IoDeleteDevice(g_spare);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(g_spare, irp);
    ObDereferenceObject(g_spare);
    return status;
}

NTSTATUS NTAPI DereferencesADeletedDevice(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT gone = nullptr;
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gone);
    IoDeleteDevice(gone);               // its last reference
    ObDereferenceObject(gone);
    return Complete(irp, STATUS_SUCCESS);
}

// Completes without touching the status, which is still the STATUS_NOT_SUPPORTED that Send put
// there. Two rows use it: one with a minor function nobody knows, one with a bus query that a
// function driver must pass down.
NTSTATUS NTAPI CompletesUnknownMinor(PDEVICE_OBJECT, PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Replaces the initial STATUS_NOT_SUPPORTED with a real failure and then passes the request on,
// though a driver that fails a request should complete it.
NTSTATUS NTAPI PassesDownAFailure(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    return PassDown(irp);
}

NTSTATUS NTAPI PassesPnpDownAtDispatchLevel(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    // Nothing in between may wait. The bottom completes at once in the rows that use this, so
    // passing the request down at this level is the only misuse.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = PassDown(irp);
    KeLowerIrql(old);
    return status;
}

NTSTATUS NTAPI CallsUnderSpinLock(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&g_lockA, &old);
    // The bottom pends in this row, so no completion routine runs under the lock either. The
    // status handed up is the bottom's own STATUS_PENDING, which keeps the return correct.
    NTSTATUS status = PassDown(irp);
    KeReleaseSpinLock(&g_lockA, old);
    return status;
}

// A before B, then B before A. One thread does both in turn, so nothing deadlocks; the order alone
// is what the check must notice. The inner lock uses the DPC-level calls because the outer one has
// already raised the IRQL, and old, saved by the outer acquire, is restored by the last release.
NTSTATUS NTAPI TakesLocksInBothOrders(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&g_lockA, &old);
    KeAcquireSpinLockAtDpcLevel(&g_lockB);
    KeReleaseSpinLockFromDpcLevel(&g_lockB);
    KeReleaseSpinLock(&g_lockA, old);
    KeAcquireSpinLock(&g_lockB, &old);
    KeAcquireSpinLockAtDpcLevel(&g_lockA);
    KeReleaseSpinLockFromDpcLevel(&g_lockA);
    KeReleaseSpinLock(&g_lockB, old);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI AllocatesZeroBytes(PDEVICE_OBJECT, PIRP irp)
{
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 0, Tag));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI WritesBeforeItsBlock(PDEVICE_OBJECT, PIRP irp)
{
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 8, Tag));
    block[-1] = 0;
    ExFreePool(block);
    return Complete(irp, STATUS_SUCCESS);
}

// As an NTSTATUS this is -1. Complete returns the value it completed with, so the row does not
// provoke a status mismatch as well.
NTSTATUS NTAPI CompletesWithAllOnes(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, NTSTATUS(0xFFFFFFFFu));
}

// Runs one misuse at the given level. The level is lowered before the request is completed,
// because IoCompleteRequest is itself allowed only up to DISPATCH_LEVEL and would add a second
// finding to the HIGH_LEVEL rows.
template <KIRQL Level, void (*Misuse)()>
NTSTATUS NTAPI AtIrql(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(Level, &old);
    Misuse();
    KeLowerIrql(old);
    return Complete(irp, STATUS_SUCCESS);
}

// The event is never set, and the zero time-out makes the wait return at once. Such a poll is
// allowed at DISPATCH_LEVEL, so the row has to run it above that.
void PollAnEvent()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
}

// Unlike a poll with a zero time-out, a delay is not allowed at DISPATCH_LEVEL even when there is
// no time to pass, so that level is enough for the row.
void DelayNoTime()
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeDelayExecutionThread(KernelMode, FALSE, &zero);
}

void ClearAnEvent()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KeClearEvent(&event);
}

void ReadAnEvent()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KeReadStateEvent(&event);
}

// The exchange clears g_kept, so that Rig::Down does not free the request again.
void FreeARequest() { IoFreeIrp(std::exchange(g_kept, nullptr)); }
void DeleteTheSpare() { IoDeleteDevice(g_spare); }

// The misuse runs at raised IRQL; what it needs is made before, at PASSIVE_LEVEL.
template <KIRQL Level, void (*Misuse)()>
NTSTATUS NTAPI WithSpareAtIrql(PDEVICE_OBJECT device, PIRP irp)
{
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    return AtIrql<Level, Misuse>(device, irp);
}

template <KIRQL Level, void (*Misuse)()>
NTSTATUS NTAPI WithRequestAtIrql(PDEVICE_OBJECT device, PIRP irp)
{
    // Made before the level is raised: IoAllocateIrp may be called at DISPATCH_LEVEL at most, and
    // at HIGH_LEVEL it would be a misuse of its own before the one the row is about.
    g_kept = IoAllocateIrp(1, FALSE);
    return AtIrql<Level, Misuse>(device, irp);
}

// No cancel routine is set, so IoCancelIrp cannot bring the request back. Only taking it from
// g_stash and completing it ends it, which Finish or the test itself must do.
NTSTATUS NTAPI PendsForever(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    g_stash = irp;
    return STATUS_PENDING;
}

VOID NTAPI EndsAtOnce(PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }

VOID NTAPI WaitsForGo(PVOID)
{
    KeWaitForSingleObject(&g_threadGo, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The handle is closed at once and the thread is never waited for, so nothing ties it to the
// driver's lifetime. It runs until Rig::Down sets g_threadGo.
NTSTATUS NTAPI StartsAThread(PDEVICE_OBJECT, PIRP irp)
{
    HANDLE thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitsForGo, nullptr)))
        ZwClose(thread);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI ForgetsTheFlags(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI SetsBothIoMethods(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = GoodAddDevice(driver, pdo);
    // The head of the device list is the device GoodAddDevice has just created. It has
    // DO_BUFFERED_IO copied from below, so the second method is what makes it wrong.
    driver->DeviceObject->Flags |= DO_BUFFERED_IO | DO_DIRECT_IO;
    return status;
}

// ---- misuses of stack locations, cancel routines and a driver's own requests

NTSTATUS NTAPI KeepsItsRequest(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // The routine frees the request, so the return value must stop the completion from going on
    // into freed memory.
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request of the driver's own down the stack, with the status it starts as and the outcomes
// its completion routine (which frees it) is invoked on.
void SendsItsOwn(UCHAR major, UCHAR minor, NTSTATUS initial, BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel)
{
    // Sized for the bottom's stack alone, since the request starts there. The driver has no
    // location of its own in it, so everything goes into the next one.
    PIRP own = IoAllocateIrp(g_lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->Parameters.DeviceIoControl.IoControlCode = IoctlAny;
    // The bottom completes with this same status, so it also selects the outcome. The row with a
    // routine only on success starts with STATUS_SUCCESS, and its routine therefore still runs and
    // frees the request.
    own->IoStatus.Status = initial;
    IoSetCompletionRoutine(own, KeepsItsRequest, nullptr, onSuccess, onError, onCancel);
    // The completion routine may have freed the request before this returns, so nothing after it
    // uses the pointer.
    IoCallDriver(g_lower, own);
}

// A dispatch routine gets no context, so a row's choices are template arguments and each
// combination is a routine of its own.
template <UCHAR Major, UCHAR Minor, NTSTATUS Initial, BOOLEAN OnSuccess, BOOLEAN OnError, BOOLEAN OnCancel>
NTSTATUS NTAPI SendsOwnRequest(PDEVICE_OBJECT, PIRP irp)
{
    SendsItsOwn(Major, Minor, Initial, OnSuccess, OnError, OnCancel);
    return Complete(irp, STATUS_SUCCESS);
}

// The spare device is the bottom of a stack of one: a copy to the next location there writes
// below the request's last location.
NTSTATUS NTAPI CopiesAtTheLastLocation(PDEVICE_OBJECT device, PIRP irp)
{
    // The routine is entered twice: for the rig's request it creates the spare and sends a request
    // there, and that call comes back to this branch, because the row sets handlesSpare. The inner
    // request has a single location, number 1, so the next one would be number 0.
    if (device == g_spare) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return Complete(irp, STATUS_SUCCESS);
    }
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    g_spare->Flags &= ~DO_DEVICE_INITIALIZING;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    IoCallDriver(g_spare, IoBuildDeviceIoControlRequest(IoctlAny, g_spare, nullptr, 0, nullptr, 0, FALSE, &done, &iosb));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoDeleteDevice(std::exchange(g_spare, nullptr));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI MarksAfterASkip(PDEVICE_OBJECT, PIRP irp)
{
    // The skip moves the request back up to its sender's location, but the sender of a request at
    // the top has none. With 2 locations the request is at 2 on arrival and at 3 after the skip,
    // so the mark below lands above the top one.
    IoSkipCurrentIrpStackLocation(irp);
    IoMarkIrpPending(irp);
    IoCallDriver(g_lower, irp);
    return STATUS_PENDING;
}

// Stands only for a routine being set. The bottom replaces it, or the row puts the bottom's back,
// before the rig cancels.
VOID NTAPI NeverCalled(PDEVICE_OBJECT, PIRP) {}

NTSTATUS NTAPI PassesDownWithItsCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoSetCancelRoutine(irp, NeverCalled);
    return PassDown(irp);
}

// Sets a cancel routine once the bottom holds the request (and puts the bottom's back, so that
// the rig can still cancel it).
NTSTATUS NTAPI SetsACancelRoutineAfterPassingDown(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    PassDown(irp);
    // The inner call runs first: it sets NeverCalled and returns BottomCancel, which the outer
    // call sets again. For that moment the broken driver has changed the cancel routine of a
    // request the bottom holds.
    IoSetCancelRoutine(irp, IoSetCancelRoutine(irp, NeverCalled));
    return STATUS_PENDING;
}

// Lets the completion go on upwards. It does not carry a pending mark on, which is enough here
// because the bottom completes at once in the rows that use it.
NTSTATUS NTAPI Continues(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

NTSTATUS NTAPI SkipsAfterSettingItsRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Continues, nullptr, TRUE, TRUE, TRUE);
    // The routine was stored in the next location, the bottom's. After the skip the bottom runs in
    // the broken driver's own location instead, so the location holding the routine is never
    // completed. SetsItsRoutineAndPassesDown is the same without this line.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_lower, irp);
}

NTSTATUS NTAPI SetsItsRoutineAndPassesDown(PDEVICE_OBJECT, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Continues, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
}

// A plain assignment also copies the completion routine, its context and the control flags, which
// IoCopyCurrentIrpStackLocationToNext leaves out. BackRoutine, which Send put in this driver's
// location, thus ends up in the bottom's as well.
NTSTATUS NTAPI CopiesItsLocationWhole(PDEVICE_OBJECT, PIRP irp)
{
    *IoGetNextIrpStackLocation(irp) = *IoGetCurrentIrpStackLocation(irp);
    return IoCallDriver(g_lower, irp);
}

// A device of the bottom driver with a filter of the same driver attached above it; the broken
// driver sends its own request straight to the device below the filter.
NTSTATUS NTAPI SendsPastAFilter(PDEVICE_OBJECT, PIRP irp)
{
    // Both new devices belong to the bottom driver, so BottomDispatch answers the request and
    // completes it at once.
    PDRIVER_OBJECT other = g_lower->DriverObject;
    PDEVICE_OBJECT device = nullptr, filter = nullptr;
    IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    IoAttachDeviceToDeviceStack(filter, device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    IoCallDriver(device, IoBuildDeviceIoControlRequest(IoctlAny, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Takes the filter off the device below it; this comes before either of them is deleted.
    IoDetachDevice(device);
    IoDeleteDevice(filter);
    IoDeleteDevice(device);
    return Complete(irp, STATUS_SUCCESS);
}

VOID NTAPI CancelsWithSuccess(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // An odd count that the row looks for in the finding's text as "Information 5".
    irp->IoStatus.Information = 5;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The request never reaches the bottom. Finish finds it still out and cancels it, which runs
// CancelsWithSuccess. There is no check for an earlier cancel, because the rig cancels only after
// Send has returned.
NTSTATUS NTAPI PendsWithABadCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelsWithSuccess);
    return STATUS_PENDING;
}

VOID NTAPI CancelsProperly(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI PendsWithAGoodCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelsProperly);
    return STATUS_PENDING;
}

NTSTATUS NTAPI DeletesTwiceAfterReuse(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT first = nullptr;
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &first);
    IoDeleteDevice(first);
    // If the new device gets the memory of the deleted one, both pointers have the same value, and
    // the second delete of first could hit the living spare. The last delete, of the spare itself,
    // must still find it alive.
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    IoDeleteDevice(first);              // the first one again: the second must live on
    IoDeleteDevice(std::exchange(g_spare, nullptr));
    return Complete(irp, STATUS_SUCCESS);
}

// The spare device pends what it is sent; the driver deletes it with the request still there.
NTSTATUS NTAPI DeletesADeviceWithARequestPending(PDEVICE_OBJECT device, PIRP irp)
{
    // Entered from the IoCallDriver below, so g_stash is set by the time that call returns.
    if (device == g_spare) {
        IoMarkIrpPending(irp);
        g_stash = irp;
        return STATUS_PENDING;
    }
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    g_spare->Flags &= ~DO_DEVICE_INITIALIZING;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    IoCallDriver(g_spare, IoBuildDeviceIoControlRequest(IoctlAny, g_spare, nullptr, 0, nullptr, 0, FALSE, &done, &iosb));
    // The exchange also clears g_spare, so later requests no longer match it. The request is still
    // in g_stash here; it is completed after the delete, and only then can the wait for done end.
    IoDeleteDevice(std::exchange(g_spare, nullptr));
    Complete(g_stash.exchange(nullptr), STATUS_SUCCESS);   // late, on the deleted device
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DereferencesAnUndeletedDevice(PDEVICE_OBJECT device, PIRP irp)
{
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    ObDereferenceObject(g_spare);       // IoDeleteDevice's reference
    IoDeleteDevice(std::exchange(g_spare, nullptr));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI AttachesOntoADeletedDevice(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT deleted = nullptr;
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &deleted);
    ObReferenceObject(deleted);         // as an open file would: the memory stays
    IoDeleteDevice(deleted);
    IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    IoAttachDeviceToDeviceStack(g_spare, deleted);
    IoDeleteDevice(std::exchange(g_spare, nullptr));
    ObDereferenceObject(deleted);
    return Complete(irp, STATUS_SUCCESS);
}

VOID NTAPI WaitsForGoAWhile(PVOID)
{
    LARGE_INTEGER second;
    // Negative means relative, in units of 100 ns: 10,000,000 of them are one second. The limit is
    // needed because initialising the event again may lose this thread's wait, and
    // InitialisesAWaitedEvent then waits for the thread to end.
    second.QuadPart = -10 * 1000 * 1000;
    KeWaitForSingleObject(&g_threadGo, Executive, KernelMode, FALSE, &second);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A system thread of the driver's, its object referenced; *handle: its handle, closed.
PVOID StartsAThread(PKSTART_ROUTINE routine, HANDLE* handle = nullptr)
{
    HANDLE own = nullptr;
    PsCreateSystemThread(&own, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr);
    PVOID thread = nullptr;
    // The pointer keeps its own reference, so the thread can still be waited for once the handle
    // is closed. The caller must release it with ObDereferenceObject. The value passed out through
    // handle is already closed, and that is what ReferencesAClosedHandle needs.
    ObReferenceObjectByHandle(own, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(own);
    if (handle)
        *handle = own;
    return thread;
}

// The request the routine below runs for, and the thread that completes it meanwhile.
PIRP g_walked = nullptr;
// Set by the completion routine when it starts, so that the second thread's completion falls
// within the routine and not before it.
KEVENT g_routineRuns;

VOID NTAPI CompletesWhileTheRoutineRuns(PVOID)
{
    KeWaitForSingleObject(&g_routineRuns, Executive, KernelMode, FALSE, nullptr);
    IoCompleteRequest(g_walked, IO_NO_INCREMENT);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Wakes the completing thread and lingers, so that its completion comes while this runs.
template <NTSTATUS Result>
NTSTATUS NTAPI WakesTheCompleterAndLingers(PDEVICE_OBJECT, PIRP, PVOID)
{
    KeSetEvent(&g_routineRuns, IO_NO_INCREMENT, FALSE);
    // 100,000 units of 100 ns, or 10 ms, for the other thread to wake up and complete the request.
    LARGE_INTEGER delay{.QuadPart = -10 * 10000};
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    return Result;
}

// Its routine either keeps the request for the completion of its own thread (the usual pattern)
// or lets the walk go on while that thread completes it too.
template <NTSTATUS Result>
NTSTATUS NTAPI CompletesOnAThreadWhileItsRoutineRuns(PDEVICE_OBJECT, PIRP irp)
{
    // The bottom completes at once, which runs the routine on this thread; the routine wakes the
    // other thread, and that one completes the request too. If the routine keeps the request, the
    // thread's completion is the only one to go on. If it returns STATUS_SUCCESS, both go on.
    g_walked = irp;
    KeInitializeEvent(&g_routineRuns, NotificationEvent, FALSE);
    PVOID thread = StartsAThread(CompletesWhileTheRoutineRuns);
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, WakesTheCompleterAndLingers<Result>, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(g_lower, irp);
    // The request may be gone by now, so it is not touched again. The wait keeps the thread from
    // outliving the routine.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return STATUS_PENDING;
}

// A thread of its own waits for an event that the driver then initialises again.
NTSTATUS NTAPI InitialisesAWaitedEvent(PDEVICE_OBJECT, PIRP irp)
{
    PVOID thread = StartsAThread(WaitsForGoAWhile);
    standin::Machine::Current().Sleep(1);       // the thread waits
    KeInitializeEvent(&g_threadGo, NotificationEvent, FALSE);
    // Ends the thread's wait at once if it survived the initialisation; otherwise the thread's own
    // time-out of a second does.
    KeSetEvent(&g_threadGo, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI ReferencesAClosedHandle(PDEVICE_OBJECT, PIRP irp)
{
    HANDLE handle = nullptr;
    PVOID thread = StartsAThread(EndsAtOnce, &handle);
    PVOID again = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &again, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return Complete(irp, STATUS_SUCCESS);
}

// Both lengths count bytes. The text is 10 characters, so 20 bytes, and 22 with its terminator.
// Lengths of 20 and 10 say more is used than there is room for; 9 and 22 fit the buffer but end in
// the middle of a character.
template <USHORT Length, USHORT MaximumLength>
NTSTATUS NTAPI OpensWithABadName(PDEVICE_OBJECT, PIRP irp)
{
    WCHAR text[] = {'\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'V', 'f', 0};
    UNICODE_STRING name;
    name.Buffer = text;
    name.Length = Length;
    name.MaximumLength = MaximumLength;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    if (NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0)))
        ZwClose(file);
    return Complete(irp, STATUS_SUCCESS);
}

// A named device of the broken driver answers a program's buffered device control: with as many
// bytes as the program asked for, written or not.
constexpr ULONG IoctlBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

template <bool WritesTheOutput>
NTSTATUS NTAPI AnswersWithItsWholeOutput(PDEVICE_OBJECT, PIRP irp)
{
    // Read before the completion below, after which the stack location may no longer exist.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR count = 0;
    // Opening and closing the file send requests to this device too; those complete with a count
    // of 0.
    if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        count = sp->Parameters.DeviceIoControl.OutputBufferLength;
        if (WritesTheOutput)
            RtlZeroMemory(irp->AssociatedIrp.SystemBuffer, count);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    // For a buffered request this is how many bytes go back to the program from the system buffer.
    // Input and output share that buffer: the program sends 4 bytes and asks for 32, so unless the
    // driver writes it, everything from byte 4 on was written by nobody.
    irp->IoStatus.Information = count;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void ProgramAsksForOutput(Rig& rig)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\VfOut"));
    IoCreateDevice(rig.broken, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
    g_spare->Flags |= DO_BUFFERED_IO;
    g_spare->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb{};
    standin::io::OpenFile(u"\\Device\\VfOut", true, GENERIC_READ, 0, FILE_OPEN, 0, UserMode, &file, &iosb);
    const ULONG input = 0x12345678;
    UCHAR output[32];
    standin::io::DeviceControl(file, IoctlBuffered, &input, sizeof input, output, sizeof output, UserMode, &iosb);
    // The file is closed before the device is deleted, so no open file holds on to the device.
    standin::io::CloseHandle(file);
    IoDeleteDevice(std::exchange(g_spare, nullptr));
}

// ---- how some rows send

void SendAndFinish(Rig& rig, UCHAR major, UCHAR minor = 0)
{
    rig.Send(major, minor);
    rig.Finish();
}

void ThreadedRequest(Rig& rig)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IoctlAny, rig.top, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    IoCallDriver(rig.top, irp);
    // This request is not in the rig's irp, so Finish only completes what the driver stashed. It
    // has to come before the wait, which would otherwise be for a request that nobody is going to
    // complete.
    rig.Finish();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Nothing keeps such a request when it comes back, unlike one from Send, so its first completion
// is final.
void ManagersRequest(Rig& rig)
{
    standin::io::SendSynchronousRequest(rig.top, STATUS_NOT_SUPPORTED, [](PIO_STACK_LOCATION sp) {
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IoctlAny;
    });
}

void PowerRequest(Rig& rig) { SendAndFinish(rig, IRP_MJ_POWER, IRP_MN_SET_POWER); }
void BusInformationQuery(Rig& rig) { SendAndFinish(rig, IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION); }
void WmiRequest(Rig& rig) { SendAndFinish(rig, IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA); }
void UnknownPnpMinor(Rig& rig) { SendAndFinish(rig, IRP_MJ_PNP, 0x7F); }
void CapabilitiesQuery(Rig& rig) { SendAndFinish(rig, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES); }
void Nothing(Rig&) {}
void RemoveRequest(Rig& rig) { SendAndFinish(rig, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE); }

void OutlivesTheAge(Rig& rig)
{
    rig.Send(IRP_MJ_DEVICE_CONTROL);
    rig.m->Sleep(HungAfterMs + 2000);
    rig.Finish();
}

NTSTATUS NTAPI KeepsWhatComesBack(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    g_stash = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Its completion routine keeps the request: the driver holds it as it unloads.
NTSTATUS NTAPI KeepsTheRequestBack(PDEVICE_OBJECT, PIRP irp)
{
    // The bottom completes at once, and the completion routine keeps the request in g_stash. It is
    // then held by this driver and marked pending, without the bottom having any part in it.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, KeepsWhatComesBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(g_lower, irp);
    return STATUS_PENDING;
}

void UnloadsWithARequestPending(Rig& rig)
{
    // There is no Finish before the unload: the request must still be out when the driver goes.
    // Rig::Down completes it afterwards from g_stash.
    rig.Send(IRP_MJ_DEVICE_CONTROL);
    rig.UnloadBroken();
}

void UnloadsWithItsThreadRunning(Rig& rig)
{
    // The request is taken back first, so that only the thread is left over at the unload.
    SendAndFinish(rig, IRP_MJ_DEVICE_CONTROL);
    rig.UnloadBroken();
}

// ---- the table

const Row kRows[] = {
    // the dispatch-return protocol, on every kind of request
    {.label = "returns without completing", .check = "dispatch-not-completed", .dispatch = ReturnsWithoutCompleting},
    {.label = "a threaded request returned without completing", .check = "dispatch-not-completed",
     .dispatch = ReturnsWithoutCompleting, .provoke = ThreadedRequest},
    {.label = "a power request returned without completing", .check = "dispatch-not-completed",
     .containing = "IRP_MJ_POWER", .dispatch = ReturnsWithoutCompleting, .provoke = PowerRequest},
    {.label = "returns a status other than it completed with", .check = "status-mismatch",
     .dispatch = ReturnsOtherStatus},
    {.label = "returns success while the lower driver pended", .check = "dispatch-lower-pended",
     .dispatch = IgnoresLowerPending, .bottomPends = true},
    // ownership
    {.label = "completes a request the lower driver holds", .check = "irp-not-owner",
     .containing = "'vfbottom' holds it", .dispatch = CompletesWhatTheLowerHolds, .bottomPends = true},
    {.label = "sends a request down twice", .check = "irp-sent-twice",
     .containing = "which it sent before at tests/io/verifier_test.cpp:", .dispatch = SendsTwice, .bottomPends = true},
    {.label = "skips and sends a request down twice", .check = "irp-sent-twice", .containing = "'vfbottom' holds",
     .dispatch = SkipsAndSendsTwice, .bottomPends = true},
    {.label = "completes a request of the I/O manager twice: both sites named", .check = "double-completion",
     .containing = "it was completed at tests/io/verifier_test.cpp:", .dispatch = CompletesTwice,
     .provoke = ManagersRequest},
    {.label = "completes on another thread while the walk runs its routine", .check = "double-completion",
     .containing = "which did not keep it",
     .dispatch = CompletesOnAThreadWhileItsRoutineRuns<STATUS_SUCCESS>},
    {.label = "completes twice a request its creator keeps again", .check = "double-completion",
     .containing = "which it completed before at tests/io/verifier_test.cpp:", .dispatch = CompletesTwice},
    {.label = "the creator marks its request pending", .check = "irp-mark-above-top", .bottomPends = true,
     .creatorMarks = true},
    // stack locations and routines
    {.label = "copies to the next location at the last one", .check = "irp-stack-overrun",
     .containing = "below its last", .dispatch = CopiesAtTheLastLocation, .handlesSpare = true},
    {.label = "marks pending after a skip at the top", .check = "irp-mark-after-skip", .dispatch = MarksAfterASkip,
     .bottomPends = true},
    {.label = "passes down with its cancel routine set", .check = "call-cancel-routine-set",
     .dispatch = PassesDownWithItsCancelRoutine, .bottomPends = true},
    {.label = "sets a cancel routine on what the lower driver holds", .check = "cancel-routine-not-holder",
     .containing = "by driver 'vfbroken'", .dispatch = SetsACancelRoutineAfterPassingDown, .bottomPends = true},
    {.label = "skips after setting its completion routine", .check = "completion-routine-skipped",
     .containing = "it will never run at tests/io/verifier_test.cpp:", .dispatch = SkipsAfterSettingItsRoutine},
    {.label = "copies its location whole with the routine above", .check = "completion-routine-copied",
     .dispatch = CopiesItsLocationWhole},
    {.label = "sends its own request with a routine only on success", .check = "driver-irp-routine-partial",
     .dispatch = SendsOwnRequest<IRP_MJ_DEVICE_CONTROL, 0, STATUS_SUCCESS, TRUE, FALSE, FALSE>},
    {.label = "a routine sets the event of its threaded request", .check = "completion-routine-set-user-event",
     .containing = "by driver 'vfbroken'", .dispatch = SendsAThreadedRequest<true>},
    {.label = "a cancel routine that completes with success", .check = "cancel-status",
     .containing = "Information 5", .dispatch = PendsWithABadCancelRoutine},
    {.label = "sends past a filter attached above", .check = "call-past-attached",
     .containing = "IoGetAttachedDeviceReference) at 0x", .dispatch = SendsPastAFilter},
    // devices and Plug and Play
    {.label = "sends a Plug and Play request without STATUS_NOT_SUPPORTED", .check = "pnp-status-not-initialised",
     .dispatch = SendsOwnRequest<IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, TRUE, TRUE, TRUE>},
    {.label = "fails a Plug and Play request it should pass down", .check = "pnp-not-passed-down",
     .containing = "IRP_MN_QUERY_BUS_INFORMATION", .dispatch = CompletesUnknownMinor, .provoke = BusInformationQuery},
    {.label = "passes WMI down at DISPATCH_LEVEL", .check = "pnp-irql", .containing = "WMI",
     .dispatch = PassesPnpDownAtDispatchLevel, .provoke = WmiRequest},
    {.label = "sends to a deleted device", .check = "call-delete-pending", .dispatch = SendsToADeletedDevice},
    {.label = "dereferences a deleted device", .check = "object-reference", .containing = "already released",
     .dispatch = DereferencesADeletedDevice},
    {.label = "dereferences a device it has not deleted", .check = "object-reference", .containing = "not deleted",
     .dispatch = DereferencesAnUndeletedDevice},
    {.label = "deletes a device twice after its memory was reused", .check = "device-invalid",
     .containing = "already deleted", .dispatch = DeletesTwiceAfterReuse},
    {.label = "deletes a device with a request pending in it", .check = "device-deleted-pending",
     .dispatch = DeletesADeviceWithARequestPending, .handlesSpare = true},
    {.label = "attaches onto a device being deleted", .check = "device-attach", .containing = "being deleted",
     .dispatch = AttachesOntoADeletedDevice},
    {.label = "unloaded while a request is pending in it", .check = "unload-pending-request", .containing = "0xCE",
     .dispatch = KeepsTheRequestBack, .provoke = UnloadsWithARequestPending},
    {.label = "a remove that leaves the device object", .check = "remove-left-device",
     .containing = "still attached and undeleted", .provoke = RemoveRequest},
    {.label = "completes an unknown Plug and Play minor", .check = "unknown-minor-completed",
     .dispatch = CompletesUnknownMinor, .provoke = UnknownPnpMinor},
    {.label = "passes a failed request down", .check = "failed-request-passed-down",
     .dispatch = PassesDownAFailure, .provoke = CapabilitiesQuery},
    {.label = "passes Plug and Play down at DISPATCH_LEVEL", .check = "pnp-irql",
     .dispatch = PassesPnpDownAtDispatchLevel, .provoke = CapabilitiesQuery},
    {.label = "AddDevice does not copy the flags of the device below", .check = "device-flags",
     .containing = "DO_POWER_PAGABLE", .addDevice = ForgetsTheFlags, .provoke = Nothing},
    {.label = "AddDevice sets both I/O methods", .check = "device-flags", .containing = "both",
     .addDevice = SetsBothIoMethods, .provoke = Nothing},
    {.label = "no Plug and Play, power or WMI entries", .check = "dispatch-entry-missing", .noPnpEntries = true,
     .provoke = Nothing},
    // IRQL and spin locks
    {.label = "a poll above DISPATCH_LEVEL", .check = "wait-irql", .containing = "zero time-out",
     .dispatch = AtIrql<HIGH_LEVEL, PollAnEvent>},
    {.label = "KeDelayExecutionThread at DISPATCH_LEVEL", .check = "wait-irql", .containing = "KeDelayExecutionThread",
     .dispatch = AtIrql<DISPATCH_LEVEL, DelayNoTime>},
    {.label = "IoDeleteDevice at DISPATCH_LEVEL", .check = "irql", .containing = "IoDeleteDevice",
     .dispatch = WithSpareAtIrql<DISPATCH_LEVEL, DeleteTheSpare>},
    {.label = "IoFreeIrp above DISPATCH_LEVEL", .check = "irql", .containing = "IoFreeIrp",
     .dispatch = WithRequestAtIrql<HIGH_LEVEL, FreeARequest>},
    {.label = "KeClearEvent above DISPATCH_LEVEL", .check = "irql", .containing = "KeClearEvent",
     .dispatch = AtIrql<HIGH_LEVEL, ClearAnEvent>},
    {.label = "KeReadStateEvent above DISPATCH_LEVEL", .check = "irql", .containing = "KeReadStateEvent",
     .dispatch = AtIrql<HIGH_LEVEL, ReadAnEvent>},
    {.label = "IoCallDriver under a spin lock", .check = "call-under-spin-lock", .dispatch = CallsUnderSpinLock,
     .bottomPends = true},
    {.label = "two spin locks taken in both orders", .check = "lock-order", .dispatch = TakesLocksInBothOrders},
    // events, handles and names
    {.label = "initialises an event a thread waits for", .check = "event-reinitialised",
     .dispatch = InitialisesAWaitedEvent},
    {.label = "references a closed handle", .check = "handle-invalid", .containing = "ObReferenceObjectByHandle",
     .dispatch = ReferencesAClosedHandle},
    {.label = "opens a name longer than its maximum", .check = "string-invalid", .dispatch = OpensWithABadName<20, 10>},
    {.label = "opens a name of odd length", .check = "string-invalid", .dispatch = OpensWithABadName<9, 22>},
    // pool and statuses
    {.label = "a zero-byte allocation", .check = "pool-zero-size", .dispatch = AllocatesZeroBytes},
    {.label = "a write before the start of a block", .check = "pool-overrun", .containing = "before its start",
     .dispatch = WritesBeforeItsBlock},
    {.label = "completes with status 0xFFFFFFFF", .check = "completion-status-invalid",
     .dispatch = CompletesWithAllOnes},
    {.label = "hands a program output it never wrote", .check = "output-unwritten", .containing = "from byte 4",
     .dispatch = AnswersWithItsWholeOutput<false>, .handlesSpare = true, .provoke = ProgramAsksForOutput},
    // unload and hangs
    {.label = "a system thread still running after unload", .check = "thread-after-unload",
     .dispatch = StartsAThread, .provoke = UnloadsWithItsThreadRunning},
    {.label = "a request pending past the set age", .check = "irp-hung",
     .containing = "IRP_MJ_DEVICE_CONTROL), minor function 0 has been in a driver 'vfbroken'", .dispatch = PendsForever,
     .provoke = OutlivesTheAge},
};

// A row's label as a test name.
std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    // The test framework accepts only letters, digits and underscores in a name, so "a zero-byte
    // allocation" becomes "a_zero_byte_allocation". The cast below is needed because isalnum is
    // undefined for negative characters.
    std::string name;
    for (const char* c = info.param.label; *c; c++)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

class VerifierRowTest : public VerifierTest, public ::testing::WithParamInterface<Row> {
protected:
    // The row's driver under the rig, and what the row does with it.
    void Play(const Row& row)
    {
        // Leaves the rig up: the test looks at the findings first and calls Down itself.
        rig.Up(M(), row);
        if (row.provoke)
            row.provoke(rig);
        else
            SendAndFinish(rig, IRP_MJ_DEVICE_CONTROL);
    }
};

TEST_P(VerifierRowTest, BrokenDriverIsCaught)
{
    const Row& row = GetParam();
    AllowFinding(row.check);
    Play(row);
    // Checked before Down, so the misuse must have been caught while the row played out and not
    // while the rig was taken apart.
    EXPECT_TRUE(TookFinding(row.check, row.containing));
    rig.Down();
}

INSTANTIATE_TEST_SUITE_P(Checks, VerifierRowTest, ::testing::ValuesIn(kRows),
                         RowName);

// ---- the correct use beside the checks where a false report is plausible: no finding at all

const Row kCleanRows[] = {
    {.label = "sets its completion routine and passes down", .check = "", .dispatch = SetsItsRoutineAndPassesDown},
    {.label = "sends its own request with a routine on every outcome", .check = "",
     .dispatch = SendsOwnRequest<IRP_MJ_DEVICE_CONTROL, 0, STATUS_SUCCESS, TRUE, TRUE, TRUE>},
    {.label = "sends a Plug and Play request of its own", .check = "",
     .dispatch = SendsOwnRequest<IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED, TRUE, TRUE, TRUE>},
    {.label = "passes a Plug and Play request down", .check = "", .provoke = BusInformationQuery},
    {.label = "passes WMI down", .check = "", .provoke = WmiRequest},
    {.label = "marks pending and passes down", .check = "", .dispatch = MarksPendingAndPassesDown,
     .bottomPends = true},
    {.label = "a cancel routine that completes as cancelled", .check = "", .dispatch = PendsWithAGoodCancelRoutine},
    {.label = "completes on its thread what its routine keeps", .check = "",
     .dispatch = CompletesOnAThreadWhileItsRoutineRuns<STATUS_MORE_PROCESSING_REQUIRED>},
    {.label = "a routine sets its own event for a threaded request", .check = "",
     .dispatch = SendsAThreadedRequest<false>},
    {.label = "hands a program the output it wrote", .check = "", .dispatch = AnswersWithItsWholeOutput<true>,
     .handlesSpare = true, .provoke = ProgramAsksForOutput},
};

// A suite of its own, so that the clean rows run only through the test below; instantiated on
// VerifierRowTest they would be expected to provoke a finding.
class VerifierCleanRowTest : public VerifierRowTest {};

TEST_P(VerifierCleanRowTest, CorrectDriverIsNotReported)
{
    // No AllowFinding comes before this, since a correct driver must provoke none.
    Play(GetParam());
    rig.Down();
}

INSTANTIATE_TEST_SUITE_P(Clean, VerifierCleanRowTest, ::testing::ValuesIn(kCleanRows),
                         RowName);

// ---- fault injection

// Which routines failed in the last request to CallsEveryRoutine.
enum : unsigned { FailedIrp = 1, FailedThreaded = 2, FailedThread = 4, FailedReference = 8, FailedCreate = 16 };
// Bits of the enum above, cleared at the start of each request, so that the value tells about the
// latest one only.
unsigned g_failed = 0;

// One call site each of the routines a driver must expect to fail, ObReferenceObjectByHandle
// only once a thread was made.  The reference is tried twice from its one site, so that the
// thread is waited for even when its first reference failed.
NTSTATUS NTAPI CallsEveryRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    g_failed = 0;
    if (PIRP own = IoAllocateIrp(1, FALSE))
        IoFreeIrp(own);
    else
        g_failed |= FailedIrp;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    if (PIRP threaded = IoBuildDeviceIoControlRequest(IoctlAny, g_lower, nullptr, 0, nullptr, 0, FALSE, &done, &iosb)) {
        IoCallDriver(g_lower, threaded);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else {
        g_failed |= FailedThreaded;
    }

    HANDLE handle = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, EndsAtOnce, nullptr))) {
        PVOID thread = nullptr;
        // Starts as a failure so that the loop runs at least once. One failed attempt sets the
        // flag and the second then succeeds, so FailedReference can be reported although the
        // thread was referenced in the end.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        for (int attempt = 0; attempt < 2 && !NT_SUCCESS(status); attempt++) {
            status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
            if (!NT_SUCCESS(status))
                g_failed |= FailedReference;
        }
        ZwClose(handle);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    } else {
        g_failed |= FailedThread;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\VfNamed"));
    // Made by the first request only, and kept until FaultTest::TearDown. The open below sends its
    // requests to this device, where BrokenDispatch completes them with success.
    if (!g_spare) {
        IoCreateDevice(device->DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_spare);
        g_spare->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE file = nullptr;
    if (NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0)))
        ZwClose(file);
    else
        g_failed |= FailedCreate;
    return Complete(irp, STATUS_SUCCESS);
}

// At namespace scope because g_row points to it for as long as the rig is up, well beyond the
// SetUp that passes it.
const Row kEveryRoutine = {.label = "calls every routine", .check = "", .dispatch = CallsEveryRoutine};

class FaultTest : public VerifierTest {
protected:
    void SetUp() override
    {
        VerifierTest::SetUp();
        rig.Up(M(), kEveryRoutine);
        // A first request without a plan makes the named device the file is opened on, so that
        // its IoCreateDevice is no call site of the plans below.
        EXPECT_EQ(Request(), 0u);
    }
    void TearDown() override
    {
        // The plan goes first, so that nothing called while taking down is made to fail. The spare
        // is deleted before Down, which unloads its driver and clears the pointer.
        M().ClearFaults();
        if (g_spare)
            IoDeleteDevice(g_spare);
        rig.Down();
        VerifierTest::TearDown();
    }
    unsigned Request()
    {
        SendAndFinish(rig, IRP_MJ_DEVICE_CONTROL);
        return g_failed;
    }
};

TEST_F(FaultTest, PlanFailsTheCountedCallsOfTheRoutinesItNames)
{
    // Each request calls IoAllocateIrp, IoBuildDeviceIoControlRequest, PsCreateSystemThread and
    // later ZwCreateFile. In the second case the counted calls are thread 1, file 2, thread 3,
    // file 4, so the file fails in both requests. In the third, call 3 is the thread, and nothing
    // fails after it.
    struct {
        const char* label;
        standin::FaultPlan plan;
        unsigned first, second;     // what failed in two requests in turn
    } const cases[] = {
        {"the first IoAllocateIrp", {.routines = {"IoAllocateIrp"}, .failNth = 1}, FailedIrp, 0},
        {"every second thread or file", {.routines = {"PsCreateSystemThread", "ZwCreateFile"}, .failEveryNth = 2},
         FailedCreate, FailedCreate},
        {"the third counted call of any", {.failNth = 3}, FailedThread, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case's numbers count from a fresh start, so setting a plan must begin the count
        // again.
        M().SetFaults(c.plan);
        EXPECT_EQ(Request(), c.first);
        EXPECT_EQ(Request(), c.second);
    }
}

TEST_F(FaultTest, SystematicModeFailsEverySiteOnceAndReplaysEachAlone)
{
    M().SetFaults({.systematic = true});
    // Each site fails the first time it is reached. With the thread failed, the reference is not
    // reached until the second request, where the first attempt fails and the second succeeds. By
    // the third request every site has had its failure.
    EXPECT_EQ(Request(), FailedIrp | FailedThreaded | FailedThread | FailedCreate);
    EXPECT_EQ(Request(), unsigned(FailedReference));
    EXPECT_EQ(Request(), 0u);
    std::vector<standin::FaultSite> sites = M().FaultSites();
    std::vector<std::string> routines;
    for (const standin::FaultSite& site : sites) {
        routines.push_back(site.routine);
        EXPECT_TRUE(site.failed) << site.routine;
        EXPECT_EQ(site.driver, "vfbroken");
        EXPECT_EQ(site.site.rfind("tests/io/verifier_test.cpp:", 0), 0u) << site.site;
    }
    // The order is that of first reach: the reference comes last, since it was reached only in the
    // second request. The table of single failures below follows this order index by index.
    EXPECT_EQ(routines, (std::vector<std::string>{"IoAllocateIrp", "IoBuildDeviceIoControlRequest",
                                                  "PsCreateSystemThread", "ZwCreateFile", "ObReferenceObjectByHandle"}));

    const unsigned alone[] = {FailedIrp, FailedThreaded, FailedThread, FailedCreate, FailedReference};
    for (size_t i = 0; i < sites.size(); i++) {
        SCOPED_TRACE(sites[i].routine);
        // A replayed site fails once only, which is why the second request under the same plan
        // reports nothing.
        M().SetFaults({.failSites = {sites[i]}});
        EXPECT_EQ(Request(), alone[i]);
        EXPECT_EQ(Request(), 0u);
    }
}
// ---- the stand-in stays sound where a broken driver used to lead it astray

NTSTATUS NTAPI PowerReturnsEarly(PDEVICE_OBJECT, PIRP irp)
{
    // Lets the next power request start, yet returns success with this one neither completed nor
    // marked pending.
    PoStartNextPowerIrp(irp);
    g_stash = irp;
    return STATUS_SUCCESS;
}

TEST_F(VerifierTest, PowerManagerWaitsForARequestReturnedWithoutItsCompletion)
{
    AllowFinding("dispatch-not-completed");
    const Row row = {.label = "power returns early", .check = "", .dispatch = PowerReturnsEarly};
    rig.Up(M(), row);
    standin::PnpManager& pnp = standin::PnpManager::Attach(M());
    IO_STATUS_BLOCK result{};
    // SendPower does not return until the request completes, so it needs a thread of its own. The
    // thread writes to locals of this test and must be joined before they go.
    standin::Thread power = M().StartThread("power", [&] {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        result = pnp.SendPower(rig.pdo, IRP_MN_SET_POWER, DevicePowerState, state);
    });
    // Waits until the driver has the request; before that there would be nothing to complete.
    while (!g_stash.load())
        M().Sleep(1);
    M().Sleep(1000);            // the manager still waits, its request still valid
    Complete(g_stash.exchange(nullptr), STATUS_SUCCESS);
    power.Join();
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_TRUE(TookFinding("dispatch-not-completed", "IRP_MJ_POWER"));
    rig.Down();
}

NTSTATUS NTAPI KeepsARequest(PDEVICE_OBJECT, PIRP irp)
{
    g_kept = IoAllocateIrp(1, FALSE);
    return Complete(irp, STATUS_SUCCESS);
}

TEST_F(VerifierTest, RequestFreedAfterItsAllocatorUnloadedTouchesNothingOfTheDriver)
{
    AllowFinding("irp-leak");
    const Row row = {.label = "keeps a request", .check = "", .dispatch = KeepsARequest};
    rig.Up(M(), row);
    SendAndFinish(rig, IRP_MJ_DEVICE_CONTROL);
    // Unloaded with the request still allocated: the leak is reported here, and the free below
    // then comes after its allocator has gone.
    rig.UnloadBroken();
    EXPECT_TRUE(TookFinding("irp-leak", "'vfbroken'"));
    IoFreeIrp(std::exchange(g_kept, nullptr));     // the driver's record has gone: the sanitizer watches
    rig.Down();
}

TEST_F(VerifierTest, OrphanedThreadedRequestWritesNothingOfItsEndedThread)
{
    AllowFinding("irp-hung-at-thread-end");
    AllowFinding("irp-hung");
    const Row row = {.label = "pends forever", .check = "", .dispatch = PendsForever};
    rig.Up(M(), row);
    // A value that nothing in this test completes a request with, so any write to the status block
    // shows.
    constexpr NTSTATUS Untouched = STATUS_ALERTED;
    IO_STATUS_BLOCK iosb{};
    iosb.Status = Untouched;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Sends without waiting and ends. The status block and the event belong to the test, not to
    // the thread, so a late write would be seen by the checks below instead of landing in a stack
    // that is gone.
    standin::Thread issuer = M().StartThread("issuer", [&] {
        IoCallDriver(rig.top, IoBuildDeviceIoControlRequest(IoctlAny, rig.top, nullptr, 0, nullptr, 0, FALSE, &event,
                                                            &iosb));
    });
    issuer.Join();              // its request was cancelled in vain, then left to finish as an orphan
    EXPECT_TRUE(TookFinding("irp-hung-at-thread-end"));
    // Completes the request long after its thread ended. The block must keep its old status and
    // the event must stay unset.
    Complete(g_stash.exchange(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, Untouched);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    rig.Down();
}
// ---- a hang names the request a thread waits for

class VerifierDeathTest : public VerifierTest {};

TEST_F(VerifierDeathTest, DeadlockNamesTheRequestTheThreadWaitsFor)
{
    const Row row = {.label = "pends forever", .check = "", .dispatch = PendsForever};
    // The statement runs in a child process, which ends with the report, so the rig is never up in
    // this one and needs no Down. The waiting thread is the only one that could go on, and nobody
    // is left to complete the request.
    EXPECT_DEATH({
        rig.Up(M(), row);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        IoCallDriver(rig.top, IoBuildDeviceIoControlRequest(IoctlAny, rig.top, nullptr, 0, nullptr, 0, FALSE, &done,
                                                            &iosb));
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }, "deadlock.*thread 'main'.*waits for notification event.*for request .* \\(IRP_MJ_DEVICE_CONTROL\\).* 'vfbroken'");
}

// ---- what a departed driver leaves

PVOID g_leftBlock = nullptr;
standin::DriverIdentity* g_loadedAs = nullptr;  // the record the latest DriverEntry ran under

NTSTATUS NTAPI EntryOnly(PDRIVER_OBJECT, PUNICODE_STRING)
{
    // Taken while the entry point runs, when the driver being loaded is the current one. The test
    // compares these pointers to see whether two loads shared a record.
    g_loadedAs = standin::CurrentDriver();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI EntryLeavesABlock(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    g_leftBlock = ExAllocatePoolWithTag(NonPagedPool, 8, Tag);
    return EntryOnly(driver, path);
}

// Each arrival of a device loads its driver anew: a driver that unloaded leaving nothing hands its
// record to the next load, one that left something keeps it for the reports that name it.
TEST_F(VerifierTest, DriverLoadedAgainReusesTheRecordOfACleanUnload)
{
    M().UnloadDriver(M().LoadDriver(u"vfagain", EntryOnly));
    standin::DriverIdentity* first = g_loadedAs;
    M().UnloadDriver(M().LoadDriver(u"vfagain", EntryOnly));
    EXPECT_EQ(g_loadedAs, first);

    AllowFinding("pool-leak");
    M().UnloadDriver(M().LoadDriver(u"vfleaves", EntryLeavesABlock));
    EXPECT_TRUE(TookFinding("pool-leak", "'vfleaves'"));
    standin::DriverIdentity* leaked = g_loadedAs;
    // Loaded while the block is still allocated, so the record that the leak names is in use and
    // the new load has to get another. The block is freed only after the comparison.
    PDRIVER_OBJECT again = M().LoadDriver(u"vfleaves", EntryOnly);
    EXPECT_NE(g_loadedAs, leaked);
    ExFreePool(std::exchange(g_leftBlock, nullptr));
    M().UnloadDriver(again);
}

// ---- a touch after free, caught in both builds

ULONG Touch(const void* freed) { return *static_cast<const volatile ULONG*>(freed); }

TEST_F(VerifierTest, FreedRequestsAndPoolArePoisonedForEveryTouch)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    void* block = ExAllocatePoolWithTag(NonPagedPool, 16, Tag);
    ExFreePool(block);
    // Both addresses belong to memory already freed above; the loop reads them on purpose.
    const struct {
        const char* label;
        const void* freed;
    } cases[] = {
        {"a freed request", &irp->IoStatus.Status},
        {"a freed pool block", block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
#if defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer the read itself ends the process, so it has to happen in a
        // child.
        EXPECT_DEATH(Touch(c.freed), "use-after-poison");
#else
        // Touch reads 4 bytes, each holding the fill 0xDF.
        EXPECT_EQ(Touch(c.freed), 0xDFDFDFDFu);     // the fill, never what the memory held
#endif
    }
}
}  // namespace
