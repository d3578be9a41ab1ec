// io_private.h - the I/O manager's private records, shared by its io_*.cpp files only.
//
// Every public record a driver sees (DRIVER_OBJECT, DEVICE_OBJECT, IRP, FILE_OBJECT) is the front
// of a private one: driver and device objects and files are kernel objects whose body starts with
// the public record; an IRP is preceded by its IrpHeader.
#pragma once

#include "kernel/io.h"
#include "kernel/ki.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace standin::io {

// Pool tag of system buffers ("IoSB" in memory).
constexpr ULONG SystemBufferTag = 0x42536F49;

// Type numbers of the public records, as the platform numbers them.
enum : CSHORT { IoTypeDevice = 3, IoTypeDriver = 4, IoTypeFile = 5, IoTypeIrp = 6 };

// ---- drivers

struct DriverRecord;

// The body of a driver object.
struct DriverBody {
    static constexpr uint32_t Magic = 0x76697244;  // "Driv"
    DRIVER_OBJECT    object;
    DRIVER_EXTENSION extension;
    uint32_t         magic;
    DriverRecord*    record;
};

struct DriverRecord {
    DriverBody*     body = nullptr;
    DriverIdentity* identity = nullptr;
    std::u16string  name;               // \Driver\<name>
    std::u16string  serviceName;        // <name>
    std::u16string  registryPath;
    bool            unloaded = false;   // guarded by IoState::lock
    // Device objects whose memory is still held, deleted or not; the driver object is released
    // once it is unloaded and this reaches zero.  Guarded by IoState::lock.
    unsigned        liveDevices = 0;
    std::atomic<long> liveIrps{0};      // IRPs it allocated with IoAllocateIrp and did not free
    // A part of the machine (MarkMachineDriver), not a driver under test.
    bool            machinePart = false;
};

// Null for an object we did not make.  Inline, as IdentityOf: every send and completion asks.
inline DriverRecord* RecordOf(PDRIVER_OBJECT driver)
{
    auto* body = reinterpret_cast<DriverBody*>(driver);
    return body && body->magic == DriverBody::Magic ? body->record : nullptr;
}
inline DriverIdentity* IdentityOf(PDRIVER_OBJECT driver)    // null for none
{
    DriverRecord* rec = RecordOf(driver);
    return rec ? rec->identity : nullptr;
}
std::string DriverName(PDRIVER_OBJECT driver);

// The I/O manager's own dispatch entry for every major function a driver leaves alone.
NTSTATUS NTAPI DefaultDispatch(PDEVICE_OBJECT device, PIRP irp);

}  // namespace standin::io

// ---- device objects: the private record behind DEVICE_OBJECT.DeviceObjectExtension

struct _DEVOBJ_EXTENSION {
    static constexpr uint32_t Magic = 0x44657645;  // "EveD"
    uint32_t       magic = Magic;
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;                // \Device\X, or empty
    std::u16string instancePath;        // set for a bus's physical device object
    std::vector<std::u16string> hardwareIds;    // as the Plug and Play manager recorded them
    // Stack links, guarded by IoState::lock: the object this one is attached to (the
    // DEVICE_OBJECT.AttachedDevice field is the link upward).
    PDEVICE_OBJECT attachedTo = nullptr;
    bool           deleted = false;     // IoDeleteDevice called (guarded by IoState::lock)
    unsigned       openFiles = 0;       // for DO_EXCLUSIVE, guarded by IoState::lock
};

