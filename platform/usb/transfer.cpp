// transfer.cpp - what a PDO of the hub executes: the URBs of IOCTL_INTERNAL_USB_SUBMIT_URB and
// the port requests, with their queues, their timing on the kernel clock, their cancellation and
// their completion.
//
// A request goes through: decode (the URB's layout and the client's fields, no lock), resolve
// (under the port's lock: the device still there, a test's fault, the pipe), the observers'
// submit event, then either completion at once or a place in its endpoint's queue.  The head of
// a queue is started (the device sees it) when it reaches the head; it completes when its bus
// time and the device's delay have passed (the controller's deferred routine on the kernel clock)
// or at once (UsbCompletion::AtOnce).
#include "usbint.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace standin::usb {

namespace {

// ---- bus timing (USB 2.0, 5.5.4 and 5.8.4; the control figures as the hub's controller
// schedules them)
constexpr int64_t  kFullSpeedFrame = 10000;         // 1 ms, in 100 ns
constexpr int64_t  kHighSpeedMicroframe = 1250;     // 125 us
constexpr uint32_t kFullSpeedControlPerFrame = 13;
constexpr uint32_t kHighSpeedControlPerMicroframe = 31;
constexpr uint32_t kFullSpeedBulkPerFrame = 19;
constexpr uint32_t kHighSpeedBulkPerMicroframe = 13;
constexpr uint16_t kDefaultMaxPacket0 = 8;          // what every device supports on endpoint 0
constexpr uint16_t kDefaultBulkPacket = 64;
constexpr uint32_t kControlStages = 2;              // SETUP and status, one transaction each
constexpr uint32_t kMaxControlLength = 0xFFFF;      // wLength is 16 bits
constexpr ULONG    kFullSpeedFrameBits = 12000;     // bit times of a 1 ms frame at 12 Mb/s

// ---- the hub's port requests
constexpr uint32_t kPortRequestMs = 1;              // one frame on the hub's own pipe
constexpr uint32_t kResetMs = 20;                   // USB 2.0, 7.1.7.5: 10 ms reset, 10 ms recovery
constexpr uint32_t kCycleReattachMs = 100;          // a cycled device comes back after this

constexpr uint8_t kStandardEndpointOut = hw::kRequestTypeStandard | hw::kRecipientEndpoint;

// URB layout sizes a request must at least have (Hdr.Length).
constexpr USHORT kSelectConfigurationMin = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr USHORT kInterfaceEntryMin = GET_USBD_INTERFACE_SIZE(0);
constexpr USHORT kPipeRequestSize = sizeof(struct _URB_PIPE_REQUEST);
constexpr USHORT kFrameNumberSize = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
constexpr USHORT kFrameLengthSize = sizeof(struct _URB_GET_FRAME_LENGTH);
constexpr USHORT kControlSize = sizeof(struct _URB_CONTROL_TRANSFER);
constexpr USHORT kBulkSize = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);

// The control-request URBs share the control transfer's layout up to the setup packet's place
// (offset 72), where each names the fields of the SETUP packet its own way.
static_assert(FIELD_OFFSET(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
              FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, TransferBufferLength));
static_assert(FIELD_OFFSET(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) ==
              FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, TransferFlags));
static_assert(FIELD_OFFSET(struct _URB_CONTROL_GET_STATUS_REQUEST, Index) ==
              FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, SetupPacket) + 4);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == kControlSize);

enum class Layout { Descriptor, Status, Feature, VendorClass };
enum class Direction { In, Out, FromFlags };
struct ControlFunction {
    USHORT    function;
    Layout    layout;
    uint8_t   type;         // bmRequestType bits 6..5
    uint8_t   recipient;    // bmRequestType bits 4..0
    uint8_t   request;      // bRequest; VendorClass: from the URB
    Direction direction;
};
constexpr ControlFunction kControlFunctions[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Layout::Descriptor, hw::kRequestTypeStandard, hw::kRecipientDevice, hw::kGetDescriptor, Direction::In},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, Layout::Descriptor, hw::kRequestTypeStandard, hw::kRecipientInterface, hw::kGetDescriptor, Direction::In},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, Layout::Descriptor, hw::kRequestTypeStandard, hw::kRecipientDevice, hw::kSetDescriptor, Direction::Out},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientDevice, hw::kSetFeature, Direction::Out},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientInterface, hw::kSetFeature, Direction::Out},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientEndpoint, hw::kSetFeature, Direction::Out},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientDevice, hw::kClearFeature, Direction::Out},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientInterface, hw::kClearFeature, Direction::Out},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, Layout::Feature, hw::kRequestTypeStandard, hw::kRecipientEndpoint, hw::kClearFeature, Direction::Out},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, Layout::Status, hw::kRequestTypeStandard, hw::kRecipientDevice, hw::kGetStatus, Direction::In},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, Layout::Status, hw::kRequestTypeStandard, hw::kRecipientInterface, hw::kGetStatus, Direction::In},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, Layout::Status, hw::kRequestTypeStandard, hw::kRecipientEndpoint, hw::kGetStatus, Direction::In},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, Layout::Status, hw::kRequestTypeStandard, hw::kRecipientOther, hw::kGetStatus, Direction::In},
    {URB_FUNCTION_VENDOR_DEVICE, Layout::VendorClass, hw::kRequestTypeVendor, hw::kRecipientDevice, 0, Direction::FromFlags},
    {URB_FUNCTION_VENDOR_INTERFACE, Layout::VendorClass, hw::kRequestTypeVendor, hw::kRecipientInterface, 0, Direction::FromFlags},
    {URB_FUNCTION_VENDOR_ENDPOINT, Layout::VendorClass, hw::kRequestTypeVendor, hw::kRecipientEndpoint, 0, Direction::FromFlags},
    {URB_FUNCTION_VENDOR_OTHER, Layout::VendorClass, hw::kRequestTypeVendor, hw::kRecipientOther, 0, Direction::FromFlags},
    {URB_FUNCTION_CLASS_DEVICE, Layout::VendorClass, hw::kRequestTypeClass, hw::kRecipientDevice, 0, Direction::FromFlags},
    {URB_FUNCTION_CLASS_INTERFACE, Layout::VendorClass, hw::kRequestTypeClass, hw::kRecipientInterface, 0, Direction::FromFlags},
    {URB_FUNCTION_CLASS_ENDPOINT, Layout::VendorClass, hw::kRequestTypeClass, hw::kRecipientEndpoint, 0, Direction::FromFlags},
    {URB_FUNCTION_CLASS_OTHER, Layout::VendorClass, hw::kRequestTypeClass, hw::kRecipientOther, 0, Direction::FromFlags},
};

