// usbbus.cpp - the USB bus: the hub driver and its functional device object, the ports and their
// workers, arrivals and departures, and the C++ interface of usbbus.h.
#include "usbint.h"

#include "kernel/io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace standin {

using namespace usb;

namespace {

constexpr char16_t kHubDriverName[] = u"usbhub";
constexpr char16_t kHubFdoName[] = u"\\Device\\USBFDO-0";
constexpr unsigned kMaxPorts = 127;             // a hub port number is one byte, 0 is the hub

// Device-extension records of the hub driver's two kinds of device object.
enum class ObjectKind : ULONG { HubFdo = 0x4F444648, Pdo = 0x4F445048 };   // "HFDO", "HPDO"
// HubDispatch reads the kind through a plain ObjectKind pointer before it knows which record the
// extension holds, so kind must stay the first member both here and in PdoExtension.
struct HubExtension {
    ObjectKind     kind;
    UsbBus::Impl*  bus;
};
struct PdoExtension {
    ObjectKind  kind;
    // A borrowed pointer: the port's attachments list owns the Attachment and keeps it after the
    // device has gone, so requests that still reach the PDO of a departed device find a live
    // object here.
    Attachment* attachment;
};

// Enumeration (USB 2.0, 9.1.2): the hub resets the port, gives the device an address and reads
// its descriptors.  Addresses 1..127; the configuration read is the first (index 0).
constexpr uint8_t  kMaxAddress = 127;
constexpr uint8_t  kConfigurationIndex = 0;
constexpr uint16_t kStringRequestLength = 255;  // the longest string descriptor
constexpr uint16_t kLanguageId = 0x0409;        // US English, the language the hub asks for

// Builds the setup packet of a standard request that reads from the device. For a descriptor read,
// value carries the descriptor type in its high byte and the index in its low byte, and index
// carries the language for strings.
hw::SetupPacket StandardIn(uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return hw::SetupPacket{hw::kRequestDirectionIn, request, value, index, length};
}

std::u16string Ascii16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// Exactly four upper-case hex digits, as the hardware ID format needs: 0x5A becomes "005A". The
// mask keeps a larger value from producing a fifth digit, so the text and its terminator fit the
// buffer.
std::u16string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return Ascii16(text);
}

// An instance ID may hold printable characters other than space, comma and backslash; a serial
// number that does not qualify is not used.
bool UsableSerial(const std::u16string& serial)
{
    // An empty serial is refused too, so Enumerate falls back to an instance ID made from the port
    // number.
    if (serial.empty()) return false;
    for (char16_t c : serial)
        if (c <= u' ' || c > u'~' || c == u',' || c == u'\\') return false;
    return true;
}

// The driver entry and unload routines receive only a driver object, so they find the bus through
// the running machine. The result is null when no machine runs or it has no bus.
UsbBus::Impl* BusOfDriver()
{
    UsbBus* bus = UsbBus::Find();
    return bus != nullptr ? &bus->impl() : nullptr;
}

// ---- the hub driver ---------------------------------------------------------------------------

NTSTATUS FdoPnp(UsbBus::Impl& bus, PIRP irp);

