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
#include "kernel/irp_names.h"
#include "kernel/ke_internal.h"

#include <cstdio>
#include <cstring>
#include <new>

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
    return (h->visibleBytes - sizeof(IRP)) / sizeof(IO_STACK_LOCATION) - 1;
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

std::string Of(const DriverIdentity* driver)
{
    return driver ? " by driver '" + driver->name + "'" : std::string(" by the stand-in");
}

// The rules of a send: no spin lock held; a driver sends nothing to a device whose deletion is
// pending but the I/O manager's own cleanup and close of files still open; Plug and Play requests at
// PASSIVE_LEVEL only; a Plug and Play or power request that a driver has failed is completed, not
// passed down.
void CheckSend(IrpHeader* h, PDEVICE_OBJECT target, PDEVOBJ_EXTENSION rec, PIO_STACK_LOCATION sp,
               const CallSite& site, DriverIdentity* caller)
{
    PIRP irp = &h->irp;
    UCHAR major = sp->MajorFunction;
    // The caller's text only for a finding: a send that keeps the rules costs no formatting.
    auto where = [&site] { return " at " + SiteText(site) + " (" + DescribeCaller() + ")"; };
    if (SpinLocksHeld() > 0)
        ReportFinding("call-under-spin-lock", "IofCallDriver of " + Describe(irp, major) +
                                                  " while holding a spin lock" + where());
    bool managersClose = h->kind == IrpKind::Synchronous && (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE);
    if (__atomic_load_n(&rec->deleted, __ATOMIC_ACQUIRE) && caller && !managersClose)
        ReportFinding("call-delete-pending", "IofCallDriver of " + Describe(irp, major) + " to device object " +
                                                 Hex(target) + " of driver '" + DriverName(target->DriverObject) +
                                                 "', which has been deleted" + where());
    if (major == IRP_MJ_PNP && KiCurrentIrql() > PASSIVE_LEVEL)
        ReportFinding("pnp-irql", "IofCallDriver of " + Describe(irp, major) + " at IRQL " + std::to_string(KiCurrentIrql()) +
                                      " (Plug and Play requests are sent at PASSIVE_LEVEL)" + where());
    NTSTATUS status = irp->IoStatus.Status;
    if ((major == IRP_MJ_PNP || major == IRP_MJ_POWER) && caller && !NT_SUCCESS(status) &&
        status != STATUS_NOT_SUPPORTED)
        ReportFinding("failed-request-passed-down", Describe(irp, major) + " passed down with the failure status " +
                                                        Hex(ULONG(status)) + "; a driver that fails it completes it" +
                                                        where());
}

// A function or filter driver's remove detaches its device object and deletes it before it
// returns (IoDeleteDevice of an attached object is a finding of its own).
void CheckRemoved(PDEVICE_OBJECT device)
{
    if (!IsDeletePending(device))
        ReportFinding("remove-left-device", "driver '" + DriverName(device->DriverObject) +
                                                "' returned from IRP_MN_REMOVE_DEVICE with its device object " +
                                                Hex(device) + (LowerDevice(device) ? " still attached and" : "") +
                                                " undeleted (its remove detaches and deletes it)");
}

// A dispatch routine that did not return STATUS_PENDING has completed the request (or a driver
// below it did), and returns the status the request was completed with at its level.
void CheckDispatchReturn(IrpHeader* h, int level, NTSTATUS status, PDRIVER_OBJECT driver, UCHAR major)
{
    if (status == STATUS_PENDING)
        return;
    PIRP irp = &h->irp;
    uint8_t lv = __atomic_load_n(&h->levels[level], __ATOMIC_SEQ_CST);
    // Formatted only for a finding: a dispatch routine that keeps the rules costs no text.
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

// The driver of the device at stack location `location` (1-based, the spare above the top
// included), or null.
inline DriverIdentity* DriverAt(PIRP irp, int location)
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
    if ((send ? h->sentBy : h->completedBy) == caller)
        ReportFinding(send ? "irp-sent-twice" : "double-completion",
                      what + ", which it " + (send ? "sent" : "completed") + " before at " + SiteText(last) +
                          " and which " + holds + " holds now (" + StateName(state) + "); refused");
    else
        ReportFinding("irp-not-owner", what + ", while " + holds + " holds it (" + StateName(state) + "); refused");
}