// URB functions of the platform that the stand-in does not carry out.
constexpr USHORT kUnimplementedFunctions[] = {
    URB_FUNCTION_SELECT_INTERFACE, URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL,
    URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL, URB_FUNCTION_SET_FRAME_LENGTH,
    URB_FUNCTION_ISOCH_TRANSFER, URB_FUNCTION_GET_CONFIGURATION, URB_FUNCTION_GET_INTERFACE,
};

// A request that ends before it reaches a queue.
struct Failure {
    NTSTATUS    status;
    USBD_STATUS usbd;
};
constexpr Failure kInvalid{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
constexpr Failure kBadPipe{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
constexpr Failure kGone{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
constexpr Failure kCancelled{STATUS_CANCELLED, USBD_STATUS_CANCELED};
constexpr Failure kStalled{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
constexpr Failure kHalted{STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED};
constexpr Failure kShort{STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER};
constexpr Failure kUnimplemented{STATUS_NOT_IMPLEMENTED, USBD_STATUS_INVALID_URB_FUNCTION};

std::string Describe(const Request& r)
{
    char text[96];
    std::snprintf(text, sizeof text, "port %u, IRP %p, URB %p function 0x%04X: ", r.port->number,
                  static_cast<void*>(r.irp), static_cast<void*>(r.urb), r.function);
    return text;
}

// What a driver does wrong: fails the request and is a finding.
Failure Misuse(const Request& r, const std::string& what)
{
    ReportFinding("usb-urb", Describe(r) + what + " (" + DescribeCaller() + ")");
    return kInvalid;
}

Failure Unimplemented(const Request& r, const std::string& what)
{
    ReportFinding("not-implemented", "USB bus: " + Describe(r) + what);
    return kUnimplemented;
}

std::optional<Failure> CheckLength(const Request& r, USHORT minimum, const char* layout)
{
    if (r.urb->UrbHeader.Length >= minimum) return std::nullopt;
    return Misuse(r, "Hdr.Length " + std::to_string(r.urb->UrbHeader.Length) + " is below the " +
                         std::to_string(minimum) + " bytes of " + layout);
}

// The data stage of a transfer URB: a buffer (never an MDL or a linked URB here).
std::optional<Failure> TakeBuffer(Request& r, PVOID buffer, PMDL mdl, struct _URB* link, ULONG length)
{
    if (mdl != nullptr) return Unimplemented(r, "TransferBufferMDL");
    if (link != nullptr) return Unimplemented(r, "UrbLink");
    if (buffer == nullptr && length != 0)
        return Misuse(r, "TransferBuffer NULL with TransferBufferLength " + std::to_string(length));
    r.data = static_cast<uint8_t*>(buffer);
    r.length = length;
    return std::nullopt;
}

// ---- decoding (no lock)

std::optional<Failure> DecodeControlFunction(Request& r, const ControlFunction& f)
{
    if (auto bad = CheckLength(r, kControlSize, "a control request URB")) return bad;
    auto& u = r.urb->UrbControlTransfer;
    ULONG length = f.layout == Layout::Feature ? 0 : u.TransferBufferLength;
    if (f.layout != Layout::Feature) {
        if (auto bad = TakeBuffer(r, u.TransferBuffer, u.TransferBufferMDL, u.UrbLink, length)) return bad;
    } else {
        r.reportsLength = false;    // a feature request has no data stage and no length field
    }
    if (length > kMaxControlLength) return kInvalid;

    bool in = f.direction == Direction::In ||
              (f.direction == Direction::FromFlags && (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN));
    hw::SetupPacket& s = r.setup;
    s.bmRequestType = static_cast<uint8_t>((in ? hw::kRequestDirectionIn : 0) | f.type | f.recipient);
    s.bRequest = f.request;
    s.wLength = static_cast<uint16_t>(length);
    switch (f.layout) {
    case Layout::Descriptor: {
        auto& d = r.urb->UrbControlDescriptorRequest;
        s.wValue = static_cast<uint16_t>((d.DescriptorType << 8) | d.Index);
        s.wIndex = d.LanguageId;
        break;
    }
    case Layout::Status:
        s.wIndex = r.urb->UrbControlGetStatusRequest.Index;
        break;
    case Layout::Feature:
        s.wValue = r.urb->UrbControlFeatureRequest.FeatureSelector;
        s.wIndex = r.urb->UrbControlFeatureRequest.Index;
        break;
    case Layout::VendorClass: {
        auto& v = r.urb->UrbControlVendorClassRequest;
        // RequestTypeReservedBits are the class's or vendor's own bits of bmRequestType.
        s.bmRequestType |= v.RequestTypeReservedBits;
        s.bRequest = v.Request;
        s.wValue = v.Value;
        s.wIndex = v.Index;
        break;
    }
    }
    r.kind = RequestKind::Control;
    r.hasSetup = true;
    r.in = in;
    r.queue = kControlQueue;
    return std::nullopt;
}

std::optional<Failure> DecodeControlTransfer(Request& r)
{
    if (auto bad = CheckLength(r, kControlSize, "_URB_CONTROL_TRANSFER")) return bad;
    auto& u = r.urb->UrbControlTransfer;
    if (auto bad = TakeBuffer(r, u.TransferBuffer, u.TransferBufferMDL, u.UrbLink, u.TransferBufferLength)) return bad;
    if (u.PipeHandle != nullptr && !(u.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
        return Unimplemented(r, "a control transfer on a control pipe other than endpoint 0");
    if (u.PipeHandle == nullptr && !(u.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) return kBadPipe;
    const UCHAR* p = u.SetupPacket;
    r.setup = hw::SetupPacket{p[0], p[1], static_cast<uint16_t>(p[2] | (p[3] << 8)),
                              static_cast<uint16_t>(p[4] | (p[5] << 8)), static_cast<uint16_t>(p[6] | (p[7] << 8))};
    r.in = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (r.in != ((r.setup.bmRequestType & hw::kRequestDirectionIn) != 0)) return kInvalid;
    if (r.setup.wLength > u.TransferBufferLength) return kInvalid;
    r.length = r.setup.wLength;
    r.kind = RequestKind::Control;
    r.hasSetup = true;
    r.queue = kControlQueue;
    return std::nullopt;
}

std::optional<Failure> DecodeBulk(Request& r)
{
    if (auto bad = CheckLength(r, kBulkSize, "_URB_BULK_OR_INTERRUPT_TRANSFER")) return bad;
    auto& u = r.urb->UrbBulkOrInterruptTransfer;
    if (auto bad = TakeBuffer(r, u.TransferBuffer, u.TransferBufferMDL, u.UrbLink, u.TransferBufferLength)) return bad;
    r.kind = RequestKind::Bulk;
    r.pipe = u.PipeHandle;
    r.shortOk = (u.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    return std::nullopt;
}

// Checks the client's interface entries against the descriptor it hands over and plans the
// pipes; the device's answer to SET_CONFIGURATION decides whether they come into force.
std::optional<Failure> DecodeSelectConfiguration(Request& r)
{
    if (auto bad = CheckLength(r, kSelectConfigurationMin, "_URB_SELECT_CONFIGURATION")) return bad;
    auto& u = r.urb->UrbSelectConfiguration;
    auto plan = std::make_unique<ConfigurationPlan>();
    PUSB_CONFIGURATION_DESCRIPTOR cd = u.ConfigurationDescriptor;
    if (cd != nullptr) {
        if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
            return kInvalid;
        DescriptorSpan span = ConfigurationSpan(cd);
        size_t count = DefaultInterfaces(span).size();
        size_t offset = kSelectConfigurationMin;
        for (size_t i = 0; i < count; ++i) {
            if (offset + kInterfaceEntryMin > r.urb->UrbHeader.Length) return kInvalid;
            auto* entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(r.urb) + offset);
            if (entry->Length < kInterfaceEntryMin || offset + entry->Length > r.urb->UrbHeader.Length) return kInvalid;
            InterfaceCriteria criteria;
            criteria.number = entry->InterfaceNumber;
            criteria.alternateSetting = entry->AlternateSetting;
            const USB_INTERFACE_DESCRIPTOR* id = FindInterface(span, span.begin, criteria);
            if (id == nullptr) return kInvalid;
            auto endpoints = InterfaceEndpoints(span, id);
            if (endpoints.size() < id->bNumEndpoints || entry->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints))
                return kInvalid;
            endpoints.resize(id->bNumEndpoints);
            plan->interfaces.push_back({entry, id, std::move(endpoints)});
            offset += entry->Length;
        }
        plan->value = cd->bConfigurationValue;
    }
    r.setup = hw::SetupPacket{kStandardDeviceOut, hw::kSetConfiguration, plan->value, 0, 0};
    r.hasSetup = true;
    r.plan = std::move(plan);
    r.kind = RequestKind::SelectConfiguration;
    r.queue = kControlQueue;
    return std::nullopt;
}

std::optional<Failure> DecodeUrb(Request& r)
{
    r.function = r.urb->UrbHeader.Function;
    if (r.urb->UrbHeader.Length < sizeof(struct _URB_HEADER))
        return Misuse(r, "Hdr.Length " + std::to_string(r.urb->UrbHeader.Length) + " is below the URB header");
    for (const ControlFunction& f : kControlFunctions)
        if (f.function == r.function) return DecodeControlFunction(r, f);
    switch (r.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return DecodeSelectConfiguration(r);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return DecodeControlTransfer(r);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return DecodeBulk(r);
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE:
        if (auto bad = CheckLength(r, kPipeRequestSize, "_URB_PIPE_REQUEST")) return bad;
        r.pipe = r.urb->UrbPipeRequest.PipeHandle;
        r.kind = RequestKind::ResetPipe;    // ABORT_PIPE is told apart by its function
        return std::nullopt;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return CheckLength(r, kFrameNumberSize, "_URB_GET_CURRENT_FRAME_NUMBER");
    case URB_FUNCTION_GET_FRAME_LENGTH:
        return CheckLength(r, kFrameLengthSize, "_URB_GET_FRAME_LENGTH");
    default:
        break;
    }
    for (USHORT f : kUnimplementedFunctions)
        if (f == r.function) return Unimplemented(r, "this URB function");
    return Failure{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION};
}

std::optional<Failure> DecodeRequest(Request& r, PIO_STACK_LOCATION stack)
{
    switch (r.ioControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        r.urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (r.urb == nullptr) return Misuse(r, "IOCTL_INTERNAL_USB_SUBMIT_URB without a URB");
        return DecodeUrb(r);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        r.portStatus = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (r.portStatus == nullptr) return Misuse(r, "IOCTL_INTERNAL_USB_GET_PORT_STATUS without a ULONG");
        r.kind = RequestKind::PortStatus;
        return std::nullopt;
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        // The platform documents both for PASSIVE_LEVEL only.
        if (!RequireIrqlAtMost(PASSIVE_LEVEL, "IOCTL_INTERNAL_USB_RESET_PORT / _CYCLE_PORT")) return kInvalid;
        r.kind = r.ioControlCode == IOCTL_INTERNAL_USB_RESET_PORT ? RequestKind::ResetPort : RequestKind::CyclePort;
        return std::nullopt;
    case CTL_CODE(FILE_DEVICE_USB, USB_GET_ROOTHUB_PDO, METHOD_NEITHER, FILE_ANY_ACCESS):
    case CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS):
    case CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_COUNT, METHOD_NEITHER, FILE_ANY_ACCESS):
        ReportFinding("not-implemented", "USB bus: internal control code " + std::to_string(r.ioControlCode));
        return Failure{STATUS_NOT_IMPLEMENTED, USBD_STATUS_SUCCESS};
    default:
        return Failure{STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS};
    }
}

bool Immediate(const Request& r)
{
    return r.function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER || r.function == URB_FUNCTION_GET_FRAME_LENGTH ||
           r.function == URB_FUNCTION_ABORT_PIPE;
}

// ---- under the port's lock

bool FaultMatches(FaultEntry& entry, const Request& r)
{
    const UsbRequestFault& f = entry.fault;
    if (f.ioControlCode != r.ioControlCode) return false;
    if (f.urbFunction && (r.urb == nullptr || *f.urbFunction != r.function)) return false;
    uint64_t n = ++entry.matched;
    return n > f.skip && n - f.skip <= f.times;
}

Pipe* FindPipe(Attachment& a, USBD_PIPE_HANDLE handle)
{
    auto it = a.pipes.find(handle);
    return it == a.pipes.end() ? nullptr : &it->second;
}

// Takes the request off its endpoint's queue, if it has one.
void Unqueue(Request& r)
{
    if (!r.queue) return;
    auto& q = r.attachment->queues[*r.queue];
    q.erase(std::remove(q.begin(), q.end(), &r), q.end());
}

RequestPtr Remove(Request& r)
{
    Port& port = *r.port;
    Unqueue(r);
    auto node = port.requests.extract(r.id);
    RequestPtr owned = std::move(node.mapped());
    port.spareNodes.push_back(std::move(node));
    return owned;
}

// The request may be completed by the caller: false when its cancel routine has been taken, in
// which case that routine completes it.
bool TakeForCompletion(Request& r)
{
    if (r.cancelling) return false;
    if (!r.cancellable) return true;
    if (IoSetCancelRoutine(r.irp, nullptr) == nullptr) {
        r.cancelling = true;
        return false;
    }
    return true;
}

void SetOutcome(Request& r, const Failure& f, uint32_t moved = 0)
{
    r.status = f.status;
    r.usbdStatus = f.usbd;
    r.moved = moved;
}

// Aborts the requests waiting on the pipe's endpoint (URB_FUNCTION_ABORT_PIPE).
void AbortEndpoint(Attachment& a, uint8_t endpoint, RequestList& done)
{
    auto& q = a.queues[endpoint];
    std::vector<Request*> victims(q.begin(), q.end());
    for (Request* v : victims) {
        if (!TakeForCompletion(*v)) continue;
        SetOutcome(*v, kCancelled);
        done.push_back(Remove(*v));
    }
}

std::optional<Failure> Resolve(Attachment& a, Request& r, RequestList& done)
{
    if (!a.present || a.leaving || BusShutDown(*a.port->bus)) return kGone;
    for (FaultEntry& entry : a.port->faults)
        if (FaultMatches(entry, r)) {
            r.kind = RequestKind::Fault;
            r.queue.reset();
            r.faultStatus = entry.fault.status;
            r.faultUsbd = entry.fault.usbdStatus;
            return std::nullopt;
        }
    if (r.kind == RequestKind::Bulk || r.kind == RequestKind::ResetPipe) {
        Pipe* pipe = FindPipe(a, r.pipe);
        if (pipe == nullptr) return kBadPipe;
        r.endpoint = pipe->address;
        r.pipeType = pipe->type;
        if (r.kind == RequestKind::Bulk) {
            if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) return kInvalid;
            r.in = (pipe->address & hw::kEndpointDirectionIn) != 0;
            r.queue = pipe->address;
        } else if (r.function == URB_FUNCTION_ABORT_PIPE) {
            AbortEndpoint(a, pipe->address, done);
        } else {
            r.setup = hw::SetupPacket{kStandardEndpointOut, hw::kClearFeature, hw::kFeatureEndpointHalt, pipe->address, 0};
            r.hasSetup = true;
            r.queue = kControlQueue;
        }
    }
    return std::nullopt;
}

// The device sees the head of a queue.
void Start(Attachment& a, Request& r, int64_t now)
{
    r.started = true;
    const uint64_t nowMs = static_cast<uint64_t>(now / kTicksPerMs);
    hw::UsbDevice& device = *a.device;
    if (r.kind == RequestKind::Bulk) {
        Pipe* pipe = FindPipe(a, r.pipe);
        if (pipe == nullptr || pipe->halted) {
            // A selection since the submit made the handle stale, or a stall halted the pipe.
            r.result = hw::TransferResult{};
            SetOutcome(r, pipe == nullptr ? kBadPipe : kHalted);
            r.decided = true;
            r.dueTime = now;
            return;
        }
        r.result = device.Transfer(r.endpoint, r.data, r.length, nowMs);
        r.result.length = std::min(r.result.length, r.length);
        uint32_t packet = pipe->maxPacket != 0 ? pipe->maxPacket : kDefaultBulkPacket;
        uint32_t packets = std::max<uint32_t>(1, (r.result.length + packet - 1) / packet);
        r.dueTime = TransferEnd(a.speed, now, packets, false);
    } else {
        r.result = device.Control(r.setup, r.data, nowMs);
        r.result.length = std::min<uint32_t>(r.result.length, r.setup.wLength);
        uint32_t packet = a.deviceDescriptor.bMaxPacketSize0 != 0 ? a.deviceDescriptor.bMaxPacketSize0 : kDefaultMaxPacket0;
        r.dueTime = TransferEnd(a.speed, now, kControlStages + (r.result.length + packet - 1) / packet, true);
    }
    r.dueTime += int64_t(r.result.delayMs) * kTicksPerMs;
}

bool NeverAnswered(const Request& r)
{
    return r.started && !r.decided && r.result.handshake == hw::Handshake::NoAnswer;
}

void Commit(Attachment& a, Request& r)
{
    ConfigurationPlan& plan = *r.plan;
    a.pipes.clear();
    a.configurationValue = plan.value;
    a.configurationHandle = plan.value == 0 ? nullptr : NextHandle(*a.port->bus);
    r.urb->UrbSelectConfiguration.ConfigurationHandle = a.configurationHandle;
    for (auto& i : plan.interfaces) {
        PUSBD_INTERFACE_INFORMATION e = i.entry;
        e->Class = i.descriptor->bInterfaceClass;
        e->SubClass = i.descriptor->bInterfaceSubClass;
        e->Protocol = i.descriptor->bInterfaceProtocol;
        e->InterfaceHandle = NextHandle(*a.port->bus);
        e->NumberOfPipes = static_cast<ULONG>(i.endpoints.size());
        for (size_t n = 0; n < i.endpoints.size(); ++n) {
            const USB_ENDPOINT_DESCRIPTOR* ep = i.endpoints[n];
            Pipe pipe;
            pipe.address = ep->bEndpointAddress;
            pipe.type = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            pipe.maxPacket = ep->wMaxPacketSize & 0x7FF;    // bits 12..11: extra high-speed transactions
            pipe.interval = ep->bInterval;
            USBD_PIPE_INFORMATION& info = e->Pipes[n];
            info.MaximumPacketSize = pipe.maxPacket;
            info.EndpointAddress = pipe.address;
            info.Interval = pipe.interval;
            info.PipeType = pipe.type;
            info.PipeHandle = NextHandle(*a.port->bus);
            a.pipes[info.PipeHandle] = pipe;
        }
    }
}

ULONG CurrentPortStatus(const Port& port)
{
    if (port.forcedStatus) return *port.forcedStatus;
    return (port.device ? USBD_PORT_CONNECTED : 0) | (port.enabled ? USBD_PORT_ENABLED : 0);
}

// The outcome of a request whose time has come.
void Finalize(Attachment& a, Request& r)
{
    if (r.kind == RequestKind::Fault) {
        SetOutcome(r, Failure{r.faultStatus, r.faultUsbd});
        return;
    }
    if (r.decided) return;
    switch (r.kind) {
    case RequestKind::PortStatus:
        *r.portStatus = CurrentPortStatus(*a.port);
        SetOutcome(r, Failure{STATUS_SUCCESS, USBD_STATUS_SUCCESS});
        return;
    case RequestKind::ResetPort:
    case RequestKind::CyclePort:
        SetOutcome(r, Failure{STATUS_SUCCESS, USBD_STATUS_SUCCESS});
        if (r.reattach) a.leaving = true;
        return;
    default:
        break;
    }
    const hw::TransferResult& result = r.result;
    if (result.handshake == hw::Handshake::Stall) {
        SetOutcome(r, kStalled, result.length);
        if (r.kind == RequestKind::Bulk)
            if (Pipe* pipe = FindPipe(a, r.pipe)) pipe->halted = true;
    } else if (r.kind == RequestKind::Bulk && r.in && result.length < r.length && !r.shortOk) {
        SetOutcome(r, kShort, result.length);
    } else {
        SetOutcome(r, Failure{STATUS_SUCCESS, USBD_STATUS_SUCCESS}, result.length);
        if (r.kind == RequestKind::SelectConfiguration) Commit(a, r);
        if (r.kind == RequestKind::ResetPipe)
            if (Pipe* pipe = FindPipe(a, r.pipe)) pipe->halted = false;
    }
    if (result.reattachAfterMs != hw::kStaysAttached) {
        r.reattach = true;
        r.reattachAfterMs = result.reattachAfterMs;
        a.leaving = true;
    }
}

// When a request without a queue (a port request or a fault) completes, from its submit.
int64_t TimedDue(const Request& r, int64_t now)
{
    uint32_t ms = r.kind == RequestKind::ResetPort ? kResetMs : kPortRequestMs;
    if (r.kind == RequestKind::Fault) return TransferEnd(hw::UsbSpeed::Full, now, 1, true);
    return now + int64_t(ms) * kTicksPerMs;
}

// The controller's completion of a request whose time is over, at DISPATCH_LEVEL on the thread
// that found the clock due (see QueueTimedDpc).  A request cancelled or flushed meanwhile is gone
// from the port and the call does nothing.
void RequestDpc(void* context, uint64_t requestId)
{
    Port& port = *static_cast<Port*>(context);
    // The list's room is kept for the next call on this thread; a call inside this one (a
    // completion routine that waits) finds none and makes its own.
    thread_local RequestList room;
    RequestList done;
    done.swap(room);
    {
        std::lock_guard guard(port.lock);
        if (!port.stopping)
            RequestDue(port, requestId, done);
    }
    CompleteRequests(done);
    room.swap(done);
}

void ArmRequest(Port& port, Request& r)
{
    QueueTimedDpc(r.dueTime, RequestDpc, &port, r.id);
}

// ---- the hub's side of a port reset (no lock held): the device's answer decides whether the
// port comes back with the same device (address and configuration restored, as a hub does after
// a reset it was asked for) or with another personality (a departure and an arrival).
void ResetDevice(Attachment& a, Request& r)
{
    Port& port = *a.port;
    bool changed = a.device->BusReset(NowMs());
    if (changed) {
        r.reattach = true;
        r.reattachAfterMs = 0;
        return;
    }
    uint8_t value;
    {
        std::lock_guard guard(port.lock);
        value = a.configurationValue;
    }
    hw::SetupPacket setAddress{kStandardDeviceOut, hw::kSetAddress, a.address, 0, 0};
    hw::SetupPacket setConfiguration{kStandardDeviceOut, hw::kSetConfiguration, value, 0, 0};
    bool restored = HubControl(port, *a.device, kDefaultAddress, setAddress, nullptr).handshake == hw::Handshake::Ack &&
                    (value == 0 || HubControl(port, *a.device, a.address, setConfiguration, nullptr).handshake == hw::Handshake::Ack);
    std::lock_guard guard(port.lock);
    for (auto& [handle, pipe] : a.pipes) pipe.halted = false;
    if (!restored) {
        SetOutcome(r, Failure{STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING});
        r.decided = true;
        port.enabled = false;
        return;
    }
    port.enabled = true;
    if (!port.forcedHolds) port.forcedStatus.reset();
}

void FinishOne(Request& r, bool raise);

// The departure that a completed request asked for (a cycle, a personality change, a device that
// leaves by itself) is the port worker's, at PASSIVE_LEVEL, right away.
void ScheduleDeparture(const Request& r)
{
    Port& port = *r.port;
    {
        std::lock_guard guard(port.lock);
        Timer timer;
        timer.kind = Timer::Kind::Depart;
        timer.attachment = r.attachment;
        timer.reattach = true;
        timer.reattachAfterMs = r.reattachAfterMs;
        ArmTimer(port, InterruptTime(), timer);
    }
    WakeWorker(port);
}

// ---- the cancel routine

// The start of the (micro)frame after `now`: a host controller gives back a transfer it took off
// its schedule only once the hardware has moved past the frame that may still have used it.
int64_t NextFrame(hw::UsbSpeed speed, int64_t now)
{
    int64_t frame = speed == hw::UsbSpeed::Full ? kFullSpeedFrame : kHighSpeedMicroframe;
    return (now / frame + 1) * frame;
}

// The controller's completion of a request its cancel routine took off the schedule.  One that a
// flush completed meanwhile is gone from the port.
void CancelledDpc(void* context, uint64_t requestId)
{
    Port& port = *static_cast<Port*>(context);
    RequestList done;
    {
        std::lock_guard guard(port.lock);
        auto it = port.requests.find(requestId);
        if (it != port.requests.end() && it->second->unscheduled) done.push_back(Remove(*it->second));
    }
    CompleteRequests(done);
}

// Takes the request off its endpoint's queue (the next one may start) and leaves its completion
// to the controller's deferred routine, as a host controller does: the canceller's IoCancelIrp
// returns before the request is complete, and a caller that must know it is done waits for its
// completion.
VOID NTAPI CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* r = static_cast<Request*>(irp->Tail.Overlay.DriverContext[0]);
    Port& port = *r->port;
    RequestList done;
    {
        std::lock_guard guard(port.lock);
        std::optional<uint16_t> queue = r->queue;
        bool head = queue && !r->attachment->queues[*queue].empty() && r->attachment->queues[*queue].front() == r;
        SetOutcome(*r, kCancelled);
        if (r->kind == RequestKind::CyclePort) r->reattach = false;
        if (port.stopping) {
            done.push_back(Remove(*r));     // the bus is gone: nothing holds the request any more
        } else {
            Unqueue(*r);
            r->unscheduled = true;
            QueueTimedDpc(NextFrame(r->attachment->speed, InterruptTime()), CancelledDpc, &port, r->id);
        }
        if (head) RunQueue(*r->attachment, *queue, done);
    }
    CompleteRequests(done);
}

// Puts the request behind those of its queue; true if it is the head (or has no queue).
bool JoinQueueLocked(Attachment& a, Request& r)
{
    if (!r.queue)
        return true;
    auto& q = a.queues[*r.queue];
    q.push_back(&r);
    return q.size() == 1;
}

// Lets the pending request's time start: a request without a queue is due after its own time,
// the head of a queue starts now; a later one waits for those ahead of it.
void ScheduleLocked(Attachment& a, Request& r, bool head, int64_t now, RequestList& done)
{
    if (!r.queue) {
        r.dueTime = TimedDue(r, now);
        ArmRequest(*a.port, r);
    } else if (head) {
        RunQueue(a, *r.queue, done);
    }
}

// Marks the request pending with the cancel routine set.  A request cancelled before the routine
// was set is taken back here; one whose cancel routine already runs is left to it.
void PendLocked(Attachment& a, Request& r, bool head, int64_t now, RequestList& done)
{
    PIRP irp = r.irp;
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = &r;
    r.cancellable = true;
    IoSetCancelRoutine(irp, CancelTransfer);
    if (!irp->Cancel) {
        if (a.port->completion == UsbCompletion::Deferred)
            ScheduleLocked(a, r, head, now, done);
        return;
    }
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        r.cancelling = true;    // its cancel routine waits for the lock
        return;
    }
    SetOutcome(r, kCancelled);
    r.reattach = false;
    done.push_back(Remove(r));
    if (head && r.queue) RunQueue(a, *r.queue, done);
}

// Takes the request into the port; returns it back when it completes inside the dispatch routine
// (its device is gone, or the port answers at once), else nothing: it is pending.
RequestPtr PlaceLocked(Attachment& a, RequestPtr owned, RequestList& done)
{
    Port& port = *a.port;
    Request& r = *owned;
    if (!a.present || a.leaving) {
        SetOutcome(r, kGone);
        return owned;
    }
    if (port.spareNodes.empty()) {
        port.requests.emplace(r.id, std::move(owned));
    } else {
        auto node = std::move(port.spareNodes.back());
        port.spareNodes.pop_back();
        node.key() = r.id;
        node.mapped() = std::move(owned);
        port.requests.insert(std::move(node));
    }
    bool head = JoinQueueLocked(a, r);
    int64_t now = InterruptTime();
    if (port.completion == UsbCompletion::AtOnce && head) {
        if (r.queue) Start(a, r, now);
        if (!NeverAnswered(r)) {
            Finalize(a, r);
            return Remove(r);
        }
    }
    PendLocked(a, r, head, now, done);
    return nullptr;
}

// Places a resolved request; returns the dispatch routine's status.
NTSTATUS Enqueue(Attachment& a, RequestPtr owned)
{
    Port& port = *a.port;
    RequestList done;
    RequestPtr sync;                    // completed inside the dispatch routine
    {
        std::lock_guard guard(port.lock);
        sync = PlaceLocked(a, std::move(owned), done);
    }
    if (!sync) {
        CompleteRequests(done);
        return STATUS_PENDING;
    }
    NTSTATUS status = sync->status;
    FinishOne(*sync, false);
    if (sync->reattach) ScheduleDeparture(*sync);
    CompleteRequests(done);
    return status;
}

void FillImmediate(Request& r)
{
    ULONG frame = static_cast<ULONG>(InterruptTime() / kFullSpeedFrame);
    if (r.function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
        r.urb->UrbGetCurrentFrameNumber.FrameNumber = frame;
    } else if (r.function == URB_FUNCTION_GET_FRAME_LENGTH) {
        r.urb->UrbGetFrameLength.FrameLength = kFullSpeedFrameBits;
        r.urb->UrbGetFrameLength.FrameNumber = frame + 1;   // the first frame whose length could change
    }
    SetOutcome(r, Failure{STATUS_SUCCESS, USBD_STATUS_SUCCESS});
}

// What the observers see of a request; the data stage is shown where it holds the data: an OUT
// transfer's at submit, an IN transfer's at completion.
UsbRequestEvent EventOf(const Request& r, UsbRequestEvent::Phase phase)
{
    bool complete = phase == UsbRequestEvent::Phase::Complete;
    UsbRequestEvent e;
    e.phase = phase;
    e.id = r.id;
    e.port = r.port->number;
    e.pdo = r.attachment->pdo;
    e.irp = r.irp;
    e.ioControlCode = r.ioControlCode;
    e.urb = r.urb;
    e.function = r.function;
    e.hasSetup = r.hasSetup;
    e.setup = r.setup;
    e.address = r.attachment->address;
    e.endpoint = r.endpoint;
    e.pipeType = r.pipeType;
    e.data = r.in == complete ? r.data : nullptr;
    e.length = complete ? r.moved : r.length;
    e.submitTime = r.submitTime;
    if (complete) {
        e.status = r.status;
        e.usbdStatus = r.usbdStatus;
        e.completeTime = InterruptTime();
    }
    e.hostNs = HostNs();
    return e;
}

void EmitSubmit(const Request& r)
{
    if (Observed(*r.port->bus)) Emit(*r.port->bus, EventOf(r, UsbRequestEvent::Phase::Submit));
}

void FinishOne(Request& r, bool raise)
{
    if (r.urb != nullptr) {
        // Only fields that lie inside Hdr.Length: a URB that is too short is not written past.
        USHORT size = r.urb->UrbHeader.Length;
        if (size >= FIELD_OFFSET(struct _URB_HEADER, UsbdDeviceHandle)) r.urb->UrbHeader.Status = r.usbdStatus;
        constexpr USHORT kLengthEnd = FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, TransferBuffer);
        static_assert(kLengthEnd == FIELD_OFFSET(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer));
        bool transfer = r.kind == RequestKind::Control || r.kind == RequestKind::Bulk;
        if (transfer && r.reportsLength && size >= kLengthEnd) r.urb->UrbControlTransfer.TransferBufferLength = r.moved;
    }
    r.irp->IoStatus.Status = r.status;
    r.irp->IoStatus.Information = 0;

    const bool observed = Observed(*r.port->bus);
    UsbRequestEvent e;
    if (observed) e = EventOf(r, UsbRequestEvent::Phase::Complete);
    // The completion the observers see and the completion itself happen at one IRQL: the
    // hardware's DISPATCH_LEVEL for what the bus completes later, the caller's for the rest.
    std::optional<IrqlScope> dispatch;
    if (raise && CurrentIrql() < DISPATCH_LEVEL) dispatch.emplace(DISPATCH_LEVEL);
    if (observed) Emit(*r.port->bus, e);
    IoCompleteRequest(r.irp, IO_NO_INCREMENT);
}

}  // namespace