// Returns the status from the argument and not from the IRP, because the IRP may already be freed
// once IoCompleteRequest has returned.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI HubDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto kind = *static_cast<ObjectKind*>(device->DeviceExtension);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (kind == ObjectKind::HubFdo) {
        auto* hub = static_cast<HubExtension*>(device->DeviceExtension);
        switch (major) {
        case IRP_MJ_PNP:
            return FdoPnp(*hub->bus, irp);
        case IRP_MJ_POWER:
            PoStartNextPowerIrp(irp);
            return CompleteWith(irp, STATUS_SUCCESS);
        case IRP_MJ_SYSTEM_CONTROL:
            return CompleteWith(irp, irp->IoStatus.Status);
        default:
            return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    Attachment* found = static_cast<PdoExtension*>(device->DeviceExtension)->attachment;
    if (found == nullptr)       // a deleted PDO's, reached all the same
        return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    Attachment& attachment = *found;
    switch (major) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return PdoInternalControl(attachment, irp);
    case IRP_MJ_PNP:
        return PdoPnp(attachment, irp);
    case IRP_MJ_POWER:
        return PdoPower(attachment, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PdoSystemControl(attachment, irp);
    default:
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The hub's functional device object answers the bus relations: every PDO whose device is on
// the bus, each referenced for the manager, in a block the manager frees.
NTSTATUS FdoBusRelations(UsbBus::Impl& bus, PIRP irp)
{
    std::vector<PDEVICE_OBJECT> present;
    for (auto& port : bus.ports) {
        std::lock_guard guard(port->lock);
        Attachment* a = port->current;
        if (a == nullptr || !a->present || a->pdoDeleted) continue;
        a->reported = true;
        ObReferenceObject(a->pdo);
        present.push_back(a->pdo);
    }
    PDEVICE_RELATIONS relations = RelationsBlock(present, kHubPoolTag);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return CompleteWith(irp, relations ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS FdoPnp(UsbBus::Impl& bus, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) return FdoBusRelations(bus, irp);
        return CompleteWith(irp, irp->IoStatus.Status);
    case IRP_MN_START_DEVICE:
        return CompleteWith(irp, STATUS_SUCCESS);
    default:
        return CompleteWith(irp, irp->IoStatus.Status);
    }
}

// The machine unloads the hub after its subsystems have shut down: what is left of the PDOs goes
// with the hub's own object, and the bus with them.
VOID NTAPI HubUnload(PDRIVER_OBJECT)
{
    // Shutdown must come first, since it waits for the port workers to end and gives PDOs still
    // waiting in a Reap timer back to this loop by clearing pdoDeleted. The hub's object goes
    // before the bus because its pointer is read from the bus.
    UsbBus::Impl* owner = BusOfDriver();
    if (owner == nullptr) return;
    owner->self->Shutdown();
    for (auto& port : owner->ports)
        for (auto& a : port->attachments)
            if (!a->pdoDeleted) {
                // The flag marks who has taken on the deletion, so a PDO already deleted in Depart
                // or at its removal is not deleted a second time.
                a->pdoDeleted = true;
                IoDeleteDevice(a->pdo);
            }
    IoDeleteDevice(owner->fdo);
    delete owner->self;
}

// Runs inside the LoadDriver call of UsbBus::Attach, which has by then registered the bus with the
// machine; without that, the lookup finds nothing and the load fails. It stores the driver and the
// hub's object in the bus, and CreatePdo and InvalidateRelations need them later.
NTSTATUS NTAPI HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UsbBus::Impl* bus = BusOfDriver();
    if (bus == nullptr) return STATUS_NO_SUCH_DEVICE;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = HubDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = HubDispatch;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = HubDispatch;
    driver->DriverUnload = HubUnload;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(kHubFdoName));
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HubExtension), &name, FILE_DEVICE_USB, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* hub = static_cast<HubExtension*>(fdo->DeviceExtension);
    hub->kind = ObjectKind::HubFdo;
    hub->bus = bus;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    bus->driver = driver;
    bus->fdo = fdo;
    return STATUS_SUCCESS;
}

// ---- the port workers -------------------------------------------------------------------------

// A PDO about to be deleted no longer leads to its attachment, which the port's worker frees
// next: nothing reaches a departed device (requests are refused at submit, and those in flight
// were failed at its departure), and a long run plugs thousands.
void Retire(Attachment& a)
{
    static_cast<PdoExtension*>(a.pdo->DeviceExtension)->attachment = nullptr;
    {
        std::lock_guard guard(a.port->lock);
        a.retired = true;
    }
    WakeWorker(*a.port);
}

void RunTimers(Port& port)
{
    for (;;) {
        std::vector<Timer> actions;
        int64_t next = -1;
        {
            std::lock_guard guard(port.lock);
            if (port.stopping) return;
            // Between two rounds of timers: no action of the worker holds an attachment.
            std::erase_if(port.timers,
                          [](const auto& t) { return t.second.attachment && t.second.attachment->retired; });
            std::erase_if(port.attachments, [](const auto& a) { return a->retired; });
            int64_t now = InterruptTime();
            while (!port.timers.empty() && port.timers.begin()->first <= now) {
                Timer timer = port.timers.begin()->second;
                port.timers.erase(port.timers.begin());
                actions.push_back(timer);
            }
            if (!port.timers.empty()) next = port.timers.begin()->first;
        }
        for (const Timer& timer : actions) {
            if (timer.kind == Timer::Kind::Depart) {
                std::optional<uint32_t> back;
                if (timer.reattach) back = timer.reattachAfterMs;
                Depart(*timer.attachment, back);
            } else if (timer.kind == Timer::Kind::Reap) {
                Reap(*timer.attachment, timer.backoffMs);
            } else {
                Arrive(port, timer.generation);
            }
        }
        if (!actions.empty()) continue;
        if (next < 0) {
            KeWaitForSingleObject(&port.wake, Executive, KernelMode, FALSE, nullptr);
        } else {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -(next - InterruptTime());
            if (timeout.QuadPart < 0) KeWaitForSingleObject(&port.wake, Executive, KernelMode, FALSE, &timeout);
        }
    }
}

}  // namespace

