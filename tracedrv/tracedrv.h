// tracedrv.h - the trace driver: a small separate driver on the stand-in kernel that owns the
// device \Device\ZAZDebugPrint.  Loaded by its record store (tracestore.h), never by name alone.
#pragma once

#include <wdm.h>

#include <memory>

#define TRACE_DRIVER_NAME   u"ZAZDebugPrint"            /* \Driver\ZAZDebugPrint */
#define TRACE_DEVICE_NAME   u"\\Device\\ZAZDebugPrint"

namespace standin {
class TraceStore;
}

// The driver's entry.  It finds its store among the running machine's parts (TraceStore
// registers itself before it loads the driver) and fails with STATUS_UNSUCCESSFUL without one.
extern "C" NTSTATUS NTAPI TraceDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tracedrv {

// What the driver reports to its store; implemented by the store, called in the thread that
// sends the request, at PASSIVE_LEVEL.
class Sink {
public:
    virtual ~Sink() = default;
    virtual NTSTATUS Opened() = 0;                          // the status the open is answered with
    virtual void     Closed() = 0;
    virtual void     Written(const void* bytes, size_t size) = 0;
};

// The sink of the store registered with the running machine, or null.
std::shared_ptr<Sink> SinkOfRunningMachine();

}  // namespace tracedrv