// ---- what the rest of the bus calls

namespace {

constexpr size_t kSpareRequests = 8;    // per host thread

struct SpareRequests {
    std::vector<Request*> records;
    ~SpareRequests()
    {
        for (Request* r : records) delete r;
    }
};
thread_local SpareRequests t_spareRequests;

}  // namespace

void RecycleRequest::operator()(Request* r) const
{
    std::vector<Request*>& spare = t_spareRequests.records;
    if (spare.size() == kSpareRequests) {
        delete r;
        return;
    }
    *r = Request{};
    spare.push_back(r);
}

RequestPtr NewRequest()
{
    std::vector<Request*>& spare = t_spareRequests.records;
    if (spare.empty()) return RequestPtr(new Request());
    Request* r = spare.back();
    spare.pop_back();
    return RequestPtr(r);
}

int64_t TransferEnd(hw::UsbSpeed speed, int64_t start, uint32_t transactions, bool control)
{
    bool full = speed == hw::UsbSpeed::Full;
    int64_t frame = full ? kFullSpeedFrame : kHighSpeedMicroframe;
    uint32_t perFrame = control ? (full ? kFullSpeedControlPerFrame : kHighSpeedControlPerMicroframe)
                                : (full ? kFullSpeedBulkPerFrame : kHighSpeedBulkPerMicroframe);
    int64_t frames = std::max<int64_t>(1, (transactions + perFrame - 1) / perFrame);
    return (start / frame + frames) * frame;
}