// ---- what the other files of the bus use ------------------------------------------------------

namespace usb {

// Records the event in the capture first, then calls the observers in the order they were added.
// The loaded shared pointer keeps this list alive during the calls, so an observer may be added or
// removed meanwhile; one removed during the pass can still be called by it.
void Emit(UsbBus::Impl& bus, const UsbRequestEvent& event)
{
    bus.capture.Record(event);
    std::shared_ptr<const UsbBus::Impl::ObserverList> list = bus.observers.load();
    if (!list) return;
    for (auto& [cookie, observer] : *list) observer(event);
}

// Lets a caller find out whether an event would have a listener without loading the observer list.
bool Observed(const UsbBus::Impl& bus)
{
    return bus.capture.Active() || bus.observerCount.load(std::memory_order_acquire) != 0;
}

uint64_t NextRequestId(UsbBus::Impl& bus)
{
    return bus.nextId.fetch_add(1);
}

PVOID NextHandle(UsbBus::Impl& bus)
{
    // Opaque values, never addresses: a stale handle names nothing and is refused by lookup.
    constexpr ULONG_PTR kHandleBase = 0xB5000000;
    // A counter value of 3 gives the handle 0xB5000030.
    constexpr ULONG_PTR kHandleStep = 0x10;
    return reinterpret_cast<PVOID>(kHandleBase + bus.nextHandle.fetch_add(1) * kHandleStep);
}

// Host time from a monotonic clock with an arbitrary starting point: differences between two
// values mean something, a single value does not.
uint64_t HostNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool BusShutDown(const UsbBus::Impl& bus)
{
    return bus.shutDown.load();
}

PDEVICE_OBJECT HubFdoOf(const UsbBus::Impl& bus)
{
    return bus.fdo;
}

// The caller holds port.lock, as Reap and Depart do, and calls WakeWorker after releasing it;
// otherwise a worker asleep until a later due time, or without any, would miss the new timer.
void ArmTimer(Port& port, int64_t due, const Timer& timer)
{
    port.timers.emplace(due, timer);
}

// The wake event is a synchronization event and stays signaled until one wait consumes it, so a
// signal sent just before the worker starts to wait is not lost.
void WakeWorker(Port& port)
{
    KeSetEvent(&port.wake, IO_NO_INCREMENT, FALSE);
}

// Carries out one control transfer of the hub itself, directly on the device and on the calling
// thread, and emits a Submit and a Complete event that share one ID. For an IN transfer the buffer
// must hold wLength bytes.
hw::TransferResult HubControl(Port& port, hw::UsbDevice& device, uint8_t address,
                              const hw::SetupPacket& setup, uint8_t* data)
{
    UsbRequestEvent event;
    event.phase = UsbRequestEvent::Phase::Submit;
    event.id = NextRequestId(*port.bus);
    event.port = port.number;
    event.address = address;
    event.hasSetup = true;
    event.setup = setup;
    event.length = setup.wLength;
    // The data is shown where it is valid: for an OUT transfer at submit, for an IN transfer only
    // at completion, once the device has filled the buffer.
    event.data = (setup.bmRequestType & hw::kRequestDirectionIn) ? nullptr : data;
    event.submitTime = InterruptTime();
    event.hostNs = HostNs();
    Emit(*port.bus, event);

    hw::TransferResult result = device.Control(setup, data, NowMs());
    // Callers compare this length with sizes and resize buffers by it, so it must not exceed what
    // was asked for.
    if (result.length > setup.wLength) result.length = setup.wLength;

    event.phase = UsbRequestEvent::Phase::Complete;
    event.length = result.length;
    event.data = (setup.bmRequestType & hw::kRequestDirectionIn) ? data : nullptr;
    bool ok = result.handshake == hw::Handshake::Ack;
    event.status = ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    // Ack is success and Stall is a stalled pipe; every other handshake is reported as a device
    // that does not respond.
    event.usbdStatus = ok ? USBD_STATUS_SUCCESS
                          : result.handshake == hw::Handshake::Stall ? USBD_STATUS_STALL_PID
                                                                     : USBD_STATUS_DEV_NOT_RESPONDING;
    event.completeTime = InterruptTime();
    event.hostNs = HostNs();
    Emit(*port.bus, event);
    return result;
}

namespace {

bool Acked(const hw::TransferResult& result)
{
    return result.handshake == hw::Handshake::Ack;
}

// The hub's enumeration of a device that has just arrived; nullptr when the device fails it.
std::unique_ptr<Attachment> Enumerate(Port& port, const std::shared_ptr<hw::UsbDevice>& device)
{
    auto a = std::make_unique<Attachment>();
    a->port = &port;
    a->device = device;
    a->speed = device->Speed();
    device->BusReset(NowMs());

    // The counter wraps over the address range and skips 0, the address of a device not yet
    // configured: counter 0 gives 1, 126 gives 127, and 127 gives 1 again.
    a->address = static_cast<uint8_t>(1 + port.bus->nextAddress.fetch_add(1) % kMaxAddress);
    hw::SetupPacket setAddress{kStandardDeviceOut, hw::kSetAddress, a->address, 0, 0};
    // The device still listens at the default address for this request; the transfers that follow
    // use the new one.
    if (!Acked(HubControl(port, *device, kDefaultAddress, setAddress, nullptr))) return nullptr;

    auto* dd = reinterpret_cast<uint8_t*>(&a->deviceDescriptor);
    hw::TransferResult r = HubControl(
        port, *device, a->address, StandardIn(hw::kGetDescriptor, hw::kDescriptorDevice << 8, 0, sizeof a->deviceDescriptor), dd);
    // A short or mislabeled descriptor fails the enumeration, since the vendor and product numbers
    // in it become the device ID further down.
    if (!Acked(r) || r.length != sizeof a->deviceDescriptor ||
        a->deviceDescriptor.bLength != sizeof a->deviceDescriptor ||
        a->deviceDescriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
        return nullptr;

    const uint16_t configValue = (hw::kDescriptorConfiguration << 8) | kConfigurationIndex;
    // The configuration is read twice: the header alone tells in wTotalLength how long the whole
    // set with its interfaces and endpoints is, and the second read fetches that many bytes. A
    // total below the header's own size is refused.
    USB_CONFIGURATION_DESCRIPTOR header{};
    r = HubControl(port, *device, a->address, StandardIn(hw::kGetDescriptor, configValue, 0, sizeof header),
                   reinterpret_cast<uint8_t*>(&header));
    if (!Acked(r) || r.length != sizeof header || header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < sizeof header)
        return nullptr;
    a->configuration.assign(header.wTotalLength, 0);
    r = HubControl(port, *device, a->address, StandardIn(hw::kGetDescriptor, configValue, 0, header.wTotalLength),
                   a->configuration.data());
    if (!Acked(r) || r.length < sizeof header) return nullptr;
    // The device may return less than it announced. Cutting the vector to the bytes received keeps
    // the zero filling from passing for descriptor data.
    a->configuration.resize(r.length);

    if (a->deviceDescriptor.iProduct != 0) {
        std::vector<uint8_t> text(kStringRequestLength, 0);
        r = HubControl(port, *device, a->address,
                       StandardIn(hw::kGetDescriptor, (hw::kDescriptorString << 8) | a->deviceDescriptor.iProduct,
                                  kLanguageId, kStringRequestLength),
                       text.data());
        // A product string is a courtesy: a device that fails it still enumerates.
        if (Acked(r) && r.length >= 2 && text[1] == USB_STRING_DESCRIPTOR_TYPE) {
            // Both the received length and the descriptor's own length byte bound the text. After
            // the two header bytes come UTF-16 units, low byte first: with 6 bytes the loop takes
            // the pairs at 2 and 4, and an odd last byte is dropped.
            size_t bytes = std::min<size_t>(r.length, text[0]);
            for (size_t i = 2; i + 1 < bytes; i += 2) a->product.push_back(char16_t(text[i] | (text[i + 1] << 8)));
        }
    }
    a->serial = Ascii16(device->Serial());
    // A vendor 0x1234 with product 0xAB gives USB\VID_1234&PID_00AB. The instance ID is the serial
    // number if it is usable, or else the port, such as PORT_0003, so a device without a serial
    // gets another identity on another port.
    a->deviceId = u"USB\\VID_" + Hex4(a->deviceDescriptor.idVendor) + u"&PID_" + Hex4(a->deviceDescriptor.idProduct);
    a->instanceId = UsableSerial(a->serial) ? a->serial : u"PORT_" + Hex4(port.number);
    return a;
}

// Creates the PDO of an enumerated device.
bool CreatePdo(UsbBus::Impl& bus, Attachment& a)
{
    char text[32];
    std::snprintf(text, sizeof text, "\\Device\\USBPDO-%u", bus.nextPdoNumber.fetch_add(1));
    // Must stay alive until IoCreateDevice has returned, because the UNICODE_STRING only points
    // into it.
    std::u16string nameText = Ascii16(text);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(nameText.c_str()));
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(bus.driver, sizeof(PdoExtension), &name, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return false;
    auto* extension = static_cast<PdoExtension*>(pdo->DeviceExtension);
    extension->kind = ObjectKind::Pdo;
    extension->attachment = &a;
    io::SetDeviceInstancePath(pdo, a.deviceId + u"\\" + a.instanceId);
    pdo->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for objects created in the driver's entry routine.
    // This one is created later, and while the flag is set no other driver can attach to it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    a.pdo = pdo;
    return true;
}

// Asks the manager to query the bus relations again, which leads to FdoBusRelations. After
// shutdown has begun nothing is asked, as the remaining PDOs go with the hub's unload.
void InvalidateRelations(UsbBus::Impl& bus)
{
    if (!BusShutDown(bus)) IoInvalidateDeviceRelations(bus.fdo, BusRelations);
}

}  // namespace

// Brings the plugged device onto the bus: enumerates it, creates its PDO, makes it the port's
// current attachment and tells the manager. It runs on the caller's thread from Plug and on the
// worker's for a reattachment. The generation names the plugging it was meant for; if the port has
// moved on since, nothing happens.
void Arrive(Port& port, uint64_t generation)
{
    std::shared_ptr<hw::UsbDevice> device;
    {
        std::lock_guard guard(port.lock);
        if (port.generation != generation || !port.device || port.current != nullptr) return;
        device = port.device;
    }
    // Enumeration talks to the device and emits events, so it runs without the lock. That is why
    // generation and current are checked again below before the result is installed.
    std::unique_ptr<Attachment> a = Enumerate(port, device);
    bool installed = false;
    uint32_t arrival = 0;
    if (a && CreatePdo(*port.bus, *a)) {
        std::lock_guard guard(port.lock);
        if (port.generation == generation && port.current == nullptr) {
            // Only an installed attachment counts as an arrival; a device that fails enumeration
            // leaves the number as it was.
            arrival = a->arrival = ++port.arrivals;
            port.current = a.get();
            port.enabled = true;
            // A forced port status lasts until the next arrival unless it was set to hold across
            // it.
            if (!port.forcedHolds) port.forcedStatus.reset();
            port.attachments.push_back(std::move(a));
            installed = true;
        }
    }
    if (!installed) {
        // Enumeration failed, or the device went away meanwhile: a PDO nobody was told of.
        if (a && a->pdo != nullptr) IoDeleteDevice(a->pdo);
        std::lock_guard guard(port.lock);
        // With another generation the port belongs to a newer plugging, whose enabled state must
        // not be touched.
        if (port.generation == generation) port.enabled = false;
        return;
    }
    // An arrival counts for waiters only once the manager has it to do: whoever sees it and then
    // waits for the manager to be idle finds the new device's stack built.
    InvalidateRelations(*port.bus);
    {
        std::lock_guard guard(port.lock);
        // The maximum keeps the number from going back if two arrivals reach this point out of
        // order.
        port.announced = std::max(port.announced, arrival);
    }
    KeSetEvent(&port.changed, IO_NO_INCREMENT, FALSE);
}

void Reap(Attachment& a, uint32_t backoffMs)
{
    // Looks again after 1, 2, 4 ... ms, at most a second apart: the driver above detaches as soon
    // as its remove routine goes on, but a driver that never does must not keep the clock busy.
    constexpr uint32_t kMaxBackoffMs = 1000;
    Port& port = *a.port;
    if (io::TopOfStack(a.pdo) == a.pdo) {
        PDEVICE_OBJECT pdo = a.pdo;
        Retire(a);
        IoDeleteDevice(pdo);
        return;
    }
    {
        std::lock_guard guard(port.lock);
        if (port.stopping) {
            a.pdoDeleted = false;       // the hub's unload deletes it
            return;
        }
        Timer timer;
        timer.kind = Timer::Kind::Reap;
        timer.attachment = &a;
        uint32_t wait = std::max<uint32_t>(1, backoffMs);
        timer.backoffMs = std::min(2 * wait, kMaxBackoffMs);
        ArmTimer(port, InterruptTime() + int64_t(wait) * kTicksPerMs, timer);
    }
    WakeWorker(port);
}

void Depart(Attachment& a, std::optional<uint32_t> reattachAfterMs)
{
    Port& port = *a.port;
    RequestList done;
    bool deleteNow = false;
    bool reattach = false;
    {
        std::lock_guard guard(port.lock);
        if (!a.present) return;
        a.present = false;
        if (port.current == &a) {
            port.current = nullptr;
            port.enabled = false;
        }
        FlushAttachment(a, done);
        // A PDO the Plug and Play manager never heard of is deleted here; the others at their
        // removal (a PDO already removed while present waits for the next removal or the unload).
        deleteNow = !a.reported && !a.pdoDeleted;
        if (deleteNow) a.pdoDeleted = true;
        if (reattachAfterMs && port.device == a.device && !port.stopping) {
            Timer timer;
            timer.kind = Timer::Kind::Arrive;
            timer.generation = port.generation;
            ArmTimer(port, InterruptTime() + int64_t(*reattachAfterMs) * kTicksPerMs, timer);
            reattach = true;
        }
    }
    CompleteRequests(done);
    if (deleteNow) {
        PDEVICE_OBJECT pdo = a.pdo;
        Retire(a);
        IoDeleteDevice(pdo);
    } else {
        InvalidateRelations(*port.bus);
    }
    if (reattach)
        WakeWorker(port);
}

}  // namespace usb

// ---- UsbBus -----------------------------------------------------------------------------------

usb::Port& UsbBus::Impl::port(unsigned number)
{
    if (number == 0 || number > ports.size())
        Fatal("usb-port", "USB bus: there is no port " + std::to_string(number) + " (ports 1.." +
                              std::to_string(ports.size()) + ")");
    return *ports[number - 1];
}

UsbBus::UsbBus(Machine& machine, unsigned ports) : impl_(std::make_unique<Impl>(machine))
{
    impl_->self = this;
    // AddObserver and RemoveObserver copy the current list without a null check, so an empty one
    // must be there from the start.
    impl_->observers.store(std::make_shared<const Impl::ObserverList>());
    for (unsigned n = 1; n <= ports; ++n) {
        auto port = std::make_unique<Port>();
        port->bus = impl_.get();
        port->number = n;
        // The wake event resets itself when the one worker's wait ends. The changed event stays
        // signaled until WaitForArrival resets it.
        KeInitializeEvent(&port->wake, SynchronizationEvent, FALSE);
        KeInitializeEvent(&port->changed, NotificationEvent, FALSE);
        impl_->ports.push_back(std::move(port));
    }
}

UsbBus::~UsbBus()
{
    impl_->machine.RemoveSubsystem(this);
}

// Returns the machine's bus and creates it on the first call; later calls ignore the number of
// ports. The bus must be registered before the driver loads because HubDriverEntry looks it up.
// Its owner in the end is HubUnload, which deletes it.
UsbBus& UsbBus::Attach(Machine& machine, unsigned ports)
{
    if (UsbBus* existing = machine.Find<UsbBus>()) return *existing;
    if (ports == 0 || ports > kMaxPorts) Fatal("usb-port", "USB bus: a hub has 1 to 127 ports");
    auto* bus = new UsbBus(machine, ports);
    machine.AddSubsystem(bus);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine.LoadDriver(kHubDriverName, HubDriverEntry, &status);
    if (!NT_SUCCESS(status)) Fatal("usb-hub", "USB bus: the hub driver did not load");
    return *bus;
}

UsbBus& UsbBus::Get()
{
    UsbBus* bus = Find();
    if (bus == nullptr) Fatal("usb-bus", "USB bus: no bus is attached to the running machine");
    return *bus;
}

UsbBus* UsbBus::Find()
{
    return Machine::Running() ? Machine::Current().Find<UsbBus>() : nullptr;
}

unsigned UsbBus::PortCount() const
{
    return static_cast<unsigned>(impl_->ports.size());
}

PDRIVER_OBJECT UsbBus::HubDriver() const
{
    return impl_->driver;
}

PDEVICE_OBJECT UsbBus::HubFdo() const
{
    return impl_->fdo;
}

// Puts a device into a port, or into the lowest free one for number 0, and returns the port's
// number. The first enumeration is over when this returns, but the number comes back even if the
// device failed it; Pdo or Arrivals tells whether it came up.
unsigned UsbBus::Plug(std::shared_ptr<hw::UsbDevice> device, unsigned number)
{
    if (!device) Fatal("usb-plug", "USB bus: Plug without a device");
    if (number == 0) {
        for (auto& port : impl_->ports) {
            std::lock_guard guard(port->lock);
            if (!port->device) {
                number = port->number;
                break;
            }
        }
        if (number == 0) Fatal("usb-plug", "USB bus: every port is occupied");
    }
    Port& port = impl_->port(number);
    uint64_t generation;
    {
        std::lock_guard guard(port.lock);
        if (port.device) Fatal("usb-plug", "USB bus: port " + std::to_string(number) + " is occupied");
        port.device = std::move(device);
        // The new generation makes any Arrive timer left from an earlier plugging of this port
        // harmless.
        generation = ++port.generation;
    }
    // The port's worker starts with its first device: only a device's arrivals, departures and
    // removals arm its timers, and most machines use one port of the hub.
    if (port.worker == nullptr && !impl_->shutDown.load()) {
        Port* p = &port;
        port.worker = StartKernelThread("usb port " + std::to_string(number), [p] { RunTimers(*p); });
    }
    Arrive(port, generation);
    return number;
}

// The device and the generation change before Depart runs, so an Arrive still enumerating this
// device finds itself outdated and deletes its own PDO. When no attachment is current there is
// nothing to depart.
void UsbBus::Unplug(unsigned number)
{
    Port& port = impl_->port(number);
    Attachment* a;
    {
        std::lock_guard guard(port.lock);
        if (!port.device) Fatal("usb-unplug", "USB bus: nothing is plugged into port " + std::to_string(number));
        port.device.reset();
        ++port.generation;
        port.enabled = false;
        a = port.current;
    }
    if (a != nullptr) Depart(*a, std::nullopt);
}

std::shared_ptr<hw::UsbDevice> UsbBus::Device(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    return port.device;
}

PDEVICE_OBJECT UsbBus::Pdo(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    return port.current != nullptr ? port.current->pdo : nullptr;
}

// Searches departed attachments too, so the PDO of an unplugged device still leads to its port
// while its stack is being removed. 0 stands for no port.
unsigned UsbBus::PortOf(PDEVICE_OBJECT pdo) const
{
    for (auto& port : impl_->ports) {
        std::lock_guard guard(port->lock);
        for (auto& a : port->attachments)
            if (a->pdo == pdo) return port->number;
    }
    return 0;
}

uint32_t UsbBus::Arrivals(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    return port.arrivals;
}

// Waits until an arrival numbered above arrivalsSeen has been announced and its device is still
// attached. A caller reads Arrivals, causes the arrival and passes the number read. A timeout of 0
// checks once; UINT64_MAX waits without limit.
bool UsbBus::WaitForArrival(unsigned number, uint32_t arrivalsSeen, uint64_t timeoutMs)
{
    Port& port = impl_->port(number);
    const uint64_t deadline = timeoutMs == UINT64_MAX ? UINT64_MAX : NowMs() + timeoutMs;
    for (;;) {
        // The reset must come before the check: an arrival between the check and the wait then
        // leaves the event signaled and the wait returns at once. Reset after the check, that
        // signal would be lost.
        KeResetEvent(&port.changed);
        {
            std::lock_guard guard(port.lock);
            if (port.announced > arrivalsSeen && port.current != nullptr) return true;
        }
        uint64_t now = NowMs();
        if (now >= deadline) return false;
        if (deadline == UINT64_MAX) {
            KeWaitForSingleObject(&port.changed, Executive, KernelMode, FALSE, nullptr);
        } else {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -int64_t(deadline - now) * kTicksPerMs;
            KeWaitForSingleObject(&port.changed, Executive, KernelMode, FALSE, &timeout);
        }
    }
}

void UsbBus::SetCompletion(unsigned number, UsbCompletion mode)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    port.completion = mode;
}