// The request belongs to the driver at its current stack location, or to the one whose completion
// routine keeps it (the creator's routine has no driver when the stand-in or a test made it).  A
// driver that completes or sends a request another holds is refused: a double completion or a
// second send when it was the last to complete or send it.  A sender may have skipped its own
// location, so the one below the current counts as its own too.  The stand-in's own code, a
// request not sent yet, and one whose completion walk runs are not judged here.
bool CallerOwns(IrpHeader* h, const CallSite& site, bool send, DriverIdentity* caller)
{
    if (!caller)
        return true;
    PIRP irp = &h->irp;
    IrpState state = StateOf(h);
    DriverIdentity* holder;
    if (state == IrpState::InDriver) {
        holder = DriverAt(irp, irp->CurrentLocation);
        if (!holder || holder == caller || (send && DriverAt(irp, irp->CurrentLocation - 1) == caller))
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
                              std::to_string(h->outputLength) + " bytes; the caller is told " +
                              std::to_string(h->outputLength));
            count = h->outputLength;
            irp->IoStatus.Information = count;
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
                          (h->owner ? h->owner->name : std::string("?")) +
                          "' reached the top of its stack: the allocating driver's completion "
                          "routine must stop it with STATUS_MORE_PROCESSING_REQUIRED and free it");
        break;
    case IrpKind::Threaded: {
        // The caller's status block first, then the request goes, then its event: a waiter woken
        // by the event finds the status written and the request gone (a waiter that shuts the
        // machine down next must not find it still live).  An orphan, whose thread has ended, has
        // no caller left: its status, output and event are dropped, as the platform drops them.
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
        if (event)
            KeSetEvent(event, boost, FALSE);
        break;
    }
    case IrpKind::Synchronous:
        if (h->syncPhase.exchange(SyncDone) == SyncWaiting)
            KeSetEvent(&h->done, boost, FALSE);
        break;
    }
}

// The creator of a request has no stack location of its own: above the top there is only the end
// of the request, where IoMarkIrpPending in the creator's completion routine writes on the
// platform.  The stand-in keeps a spare location there and reports the write.
void CheckCreatorLocation(IrpHeader* h, const DriverIdentity* who)
{
    PIO_STACK_LOCATION spare = FirstLocation(&h->irp) + h->irp.StackCount;
    if (spare->Control & SL_PENDING_RETURNED)
        ReportFinding("irp-mark-above-top",
                      "the completion routine" + Of(who) + " of request " + Hex(&h->irp) +
                          ", which created it, called IoMarkIrpPending: the creator has no stack location, so "
                          "the mark is written past the end of the request");
    memset(spare, 0, sizeof *spare);
}

