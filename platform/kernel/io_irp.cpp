// io_irp.cpp - requests: allocation and release, IofCallDriver, the completion walk of
// IofCompleteRequest, cancellation, and the threaded requests of IoBuildDeviceIoControlRequest.
//
// No lock is taken on the path of a request.  A request's state and the frames working on it are
// atomics in its header; its memory stays while any frame (IofCallDriver, IofCompleteRequest,
// IoCancelIrp) works on it, even when its owner frees it meanwhile (a frame inside the call of the
// I/O manager's own sender, which releases the request only after it returns, needs no pin of its
// own for that); freed requests rest in the machine's quarantine before their memory goes, so a
// late send, completion or cancel of one is reported and refused rather than corrupting memory.  A
// threaded request is freed as soon as its final completion is over, as the platform's completion
// in the issuing thread may free it at any moment from then on: a driver that may still touch it
// must keep it with a completion routine.
#include "kernel/ex_pool_checks.h"
#include "kernel/io_private.h"
#include "kernel/ke_internal.h"
#include "kernel/verifier.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define IRP_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define IRP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define IRP_POISON(p, n)   ((void)(p), (void)(n))
#define IRP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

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

std::string Hex(ULONG v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", v);
    return text;
}

// ---- memory: pins, release, quarantine

void Pin(IrpHeader* h) { h->pins.fetch_add(1); }

constexpr uint8_t FreedRequestFill = 0xDF;

void Destroy(IrpHeader* h)
{
    IRP_UNPOISON(&h->irp, h->visibleBytes);
    h->magic = 0;
    h->~IrpHeader();
    ::operator delete(h);
}

