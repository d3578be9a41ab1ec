/*
 * pnp.cpp - the driver's frame and its Plug and Play side: driver entry, device creation and
 * unload; the Plug and Play dispatch routine with its handlers and the device states they move;
 * device start and the resources handed over with it; the power pass-through; the I/O usage lock.
 *
 * Placement: DriverEntry is initialization code; AddDevice, unload, the Plug and Play, power and
 * resource routines are pageable and run at PASSIVE_LEVEL in system threads.  The I/O usage lock,
 * ForwardIrpSynchronous and the two completion routines stay resident: the lock is released from
 * the completion routine of a bulk transfer, at up to DISPATCH_LEVEL.
 */
#include "dfudrv.h"

/* Debug assertions name this module; the report does not stop the driver. */
#define PNP_ASSERT(exp) \
    ((exp) ? (void)0 : RtlAssert((PVOID)#exp, (PVOID)"pnp", __LINE__, NULL))

/* IoIsWdmVersionAvailable(1, 0x20): WDM 1.20, Windows XP.  Windows 2000 answers 1.10. */
#define WDM_MAJOR_VERSION_XP    1
#define WDM_MINOR_VERSION_XP    0x20

/* How long a drain waits before it aborts the pipes again: one second, relative, in the
 * kernel's 100-nanosecond units. */
#define PNP_DRAIN_ABORT_INTERVAL    (-10000000LL)

/* ================================================================== entry, creation, unload */

extern "C" DFU_INIT_CODE
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    /* A channel that fails to start drops later messages; the driver loads all the same. */
    DebugPrintStart(DFU_TRACE_NAME);

    DbgPrint("\nVARNOKDFU Version %s", DFU_DRIVER_VERSION);
    DebugPrintFormat("RegistryPath is %T", RegistryPath);

    /* Every other major function (cleanup, internal device control, ...) keeps the platform's
     * default, which refuses the request. */
    DriverObject->MajorFunction[IRP_MJ_CREATE]         = UsbCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE]          = UsbClose;
    DriverObject->MajorFunction[IRP_MJ_READ]           = UsbRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE]          = UsbWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = UsbDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_POWER]          = UsbPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = UsbSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP]            = UsbPnp;
    DriverObject->DriverExtension->AddDevice = UsbAddDevice;
    DriverObject->DriverUnload = UsbUnload;

    DebugPrintText("DriverEntry completed");
    return STATUS_SUCCESS;
}

/* The values of the record that are not zero at creation; the platform zeroed the rest. */
DFU_PAGED_CODE
static VOID InitializeDeviceExtension(PDFU_DEVICE_EXTENSION dx, PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Pdo)
{
    PAGED_CODE();

    dx->Fdo = Fdo;
    dx->Pdo = Pdo;
    dx->IoUsageCount = 1;
    KeInitializeEvent(&dx->StoppingEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&dx->AbortEvent, NotificationEvent, FALSE);
    dx->OpenHandles = 0;
    dx->NamedOpenCount = 0;
    dx->Started = FALSE;
    dx->HoldRequests = FALSE;
    dx->NotConnected = TRUE;
    dx->Stopping = FALSE;
    dx->ConfigurationHandle = NULL;
    KeInitializeEvent(&dx->SelectionLock, SynchronizationEvent, TRUE);
    dx->CurrentCopy = NULL;
    dx->Copies = NULL;
    dx->CopiesReleased = FALSE;
    dx->ReadTimeout = DFU_DEFAULT_READ_TIMEOUT;
    dx->MaxStagedTransfer = DFU_MAX_STAGED_TRANSFER;
}