namespace standin::io {

struct DeviceBody {
    DEVICE_OBJECT    object;
    DEVOBJ_EXTENSION record;
    // the driver's extension follows, aligned to 8
};

// Null for a pointer we did not make.  Inline: every send looks its target up.
inline PDEVOBJ_EXTENSION DeviceRecord(PDEVICE_OBJECT device)
{
    if (!device || !device->DeviceObjectExtension)
        return nullptr;
    PDEVOBJ_EXTENSION rec = device->DeviceObjectExtension;
    return rec->magic == DEVOBJ_EXTENSION::Magic && rec->device == device ? rec : nullptr;
}
// A device object as findings name it: its address, its name if any, its driver.
std::string DescribeDevice(PDEVICE_OBJECT device);
[[gnu::cold]] void ReportDeviceInvalid(PDEVICE_OBJECT device, const char* routine);
// A finding when it is not a device object we made.
inline bool DeviceValid(PDEVICE_OBJECT device, const char* routine)
{
    if (DeviceRecord(device)) [[likely]]
        return true;
    ReportDeviceInvalid(device, routine);
    return false;
}
PDEVICE_OBJECT FindNamedDeviceLocked(std::u16string_view name, bool caseInsensitive);  // IoState::lock held
extern POBJECT_TYPE const DeviceObjectType;
extern POBJECT_TYPE const FileObjectType;

// ---- requests

// Named states of a request.  Allowed transitions:
//   Allocated  -> InDriver (IofCallDriver)
//   InDriver   -> InDriver (passed down), Completing (IofCompleteRequest)
//   Completing -> Held (a completion routine returned STATUS_MORE_PROCESSING_REQUIRED),
//                 Completed (the walk reached the top), InDriver / Completing (a completion
//                 routine sent it on or completed it anew)
//   Held       -> InDriver, Completing, Freed (IoFreeIrp)
//   Completed  -> Freed (IoFreeIrp of a driver's own; the sender's release of the I/O manager's
//                 own; a threaded request's own final completion, as soon as no frame works on it)
// Anything else is a finding and is refused.  A threaded request that is Completed counts as freed
// already: the platform frees it in its thread's context at a moment the driver cannot know.
enum class IrpState : uint8_t { Allocated, InDriver, Completing, Held, Completed, Freed };
const char* StateName(IrpState state);

enum class IrpKind : uint8_t {
    Driver,         // IoAllocateIrp: the driver frees it
    Threaded,       // IoBuildDeviceIoControlRequest: tied to its thread, freed by the I/O manager
    Synchronous,    // the I/O manager's own request for a file or a manager; its sender waits
};

// Per stack location, what the checks of IofCallDriver need after the walk has cleared it.
enum : uint8_t {
    LevelMarkAtLeave = 0x01,    // SL_PENDING_RETURNED as the completion walk left the location
    LevelLeft        = 0x02,    // the walk has left it since the request was last sent there
    LevelLowerPended = 0x04,    // the driver below returned STATUS_PENDING to this level
};

// Where the sender of the I/O manager's own request and its final completion meet.  A request on
// a file is finished as the platform's I/O manager finishes it: a completion whose pending mark
// reached the top of the stack is delivered to the sender (on the platform: in its thread, which
// then wakes), one without the mark is left to the sender, who finishes it only when its
// IofCallDriver did not return STATUS_PENDING.  A driver that returns STATUS_PENDING and loses
// the mark (a finding of the send) leaves its caller waiting for good, as on the platform, until
// the machine's deadlock or runaway detection stops the run.  A request of a manager (no file) is
// delivered whatever its mark.
enum SyncPhase : uint8_t {
    SyncSending,        // the sender's IofCallDriver has not returned
    SyncWaitAny,        // the sender waits for the final completion, whatever its mark: its
                        // target returned another status than STATUS_PENDING without completing
                        // it (a finding of the send), or it is a manager's
    SyncWaitPended,     // the sender waits for a request its target returned STATUS_PENDING for
    SyncDelivered,      // the final completion came and is the sender's to finish
    SyncLeftToSender,   // the final completion came without the mark at the top of the stack
};

struct IrpHeader {
    static constexpr uint32_t Magic = 0x49727048;  // "HprI"
    uint32_t magic = Magic;
    IrpKind  kind = IrpKind::Driver;
    // State and epoch in one word, changed by compare-and-swap: the low byte is the IrpState,
    // the rest counts sends and completions, so that a completion routine's caller can tell
    // whether the routine passed the request on.
    std::atomic<uint32_t> stateWord{0};
    // Frames of IofCallDriver / IofCompleteRequest / IoCancelIrp working on the request, plus
    // ReleasedBit once its owner gave it up (for a threaded request: its final completion); the
    // memory goes to the quarantine when both say so.  Exactly ReleasedBit: the memory has gone.
    std::atomic<uint32_t> pins{0};
    static constexpr uint32_t ReleasedBit = 0x80000000u;
    std::atomic<int> routinesRunning{0};    // completion routines executing now
    // The driver that allocated it (Driver and Threaded kinds); its identity outlives the driver,
    // so a request freed after its allocator unloaded touches nothing that has gone.
    DriverIdentity* owner = nullptr;
    uint8_t*       levels = nullptr;        // [StackCount + 2], Level* bits
    // [StackCount + 2]: IoStatus.Status as the completion walk left the location, for the
    // dispatch-return check of IofCallDriver.
    NTSTATUS*      leaveStatus = nullptr;
    // The latest completion that was accepted, for the report of a second one.
    CallSite       completedAt;
    DriverIdentity* completedBy = nullptr;
    PKTHREAD       completedThread = nullptr;
    CallSite       sentAt;                  // the latest send, for the report of a second one
    // The stack location the request is at: where the latest send entered and the completion walk
    // has not left.  Unlike CurrentLocation it does not move when a driver skips its location.
    int            atLevel = 0;
    DriverIdentity* sentBy = nullptr;
    // The completion routine the walk runs (routinesRunning above 0), the routines that returned,
    // and whether the latest kept the request: a completion from another thread while one runs
    // waits for it to return (routineWaiters; routineReturned set at each return meanwhile).
    PIO_COMPLETION_ROUTINE runningRoutine = nullptr;
    DriverIdentity* runningWho = nullptr;
    std::atomic<uint32_t> routineReturns{0};
    std::atomic<bool> lastRoutineKept{false};
    std::atomic<int> routineWaiters{0};
    KEVENT         routineReturned;
    // The driver whose completion routine returned STATUS_MORE_PROCESSING_REQUIRED (state Held).
    DriverIdentity* heldBy = nullptr;
    size_t         visibleBytes = 0;        // the IRP and its stack locations, spare and guards included
    // Interrupt time (100 ns) of the last send or keep, for the report of a hung request.
    std::atomic<int64_t> since{0};
    bool           hungReported = false;    // guarded by IoState::liveLock
    // Links in IoState::live, guarded by IoState::liveLock; listed: the request is on it (every
    // request but those only the machine's own drivers see, which can neither hang nor leak).
    IrpHeader*     livePrev = nullptr;
    IrpHeader*     liveNext = nullptr;
    bool           listed = false;
    // Buffered transfer: the system buffer (pool) and where its output goes.
    PVOID          systemBuffer = nullptr;
    PVOID          userOutput = nullptr;
    ULONG          outputLength = 0;
    bool           copyBack = false;        // buffered output to copy at final completion
    // Buffered output to a program: where the system buffer's bytes no one has written start
    // (they hold the fill below, so that a completion that hands them out is told apart).
    ULONG          unwrittenFrom = 0;
    // Synchronous: the meeting of sender and final completion (Sync*), which sets `done` only for
    // a sender that waits; a request completed before its sender's IofCallDriver returns costs no
    // wait.
    std::atomic<uint8_t> syncPhase{SyncSending};
    // Synchronous: the thread whose SendAndWait sends and releases it.  A completion in that
    // thread runs inside the sender's call, which releases the request only after it returns.
    PKTHREAD       syncSender = nullptr;
    KEVENT         done;                    // initialised by the sender just before it waits
    IRP            irp;                     // a guard location follows, then the stack locations, a
                                            // spare one for the creator (its IoMarkIrpPending at the
                                            // top lands there), another guard, then `leaveStatus`,
                                            // then `levels`
};

IrpHeader* HeaderOf(PIRP irp);                      // null (no finding) for a pointer we did not make
// The fill of a system buffer's bytes past its input, byte i of the buffer being
// UnwrittenFill[i % 4].
inline constexpr uint8_t UnwrittenFill[4] = {0xE5, 0x9B, 0x3C, 0xA2};
// The stack locations sit between two guard locations: one below the last (lowest) location and
// one above the creator's spare.  A driver that moves past either end (a copy to the next
// location at the last one, a skip at the spare) writes into a guard, never into the request or
// the verifier's records, and the next call on the request reports it.
inline PIO_STACK_LOCATION FirstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 1; }
inline PIO_STACK_LOCATION GuardBelow(PIRP irp) { return FirstLocation(irp) - 1; }
inline PIO_STACK_LOCATION GuardAbove(PIRP irp) { return FirstLocation(irp) + irp->StackCount + 1; }
constexpr size_t GuardLocations = 2;
// No caller may touch the request any more: it is freed, or it is a threaded request whose final
// completion is over (the platform frees it from then on, at a moment of its own choosing).
inline bool Finished(const IrpHeader* h, IrpState state)
{
    return state == IrpState::Freed || (h->kind == IrpKind::Threaded && state == IrpState::Completed);
}
// unseen: a request of the I/O manager's own that only the machine's own drivers will see
// (OnlyMachineSees), released with ReleaseUnseenIrp.
IrpHeader* AllocateIrp(CCHAR stackSize, IrpKind kind, DriverIdentity* owner, bool unseen = false);
IrpState   StateOf(const IrpHeader* h);
// The owner gives the request up; the memory goes when no frame works on it any more.
void       ReleaseIrp(IrpHeader* h);
// The same for a request of the I/O manager's own that only drivers of the machine's own parts
// have seen (OnlyMachineSees): no driver under test can touch it late, so its memory skips the
// poison and the quarantine and stays warm for this thread's next request.
void       ReleaseUnseenIrp(IrpHeader* h);
// A request sent to `target` is seen by the machine's own drivers alone: nothing is attached
// below it and its driver is a part of the machine.
inline bool OnlyMachineSees(PDEVICE_OBJECT target)
{
    DriverRecord* driver = target->StackSize == 1 ? RecordOf(target->DriverObject) : nullptr;
    return driver && driver->machinePart;
}
// Takes the thread's threaded requests that are still pending off its list: they finish as
// orphans, their thread gone.  Returns them (for a report).
std::vector<PIRP> DetachThreadRequests(PKTHREAD thread);
// Buffered output: Information bytes (at most the output length; more is a finding) copied from
// the system buffer to the caller's buffer unless the status is an error; the system buffer goes.
void       CopyBack(IrpHeader* h);
// IofCallDriver of a request of the I/O manager's own that the caller has just allocated and
// releases only after this returns: the same send and checks, without what only a request that
// someone else may hold or free needs (the ownership check, the compare-and-swap of its state,
// the pin of its memory).
NTSTATUS   CallDriverForManager(IrpHeader* h, PDEVICE_OBJECT target);
// Lets the machine's quarantine of freed requests go (at shutdown).
void       FlushFreedRequests();
// At shutdown, every thread ended and the requests left reported: their memory goes.
void       ReleaseLeftRequests();

