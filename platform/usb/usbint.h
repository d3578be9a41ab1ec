// usbint.h - the USB bus stand-in's private records, shared by its own files only: usbd (the
// library), usbbus (the bus, its ports and the hub's functional device object), hubpdo (Plug
// and Play, power and WMI of the PDOs) and transfer (what the PDOs execute).
#pragma once

#include <platform/pnp.h>
#include <platform/usbbus.h>
#include <usbdlib.h>

#include "capture.h"
#include "kernel/ki.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin::usb {

// Pool tags: the USBD library's select-configuration requests, and the hub's answers to the
// Plug and Play manager (relations, IDs, texts).
inline constexpr ULONG kUsbdPoolTag = 0x44425355;  // "USBD"
inline constexpr ULONG kHubPoolTag = 0x62754855;   // "UHub"

// Where a device answers from its bus reset until SET_ADDRESS (USB 2.0, 9.1.1).
inline constexpr uint8_t kDefaultAddress = 0;

// bmRequestType of a standard request to the device without an IN data stage (SET_ADDRESS,
// SET_CONFIGURATION).
inline constexpr uint8_t kStandardDeviceOut = hw::kRequestTypeStandard | hw::kRecipientDevice;

// ---- descriptor walking (usbd.cpp), bounded by wTotalLength

struct DescriptorSpan {
    const UCHAR* begin = nullptr;
    const UCHAR* end = nullptr;     // begin + wTotalLength
};
struct InterfaceCriteria {          // -1: any
    LONG number = -1;
    LONG alternateSetting = -1;
    LONG cls = -1;
    LONG subClass = -1;
    LONG protocol = -1;
};
DescriptorSpan ConfigurationSpan(PUSB_CONFIGURATION_DESCRIPTOR configuration);
// The descriptor at `at` when it lies wholly inside the span and is not empty; else nullptr.
const USB_COMMON_DESCRIPTOR* NextDescriptor(const DescriptorSpan& span, const UCHAR* at);
const USB_INTERFACE_DESCRIPTOR* FindInterface(const DescriptorSpan& span, const UCHAR* start,
                                              const InterfaceCriteria& criteria);
// The first interface descriptor of each interface number at alternate setting 0, in order.
std::vector<const USB_INTERFACE_DESCRIPTOR*> DefaultInterfaces(const DescriptorSpan& span);
// The endpoint descriptors behind an interface descriptor, up to the next interface descriptor.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> InterfaceEndpoints(const DescriptorSpan& span,
                                                               const USB_INTERFACE_DESCRIPTOR* id);

// ---- the bus

struct Port;
struct Attachment;

// Where a request waits: the endpoint queues of a device (kControlQueue for endpoint 0, else the
// endpoint address), the hub's queue for port requests, or none (a request the bus fails after a
// time without the device: faults).
inline constexpr uint16_t kControlQueue = 0x000;
inline constexpr uint16_t kPortQueue = 0x100;

enum class RequestKind {
    Control,                // a control transfer on endpoint 0 (every URB that is one)
    Bulk,                   // a bulk or interrupt transfer
    SelectConfiguration,    // SET_CONFIGURATION on endpoint 0, then the pipes
    ResetPipe,              // CLEAR_FEATURE(ENDPOINT_HALT) on endpoint 0, then the pipe's halt
    PortStatus,
    ResetPort,
    CyclePort,
    Fault,                  // a UsbRequestFault: fails after the port's usual delay
};

// A pipe of the configuration in force.
struct Pipe {
    uint8_t        address = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t       maxPacket = 0;
    uint8_t        interval = 0;
    bool           halted = false;  // a STALL halted it; RESET_PIPE clears it
};

// What a select-configuration request will commit once SET_CONFIGURATION is acknowledged.
struct ConfigurationPlan {
    uint8_t value = 0;              // bConfigurationValue; 0: unconfigure
    struct Interface {
        PUSBD_INTERFACE_INFORMATION entry;      // in the client's URB
        const USB_INTERFACE_DESCRIPTOR* descriptor;
        std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    };
    std::vector<Interface> interfaces;
};

// One request in the bus's hands, from its submit to its completion.  Every field but the
// final ones is set at submit; the rest is guarded by the port's lock.
struct Request {
    uint64_t     id = 0;
    Port*        port = nullptr;
    Attachment*  attachment = nullptr;
    PIRP         irp = nullptr;
    ULONG        ioControlCode = 0;
    PURB         urb = nullptr;
    USHORT       function = 0;
    RequestKind  kind = RequestKind::Control;
    std::optional<uint16_t> queue;

