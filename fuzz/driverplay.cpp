// driverplay.cpp - a driver whose every move the input makes, over a bottom driver that completes
// at once or pends until cancelled.
//
// Each input boots a machine of its own, loads the two drivers, attaches the played driver's
// device over the bottom's, and sends it requests; the played driver's dispatch routine reads
// from the input what to do with each: complete it (with any status, once or again), pass it
// down (skipped, copied, with or without a completion routine), pend it, keep it, set cancel
// routines; and between those, calls on requests of its own, events, spin locks, the IRQL, pool,
// spare devices, object references and handles, with plausible and broken arguments.  Whatever
// it does, the machine must take the call or report a finding that names the check, and go on:
// no crash, no hang, no report of the sanitizers from the machine's own code.  The machine is
// shut down at the end of each input, which reports what the driver left behind.
//
// The misuses the platform answers with a stop (a request completed past its top or sent past
// its last stack location, an IRQL "raised" below the current one) are left out: a stop ends
// the process, and the fuzzer with it.
#include "fuzzinput.h"
#include "targets.h"

#include <wdm.h>

#include <platform/machine.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace dfufuzz {

namespace {

constexpr ULONG kTag = 0x79616C50;                // "Play"
constexpr ULONG kIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr size_t kSlots = 4;
constexpr size_t kMaxRequests = 8;
constexpr size_t kMaxMoves = 24;                // per dispatch
const LARGE_INTEGER kZero{};

// What a completion routine of the played driver does, chosen when it is set: let the completion
// go on, or stop it (and so keep a request it must complete again, which it never does).
enum class Back : uintptr_t { Continue, Stop };

struct Own {                    // a request of the played driver's own
    PIRP  irp = nullptr;
    bool  freed = false;        // the pointer stays, for a second free
    bool  out = false;          // sent and not yet back
    KEVENT back;
};

struct Threaded {               // a threaded request built with IoBuildDeviceIoControlRequest
    KEVENT          done;
    IO_STATUS_BLOCK iosb;
    bool            out = false;
};

struct Play {
    FuzzInput*     in = nullptr;
    PDRIVER_OBJECT bottom = nullptr, played = nullptr;
    PDEVICE_OBJECT lower = nullptr, top = nullptr;
    bool           bottomPends = false;

    Own            own[kSlots];
    Threaded       threaded[kSlots];
    void*          pool[kSlots] = {};
    bool           poolFreed[kSlots] = {};
    KEVENT         events[kSlots];
    bool           eventReady[kSlots] = {};
    PDEVICE_OBJECT spare[kSlots] = {};
    bool           spareDeleted[kSlots] = {};
    LONG           spareRefs[kSlots] = {};
    HANDLE         handles[kSlots] = {};
    KSPIN_LOCK     lockA, lockB;
    PIRP           stash = nullptr;         // a request of the test the played driver kept
};
Play* g_play = nullptr;

// Whether a completion or a send of the request would be a stop rather than a finding.
bool CompletedPastItsTop(PIRP irp) { return irp->CurrentLocation > irp->StackCount; }
bool NoLocationLeft(PIRP irp) { return irp->CurrentLocation <= 1; }
// A location the platform's macros would write outside the request (the machine keeps one guard
// location at either end, which such a write reaches first).
bool PastTheGuards(PIRP irp) { return irp->CurrentLocation > irp->StackCount + 2; }

// ---- the bottom driver

VOID NTAPI BottomCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI BottomDispatch(PDEVICE_OBJECT, PIRP irp)
{
    if (!g_play->bottomPends) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, BottomCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

NTSTATUS NTAPI BottomEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driver->MajorFunction[major] = BottomDispatch;
    return STATUS_SUCCESS;
}

// ---- the played driver

NTSTATUS NTAPI PlayedCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return Back(uintptr_t(context)) == Back::Continue ? STATUS_SUCCESS : STATUS_MORE_PROCESSING_REQUIRED;
}