// Freed requests keep their memory (magic, kind, state Freed) until Size later frees have passed,
// so that a late cancel, send or completion of one is reported and refused rather than corrupting
// memory.  Per machine, not per thread: a request is often freed by the thread that completed it,
// which may end before the issuer touches the request late.  Lock-free: a slot is taken by an
// atomic exchange, whose winner destroys what the slot held.
class FreedRequests {
public:
    // Room for every request a test frees between a completion and a late touch of it: a few
    // hundred bytes each, a few hundred kilobytes in all.
    static constexpr unsigned Size = 1024;
    FreedRequests();
    ~FreedRequests();
    FreedRequests(const FreedRequests&) = delete;
    FreedRequests& operator=(const FreedRequests&) = delete;
    void Put(IrpHeader* h);         // the oldest one goes when every slot is taken
    void Flush();                   // every one goes
private:
    std::atomic<IrpHeader*> ring_[Size];
    std::atomic<unsigned>   next_{0};   // counts puts; wraps at a multiple of Size
};

// Sends a request of the I/O manager's own to `target` and waits for it in this thread.
// `first` is the first stack location as the sender fills it (MajorFunction, MinorFunction,
// Parameters); the request's buffers are set up from the rest.
struct SyncRequest {
    PDEVICE_OBJECT target = nullptr;
    PFILE_OBJECT   file = nullptr;
    KPROCESSOR_MODE mode = KernelMode;
    NTSTATUS       initialStatus = STATUS_SUCCESS;
    IO_STACK_LOCATION first{};
    // Buffering: bytes of a system buffer (0: none), input copied into it, output copied back
    // (Information bytes, at most outputLength) when the final status is not an error.
    ULONG          systemBufferLength = 0;
    const void*    input = nullptr;
    ULONG          inputLength = 0;
    void*          output = nullptr;
    ULONG          outputLength = 0;
    PVOID          userBuffer = nullptr;    // Irp->UserBuffer (neither I/O, and buffered output)
};
IO_STATUS_BLOCK SendAndWait(const SyncRequest& request);

