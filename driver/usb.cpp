/*
 * usb.cpp - everything the driver sends to the USB bus driver below it: the synchronous request
 * with its time-out and abort, descriptors and configuration selection, device status, frame
 * information and port control, the DFU class requests, and the bulk reads and writes.
 *
 * Kernel code.  The synchronous operations run at PASSIVE_LEVEL only (they wait for the bus with a
 * time-out) and are pageable; the completion routines, and everything they call, are resident.
 */
#include "dfudrv.h"

/* Debug assertions name this module; the report does not stop the driver. */
#define USB_ASSERT(exp) \
    ((exp) ? (void)0 : RtlAssert((PVOID)#exp, (PVOID)"usb", __LINE__, NULL))

/* One tenth of a second (the unit of ReadTimeout) in the kernel's 100-nanosecond time units. */
#define USB_100NS_PER_TENTH_SECOND      1000000LL

/* Byte counts fixed by the USB standard (chapter 9) and by the platform's URB layouts. */
#define USB_DEVICE_DESCRIPTOR_SIZE      ((ULONG)sizeof(USB_DEVICE_DESCRIPTOR))          /* 18 */
#define USB_CONFIGURATION_HEADER_SIZE   ((ULONG)sizeof(USB_CONFIGURATION_DESCRIPTOR))   /* 9 */
#define USB_STATUS_WORD_SIZE            2       /* answer of a standard GET_STATUS */
#define USB_STATUSES_SIZE               ((ULONG)sizeof(DFU_USB_STATUSES))               /* 6 */
#define URB_CONTROL_SIZE                ((USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))  /* 80 */
#define URB_FRAME_SIZE                  ((USHORT)sizeof(struct _URB_GET_FRAME_LENGTH))            /* 24 */
#define URB_BULK_SIZE                   ((USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))  /* 72 */
#define URB_PIPE_SIZE                   ((USHORT)sizeof(struct _URB_PIPE_REQUEST))
/* Bytes of an interface copy before its USBD_INTERFACE_INFORMATION. */
#define DFU_INTERFACE_COPY_HEADER       ((ULONG)FIELD_OFFSET(DFU_INTERFACE_COPY, Interface))

/* The configuration read asks for the 9-byte header first, into a buffer of this many bytes. */
#define USB_INITIAL_CONFIGURATION_BUFFER 521
/* Slack behind a whole configuration descriptor, in bytes: room for a device that sends more. */
#define USB_CONFIGURATION_SLACK         16

/* Every pipe of our interface copy takes reads and writes this long (bytes), whatever the bus
 * driver's default, since a single read or write may be that long. */
#define USB_PIPE_MAXIMUM_TRANSFER       DFU_MAX_STAGED_TRANSFER

/* The transfer size the driver asks the device for at most, in bytes (one DFU block). */
#define DFU_TRANSFER_SIZE_CAP           DFU_MAX_BLOCK

/* ================================================================ bus requests and their URBs */

/*
 * Completion routine of every synchronous request: the request stops here and stays ours, so that
 * UsbCallUsbd may still cancel it after a time-out or an abort without ever reaching a request
 * that the I/O manager has already released.  UsbCallUsbd finishes it itself.
 */
static NTSTATUS NTAPI UsbCallUsbdComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * Waits for a pending request at most ReadTimeout + 1 tenths of a second, or until an abort.
 * Returns the request's status, or STATUS_UNSUCCESSFUL once a time-out or an abort has cancelled
 * it.  In every case the bus driver is done with the request when this returns.
 */
DFU_PAGED_CODE static NTSTATUS UsbWaitForBus(PDFU_DEVICE_EXTENSION dx, PIRP Irp, PKEVENT Returned)
{
    PVOID objects[2] = { Returned, &dx->AbortEvent };
    LARGE_INTEGER timeout;
    NTSTATUS woken;
    NTSTATUS status;

    PAGED_CODE();
    timeout.QuadPart = -((LONGLONG)dx->ReadTimeout + 1) * USB_100NS_PER_TENTH_SECOND;
    /* When both are signalled the wait names the lowest index: a finished request wins. */
    woken = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
    if (woken == STATUS_WAIT_0) {
        status = Irp->IoStatus.Status;
    } else {
        if (woken == STATUS_TIMEOUT)
            DbgPrint("\nTimeOut Trigged");
        /* Safe whenever the completion came: our completion routine keeps the request alive. */
        IoCancelIrp(Irp);
        KeWaitForSingleObject(Returned, Executive, KernelMode, FALSE, NULL);
        if (woken == STATUS_WAIT_1)
            KeResetEvent(&dx->AbortEvent);
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbCallUsbd(PDFU_DEVICE_EXTENSION dx, PVOID Argument1, ULONG IoControlCode,
                                    PVOID Argument2)
{
    KEVENT finished;            /* set by the I/O manager once it has released the request */
    KEVENT returned;            /* set by our completion routine: the bus driver is done with it */
    IO_STATUS_BLOCK ioStatus;
    PIO_STACK_LOCATION NextIrpStack;
    PIRP irp;
    NTSTATUS status;

    PAGED_CODE();
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    KeResetEvent(&dx->AbortEvent);

    irp = IoBuildDeviceIoControlRequest(IoControlCode, dx->LowerDevice, NULL, 0, NULL, 0, TRUE,
                                        &finished, &ioStatus);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        NextIrpStack = IoGetNextIrpStackLocation(irp);
        USB_ASSERT(NextIrpStack != NULL);
        NextIrpStack->Parameters.Others.Argument1 = Argument1;
        NextIrpStack->Parameters.Others.Argument2 = Argument2;
        IoSetCompletionRoutine(irp, UsbCallUsbdComplete, &returned, TRUE, TRUE, TRUE);

        /* An abort that came while no request waited is discarded here. */
        KeResetEvent(&dx->AbortEvent);
        status = IofCallDriver(dx->LowerDevice, irp);
        if (status == STATUS_PENDING)
            status = UsbWaitForBus(dx, irp, &returned);

        /* Hand the request back to the I/O manager, and return only once it has released it: it
         * writes into ioStatus and finished, which live on this stack. */
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, NULL);
    }
    return status;
}

/* A request failed when the call failed or when the bus driver's verdict on the URB is an error. */
static BOOLEAN UsbUrbFailed(NTSTATUS Status, PURB Urb)
{
    return (BOOLEAN)(!NT_SUCCESS(Status) || USBD_ERROR(Urb->UrbHeader.Status));
}

/* A zero-filled URB of the given size from non-paged pool, or NULL. */
static PURB UsbAllocateUrb(USHORT Size)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, Size, DFU_POOL_TAG);
    if (urb != NULL)
        RtlZeroMemory(urb, Size);
    return urb;
}

