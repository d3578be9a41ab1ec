// bus.cpp - the bus driver's entry and unload, the Plug and Play requests of its FDO, and the
// control device that takes the test's requests (plug, unplug, unload a driver, debugger text).
#include "bus.h"
#include "busioctl.h"

namespace virtusb {

// DriverEntry creates this before it sets any dispatch routine, so the routines below use it
// without a null check.
BusState* g_bus = nullptr;

namespace {

constexpr ULONG kMaxDescriptionLength = 1024;   // bytes of a --sim-like device description
constexpr ULONG kMaxServiceNameLength = 256;    // bytes of a driver's service name (UTF-16)

// Ends a request this driver answers itself. For a buffered control request, information is the
// number of output bytes to copy back to the caller. The status is returned from the parameter
// because the IRP may be freed once IoCompleteRequest has it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the request down with the same stack location, so no completion routine can be set here.
// The IRP belongs to the lower driver afterwards and must not be touched.
NTSTATUS PassDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_bus->lowerDevice, irp);
}

// ---- the FDO: the bus's own device, on the root device the INF installed it for

NTSTATUS ReportChildren(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
        return PassDown(irp);
    std::vector<PDEVICE_OBJECT> present;
    {
        // The lock covers just the walk over the children; the allocation and the pass down work
        // on a private list without it.
        std::lock_guard<std::mutex> guard(g_bus->lock);
        for (auto& child : g_bus->children)
            if (child->present && !child->deleted) {
                // Depart reads this mark: a PDO the manager has been told of must wait for its
                // removal, while one it never saw can be deleted at once.
                child->reported = true;
                present.push_back(child->pdo);
            }
    }
    // The manager's own list (from a filter above) is replaced: the bus is the only one that
    // enumerates here.
    ULONG size = sizeof(DEVICE_RELATIONS) + sizeof(PDEVICE_OBJECT) * (present.empty() ? 0 : present.size() - 1);
    // DEVICE_RELATIONS already has room for one pointer, so three children need two more and an
    // empty list needs none. The Plug and Play manager frees the block.
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, 'sbuW'));
    if (relations == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = static_cast<ULONG>(present.size());
    for (size_t i = 0; i < present.size(); i++) {
        relations->Objects[i] = present[i];
        // The list carries a reference to each PDO, which its receiver drops.
        ObReferenceObject(present[i]);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return PassDown(irp);
}

NTSTATUS BusPnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return ReportChildren(irp);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Success has to be set before the request goes down, because a lower driver may leave the
        // status as it finds it.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(irp);
    // The lower stack handles the removal first; then the FDO is detached and deleted. The result
    // is kept in a local because the IRP may be gone by then. Clearing fdo lets AddDevice accept a
    // root device again.
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(irp);
        IoDetachDevice(g_bus->lowerDevice);
        IoDeleteDevice(g_bus->fdo);
        g_bus->fdo = nullptr;
        return status;
    }
    default:
        return PassDown(irp);
    }
}

// ---- the control device

NTSTATUS Plug(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The port number must fit in the output buffer, so a shorter one is refused before anything
    // is created. An input length of 0 passes as an empty description.
    if (inLength > kMaxDescriptionLength || outLength < sizeof(ULONG))
        return Complete(irp, STATUS_INVALID_PARAMETER);
    const char* text = static_cast<const char*>(irp->AssociatedIrp.SystemBuffer);
    hw::DfuDeviceConfig config;
    std::string invalid = hw::ParseDfuDeviceConfig(std::string_view(text, inLength), &config);
    if (invalid.empty())
        invalid = hw::ValidateDfuDeviceConfig(config);
    if (!invalid.empty()) {
        // The reason is cut to the caller's buffer and has no terminator: 60 characters for a
        // buffer of 16 bytes leave the first 16.
        ULONG n = static_cast<ULONG>(std::min<size_t>(invalid.size(), outLength));
        memcpy(irp->AssociatedIrp.SystemBuffer, invalid.data(), n);
        return Complete(irp, STATUS_INVALID_PARAMETER, n);
    }
    Port* port;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        auto owned = std::make_unique<Port>();
        // Numbers start at 1 and follow the position in the vector: with two ports there, the new
        // one is 3. FindPort relies on this, so ports must not be erased or reordered.
        owned->number = static_cast<ULONG>(g_bus->ports.size() + 1);
        owned->device = std::make_unique<hw::DfuDevice>(config);
        // The raw pointer survives the move and later growth of the vector, which holds
        // unique_ptrs and not the ports themselves.
        port = owned.get();
        g_bus->ports.push_back(std::move(owned));
    }
    // Arrive locks the same mutex, which is not recursive, so the guard above has to be released
    // by now.
    NTSTATUS status = Arrive(*port);
    if (!NT_SUCCESS(status))
        return Complete(irp, status);
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = port->number;
    return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