// Runs the completion walk from the current location upward; returns when a routine keeps the
// request or the top is reached.
void Walk(IrpHeader* h, uint32_t walkWord, CCHAR boost, const CallSite& completedAt)
{
    PIRP irp = &h->irp;
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
        int level = irp->CurrentLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;

        UCHAR control = sp->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        __atomic_store_n(&h->leaveStatus[level], irp->IoStatus.Status, __ATOMIC_SEQ_CST);
        __atomic_store_n(&h->levels[level], uint8_t(LevelLeft | (irp->PendingReturned ? LevelMarkAtLeave : 0)),
                         __ATOMIC_SEQ_CST);
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        *sp = IO_STACK_LOCATION{};
        bool atTop = irp->CurrentLocation > irp->StackCount;
        PIO_STACK_LOCATION above = irp->Tail.Overlay.CurrentStackLocation;

        if (!invoke) {
            if (irp->PendingReturned && !atTop)
                above->Control |= SL_PENDING_RETURNED;
            continue;
        }

        PDEVICE_OBJECT device = atTop ? nullptr : above->DeviceObject;
        DriverIdentity* who = device ? IdentityOf(device->DriverObject)
                                     : h->owner;
        uint32_t before = h->stateWord.load();
        h->routinesRunning.fetch_add(1);
        KIRQL irql = CurrentIrql();
        NTSTATUS result;
        {
            DriverScope scope(who);
            result = routine(device, irp, context);
        }
        if (atTop)
            CheckCreatorLocation(h, who);
        if (CurrentIrql() != irql)
            ReportFinding("irql-changed", "completion routine " + Hex((const void*)routine) + " of " +
                                              (who ? "driver '" + who->name + "'" : std::string("the allocator")) +
                                              " returned at IRQL " + std::to_string(CurrentIrql()) +
                                              ", called at " + std::to_string(irql));
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            // Held by the routine's driver, unless the routine already sent it on or completed it
            // anew (then the word has moved on and belongs to that).
            uint32_t expected = before;
            h->heldBy = who;
            h->since.store(InterruptTime());
            h->stateWord.compare_exchange_strong(expected, Word(IrpState::Held, EpochIn(before) + 1));
            h->routinesRunning.fetch_sub(1);
            return;
        }
        h->routinesRunning.fetch_sub(1);
        if (h->stateWord.load() != before && h->completedThread != CurrentThread()) {
            ReportFinding("double-completion",
                          "request " + Hex(irp) + " was completed again at " + SiteText(h->completedAt) +
                              Of(h->completedBy) + " while the completion walk ran completion routine " +
                              Hex((const void*)routine) + Of(who) + ", which returned " + Hex(ULONG(result)) +
                              "; the walk's own completion was at " + SiteText(completedAt));
            return;
        }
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

// The record of a send's target, after the checks every send makes first (a device object we
// made, IRQL at most DISPATCH_LEVEL); null, with a finding, when it is not a device object.
PDEVOBJ_EXTENSION SendTarget(PDEVICE_OBJECT device)
{
    PDEVOBJ_EXTENSION rec = DeviceRecord(device);
    if (!rec) [[unlikely]] {
        ReportDeviceInvalid(device, "IofCallDriver");
        return nullptr;
    }
    KiRequireIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
    return rec;
}

// The send itself, once the request has moved to InDriver: the next stack location, the checks
// of the rules, the dispatch routine, and the checks of what it returned.  senderHolds: the
// request's owner is the caller, who releases it only after this returns, so its memory stays
// without a pin.
NTSTATUS SendToDriver(IrpHeader* h, PDEVICE_OBJECT DeviceObject, PDEVOBJ_EXTENSION targetRecord,
                      const CallSite& site, DriverIdentity* caller, bool senderHolds)
{
    PIRP Irp = &h->irp;
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, ULONG_PTR(Irp), 0, 0, 0);
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sp = Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    int level = Irp->CurrentLocation;
    __atomic_store_n(&h->levels[level], uint8_t(0), __ATOMIC_SEQ_CST);
    h->since.store(InterruptTime(), std::memory_order_relaxed);
    h->sentAt = site;
    h->sentBy = caller;
    CheckSend(h, DeviceObject, targetRecord, sp, site, caller);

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

    // A remove reaching a device object with one below it: the object is looked at afterwards,
    // so it is kept readable until then.
    bool removal = major == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE && LowerDevice(DeviceObject);
    if (removal)
        ObfReferenceObject(DeviceObject);

    if (!senderHolds)
        Pin(h);
    KIRQL irql = KiCurrentIrql();
    NTSTATUS status;
    {
        DriverScope scope(IdentityOf(driver));
        status = dispatch(DeviceObject, Irp);
    }
    if (removal) {
        CheckRemoved(DeviceObject);
        ObfDereferenceObject(DeviceObject);
    }
    KIRQL after = KiCurrentIrql();
    if (after != irql)
        ReportFinding("irql-changed", "driver '" + DriverName(driver) + "' returned from its dispatch routine for " +
                                          Describe(Irp, major) + " at IRQL " + std::to_string(after) +
                                          ", called at " + std::to_string(irql));
    // A request its owner freed meanwhile (a driver's own, freed by its completion routine) has no
    // pending protocol left to check; a threaded one that reached its final completion stays
    // Completed while this frame pins it, and is checked.
    if (StateOf(h) != IrpState::Freed) {
        CheckPendingProtocol(h, sp, level, status, driver, major);
        CheckDispatchReturn(h, level, status, driver, major);
    }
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
    size_t bytes = sizeof(IrpHeader) + (count + 1) * sizeof(IO_STACK_LOCATION) + (count + 2) * sizeof(NTSTATUS) +
                   count + 2;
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
    InitializeListHead(&irp->ThreadListEntry);
    static_assert(sizeof(IO_STACK_LOCATION) % sizeof(NTSTATUS) == 0, "the statuses follow the locations aligned");
    h->leaveStatus = reinterpret_cast<NTSTATUS*>(FirstLocation(irp) + count + 1);
    h->levels = reinterpret_cast<uint8_t*>(h->leaveStatus + count + 2);
    h->visibleBytes = sizeof(IRP) + (count + 1) * sizeof(IO_STACK_LOCATION);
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
        ReportFinding("irp-double-free", "request " + Hex(&h->irp) + " released twice");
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