/* The first DFU interface (class 0xFE, subclass 1) of a configuration, in descriptor order, any
 * number, alternate setting and protocol; NULL when there is none. */
static PUSB_INTERFACE_DESCRIPTOR UsbFindDfuInterface(PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    return USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, -1, -1,
                                               DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, -1);
}

/* A zero-filled control URB, or NULL after "\nNo URB memory". */
static PURB UsbAllocateControlUrb(VOID)
{
    PURB urb = UsbAllocateUrb(URB_CONTROL_SIZE);
    if (urb == NULL)
        DbgPrint("\nNo URB memory");
    return urb;
}

/* One descriptor read: what is asked of the device, the buffer it lands in, and the texts of its
 * steps (NULL: none).  With ToTraceChannel the texts go to the trace channel, else to the kernel
 * debugger; the text before sending gets the descriptor type. */
typedef struct _USB_DESCRIPTOR_READ {
    UCHAR   Type;
    UCHAR   Index;
    USHORT  LanguageId;
    ULONG   Length;             /* bytes asked for */
    ULONG   BufferSize;         /* bytes allocated, at least 1 */
    PCSTR   NoBufferText;       /* the buffer could not be had */
    PCSTR   SendingText;        /* before the request goes out */
    PCSTR   FailedText;         /* "status %x URB status %x", with both statuses */
    BOOLEAN ToTraceChannel;
} USB_DESCRIPTOR_READ;

static VOID UsbTraceRead(const USB_DESCRIPTOR_READ* Read, PCSTR Text, ULONG First, ULONG Second)
{
    if (Text == NULL)
        return;
    if (Read->ToTraceChannel)
        DebugPrintFormat(Text, First, Second);
    else
        DbgPrint(Text, First, Second);
}

/*
 * Allocates the read's buffer into *Descriptor, which is the caller's from then on, on failure as
 * on success (NULL when it cannot be had); reads the descriptor into it with Urb and judges the
 * answer: a failed call or a failing URB status is STATUS_UNSUCCESSFUL.  The URB keeps the byte
 * count.  The buffer is zeroed, so that a device that sends less leaves no stale pool behind.
 */
