// usbtest.cpp - the bus tests' fixture, the client driver and the URB builders.
#include "usbtest.h"

#include "kernel/io.h"

#include <map>

namespace usbtest {

using namespace standin;

namespace {

// The two modes of the device differ in product ID, so PnP sees two hardware IDs. SetUp binds both
// to the same client driver.
constexpr char16_t kRuntimeId[] = u"USB\\VID_6666&PID_D0F0";
constexpr char16_t kDfuModeId[] = u"USB\\VID_6666&PID_D0F1";

// ---- the client driver: one device object per device, everything passed to the PDO

struct ClientExtension {
    // The device returned by the attach call, to which requests are forwarded.
    PDEVICE_OBJECT lower;
};

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device)
{
    return static_cast<ClientExtension*>(device->DeviceExtension)->lower;
}

// Skipping the stack location hands the caller's parameters, the URB pointer in Argument1
// included, to the next driver unchanged. No completion routine is set, so the client has no
// further part in the request.
NTSTATUS NTAPI ClientPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI ClientPnp(PDEVICE_OBJECT device, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE)
        return ClientPassDown(device, irp);
    // Read before the IRP goes down, because the extension that holds it disappears with the
    // device object.
    PDEVICE_OBJECT lower = LowerOf(device);
    IoSkipCurrentIrpStackLocation(irp);
    // The drivers below must finish the removal first. Only then may the client detach and delete
    // its device, and from here on the IRP is no longer its to touch, so the status comes from the
    // return value.
    NTSTATUS status = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS NTAPI ClientPower(PDEVICE_OBJECT device, PIRP irp)
{
    // On Windows 2000 and XP each driver must say that it is ready for the next power IRP, and
    // must do so while its stack location is still current. Power IRPs also go down through
    // PoCallDriver and not IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI ClientAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(ClientExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    static_cast<ClientExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Takes over the power flag of the device below, so that power IRPs are handled alike
    // throughout the stack.
    fdo->Flags |= pdo->Flags & DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices created in the driver's entry routine. One
    // created in AddDevice has to clear it, and does so last, when it is ready for requests.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to release, since each device is deleted on its removal. The routine exists because a
// driver without one cannot be unloaded.
VOID NTAPI ClientUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI ClientEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ClientPassDown;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ClientPassDown;
    driver->MajorFunction[IRP_MJ_PNP] = ClientPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ClientPower;
    driver->DriverExtension->AddDevice = ClientAddDevice;
    driver->DriverUnload = ClientUnload;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Pending

Pending::Pending(PDEVICE_OBJECT target, ULONG code, PVOID argument1, bool cancelledFirst)
{
    // A notification event stays signalled, so Done and Wait can be called repeatedly, and again
    // by the destructor.
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    irp_ = IoAllocateIrp(target->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument1 = argument1;
    // The completion routine receives this object's address and runs on success, error and cancel
    // alike. The object must therefore stay where it is until the request has completed.
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    // No driver has the IRP yet, so this merely marks it as cancelled. It is up to the bus to
    // notice the mark on arrival.
    if (cancelledFirst)
        IoCancelIrp(irp_);
    returned_ = IoCallDriver(target, irp_);
}

Pending::~Pending()
{
    // Freeing the IRP while the bus still holds it would corrupt memory, so destruction blocks
    // until completion. A request nobody answers must be cancelled first.
    Wait();
    IoFreeIrp(irp_);
}

NTSTATUS NTAPI Pending::Completed(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&static_cast<Pending*>(context)->done_, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further and leaves it to Pending, which reads
    // its status afterwards and frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool Pending::Done() const
{
    return KeReadStateEvent(const_cast<KEVENT*>(&done_)) != 0;
}

NTSTATUS Pending::Wait()
{
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
    return irp_->IoStatus.Status;
}

// ---- the fixture

void UsbBusTest::SetUp()
{
    MachineTest::SetUp();
    pnp = &PnpManager::Attach(M());
    pnp->AddDriver(kRuntimeId, u"usbclient", ClientEntry);
    pnp->AddDriver(kDfuModeId, u"usbclient", ClientEntry);
    bus = &UsbBus::Attach(M());
    // Notes the IRQL at the moment of the call, since it cannot be found out later. The lock is
    // needed because requests may complete on a thread other than the one reading the events.
    bus->AddObserver([this](const UsbRequestEvent& e) {
        std::lock_guard guard(eventsLock_);
        events_.push_back({e, CurrentIrql()});
    });
}

void UsbBusTest::TearDown()
{
    // Every request the bus took was reported once at submit and once at completion, in order.
    std::map<uint64_t, int> phases;
    for (const SeenEvent& seen : Events()) {
        // A new id starts at 0. Submit must find 0 and sets 1, completion must find 1 and sets 2,
        // so a second completion, which finds 2, fails here.
        int& phase = phases[seen.event.id];
        bool submit = seen.event.phase == UsbRequestEvent::Phase::Submit;
        EXPECT_EQ(phase, submit ? 0 : 1) << "request " << seen.event.id;
        phase = submit ? 1 : 2;
    }
    for (auto [id, phase] : phases) EXPECT_EQ(phase, 2) << "request " << id << " never completed";
    MachineTest::TearDown();
}

unsigned UsbBusTest::Plug(const hw::DfuDeviceConfig& config, unsigned port)
{
    auto device = std::make_shared<hw::DfuDevice>(config);
    // The bus returns the port it used, which becomes the key under which the device is kept.
    port = bus->Plug(device, port);
    devices_[port] = device;
    // Waits until PnP has built the stack, so that Top finds the client above the PDO once Plug
    // returns.
    pnp->WaitIdle();
    return port;
}

PDEVICE_OBJECT UsbBusTest::Top(unsigned port)
{
    PDEVICE_OBJECT pdo = bus->Pdo(port);
    return pdo != nullptr ? io::TopOfStack(pdo) : nullptr;
}

CallResult UsbBusTest::Call(unsigned port, ULONG code, PVOID argument1)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PDEVICE_OBJECT top = Top(port);
    // TRUE makes it an internal device control. No buffers are passed, so the argument has to be
    // written into the next stack location by hand.
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    CallResult result{IoCallDriver(top, irp), STATUS_PENDING};
    // The event and the status block live on this stack frame, so a pending request must be waited
    // for before returning. The IRP is freed by the I/O manager upon completion and is not touched
    // after the call.
    if (result.returned == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        result.status = iosb.Status;
    } else {
        result.status = result.returned;
    }
    return result;
}

std::vector<UCHAR> UsbBusTest::ReadConfiguration(unsigned port)
{
    USB_CONFIGURATION_DESCRIPTOR header{};
    // Two steps, as the full length is unknown at first: the 9-byte header gives wTotalLength, and
    // the second request asks for exactly that many bytes.
    URB urb = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof header);
    EXPECT_EQ(Submit(port, urb).status, STATUS_SUCCESS);
    std::vector<UCHAR> bytes(header.wTotalLength);
    urb = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, bytes.data(), header.wTotalLength);
    EXPECT_EQ(Submit(port, urb).status, STATUS_SUCCESS);
    return bytes;
}

std::vector<UCHAR> UsbBusTest::SelectConfiguration(unsigned port, USBD_CONFIGURATION_HANDLE* handle)
{
    std::vector<UCHAR> configuration = ReadConfiguration(port);
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()), &size);
    EXPECT_NE(urb, nullptr);
    if (urb == nullptr) return {};
    EXPECT_EQ(Submit(port, *urb).status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    if (handle != nullptr) *handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    auto* entry = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    // Copies the first interface entry with its pipes, Length bytes in all, and no entries after
    // it. The handles inside are plain values and outlive the URB freed below.
    std::vector<UCHAR> copy(entry, entry + urb->UrbSelectConfiguration.Interface.Length);
    ExFreePool(urb);
    return copy;
}