DFU_PAGED_CODE
NTSTATUS NTAPI UsbAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT        fdo = NULL;
    PDFU_DEVICE_EXTENSION dx;
    NTSTATUS              status;

    PAGED_CODE();
    DbgPrint("\nAddDevice");

    /* Opens carry file names (pipe opens), so the device's namespace is protected like the
     * device itself: FILE_DEVICE_SECURE_OPEN rather than no characteristics at all. */
    status = IoCreateDevice(DriverObject, sizeof(DFU_DEVICE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;

    dx = (PDFU_DEVICE_EXTENSION)fdo->DeviceExtension;
    InitializeDeviceExtension(dx, fdo, Pdo);

    DbgPrint("\nFDO is %x", fdo);
    DbgPrint("\nPDO is %x", Pdo);
    DbgPrint("\nDriverObject is %x", DriverObject);

    status = IoRegisterDeviceInterface(Pdo, &GUID_DEVINTERFACE_DFU, NULL, &dx->InterfaceLinkName);
    DbgPrint("\nUsbAddDevice() SUCCESS Create\n   %ws\n Length decimal %d, MaximumLength decimal %d\n",
             dx->InterfaceLinkName.Buffer, dx->InterfaceLinkName.Length,
             dx->InterfaceLinkName.MaximumLength);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        DbgPrint("IoRegisterDeviceInterface : %x", status);
        return status;
    }

    dx->LowerDevice = IoAttachDeviceToDeviceStack(fdo, Pdo);
    if (dx->LowerDevice == NULL) {
        /* Every later request goes to LowerDevice: a device without one cannot work.  Undo
         * in reverse order and fail the addition; the PDO has no stack above it. */
        DbgPrint("\nIoAttachDeviceToDeviceStack return NULL");
        RtlFreeUnicodeString(&dx->InterfaceLinkName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }

    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_EXCLUSIVE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;     /* last: the object may now receive requests */
    return STATUS_SUCCESS;
}

DFU_PAGED_CODE
VOID NTAPI UsbUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();

    /* Every device object was deleted at its removal; only the trace channel is left. */
    DebugPrintText("UsbUnload");
    DebugPrintStop();
}

/* ================================================================== Plug and Play */

DFU_PAGED_CODE
static NTSTATUS PnpQueryCapabilitiesHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PDEVICE_CAPABILITIES  capabilities;
    NTSTATUS              status;

    PAGED_CODE();
    DbgPrint("\n IRP_MN_QUERY_CAPABILITIES ");

    capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    capabilities->SurpriseRemovalOK = TRUE;

    if (IoIsWdmVersionAvailable(WDM_MAJOR_VERSION_XP, WDM_MINOR_VERSION_XP)) {
        DbgPrint("\n WDM version is 2.0 or newer ");
        status = ForwardIrpAndWait(Fdo, Irp);
    } else {
        DbgPrint("\n bug in Windows 2000 USB hub driver");
        status = ForwardIrpSynchronous(dx->LowerDevice, Irp);
    }

    /* The hub driver below may clear the bit on its way back: set it again. */
    if (NT_SUCCESS(status))
        capabilities->SurpriseRemovalOK = TRUE;

    return CompleteIrp(Irp, status, Irp->IoStatus.Information);
}

DFU_PAGED_CODE
static NTSTATUS PnpQueryDeviceTextHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    NTSTATUS status;

    PAGED_CODE();
    DbgPrint("\n WIRP_MN_QUERY_DEVICE_TEXT ");
    status = ForwardIrpAndWait(Fdo, Irp);
    return CompleteIrp(Irp, status, Irp->IoStatus.Information);
}

/* Query-stop, query-remove and their cancels: hold or release new I/O, then pass down. */
DFU_PAGED_CODE
static NTSTATUS PnpHoldRequests(PDEVICE_OBJECT Fdo, PIRP Irp, BOOLEAN Hold)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    dx->HoldRequests = Hold;
    dx->NotConnected = Hold;
    return PnpDefaultHandler(Fdo, Irp);
}