UsbCompletion UsbBus::Completion(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    return port.completion;
}

void UsbBus::SetCapabilities(unsigned number, const UsbPortCapabilities& capabilities)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    port.capabilities = capabilities;
}

// An explicit setting wins. Otherwise the defaults are worked out on the spot from the current
// attachment, or for an empty port from a temporary one that knows only its port.
UsbPortCapabilities UsbBus::Capabilities(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    if (port.capabilities) return *port.capabilities;
    UsbPortCapabilities defaults;
    if (port.current != nullptr) {
        defaults.record = DefaultCapabilities(*port.current);
    } else {
        Attachment none;
        none.port = &port;
        defaults.record = DefaultCapabilities(none);
    }
    return defaults;
}

void UsbBus::ForcePortStatus(unsigned number, ULONG bits, bool holdAcrossReset)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    // Bits other than enabled and connected are dropped. While set, the value replaces the real
    // state in PortStatus as a whole, so forcing 0 reports a port neither connected nor enabled.
    port.forcedStatus = bits & (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    port.forcedHolds = holdAcrossReset;
}

void UsbBus::ClearForcedPortStatus(unsigned number)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    port.forcedStatus.reset();
    port.forcedHolds = false;
}

ULONG UsbBus::PortStatus(unsigned number) const
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    if (port.forcedStatus) return *port.forcedStatus;
    return (port.device ? USBD_PORT_CONNECTED : 0) | (port.enabled ? USBD_PORT_ENABLED : 0);
}

