/*
 * dfudrv.h - the DFU driver's private header: the per-device record, the I/O usage lock, and
 * the prototypes of every module (pnp, dispatch, usb, debugprint).
 *
 * Kernel code only.  It includes nothing but the platform's headers and the driver's own.
 */
#ifndef DFUDRV_H
#define DFUDRV_H

#include <wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "dfuentry.h"
#include "dfuioctl.h"
#include "dfuproto.h"
#include "debugprint.h"

/* Exported by the kernel from its first version on, but declared only in the file-system kit's
 * header, which a function driver does not include.  The trace channel waits on its writer
 * thread through the thread's handle when it holds no reference to the thread object. */
EXTERN_C NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable,
                                                      PLARGE_INTEGER Timeout);

/* The driver's version string, printed at load and carried by the file's version resource. */
#define DFU_DRIVER_VERSION      "2.1.0.2"
#define DFU_TRACE_NAME          "Usb checked"

/* Per-device time-out of bus requests, in tenths of a second (set by IOCTL_SET_READ_TIMEOUT). */
#define DFU_DEFAULT_READ_TIMEOUT    50

/* Largest single read or write carried out, in bytes. */
#define DFU_MAX_STAGED_TRANSFER     0x8000

/* Pipe opens a device object hands out, ever: the first gets pipe 0, the second pipe 1.  They are
 * entries 0 and 1 of PipeInUse, which therefore always has room for both. */
#define DFU_PIPE_SLOTS              2

/* Status of a configuration descriptor that holds no DFU interface, or whose functional
 * descriptor runs past its end.  Not one of the platform's named statuses; negative. */
#define DFU_STATUS_NO_DFU_INTERFACE ((NTSTATUS)0x80000000L)

/* Code placement: DriverEntry is discarded after it returns; the Plug and Play, power and
 * creation routines are pageable; everything else (the I/O lock, completion routines and what
 * they call, the trace channel) stays resident. */
#if defined(__GNUC__)
#define DFU_INIT_CODE   __attribute__((section("INIT")))
#define DFU_PAGED_CODE  __attribute__((section("PAGE")))
#else
#define DFU_INIT_CODE
#define DFU_PAGED_CODE
#endif

/*
 * The per-device record: the device extension of the driver's functional device object.  The
 * platform zeroes it; UsbAddDevice sets the values that are not zero.  It lives exactly as long
 * as the device object.
 *
 * Guarding: the Plug and Play flags (Started, HoldRequests, NotConnected, Stopping) are single
 * bytes written only on the Plug and Play path, which the platform serialises, and read without a
 * lock by the I/O paths.  OpenHandles and IoUsageCount change only by interlocked operations.
 */
typedef struct _DFU_DEVICE_EXTENSION {
    PDEVICE_OBJECT  Fdo;                /* our functional device object */
    PDEVICE_OBJECT  Pdo;                /* the bus driver's physical device object */
    PDEVICE_OBJECT  LowerDevice;        /* the object directly below: target of every request sent */
    UNICODE_STRING  InterfaceLinkName;  /* link of our device interface instance; freed at removal */

    BOOLEAN         Started;            /* started and resources taken (StartDevice / StopDevice) */
    BOOLEAN         HoldRequests;       /* a query-stop or query-remove is pending */
    BOOLEAN         NotConnected;       /* not usable: not started, stopping, stopped or leaving */
    LONG            OpenHandles;        /* open handles; interlocked */
    ULONG           NamedOpenCount;     /* pipe slots handed out: 0, 1 or 2; never lowered; SelectionLock */

    LONG            IoUsageCount;       /* 1 (the device's own) + one per request at work; interlocked */
    BOOLEAN         Stopping;           /* a drain is under way: LockDevice refuses */
    KEVENT          StoppingEvent;      /* notification; signalled when IoUsageCount reaches 0 */

    USBD_CONFIGURATION_HANDLE ConfigurationHandle;  /* from the last select-configuration */
    ULONG           ReadTimeout;        /* bus request time-out, tenths of a second (1..255; 50) */
    KEVENT          AbortEvent;         /* notification; set by IOCTL_ABORT_COM to end a waiting request */

    /* Resources found at start: traced only, never mapped or connected. */
    BOOLEAN         HasPortOrMemory;
    BOOLEAN         PortInIoSpace;
    BOOLEAN         PortNeedsMapping;
    PHYSICAL_ADDRESS PortStart;
    ULONG           PortLength;
    BOOLEAN         HasInterrupt;
    ULONG           InterruptVector;
    KIRQL           InterruptIrql;
    ULONG           InterruptLatched;   /* KINTERRUPT_MODE: 1 latched, 0 level-sensitive */
    KAFFINITY       InterruptAffinity;

    ULONG           MaxStagedTransfer;  /* longest read or write accepted, bytes */

    /* Selecting a configuration, publishing its interface copy, binding a pipe handle to a copy
     * and letting one go are one step each under this lock (synchronization event, signalled
     * when free; PASSIVE_LEVEL).  It guards CurrentCopy, the Copies chain and every copy's
     * References and PipeInUse. */
    KEVENT          SelectionLock;
    struct _DFU_INTERFACE_COPY* CurrentCopy;    /* copy of the selected interface; NULL if none */
    struct _DFU_INTERFACE_COPY* Copies;         /* every copy still allocated, current or bound */
    BOOLEAN         CopiesReleased;     /* the removal has freed every copy: a close leaves them be */
} DFU_DEVICE_EXTENSION, *PDFU_DEVICE_EXTENSION;