std::vector<SeenEvent> UsbBusTest::Events()
{
    std::lock_guard guard(eventsLock_);
    // Returns a copy made under the lock, so callers can walk it while further events arrive.
    return events_;
}

void UsbBusTest::ClearEvents()
{
    std::lock_guard guard(eventsLock_);
    events_.clear();
}

// ---- URB builders

URB DescriptorRequest(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 buffer, nullptr, length, nullptr);
    return urb;
}

URB ClassRequest(bool in, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length, USHORT function)
{
    URB urb{};
    // The direction flag alone separates a read from a write here. The reserved type bits are 0,
    // and a test that wants them sets them afterwards.
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index, buffer, nullptr,
                          length, nullptr);
    return urb;
}

URB StatusRequest(USHORT function, USHORT index, void* buffer)
{
    URB urb{};
    urb.UrbHeader.Function = function;
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    urb.UrbControlGetStatusRequest.TransferBuffer = buffer;
    // A USB status is two bytes long, so the buffer passed in must hold at least that.
    urb.UrbControlGetStatusRequest.TransferBufferLength = 2;
    urb.UrbControlGetStatusRequest.Index = index;
    return urb;
}

URB FeatureRequest(USHORT function, USHORT feature, USHORT index)
{
    URB urb{};
    urb.UrbHeader.Function = function;
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb.UrbControlFeatureRequest.FeatureSelector = feature;
    urb.UrbControlFeatureRequest.Index = index;
    return urb;
}

URB BulkRequest(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags)
{
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, length, flags, nullptr);
    return urb;
}

URB FrameRequest(USHORT function)
{
    URB urb{};
    urb.UrbHeader.Function = function;
    // One layout serves both frame functions: the frame-length URB is the larger of the two, so
    // its size also covers the request for the current frame number.
    urb.UrbHeader.Length = sizeof(struct _URB_GET_FRAME_LENGTH);
    return urb;
}

}  // namespace usbtest
