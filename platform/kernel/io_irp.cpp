// io_irp.cpp - requests: allocation and release, IofCallDriver, the completion walk of
// IofCompleteRequest, cancellation, and the threaded requests of IoBuildDeviceIoControlRequest.
//
// No lock is taken on the path of a request.  A request's state and the frames working on it are
// atomics in its header; its memory stays while any frame (IofCallDriver, IofCompleteRequest,
// IoCancelIrp) works on it, even when its owner frees it meanwhile; freed requests rest in the
// machine's quarantine before their memory goes, so a late send, completion or cancel of one is
// reported and refused rather than corrupting memory.  A threaded request is freed as soon as its
// final completion is over, as the platform's completion in the issuing thread may free it at any
// moment from then on: a driver that may still touch it must keep it with a completion routine.
#include "kernel/io_private.h"
#include "kernel/irp_names.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace standin::io {

namespace {

std::atomic<RequestObserver*> g_observer{nullptr};

// ---- state word

constexpr uint32_t Word(IrpState state, uint32_t epoch) { return (epoch << 8) | uint32_t(state); }
constexpr IrpState StateIn(uint32_t word) { return IrpState(word & 0xFF); }
constexpr uint32_t EpochIn(uint32_t word) { return word >> 8; }

// Moves the request to `to` when its state is one that `allowed` accepts; the epoch counts the
// move.  Returns false (nothing changed) otherwise; *seen receives the word found.  A refusal
// stands only when the word has not moved while `allowed` looked: it may read more than the word
// (a completion routine running), and a walk that finishes meanwhile moves the word first.
template <class Allowed>
bool Transition(IrpHeader* h, Allowed allowed, IrpState to, uint32_t* seen)
{
    uint32_t word = h->stateWord.load();
    for (;;) {
        *seen = word;
        if (!allowed(StateIn(word))) {
            uint32_t again = h->stateWord.load();
            if (again == word)
                return false;
            word = again;
            continue;
        }
        uint32_t next = Word(to, EpochIn(word) + 1);
        if (h->stateWord.compare_exchange_weak(word, next)) {
            *seen = next;
            return true;
        }
    }
}

PIO_STACK_LOCATION FirstLocation(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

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

std::string Describe(PIRP irp, UCHAR major)
{
    return "request " + Hex(irp) + " (" + IrpMajorName(major) + ")";
}

// ---- memory: pins, release, quarantine

void Pin(IrpHeader* h) { h->pins.fetch_add(1); }

void Destroy(IrpHeader* h)
{
    h->magic = 0;
    h->~IrpHeader();
    ::operator delete(h);
}

void FreeMemory(IrpHeader* h)
{
    h->stateWord.store(Word(IrpState::Freed, EpochIn(h->stateWord.load()) + 1));
    IoState* io = IoIfRunning();
    if (io)
        io->liveIrps.fetch_sub(1);
    if (h->kind == IrpKind::Driver && h->owner)
        h->owner->liveIrps.fetch_sub(1);
    if (io)
        io->freed.Put(h);
    else
        Destroy(h);
}

// Pins a request unless its memory has gone to the quarantine (released with no frame on it):
// the test and the pin are one step, so a request never comes back from the quarantine.
bool TryPin(IrpHeader* h)
{
    uint32_t pins = h->pins.load();
    do {
        if (pins == IrpHeader::ReleasedBit)
            return false;
    } while (!h->pins.compare_exchange_weak(pins, pins + 1));
    return true;
}

void Unpin(IrpHeader* h)
{
    if (h->pins.fetch_sub(1) == (IrpHeader::ReleasedBit | 1))
        FreeMemory(h);
}

// No caller may touch the request any more: it is freed, or it is a threaded request whose final
// completion is over (the platform frees it from then on, at a moment of its own choosing).
bool Finished(const IrpHeader* h, IrpState state)
{
    return state == IrpState::Freed || (h->kind == IrpKind::Threaded && state == IrpState::Completed);
}

void ReportFinished(const IrpHeader* h, const char* routine)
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

void EnsureList(PKTHREAD thread)
{
    if (!thread->IrpList.Flink)
        InitializeListHead(&thread->IrpList);
}

// ---- the checks of IofCallDriver

void CheckPendingProtocol(IrpHeader* h, PIO_STACK_LOCATION sp, int level, NTSTATUS status,
                          PDRIVER_OBJECT driver, UCHAR major)
{
    PIRP irp = &h->irp;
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

// ---- final completion

void CopyBackOutput(IrpHeader* h)
{
    PIRP irp = &h->irp;
    if (h->copyBack && !NT_ERROR(irp->IoStatus.Status) && h->userOutput) {
        ULONG_PTR count = irp->IoStatus.Information;
        if (count > h->outputLength) {
            ReportFinding("information-overflow",
                          "request " + Hex(irp) + " completed with Information " +
                              std::to_string(count) + ", larger than its output buffer of " +
                              std::to_string(h->outputLength) + " bytes");
            count = h->outputLength;
        }
        if (count)
            memcpy(h->userOutput, h->systemBuffer, count);
    }
    if (h->systemBuffer) {
        ExFreePool(h->systemBuffer);
        h->systemBuffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
}

void FinalCompletion(IrpHeader* h, uint32_t walkWord, CCHAR boost)
{
    PIRP irp = &h->irp;
    uint32_t expected = walkWord;
    h->stateWord.compare_exchange_strong(expected, Word(IrpState::Completed, EpochIn(walkWord) + 1));
    switch (h->kind) {
    case IrpKind::Driver:
        ReportFinding("driver-irp-completed-to-top",
                      "request " + Hex(irp) + " allocated by driver '" +
                          (h->owner ? ToUtf8(h->owner->serviceName) : std::string("?")) +
                          "' reached the top of its stack: the allocating driver's completion "
                          "routine must stop it with STATUS_MORE_PROCESSING_REQUIRED and free it");
        break;
    case IrpKind::Threaded: {
        // The caller's status block first, then its event, then the request goes: a waiter woken
        // by the event finds the status written, and nothing of the request left to rely on.
        CopyBackOutput(h);
        PKEVENT event = irp->UserEvent;
        if (irp->UserIosb)
            *irp->UserIosb = irp->IoStatus;
        {
            std::lock_guard<std::mutex> guard(Io().threadListLock);
            RemoveEntryList(&irp->ThreadListEntry);
            InitializeListHead(&irp->ThreadListEntry);
        }
        if (event)
            KeSetEvent(event, boost, FALSE);
        ReleaseIrp(h);
        break;
    }
    case IrpKind::Synchronous:
        KeSetEvent(&h->done, boost, FALSE);
        break;
    }
}

// Runs the completion walk from the current location upward; returns when a routine keeps the
// request or the top is reached.
void Walk(IrpHeader* h, uint32_t walkWord, CCHAR boost)
{
    PIRP irp = &h->irp;
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
        int level = irp->CurrentLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;

        UCHAR control = sp->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        __atomic_store_n(&h->levels[level], uint8_t(LevelLeft | (irp->PendingReturned ? LevelMarkAtLeave : 0)),
                         __ATOMIC_SEQ_CST);
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        memset(sp, 0, sizeof *sp);
        bool atTop = irp->CurrentLocation > irp->StackCount;
        PIO_STACK_LOCATION above = irp->Tail.Overlay.CurrentStackLocation;

        if (!invoke) {
            if (irp->PendingReturned && !atTop)
                above->Control |= SL_PENDING_RETURNED;
            continue;
        }

        PDEVICE_OBJECT device = atTop ? nullptr : above->DeviceObject;
        DriverIdentity* who = device ? IdentityOf(device->DriverObject)
                                     : (h->owner ? h->owner->identity : nullptr);
        uint32_t before = h->stateWord.load();
        h->routinesRunning.fetch_add(1);
        KIRQL irql = CurrentIrql();
        NTSTATUS result;
        {
            DriverScope scope(who);
            result = routine(device, irp, context);
        }
        if (CurrentIrql() != irql)
            ReportFinding("irql-changed", "completion routine " + Hex((const void*)routine) + " of " +
                                              (who ? "driver '" + who->name + "'" : std::string("the allocator")) +
                                              " returned at IRQL " + std::to_string(CurrentIrql()) +
                                              ", called at " + std::to_string(irql));
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            // Held by the routine's driver, unless the routine already sent it on or completed it
            // anew (then the word has moved on and belongs to that).
            uint32_t expected = before;
            h->stateWord.compare_exchange_strong(expected, Word(IrpState::Held, EpochIn(before) + 1));
            h->routinesRunning.fetch_sub(1);
            return;
        }
        h->routinesRunning.fetch_sub(1);
        if (h->stateWord.load() != before) {
            ReportFinding("completion-routine-reused-request",
                          "completion routine " + Hex((const void*)routine) + " sent request " + Hex(irp) +
                              " on or completed it anew, then returned " + Hex(ULONG(result)) +
                              " instead of STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
        if (irp->PendingReturned && !atTop && !(above->Control & SL_PENDING_RETURNED))
            ReportFinding("pending-not-propagated",
                          "completion routine " + Hex((const void*)routine) +
                              (who ? " of driver '" + who->name + "'" : std::string()) + " saw PendingReturned on request " +
                              Hex(irp) + " and returned " + Hex(ULONG(result)) +
                              " without calling IoMarkIrpPending");
    }
    FinalCompletion(h, h->stateWord.load(), boost);
    (void)walkWord;
}

// ---- cancellation

// Sets the cancel flag and calls the cancel routine, if one is set, with the cancel spin lock held;
// true when there was one.  The caller pins the request.
BOOLEAN CancelPinned(IrpHeader* h)
{
    PIRP irp = &h->irp;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                                ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                : nullptr;
    {
        DriverScope scope(device ? IdentityOf(device->DriverObject) : nullptr);
        routine(device, irp);
    }
    if (Io().cancelOwner.load() == CurrentThread()) {
        ReportFinding("cancel-lock-kept", "the cancel routine of request " + Hex(irp) +
                                              " returned without releasing the cancel spin lock");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

// ---- the end of a thread

// The thread's threaded requests still pending, each pinned for the caller.  A final completion
// takes its request off the list under the same lock before it lets the request go, so none of
// these is freed until the caller unpins it.
std::vector<IrpHeader*> PinPending(IoState& io, PKTHREAD thread)
{
    std::vector<IrpHeader*> list;
    std::lock_guard<std::mutex> guard(io.threadListLock);
    for (PLIST_ENTRY e = thread->IrpList.Flink; e != &thread->IrpList; e = e->Flink) {
        IrpHeader* h = HeaderOf(CONTAINING_RECORD(e, IRP, ThreadListEntry));
        Pin(h);
        list.push_back(h);
    }
    return list;
}

bool AnyPending(IoState& io, PKTHREAD thread)
{
    std::lock_guard<std::mutex> guard(io.threadListLock);
    return !IsListEmpty(&thread->IrpList);
}

}  // namespace

// ---- header, allocation, release

const char* StateName(IrpState state)
{
    switch (state) {
    case IrpState::Allocated:  return "allocated";
    case IrpState::InDriver:   return "in a driver";
    case IrpState::Completing: return "completing";
    case IrpState::Held:       return "held by a completion routine";
    case IrpState::Completed:  return "completed";
    case IrpState::Freed:      return "freed";
    }
    return "?";
}

IrpHeader* HeaderOf(PIRP irp)
{
    if (!irp)
        return nullptr;
    auto* h = reinterpret_cast<IrpHeader*>(reinterpret_cast<char*>(irp) - offsetof(IrpHeader, irp));
    return h->magic == IrpHeader::Magic ? h : nullptr;
}

IrpState StateOf(const IrpHeader* h) { return StateIn(h->stateWord.load()); }

IrpHeader* AllocateIrp(CCHAR stackSize, IrpKind kind, DriverRecord* owner)
{
    size_t count = stackSize > 0 ? size_t(stackSize) : 0;
    size_t bytes = sizeof(IrpHeader) + count * sizeof(IO_STACK_LOCATION) + count + 2;
    void* memory = ::operator new(bytes);
    memset(memory, 0, bytes);
    auto* h = new (memory) IrpHeader();
    h->kind = kind;
    h->owner = owner;
    PIRP irp = &h->irp;
    irp->Type = IoTypeIrp;
    irp->Size = USHORT(sizeof(IRP) + count * sizeof(IO_STACK_LOCATION));
    irp->StackCount = CHAR(count);
    irp->CurrentLocation = CHAR(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = FirstLocation(irp) + count;
    InitializeListHead(&irp->ThreadListEntry);
    h->levels = reinterpret_cast<uint8_t*>(FirstLocation(irp) + count);
    h->stateWord.store(Word(IrpState::Allocated, 0));
    if (kind == IrpKind::Synchronous)
        KeInitializeEvent(&h->done, NotificationEvent, FALSE);
    Io().liveIrps.fetch_add(1);
    if (kind == IrpKind::Driver && owner)
        owner->liveIrps.fetch_add(1);
    return h;
}

void ReleaseIrp(IrpHeader* h)
{
    uint32_t old = h->pins.fetch_or(IrpHeader::ReleasedBit);
    if (old & IrpHeader::ReleasedBit) {
        ReportFinding("irp-double-free", "request " + Hex(&h->irp) + " released twice");
        return;
    }
    if (old == 0)
        FreeMemory(h);
}

std::vector<PIRP> DetachThreadRequests(PKTHREAD thread)
{
    std::vector<PIRP> left;
    IoState* io = IoIfRunning();
    if (!io || !thread || !thread->IrpList.Flink)
        return left;
    std::lock_guard<std::mutex> guard(io->threadListLock);
    while (!IsListEmpty(&thread->IrpList)) {
        PLIST_ENTRY e = RemoveHeadList(&thread->IrpList);
        InitializeListHead(e);
        PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
        irp->Tail.Overlay.Thread = nullptr;
        left.push_back(irp);
    }
    return left;
}

FreedRequests::FreedRequests()
{
    static_assert((Size & (Size - 1)) == 0, "the put counter wraps at a multiple of Size");
    for (std::atomic<IrpHeader*>& slot : ring_)
        slot.store(nullptr);
}

FreedRequests::~FreedRequests() { Flush(); }

void FreedRequests::Put(IrpHeader* h)
{
    unsigned slot = next_.fetch_add(1) % Size;
    if (IrpHeader* oldest = ring_[slot].exchange(h))
        Destroy(oldest);
}

void FreedRequests::Flush()
{
    for (std::atomic<IrpHeader*>& slot : ring_)
        if (IrpHeader* h = slot.exchange(nullptr))
            Destroy(h);
}

void SetRequestObserver(RequestObserver* observer) { g_observer.store(observer); }

void FlushFreedRequests()
{
    if (IoState* io = IoIfRunning())
        io->freed.Flush();
}

void CopyBack(IrpHeader* h) { CopyBackOutput(h); }

}  // namespace standin::io

using namespace standin;
using namespace standin::io;

// ---- routines of the platform

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1) {
        ReportFinding("irp-stack-size", "IoAllocateIrp with StackSize " + std::to_string(StackSize) + " from " +
                                            DescribeCaller());
        return nullptr;
    }
    DriverIdentity* caller = CurrentDriver();
    DriverRecord* owner = caller && caller->object ? RecordOf(caller->object) : nullptr;
    return &AllocateIrp(StackSize, IrpKind::Driver, owner)->irp;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IoFreeIrp of " + Hex(Irp) + ", not a request, from " + DescribeCaller());
        return;
    }
    if (h->kind == IrpKind::Threaded) {
        ReportFinding("irp-free-threaded",
                      "IoFreeIrp of threaded request " + Hex(Irp) +
                          " (IoBuildDeviceIoControlRequest): the I/O manager frees it; from " + DescribeCaller());
        return;
    }
    if (h->kind == IrpKind::Synchronous) {
        ReportFinding("irp-free-foreign", "IoFreeIrp of the I/O manager's request " + Hex(Irp) + " from " +
                                              DescribeCaller());
        return;
    }
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::Allocated || s == IrpState::Held || s == IrpState::Completed ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::Freed, &seen);
    if (!ok) {
        IrpState s = StateIn(seen);
        ReportFinding(s == IrpState::Freed ? "irp-double-free" : "irp-free-in-use",
                      "IoFreeIrp of request " + Hex(Irp) + " that is " + StateName(s) + ", from " + DescribeCaller());
        return;
    }
    ReleaseIrp(h);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IofCallDriver with " + Hex(Irp) + ", not a request, from " + DescribeCaller());
        return STATUS_INVALID_PARAMETER;
    }
    if (!DeviceValid(DeviceObject, "IofCallDriver"))
        return STATUS_INVALID_PARAMETER;
    RequireIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::Allocated || s == IrpState::InDriver || s == IrpState::Held ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::InDriver, &seen);
    if (!ok) {
        if (Finished(h, StateIn(seen)))
            ReportFinished(h, "IofCallDriver");
        else
            ReportFinding("irp-state", "IofCallDriver of request " + Hex(Irp) + " that is " +
                                           StateName(StateIn(seen)) + ", from " + DescribeCaller());
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, ULONG_PTR(Irp), 0, 0, 0);
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sp = Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    int level = Irp->CurrentLocation;
    __atomic_store_n(&h->levels[level], uint8_t(0), __ATOMIC_SEQ_CST);

    if (RequestObserver* observer = g_observer.load())
        observer->OnCall(DeviceObject, Irp);

    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    UCHAR major = sp->MajorFunction;
    PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION ? driver->MajorFunction[major] : nullptr;
    if (!dispatch) {
        ReportFinding("dispatch-missing", "driver '" + DriverName(driver) + "' has no dispatch routine for " +
                                              Describe(Irp, major) + " (the entry was cleared)");
        dispatch = DefaultDispatch;
    }

    Pin(h);
    KIRQL irql = CurrentIrql();
    NTSTATUS status;
    {
        DriverScope scope(IdentityOf(driver));
        status = dispatch(DeviceObject, Irp);
    }
    KIRQL after = CurrentIrql();
    if (after != irql)
        ReportFinding("irql-changed", "driver '" + DriverName(driver) + "' returned from its dispatch routine for " +
                                          Describe(Irp, major) + " at IRQL " + std::to_string(after) +
                                          ", called at " + std::to_string(irql));
    // A request its owner freed meanwhile (a driver's own, freed by its completion routine) has no
    // pending protocol left to check; a threaded one that reached its final completion stays
    // Completed while this frame pins it, and is checked.
    if (StateOf(h) != IrpState::Freed)
        CheckPendingProtocol(h, sp, level, status, driver, major);
    Unpin(h);
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IofCompleteRequest with " + Hex(Irp) + ", not a request, from " +
                                         DescribeCaller());
        return;
    }
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::InDriver || s == IrpState::Held ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::Completing, &seen);
    if (!ok) {
        IrpState s = StateIn(seen);
        if (Finished(h, s)) {
            ReportFinished(h, "IofCompleteRequest");
            return;
        }
        ReportFinding(s == IrpState::Allocated ? "irp-state" : "double-completion",
                      "IofCompleteRequest of request " + Hex(Irp) + " that is " + StateName(s) + ", from " +
                          DescribeCaller() + "; the completion is refused");
        return;
    }
    Pin(h);
    KIRQL irql = CurrentIrql();
    if (irql > DISPATCH_LEVEL)
        ReportFinding("completion-irql", "IofCompleteRequest of request " + Hex(Irp) + " at IRQL " +
                                             std::to_string(irql) + ", from " + DescribeCaller());
    if (Io().cancelOwner.load() == CurrentThread() && CurrentThread())
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(Irp) +
                                                        " while holding the cancel spin lock, from " + DescribeCaller());
    else if (SpinLocksHeld() > 0)
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(Irp) +
                                                        " while holding a spin lock, from " + DescribeCaller());
    if (Irp->IoStatus.Status == STATUS_PENDING)
        ReportFinding("completion-status-pending", "request " + Hex(Irp) +
                                                       " completed with STATUS_PENDING, from " + DescribeCaller());
    if (Irp->CancelRoutine)
        ReportFinding("completion-cancel-routine-set", "request " + Hex(Irp) +
                                                           " completed with its cancel routine still set, from " +
                                                           DescribeCaller());
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        KeBugCheckEx(0x44 /* MULTIPLE_IRP_COMPLETE_REQUESTS */, ULONG_PTR(Irp), 0, 0, 0);
    if (RequestObserver* observer = g_observer.load())
        observer->OnComplete(Irp);
    Walk(h, seen, PriorityBoost);
    Unpin(h);
}

