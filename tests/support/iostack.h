// iostack.h - the I/O tests' own drivers: a bus-like lower driver whose physical device object
// completes at once, later from another thread at DISPATCH_LEVEL, or only when cancelled; a
// function driver with a filter above it (two stacked device objects) that forwards requests
// with completion routines and makes threaded requests with a time-out and an abort, kept alive
// for the cancel by a completion routine or, as a naive driver does, not; a sink
// driver with a named device for ZwCreateFile / ZwWriteFile; and a plain driver that handles
// nothing.  Tests steer them through the records below, as a hardware model would.
#pragma once

#include <wdm.h>

#include <platform/machine.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace iotest {

// Device interface class the function driver registers.
DEFINE_GUID(GUID_IOTEST_INTERFACE, 0x6b1f0c2e, 0x3d4a, 0x4e5f, 0x90, 0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27);

// Control codes of the function driver (METHOD_BUFFERED).
constexpr ULONG IOCTL_IOTEST_DATA = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Handled by the function driver itself: one threaded internal request to the lower device,
// waited for with the time-out of FunctionBehaviour and its abort event, cancelled after either.
constexpr ULONG IOCTL_IOTEST_CALL_LOWER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_IOTEST_ABORT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_IOTEST_INTERNAL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS);

// ---- the lower (bus) driver

// BeforeReturn: marks the request pending, completes it and returns STATUS_PENDING, as a driver
// whose completion may come before its dispatch routine returns does.
enum class Completion { Now, Later, WhenCancelled, BeforeReturn };
enum class Misbehaviour { None, CompleteTwice, PendingWithoutMark, MarkWithoutPending, RaiseIrql };

struct LowerBehaviour {
    Completion   completion = Completion::Now;
    Misbehaviour misbehaviour = Misbehaviour::None;
    NTSTATUS     status = STATUS_SUCCESS;
    ULONG_PTR    information = 0;
    uint8_t      fill = 0xA5;               // written into the system buffer, `information` bytes
    int64_t      laterAt = 0;               // Later: interrupt time (100 ns since boot) of completion

    // What it saw, in order.
    std::mutex lock;
    std::vector<UCHAR> majors;
    std::u16string fileName;                // of the last create
    ULONG inputLength = 0, outputLength = 0;
    std::vector<uint8_t> input;             // the system buffer's first inputLength bytes
    std::vector<uint8_t> written;           // the bytes of the last write
    std::atomic<int> cancelled{0};
    std::atomic<int> completedLater{0};
    KEVENT laterDone;                       // set (notification) each time a later completion returned
    std::vector<standin::Thread> completers;

    LowerBehaviour() { KeInitializeEvent(&laterDone, NotificationEvent, FALSE); }
};

PDRIVER_OBJECT LoadLowerDriver(standin::Machine& m);
// A physical device object of the lower driver with a device instance path, ready for use.
PDEVICE_OBJECT CreateLowerPdo(PDRIVER_OBJECT lower, LowerBehaviour* behaviour, const std::u16string& instancePath);
void DeleteLowerPdo(PDEVICE_OBJECT pdo);
// Joins the threads that completed requests later.
void JoinCompleters(LowerBehaviour* behaviour);

// ---- the function driver (a function device object and a filter above it)

enum class Forwarding {
    Skip,               // IoSkipCurrentIrpStackLocation, return what the lower returns
    Routine,            // copy, completion routine with the invoke flags below (and propagatesPending)
    ForwardAndWait,     // routine signals an event and returns MPR; the dispatch completes anew
};

struct FunctionBehaviour {
    Forwarding forwarding = Forwarding::Skip;
    bool onSuccess = true, onError = true, onCancel = true;
    bool propagatesPending = true;          // Routine: marks its location when PendingReturned
    int64_t timeout100ns = -10000000;       // IOCTL_IOTEST_CALL_LOWER's relative time-out (1 s)
    // IOCTL_IOTEST_CALL_LOWER keeps its request with a completion routine until it is done with
    // it; false: the naive caller, whose cancel after a time-out may reach a freed request.
    bool keepRequest = true;
    // Set: after a time-out or an abort the driver waits for it before it cancels, so that a test
    // can let the lower device's completion land between the end of the wait and the cancel.
    PKEVENT beforeCancel = nullptr;

    std::atomic<int> routineCalls{0};
    std::atomic<int> sawPendingReturned{0};
    std::atomic<int> timeouts{0}, aborts{0};
    std::atomic<int> cancelsTaken{0};       // IoCancelIrp calls of IOCTL_IOTEST_CALL_LOWER that returned TRUE
};

PDRIVER_OBJECT LoadFunctionDriver(standin::Machine& m);
// AddDevice through the I/O manager: creates the function device object and the filter, attached
// onto pdo, and registers the interface.  The returned link name is the driver's to free.
PDEVICE_OBJECT AddFunctionDevice(PDRIVER_OBJECT function, PDEVICE_OBJECT pdo, FunctionBehaviour* behaviour,
                                 UNICODE_STRING* linkName);
// The removal: detaches and deletes both device objects, frees the link name.
void RemoveFunctionDevice(PDEVICE_OBJECT fdo, UNICODE_STRING* linkName);

// ---- the sink driver: \Device\IoSink, neither I/O, counts what it is sent

struct SinkRecord {
    std::atomic<int> creates{0}, cleanups{0}, closes{0};
    std::mutex lock;
    std::vector<uint8_t> bytes;
    std::u16string fileName;
};
PDRIVER_OBJECT LoadSinkDriver(standin::Machine& m, SinkRecord* record, PDEVICE_OBJECT* device);

// ---- the plain driver: \Device\IoPlain, no dispatch routine of its own
PDRIVER_OBJECT LoadPlainDriver(standin::Machine& m, PDEVICE_OBJECT* device);

}  // namespace iotest