// A request of the driver's own comes back here: the slot's event says so.
NTSTATUS NTAPI OwnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* own = static_cast<Own*>(context);
    own->out = false;
    KeSetEvent(&own->back, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI PlayedCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (CompletedPastItsTop(irp))
        return;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS AnyStatus(FuzzInput& in)
{
    static const NTSTATUS kStatuses[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_NOT_SUPPORTED,
                                         STATUS_CANCELLED, STATUS_PENDING, NTSTATUS(0xFFFFFFFFu),
                                         STATUS_INSUFFICIENT_RESOURCES, STATUS_BUFFER_OVERFLOW};
    return kStatuses[in.Below(sizeof kStatuses / sizeof kStatuses[0])];
}

PIO_COMPLETION_ROUTINE AnyRoutine(FuzzInput& in, PVOID* context)
{
    *context = PVOID(uintptr_t(in.Below(4) ? Back::Continue : Back::Stop));
    return PlayedCompletion;
}

// Waits a moment of kernel time for an event; the bottom may hold what it waits for.
void WaitAMoment(PKEVENT event)
{
    LARGE_INTEGER moment;
    moment.QuadPart = -10 * 10000;
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &moment);
}

void Move(Play& p, FuzzInput& in, PIRP irp);

void MoveMarkPending(Play&, FuzzInput&, PIRP irp, size_t)
{
    if (!PastTheGuards(irp))
        IoMarkIrpPending(irp);
}

void MoveSetCompletionRoutine(Play&, FuzzInput& in, PIRP irp, size_t)
{
    PVOID context;
    PIO_COMPLETION_ROUTINE routine = AnyRoutine(in, &context);
    if (!PastTheGuards(irp) && irp->CurrentLocation >= 1)
        IoSetCompletionRoutine(irp, routine, context, in.Flag(), in.Flag(), in.Flag());
}

void MoveCopyToNext(Play&, FuzzInput&, PIRP irp, size_t)
{
    if (!PastTheGuards(irp) && irp->CurrentLocation >= 1)
        IoCopyCurrentIrpStackLocationToNext(irp);
}

void MoveSkipLocation(Play&, FuzzInput&, PIRP irp, size_t)
{
    if (irp->CurrentLocation <= irp->StackCount + 1)
        IoSkipCurrentIrpStackLocation(irp);
}

void MoveSetCancelRoutine(Play&, FuzzInput& in, PIRP irp, size_t)
{
    IoSetCancelRoutine(irp, in.Flag() ? PlayedCancel : nullptr);
}

// A completion before the one that ends the dispatch: a second one follows.
void MoveCompleteEarly(Play&, FuzzInput& in, PIRP irp, size_t)
{
    if (CompletedPastItsTop(irp))
        return;
    irp->IoStatus.Status = AnyStatus(in);
    irp->IoStatus.Information = in.Byte();
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void MoveAllocateOwn(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (!p.own[slot].irp || p.own[slot].freed) {
        p.own[slot] = {};
        p.own[slot].irp = IoAllocateIrp(CCHAR(in.Below(4)), FALSE);
        KeInitializeEvent(&p.own[slot].back, NotificationEvent, FALSE);
    }
}

void MoveFreeOwn(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.own[slot].irp && !p.own[slot].out && (!p.own[slot].freed || in.Below(4) == 0)) {
        IoFreeIrp(p.own[slot].irp);
        p.own[slot].freed = true;
    }
}

// A request of its own down the stack.
void MoveSendOwn(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (Own& own = p.own[slot]; own.irp && !own.freed && (!own.out || in.Below(4) == 0)) {
        if (own.irp->StackCount >= 1) {
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own.irp);
            next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = kIoctl;
            own.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            if (in.Below(4))
                IoSetCompletionRoutine(own.irp, OwnCompletion, &own, TRUE, TRUE, TRUE);
        }
        if (NoLocationLeft(own.irp))
            return;
        KeClearEvent(&own.back);
        own.out = true;
        IoCallDriver(p.lower, own.irp);
        if (in.Flag())
            WaitAMoment(&own.back);
    }
}

void MoveCancelOwn(Play& p, FuzzInput&, PIRP, size_t slot)
{
    if (p.own[slot].irp && !p.own[slot].freed)
        IoCancelIrp(p.own[slot].irp);
}

void MoveSendThreaded(Play& p, FuzzInput&, PIRP, size_t slot)
{
    if (Threaded& t = p.threaded[slot]; !t.out) {
        KeInitializeEvent(&t.done, NotificationEvent, FALSE);
        PIRP built = IoBuildDeviceIoControlRequest(kIoctl, p.lower, nullptr, 0, nullptr, 0, FALSE, &t.done, &t.iosb);
        if (built) {
            t.out = true;
            IoCallDriver(p.lower, built);
            WaitAMoment(&t.done);
            if (KeReadStateEvent(&t.done))
                t.out = false;
        }
    }
}