// Maps number to ports[number - 1]; 0 and numbers past the end give null. The caller must hold the
// lock.
Port* FindPort(ULONG number)
{
    return number >= 1 && number <= g_bus->ports.size() ? g_bus->ports[number - 1].get() : nullptr;
}

NTSTATUS Unplug(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG))
        return Complete(irp, STATUS_INVALID_PARAMETER);
    ULONG number = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    Child* child = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_bus->lock);
        Port* port = FindPort(number);
        if (port == nullptr || port->unplugged)
            return Complete(irp, STATUS_NO_SUCH_DEVICE);
        // The model stays with the port: a request of its driver may still be on its way
        // through it.  A re-arrival on its way is dropped.
        port->unplugged = true;
        // Null while the device is between two arrivals. Nothing has to depart then, and the
        // unplugged mark keeps DepartureThread from bringing the device back.
        child = port->current;
    }
    if (child != nullptr)
        ScheduleUnplug(*child);
    // Success means the departure has been requested; QueryPorts can still show the child as
    // present for a moment.
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS QueryPorts(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* states = static_cast<PBUS_PORT_STATE>(irp->AssociatedIrp.SystemBuffer);
    std::lock_guard<std::mutex> guard(g_bus->lock);
    // The answer is all or nothing: three ports of 20 bytes each need 60, and a smaller buffer
    // gets no partial list.
    ULONG needed = static_cast<ULONG>(g_bus->ports.size() * sizeof(BUS_PORT_STATE));
    if (outLength < needed)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    for (size_t i = 0; i < g_bus->ports.size(); i++) {
        const Port& port = *g_bus->ports[i];
        BUS_PORT_STATE& s = states[i];
        s.Port = port.number;
        s.Present = port.current != nullptr && port.current->present;
        s.Started = port.current != nullptr && port.current->started;
        s.Arrivals = port.arrivals;
        s.Removals = port.removals;
    }
    return Complete(irp, STATUS_SUCCESS, needed);
}

NTSTATUS UnloadDriver(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    // The length is in bytes and has to be whole UTF-16 units: 14 bytes are a name of 7.
    if (inLength == 0 || inLength > kMaxServiceNameLength || inLength % sizeof(WCHAR) != 0)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // ZwUnloadDriver takes the registry path of the service, not its bare name. The UNICODE_STRING
    // points into path, which therefore has to live until the call returns.
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    path.append(static_cast<const char16_t*>(irp->AssociatedIrp.SystemBuffer), inLength / sizeof(WCHAR));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
    return Complete(irp, ZwUnloadDriver(&name));
}