DFU_PAGED_CODE
NTSTATUS NTAPI UsbPnp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    NTSTATUS              status;

    PAGED_CODE();
    DbgPrint("\n Irp : %x Start Process", Irp);

    if (!LockDevice(dx)) {
        DbgPrint("\n UsbPnp Device is stopping ");
        return CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }

    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = PnpStartDeviceHandler(Fdo, Irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = PnpQueryRemoveDeviceHandler(Fdo, Irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        /* The device object and its extension are gone, with this request's reference. */
        return PnpRemoveDeviceHandler(Fdo, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = PnpHoldRequests(Fdo, Irp, FALSE);
        break;
    case IRP_MN_STOP_DEVICE:
        status = PnpStopDeviceHandler(Fdo, Irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        /* Open handles do not prevent a stop: the system rebalances and starts the device again. */
        status = PnpHoldRequests(Fdo, Irp, TRUE);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = PnpHoldRequests(Fdo, Irp, FALSE);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = PnpQueryCapabilitiesHandler(Fdo, Irp);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = PnpQueryDeviceTextHandler(Fdo, Irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        return PnpSurpriseRemovalHandler(Fdo, Irp);
    default:
        status = PnpDefaultHandler(Fdo, Irp);
        break;
    }

    UnlockDevice(dx);
    DbgPrint("\n Irp : %x End Process", Irp);
    return status;
}

DFU_PAGED_CODE
NTSTATUS PnpStartDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PCM_RESOURCE_LIST     translated;
    NTSTATUS              status;

    PAGED_CODE();
    DbgPrint("\nPnpStartDeviceHandler");

    /* The bus driver starts the device first; only then are its resources ours to take. */
    status = ForwardIrpAndWait(Fdo, Irp);
    if (!NT_SUCCESS(status))
        return CompleteIrp(Irp, status, Irp->IoStatus.Information);

    DbgPrint("\nPnpStartDeviceHandler: post-processing");
    translated = IoGetCurrentIrpStackLocation(Irp)->Parameters.StartDevice.AllocatedResourcesTranslated;
    status = StartDevice(dx, translated);
    if (NT_SUCCESS(status)) {
        dx->HoldRequests = FALSE;
        dx->NotConnected = FALSE;
        (void)IoSetDeviceInterfaceState(&dx->InterfaceLinkName, TRUE);
        DbgPrint("\nPnpStartDeviceHandler: succes %wZ", &dx->InterfaceLinkName);
    }
    return CompleteIrp(Irp, status, 0);
}

DFU_PAGED_CODE
NTSTATUS PnpQueryRemoveDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    BOOLEAN               previous;

    PAGED_CODE();
    DbgPrint("\nPnpQueryRemoveDeviceHandler");

    /* Opens are refused from here on; an open counts itself before it reads the flag (UsbCreate),
     * and the interlocked read below comes after the store, so an open at work is seen. */
    previous = dx->NotConnected;
    dx->NotConnected = TRUE;
    if (InterlockedCompareExchange(&dx->OpenHandles, 0, 0) > 0) {
        dx->NotConnected = previous;
        DbgPrint("\nPnpQueryRemoveDeviceHandler: %d handles still open", dx->OpenHandles);
        return CompleteIrp(Irp, STATUS_UNSUCCESSFUL, 0);
    }
    return PnpHoldRequests(Fdo, Irp, TRUE);
}

DFU_PAGED_CODE
NTSTATUS PnpStopDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    DbgPrint("\nPnpStopDeviceHandler");

    /* The device interface stays enabled across a stop. */
    PnpStopDevice(dx);
    return PnpDefaultHandler(Fdo, Irp);
}

/* The end of a device object, orderly or by surprise: drain, pass the request down, disable the
 * interface, detach and delete.  Nothing may touch the extension afterwards. */
DFU_PAGED_CODE
static NTSTATUS PnpRemoveAndDelete(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    NTSTATUS              status;

    PAGED_CODE();
    PnpStopDevice(dx);
    status = PnpDefaultHandler(Fdo, Irp);

    (void)IoSetDeviceInterfaceState(&dx->InterfaceLinkName, FALSE);
    RtlFreeUnicodeString(&dx->InterfaceLinkName);
    /* The copies of the selected interface go with the device; the drain is over, and the I/O
     * paths refuse every new request (NotConnected), so no pipe handle reaches them again. */
    UsbReleaseConfiguration(dx);
    if (dx->LowerDevice != NULL)
        IoDetachDevice(dx->LowerDevice);
    IoDeleteDevice(Fdo);
    return status;
}

DFU_PAGED_CODE
NTSTATUS PnpRemoveDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PAGED_CODE();
    DbgPrint("\nPnpRemoveDeviceHandler");
    return PnpRemoveAndDelete(Fdo, Irp);
}

DFU_PAGED_CODE
NTSTATUS PnpSurpriseRemovalHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    DbgPrint("\nPnpSurpriseRemovalHandler");
    DbgPrint("\nFDO is %x", Fdo);
    DbgPrint("\nPDO is %x", dx->Pdo);

    /* The device object goes now; the system's later remove request reaches only the stack
     * below.  Handles still open keep its memory until they are closed. */
    return PnpRemoveAndDelete(Fdo, Irp);
}