void MoveAllocatePool(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    static const POOL_TYPE kTypes[] = {NonPagedPool, PagedPool};
    static const size_t kSizes[] = {0, 1, 8, 100, 4096, 70000};
    if (!p.pool[slot] || p.poolFreed[slot]) {
        p.pool[slot] = ExAllocatePoolWithTag(kTypes[in.Below(2)], kSizes[in.Below(6)], in.Below(4) ? kTag : 0);
        p.poolFreed[slot] = false;
    }
}

void MoveFreePool(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.pool[slot] && (!p.poolFreed[slot] || in.Below(4) == 0)) {
        ExFreePool(p.pool[slot]);
        p.poolFreed[slot] = true;
    }
}

void MoveInitializeEvent(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (!p.eventReady[slot] || in.Below(4) == 0) {
        KeInitializeEvent(&p.events[slot], in.Flag() ? NotificationEvent : SynchronizationEvent, in.Flag());
        p.eventReady[slot] = true;
    }
}

void MoveTouchEvent(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.eventReady[slot]) {
        switch (in.Below(5)) {
        case 0: KeSetEvent(&p.events[slot], IO_NO_INCREMENT, FALSE); break;
        case 1: KeClearEvent(&p.events[slot]); break;
        case 2: KeResetEvent(&p.events[slot]); break;
        case 3: KeReadStateEvent(&p.events[slot]); break;
        default: KeWaitForSingleObject(&p.events[slot], Executive, KernelMode, FALSE, const_cast<PLARGE_INTEGER>(&kZero)); break;
        }
    }
}

// Two spin locks, in the order the input says, maybe at DISPATCH_LEVEL already.
void MoveTakeSpinLocks(Play& p, FuzzInput& in, PIRP, size_t)
{
    const bool aFirst = in.Flag();
    KIRQL old;
    KeAcquireSpinLock(aFirst ? &p.lockA : &p.lockB, &old);
    if (in.Flag()) {
        KeAcquireSpinLockAtDpcLevel(aFirst ? &p.lockB : &p.lockA);
        KeReleaseSpinLockFromDpcLevel(aFirst ? &p.lockB : &p.lockA);
    }
    KeReleaseSpinLock(aFirst ? &p.lockA : &p.lockB, old);
}

// The next move at a raised IRQL.
void MoveRaiseAndMove(Play& p, FuzzInput& in, PIRP irp, size_t)
{
    static const KIRQL kLevels[] = {APC_LEVEL, DISPATCH_LEVEL, HIGH_LEVEL};
    const KIRQL level = kLevels[in.Below(3)];
    if (level < KeGetCurrentIrql())
        return;
    KIRQL old;
    KeRaiseIrql(level, &old);
    Move(p, in, irp);
    KeLowerIrql(old);
}

void MoveCreateSpare(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (!p.spare[slot] || (p.spareDeleted[slot] && p.spareRefs[slot] == 0)) {
        p.spare[slot] = nullptr;
        p.spareDeleted[slot] = false;
        p.spareRefs[slot] = 0;
        IoCreateDevice(p.played, ULONG(in.Below(3) * 8), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &p.spare[slot]);
        if (p.spare[slot] && in.Flag())
            p.spare[slot]->Flags &= ~DO_DEVICE_INITIALIZING;
    }
}

void MoveDeleteSpare(Play& p, FuzzInput&, PIRP, size_t slot)
{
    if (p.spare[slot] && !p.spareDeleted[slot]) {
        IoDeleteDevice(p.spare[slot]);
        p.spareDeleted[slot] = true;
    }
}

void MoveReferenceSpare(Play& p, FuzzInput&, PIRP, size_t slot)
{
    if (p.spare[slot] && !p.spareDeleted[slot]) {
        ObReferenceObject(p.spare[slot]);
        p.spareRefs[slot]++;
    }
}

void MoveDereferenceSpare(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.spare[slot] && (p.spareRefs[slot] > 0 || (in.Below(4) == 0 && !p.spareDeleted[slot]))) {
        ObDereferenceObject(p.spare[slot]);     // IoDeleteDevice's reference is refused
        if (p.spareRefs[slot] > 0)
            p.spareRefs[slot]--;
    }
}