NTSTATUS ControlDeviceControl(PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_BUS_PLUG:          return Plug(irp);
    case IOCTL_BUS_UNPLUG:        return Unplug(irp);
    case IOCTL_BUS_QUERY_PORTS:   return QueryPorts(irp);
    case IOCTL_BUS_UNLOAD_DRIVER: return UnloadDriver(irp);
    case IOCTL_BUS_TAKE_DEBUG:    return TakeDebugOutput(irp);
    default:                      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- dispatch

Extension& ExtensionOf(PDEVICE_OBJECT device)
{
    // AddDevice, Arrive and CreateControlDevice each reserve and fill an Extension, so the cast
    // holds for all three kinds of object.
    return *static_cast<Extension*>(device->DeviceExtension);
}

// One driver object serves three kinds of device, so the extension's kind decides who answers. The
// control device is part of no Plug and Play stack.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension& x = ExtensionOf(device);
    switch (x.kind) {
    case ObjectKind::Bus:   return BusPnp(irp);
    case ObjectKind::Child: return ChildPnp(*x.child, irp);
    default:                return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Extension& x = ExtensionOf(device);
    // Has to be called while the current stack location is still this driver's, so before the IRP
    // is skipped, passed on or completed.
    PoStartNextPowerIrp(irp);
    if (x.kind == ObjectKind::Bus) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(g_bus->lowerDevice, irp);
    }
    // A child answers every power request: the simulated devices have no power states.
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    return Complete(irp, ExtensionOf(device).kind == ObjectKind::Control ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (ExtensionOf(device).kind != ObjectKind::Control)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return ControlDeviceControl(irp);
}

NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Extension& x = ExtensionOf(device);
    if (x.kind != ObjectKind::Child)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return ChildInternalControl(*x.child, irp);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    if (g_bus->fdo != nullptr)
        return STATUS_OBJECT_NAME_COLLISION;     // one bus
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    ExtensionOf(fdo) = Extension{ObjectKind::Bus, nullptr};
    g_bus->lowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Kept because InvalidateBus has to name the root device's PDO when the children change.
    g_bus->rootPdo = pdo;
    g_bus->fdo = fdo;
    // Cleared last, once the FDO is attached and recorded. For a device created in AddDevice this
    // is the driver's own task.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, BUS_CONTROL_LINK_NAME);
    // The link goes first, so that the name does not outlive the device it points at.
    IoDeleteSymbolicLink(&link);
    if (g_bus->control != nullptr)
        IoDeleteDevice(g_bus->control);
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver)
{
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, BUS_CONTROL_DEVICE_NAME);
    RtlInitUnicodeString(&link, BUS_CONTROL_LINK_NAME);
    PDEVICE_OBJECT control;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &control);
    if (!NT_SUCCESS(status))
        return status;
    ExtensionOf(control) = Extension{ObjectKind::Control, nullptr};
    // If the link cannot be made, the device is deleted again and g_bus->control stays null, so a
    // failure leaves nothing behind.
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(control);
        return status;
    }
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    g_bus->control = control;
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // Needs a running C++ runtime, which BusEntry sees to before it calls here.
    g_bus = new BusState;
    g_bus->driver = driver;
    MendPlatformRoutines();
    StartDebugCapture();
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    return CreateControlDevice(driver);
}

}  // namespace

}  // namespace virtusb

// ---- the image's entry
//
// Wine calls the entry of a .sys that imports user-mode DLLs (this one imports msvcrt for the
// C++ library) the way it calls a DLL's: with a module handle and a reason, at the load and at
// every thread's start and end, before and beside the one call as DriverEntry.  The two are
// told apart by the second argument: a reason is a small number, a registry path a pointer.
// The C runtime's own DLL entry initializes the runtime (pseudo-relocations, constructors,
// thread-local storage) at the first call either way.
extern "C" int NTAPI DllMainCRTStartup(PVOID instance, ULONG reason, PVOID reserved);

// The runtime's own entry calls this; returning TRUE lets the load go on.
extern "C" int NTAPI DllMain(PVOID, ULONG, PVOID)
{
    return TRUE;
}

namespace {
// Has a constant initial value, so it can be read before the runtime has run any constructor.
bool g_runtimeStarted = false;
constexpr ULONG kDllProcessAttach = 1;
constexpr ULONG_PTR kLargestDllReason = 3;     // DLL_THREAD_DETACH
}

extern "C" NTSTATUS NTAPI BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // A second argument of 1, for example, is the process attach and goes to the runtime. A
    // registry path is an address far above 3 and goes on to DriverEntry.
    if (reinterpret_cast<ULONG_PTR>(registryPath) <= kLargestDllReason) {
        const ULONG reason = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(registryPath));
        if (reason == kDllProcessAttach)
            g_runtimeStarted = true;
        return DllMainCRTStartup(driver, reason, nullptr);
    }
    // Without an earlier attach call the runtime is started here, with the image's base address as
    // its module handle, because DriverEntry allocates C++ objects at once.
    if (!g_runtimeStarted) {
        g_runtimeStarted = true;
        DllMainCRTStartup(driver->DriverStart, kDllProcessAttach, nullptr);
    }
    return virtusb::DriverEntry(driver, registryPath);
}
