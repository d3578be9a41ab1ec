// child.cpp - what the hub answers for each device it enumerated: its arrival and departure,
// the Plug and Play requests of its PDO, the URBs of its driver and the port requests.
//
// Time is Wine's performance counter in milliseconds: the models evaluate their busy times and
// detach windows from it.  A transfer the model answers late (a delay fault) is held for that
// long in the caller's thread; one it never answers stays pending until it is cancelled, its
// pipe aborted, or its device gone.  Departures and re-arrivals run on a system thread of their
// own, never inside a request of the departing device's driver: Wine's manager removes the
// device's stack in the thread that reports the bus relations.
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace virtusb {

namespace {

constexpr ULONG    kPoolTag = 'cbuW';
constexpr uint32_t kCycleReattachMs = 100;      // a cycled device comes back after this
constexpr uint32_t kResetMs = 20;               // USB 2.0, 7.1.7.5: 10 ms reset, 10 ms recovery
constexpr ULONG    kFullSpeedFrameBits = 12000; // bit times of a 1 ms frame at 12 Mb/s
constexpr uint16_t kLanguageId = hw::kLangIdEnglishUs;
constexpr uint16_t kStringRequestLength = 255;
constexpr uint8_t  kStandardDeviceOut = hw::kRequestTypeStandard | hw::kRecipientDevice;
constexpr uint8_t  kStandardDeviceIn = hw::kRequestDirectionIn | kStandardDeviceOut;
constexpr uint8_t  kStandardInterfaceOut = hw::kRequestTypeStandard | hw::kRecipientInterface;
constexpr ULONG    kCapabilitiesVersion = 1;
constexpr unsigned kHubNumber = 1;              // the one hub of the bus, for the location text
constexpr char16_t kGenericDescription[] = u"USB Device";

// {9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}: the bus type of USB devices.
constexpr GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// The end of a transfer as two statuses, one for the IRP and one for the URB header. CompleteUrb
// writes both, and the constants below keep the pairs consistent.
struct Outcome {
    NTSTATUS  status;
    USBD_STATUS usbd;
};
constexpr Outcome kSuccess{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
constexpr Outcome kGone{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
constexpr Outcome kCancelled{STATUS_CANCELLED, USBD_STATUS_CANCELED};
constexpr Outcome kStalled{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
// The IRP fails although data arrived; BulkTransfer leaves the number of bytes received in the
// URB.
constexpr Outcome kShort{STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER};
constexpr Outcome kBadUrb{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
constexpr Outcome kBadFunction{STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION};

// Widens each char to one UTF-16 unit, which is correct for ASCII only. Serial numbers therefore
// pass UsableSerial first.
std::u16string Ascii16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// Formats up to three numbers; arguments the format does not use are ignored. The buffer holds 63
// characters and longer text is cut. The longest ID built here,
// USB\DevClass_00&SubClass_00&Prot_00, has 35.
std::u16string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return Ascii16(text);
}

// Leaves IoStatus.Information alone, because the Plug and Play answers store their pointer there
// before they call this.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The URB is written before the IRP is completed, since its owner may free or reuse both from then
// on. Information is cleared because transferred lengths are reported in the URB.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, Outcome outcome)
{
    urb->UrbHeader.Status = outcome.usbd;
    irp->IoStatus.Information = 0;
    return Complete(irp, outcome.status);
}

// ---- arrival and departure

bool UsableSerial(const std::string& serial)
{
    // The serial number becomes an instance ID, in which Plug and Play allows no spaces, commas or
    // unprintable characters. A1B2 passes; "A 1" and "A,1" do not, and Enumerate then names the
    // child after its port.
    return !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7F && c != ','; });
}

hw::SetupPacket StandardIn(uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return hw::SetupPacket{kStandardDeviceIn, request, value, index, length};
}

bool Acked(const hw::TransferResult& result)
{
    return result.handshake == hw::Handshake::Ack;
}

// The hub's enumeration: the descriptors a driver's IDs and texts come from.
std::unique_ptr<Child> Enumerate(Port& port)
{
    // Goes through the steps of a real hub: reset, address, device descriptor, configuration,
    // product string. A failure in any of the first four returns null, which Arrive reports as no
    // device; a missing product string just leaves product empty. The child is in no list yet, so
    // filling it needs no lock.
    hw::DfuDevice& device = *port.device;
    auto child = std::make_unique<Child>();
    child->port = &port;
    // The reset comes first because it puts a USB device into the state in which it accepts a new
    // address.
    device.BusReset(NowMs());
    // The port number doubles as the USB address, so the device on port 3 gets address 3.
    hw::SetupPacket setAddress{kStandardDeviceOut, hw::kSetAddress, static_cast<uint16_t>(port.number), 0, 0};
    if (!Acked(device.Control(setAddress, nullptr, NowMs())))
        return nullptr;
    hw::DeviceDescriptorWire dd{};
    hw::TransferResult r = device.Control(StandardIn(hw::kGetDescriptor, hw::kDescriptorDevice << 8, 0, sizeof dd),
                                          reinterpret_cast<uint8_t*>(&dd), NowMs());
    // A short answer would leave the remaining fields at zero and give the child wrong IDs, so the
    // descriptor counts only when complete.
    if (!Acked(r) || r.length != sizeof dd)
        return nullptr;
    hw::ConfigurationDescriptorWire header{};
    const uint16_t configValue = hw::kDescriptorConfiguration << 8;
    // The total size is not known in advance, so the header is read alone first. With a
    // wTotalLength of 27 the next request asks for 27 bytes and gets the header again with
    // everything behind it.
    r = device.Control(StandardIn(hw::kGetDescriptor, configValue, 0, sizeof header), reinterpret_cast<uint8_t*>(&header), NowMs());
    const uint16_t total = hw::GetLe16(header.wTotalLength);
    if (!Acked(r) || r.length != sizeof header || total < sizeof header)
        return nullptr;
    child->configuration.assign(total, 0);
    r = device.Control(StandardIn(hw::kGetDescriptor, configValue, 0, total), child->configuration.data(), NowMs());
    if (!Acked(r))
        return nullptr;
    // The device may send less than it announced. The vector is cut to what arrived, so that the
    // descriptor walks do not run into zero padding.
    child->configuration.resize(r.length);
    if (dd.iProduct != 0) {
        uint8_t text[kStringRequestLength] = {};
        r = device.Control(StandardIn(hw::kGetDescriptor, (hw::kDescriptorString << 8) | dd.iProduct, kLanguageId, sizeof text),
                           text, NowMs());
        // Byte 0 is the descriptor's length and byte 1 its type. The loop stops at the smaller of
        // the stated and the received length and ignores an odd last byte: 08 03 41 00 42 00 43 00
        // gives "ABC".
        if (Acked(r) && r.length >= 2 && text[1] == hw::kDescriptorString)
            for (size_t i = 2; i + 1 < std::min<size_t>(r.length, text[0]); i += 2)
                child->product.push_back(static_cast<char16_t>(text[i] | (text[i + 1] << 8)));
    }
    const std::string serial = device.Serial();
    child->deviceId = Format("USB\\VID_%04X&PID_%04X", hw::GetLe16(dd.idVendor), hw::GetLe16(dd.idProduct));
    // Port 3 without a usable serial number becomes PORT_0003. QueryCapabilities looks for this
    // prefix, so the two have to change together.
    child->instanceId = UsableSerial(serial) ? Ascii16(serial) : Format("PORT_%04X", port.number);
    child->bcdDevice = hw::GetLe16(dd.bcdDevice);
    child->deviceClass = dd.bDeviceClass;
    child->deviceSubClass = dd.bDeviceSubClass;
    child->deviceProtocol = dd.bDeviceProtocol;
    return child;
}

// A work order for DepartureThread, which owns it and deletes it.
struct Departure {
    Child*   child;             // leaves first, when not null
    Port*    port;              // comes back after arriveAfterMs, unless kStaysGone
    uint32_t arriveAfterMs;
};

// Blocks the calling thread. 20 ms becomes -200000; the sign matters, as a positive value would be
// an absolute time.
void Sleep(uint32_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;     // relative, 100 ns units
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The child leaves first and the port's device returns afterwards. The order matters because
// Depart clears port->current, and the check before the re-arrival needs it to be null.
VOID NTAPI DepartureThread(PVOID context)
{
    Departure* d = static_cast<Departure*>(context);
    if (d->child != nullptr)
        Depart(*d->child);
    if (d->arriveAfterMs != kStaysGone) {
        Sleep(d->arriveAfterMs);
        bool arrive;
        {
            // Things may have changed during the sleep: the device may have been unplugged, or
            // another departure may have brought it back already. The lock is released again
            // before Arrive, which takes it itself.
            std::lock_guard<std::mutex> guard(g_bus->lock);
            arrive = !d->port->unplugged && d->port->current == nullptr;
        }
        if (arrive)
            Arrive(*d->port);
    }
    // Has to come before PsTerminateSystemThread, which does not return.
    delete d;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Leaves the departure (and the re-arrival) to a thread of its own.
void ScheduleDeparture(Child* child, Port& port, uint32_t arriveAfterMs)
{
    auto* d = new Departure{child, &port, arriveAfterMs};
    HANDLE thread;
    // Once the thread exists it owns d; if it could not be created, d is deleted here. Closing the
    // handle does not end the thread.
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DepartureThread, d);
    if (NT_SUCCESS(status))
        ZwClose(thread);
    else
        delete d;
}

// ---- Plug and Play of a child

NTSTATUS CompleteWithString(PIRP irp, const std::vector<std::u16string>& strings, bool multi)
{
    // Builds the answer in pool memory that the receiver of the IRP frees. A single string gets
    // one terminator. A multi list gets one after each string and another at the end, so A and B
    // become A, 0, B, 0, 0.
    std::u16string text;
    for (const auto& s : strings) {
        text += s;
        if (multi)
            text.push_back(u'\0');
    }
    text.push_back(u'\0');
    auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, text.size() * sizeof(char16_t), kPoolTag));
    if (copy == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
    return Complete(irp, STATUS_SUCCESS);
}

// The interfaces of alternate setting 0, in descriptor order.
std::vector<const hw::InterfaceDescriptorWire*> DefaultInterfaces(const std::vector<uint8_t>& configuration)
{
    // The pointers lead into the configuration vector and are good only as long as it is neither
    // changed nor freed.
    std::vector<const hw::InterfaceDescriptorWire*> interfaces;
    // Starts behind the configuration header, whose first byte is its length, and then moves on by
    // each descriptor's own length. The test leaves two readable bytes for length and type.
    for (size_t at = configuration.empty() ? 0 : configuration[0]; at + 2 <= configuration.size();) {
        const uint8_t length = configuration[at];
        // A length of 0 would keep the walk on the same spot for ever, and one that reaches past
        // the end would read outside the vector.
        if (length == 0 || at + length > configuration.size())
            break;
        if (configuration[at + 1] == hw::kDescriptorInterface && length >= sizeof(hw::InterfaceDescriptorWire)) {
            auto* id = reinterpret_cast<const hw::InterfaceDescriptorWire*>(&configuration[at]);
            if (id->bAlternateSetting == 0)
                interfaces.push_back(id);
        }
        at += length;
    }
    return interfaces;
}

// Compatible IDs from the class triple: the device's, when it names one; else its one
// interface's; a device of several interfaces is a composite device.
std::vector<std::u16string> CompatibleIds(const Child& child)
{
    // Runs from the most specific ID to the most general, the order in which Plug and Play ranks
    // them. Class FE, subclass 01, protocol 01 gives USB\Class_FE&SubClass_01&Prot_01, then the ID
    // without Prot, then USB\Class_FE.
    auto triple = [](const char* prefix, unsigned cls, unsigned sub, unsigned proto) {
        std::string p(prefix);
        return std::vector<std::u16string>{
            Format((p + "_%02X&SubClass_%02X&Prot_%02X").c_str(), cls, sub, proto),
            Format((p + "_%02X&SubClass_%02X").c_str(), cls, sub),
            Format((p + "_%02X").c_str(), cls),
        };
    };
    // In USB a device class of 0 means that the interfaces carry the class.
    if (child.deviceClass != 0)
        return triple("USB\\Class", child.deviceClass, child.deviceSubClass, child.deviceProtocol);
    // The count covers interfaces of alternate setting 0 only, so one interface with several
    // alternate settings still counts once.
    auto interfaces = DefaultInterfaces(child.configuration);
    if (interfaces.size() == 1)
        return triple("USB\\Class", interfaces[0]->bInterfaceClass, interfaces[0]->bInterfaceSubClass,
                      interfaces[0]->bInterfaceProtocol);
    auto ids = triple("USB\\DevClass", 0, 0, 0);
    ids.push_back(u"USB\\COMPOSITE");
    return ids;
}

NTSTATUS QueryId(Child& child, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        return CompleteWithString(irp, {child.deviceId}, false);
    case BusQueryHardwareIDs:
        // The more specific ID goes first, for example USB\VID_1234&PID_5678&REV_0100 and then
        // USB\VID_1234&PID_5678, so that a driver for one revision wins over a general one.
        return CompleteWithString(irp, {child.deviceId + Format("&REV_%04X", child.bcdDevice), child.deviceId}, true);
    case BusQueryCompatibleIDs:
        return CompleteWithString(irp, CompatibleIds(child), true);
    case BusQueryInstanceID:
        return CompleteWithString(irp, {child.instanceId}, false);
    default:
        // A type not answered here keeps the status it came with; setting success would claim an
        // answer that Information does not hold.
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS QueryCapabilities(Child& child, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // The caller fills in Version and Size. A smaller structure is refused because the lines below
    // would write past its end.
    if (caps == nullptr || caps->Version != kCapabilitiesVersion || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return Complete(irp, STATUS_INVALID_PARAMETER);
    caps->Removable = 1;
    // PORT_0003 would be the same on another bus, so it is not reported as unique and the manager
    // qualifies it with the parent device. A serial number is taken to be unique by itself.
    caps->UniqueID = !child.instanceId.starts_with(u"PORT_");
    caps->SurpriseRemovalOK = 0;
    caps->Address = child.port->number;
    caps->UINumber = child.port->number;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers the sleeping states, hibernation and shutdown, which follow each other in the
    // enumeration.
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++)
        caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS QueryDeviceText(Child& child, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription:
        return CompleteWithString(irp, {child.product.empty() ? std::u16string(kGenericDescription) : child.product}, false);
    case DeviceTextLocationInformation:
        // Port 3 gives Port_#0003.Hub_#0001.
        return CompleteWithString(irp, {Format("Port_#%04u.Hub_#%04u", child.port->number, kHubNumber)}, false);
    default:
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS QueryRelations(Child& child, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type) {
    case TargetDeviceRelation: {
        auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
        if (relations == nullptr)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = 1;
        relations->Objects[0] = child.pdo;
        // The answer carries a reference to the PDO, which its receiver drops. The single entry
        // fits in DEVICE_RELATIONS without extra room.
        ObReferenceObject(child.pdo);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        return Complete(irp, STATUS_SUCCESS);
    }
    case RemovalRelations:
        // Nothing else leaves with a USB device: the list is what the layers above made of it.
        return Complete(irp, STATUS_SUCCESS);
    default:
        // A child has no children of its own, so a query for BusRelations also ends here with its
        // status unchanged.
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS QueryBusInformation(PIRP irp)
{
    auto* info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kPoolTag));
    if (info == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    info->BusTypeGuid = kBusTypeUsb;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
    return Complete(irp, STATUS_SUCCESS);
}

// Empties the list in one swap; the caller must hold the lock. The IRPs are completed after it is
// released, because a completion may run driver code that sends a new request, and that takes the
// same mutex.
std::vector<PIRP> TakePending(Child& child)
{
    std::vector<PIRP> taken;
    taken.swap(child.pending);
    return taken;
}

void CompletePending(std::vector<PIRP>& irps, Outcome outcome);

// A removal deletes the PDO when its device has left the bus.  A device still present keeps its
// PDO (the manager may start a new stack on it) but loses its configuration.
NTSTATUS Remove(Child& child, PIRP irp)
{
    // Works with Depart so that the PDO goes when the device has left and the manager has removed
    // it, whichever comes second. After an unplug, present is false and the removal deletes it
    // here. If the removal came first, removed stays set and Depart deletes it.
    bool deleteNow;
    std::vector<PIRP> pending;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        child.started = false;
        child.removed = true;
        child.configurationValue = 0;
        deleteNow = !child.present && !child.deleted;
        if (deleteNow) {
            // Set under the lock together with the decision, so that Depart and a second removal
            // cannot delete the same PDO again.
            child.deleted = true;
            child.port->removals++;
        }
        pending = TakePending(child);
    }
    CompletePending(pending, kGone);
    Complete(irp, STATUS_SUCCESS);
    // Comes last because the held transfers and the removal request are addressed to this device
    // object, which has to outlive them.
    if (deleteNow)
        IoDeleteDevice(child.pdo);
    return STATUS_SUCCESS;
}

// ---- transfers

uint8_t* TransferBuffer(PVOID buffer, PMDL mdl)
{
    // A URB gives its data by address or by MDL, and the address wins. Null means that neither was
    // there or the mapping failed; callers accept that at most for a length of 0.
    if (buffer != nullptr)
        return static_cast<uint8_t*>(buffer);
    if (mdl != nullptr)
        return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

VOID NTAPI CancelTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held. It is released first, so that
    // the mutex is not waited for under a spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Child& child = *static_cast<Extension*>(device->DeviceExtension)->child;
    bool found;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        auto it = std::find(child.pending.begin(), child.pending.end(), irp);
        found = it != child.pending.end();
        if (found)
            child.pending.erase(it);
    }
    if (found) {
        PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        CompleteUrb(irp, urb, kCancelled);
    }
}

void CompletePending(std::vector<PIRP>& irps, Outcome outcome)
{
    for (PIRP irp : irps) {
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            continue;       // its cancel routine runs and finds it gone from the list
        PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        CompleteUrb(irp, urb, outcome);
    }
}

// A transfer the device never answers: pending until cancelled, its pipe aborted, or its device gone.
NTSTATUS Hold(Child& child, PIRP irp)
{
    // Has to happen before the IRP is on the list, where another thread may complete it at once.
    // From here on STATUS_PENDING is the only valid return value, even if the IRP is completed
    // further down.
    IoMarkIrpPending(irp);
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        // Depart clears present and empties the list under this same lock, so no transfer can be
        // added after the list was emptied for good.
        if (child.present) {
            (void)IoSetCancelRoutine(irp, CancelTransfer);
            // The IRP may have been cancelled before its routine was set. If the routine can be
            // taken back, nobody else will run it and the IRP is completed below. If it cannot,
            // CancelTransfer is already on its way and waits for the lock, so the IRP must be on
            // the list for it to find.
            if (!irp->Cancel || IoSetCancelRoutine(irp, nullptr) == nullptr) {
                child.pending.push_back(irp);
                return STATUS_PENDING;
            }
        }
    }
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    CompleteUrb(irp, urb, child.present ? kCancelled : kGone);
    return STATUS_PENDING;
}

// The end of a transfer the device answered: its time, its handshake, and a departure it asked for.
NTSTATUS Finish(Child& child, PIRP irp, PURB urb, const hw::TransferResult& result, bool shortIsError)
{
    // Comes before everything else because an unanswered transfer has no end to report yet; Hold
    // takes over the IRP.
    if (result.handshake == hw::Handshake::NoAnswer)
        return Hold(child, irp);
    if (result.delayMs != 0)
        Sleep(result.delayMs);
    // The departure runs on its own thread, so this transfer is still completed below with its own
    // result. With a time of 0 the device returns as soon as the old child has left.
    if (result.reattachAfterMs != hw::kStaysAttached)
        ScheduleDeparture(&child, *child.port, result.reattachAfterMs);
    if (result.handshake == hw::Handshake::Stall)
        return CompleteUrb(irp, urb, kStalled);
    // Only BulkTransfer can pass true; a control transfer that returns less than was asked for is
    // a success.
    if (shortIsError)
        return CompleteUrb(irp, urb, kShort);
    return CompleteUrb(irp, urb, kSuccess);
}

NTSTATUS ControlTransfer(Child& child, PIRP irp, PURB urb, const hw::SetupPacket& setup, uint8_t* data,
                         ULONG* transferred)
{
    hw::TransferResult result = child.port->device->Control(setup, data, NowMs());
    // Stored before Finish, which may complete the IRP. After that the URB, into which transferred
    // points, belongs to its owner again.
    if (result.handshake == hw::Handshake::Ack)
        *transferred = result.length;
    return Finish(child, irp, urb, result, false);
}

NTSTATUS GetDescriptor(Child& child, PIRP irp, PURB urb)
{
    auto& r = urb->UrbControlDescriptorRequest;
    uint8_t* data = TransferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    if (data == nullptr && r.TransferBufferLength != 0)
        return CompleteUrb(irp, urb, kBadUrb);
    // The length field of a setup packet has 16 bits, so of a larger buffer at most 65535 bytes
    // are used.
    const uint16_t length = static_cast<uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF));
    // The value field holds the type in its high byte and the index in its low one: string
    // descriptor 2, of type 3, is 0x0302.
    hw::SetupPacket setup = StandardIn(hw::kGetDescriptor, static_cast<uint16_t>((r.DescriptorType << 8) | r.Index),
                                       r.LanguageId, length);
    // The length asked for is in the setup packet by now. The field is zeroed so that a stall or a
    // missing answer reports no bytes.
    r.TransferBufferLength = 0;
    return ControlTransfer(child, irp, urb, setup, data, &r.TransferBufferLength);
}

NTSTATUS GetStatus(Child& child, PIRP irp, PURB urb, uint8_t recipient)
{
    auto& r = urb->UrbControlGetStatusRequest;
    uint8_t* data = TransferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    // GET_STATUS returns two bytes, and the setup packet below asks for both whatever the buffer's
    // size, so a smaller one has to be refused.
    if (data == nullptr || r.TransferBufferLength < 2)
        return CompleteUrb(irp, urb, kBadUrb);
    hw::SetupPacket setup{static_cast<uint8_t>(hw::kRequestDirectionIn | hw::kRequestTypeStandard | recipient),
                          hw::kGetStatus, 0, r.Index, 2};
    r.TransferBufferLength = 0;
    return ControlTransfer(child, irp, urb, setup, data, &r.TransferBufferLength);
}

NTSTATUS ClassRequest(Child& child, PIRP irp, PURB urb, uint8_t recipient)
{
    auto& r = urb->UrbControlVendorClassRequest;
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    uint8_t* data = TransferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    // Unlike in GetDescriptor, a length above 65535 is refused and not cut, as a cut would
    // silently drop part of an outgoing transfer.
    if ((data == nullptr && r.TransferBufferLength != 0) || r.TransferBufferLength > 0xFFFF)
        return CompleteUrb(irp, urb, kBadUrb);
    // The first byte joins direction, type and recipient: a class request to an interface that
    // reads data is 0x80 | 0x20 | 0x01 = 0xA1.
    hw::SetupPacket setup{static_cast<uint8_t>((in ? hw::kRequestDirectionIn : 0) | hw::kRequestTypeClass | recipient),
                          r.Request, r.Value, r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
    r.TransferBufferLength = 0;
    return ControlTransfer(child, irp, urb, setup, data, &r.TransferBufferLength);
}

// The pipe handles given out at SELECT_CONFIGURATION: the endpoint address with a tag in the
// upper bits, so that a stale or made-up handle is told apart.
constexpr ULONG_PTR kPipeTag = 0x5B000000;
USBD_PIPE_HANDLE PipeHandle(uint8_t endpointAddress)
{
    // Endpoint 0x81 becomes the handle 0x5B000081.
    return reinterpret_cast<USBD_PIPE_HANDLE>(kPipeTag | endpointAddress);
}
bool PipeEndpoint(USBD_PIPE_HANDLE handle, uint8_t* endpointAddress)
{
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
    // With the low byte masked off, the bare tag must remain. 0x5B000081 passes and gives 0x81. An
    // interface handle such as 0x5B000100 or a configuration handle such as 0x5B000201 has a
    // further bit set and is refused.
    if ((value & ~0xFFul) != kPipeTag)
        return false;
    *endpointAddress = static_cast<uint8_t>(value & 0xFF);
    return true;
}

NTSTATUS BulkTransfer(Child& child, PIRP irp, PURB urb)
{
    auto& r = urb->UrbBulkOrInterruptTransfer;
    uint8_t endpoint;
    if (!PipeEndpoint(r.PipeHandle, &endpoint))
        return CompleteUrb(irp, urb, kBadUrb);
    const bool in = (endpoint & hw::kEndpointDirectionIn) != 0;
    // The direction bit of the endpoint and the flag of the URB have to agree; otherwise the model
    // would read a buffer that was meant to be filled, or the reverse.
    if (in != ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0))
        return CompleteUrb(irp, urb, kBadUrb);
    uint8_t* data = TransferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    if (data == nullptr && r.TransferBufferLength != 0)
        return CompleteUrb(irp, urb, kBadUrb);
    // Saved because the next assignment overwrites the field with the length that was really
    // transferred.
    const ULONG asked = r.TransferBufferLength;
    hw::TransferResult result = child.port->device->Transfer(endpoint, data, asked, NowMs());
    r.TransferBufferLength = result.handshake == hw::Handshake::Ack ? result.length : 0;
    // A driver that asks for 64 bytes and gets 10 sees an error unless it set
    // USBD_SHORT_TRANSFER_OK. The URB says 10 in both cases. Outgoing transfers are not judged
    // here.
    const bool shortIsError = in && result.handshake == hw::Handshake::Ack && result.length < asked &&
                              (r.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0;
    return Finish(child, irp, urb, result, shortIsError);
}

// The interface descriptor (number, alternate setting) of the configuration, and its endpoints.
const hw::InterfaceDescriptorWire* FindInterface(const std::vector<uint8_t>& configuration, uint8_t number,
                                                 uint8_t alternate, std::vector<const hw::EndpointDescriptorWire*>* endpoints)
{
    const hw::InterfaceDescriptorWire* found = nullptr;
    for (size_t at = configuration[0]; at + 2 <= configuration.size();) {
        const uint8_t length = configuration[at];
        const uint8_t type = configuration[at + 1];
        if (length == 0 || at + length > configuration.size())
            break;
        if (type == hw::kDescriptorInterface && length >= sizeof(hw::InterfaceDescriptorWire)) {
            // The endpoints of an interface stand between it and the next interface descriptor.
            // That one ends the search, even if it is another alternate setting of the same
            // interface.
            if (found != nullptr)
                break;
            auto* id = reinterpret_cast<const hw::InterfaceDescriptorWire*>(&configuration[at]);
            if (id->bInterfaceNumber == number && id->bAlternateSetting == alternate)
                found = id;
        } else if (type == hw::kDescriptorEndpoint && found != nullptr && length >= sizeof(hw::EndpointDescriptorWire)) {
            endpoints->push_back(reinterpret_cast<const hw::EndpointDescriptorWire*>(&configuration[at]));
        }
        at += length;
    }
    return found;
}

// SELECT_CONFIGURATION: SET_CONFIGURATION, then every interface's alternate setting, and the
// handles of its pipes filled in.  A null configuration descriptor deconfigures the device.
NTSTATUS SelectConfiguration(Child& child, PIRP irp, PURB urb)
{
    auto& r = urb->UrbSelectConfiguration;
    hw::DfuDevice& device = *child.port->device;
    PUSB_CONFIGURATION_DESCRIPTOR cd = r.ConfigurationDescriptor;
    // Configuration value 0 is USB's way to put a device back into its unconfigured state.
    const uint8_t value = cd == nullptr ? 0 : cd->bConfigurationValue;
    hw::SetupPacket setConfiguration{kStandardDeviceOut, hw::kSetConfiguration, value, 0, 0};
    hw::TransferResult result = device.Control(setConfiguration, nullptr, NowMs());
    // There are no pipes to fill in when the device refused or was deconfigured. The stored value
    // changes only on an Ack, because ResetPort uses it to restore the device.
    if (result.handshake != hw::Handshake::Ack || cd == nullptr) {
        if (result.handshake == hw::Handshake::Ack)
            child.configurationValue = 0;
        return Finish(child, irp, urb, result, false);
    }
    // The interface records follow the header, each as long as its own Length says.
    auto* info = &r.Interface;
    // The header's Length is the size of the whole URB, so this is the limit for the walk over the
    // interface records.
    auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    for (ULONG i = 0; i < cd->bNumInterfaces; i++) {
        // The structure includes one pipe record, which an interface without endpoints does not
        // need, so its size is taken off before the comparison. A Length of 0 would leave info on
        // the same record in the next round.
        if (reinterpret_cast<uint8_t*>(info) + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) > end
            || info->Length == 0)
            return CompleteUrb(irp, urb, kBadUrb);
        std::vector<const hw::EndpointDescriptorWire*> endpoints;
        const hw::InterfaceDescriptorWire* id =
            FindInterface(child.configuration, info->InterfaceNumber, info->AlternateSetting, &endpoints);
        // NumberOfPipes says how many pipe records the caller made room for. More endpoints than
        // that would be written past them, while fewer are fine.
        if (id == nullptr || info->NumberOfPipes < endpoints.size())
            return CompleteUrb(irp, urb, kBadUrb);
        // SET_CONFIGURATION has put each interface at alternate setting 0 already, so only another
        // setting needs a request.
        if (info->AlternateSetting != 0) {
            hw::SetupPacket setInterface{kStandardInterfaceOut, hw::kSetInterface, info->AlternateSetting, info->InterfaceNumber, 0};
            result = device.Control(setInterface, nullptr, NowMs());
            if (result.handshake != hw::Handshake::Ack)
                return Finish(child, irp, urb, result, false);
        }
        info->Class = id->bInterfaceClass;
        info->SubClass = id->bInterfaceSubClass;
        info->Protocol = id->bInterfaceProtocol;
        info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(kPipeTag | 0x100 | id->bInterfaceNumber);
        // Lowered to the real number, so that the driver does not read pipe records that were not
        // filled in.
        info->NumberOfPipes = static_cast<ULONG>(endpoints.size());
        for (size_t p = 0; p < endpoints.size(); p++) {
            USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            pipe.MaximumPacketSize = hw::GetLe16(endpoints[p]->wMaxPacketSize);
            pipe.EndpointAddress = endpoints[p]->bEndpointAddress;
            pipe.Interval = endpoints[p]->bInterval;
            // The low two bits of bmAttributes are the transfer type, and USBD_PIPE_TYPE uses the
            // same numbers: 2 is bulk in both.
            pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoints[p]->bmAttributes & 0x03);
            pipe.PipeHandle = PipeHandle(endpoints[p]->bEndpointAddress);
        }
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length);
    }
    r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(kPipeTag | 0x200 | value);
    child.configurationValue = value;
    return CompleteUrb(irp, urb, kSuccess);
}