// Requests whose memory has left the quarantine, or that no driver under test has seen, kept for
// reuse by the thread that let them go, as the platform keeps lookaside lists of requests per
// processor: a few of each usual stack size.  In the sanitizer build only the unseen ones: memory
// that left the quarantine goes back to the sanitizer's heap, which stops at any late touch of it.
class Lookaside {
public:
    static constexpr size_t MaxStack = 8;
    static constexpr unsigned Depth = 4;
    ~Lookaside()
    {
        for (auto& list : lists_)
            for (unsigned i = 0; i < list.count; i++)
                Destroy(list.kept[i]);
    }
    bool Keep(IrpHeader* h, size_t stackCount)
    {
        if (stackCount > MaxStack || lists_[stackCount].count == Depth)
            return false;
        List& list = lists_[stackCount];
        list.kept[list.count++] = h;
        return true;
    }
    void* Take(size_t stackCount)
    {
        if (stackCount > MaxStack || lists_[stackCount].count == 0)
            return nullptr;
        IrpHeader* h = lists_[stackCount].kept[--lists_[stackCount].count];
        IRP_UNPOISON(&h->irp, h->visibleBytes);
        h->~IrpHeader();
        return h;
    }

private:
    struct List {
        IrpHeader* kept[Depth];
        unsigned   count = 0;
    };
    List lists_[MaxStack + 1];
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UseLookaside = false;
#else
constexpr bool UseLookaside = true;
#endif

thread_local Lookaside t_lookaside;

size_t StackCountOf(const IrpHeader* h)
{
    return (h->visibleBytes - sizeof(IRP)) / sizeof(IO_STACK_LOCATION) - 1 - GuardLocations;
}

// The memory of a request that left the quarantine.
void Recycle(IrpHeader* h)
{
    if (!UseLookaside || !t_lookaside.Keep(h, StackCountOf(h)))
        Destroy(h);
}

// unseen: only the machine's own drivers saw the request (ReleaseUnseenIrp).
void FreeMemory(IrpHeader* h, bool unseen = false)
{
    // No frame works on the request any more: a late touch reads the word, nothing writes it.
    h->stateWord.store(Word(IrpState::Freed, EpochIn(h->stateWord.load(std::memory_order_relaxed)) + 1),
                       std::memory_order_release);
    IoState* io = IoIfRunning();
    if (io && h->listed) {
        std::lock_guard<ShortLock> guard(io->liveLock);
        io->liveIrps.store(io->liveIrps.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (h->livePrev || io->live == h) {
            (h->livePrev ? h->livePrev->liveNext : io->live) = h->liveNext;
            if (h->liveNext) h->liveNext->livePrev = h->livePrev;
        }
        h->livePrev = h->liveNext = nullptr;
    }
    // The count is the allocating driver's only while it is loaded: its record goes at unload.
    if (h->kind == IrpKind::Driver && h->owner && h->owner->object)
        if (DriverRecord* owner = RecordOf(h->owner->object))
            owner->liveIrps.fetch_sub(1);
    if (unseen && t_lookaside.Keep(h, StackCountOf(h)))
        return;
    // Poisoned as freed pool is: a touch of a freed request reads the fill (or, in the sanitizer
    // build, stops there); the header before it stays readable for the checks of a late touch.
    memset(&h->irp, FreedRequestFill, h->visibleBytes);
    IRP_POISON(&h->irp, h->visibleBytes);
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

void EnsureList(PKTHREAD thread)
{
    if (!thread->IrpList.Flink)
        InitializeListHead(&thread->IrpList);
}

// ---- final completion

void CopyBackOutput(IrpHeader* h)
{
    PIRP irp = &h->irp;
    if (h->copyBack && !NT_ERROR(irp->IoStatus.Status) && h->userOutput) {
        ULONG_PTR count = irp->IoStatus.Information;
        if (count > h->outputLength) {
            verifier::OnInformationOverflow(irp, count, h->outputLength);
            count = h->outputLength;
            irp->IoStatus.Information = count;
        }
        if (count > h->unwrittenFrom && irp->RequestorMode == UserMode)
            verifier::OnOutputHanded(irp, static_cast<const uint8_t*>(h->systemBuffer), h->unwrittenFrom, count);
        if (count)
            memcpy(h->userOutput, h->systemBuffer, count);
    }
    if (h->systemBuffer) {
        ExFreePool(h->systemBuffer);
        h->systemBuffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
}

// The caller's status block first, then the request goes, then its event: a waiter woken by the
// event finds the status written and the request gone (a waiter that shuts the machine down next
// must not find it still live).  An orphan, whose thread has ended, has no caller left: its
// status, output and event are dropped, as the platform drops them.
void CompleteThreaded(IrpHeader* h, CCHAR boost)
{
    PIRP irp = &h->irp;
    bool orphan;
    {
        std::lock_guard<ShortLock> guard(Io().threadListLock);
        RemoveEntryList(&irp->ThreadListEntry);
        InitializeListHead(&irp->ThreadListEntry);
        orphan = irp->Tail.Overlay.Thread == nullptr;
    }
    if (orphan)
        h->userOutput = nullptr;
    CopyBackOutput(h);
    if (irp->UserIosb && !orphan)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = orphan ? nullptr : irp->UserEvent;
    ReleaseIrp(h);
    if (event) {
        // The I/O manager's own set, even inside a routine that completed the request anew.
        const verifier::RunningRoutine* outer = verifier::SwapRunningRoutine(nullptr);
        KeSetEvent(event, boost, FALSE);
        verifier::SwapRunningRoutine(outer);
    }
}

// The final completion of the I/O manager's own request, as its sender waits for it (SyncPhase):
// the pending mark the top of the stack left decides whether a request on a file is delivered.
void DeliverToSender(IrpHeader* h, CCHAR boost)
{
    PIRP irp = &h->irp;
    bool leftToSender = irp->Tail.Overlay.OriginalFileObject && !irp->PendingReturned;
    uint8_t phase = h->syncPhase.exchange(leftToSender ? SyncLeftToSender : SyncDelivered);
    if (phase == SyncWaitAny || (phase == SyncWaitPended && !leftToSender))
        KeSetEvent(&h->done, boost, FALSE);
    else if (phase == SyncWaitPended)
        verifier::OnCompletionLost(h);
}

void FinalCompletion(IrpHeader* h, CCHAR boost)
{
    uint32_t word = h->stateWord.load();
    h->stateWord.compare_exchange_strong(word, Word(IrpState::Completed, EpochIn(word) + 1));
    switch (h->kind) {
    case IrpKind::Driver:
        verifier::OnDriverRequestAtTop(h);
        break;
    case IrpKind::Threaded:
        CompleteThreaded(h, boost);
        break;
    case IrpKind::Synchronous:
        DeliverToSender(h, boost);
        break;
    }
}

// ---- the completion walk

// A stack location the walk has left: the completion routine to call (null: none), as the
// location's invoke flags and the request's status and cancel flag chose it.
struct Left {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
};

// Leaves the current stack location: notes its mark and status for the checks of the send that
// returns after the walk, and clears it.
Left LeaveLocation(IrpHeader* h)
{
    PIRP irp = &h->irp;
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    int level = irp->CurrentLocation;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    h->atLevel = irp->CurrentLocation;

    UCHAR control = sp->Control;
    irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
    NTSTATUS status = irp->IoStatus.Status;
    __atomic_store_n(&h->leaveStatus[level], status, __ATOMIC_SEQ_CST);
    __atomic_store_n(&h->levels[level], uint8_t(LevelLeft | (irp->PendingReturned ? LevelMarkAtLeave : 0)),
                     __ATOMIC_SEQ_CST);
    bool invoke = sp->CompletionRoutine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                            (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                            (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    Left left{invoke ? sp->CompletionRoutine : nullptr, sp->Context};
    *sp = IO_STACK_LOCATION{};
    return left;
}

// The routine kept the request: held by its driver, unless the routine already sent it on or
// completed it anew (then the word has moved on and belongs to that).  True when it is held.
bool Keep(IrpHeader* h, DriverIdentity* who, uint32_t before)
{
    uint32_t expected = before;
    h->heldBy = who;
    h->since.store(InterruptTime());
    bool held = h->stateWord.compare_exchange_strong(expected, Word(IrpState::Held, EpochIn(before) + 1));
    h->routinesRunning.fetch_sub(1);
    return held;
}

// A routine returned (counted after routinesRunning, so that a completion that saw it running
// waits for this count to move), and wakes a completion waiting for it.
void RoutineReturned(IrpHeader* h, bool kept)
{
    h->lastRoutineKept.store(kept);
    h->routineReturns.fetch_add(1);
    if (h->routineWaiters.load())
        KeSetEvent(&h->routineReturned, IO_NO_INCREMENT, FALSE);
}

// A completion from another thread than the walk's while the walk runs a completion routine: it
// stands only when that routine keeps the request (a routine that signals the completing thread
// and returns STATUS_MORE_PROCESSING_REQUIRED), so it waits for the routine to return.  False
// (with a finding) when the routine did not keep it.
bool AwaitRunningRoutine(IrpHeader* h, const CallSite& site, DriverIdentity* caller)
{
    uint32_t returns = h->routineReturns.load();
    if (StateIn(h->stateWord.load()) != IrpState::Completing || h->routinesRunning.load() == 0 ||
        h->completedThread == CurrentThread())
        return true;
    PIO_COMPLETION_ROUTINE routine = h->runningRoutine;
    DriverIdentity* who = h->runningWho;
    Pin(h);
    h->routineWaiters.fetch_add(1);
    while (h->routineReturns.load() == returns) {
        if (KiCurrentIrql() >= DISPATCH_LEVEL) {
            std::this_thread::yield();
            continue;
        }
        KeResetEvent(&h->routineReturned);
        if (h->routineReturns.load() == returns)
            KeWaitForSingleObject(&h->routineReturned, Executive, KernelMode, FALSE, nullptr);
    }
    h->routineWaiters.fetch_sub(1);
    bool kept = h->routineReturns.load() == returns + 1 && h->lastRoutineKept.load();
    if (!kept)
        verifier::OnCompletedWhileRoutineRan(h, routine, who, site, caller);
    Unpin(h);
    return kept;
}

// Calls the completion routine of the location just left, as the driver of the location above
// (at the top: the creator).  False when the walk stops: the routine kept the request, or sent
// it on or completed it anew.
bool CallCompletionRoutine(IrpHeader* h, Left left, const CallSite& completedAt)
{
    PIRP irp = &h->irp;
    bool atTop = irp->CurrentLocation > irp->StackCount;
    PIO_STACK_LOCATION above = irp->Tail.Overlay.CurrentStackLocation;
    PDEVICE_OBJECT device = atTop ? nullptr : above->DeviceObject;
    DriverIdentity* who = device ? IdentityOf(device->DriverObject) : h->owner;
    uint32_t before = h->stateWord.load();
    h->routinesRunning.fetch_add(1);
    KIRQL irql = CurrentIrql();
    h->runningRoutine = left.routine;
    h->runningWho = who;
    NTSTATUS result;
    {
        DriverScope scope(who);
        verifier::RunningRoutine running{irp, h->kind == IrpKind::Threaded ? irp->UserEvent : nullptr, left.routine,
                                         who};
        const verifier::RunningRoutine* outer = verifier::SwapRunningRoutine(&running);
        result = left.routine(device, irp, left.context);
        verifier::SwapRunningRoutine(outer);
    }
    verifier::OnCompletionRoutineReturned(h, left.routine, who, irql, atTop);
    if (atTop)
        *above = IO_STACK_LOCATION{};       // the creator's spare location
    if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        RoutineReturned(h, Keep(h, who, before));
        return false;
    }
    h->routinesRunning.fetch_sub(1);
    RoutineReturned(h, false);
    if (h->stateWord.load() != before) {
        verifier::OnRoutineReusedRequest(h, left.routine, who, result, h->completedThread != CurrentThread(),
                                         completedAt);
        return false;
    }
    if (irp->PendingReturned && !atTop && !(above->Control & SL_PENDING_RETURNED))
        verifier::OnPendingNotPropagated(h, left.routine, who, result);
    return true;
}

// Runs the completion walk from the current location upward; returns when a routine keeps the
// request or the top is reached.  A location without a routine to call passes its pending mark
// up, as IoMarkIrpPending in such a routine would.
void Walk(IrpHeader* h, CCHAR boost, const CallSite& completedAt)
{
    PIRP irp = &h->irp;
    while (irp->CurrentLocation <= irp->StackCount) {
        Left left = LeaveLocation(h);
        if (left.routine) {
            if (!CallCompletionRoutine(h, left, completedAt))
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
        }
    }
    FinalCompletion(h, boost);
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
    verifier::OnCancelRoutineCalled(irp);
    {
        DriverScope scope(device ? IdentityOf(device->DriverObject) : nullptr);
        routine(device, irp);
    }
    if (verifier::OnCancelRoutineReturned(irp))
        IoReleaseCancelSpinLock(irql);
    return TRUE;
}

// ---- the end of a thread

// The thread's threaded requests still pending, each pinned for the caller.  A final completion
// takes its request off the list under the same lock before it lets the request go, so none of
// these is freed until the caller unpins it.
std::vector<IrpHeader*> PinPending(IoState& io, PKTHREAD thread)
{
    std::vector<IrpHeader*> list;
    std::lock_guard<ShortLock> guard(io.threadListLock);
    for (PLIST_ENTRY e = thread->IrpList.Flink; e != &thread->IrpList; e = e->Flink) {
        IrpHeader* h = HeaderOf(CONTAINING_RECORD(e, IRP, ThreadListEntry));
        Pin(h);
        list.push_back(h);
    }
    return list;
}

bool AnyPending(IoState& io, PKTHREAD thread)
{
    std::lock_guard<ShortLock> guard(io.threadListLock);
    return !IsListEmpty(&thread->IrpList);
}

// ---- the send

// The checks every send makes first: a device object we made, IRQL at most DISPATCH_LEVEL.
bool SendTarget(PDEVICE_OBJECT device)
{
    if (!DeviceRecord(device)) [[unlikely]] {
        ReportDeviceInvalid(device, "IofCallDriver");
        return false;
    }
    KiRequireIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
    return true;
}

// Moves the request to the target's stack location and notes the send.
PIO_STACK_LOCATION EnterLocation(IrpHeader* h, PDEVICE_OBJECT target, const CallSite& site, DriverIdentity* caller)
{
    PIRP irp = &h->irp;
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, ULONG_PTR(irp), 0, 0, 0);
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = target;
    int level = irp->CurrentLocation;
    h->atLevel = level;
    __atomic_store_n(&h->levels[level], uint8_t(0), __ATOMIC_SEQ_CST);
    h->since.store(InterruptTime(), std::memory_order_relaxed);
    h->sentAt = site;
    h->sentBy = caller;
    return sp;
}

// The driver's dispatch routine for the major function; the I/O manager's default (with a finding)
// when the driver cleared the entry.
PDRIVER_DISPATCH DispatchOf(PIRP irp, PDRIVER_OBJECT driver, UCHAR major)
{
    PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION ? driver->MajorFunction[major] : nullptr;
    if (dispatch) [[likely]]
        return dispatch;
    verifier::OnDispatchMissing(irp, driver, major);
    return DefaultDispatch;
}

// The send itself, once the request has moved to InDriver: the next stack location, the dispatch
// routine, and the checks before and after it.  senderHolds: the request's owner is the caller,
// who releases it only after this returns, so its memory stays without a pin.
NTSTATUS SendToDriver(IrpHeader* h, PDEVICE_OBJECT target, const CallSite& site, DriverIdentity* caller,
                      bool senderHolds)
{
    PIRP irp = &h->irp;
    PIO_STACK_LOCATION sp = EnterLocation(h, target, site, caller);
    int level = irp->CurrentLocation;
    verifier::OnCallDriver(h, target, site, caller);
    if (RequestObserver* observer = g_observer.load())
        observer->OnCall(target, irp);

    PDRIVER_OBJECT driver = target->DriverObject;
    UCHAR major = sp->MajorFunction;
    PDRIVER_DISPATCH dispatch = DispatchOf(irp, driver, major);
    // A remove reaching a device object with one below it: the object is looked at afterwards,
    // so it is kept readable until then.
    bool removal = major == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE && LowerDevice(target);
    if (removal)
        ObfReferenceObject(target);
    if (!senderHolds)
        Pin(h);
    KIRQL irql = KiCurrentIrql();
    NTSTATUS status;
    {
        DriverScope scope(IdentityOf(driver));
        status = dispatch(target, irp);
    }
    if (removal) {
        verifier::OnRemoveReturned(target);
        ObfDereferenceObject(target);
    }
    verifier::OnDispatchReturned(h, level, status, driver, major, irql);
    if (!senderHolds)
        Unpin(h);
    return status;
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

IrpHeader* AllocateIrp(CCHAR stackSize, IrpKind kind, DriverIdentity* owner, bool unseen)
{
    size_t count = stackSize > 0 ? size_t(stackSize) : 0;
    size_t bytes = sizeof(IrpHeader) + (count + 1 + GuardLocations) * sizeof(IO_STACK_LOCATION) +
                   (count + 2) * sizeof(NTSTATUS) + count + 2;
    // In the sanitizer build the lookaside keeps only requests no driver under test has seen.
    void* memory = t_lookaside.Take(count);
    if (!memory)
        memory = ::operator new(bytes);
    // Value-initialised, the header is zeroed, its padding included; the stack locations and
    // what follows them are zeroed here.
    auto* h = new (memory) IrpHeader();
    memset(static_cast<char*>(memory) + sizeof(IrpHeader), 0, bytes - sizeof(IrpHeader));
    h->kind = kind;
    h->owner = owner;
    PIRP irp = &h->irp;
    irp->Type = IoTypeIrp;
    irp->Size = USHORT(sizeof(IRP) + count * sizeof(IO_STACK_LOCATION));
    irp->StackCount = CHAR(count);
    irp->CurrentLocation = CHAR(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = FirstLocation(irp) + count;
    h->atLevel = count + 1;
    KeInitializeEvent(&h->routineReturned, NotificationEvent, FALSE);
    InitializeListHead(&irp->ThreadListEntry);
    static_assert(sizeof(IO_STACK_LOCATION) % sizeof(NTSTATUS) == 0, "the statuses follow the locations aligned");
    h->leaveStatus = reinterpret_cast<NTSTATUS*>(GuardAbove(irp) + 1);
    h->levels = reinterpret_cast<uint8_t*>(h->leaveStatus + count + 2);
    h->visibleBytes = sizeof(IRP) + (count + 1 + GuardLocations) * sizeof(IO_STACK_LOCATION);
    // Nobody else knows the request yet: what publishes it (a send, a list) orders this store.
    h->stateWord.store(Word(IrpState::Allocated, 0), std::memory_order_relaxed);
    IoState& io = Io();
    if (!unseen) {
        std::lock_guard<ShortLock> guard(io.liveLock);
        io.liveIrps.store(io.liveIrps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        h->liveNext = io.live;
        if (h->liveNext) h->liveNext->livePrev = h;
        io.live = h;
        h->listed = true;
    }
    if (kind == IrpKind::Driver && owner && owner->object)
        if (DriverRecord* record = RecordOf(owner->object))
            record->liveIrps.fetch_add(1);
    return h;
}

namespace {

void Release(IrpHeader* h, bool unseen)
{
    uint32_t old = h->pins.fetch_or(IrpHeader::ReleasedBit);
    if (old & IrpHeader::ReleasedBit) {
        verifier::OnReleasedTwice(h);
        return;
    }
    if (old == 0)
        FreeMemory(h, unseen);
}

}  // namespace

void ReleaseIrp(IrpHeader* h) { Release(h, false); }
void ReleaseUnseenIrp(IrpHeader* h) { Release(h, true); }

std::vector<PIRP> DetachThreadRequests(PKTHREAD thread)
{
    std::vector<PIRP> left;
    IoState* io = IoIfRunning();
    if (!io || !thread || !thread->IrpList.Flink)
        return left;
    std::lock_guard<ShortLock> guard(io->threadListLock);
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
        Recycle(oldest);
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

void ReleaseLeftRequests()
{
    IoState* io = IoIfRunning();
    if (!io)
        return;
    std::vector<IrpHeader*> left;
    {
        std::lock_guard<ShortLock> guard(io->liveLock);
        for (IrpHeader* h = io->live; h; h = h->liveNext)
            left.push_back(h);
        io->live = nullptr;
        io->liveIrps.store(0);
    }
    for (IrpHeader* h : left)
        Destroy(h);
}

void CopyBack(IrpHeader* h) { CopyBackOutput(h); }

NTSTATUS CallDriverForManager(IrpHeader* h, PDEVICE_OBJECT target)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    if (!SendTarget(target))
        return STATUS_INVALID_PARAMETER;
    // Allocated and known to no one else: no driver holds it yet, and the move to InDriver cannot
    // race with anything.
    h->stateWord.store(Word(IrpState::InDriver, EpochIn(h->stateWord.load(std::memory_order_relaxed)) + 1),
                       std::memory_order_release);
    return SendToDriver(h, target, site, KiCurrentDriver(), true);
}

}  // namespace standin::io

using namespace standin;
using namespace standin::io;

// ---- routines of the platform

extern "C" {

PIRP NTAPI (IoAllocateIrp)(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (!verifier::OnAllocateIrp(StackSize))
        return nullptr;
    if (InjectFault("IoAllocateIrp", site) || PoolPlanFailsForDriver(IrpPoolTag, site))
        return nullptr;
    return &AllocateIrp(StackSize, IrpKind::Driver, CurrentDriver())->irp;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        verifier::OnNotRequest("IoFreeIrp of", Irp);
        return;
    }
    if (!verifier::OnFreeIrp(h))
        return;
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::Allocated || s == IrpState::Held || s == IrpState::Completed ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::Freed, &seen);
    if (!ok) {
        verifier::OnFreeRefused(h, StateIn(seen));
        return;
    }
    ReleaseIrp(h);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        verifier::OnNotRequest("IofCallDriver with", Irp);
        return STATUS_INVALID_PARAMETER;
    }
    if (!SendTarget(DeviceObject))
        return STATUS_INVALID_PARAMETER;
    DriverIdentity* caller = KiCurrentDriver();
    if (!verifier::CallerOwns(h, site, true, caller)) {
        // A skip before the refused send moved the location of the driver that holds it.
        int moved = Irp->CurrentLocation - h->atLevel;
        Irp->CurrentLocation = CHAR(h->atLevel);
        Irp->Tail.Overlay.CurrentStackLocation -= moved;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::Allocated || s == IrpState::InDriver || s == IrpState::Held ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::InDriver, &seen);
    if (!ok) {
        verifier::OnCallRefused(h, StateIn(seen));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return SendToDriver(h, DeviceObject, site, caller, false);
}

VOID NTAPI VfSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    IrpHeader* h = CancelRoutine ? HeaderOf(Irp) : nullptr;
    if (h)
        verifier::OnSetCancelRoutine(h, site, KiCurrentDriver());
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        verifier::OnNotRequest("IofCompleteRequest with", Irp);
        return;
    }
    DriverIdentity* caller = KiCurrentDriver();
    if (!AwaitRunningRoutine(h, site, caller))
        return;
    if (!verifier::CallerOwns(h, site, false, caller))
        return;
    uint32_t seen;
    bool ok = Transition(h, [&](IrpState s) {
        return s == IrpState::InDriver || s == IrpState::Held ||
               (s == IrpState::Completing && h->routinesRunning.load() > 0);
    }, IrpState::Completing, &seen);
    if (!ok) {
        verifier::OnCompleteRefused(h, StateIn(seen), site, caller);
        return;
    }
    PKTHREAD thread = CurrentThread();
    h->completedAt = site;
    h->completedBy = caller;
    h->completedThread = thread;
    // In the sending thread of the I/O manager's own request the sender's call is below this
    // frame and releases the request only after it: its memory stays without a pin.
    bool senderBelow = h->kind == IrpKind::Synchronous && thread && h->syncSender == thread;
    if (!senderBelow)
        Pin(h);
    verifier::OnCompleteRequest(h, site);
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        KeBugCheckEx(0x44 /* MULTIPLE_IRP_COMPLETE_REQUESTS */, ULONG_PTR(Irp), 0, 0, 0);
    if (RequestObserver* observer = g_observer.load())
        observer->OnComplete(Irp);
    Walk(h, PriorityBoost, site);
    if (!senderBelow)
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
        verifier::OnCancelLockNotHeld();
    io.cancelOwner.store(nullptr);
    KfReleaseSpinLock(&io.cancelLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        verifier::OnNotRequest("IoCancelIrp of", Irp);
        return FALSE;
    }
    bool pinned = TryPin(h);
    if (!pinned || Finished(h, StateOf(h))) {
        verifier::OnFinishedTouched(h, "IoCancelIrp");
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

PIRP NTAPI (IoBuildDeviceIoControlRequest)(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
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
    if (InjectFault("IoBuildDeviceIoControlRequest", site) || PoolPlanFailsForDriver(IrpPoolTag, site))
        return nullptr;
    IrpHeader* h = AllocateIrp(DeviceObject->StackSize, IrpKind::Threaded, caller);
    PIRP irp = &h->irp;
    if (method == METHOD_BUFFERED) {
        ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (size) {
            h->systemBuffer = PoolAllocate(NonPagedPool, size, SystemBufferTag, __FILE__, __LINE__, nullptr);
            if (!h->systemBuffer) {
                ReleaseIrp(h);      // no request without its buffer, as on the platform
                return nullptr;
            }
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
        std::lock_guard<ShortLock> guard(Io().threadListLock);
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
    verifier::OnThreadRequestsLeft(thread, DetachThreadRequests(thread));
}

std::string IoRequestsWaitedFor(const void* object)
{
    io::IoState* io = io::IoIfRunning();
    return io ? verifier::DescribeRequestsWaitedFor(*io, object, InterruptTime()) : std::string();
}

// The hung requests are looked for once a second of kernel time.
void IoClockAdvanced(int64_t now, uint64_t hungAfterMs)
{
    using namespace standin::io;
    IoState* io = IoIfRunning();
    constexpr int64_t ScanInterval = 10000000;          // 1 s in 100 ns
    if (!io || now < io->nextHungScan)
        return;
    io->nextHungScan = now + ScanInterval;
    verifier::OnClockAdvanced(*io, now, int64_t(hungAfterMs) * 10000);
}

}  // namespace standin
