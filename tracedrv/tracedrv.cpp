// tracedrv.cpp - the trace driver: one named device, \Device\ZAZDebugPrint, that accepts opens,
// closes and writes.  Each write is one record; the bytes are handed to the store, which copies
// them, before the write completes, so the writer may free its buffer as soon as the write returns.
//
// It allocates no pool: what it keeps lives in its store, outside the machine's pool, so that the
// pool checks and fault plans of a test concern the driver under test alone.
#include "tracedrv.h"

#include <new>

#include <platform/machinepart.h>

namespace {

typedef struct _TRACE_DEVICE_EXTENSION {
    std::shared_ptr<tracedrv::Sink>* Sink;      // the store's; set at entry, released at unload
} TRACE_DEVICE_EXTENSION, *PTRACE_DEVICE_EXTENSION;

// Null once the driver has unloaded (a request reaching a device left pending by an open handle).
tracedrv::Sink* SinkOf(PDEVICE_OBJECT DeviceObject)
{
    std::shared_ptr<tracedrv::Sink>* sink = static_cast<PTRACE_DEVICE_EXTENSION>(DeviceObject->DeviceExtension)->Sink;
    return sink != NULL ? sink->get() : NULL;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS NTAPI TraceCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    tracedrv::Sink* sink = SinkOf(DeviceObject);
    return Complete(Irp, sink != NULL ? sink->Opened() : STATUS_DELETE_PENDING, 0);
}

NTSTATUS NTAPI TraceCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI TraceClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (tracedrv::Sink* sink = SinkOf(DeviceObject))
        sink->Closed();
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// The device does neither buffered nor direct I/O: its one client is the kernel-mode writer of
// the trace channel, whose record is at UserBuffer, valid in any context; the store copies it
// before the write completes, so no system buffer is needed.
NTSTATUS NTAPI TraceWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.Write.Length;
    const void* bytes = Irp->UserBuffer;

    tracedrv::Sink* sink = SinkOf(DeviceObject);
    if (sink == NULL)
        return Complete(Irp, STATUS_DELETE_PENDING, 0);
    if (length != 0 && bytes == NULL)
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    // The writer of the trace channel drains its queue on its own time: the machine's clock
    // does not wait for it (the store's readers do).
    standin::RunInBackground();
    sink->Written(bytes, length);
    return Complete(Irp, STATUS_SUCCESS, length);
}

VOID NTAPI TraceUnload(PDRIVER_OBJECT DriverObject)
{
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    if (device == NULL)
        return;
    PTRACE_DEVICE_EXTENSION extension = static_cast<PTRACE_DEVICE_EXTENSION>(device->DeviceExtension);
    delete extension->Sink;
    extension->Sink = NULL;
    IoDeleteDevice(device);
}

}  // namespace

extern "C" NTSTATUS NTAPI TraceDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING name;
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status;

    std::shared_ptr<tracedrv::Sink> sink = tracedrv::SinkOfRunningMachine();
    if (!sink) {
        DbgPrint("ZAZDebugPrint: no record store on this machine\n");
        return STATUS_UNSUCCESSFUL;
    }

    RtlInitUnicodeString(&name, TRACE_DEVICE_NAME);
    status = IoCreateDevice(DriverObject, sizeof(TRACE_DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        DbgPrint("ZAZDebugPrint: IoCreateDevice failed %08lX\n", (unsigned long)status);
        return status;
    }
    PTRACE_DEVICE_EXTENSION extension = static_cast<PTRACE_DEVICE_EXTENSION>(device->DeviceExtension);
    extension->Sink = new (std::nothrow) std::shared_ptr<tracedrv::Sink>(std::move(sink));
    if (extension->Sink == NULL) {
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = TraceCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = TraceCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = TraceClose;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = TraceWrite;
    DriverObject->DriverUnload = TraceUnload;

    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