void UsbBus::AddRequestFault(unsigned number, const UsbRequestFault& fault)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    port.faults.push_back(FaultEntry{fault, 0});
}

void UsbBus::ClearRequestFaults(unsigned number)
{
    Port& port = impl_->port(number);
    std::lock_guard guard(port.lock);
    port.faults.clear();
}

// Observers are kept in a list that is never changed in place: an edit copies it, changes the copy
// and publishes that, so Emit can read without a lock. The mutex keeps two edits from starting
// from the same copy and losing one. The cookie comes from the request ID counter.
uint64_t UsbBus::AddObserver(Observer observer)
{
    std::lock_guard guard(impl_->observerEdit);
    auto list = std::make_shared<Impl::ObserverList>(*impl_->observers.load());
    uint64_t cookie = impl_->nextId.fetch_add(1);
    list->emplace_back(cookie, std::move(observer));
    impl_->observerCount.store(list->size(), std::memory_order_release);
    impl_->observers.store(std::move(list));
    return cookie;
}

void UsbBus::RemoveObserver(uint64_t cookie)
{
    std::lock_guard guard(impl_->observerEdit);
    auto list = std::make_shared<Impl::ObserverList>(*impl_->observers.load());
    std::erase_if(*list, [cookie](const auto& entry) { return entry.first == cookie; });
    impl_->observerCount.store(list->size(), std::memory_order_release);
    impl_->observers.store(std::move(list));
}