DFU_PAGED_CODE
VOID PnpStopDevice(PDFU_DEVICE_EXTENSION dx)
{
    LARGE_INTEGER interval;

    PAGED_CODE();

    dx->NotConnected = TRUE;
    if (!dx->Started)
        return;

    /* Drain: UsbPnp holds one reference for the current request, the device holds its own.
     * Dropping both lets the count reach zero once the last request at work drops its own.  A
     * bulk transfer may wait for data the device never sends: the pipes are aborted first, and
     * again each time the drain has waited PNP_DRAIN_ABORT_INTERVAL, for a transfer that got past
     * the state checks before NotConnected was set and reached the bus after the abort. */
    dx->Stopping = TRUE;
    KeResetEvent(&dx->StoppingEvent);
    UnlockDevice(dx);
    UnlockDevice(dx);
    interval.QuadPart = PNP_DRAIN_ABORT_INTERVAL;
    do {
        UsbAbortPipes(dx);
    } while (KeWaitForSingleObject(&dx->StoppingEvent, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT);
    DbgPrint("\nPnpStopDevice: All pending I/O completed");
    dx->Stopping = FALSE;

    StopDevice(dx);

    /* Both references back; LockDevice cannot refuse now that Stopping is FALSE. */
    (void)LockDevice(dx);
    (void)LockDevice(dx);
}

DFU_PAGED_CODE
NTSTATUS PnpDefaultHandler(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(dx->LowerDevice, Irp);
}

DFU_PAGED_CODE
NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    KEVENT                event;
    NTSTATUS              status;

    PAGED_CODE();
    DbgPrint("\nForwardIrpAndWait");

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, ForwardedIrpCompletionRoutine, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(dx->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        DbgPrint("\nForwardIrpAndWait: waiting for completion");
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }

    DbgPrint("\n ForwardIrpAndWait status: %x", status);
    if (status != STATUS_SUCCESS)
        DbgPrint("\nForwardIrpAndWait: completed %x", status);
    return status;
}

/* Resident: may run at DISPATCH_LEVEL.  The request stops here on its way up and goes back to
 * the thread waiting in ForwardIrpAndWait, which completes it. */