    // transfers
    bool            hasSetup = false;
    hw::SetupPacket setup{};
    uint8_t         endpoint = 0;
    USBD_PIPE_TYPE  pipeType = UsbdPipeTypeControl;     // bulk/interrupt: the pipe's, at resolve
    uint8_t*        data = nullptr;
    uint32_t        length = 0;     // asked for
    bool            in = false;
    bool            shortOk = true;
    USBD_PIPE_HANDLE pipe = nullptr;
    ULONG*          portStatus = nullptr;   // IOCTL_INTERNAL_USB_GET_PORT_STATUS: Argument1
    std::unique_ptr<ConfigurationPlan> plan;
    NTSTATUS        faultStatus = STATUS_SUCCESS;   // RequestKind::Fault
    USBD_STATUS     faultUsbd = USBD_STATUS_SUCCESS;
    bool            reportsLength = true;   // the URB's layout has TransferBufferLength

    // progress (port lock)
    bool     started = false;       // the device has seen it
    bool     decided = false;       // the outcome was set without the device (a halted pipe, ...)
    bool     cancellable = false;   // pended with the cancel routine set
    bool     cancelling = false;    // its cancel routine was taken: that routine completes it
    // Its cancel routine ran: it is off its endpoint's schedule, cancelled, and completed by the
    // controller's deferred routine at the next frame (or by a flush of its device first).
    bool     unscheduled = false;
    hw::TransferResult result;
    int64_t  submitTime = 0;        // interrupt time, 100 ns
    int64_t  dueTime = 0;

    // the outcome, written into the URB and the IRP at completion
    NTSTATUS    status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    uint32_t    moved = 0;
    bool        reattach = false;   // the device leaves the bus once this request has completed
    uint32_t    reattachAfterMs = 0;
};
// A request's record is kept for the next one when it ends (a few per host thread): the bus makes
// and ends several for every control transfer.
struct RecycleRequest {
    void operator()(Request* r) const;
};
using RequestPtr = std::unique_ptr<Request, RecycleRequest>;
RequestPtr NewRequest();            // as default-constructed
using RequestList = std::vector<RequestPtr>;

// One arrival of a device on a port: the PDO and what the hub learnt at enumeration.  Kept until
// the hub driver unloads, so that a late cancel routine or a stale PDO never finds it gone.
struct Attachment {
    Port*    port = nullptr;
    uint32_t arrival = 0;           // the port's arrival count at this arrival
    std::shared_ptr<hw::UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    hw::UsbSpeed speed = hw::UsbSpeed::Full;
    uint8_t  address = 0;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    std::vector<UCHAR> configuration;   // configuration 0 as read at enumeration
    std::u16string product;             // the product string, empty if none
    std::u16string serial;
    std::u16string deviceId, instanceId;

    // ---- guarded by the port's lock
    bool present = true;            // on the bus; false from its departure on
    bool leaving = false;           // a departure is on its way: new requests fail as after it
    bool reported = false;          // named in a bus-relations answer
    bool removed = false;           // IRP_MN_REMOVE_DEVICE seen
    bool pdoDeleted = false;
    bool retired = false;           // its PDO is deleted: the port's worker frees it
    uint8_t configurationValue = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::map<USBD_PIPE_HANDLE, Pipe> pipes;
    std::map<uint16_t, std::deque<Request*>> queues;    // heads run; the rest wait
};

struct Timer {
    enum class Kind { Depart, Arrive, Reap } kind = Kind::Depart;
    Attachment* attachment = nullptr;   // Depart, Reap
    uint32_t    backoffMs = 0;      // Reap: the wait before the next look
    bool        reattach = false;   // Depart: the device comes back after reattachAfterMs
    uint32_t    reattachAfterMs = 0;
    uint64_t    generation = 0;     // Arrive: the port's connection it belongs to
};

struct FaultEntry {
    UsbRequestFault fault;
    uint32_t matched = 0;
};

struct Port {
    UsbBus::Impl* bus = nullptr;
    unsigned number = 0;

    mutable std::mutex lock;        // guards everything below but the worker's objects
    std::shared_ptr<hw::UsbDevice> device;      // connected (also while off the bus in a reattach)
    uint64_t    generation = 0;     // counts connections, so a stale arrival timer is ignored
    Attachment* current = nullptr;  // the arrival on the bus now
    std::vector<std::unique_ptr<Attachment>> attachments;
    bool        enabled = false;
    std::optional<ULONG> forcedStatus;
    bool        forcedHolds = false;
    UsbCompletion completion = UsbCompletion::Deferred;
    std::optional<UsbPortCapabilities> capabilities;
    std::vector<FaultEntry> faults;
    std::map<uint64_t, RequestPtr> requests;                // in flight, by id
    std::vector<std::map<uint64_t, RequestPtr>::node_type> spareNodes;  // of requests, for reuse
    std::multimap<int64_t, Timer> timers;                   // by interrupt time
    uint32_t    arrivals = 0;
    uint32_t    announced = 0;  // arrivals the Plug and Play manager has been told of
    bool        stopping = false;