bool UsbBus::StartCapture(const std::string& path)
{
    return impl_->capture.Start(path, impl_->machine.Options().bootTime);
}

bool UsbBus::StopCapture()
{
    return impl_->capture.Stop();
}

void UsbBus::FlushCapture()
{
    impl_->capture.Flush();
}

// Stops the ports for good; the first call does the work and later ones, such as the one in
// HubUnload, return at once. All ports are stopped, flushed and woken before any worker is waited
// for, so the workers can end side by side.
void UsbBus::Shutdown()
{
    if (impl_->shutDown.exchange(true)) return;
    for (auto& port : impl_->ports) {
        RequestList done;
        {
            std::lock_guard guard(port->lock);
            port->stopping = true;
            // A PDO waiting for its stack to detach is left to the hub's unload.
            for (auto& [due, timer] : port->timers)
                if (timer.kind == Timer::Kind::Reap) timer.attachment->pdoDeleted = false;
            port->timers.clear();
            for (auto& a : port->attachments) FlushAttachment(*a, done);
        }
        CancelTimedDpcs(port.get());
        CompleteRequests(done);
        WakeWorker(*port);
    }
    for (auto& port : impl_->ports) {
        if (port->worker == nullptr) continue;
        // A thread object is signaled when its thread ends. Only after that is the reference
        // dropped, and the bus can be deleted without a worker still using its port.
        KeWaitForSingleObject(port->worker, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(port->worker);
        port->worker = nullptr;
    }
}

}  // namespace standin