// A request to a spare device, deleted or not.
void MoveSendToSpare(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.spare[slot] && (!p.spareDeleted[slot] || p.spareRefs[slot] > 0)) {
        if (Own& own = p.own[in.Below(kSlots)]; own.irp && !own.freed && !own.out && !NoLocationLeft(own.irp)) {
            IoGetNextIrpStackLocation(own.irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(p.spare[slot], own.irp);
        }
    }
}

// An attachment of a spare over the stack, undone at once.
void MoveAttachSpare(Play& p, FuzzInput&, PIRP, size_t slot)
{
    if (p.spare[slot] && !p.spareDeleted[slot] && !p.spare[slot]->AttachedDevice) {
        if (PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(p.spare[slot], p.top))
            IoDetachDevice(below);
    }
}

// A handle, real or made up.
void MoveCloseHandle(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    if (p.handles[slot]) {
        ZwClose(std::exchange(p.handles[slot], nullptr));
    } else if (in.Below(4) == 0) {
        ZwClose(HANDLE(uintptr_t(in.Long())));
    }
}

void MoveReferenceHandle(Play& p, FuzzInput& in, PIRP, size_t slot)
{
    HANDLE handle = p.handles[slot] ? p.handles[slot] : HANDLE(uintptr_t(in.Long()));
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr)))
        ObDereferenceObject(object);
}

void MoveSetInformation(Play&, FuzzInput& in, PIRP irp, size_t)
{
    irp->IoStatus.Information = in.Long();
}

void MoveSetStatus(Play&, FuzzInput& in, PIRP irp, size_t)
{
    irp->IoStatus.Status = AnyStatus(in);
}

// One move that leaves the test's request where it is: the input picks the slot, then the move
// (the numbers past the table are moves that do nothing).
void Move(Play& p, FuzzInput& in, PIRP irp)
{
    using MoveRoutine = void (*)(Play&, FuzzInput&, PIRP, size_t);
    static const MoveRoutine kMoves[] = {
        MoveMarkPending, MoveSetCompletionRoutine, MoveCopyToNext, MoveSkipLocation,
        MoveSetCancelRoutine, MoveCompleteEarly, MoveAllocateOwn, MoveFreeOwn, MoveSendOwn,
        MoveCancelOwn, MoveSendThreaded, MoveAllocatePool, MoveFreePool, MoveInitializeEvent,
        MoveTouchEvent, MoveTakeSpinLocks, MoveRaiseAndMove, MoveCreateSpare, MoveDeleteSpare,
        MoveReferenceSpare, MoveDereferenceSpare, MoveSendToSpare, MoveAttachSpare,
        MoveCloseHandle, MoveReferenceHandle, MoveSetInformation, MoveSetStatus
    };
    const size_t slot = in.Below(kSlots);
    const size_t move = in.Below(29);
    if (move < sizeof kMoves / sizeof kMoves[0])
        kMoves[move](p, in, irp, slot);
}

// The dispatch ends: what the input says is done with the request, and returned.
NTSTATUS End(Play& p, FuzzInput& in, PIRP irp)
{
    if (CompletedPastItsTop(irp) || NoLocationLeft(irp))
        return STATUS_SUCCESS;      // what it did before was the end
    switch (in.Below(7)) {
    case 0: {
        const NTSTATUS status = AnyStatus(in);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = in.Below(4) ? 0 : in.Byte();
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return in.Below(4) ? status : AnyStatus(in);
    }
    case 1:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(p.lower, irp);
    case 2: {
        IoCopyCurrentIrpStackLocationToNext(irp);
        PVOID context;
        PIO_COMPLETION_ROUTINE routine = AnyRoutine(in, &context);
        IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
        const NTSTATUS status = IoCallDriver(p.lower, irp);
        return in.Below(4) ? status : AnyStatus(in);
    }
    case 3:
        if (!p.stash) {
            IoMarkIrpPending(irp);
            p.stash = irp;
            return STATUS_PENDING;
        }
        [[fallthrough]];
    case 4:
        if (!p.stash) {
            p.stash = irp;          // kept without being marked pending
            return AnyStatus(in);
        }
        [[fallthrough]];
    case 5:
        return IoCallDriver(p.lower, irp);   // down without a location of its own set
    default:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
}

NTSTATUS NTAPI PlayedDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Play& p = *g_play;
    if (device != p.top) {          // a spare
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    FuzzInput& in = *p.in;
    for (size_t n = in.Below(kMaxMoves); n && !in.Empty(); n--)
        Move(p, in, irp);
    return End(p, in, irp);
}

NTSTATUS NTAPI PlayedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driver->MajorFunction[major] = PlayedDispatch;
    return STATUS_SUCCESS;
}