DFU_PAGED_CODE static NTSTATUS UsbReadDescriptor(PDFU_DEVICE_EXTENSION dx, PURB Urb, const USB_DESCRIPTOR_READ* Read,
                                                 PUCHAR* Descriptor)
{
    NTSTATUS status;

    PAGED_CODE();
    *Descriptor = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Read->BufferSize, DFU_POOL_TAG);
    if (*Descriptor == NULL) {
        if (Read->NoBufferText != NULL)
            DbgPrint(Read->NoBufferText);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(*Descriptor, Read->BufferSize);
    UsbBuildGetDescriptorRequest(Urb, URB_CONTROL_SIZE, Read->Type, Read->Index, Read->LanguageId, *Descriptor,
                                 NULL, Read->Length, NULL);
    UsbTraceRead(Read, Read->SendingText, Read->Type, 0);
    status = UsbCallUsbd(dx, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
    if (UsbUrbFailed(status, Urb)) {
        UsbTraceRead(Read, Read->FailedText, (ULONG)status, (ULONG)Urb->UrbHeader.Status);
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

/* ================================================================ descriptors */

/* A read into a buffer of its own length, which hands back the bytes returned, on failure too. */
DFU_PAGED_CODE static NTSTATUS UsbReadSimpleDescriptor(PDFU_DEVICE_EXTENSION dx, const USB_DESCRIPTOR_READ* Read,
                                                       PUCHAR* Descriptor, PULONG Length)
{
    NTSTATUS status;
    PURB urb;

    PAGED_CODE();
    urb = UsbAllocateControlUrb();
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    status = UsbReadDescriptor(dx, urb, Read, Descriptor);
    if (*Descriptor != NULL)
        *Length = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePool(urb);
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbGetDeviceDescriptor(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor, PULONG Length)
{
    USB_DESCRIPTOR_READ read = {
        USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, USB_DEVICE_DESCRIPTOR_SIZE, USB_DEVICE_DESCRIPTOR_SIZE,
        "\nNo descriptor memory", "\nGetting device descriptor", "\nstatus %x URB status %x", FALSE,
    };

    PAGED_CODE();
    DbgPrint("\n UsbGetDeviceDescriptor() Start  ");
    return UsbReadSimpleDescriptor(dx, &read, Descriptor, Length);
}

/* A caller may ask for 0 bytes, which the bus sends as a request without data stage; the buffer
 * has a byte all the same, since a zero-byte allocation is a fault on the platform (its verifier
 * stops the system for it). */
DFU_PAGED_CODE NTSTATUS UsbGetSpecifiedDescriptor(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor, UCHAR Type,
                                                  UCHAR Index, USHORT LanguageId, PULONG Length)
{
    USB_DESCRIPTOR_READ read = {
        Type, Index, LanguageId, *Length, *Length != 0 ? *Length : 1,
        "\nNo descriptor memory", "Getting descriptor type %2x", "status %x URB status %x", TRUE,
    };

    PAGED_CODE();
    return UsbReadSimpleDescriptor(dx, &read, Descriptor, Length);
}

/* Second stage of the configuration read: the whole descriptor, wTotalLength bytes, into a new
 * buffer that replaces the header's, with room behind it for a device that sends more.  *Length
 * holds wTotalLength, or on success the bytes read. */
DFU_PAGED_CODE static NTSTATUS UsbReadWholeConfiguration(PDFU_DEVICE_EXTENSION dx, PURB Urb, PUCHAR* Descriptor,
                                                         UCHAR ConfigurationIndex, PULONG Length)
{
    ULONG totalLength = ((PUSB_CONFIGURATION_DESCRIPTOR)*Descriptor)->wTotalLength;
    USB_DESCRIPTOR_READ read = {
        USB_CONFIGURATION_DESCRIPTOR_TYPE, ConfigurationIndex, 0, totalLength, totalLength + USB_CONFIGURATION_SLACK,
        NULL, NULL, "status %x URB status %x", FALSE,
    };
    NTSTATUS status;

    PAGED_CODE();
    *Length = totalLength;
    ExFreePool(*Descriptor);
    status = UsbReadDescriptor(dx, Urb, &read, Descriptor);
    if (NT_SUCCESS(status))
        *Length = Urb->UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

/* Its length is known only from its header: the 9-byte header first, then the whole. */
DFU_PAGED_CODE NTSTATUS UsbGetConfigurationDescriptors(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor,
                                                       UCHAR ConfigurationIndex, PULONG Length)
{
    USB_DESCRIPTOR_READ header = {
        USB_CONFIGURATION_DESCRIPTOR_TYPE, ConfigurationIndex, 0, USB_CONFIGURATION_HEADER_SIZE,
        USB_INITIAL_CONFIGURATION_BUFFER, "\nNo initial descriptor memory", NULL, "\nstatus %x URB status %x", FALSE,
    };
    NTSTATUS status;
    PURB urb;

    PAGED_CODE();
    urb = UsbAllocateControlUrb();
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Length = USB_CONFIGURATION_HEADER_SIZE;
    status = UsbReadDescriptor(dx, urb, &header, Descriptor);
    if (NT_SUCCESS(status))
        status = UsbReadWholeConfiguration(dx, urb, Descriptor, ConfigurationIndex, Length);
    ExFreePool(urb);
    return status;
}

/* ================================================================ configuration selection */

DFU_PAGED_CODE VOID UsbLockSelection(PDFU_DEVICE_EXTENSION dx)
{
    PAGED_CODE();
    (VOID)KeWaitForSingleObject(&dx->SelectionLock, Executive, KernelMode, FALSE, NULL);
}

VOID UsbUnlockSelection(PDFU_DEVICE_EXTENSION dx)
{
    KeSetEvent(&dx->SelectionLock, IO_NO_INCREMENT, FALSE);
}

/* Drops one reference of a copy; the last takes it off the chain and frees it.  Lock held. */
static VOID UsbReleaseCopyLocked(PDFU_DEVICE_EXTENSION dx, PDFU_INTERFACE_COPY Copy)
{
    PDFU_INTERFACE_COPY* link = &dx->Copies;

    if (--Copy->References != 0)
        return;
    while (*link != Copy)
        link = &(*link)->Next;
    *link = Copy->Next;
    ExFreePool(Copy);
}

/* Copy (NULL: none) becomes the current copy; the earlier one is stale and goes once no pipe
 * handle is bound to it.  Lock held. */
static VOID UsbPublishCopyLocked(PDFU_DEVICE_EXTENSION dx, PDFU_INTERFACE_COPY Copy)
{
    PDFU_INTERFACE_COPY earlier = dx->CurrentCopy;

    if (Copy != NULL) {
        Copy->Next = dx->Copies;
        dx->Copies = Copy;
    }
    dx->CurrentCopy = Copy;
    if (earlier != NULL)
        UsbReleaseCopyLocked(dx, earlier);
}

DFU_PAGED_CODE VOID UsbReleaseConfiguration(PDFU_DEVICE_EXTENSION dx)
{
    PDFU_INTERFACE_COPY next;

    PAGED_CODE();
    UsbLockSelection(dx);
    dx->CurrentCopy = NULL;
    while (dx->Copies != NULL) {
        next = dx->Copies->Next;
        ExFreePool(dx->Copies);
        dx->Copies = next;
    }
    dx->CopiesReleased = TRUE;
    UsbUnlockSelection(dx);
}

DFU_PAGED_CODE VOID UsbUnbindPipe(PDFU_DEVICE_EXTENSION dx, PFILE_OBJECT FileObject)
{
    PDFU_INTERFACE_COPY copy = (PDFU_INTERFACE_COPY)FileObject->FsContext2;

    PAGED_CODE();
    if (copy == NULL)
        return;
    UsbLockSelection(dx);
    /* A close that reached us while the device was being removed: once detached, closes go to the
     * bus's device object, but one dispatched just before the removal freed the copies finds them
     * gone here, and its handle's copy with them. */
    if (!dx->CopiesReleased)
        UsbReleaseCopyLocked(dx, copy);
    UsbUnlockSelection(dx);
    FileObject->FsContext = NULL;
    FileObject->FsContext2 = NULL;
}

/* Ends every transfer on the pipes of the current copy: the bus completes each one cancelled.
 * Without memory for the request nothing is aborted; the transfers end by themselves. */
DFU_PAGED_CODE static VOID UsbAbortPipesLocked(PDFU_DEVICE_EXTENSION dx)
{
    PDFU_INTERFACE_COPY copy = dx->CurrentCopy;
    PURB urb;
    ULONG i;

    PAGED_CODE();
    if (copy == NULL || copy->Interface.NumberOfPipes == 0 || (urb = UsbAllocateUrb(URB_PIPE_SIZE)) == NULL)
        return;
    for (i = 0; i < copy->Interface.NumberOfPipes; i++) {
        urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbHeader.Length = URB_PIPE_SIZE;
        urb->UrbPipeRequest.PipeHandle = copy->Interface.Pipes[i].PipeHandle;
        DebugPrintFormat("Aborting pipe %x", copy->Interface.Pipes[i].EndpointAddress);
        (VOID)UsbCallUsbd(dx, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
    }
    ExFreePool(urb);
}

DFU_PAGED_CODE VOID UsbAbortPipes(PDFU_DEVICE_EXTENSION dx)
{
    PAGED_CODE();
    UsbLockSelection(dx);
    UsbAbortPipesLocked(dx);
    UsbUnlockSelection(dx);
}

/* Traces our interface copy and raises each pipe's MaximumTransferSize in it.  The raise comes
 * after the select, so it changes only the copy, never what the bus driver was given. */
static VOID UsbTraceAndRaisePipes(PUSBD_INTERFACE_INFORMATION Interface)
{
    ULONG i;

    DbgPrint("\n---------");
    DbgPrint("\nNumberOfPipes 0x%x\n", Interface->NumberOfPipes);
    DbgPrint("\nLength 0x%x\n", Interface->Length);
    DbgPrint("\nAlt Setting 0x%x\n", Interface->AlternateSetting);
    DbgPrint("\nInterface Number 0x%x\n", Interface->InterfaceNumber);
    DbgPrint("\nClass, subclass, protocol 0x%x 0x%x 0x%x\n", Interface->Class, Interface->SubClass,
             Interface->Protocol);
    for (i = 0; i < Interface->NumberOfPipes; i++) {
        PUSBD_PIPE_INFORMATION pipe = &Interface->Pipes[i];
        if (pipe->MaximumTransferSize < USB_PIPE_MAXIMUM_TRANSFER)
            pipe->MaximumTransferSize = USB_PIPE_MAXIMUM_TRANSFER;
        DbgPrint("\n---------");
        DbgPrint("\nPipeType 0x%x", pipe->PipeType);
        DbgPrint("\nEndpointAddress 0x%x", pipe->EndpointAddress);
        DbgPrint("\nMaxPacketSize 0x%x", pipe->MaximumPacketSize);
        DbgPrint("\nInterval 0x%x", pipe->Interval);
        DbgPrint("\nHandle 0x%x", pipe->PipeHandle);
        DbgPrint("\nMaximumTransferSize 0x%x", pipe->MaximumTransferSize);
    }
    DbgPrint("\n---------");
}

/* Sends a select-configuration URB that USBD built for Configuration. */
DFU_PAGED_CODE static NTSTATUS UsbSendSelect(PDFU_DEVICE_EXTENSION dx, PURB Urb, USHORT Size,
                                             PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    PAGED_CODE();
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    Urb->UrbHeader.Length = Size;
    Urb->UrbSelectConfiguration.ConfigurationDescriptor = Configuration;
    return UsbCallUsbd(dx, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
}

/*
 * Selects Configuration with the URB that USBD built for it and publishes a copy of its first
 * interface, in one step under the selection lock: two selections at once publish in the order
 * the bus committed them.  The selection ends the bus's pipes of the earlier one, so transfers
 * still waiting on them are aborted first.  Whatever its outcome, the earlier copy is stale.
 */
DFU_PAGED_CODE static NTSTATUS UsbSelectAndKeepInterface(PDFU_DEVICE_EXTENSION dx, PURB Urb, USHORT Size,
                                                         PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    PUSBD_INTERFACE_INFORMATION entry = &Urb->UrbSelectConfiguration.Interface;
    ULONG length = entry->Length;
    PDFU_INTERFACE_COPY copy;
    NTSTATUS status;

    PAGED_CODE();
    copy = (PDFU_INTERFACE_COPY)ExAllocatePoolWithTag(NonPagedPool, DFU_INTERFACE_COPY_HEADER + length, DFU_POOL_TAG);
    if (copy != NULL && entry->NumberOfPipes > 0)
        DbgPrint("\n Interface->NumberOfPipes: %d", entry->NumberOfPipes);
    UsbLockSelection(dx);
    if (copy == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        UsbAbortPipesLocked(dx);
        status = UsbSendSelect(dx, Urb, Size, Configuration);
        dx->ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;
        if (!NT_SUCCESS(status)) {
            ExFreePool(copy);
            copy = NULL;
        } else {
            RtlZeroMemory(copy, DFU_INTERFACE_COPY_HEADER);
            copy->References = 1;
            RtlCopyMemory(&copy->Interface, entry, length);
            UsbTraceAndRaisePipes(&copy->Interface);
        }
    }
    UsbPublishCopyLocked(dx, copy);
    UsbUnlockSelection(dx);
    return status;
}

/* The start of a device open's selection: until it succeeds there is no interface in force, so a
 * pipe open binds nothing and no transfer starts on the earlier copy's pipes, which are aborted. */
DFU_PAGED_CODE static VOID UsbDropInterface(PDFU_DEVICE_EXTENSION dx)
{
    PAGED_CODE();
    UsbLockSelection(dx);
    UsbAbortPipesLocked(dx);
    UsbPublishCopyLocked(dx, NULL);
    UsbUnlockSelection(dx);
}

DFU_PAGED_CODE NTSTATUS UsbSelectConfiguration(PDFU_DEVICE_EXTENSION dx)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    ULONG length = 0;
    USHORT size = 0;
    PURB urb;
    NTSTATUS status;

    PAGED_CODE();
    DbgPrint("\n UsbSelectConfiguration() Started  ");
    UsbDropInterface(dx);

    status = UsbGetConfigurationDescriptors(dx, (PUCHAR*)&configuration, 0, &length);
    if (!NT_SUCCESS(status)) {
        DbgPrint("\nUsbGetConfigurationDescriptors failed %x", status);
    } else {
        /* The buffer was sized from the first answer, and the parse below and the bus trust
         * wTotalLength: a device that announces more in its second answer is held to the bytes
         * it actually returned. */
        if (configuration->wTotalLength > length)
            configuration->wTotalLength = (USHORT)length;
        DbgPrint("\n TotalLength : %d", configuration->wTotalLength);
        DbgPrint("\n length : %d", configuration->bLength);
        DbgPrint("\n interface : %d", configuration->bNumInterfaces);
        urb = USBD_CreateConfigurationRequest(configuration, &size);
        if (urb == NULL) {
            DbgPrint("\n URB NO MEMORY ");
            status = STATUS_NO_MEMORY;
        } else {
            /* The DFU interface only has to exist: the request goes out as USBD built it. */
            if (UsbFindDfuInterface(configuration) == NULL) {
                DbgPrint("\nUsbSelectConfiguration() ParseConfigurationDescriptorEx() failed\n"
                         "  returning STATUS_INSUFFICIENT_RESOURCES\n");
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                status = UsbSelectAndKeepInterface(dx, urb, size, configuration);
            }
            ExFreePool(urb);
        }
    }
    if (configuration != NULL)
        ExFreePool(configuration);
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbSetConfiguration(PDFU_DEVICE_EXTENSION dx, PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    USHORT size = 0;
    PURB urb;
    NTSTATUS status;

    PAGED_CODE();
    urb = USBD_CreateConfigurationRequest(Configuration, &size);
    if (urb == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = UsbSelectAndKeepInterface(dx, urb, size, Configuration);
        ExFreePool(urb);
    }
    return status;
}

/* ================================================================ status, frames, port */

/* One standard GET_STATUS of the device, interface 0 or endpoint 0 into a 2-byte word. */
DFU_PAGED_CODE static NTSTATUS UsbGetOneStatus(PDFU_DEVICE_EXTENSION dx, PURB Urb, USHORT Function, PUCHAR Word)
{
    NTSTATUS status;

    PAGED_CODE();
    RtlZeroMemory(Urb, URB_CONTROL_SIZE);
    Urb->UrbHeader.Function = Function;
    Urb->UrbHeader.Length = URB_CONTROL_SIZE;
    Urb->UrbControlGetStatusRequest.TransferBufferLength = USB_STATUS_WORD_SIZE;
    Urb->UrbControlGetStatusRequest.TransferBuffer = Word;
    Urb->UrbControlGetStatusRequest.Index = 0;
    status = UsbCallUsbd(dx, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
    if (UsbUrbFailed(status, Urb)) {
        DebugPrintFormat("status %x URB status %x", status, Urb->UrbHeader.Status);
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbGetStatuses(PDFU_DEVICE_EXTENSION dx, PUCHAR Buffer, ULONG Length)
{
    static const USHORT functions[] = {
        URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
        URB_FUNCTION_GET_STATUS_FROM_ENDPOINT,
    };
    const ULONG count = sizeof(functions) / sizeof(functions[0]);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;
    PURB urb;

    PAGED_CODE();
    if (Length != USB_STATUSES_SIZE) {
        status = STATUS_INVALID_PARAMETER;
    } else if ((urb = UsbAllocateUrb(URB_CONTROL_SIZE)) == NULL) {
        DbgPrint("\nNo URB memory");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        for (i = 0; i < count; i++) {
            status = UsbGetOneStatus(dx, urb, functions[i], Buffer + i * USB_STATUS_WORD_SIZE);
            if (!NT_SUCCESS(status))
                break;
            /* A short answer ends the series; the endpoint answer's length is not examined. */
            if (i + 1 < count && urb->UrbControlGetStatusRequest.TransferBufferLength != USB_STATUS_WORD_SIZE)
                break;
        }
        ExFreePool(urb);
    }
    return status;
}

/* Sends the frame URB with the given function; the URB keeps what the bus driver answered. */
DFU_PAGED_CODE static NTSTATUS UsbSendFrameUrb(PDFU_DEVICE_EXTENSION dx, PURB Urb, USHORT Function)
{
    NTSTATUS status;

    PAGED_CODE();
    Urb->UrbHeader.Function = Function;
    Urb->UrbHeader.Length = URB_FRAME_SIZE;
    status = UsbCallUsbd(dx, Urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
    if (UsbUrbFailed(status, Urb)) {
        DebugPrintFormat("status %x URB status %x", status, Urb->UrbHeader.Status);
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbGetFrameInfo(PDFU_DEVICE_EXTENSION dx, PULONG FrameLength, PULONG FrameNumber,
                                        PULONG FrameAlterNumber)
{
    NTSTATUS status;
    PURB urb;

    PAGED_CODE();
    urb = UsbAllocateUrb(URB_FRAME_SIZE);
    if (urb == NULL) {
        DbgPrint("\nNo URB memory");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = UsbSendFrameUrb(dx, urb, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
        if (NT_SUCCESS(status)) {
            *FrameNumber = urb->UrbGetCurrentFrameNumber.FrameNumber;
            DebugPrintFormat("FrameNumber %d", *FrameNumber);
            /* A failed length request still hands back what the URB holds; callers use the
             * values only on success. */
            status = UsbSendFrameUrb(dx, urb, URB_FUNCTION_GET_FRAME_LENGTH);
            *FrameLength = urb->UrbGetFrameLength.FrameLength;
            *FrameAlterNumber = urb->UrbGetFrameLength.FrameNumber;
            DebugPrintFormat("FrameLength %d FrameAlterNumber %d", *FrameLength, *FrameAlterNumber);
        }
        ExFreePool(urb);
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbGetPortStatus(PDFU_DEVICE_EXTENSION dx, PULONG PortStatus)
{
    NTSTATUS status;

    PAGED_CODE();
    DbgPrint("\nGetting port status");
    *PortStatus = 0;
    status = UsbCallUsbd(dx, PortStatus, IOCTL_INTERNAL_USB_GET_PORT_STATUS, NULL);
    DebugPrintFormat("Got port status %x", *PortStatus);
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbResetPort(PDFU_DEVICE_EXTENSION dx)
{
    NTSTATUS status;

    PAGED_CODE();
    DbgPrint("\nResetting port");
    status = UsbCallUsbd(dx, NULL, IOCTL_INTERNAL_USB_RESET_PORT, NULL);
    DebugPrintFormat("Port reset %x", status);
    return status;
}

/* The port's verdict: STATUS_NO_SUCH_DEVICE when nothing is connected, else Status. */
static NTSTATUS UsbPortConnected(ULONG PortStatus, NTSTATUS Status)
{
    return (PortStatus & USBD_PORT_CONNECTED) ? Status : STATUS_NO_SUCH_DEVICE;
}

DFU_PAGED_CODE NTSTATUS UsbResetDevice(PDFU_DEVICE_EXTENSION dx)
{
    ULONG portStatus = 0;
    NTSTATUS status;

    PAGED_CODE();
    status = UsbGetPortStatus(dx, &portStatus);
    if (NT_SUCCESS(status))
        status = UsbPortConnected(portStatus, status);
    /* Only a connected port that is not enabled needs the reset. */
    if (NT_SUCCESS(status) && !(portStatus & USBD_PORT_ENABLED)) {
        status = UsbResetPort(dx);
        if (NT_SUCCESS(status))
            status = UsbGetPortStatus(dx, &portStatus);
        if (NT_SUCCESS(status))
            status = UsbPortConnected(portStatus, status);
        if (NT_SUCCESS(status) && !(portStatus & USBD_PORT_ENABLED))
            status = STATUS_NO_SUCH_DEVICE;
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS UsbCyclePort(PDFU_DEVICE_EXTENSION dx)
{
    PAGED_CODE();
    return UsbCallUsbd(dx, NULL, IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
}

/* ================================================================ DFU functional descriptor */

static USHORT DfuWireWord(const UCHAR Bytes[2])
{
    return (USHORT)(Bytes[0] + 256 * Bytes[1]);
}

DFU_PAGED_CODE NTSTATUS DfuGetFunctionalDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                   PDFU_FUNCTIONAL_DESCRIPTOR Functional)
{
    PUSB_INTERFACE_DESCRIPTOR dfuInterface;
    const DFU_FUNCTIONAL_DESCRIPTOR_WIRE* wire;
    NTSTATUS status = DFU_STATUS_NO_DFU_INTERFACE;
    ULONG offset;

    PAGED_CODE();
    dfuInterface = UsbFindDfuInterface(Configuration);
    if (dfuInterface != NULL) {
        /* Whatever descriptor follows the DFU interface is read as its functional descriptor,
         * always 9 bytes (a DFU 1.0 device sends 7); they must lie within the configuration. */
        offset = (ULONG)((PUCHAR)dfuInterface - (PUCHAR)Configuration) + dfuInterface->bLength;
        if (offset + DFU_FUNCTIONAL_DESCRIPTOR_SIZE <= Configuration->wTotalLength) {
            wire = (const DFU_FUNCTIONAL_DESCRIPTOR_WIRE*)((PUCHAR)Configuration + offset);
            Functional->bLength = wire->bLength;
            Functional->bDescriptorType = wire->bDescriptorType;
            Functional->bmAttributes = wire->bmAttributes;
            Functional->Reserved = 0;
            Functional->wDetachTimeOut = DfuWireWord(wire->wDetachTimeOut);
            Functional->wTransferSize = DfuWireWord(wire->wTransferSize);
            Functional->bcdDFUVersion = DfuWireWord(wire->bcdDFUVersion);
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS DfuGetInterfaceParameters(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                  PUSHORT DetachTimeOut, PUSHORT InterfaceNumber,
                                                  PUSHORT TransferSize)
{
    PDFU_FUNCTIONAL_DESCRIPTOR functional;
    PUSB_INTERFACE_DESCRIPTOR dfuInterface;
    NTSTATUS status;

    PAGED_CODE();
    functional = (PDFU_FUNCTIONAL_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, sizeof(DFU_FUNCTIONAL_DESCRIPTOR),
                                                                   DFU_POOL_TAG);
    if (functional == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        dfuInterface = UsbFindDfuInterface(Configuration);
        status = DfuGetFunctionalDescriptor(Configuration, functional);
        if (status == STATUS_SUCCESS && dfuInterface != NULL) {
            *TransferSize = functional->wTransferSize > DFU_TRANSFER_SIZE_CAP
                            ? (USHORT)DFU_TRANSFER_SIZE_CAP : functional->wTransferSize;
            *DetachTimeOut = functional->wDetachTimeOut;
            *InterfaceNumber = dfuInterface->bInterfaceNumber;
        } else {
            status = DFU_STATUS_NO_DFU_INTERFACE;
        }
        ExFreePool(functional);
    }
    return status;
}

/* ================================================================ DFU class requests */

/* What distinguishes one DFU class request from another on the wire. */
typedef struct _DFU_CLASS_REQUEST {
    BOOLEAN In;             /* device to host (bmRequestType 0xA1), else host to device (0x21) */
    UCHAR   Request;        /* bRequest */
    USHORT  Value;          /* wValue */
    USHORT  Index;          /* wIndex: the DFU interface number */
    PVOID   Buffer;         /* data stage, NULL for none */
    USHORT  Length;         /* wLength */
} DFU_CLASS_REQUEST;

/*
 * Sends one class request to the DFU interface and waits for it.  *Length receives the bytes moved
 * (0 on failure); when no request block can be had, nothing is sent and *Length is left as it was.
 */
DFU_PAGED_CODE static NTSTATUS DfuSendClassRequest(PDFU_DEVICE_EXTENSION dx, const DFU_CLASS_REQUEST* Request,
                                                   PUSHORT Length)
{
    NTSTATUS status;
    PURB urb;

    PAGED_CODE();
    urb = UsbAllocateUrb(URB_CONTROL_SIZE);
    if (urb == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        /* Never USBD_SHORT_TRANSFER_OK: the bus accepts a short control IN stage as it is. */
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, URB_CONTROL_SIZE,
                              Request->In ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0,
                              Request->Request, Request->Value, Request->Index, Request->Buffer, NULL,
                              Request->Length, NULL);
        status = UsbCallUsbd(dx, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, NULL);
        *Length = NT_SUCCESS(status) ? (USHORT)urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
        ExFreePool(urb);
    }
    return status;
}

DFU_PAGED_CODE NTSTATUS DfuDetach(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT DetachTimeOut,
                                  USHORT InterfaceNumber)
{
    DFU_CLASS_REQUEST request = { FALSE, DFU_DETACH, DetachTimeOut, InterfaceNumber, NULL, 0 };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuDownload(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber,
                                    PUCHAR Data, USHORT BlockNumber)
{
    DFU_CLASS_REQUEST request = { FALSE, DFU_DNLOAD, BlockNumber, InterfaceNumber, Data, *Length };
    PAGED_CODE();
    DbgPrint("\n InterfaceNb : %d", (ULONG)InterfaceNumber);
    DbgPrint("\n BufferLength : %d", (ULONG)*Length);
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuUpload(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber,
                                  PUCHAR Buffer, USHORT BlockNumber)
{
    DFU_CLASS_REQUEST request = { TRUE, DFU_UPLOAD, BlockNumber, InterfaceNumber, Buffer, *Length };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuGetStatus(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber,
                                     PUCHAR Buffer)
{
    DFU_CLASS_REQUEST request = { TRUE, DFU_GETSTATUS, 0, InterfaceNumber, Buffer, *Length };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuClearStatus(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber)
{
    DFU_CLASS_REQUEST request = { FALSE, DFU_CLRSTATUS, 0, InterfaceNumber, NULL, 0 };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuGetState(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber,
                                    PUCHAR Buffer)
{
    DFU_CLASS_REQUEST request = { TRUE, DFU_GETSTATE, 0, InterfaceNumber, Buffer, *Length };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

DFU_PAGED_CODE NTSTATUS DfuAbort(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber)
{
    DFU_CLASS_REQUEST request = { FALSE, DFU_ABORT, 0, InterfaceNumber, NULL, 0 };
    PAGED_CODE();
    return DfuSendClassRequest(dx, &request, Length);
}

/* ================================================================ bulk reads and writes */

/*
 * Resident from here on: the completion routine runs at up to DISPATCH_LEVEL.
 *
 * Each read or write is one bulk URB that travels down with the user's request.  The URB is the
 * completion routine's context, and the routine finds the device through the device object it is
 * given (our own), so a read and a write may be in flight on the device together: nothing of the
 * transfer is kept in the device record.
 */

/* TRUE when the file's pipe belongs to the interface copy now in force: a pipe handle opened
 * before the configuration was selected anew is bound to an earlier copy, whose bus pipe handles
 * are gone.  Only the copies' addresses are compared; the file's own copy stays allocated while
 * it is bound. */
static BOOLEAN UsbPipeIsCurrent(PDFU_DEVICE_EXTENSION dx, PFILE_OBJECT FileObject)
{
    return (BOOLEAN)(FileObject->FsContext2 != NULL && FileObject->FsContext2 == dx->CurrentCopy);
}

PURB Usb_BuildBufferedRequest(PIRP Irp, PUSBD_PIPE_INFORMATION PipeInfo, BOOLEAN Read)
{
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, URB_BULK_SIZE, DFU_POOL_TAG);
    ULONG transferFlags;

    DbgPrint("\nEnter Usb_BuildBufferedRequest() len :0x%x input  siz = 0x%x urb 0x%x Pipehandle 0x%x "
             "PipeHandle->PipeHandle 0x%x", length, (ULONG)URB_BULK_SIZE, urb, PipeInfo, PipeInfo->PipeHandle);
    if (urb != NULL) {
        RtlZeroMemory(urb, URB_BULK_SIZE);
        /* A device may end a transfer early; the byte count tells the caller how much moved. */
        transferFlags = USBD_SHORT_TRANSFER_OK | (Read ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
        DbgPrint("\nTransferFlags :0x%x ", transferFlags);
        UsbBuildInterruptOrBulkTransferRequest(urb, URB_BULK_SIZE, PipeInfo->PipeHandle,
                                               Irp->AssociatedIrp.SystemBuffer, NULL, length,
                                               transferFlags, NULL);
    }
    DbgPrint("\nExit Usb_BuildBufferedRequest");
    return urb;
}

static VOID UsbTracePipe(PUSBD_PIPE_INFORMATION pipeInfo)
{
    DbgPrint("\n Pipe Write  PipeType %d ", pipeInfo->PipeType);
    DbgPrint("\n Pipe Write  EndpointAddress %2x ", pipeInfo->EndpointAddress);
    DbgPrint("\n Pipe Write  Interval %dms", pipeInfo->Interval);
    DbgPrint("\n Pipe Write  MaximumTransferSize %d ", pipeInfo->MaximumTransferSize);
    DbgPrint("\n Pipe Write  Pipe Handle 0x%x", pipeInfo->PipeHandle);
    DbgPrint("\n Pipe Write  fileObject->FsContext 0x%x", pipeInfo);
}

static VOID UsbTraceBulkUrb(PURB Urb)
{
    DbgPrint("\n Urb Hdr.Length  %d ", Urb->UrbHeader.Length);
    DbgPrint("\n Urb Hdr.Function %d ", Urb->UrbHeader.Function);
    DbgPrint("\n Urb Hdr.status %d ", Urb->UrbHeader.Status);
    DbgPrint("\n Urb PipeHandle  0x%x", Urb->UrbBulkOrInterruptTransfer.PipeHandle);
    DbgPrint("\n Urb TransferFlags%d ", Urb->UrbBulkOrInterruptTransfer.TransferFlags);
    DbgPrint("\n Urb TransferBuffer 0x%x", Urb->UrbBulkOrInterruptTransfer.TransferBuffer);
    DbgPrint("\n Urb TransferBufferLength 0x%x", Urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
}

/* Sends the bulk URB down with the user's request; the completion routine finishes both and drops
 * the I/O usage reference the caller took. */
static NTSTATUS UsbSendBulkUrb(PDEVICE_OBJECT Fdo, PIRP Irp, PURB Urb)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PIO_STACK_LOCATION nextStack = IoGetNextIrpStackLocation(Irp);
    NTSTATUS ntStatus;

    USB_ASSERT(nextStack != 0);
    nextStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    nextStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    nextStack->Parameters.Others.Argument1 = Urb;
    nextStack->Parameters.Others.Argument2 = NULL;
    IoSetCompletionRoutine(Irp, Usb_SimpleReadWrite_Complete, Urb, TRUE, TRUE, TRUE);

    ntStatus = IofCallDriver(dx->LowerDevice, Irp);
    if (!NT_SUCCESS(ntStatus))
        DbgPrint("\nIoCallDriver fails with status %X\n", ntStatus);
    DbgPrint("\n Usb_SingleUrbReadWrite after IoCallDriver status (pending) 0x%x\n", ntStatus);
    /* The bus driver pends every transfer it carries out; one it fails at once (the device has
     * just left) is a legitimate answer, completed through our routine all the same. */
    USB_ASSERT(ntStatus == STATUS_PENDING || !NT_SUCCESS(ntStatus));
    return ntStatus;
}

/* The pipe of a read or write, checked, and its URB; traces both.  STATUS_INVALID_HANDLE for a
 * file without a pipe, or one whose pipe belongs to an earlier selection; STATUS_INVALID_PARAMETER
 * for a read on an OUT pipe or a write on an IN pipe, which would send the system buffer's
 * uninitialised bytes to the device, or report the device's data as written. */
static NTSTATUS UsbPrepareBulkUrb(PDFU_DEVICE_EXTENSION dx, PIRP Irp, BOOLEAN Read, PURB* Urb)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PUSBD_PIPE_INFORMATION pipeInfo = (PUSBD_PIPE_INFORMATION)fileObject->FsContext;
    NTSTATUS status = STATUS_SUCCESS;

    if (pipeInfo == NULL) {
        DbgPrint("\nUsb_SingleUrbReadWrite() Rejecting on invalid pipeHandle 0x%x decimal %d", 0, 0);
        status = STATUS_INVALID_HANDLE;
    } else if (!UsbPipeIsCurrent(dx, fileObject)) {
        DbgPrint("\nUsb_SingleUrbReadWrite() Rejecting pipe 0x%x of an earlier configuration", pipeInfo);
        status = STATUS_INVALID_HANDLE;
    } else if ((USB_ENDPOINT_DIRECTION_IN(pipeInfo->EndpointAddress) != 0) != (Read != FALSE)) {
        DbgPrint("\nUsb_SingleUrbReadWrite() Rejecting pipe 0x%x of the other direction", pipeInfo);
        status = STATUS_INVALID_PARAMETER;
    } else {
        USB_ASSERT(UsbdPipeTypeBulk == pipeInfo->PipeType);
        UsbTracePipe(pipeInfo);
        *Urb = Usb_BuildBufferedRequest(Irp, pipeInfo, Read);
        if (*Urb == NULL) {
            DbgPrint("\nUsb_SingleUrbReadWrite()failed to alloc urb\n");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            UsbTraceBulkUrb(*Urb);
        }
    }
    return status;
}

/* Completes a read or write that goes no further and drops its I/O usage reference. */
static NTSTATUS UsbRefuseTransfer(PDFU_DEVICE_EXTENSION dx, PIRP Irp, NTSTATUS Status)
{
    CompleteIrp(Irp, Status, 0);
    UnlockDevice(dx);
    return Status;
}

/* Called with the I/O usage reference held; once the URB is sent, the completion routine
 * completes the request and drops the reference. */
NTSTATUS Usb_SingleUrbReadWrite(PDEVICE_OBJECT Fdo, PIRP Irp, BOOLEAN Read)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    PURB urb = NULL;
    NTSTATUS status;

    DbgPrint("\nEnter Usb_SingleUrbReadWrite");
    status = UsbPrepareBulkUrb(dx, Irp, Read, &urb);
    if (NT_SUCCESS(status)) {
        status = UsbSendBulkUrb(Fdo, Irp, urb);
        DbgPrint("\n Exit Usb_SingleUrbReadWrite\n");
    } else {
        UsbRefuseTransfer(dx, Irp, status);
    }
    return status;
}

/*
 * The I/O usage reference is taken first and the device's state judged after: a request that
 * wins against a starting stop or removal is then waited for by its drain, and one that loses
 * never reaches the interface copies that the removal frees.
 */
NTSTATUS Usb_StagedReadWrite(PDEVICE_OBJECT Fdo, PIRP Irp, BOOLEAN Read)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)Fdo->DeviceExtension;
    NTSTATUS status;
    ULONG length;

    DbgPrint("\nEnter Usb_StagedReadWrite()");
    Irp->IoStatus.Information = 0;
    if (!LockDevice(dx)) {
        status = CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    } else if (!Usb_CanAcceptIoRequests(dx)) {
        status = UsbRefuseTransfer(dx, Irp, STATUS_DELETE_PENDING);
    } else {
        length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
        DbgPrint("\nUsb_StagedReadWrite Length :%d", length);
        DbgPrint("\nUsb_StagedReadWrite() totalLength :%d ", length);
        /* Nothing is split into stages: a request longer than one transfer is refused whole,
         * before anything reaches the bus. */
        if (length > dx->MaxStagedTransfer) {
            DbgPrint("\nUsb_StagedReadWrite() Rejecting length %d above %d", length, dx->MaxStagedTransfer);
            status = UsbRefuseTransfer(dx, Irp, STATUS_INVALID_PARAMETER);
        } else {
            status = Usb_SingleUrbReadWrite(Fdo, Irp, Read);
        }
    }
    return status;
}

/*
 * Completion of a bulk transfer, at up to DISPATCH_LEVEL.  The request is completed anew from our
 * level with the bus driver's verdict and the bytes actually moved: a stalled, failed or cancelled
 * transfer is reported as the failure it is.
 */
NTSTATUS NTAPI Usb_SimpleReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDFU_DEVICE_EXTENSION dx = (PDFU_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PURB urb = (PURB)Context;
    ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    NTSTATUS status = Irp->IoStatus.Status;

    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    DbgPrint("\n\n ENTER Usb_SimpleReadWrite_Complete():  Length 0x%08X decimal %d\n   Status 0x%08X\n",
             moved, moved, urb->UrbHeader.Status);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = moved;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    ExFreePool(urb);
    DbgPrint("\nExit Usb_SimpleReadWrite_Complete(), ntStatus = 0x%x\n\n", STATUS_MORE_PROCESSING_REQUIRED);

    /* Last: once the reference is gone a removal may delete the device object. */
    UnlockDevice(dx);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