NTSTATUS NTAPI ForwardedIrpCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DbgPrint("\n ForwardedIrpCompletionRoutine ");
    KeSetEvent((PKEVENT)Context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Resident, so that a call at too high an IRQL is reported rather than faulting on a page. */
NTSTATUS ForwardIrpSynchronous(PDEVICE_OBJECT Target, PIRP Irp)
{
    KIRQL    irql = KeGetCurrentIrql();
    KEVENT   event;
    NTSTATUS status;

    if (irql > APC_LEVEL) {
        DbgPrint("EX: Pageable code called at IRQL %d\n", irql);
        PNP_ASSERT(FALSE);
    }

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, DispatchPnpComplete, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(Target, Irp);
    if (status == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS NTAPI DispatchPnpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DbgPrint("\n DispatchPnpComplete ");
    KeSetEvent((PKEVENT)Context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* ================================================================== start and resources */

DFU_PAGED_CODE
NTSTATUS StartDevice(PDFU_DEVICE_EXTENSION dx, PCM_RESOURCE_LIST AllocatedResourcesTranslated)
{
    NTSTATUS status;

    PAGED_CODE();

    /* A start while started reads nothing; a stop clears Started, so a restart reads again. */
    if (dx->Started)
        return STATUS_SUCCESS;

    status = RetrieveResources(dx, AllocatedResourcesTranslated);
    if (NT_SUCCESS(status))
        dx->Started = TRUE;
    return status;
}

/* A port or memory range: only one of either kind; a second one is refused.  Returns TRUE for a
 * refused one. */
DFU_PAGED_CODE
static BOOLEAN RetrieveRange(PDFU_DEVICE_EXTENSION dx, PCM_PARTIAL_RESOURCE_DESCRIPTOR Resource)
{
    PAGED_CODE();
    if (dx->HasPortOrMemory)
        return TRUE;
    dx->HasPortOrMemory = TRUE;
    if (Resource->Type == CmResourceTypePort) {
        dx->PortStart = Resource->u.Port.Start;
        dx->PortLength = Resource->u.Port.Length;
        dx->PortInIoSpace = (Resource->Flags & CM_RESOURCE_PORT_IO) ? TRUE : FALSE;
        dx->PortNeedsMapping = dx->PortInIoSpace ? FALSE : TRUE;
        DebugPrintFormat("RetrieveResources: Port %L Length %d NeedsMapping %d",
                         dx->PortStart.QuadPart, dx->PortLength, dx->PortNeedsMapping);
    } else {
        dx->PortStart = Resource->u.Memory.Start;
        dx->PortLength = Resource->u.Memory.Length;
        dx->PortNeedsMapping = TRUE;
        DebugPrintFormat("RetrieveResources: Memory %L Length %d", dx->PortStart.QuadPart, dx->PortLength);
    }
    return FALSE;
}

/* An interrupt: a later one replaces an earlier one. */
DFU_PAGED_CODE
static VOID RetrieveInterrupt(PDFU_DEVICE_EXTENSION dx, PCM_PARTIAL_RESOURCE_DESCRIPTOR Resource)
{
    PAGED_CODE();
    dx->HasInterrupt = TRUE;
    dx->InterruptIrql = (KIRQL)(Resource->u.Interrupt.Level & 0xFF);
    dx->InterruptVector = Resource->u.Interrupt.Vector;
    dx->InterruptAffinity = Resource->u.Interrupt.Affinity;
    dx->InterruptLatched = (Resource->Flags == CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
    DebugPrintFormat("RetrieveResources: Interrupt vector %x IRQL %d Affinity %d Mode %d",
                     dx->InterruptVector, dx->InterruptIrql, dx->InterruptAffinity, dx->InterruptLatched);
}

/* Records the first port or memory range and the last interrupt of the first full descriptor,
 * for the trace only: nothing is mapped or connected.  Every descriptor is looked at, even after
 * one that makes the start fail. */
DFU_PAGED_CODE
NTSTATUS RetrieveResources(PDFU_DEVICE_EXTENSION dx, PCM_RESOURCE_LIST AllocatedResourcesTranslated)
{
    PCM_PARTIAL_RESOURCE_LIST       partial;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR resource;
    BOOLEAN                         error = FALSE;
    ULONG                           i;

    PAGED_CODE();

    if (AllocatedResourcesTranslated == NULL || AllocatedResourcesTranslated->Count == 0) {
        DebugPrintText("RetrieveResources: No allocated translated resources");
        return STATUS_SUCCESS;
    }

    partial = &AllocatedResourcesTranslated->List[0].PartialResourceList;
    DebugPrintFormat("RetrieveResources: %d resource lists %d resources",
                     AllocatedResourcesTranslated->Count, partial->Count);

    dx->HasInterrupt = FALSE;
    dx->HasPortOrMemory = FALSE;
    dx->PortInIoSpace = FALSE;
    dx->PortNeedsMapping = FALSE;

    for (i = 0; i < partial->Count; i++) {
        resource = &partial->PartialDescriptors[i];
        switch (resource->Type) {
        case CmResourceTypePort:
        case CmResourceTypeMemory:
            if (RetrieveRange(dx, resource))
                error = TRUE;
            break;
        case CmResourceTypeInterrupt:
            RetrieveInterrupt(dx, resource);
            break;
        default:
            DebugPrintFormat("RetrieveResources: Unrecognised resource type %d", resource->Type);
            error = TRUE;
            break;
        }
    }

    return error ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS;
}

DFU_PAGED_CODE
VOID StopDevice(PDFU_DEVICE_EXTENSION dx)
{
    PAGED_CODE();

    /* Nothing to release: nothing was mapped or connected at start. */
    DebugPrintText("StopDevice");
    if (dx->Started)
        dx->Started = FALSE;
}

/* ================================================================== power */

/* The driver takes no part in power management: the bus driver below answers for the device.
 * No I/O usage reference is taken, so a drain never waits for a power request. */
DFU_PAGED_CODE
NTSTATUS NTAPI UsbPower(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    DbgPrint("\nPower %x", Irp);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(dx->LowerDevice, Irp);
}

/* ================================================================== I/O usage lock (resident) */

BOOLEAN Usb_CanAcceptIoRequests(PDFU_DEVICE_EXTENSION dx)
{
    return (dx->Started && !dx->HoldRequests && !dx->NotConnected) ? TRUE : FALSE;
}

/* The count goes up before Stopping is read: a caller that wins against a starting drain is
 * always counted by it, and one that loses leaves the count as it found it. */
BOOLEAN LockDevice(PDFU_DEVICE_EXTENSION dx)
{
    InterlockedIncrement(&dx->IoUsageCount);
    if (!dx->Stopping)
        return TRUE;

    if (InterlockedDecrement(&dx->IoUsageCount) == 0)
        KeSetEvent(&dx->StoppingEvent, 0, FALSE);
    return FALSE;
}

VOID UnlockDevice(PDFU_DEVICE_EXTENSION dx)
{
    if (InterlockedDecrement(&dx->IoUsageCount) == 0) {
        DbgPrint("\nUnlockDevice: setting StoppingEvent flag");
        KeSetEvent(&dx->StoppingEvent, 0, FALSE);
    }
}