// ---- the test's side: requests to the top of the stack

NTSTATUS NTAPI BackRoutine(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SendOne(Play& p, FuzzInput& in)
{
    static const UCHAR kMajors[] = {IRP_MJ_DEVICE_CONTROL, IRP_MJ_READ, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL,
                                    IRP_MJ_INTERNAL_DEVICE_CONTROL};
    static const UCHAR kPnpMinors[] = {IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_BUS_INFORMATION, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                       0x7F};
    PIRP irp = IoAllocateIrp(p.top->StackSize, FALSE);
    if (!irp)
        return;
    const UCHAR major = kMajors[in.Below(sizeof kMajors)];
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = major == IRP_MJ_PNP ? kPnpMinors[in.Below(sizeof kPnpMinors)] : 0;
    sp->Parameters.DeviceIoControl.IoControlCode = kIoctl;
    KEVENT back;
    KeInitializeEvent(&back, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, BackRoutine, &back, TRUE, TRUE, TRUE);
    IoCallDriver(p.top, irp);

    // What the played driver kept is completed, what the bottom holds cancelled; a request that
    // still does not come back is left to the tear-down's report.
    if (PIRP kept = std::exchange(p.stash, nullptr); kept && !CompletedPastItsTop(kept)) {
        kept->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(kept, IO_NO_INCREMENT);
    }
    WaitAMoment(&back);
    if (!KeReadStateEvent(&back)) {
        IoCancelIrp(irp);
        WaitAMoment(&back);
    }
    if (KeReadStateEvent(&back))
        IoFreeIrp(irp);
}

// Gives back what can be given back: the driver's own requests that came home, pool, devices.
void TidyUp(Play& p)
{
    for (Own& own : p.own) {
        if (own.irp && !own.freed && own.out) {
            IoCancelIrp(own.irp);
            WaitAMoment(&own.back);
        }
        if (own.irp && !own.freed && !own.out)
            IoFreeIrp(own.irp);
    }
    for (size_t i = 0; i < kSlots; i++) {
        if (p.pool[i] && !p.poolFreed[i])
            ExFreePool(p.pool[i]);
        if (p.handles[i])
            ZwClose(p.handles[i]);
        if (p.spare[i] && !p.spareDeleted[i])
            IoDeleteDevice(p.spare[i]);
        for (; p.spare[i] && p.spareRefs[i] > 0; p.spareRefs[i]--)
            ObDereferenceObject(p.spare[i]);
    }
}

}  // namespace

void FuzzDriverPlay(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    standin::MachineOptions options;
    options.hungRequestMs = 0;
    standin::Machine& m = standin::Machine::Boot(options);
    Play p;
    p.in = &in;
    p.bottomPends = in.Flag();
    g_play = &p;
    KeInitializeSpinLock(&p.lockA);
    KeInitializeSpinLock(&p.lockB);
    p.bottom = m.LoadDriver(u"fzbottom", BottomEntry);
    IoCreateDevice(p.bottom, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &p.lower);
    p.lower->Flags &= ~DO_DEVICE_INITIALIZING;
    p.played = m.LoadDriver(u"fzplayed", PlayedEntry);
    IoCreateDevice(p.played, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &p.top);
    IoAttachDeviceToDeviceStack(p.top, p.lower);
    p.top->Flags &= ~DO_DEVICE_INITIALIZING;

    for (size_t n = 1 + in.Below(kMaxRequests); n && !in.Empty(); n--) {
        SendOne(p, in);
        if (in.Below(8) == 0)
            p.bottomPends = !p.bottomPends;
    }
    TidyUp(p);
    IoDetachDevice(p.lower);
    IoDeleteDevice(p.top);
    m.UnloadDriver(p.played);
    IoDeleteDevice(p.lower);
    m.UnloadDriver(p.bottom);
    g_play = nullptr;
    // DFU_FUZZ_SHOW_FINDINGS=1 lists what the machine found, for a look at one input.
    const std::vector<standin::Finding> findings = m.Shutdown();
    if (getenv("DFU_FUZZ_SHOW_FINDINGS"))
        for (const standin::Finding& f : findings)
            fprintf(stderr, "finding %s: %s\n", f.check.c_str(), f.text.c_str());
}

}  // namespace dfufuzz