void CopyBack(IrpHeader* h) { CopyBackOutput(h); }

NTSTATUS CallDriverForManager(IrpHeader* h, PDEVICE_OBJECT target)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    PDEVOBJ_EXTENSION targetRecord = SendTarget(target);
    if (!targetRecord)
        return STATUS_INVALID_PARAMETER;
    // Allocated and known to no one else: no driver holds it yet, and the move to InDriver cannot
    // race with anything.
    h->stateWord.store(Word(IrpState::InDriver, EpochIn(h->stateWord.load(std::memory_order_relaxed)) + 1),
                       std::memory_order_release);
    return SendToDriver(h, target, targetRecord, site, KiCurrentDriver(), true);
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
    if (StackSize < 1) {
        ReportFinding("irp-stack-size", "IoAllocateIrp with StackSize " + std::to_string(StackSize) + " from " +
                                            DescribeCaller());
        return nullptr;
    }
    if (InjectFault("IoAllocateIrp", site) || PoolPlanFailsForDriver(IrpPoolTag, site))
        return nullptr;
    return &AllocateIrp(StackSize, IrpKind::Driver, CurrentDriver())->irp;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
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
    CallSite site = TakeCallSite(__builtin_return_address(0));
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IofCallDriver with " + Hex(Irp) + ", not a request, from " + DescribeCaller());
        return STATUS_INVALID_PARAMETER;
    }
    PDEVOBJ_EXTENSION targetRecord = SendTarget(DeviceObject);
    if (!targetRecord)
        return STATUS_INVALID_PARAMETER;
    DriverIdentity* caller = KiCurrentDriver();
    if (!CallerOwns(h, site, true, caller))
        return STATUS_INVALID_DEVICE_REQUEST;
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

    return SendToDriver(h, DeviceObject, targetRecord, site, caller, false);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    CallSite site = TakeCallSite(__builtin_return_address(0));
    IrpHeader* h = HeaderOf(Irp);
    if (!h) {
        ReportFinding("irp-invalid", "IofCompleteRequest with " + Hex(Irp) + ", not a request, from " +
                                         DescribeCaller());
        return;
    }
    DriverIdentity* caller = KiCurrentDriver();
    if (!CallerOwns(h, site, false, caller))
        return;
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
        if (s == IrpState::Allocated)
            ReportFinding("irp-state", "IofCompleteRequest of request " + Hex(Irp) + " that is " + StateName(s) +
                                           ", from " + DescribeCaller() + "; the completion is refused");
        else
            ReportFinding("double-completion",
                          "IofCompleteRequest of request " + Hex(Irp) + " that is " + StateName(s) + ", at " +
                              SiteText(site) + Of(caller) + " (" + DescribeCaller() +
                              "); it was completed at " + SiteText(h->completedAt) + Of(h->completedBy) +
                              "; the completion is refused");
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
    KIRQL irql = KiCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        ReportFinding("completion-irql", "IofCompleteRequest of request " + Hex(Irp) + " at IRQL " +
                                             std::to_string(irql) + ", from " + DescribeCaller());
    if (thread && Io().cancelOwner.load() == thread)
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(Irp) +
                                                        " while holding the cancel spin lock, from " + DescribeCaller());
    else if (SpinLocksHeld() > 0)
        ReportFinding("completion-under-spin-lock", "IofCompleteRequest of request " + Hex(Irp) +
                                                        " while holding a spin lock, from " + DescribeCaller());
    if (Irp->IoStatus.Status == STATUS_PENDING)
        ReportFinding("completion-status-pending", "request " + Hex(Irp) +
                                                       " completed with STATUS_PENDING, from " + DescribeCaller());
    if (ULONG(Irp->IoStatus.Status) == 0xFFFFFFFFu)
        ReportFinding("completion-status-invalid", "request " + Hex(Irp) + " completed with status 0xFFFFFFFF, at " +
                                                       SiteText(site) + " (" + DescribeCaller() + ")");
    if (Irp->CancelRoutine)
        ReportFinding("completion-cancel-routine-set", "request " + Hex(Irp) +
                                                           " completed with its cancel routine still set, from " +
                                                           DescribeCaller());
    CheckUnknownMinorCompleted(Irp);
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        KeBugCheckEx(0x44 /* MULTIPLE_IRP_COMPLETE_REQUESTS */, ULONG_PTR(Irp), 0, 0, 0);
    if (RequestObserver* observer = g_observer.load())
        observer->OnComplete(Irp);
    Walk(h, seen, PriorityBoost, site);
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
    for (PIRP irp : DetachThreadRequests(thread))
        ReportFinding("irp-hung-at-thread-end", "thread '" + std::string(ThreadName(thread)) +
                                                    "' ended with request " + Hex(irp) +
                                                    " still pending after its cancellation");
}