// ---- cancellation

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    IoState& io = Io();
    *Irql = KfAcquireSpinLock(&io.cancelLock);
    io.cancelOwner.store(CurrentThread());
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    IoState& io = Io();
    if (io.cancelOwner.load() != CurrentThread())
        ReportFinding("spin-lock", "IoReleaseCancelSpinLock without holding the cancel spin lock, from " +
                                       DescribeCaller());
    io.cancelOwner.store(nullptr);
    KfReleaseSpinLock(&io.cancelLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IoCancelIrp of " + Hex(Irp) + ", not a request, from " + DescribeCaller());
        return FALSE;
    }
    bool pinned = TryPin(h);
    if (!pinned || Finished(h, StateOf(h))) {
        ReportFinished(h, "IoCancelIrp");
        if (pinned)
            Unpin(h);
        return FALSE;
    }
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    BOOLEAN cancelled = CancelPinned(h);
    Unpin(h);
    return cancelled;
}

// ---- threaded requests

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (!DeviceValid(DeviceObject, "IoBuildDeviceIoControlRequest"))
        return nullptr;
    PKTHREAD thread = CurrentThread();
    if (!thread) {
        ReportFinding("not-implemented", "IoBuildDeviceIoControlRequest from a host thread that is not the machine's");
        return nullptr;
    }
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && OutputBuffer && OutputBufferLength) {
        ReportFinding("not-implemented", "IoBuildDeviceIoControlRequest with a direct-I/O output buffer (an MDL), code " +
                                             Hex(IoControlCode));
        return nullptr;
    }
    DriverIdentity* caller = CurrentDriver();
    IrpHeader* h = AllocateIrp(DeviceObject->StackSize, IrpKind::Threaded,
                               caller && caller->object ? RecordOf(caller->object) : nullptr);
    PIRP irp = &h->irp;
    if (method == METHOD_BUFFERED) {
        ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (size) {
            h->systemBuffer = PoolAllocate(NonPagedPool, size, SystemBufferTag, __FILE__, __LINE__, nullptr);
            if (InputBuffer && InputBufferLength)
                memcpy(h->systemBuffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = h->systemBuffer;
        }
        h->userOutput = OutputBuffer;
        h->outputLength = OutputBufferLength;
        h->copyBack = OutputBuffer && OutputBufferLength;
    } else if (method == METHOD_NEITHER) {
        FirstLocation(irp)[irp->StackCount - 1].Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    }
    irp->UserBuffer = OutputBuffer;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(thread);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    {
        std::lock_guard<std::mutex> guard(Io().threadListLock);
        EnsureList(thread);
        InsertTailList(&thread->IrpList, &irp->ThreadListEntry);
    }
    return irp;
}

}  // extern "C"

// ---- the end of a thread

namespace standin {

// A thread's pending threaded requests are cancelled as it ends, and waited for as the platform
// waits (five minutes); one still pending then is reported and left to finish on its own.
void IoThreadEnding(PKTHREAD thread)
{
    using namespace standin::io;
    IoState* io = IoIfRunning();
    if (!io || !thread || !thread->IrpList.Flink)
        return;
    constexpr int64_t PollInterval = 10 * 10000;            // 10 ms in 100 ns
    constexpr int64_t GiveUpAfter = 5LL * 60 * 10000000;    // 5 minutes in 100 ns
    for (IrpHeader* h : PinPending(*io, thread)) {
        CancelPinned(h);
        Unpin(h);
    }
    int64_t deadline = InterruptTime() + GiveUpAfter;
    while (AnyPending(*io, thread) && InterruptTime() < deadline)
        SleepFor(PollInterval);
    for (PIRP irp : DetachThreadRequests(thread))
        ReportFinding("irp-hung-at-thread-end", "thread '" + std::string(ThreadName(thread)) +
                                                    "' ended with request " + Hex(irp) +
                                                    " still pending after its cancellation");
}

}  // namespace standin