// ---- files

struct FileRecord {
    std::u16string fileName;            // FileObject->FileName points into it
    bool           opened = false;      // the create succeeded: cleanup and close are due
    bool           exclusiveCounted = false;
    PDEVICE_OBJECT createTarget = nullptr;  // the object the create went to, referenced until the close
};
struct FileBody {
    FILE_OBJECT object;
    FileRecord  record;
};
FileRecord* FileRecordOf(PFILE_OBJECT file);

// ---- the machine's I/O state

struct InterfaceRecord {
    std::u16string linkName;            // \??\...#{guid}[\ref]
    GUID           classGuid{};
    PDEVICE_OBJECT pdo = nullptr;       // null once the device object is gone
    std::u16string reference;
    bool           enabled = false;
};

struct IoState {
    // Guards drivers, names, stacks, device records and interfaces: never taken on the path of a
    // request (IofCallDriver, IofCompleteRequest).
    std::mutex lock;
    // The stack links (DEVICE_OBJECT.AttachedDevice, DEVOBJ_EXTENSION.attachedTo) change under
    // both locks, this one taken inside `lock`; either suffices to read them.  The top of a stack
    // is found and referenced for a file's request under this one alone.
    ShortLock  stackLock;
    std::vector<DriverRecord*>  drivers;        // loaded, in load order
    std::vector<InterfaceRecord> interfaces;
    std::vector<PKEVENT>        interfaceWaiters;
    std::vector<std::pair<GUID, uint32_t>> arrivals;
    unsigned defaultInstances = 0;              // for physical device objects without a path
    std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> invalidateRelations;
    std::atomic<long> liveIrps{0};              // changed under liveLock, read without it
    // Every request not freed, for the report of hung ones; taken at allocation and release only.
    // A list through the requests' own links: no allocation per request.
    ShortLock         liveLock;
    IrpHeader*        live = nullptr;
    int64_t           nextHungScan = 0;         // guarded by the dispatcher lock (IoClockAdvanced)
    FreedRequests     freed;
    // The pending threaded requests of every thread (KTHREAD.IrpList) are guarded by this one
    // lock; only IoBuildDeviceIoControlRequest, final completion of a threaded request (which
    // takes it off the list) and the end of its thread take it.
    ShortLock threadListLock;
    KSPIN_LOCK cancelLock = 0;
    std::atomic<PKTHREAD> cancelOwner{nullptr};
};
// The running machine's.  Inline: every request asks for it.
extern IoState* g_io;
[[noreturn, gnu::cold]] void NoIoState();
inline IoState* IoIfRunning() { return g_io; }
inline IoState& Io()                    // a bug check when none
{
    if (!g_io) [[unlikely]]
        NoIoState();
    return *g_io;
}

std::u16string Upper(std::u16string_view s);
std::string    Narrow(std::u16string_view s);

}  // namespace standin::io