NTSTATUS AbortPipe(Child& child, PIRP irp, PURB urb)
{
    uint8_t endpoint;
    if (!PipeEndpoint(urb->UrbPipeRequest.PipeHandle, &endpoint))
        return CompleteUrb(irp, urb, kBadUrb);
    std::vector<PIRP> aborted;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        for (auto it = child.pending.begin(); it != child.pending.end();) {
            PURB held = static_cast<PURB>(IoGetCurrentIrpStackLocation(*it)->Parameters.Others.Argument1);
            // The function is checked first because other kinds of URB have no pipe handle at this
            // place; a held control transfer stays on the list.
            if (held->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                && held->UrbBulkOrInterruptTransfer.PipeHandle == urb->UrbPipeRequest.PipeHandle) {
                aborted.push_back(*it);
                // erase returns the element that follows, so this branch must not advance the
                // iterator as well.
                it = child.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    CompletePending(aborted, kCancelled);
    return CompleteUrb(irp, urb, kSuccess);
}

ULONG FrameNumber()
{
    // Cut to 32 bits, so the number starts again from 0 after about 49.7 days of counter time.
    return static_cast<ULONG>(NowMs());     // one frame a millisecond at full speed
}

NTSTATUS SubmitUrb(Child& child, PIRP irp)
{
    // The URB comes as a pointer in the stack location, not in a buffer. The handlers below
    // complete the IRP or hold it, so neither irp nor urb may be used after one has been called.
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (urb == nullptr)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(child, irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(child, irp, urb);
    case URB_FUNCTION_CLASS_INTERFACE:
        return ClassRequest(child, irp, urb, hw::kRecipientInterface);
    case URB_FUNCTION_CLASS_DEVICE:
        return ClassRequest(child, irp, urb, hw::kRecipientDevice);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkTransfer(child, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
        return AbortPipe(child, irp, urb);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        return GetStatus(child, irp, urb, hw::kRecipientDevice);
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        return GetStatus(child, irp, urb, hw::kRecipientInterface);
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return GetStatus(child, irp, urb, hw::kRecipientEndpoint);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = FrameNumber();
        return CompleteUrb(irp, urb, kSuccess);
    case URB_FUNCTION_GET_FRAME_LENGTH:
        urb->UrbGetFrameLength.FrameLength = kFullSpeedFrameBits;
        urb->UrbGetFrameLength.FrameNumber = FrameNumber() + 1;    // the first frame whose length could change
        return CompleteUrb(irp, urb, kSuccess);
    default:
        return CompleteUrb(irp, urb, kBadFunction);
    }
}

// A reset the driver asked for: the device's answer decides whether the port comes back with the
// same device (address and configuration restored, as a hub does) or with another personality
// (a departure and an arrival).
NTSTATUS ResetPort(Child& child, PIRP irp)
{
    hw::DfuDevice& device = *child.port->device;
    Sleep(kResetMs);
    // When BusReset returns true, the IDs and descriptors of this child no longer fit the device,
    // so it leaves and a new child is enumerated without delay. The request itself succeeds, and
    // the driver is then removed along with the old PDO.
    if (device.BusReset(NowMs())) {
        ScheduleDeparture(&child, *child.port, 0);
        return Complete(irp, STATUS_SUCCESS);
    }
    // A USB reset puts the device back to address 0 and unconfigured, so both settings are sent
    // again. If no configuration was selected, the address alone is enough.
    hw::SetupPacket setAddress{kStandardDeviceOut, hw::kSetAddress, static_cast<uint16_t>(child.port->number), 0, 0};
    hw::SetupPacket setConfiguration{kStandardDeviceOut, hw::kSetConfiguration, child.configurationValue, 0, 0};
    bool restored = Acked(device.Control(setAddress, nullptr, NowMs())) &&
                    (child.configurationValue == 0 || Acked(device.Control(setConfiguration, nullptr, NowMs())));
    return Complete(irp, restored ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

}  // namespace

uint64_t NowMs()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // Dividing the frequency first avoids multiplying the count, which could overflow. At
    // 10,000,000 ticks a second a count of 123,456,789 gives 12,345 ms. The frequency has to be at
    // least 1000, or the divisor would be 0.
    return static_cast<uint64_t>(counter.QuadPart / (frequency.QuadPart / 1000));
}

void InvalidateBus()
{
    // Null until AddDevice has run. A child plugged in before that is not lost: ReportChildren
    // lists it when the manager first asks.
    if (g_bus->rootPdo != nullptr)
        IoInvalidateDeviceRelations(g_bus->rootPdo, BusRelations);
}

NTSTATUS Arrive(Port& port)
{
    // Plug and DepartureThread call this without the lock. The child is enumerated and gets its
    // device object first, and the lock is taken just to publish it.
    std::unique_ptr<Child> owned = Enumerate(port);
    if (!owned)
        return STATUS_DEVICE_NOT_CONNECTED;
    char name[32];
    // Each arrival uses a new number, because the earlier PDO of the same device may still exist
    // when the device comes back.
    std::snprintf(name, sizeof name, "\\Device\\USBPDO-%lu", g_bus->nextPdo++);
    std::u16string nameText = Ascii16(name);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, reinterpret_cast<PCWSTR>(nameText.c_str()));
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(g_bus->driver, sizeof(Extension), &deviceName, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    // The unique_ptr frees the child on this path, and the port is left without a current one.
    if (!NT_SUCCESS(status))
        return status;
    // Taken before the ownership moves into the children list; the address stays the same.
    Child* child = owned.get();
    *static_cast<Extension*>(pdo->DeviceExtension) = Extension{ObjectKind::Child, child};
    child->pdo = pdo;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        // The PDO and its extension are complete by now. Once the child is in the list,
        // ReportChildren can hand the PDO to the manager at any moment.
        std::lock_guard<std::mutex> guard(g_bus->lock);
        port.current = child;
        port.arrivals++;
        g_bus->children.push_back(std::move(owned));
    }
    // Called after the guard is gone, because the query it causes leads to ReportChildren, which
    // takes the lock, possibly in this same thread.
    InvalidateBus();
    return STATUS_SUCCESS;
}

void Depart(Child& child)
{
    bool deleteNow;
    std::vector<PIRP> pending;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        // Two departures can be scheduled for one child, say by a port cycle and an unplug. The
        // second one finds it gone and changes nothing.
        if (!child.present)
            return;
        child.present = false;
        // The port may have moved on to another child, which must not be cleared along with this
        // one.
        if (child.port->current == &child)
            child.port->current = nullptr;
        pending = TakePending(child);
        // A PDO the manager never heard of, or one it has removed already, is deleted here;
        // the others at their removal.
        deleteNow = (!child.reported || child.removed) && !child.deleted;
        if (deleteNow) {
            child.deleted = true;
            child.port->removals++;
        }
    }
    CompletePending(pending, kGone);
    // A PDO the manager still uses cannot be deleted here. It is missing from the next relations
    // instead, the manager sends its removal, and Remove deletes it.
    if (deleteNow)
        IoDeleteDevice(child.pdo);
    else
        InvalidateBus();
}

void ScheduleUnplug(Child& child)
{
    ScheduleDeparture(&child, *child.port, kStaysGone);
}

NTSTATUS ChildPnp(Child& child, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The braces release the lock before the IRP is completed, since the completion may run
        // code that comes back to this driver.
        std::lock_guard<std::mutex> guard(g_bus->lock);
        child.started = true;
        // A device that stayed on the bus keeps its PDO after a removal and may be started again.
        // Without this line Depart would take the PDO for removed and delete it under its new
        // stack.
        child.removed = false;
    }
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL: {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        // The PDO stays for now; Remove decides about it when IRP_MN_REMOVE_DEVICE follows.
        child.started = false;
    }
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(child, irp);
    case IRP_MN_QUERY_ID:
        return QueryId(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(child, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return QueryDeviceText(child, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryRelations(child, irp);
    case IRP_MN_QUERY_BUS_INFORMATION:
        return QueryBusInformation(irp);
    default:
        // A minor function that is not handled here goes back with the status it came with, as
        // Plug and Play asks of a bus driver.
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS ChildInternalControl(Child& child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        // A driver may go on sending after its device has left. A departure just after this check
        // does no harm to the model, which stays with the port, and Hold checks once more before
        // it keeps a transfer.
        if (!child.present) {
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB
                && stack->Parameters.Others.Argument1 != nullptr)
                static_cast<PURB>(stack->Parameters.Others.Argument1)->UrbHeader.Status = kGone.usbd;
            irp->IoStatus.Information = 0;
            return Complete(irp, kGone.status);
        }
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(child, irp);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (status == nullptr)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        *status = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return ResetPort(child, irp);
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        // Completed at once, while the departure waits for its own thread: the old child leaves,
        // and 100 ms later the device is enumerated as a new one.
        ScheduleDeparture(&child, *child.port, kCycleReattachMs);
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace virtusb