/*
 * The interface copy of one selection, in one non-paged block.  A pipe handle points into the
 * copy in force when it was opened (FsContext: its pipe entry, FsContext2: the copy), and a later
 * selection supersedes the copy; it is freed once it is neither current nor bound to a pipe
 * handle, and at the latest at the device's removal.  Slots are never given back, so a device
 * keeps at most 1 + DFU_PIPE_SLOTS copies, whatever the number of opens.
 */
typedef struct _DFU_INTERFACE_COPY {
    struct _DFU_INTERFACE_COPY* Next;   /* on the device's Copies chain */
    ULONG           References;         /* 1 while current, + 1 per pipe handle bound to it */
    UCHAR           PipeInUse[DFU_PIPE_SLOTS];  /* pipe slot i bound to pipe i of Interface */
    USBD_INTERFACE_INFORMATION Interface;       /* as the bus returned it: Interface.Length bytes */
} DFU_INTERFACE_COPY, *PDFU_INTERFACE_COPY;

/* ---- pnp: driver entry, device creation and unload, Plug and Play, power, resources, I/O lock */

NTSTATUS NTAPI UsbAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
VOID     NTAPI UsbUnload(PDRIVER_OBJECT DriverObject);

NTSTATUS NTAPI UsbPnp(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PnpStartDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PnpQueryRemoveDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PnpStopDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PnpRemoveDeviceHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PnpSurpriseRemovalHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
VOID     PnpStopDevice(PDFU_DEVICE_EXTENSION dx);
NTSTATUS PnpDefaultHandler(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI ForwardedIrpCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ForwardIrpSynchronous(PDEVICE_OBJECT Target, PIRP Irp);
NTSTATUS NTAPI DispatchPnpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

NTSTATUS StartDevice(PDFU_DEVICE_EXTENSION dx, PCM_RESOURCE_LIST AllocatedResourcesTranslated);
NTSTATUS RetrieveResources(PDFU_DEVICE_EXTENSION dx, PCM_RESOURCE_LIST AllocatedResourcesTranslated);
VOID     StopDevice(PDFU_DEVICE_EXTENSION dx);

NTSTATUS NTAPI UsbPower(PDEVICE_OBJECT Fdo, PIRP Irp);

BOOLEAN  LockDevice(PDFU_DEVICE_EXTENSION dx);
VOID     UnlockDevice(PDFU_DEVICE_EXTENSION dx);
BOOLEAN  Usb_CanAcceptIoRequests(PDFU_DEVICE_EXTENSION dx);

/* ---- dispatch: create, close, read, write, device control, WMI; request completion */

NTSTATUS NTAPI UsbCreate(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI UsbClose(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI UsbRead(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI UsbWrite(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI UsbDeviceControl(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS NTAPI UsbSystemControl(PDEVICE_OBJECT Fdo, PIRP Irp);
PUCHAR   Usb_PipeWithName(PDFU_DEVICE_EXTENSION dx, PUNICODE_STRING FileName);
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

/* ---- usb: requests to the bus driver, descriptors, configuration, status and port control,
 *      DFU class requests, bulk transfers */

NTSTATUS UsbCallUsbd(PDFU_DEVICE_EXTENSION dx, PVOID Argument1, ULONG IoControlCode, PVOID Argument2);

NTSTATUS UsbGetDeviceDescriptor(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor, PULONG Length);
NTSTATUS UsbGetConfigurationDescriptors(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor,
                                        UCHAR ConfigurationIndex, PULONG Length);
NTSTATUS UsbGetSpecifiedDescriptor(PDFU_DEVICE_EXTENSION dx, PUCHAR* Descriptor, UCHAR Type,
                                   UCHAR Index, USHORT LanguageId, PULONG Length);
NTSTATUS UsbSelectConfiguration(PDFU_DEVICE_EXTENSION dx);
NTSTATUS UsbSetConfiguration(PDFU_DEVICE_EXTENSION dx, PUSB_CONFIGURATION_DESCRIPTOR Configuration);
/* Frees every interface copy of the device.  The remove and surprise-removal handlers call it
 * after the drain, before IoDeleteDevice; nothing may use a pipe handle after. */
VOID     UsbReleaseConfiguration(PDFU_DEVICE_EXTENSION dx);
/* Ends every transfer on the pipes of the current interface copy (URB_FUNCTION_ABORT_PIPE). */
VOID     UsbAbortPipes(PDFU_DEVICE_EXTENSION dx);
VOID     UsbLockSelection(PDFU_DEVICE_EXTENSION dx);
VOID     UsbUnlockSelection(PDFU_DEVICE_EXTENSION dx);
/* A pipe handle's close: its copy goes once neither current nor bound to another handle. */
VOID     UsbUnbindPipe(PDFU_DEVICE_EXTENSION dx, PFILE_OBJECT FileObject);

NTSTATUS UsbGetStatuses(PDFU_DEVICE_EXTENSION dx, PUCHAR Buffer, ULONG Length);
NTSTATUS UsbGetFrameInfo(PDFU_DEVICE_EXTENSION dx, PULONG FrameLength, PULONG FrameNumber,
                         PULONG FrameAlterNumber);
NTSTATUS UsbGetPortStatus(PDFU_DEVICE_EXTENSION dx, PULONG PortStatus);
NTSTATUS UsbResetPort(PDFU_DEVICE_EXTENSION dx);
NTSTATUS UsbResetDevice(PDFU_DEVICE_EXTENSION dx);
NTSTATUS UsbCyclePort(PDFU_DEVICE_EXTENSION dx);

NTSTATUS DfuGetFunctionalDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                    PDFU_FUNCTIONAL_DESCRIPTOR Functional);
NTSTATUS DfuGetInterfaceParameters(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                   PUSHORT DetachTimeOut, PUSHORT InterfaceNumber,
                                   PUSHORT TransferSize);
NTSTATUS DfuDetach(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT DetachTimeOut, USHORT InterfaceNumber);
NTSTATUS DfuDownload(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber, PUCHAR Data,
                     USHORT BlockNumber);
NTSTATUS DfuUpload(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber, PUCHAR Buffer,
                   USHORT BlockNumber);
NTSTATUS DfuGetStatus(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber, PUCHAR Buffer);
NTSTATUS DfuClearStatus(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber);
NTSTATUS DfuGetState(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber, PUCHAR Buffer);
NTSTATUS DfuAbort(PDFU_DEVICE_EXTENSION dx, PUSHORT Length, USHORT InterfaceNumber);

NTSTATUS Usb_StagedReadWrite(PDEVICE_OBJECT Fdo, PIRP Irp, BOOLEAN Read);
NTSTATUS Usb_SingleUrbReadWrite(PDEVICE_OBJECT Fdo, PIRP Irp, BOOLEAN Read);
PURB     Usb_BuildBufferedRequest(PIRP Irp, PUSBD_PIPE_INFORMATION PipeInfo, BOOLEAN Read);
NTSTATUS NTAPI Usb_SimpleReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

#endif /* DFUDRV_H */