    // The worker: a kernel thread of the stand-in that runs the timers of arrivals and departures
    // (a request's completion is the kernel's timed deferred routine, QueueTimedDpc), started
    // when the first device is plugged into the port.
    KEVENT   wake;                  // synchronization event: a timer was added, or stop
    KEVENT   changed;               // notification event: an arrival (WaitForArrival)
    PKTHREAD worker = nullptr;
};

// ---- usbbus.cpp

// What a test or tool calls on the bus, and what the other files need of it.
void      Emit(UsbBus::Impl& bus, const UsbRequestEvent& event);
// A capture runs or an observer listens: only then is an event worth building.
bool      Observed(const UsbBus::Impl& bus);
uint64_t  NextRequestId(UsbBus::Impl& bus);
PVOID     NextHandle(UsbBus::Impl& bus);      // pipe, interface and configuration handles
uint64_t  HostNs();
bool      BusShutDown(const UsbBus::Impl& bus);
PDEVICE_OBJECT HubFdoOf(const UsbBus::Impl& bus);
void      ArmTimer(Port& port, int64_t due, const Timer& timer);   // port lock held; wakes the worker after
void      WakeWorker(Port& port);
// A departure of the attachment (port lock not held, PASSIVE_LEVEL): fails what is in flight,
// reports the relations.  With reattachAfterMs the device comes back that much later.
void      Depart(Attachment& attachment, std::optional<uint32_t> reattachAfterMs);
// Deletes a removed PDO once nothing is attached to it any more: a function driver detaches only
// after its remove has come back from the PDO.  Port lock not held, PASSIVE_LEVEL.
void      Reap(Attachment& attachment, uint32_t backoffMs);
// An arrival on the port (PASSIVE_LEVEL): enumeration, the PDO, the relations.  Ignored when the
// port's connection is no longer `generation`.
void      Arrive(Port& port, uint64_t generation);
// The hub's own control transfer to a device at address (enumeration, restoring after a reset):
// seen by the observers with no IRP.
hw::TransferResult HubControl(Port& port, hw::UsbDevice& device, uint8_t address,
                              const hw::SetupPacket& setup, uint8_t* data);

// ---- hubpdo.cpp

NTSTATUS PdoPnp(Attachment& attachment, PIRP irp);
NTSTATUS PdoPower(Attachment& attachment, PIRP irp);
NTSTATUS PdoSystemControl(Attachment& attachment, PIRP irp);
// The string answer of a query in hub pool, freed by the manager; for a MULTI_SZ the text holds
// each string's terminator and this adds the list's.
DEVICE_CAPABILITIES DefaultCapabilities(const Attachment& attachment);

// ---- transfer.cpp

NTSTATUS PdoInternalControl(Attachment& attachment, PIRP irp);
// Port lock held: starts the queue heads that can start, moving what completes at once into done.
void     RunQueue(Attachment& attachment, uint16_t queue, RequestList& done);
// Port lock held: a timer of the request fired.
void     RequestDue(Port& port, uint64_t requestId, RequestList& done);
// Port lock held: takes every request of the attachment out for completion with the device-gone
// status (those whose cancel routine runs are left to it).
void     FlushAttachment(Attachment& attachment, RequestList& done);
// Port lock not held: completes each request (URB, IRP, observers) at DISPATCH_LEVEL, then runs
// the departures that requests asked for.
void     CompleteRequests(RequestList& done);

// Timing on the kernel clock (100 ns units).
inline constexpr int64_t kTicksPerMs = 10000;
int64_t  TransferEnd(hw::UsbSpeed speed, int64_t start, uint32_t transactions, bool control);

}  // namespace standin::usb

namespace standin {

struct UsbBus::Impl {
    Machine& machine;
    UsbBus*  self = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::vector<std::unique_ptr<usb::Port>> ports;      // ports[0] is port 1; fixed at Attach

    using ObserverList = std::vector<std::pair<uint64_t, UsbBus::Observer>>;
    std::atomic<std::shared_ptr<const ObserverList>> observers;
    std::atomic<size_t> observerCount{0};   // the list's size
    std::mutex observerEdit;        // serialises AddObserver and RemoveObserver only
    usb::Capture capture;           // fed at every event, before the observers

    std::atomic<uint64_t> nextId{1};
    std::atomic<uint32_t> nextHandle{1};
    std::atomic<uint32_t> nextPdoNumber{0};
    std::atomic<uint32_t> nextAddress{0};
    std::atomic<bool>     shutDown{false};

    explicit Impl(Machine& m) : machine(m) {}
    usb::Port& port(unsigned number);   // a bug check outside 1..N
};

}  // namespace standin