// A request that stays in a driver (or with the completion routine that keeps it) for longer than
// the machine's set age, and that nobody has cancelled, is reported once: the virtual clock only
// moves when every thread waits, so such a request outlives any time-out the driver could have.
void IoClockAdvanced(int64_t now, uint64_t hungAfterMs)
{
    using namespace standin::io;
    IoState* io = IoIfRunning();
    constexpr int64_t ScanInterval = 10000000;          // 1 s in 100 ns
    if (!io || now < io->nextHungScan)
        return;
    io->nextHungScan = now + ScanInterval;
    int64_t age = int64_t(hungAfterMs) * 10000;
    std::vector<std::string> reports;
    {
        std::lock_guard<ShortLock> guard(io->liveLock);
        for (IrpHeader* h = io->live; h; h = h->liveNext) {
            IrpState state = StateOf(h);
            PIRP irp = &h->irp;
            if (h->hungReported || irp->Cancel || (state != IrpState::InDriver && state != IrpState::Held) ||
                now - h->since.load() < age)
                continue;
            h->hungReported = true;
            DriverIdentity* holder = HolderOf(h, state);
            PIO_STACK_LOCATION sp = irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation
                                                                            : nullptr;
            std::string what = sp ? Describe(irp, sp->MajorFunction) + ", " + MinorText(sp)
                                  : "request " + Hex(irp) + " (back with its creator)";
            reports.push_back(what + " has been " + StateName(state) +
                              (holder ? " '" + holder->name + "'" : std::string()) + " for " +
                              std::to_string((now - h->since.load()) / 10000) +
                              " ms of kernel time, neither completed nor cancelled");
        }
    }
    for (std::string& text : reports)
        ReportFinding("irp-hung", std::move(text));
}

}  // namespace standin