void RunQueue(Attachment& a, uint16_t queue, RequestList& done)
{
    Port& port = *a.port;
    auto& q = a.queues[queue];
    while (!q.empty()) {
        Request& head = *q.front();
        if (head.cancelling) return;        // its cancel routine removes it, then runs the queue
        if (head.started) return;           // running: its timer, or it is never answered
        int64_t now = InterruptTime();
        Start(a, head, now);
        if (NeverAnswered(head)) return;    // holds the endpoint until it is cancelled
        if (port.completion == UsbCompletion::Deferred) {
            ArmRequest(port, head);
            return;
        }
        if (!TakeForCompletion(head)) return;
        Finalize(a, head);
        done.push_back(Remove(head));
    }
}

void RequestDue(Port& port, uint64_t requestId, RequestList& done)
{
    auto it = port.requests.find(requestId);
    if (it == port.requests.end()) return;  // cancelled or flushed meanwhile
    Request& r = *it->second;
    if (!TakeForCompletion(r)) return;
    Attachment& a = *r.attachment;
    std::optional<uint16_t> queue = r.queue;
    Finalize(a, r);
    done.push_back(Remove(r));
    if (queue) RunQueue(a, *queue, done);
}

void FlushAttachment(Attachment& a, RequestList& done)
{
    Port& port = *a.port;
    std::vector<Request*> mine;
    for (auto& [id, r] : port.requests)
        if (r->attachment == &a) mine.push_back(r.get());
    for (Request* r : mine) {
        if (r->unscheduled) {
            done.push_back(Remove(*r));     // cancelled: its deferred completion finds it gone
            continue;
        }
        if (!TakeForCompletion(*r)) continue;
        SetOutcome(*r, kGone);
        r->reattach = false;
        done.push_back(Remove(*r));
    }
}

