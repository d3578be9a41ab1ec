/*
 * dispatch.cpp - what a user-mode program reaches: opening and closing the device and its pipes,
 * the device I/O control codes, reads and writes, and the WMI pass-through; and CompleteIrp.
 *
 * Kernel code.  Create, close and device control run at PASSIVE_LEVEL in the caller's thread and
 * are pageable; the read and write entry points, the WMI pass-through and CompleteIrp are resident.
 */
#include "dfudrv.h"

/* Debug assertions name this module; the report does not stop the driver. */
#define DISPATCH_ASSERT(exp) \
    ((exp) ? (void)0 : RtlAssert((PVOID)#exp, (PVOID)"dispatch", __LINE__, NULL))

/* A control transfer moves at most this many bytes: wLength is 16 bits (USB 2.0, 9.3.5). */
#define USB_MAX_CONTROL_TRANSFER        0xFFFF

/* Input of IOCTL_SET_READ_TIMEOUT: one byte, tenths of a second; 0 asks for the default. */
#define DFU_READ_TIMEOUT_INPUT_SIZE     1
#define DFU_TENTHS_PER_SECOND           10

static ULONG DfuMin(ULONG A, ULONG B)
{
    return A < B ? A : B;
}

/* ================================================================ create and close */

/* A device open: selects the configuration anew.  The open succeeds whatever comes of the
 * selection, since the handle serves the control codes, which do not need it. */
DFU_PAGED_CODE static NTSTATUS UsbOpenDevice(PDFU_DEVICE_EXTENSION dx)
{
    USBD_VERSION_INFORMATION version;

    PAGED_CODE();
    USBD_GetUSBDIVersion(&version);
    DebugPrintFormat("USBDI version %x Supported version %x", version.USBDI_Version,
                     version.Supported_USB_Version);
    (VOID)UsbSelectConfiguration(dx);
    return STATUS_SUCCESS;
}

/* Binds the file to pipe i of the interface copy; selection lock held. */
static VOID UsbBindPipe(PFILE_OBJECT FileObject, PDFU_INTERFACE_COPY Copy, ULONG i)
{
    PUSBD_PIPE_INFORMATION pipe = &Copy->Interface.Pipes[i];

    DbgPrint("\n open pipe %d", i);
    DbgPrint("\n &fx->PipeInfo : 0x%x", pipe);
    DbgPrint("\nPipeInfo EndpointAddress %2x", pipe->EndpointAddress);
    DbgPrint("\nPipeInfo MaximumTransferSize 0x%d", pipe->MaximumTransferSize);
    FileObject->FsContext = pipe;
    FileObject->FsContext2 = Copy;
    Copy->PipeInUse[i] = 1;
    Copy->References++;
}

/* A pipe open: binds the file to the pipe of the next slot, whatever its name, in the copy in
 * force; the selection lock keeps a selection from superseding it meanwhile. */
DFU_PAGED_CODE static NTSTATUS UsbOpenPipe(PDFU_DEVICE_EXTENSION dx, PFILE_OBJECT FileObject)
{
    PDFU_INTERFACE_COPY copy;
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR slot;
    ULONG limit;
    ULONG i;

    PAGED_CODE();
    UsbLockSelection(dx);
    copy = dx->CurrentCopy;
    if (copy == NULL) {
        /* A handle without a pipe; no slot is used up. */
        DbgPrint("\n interface is NULL");
    } else if ((slot = Usb_PipeWithName(dx, &FileObject->FileName)) == NULL) {
        DbgPrint("\n PipeInfo is NULL goto done");
        status = STATUS_INVALID_PARAMETER;
    } else {
        /* A slot is entry 0 or 1, so only the first two pipes can match it. */
        limit = DfuMin(copy->Interface.NumberOfPipes, DFU_PIPE_SLOTS);
        for (i = 0; i < limit && copy->PipeInUse + i != slot; i++)
            ;
        if (i == limit)
            status = STATUS_INSUFFICIENT_RESOURCES;     /* fewer pipes than the slot's number */
        else
            UsbBindPipe(FileObject, copy, i);
    }
    UsbUnlockSelection(dx);
    return status;
}

/*
 * The open takes its I/O usage reference first and judges the device's state after, so that a
 * stop or removal either refuses it or waits for it, and the interface copies it reads stay
 * allocated.  It is counted in OpenHandles before its work (a query-remove meanwhile then fails)
 * and uncounted when it fails, since no close follows a failed open.
 */
DFU_PAGED_CODE NTSTATUS NTAPI UsbCreate(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NTSTATUS status;

    PAGED_CODE();
    DbgPrint("\nCreate File name is %wZ", &fileObject->FileName);
    DbgPrint("\nFDO is %x", Fdo);
    DbgPrint("\nPDO is %x", dx->Pdo);
    if (!LockDevice(dx)) {
        status = STATUS_DELETE_PENDING;
    } else {
        /* The interlocked count goes up before NotConnected is read; a query-remove sets the flag
         * before it reads the count (PnpQueryRemoveDeviceHandler): one of the two sees the other. */
        InterlockedIncrement(&dx->OpenHandles);
        fileObject->FsContext = NULL;
        fileObject->FsContext2 = NULL;
        if (dx->NotConnected)
            status = STATUS_DEVICE_NOT_CONNECTED;
        else if (fileObject->FileName.Length == 0)
            status = UsbOpenDevice(dx);
        else
            status = UsbOpenPipe(dx, fileObject);
        if (!NT_SUCCESS(status))
            InterlockedDecrement(&dx->OpenHandles);
        UnlockDevice(dx);
    }
    return CompleteIrp(Irp, status, 0);
}

/* The slot of the next pipe open: entry 0, then entry 1 of the current copy's PipeInUse, then
 * none, ever.  The text of the name is not examined.  The caller holds the selection lock, which
 * makes reading and advancing the count one step (two opens at once never get the same slot),
 * and has found a current copy under it. */
DFU_PAGED_CODE PUCHAR Usb_PipeWithName(PDFU_DEVICE_EXTENSION dx, PUNICODE_STRING FileName)
{
    PUCHAR slot = NULL;
    ULONG taken;

    PAGED_CODE();
    UNREFERENCED_PARAMETER(FileName);
    taken = dx->NamedOpenCount;
    if (taken >= DFU_PIPE_SLOTS) {
        DbgPrint("\nNo Pipe Info Found()");
    } else {
        dx->NamedOpenCount = taken + 1;
        slot = dx->CurrentCopy->PipeInUse + taken;
    }
    DbgPrint("\nExit Usb_PipeWithName() pipeInfo = 0x%x \n", slot);
    return slot;
}

/* The pipe's slot stays used and the interface stays selected; the handle's interface copy goes
 * once it is neither current nor bound to another handle. */
DFU_PAGED_CODE NTSTATUS NTAPI UsbClose(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;

    PAGED_CODE();
    DebugPrintText("Close");
    UsbUnbindPipe(dx, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    InterlockedDecrement(&dx->OpenHandles);
    return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

/* ================================================================ device I/O control */

/* One control request as its routine sees it; every code is METHOD_BUFFERED. */
typedef struct _DFU_IOCTL_REQUEST {
    PUCHAR Buffer;          /* system buffer: the input on entry, the output from offset 0 */
    ULONG  InputLength;
    ULONG  OutputLength;
    ULONG  Count;           /* output bytes; cut to OutputLength, and 0 on failure, by the frame */
} DFU_IOCTL_REQUEST, *PDFU_IOCTL_REQUEST;

typedef NTSTATUS (*DFU_IOCTL_ROUTINE)(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request);

/* The DFU interface parameters of the configuration descriptor a DFU code carries. */
typedef struct _DFU_PARAMETERS {
    USHORT DetachTimeOut;   /* milliseconds */
    USHORT InterfaceNumber;
    USHORT TransferSize;    /* bytes, at most one block */
} DFU_PARAMETERS;

/* Copies up to Length bytes of output to the system buffer, cut to the output buffer. */
static VOID UsbIoctlReturn(PDFU_IOCTL_REQUEST Request, const VOID* Data, ULONG Length)
{
    Request->Count = DfuMin(Length, Request->OutputLength);
    if (Request->Count > 0)     /* without buffers the I/O manager gives no system buffer */
        RtlCopyMemory(Request->Buffer, Data, Request->Count);
}

/* The configuration descriptor that the input carries at Offset. */
static PUSB_CONFIGURATION_DESCRIPTOR UsbInputConfiguration(PDFU_IOCTL_REQUEST Request, ULONG Offset)
{
    return (PUSB_CONFIGURATION_DESCRIPTOR)(Request->Buffer + Offset);
}

/* TRUE when the input holds a whole configuration descriptor at Offset: its 9-byte header and all
 * its wTotalLength bytes.  What comes from user mode is checked before anything parses it. */
static BOOLEAN UsbInputHoldsConfiguration(PDFU_IOCTL_REQUEST Request, ULONG Offset)
{
    return (BOOLEAN)(Request->InputLength >= Offset &&
                     Request->InputLength - Offset >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                     UsbInputConfiguration(Request, Offset)->wTotalLength <= Request->InputLength - Offset);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlSetReadTimeout(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    NTSTATUS status;
    ULONG timeout;

    PAGED_CODE();
    if (Request->InputLength != DFU_READ_TIMEOUT_INPUT_SIZE) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        timeout = Request->Buffer[0];
        if (timeout == 0)
            timeout = DFU_DEFAULT_READ_TIMEOUT;
        /* A plain store: the next request that starts waiting uses it. */
        dx->ReadTimeout = timeout;
        DbgPrint("\nUSB timeout set to %d.%d seconds", timeout / DFU_TENTHS_PER_SECOND,
                 timeout % DFU_TENTHS_PER_SECOND);
        status = STATUS_SUCCESS;
    }
    return status;
}

/* Hands the descriptor a query read to the caller, and releases the query's buffer whatever the
 * query's outcome: it is the caller's from the moment it was allocated. */
static NTSTATUS UsbIoctlReturnDescriptor(PDFU_IOCTL_REQUEST Request, NTSTATUS Status, PUCHAR Descriptor,
                                         ULONG Received)
{
    if (NT_SUCCESS(Status))
        UsbIoctlReturn(Request, Descriptor, Received);
    if (Descriptor != NULL)
        ExFreePool(Descriptor);
    return Status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetDeviceDescriptor(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PUCHAR descriptor = NULL;
    ULONG received = 0;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbGetDeviceDescriptor(dx, &descriptor, &received);
    return UsbIoctlReturnDescriptor(Request, status, descriptor, received);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetConfigurationDescriptors(PDFU_DEVICE_EXTENSION dx,
                                                                   PDFU_IOCTL_REQUEST Request)
{
    PUCHAR descriptor = NULL;
    ULONG received = 0;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbGetConfigurationDescriptors(dx, &descriptor, 0, &received);
    return UsbIoctlReturnDescriptor(Request, status, descriptor, received);
}

/* The caller gives both the length asked for and the size of the buffer taken for it: cut to what
 * one control transfer can move, so that no caller makes the driver take more pool than that. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlGetSpecifiedDescriptor(PDFU_DEVICE_EXTENSION dx,
                                                              PDFU_IOCTL_REQUEST Request)
{
    PDFU_DESCRIPTOR_REQUEST input = (PDFU_DESCRIPTOR_REQUEST)Request->Buffer;
    PUCHAR descriptor = NULL;
    ULONG length;
    NTSTATUS status;

    PAGED_CODE();
    if (Request->InputLength != sizeof(DFU_DESCRIPTOR_REQUEST)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        length = DfuMin(input->Length, USB_MAX_CONTROL_TRANSFER);
        status = UsbGetSpecifiedDescriptor(dx, &descriptor, input->DescriptorType, (UCHAR)input->Index,
                                           (USHORT)input->LanguageId, &length);
        status = UsbIoctlReturnDescriptor(Request, status, descriptor, length);
    }
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetStatuses(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    DFU_USB_STATUSES statuses;
    NTSTATUS status;

    PAGED_CODE();
    RtlZeroMemory(&statuses, sizeof(statuses));     /* a word not fetched stays 0 */
    status = UsbGetStatuses(dx, (PUCHAR)&statuses, sizeof(statuses));
    if (NT_SUCCESS(status))
        UsbIoctlReturn(Request, &statuses, sizeof(statuses));
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetFrameInfo(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    DFU_FRAME_INFO frames;
    NTSTATUS status;

    PAGED_CODE();
    RtlZeroMemory(&frames, sizeof(frames));
    status = UsbGetFrameInfo(dx, &frames.FrameLength, &frames.CurrentFrameNumber, &frames.FrameAlterNumber);
    if (NT_SUCCESS(status))
        UsbIoctlReturn(Request, &frames, sizeof(frames));
    return status;
}

/* IOCTL_RESET_PORT cycles the port: the device leaves the bus and comes back. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlResetPort(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    return UsbCyclePort(dx);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlResetDevice(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    return UsbResetDevice(dx);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetFunctionalDescriptor(PDFU_DEVICE_EXTENSION dx,
                                                               PDFU_IOCTL_REQUEST Request)
{
    PDFU_FUNCTIONAL_DESCRIPTOR functional;
    NTSTATUS status;

    PAGED_CODE();
    UNREFERENCED_PARAMETER(dx);
    if (!UsbInputHoldsConfiguration(Request, 0)) {
        status = STATUS_INVALID_PARAMETER;
    } else if ((functional = (PDFU_FUNCTIONAL_DESCRIPTOR)ExAllocatePoolWithTag(
                    NonPagedPool, sizeof(DFU_FUNCTIONAL_DESCRIPTOR), DFU_POOL_TAG)) == NULL) {
        DbgPrint("\nCannot Allocated FunctionnalDescriptor ");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        DbgPrint("\nAllocated FunctionnalDescriptor %x:", functional);
        status = DfuGetFunctionalDescriptor(UsbInputConfiguration(Request, 0), functional);
        if (NT_SUCCESS(status))
            UsbIoctlReturn(Request, functional, sizeof(DFU_FUNCTIONAL_DESCRIPTOR));
        ExFreePool(functional);
    }
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlGetSetConfiguration(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    NTSTATUS status;

    PAGED_CODE();
    if (!UsbInputHoldsConfiguration(Request, 0))
        status = STATUS_INVALID_PARAMETER;
    else
        status = UsbSetConfiguration(dx, UsbInputConfiguration(Request, 0));
    return status;
}

/* The start of every DFU code: the configuration descriptor at Offset must be whole, and it must
 * hold a DFU interface with its functional descriptor.  Nothing reaches the device otherwise. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuParameters(PDFU_IOCTL_REQUEST Request, ULONG Offset,
                                                     DFU_PARAMETERS* Parameters)
{
    NTSTATUS status;

    PAGED_CODE();
    if (!UsbInputHoldsConfiguration(Request, Offset))
        status = STATUS_INVALID_PARAMETER;
    else
        status = DfuGetInterfaceParameters(UsbInputConfiguration(Request, Offset), &Parameters->DetachTimeOut,
                                           &Parameters->InterfaceNumber, &Parameters->TransferSize);
    return status;
}

/* Block number of IOCTL_DFU_DNLOAD and IOCTL_DFU_UPLOAD: input bytes 0 and 1, low byte first. */
static USHORT UsbIoctlBlockNumber(PDFU_IOCTL_REQUEST Request)
{
    return (USHORT)(Request->Buffer[0] + 256 * Request->Buffer[1]);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuDetach(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    DFU_PARAMETERS parameters;
    USHORT length = 0;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbIoctlDfuParameters(Request, 0, &parameters);
    if (NT_SUCCESS(status))
        status = DfuDetach(dx, &length, parameters.DetachTimeOut, parameters.InterfaceNumber);
    return status;
}

/* The block's data follows the configuration descriptor; of a longer block only the first 4096
 * bytes go out.  Nothing but the input's end bounds it: the device judges its own transfer size. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuDnload(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    DFU_PARAMETERS parameters;
    ULONG dataOffset;
    USHORT length;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbIoctlDfuParameters(Request, DFU_BLOCK_NUMBER_SIZE, &parameters);
    if (NT_SUCCESS(status)) {
        dataOffset = DFU_BLOCK_NUMBER_SIZE + UsbInputConfiguration(Request, DFU_BLOCK_NUMBER_SIZE)->wTotalLength;
        length = (USHORT)DfuMin(Request->InputLength - dataOffset, DFU_MAX_BLOCK);
        status = DfuDownload(dx, &length, parameters.InterfaceNumber, Request->Buffer + dataOffset,
                             UsbIoctlBlockNumber(Request));
        Request->Count = length;
    }
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuUpload(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    DFU_PARAMETERS parameters;
    PUCHAR staging;
    USHORT length;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbIoctlDfuParameters(Request, DFU_BLOCK_NUMBER_SIZE, &parameters);
    if (NT_SUCCESS(status)) {
        staging = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, DFU_MAX_BLOCK, DFU_POOL_TAG);
        if (staging == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            length = parameters.TransferSize;
            status = DfuUpload(dx, &length, parameters.InterfaceNumber, staging, UsbIoctlBlockNumber(Request));
            if (NT_SUCCESS(status))
                UsbIoctlReturn(Request, staging, length);
            ExFreePool(staging);
        }
    }
    return status;
}

/* GETSTATUS and GETSTATE: the device's answer lands in the system buffer as it was sent, wLength
 * being the output buffer's length. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuRead(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request,
                                               NTSTATUS (*Operation)(PDFU_DEVICE_EXTENSION, PUSHORT, USHORT, PUCHAR))
{
    DFU_PARAMETERS parameters;
    USHORT length;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbIoctlDfuParameters(Request, 0, &parameters);
    if (NT_SUCCESS(status)) {
        length = (USHORT)Request->OutputLength;
        status = Operation(dx, &length, parameters.InterfaceNumber, Request->Buffer);
        Request->Count = length;
    }
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuGetStatus(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    return UsbIoctlDfuRead(dx, Request, DfuGetStatus);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuGetState(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    return UsbIoctlDfuRead(dx, Request, DfuGetState);
}

/* CLRSTATUS and ABORT: no data stage, count 0. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuCommand(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request,
                                                  NTSTATUS (*Operation)(PDFU_DEVICE_EXTENSION, PUSHORT, USHORT))
{
    DFU_PARAMETERS parameters;
    USHORT length = 0;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbIoctlDfuParameters(Request, 0, &parameters);
    if (NT_SUCCESS(status))
        status = Operation(dx, &length, parameters.InterfaceNumber);
    return status;
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuClrStatus(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    return UsbIoctlDfuCommand(dx, Request, DfuClearStatus);
}

DFU_PAGED_CODE static NTSTATUS UsbIoctlDfuAbort(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    return UsbIoctlDfuCommand(dx, Request, DfuAbort);
}

/* Ends every request to the device that another thread waits for (UsbCallUsbd); one that arrives
 * while nothing waits is discarded by the next request. */
DFU_PAGED_CODE static NTSTATUS UsbIoctlAbortCom(PDFU_DEVICE_EXTENSION dx, PDFU_IOCTL_REQUEST Request)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    KeSetEvent(&dx->AbortEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

typedef struct _DFU_IOCTL_ENTRY {
    ULONG             Code;
    PCSTR             Trace;        /* written to the kernel debugger first; NULL for none */
    DFU_IOCTL_ROUTINE Routine;
} DFU_IOCTL_ENTRY;

static const DFU_IOCTL_ENTRY UsbIoctlTable[] = {
    { IOCTL_SET_READ_TIMEOUT,              "\nIOCTL_SET_READ_TIMEOUT",              UsbIoctlSetReadTimeout },
    { IOCTL_GET_DEVICE_DESCRIPTOR,         "\nIOCTL_GET_DEVICE_DESCRIPTOR",         UsbIoctlGetDeviceDescriptor },
    { IOCTL_GET_CONFIGURATION_DESCRIPTORS, "\nIOCTL_GET_CONFIGURATION_DESCRIPTORS", UsbIoctlGetConfigurationDescriptors },
    { IOCTL_GET_SPECIFIED_DESCRIPTOR,      "\nIOCTL_GET_SPECIFIED_DESCRIPTOR",      UsbIoctlGetSpecifiedDescriptor },
    { IOCTL_GET_STATUSES,                  "\nIOCTL_GET_STATUSES",                  UsbIoctlGetStatuses },
    { IOCTL_GET_FRAME_INFO,                "\nIOCTL_GET_FRAME_INFO",                UsbIoctlGetFrameInfo },
    { IOCTL_RESET_PORT,                    "\nIOCTL_RESET_PORT",                    UsbIoctlResetPort },
    { IOCTL_RESET_DEVICE,                  "\nIOCTL_RESET_DEVICE",                  UsbIoctlResetDevice },
    { IOCTL_GETFUNCTIONNALDESCRIPTOR,      "\nIOCTL_GETFUNCTIONNALDESCRIPTOR",      UsbIoctlGetFunctionalDescriptor },
    { IOCTL_GET_SET_CONFIGURATION,         "\nIOCTL_GET_SET_CONFIGURATION",         UsbIoctlGetSetConfiguration },
    { IOCTL_DFU_DETACH,                    "\nIOCTL_DFU_DETACH",                    UsbIoctlDfuDetach },
    { IOCTL_DFU_DNLOAD,                    "\nIOCTL_DFU_DNLOAD",                    UsbIoctlDfuDnload },
    { IOCTL_DFU_UPLOAD,                    "\nIOCTL_DFU_UPLOAD",                    UsbIoctlDfuUpload },
    { IOCTL_DFU_GETSTATUS,                 "\nIOCTL_DFU_GETSTATUS ",                UsbIoctlDfuGetStatus },
    { IOCTL_DFU_CLRSTATUS,                 "\nIOCTL_DFU_CLRSTATUS",                 UsbIoctlDfuClrStatus },
    { IOCTL_DFU_GETSTATE,                  "\nIOCTL_DFU_GETSTATE",                  UsbIoctlDfuGetState },
    { IOCTL_DFU_ABORT,                     NULL,                                    UsbIoctlDfuAbort },
    { IOCTL_ABORT_COM,                     "\nIOCTL_ABORT_COM : Abort inProgress USB communication", UsbIoctlAbortCom },
};

/* Serves one control code with the I/O usage reference held; returns its status and, in *Count,
 * the bytes to copy back. */
DFU_PAGED_CODE static NTSTATUS UsbServeIoctl(PDFU_DEVICE_EXTENSION dx, PIRP Irp, PULONG Count)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    DFU_IOCTL_REQUEST request;
    const DFU_IOCTL_ENTRY* entry = NULL;
    NTSTATUS status;
    ULONG i;

    PAGED_CODE();
    request.Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.Count = 0;

    for (i = 0; i < sizeof(UsbIoctlTable) / sizeof(UsbIoctlTable[0]) && entry == NULL; i++) {
        if (UsbIoctlTable[i].Code == code)
            entry = &UsbIoctlTable[i];
    }
    if (entry == NULL) {
        DbgPrint("\nDFU Invalid Code %X", code);
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        if (entry->Trace != NULL)
            DbgPrint(entry->Trace);
        status = entry->Routine(dx, &request);
    }

    /* A failed query or request hands back nothing. */
    *Count = NT_SUCCESS(status) ? DfuMin(request.Count, request.OutputLength) : 0;
    DebugPrintFormat("DeviceIoControl: %d bytes written", *Count);
    return status;
}

DFU_PAGED_CODE NTSTATUS NTAPI UsbDeviceControl(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    BOOLEAN locked = FALSE;
    ULONG count = 0;
    NTSTATUS status;

    PAGED_CODE();
    /* The reference first, the device's state after: see UsbCreate. */
    if (!LockDevice(dx)) {
        DbgPrint("\n!!! STATUS_DELETE_PENDING !!!");
        status = STATUS_DELETE_PENDING;
    } else {
        locked = TRUE;
        if (dx->NotConnected) {
            DbgPrint("\n!!! STATUS_DEVICE_NOT_CONNECTED !!!");
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            status = UsbServeIoctl(dx, Irp, &count);
        }
    }
    CompleteIrp(Irp, status, count);
    if (locked)
        UnlockDevice(dx);
    return status;
}

/* ================================================================ reads and writes */

NTSTATUS NTAPI UsbRead(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    return Usb_StagedReadWrite(Fdo, Irp, TRUE);
}

NTSTATUS NTAPI UsbWrite(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    DbgPrint("\nEnter UsbWrite\n\n()");
    return Usb_StagedReadWrite(Fdo, Irp, FALSE);
}

/* ================================================================ WMI */

/* The driver provides no WMI data: every such request goes to the bus driver as it came. */
NTSTATUS NTAPI UsbSystemControl(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PIO_STACK_LOCATION irpStack = IoGetCurrentIrpStackLocation(Irp);

    DbgPrint("\nSystemControl");
    DISPATCH_ASSERT(IRP_MJ_SYSTEM_CONTROL == irpStack->MajorFunction);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(dx->LowerDevice, Irp);
}

/* ================================================================ completion */

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