void CompleteRequests(RequestList& done)
{
    for (auto& r : done) {
        FinishOne(*r, true);
        if (r->reattach) ScheduleDeparture(*r);
    }
    done.clear();
}

NTSTATUS PdoInternalControl(Attachment& a, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    RequestPtr owned = NewRequest();
    Request& r = *owned;
    r.id = NextRequestId(*a.port->bus);
    r.port = a.port;
    r.attachment = &a;
    r.irp = irp;
    r.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    r.submitTime = InterruptTime();

    std::optional<Failure> failure;
    if (!RequireIrqlAtMost(DISPATCH_LEVEL, "IRP_MJ_INTERNAL_DEVICE_CONTROL of a USB device")) failure = kInvalid;
    else failure = DecodeRequest(r, stack);

    RequestList done;
    if (!failure) {
        std::lock_guard guard(a.port->lock);
        failure = Resolve(a, r, done);
    }
    EmitSubmit(r);
    CompleteRequests(done);     // what an abort took off its pipe
    if (failure || (r.kind != RequestKind::Fault && Immediate(r))) {
        if (failure) SetOutcome(r, *failure);
        else FillImmediate(r);
        FinishOne(r, false);
        return r.status;
    }
    if (r.kind == RequestKind::ResetPort) ResetDevice(a, r);
    if (r.kind == RequestKind::CyclePort) {
        r.reattach = true;
        r.reattachAfterMs = kCycleReattachMs;
    }
    return Enqueue(a, std::move(owned));
}

}  // namespace standin::usb
