// io.h - the I/O manager's interface for the other parts of the stand-in (never for drivers):
// device objects of bus drivers, AddDevice on behalf of the Plug and Play manager, synchronous
// requests sent by a manager, device interfaces, files opened by name, and the one place that
// sees every request at submit and at completion.
//
// Everything here belongs to the running machine; a part that installs a hook removes it before
// it shuts down.
#pragma once

#include <wdm.h>
#include <platform/machinepart.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::io {

// ---- every request, at submit and at completion

// Seen by the USB bus stand-in (and anything else that must watch the traffic).  OnCall runs in
// IofCallDriver after the stack location has moved to the target's and before its dispatch
// routine; OnComplete runs at the start of each IofCompleteRequest, with the completing
// driver's stack location current.  Both run in the caller's thread at the caller's IRQL and
// must not block.  At most one observer is installed; installing is not synchronised with
// requests in flight, so install it before the traffic it must see starts.
class RequestObserver {
public:
    virtual ~RequestObserver() = default;
    virtual void OnCall(PDEVICE_OBJECT target, PIRP irp) = 0;
    virtual void OnComplete(PIRP irp) = 0;
};
void SetRequestObserver(RequestObserver* observer);     // nullptr removes it

// MarkMachineDriver (a driver of the machine's own parts): platform/machinepart.h.

// ---- device objects and stacks

// Marks a device object as a physical device object of a bus, with the device instance path the
// Plug and Play manager would give it (e.g. u"USB\\VID_0483&PID_DF11\\5&1A2B3C4D&0&1").  Device
// interfaces registered on it are named after that path.  Sets DO_BUS_ENUMERATED_DEVICE.
void SetDeviceInstancePath(PDEVICE_OBJECT pdo, std::u16string instancePath);
std::u16string DeviceInstancePath(PDEVICE_OBJECT pdo);
// The hardware IDs the Plug and Play manager read from the bus for a physical device object, as
// the platform keeps them for the setup API (the device's registry key).
void SetDeviceHardwareIds(PDEVICE_OBJECT pdo, std::vector<std::u16string> hardwareIds);
std::vector<std::u16string> DeviceHardwareIds(PDEVICE_OBJECT pdo);

// Calls the driver's AddDevice for the physical device object at PASSIVE_LEVEL in this thread,
// with the driver's attribution; DO_DEVICE_INITIALIZING left set on a device object the call
// created is a finding.
NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);       // no reference taken
// The same, referenced under the I/O manager's lock (ObfDereferenceObject when done): the object
// manager's reference on the object a request is sent to, so that a removal deleting it meanwhile
// leaves its memory until the request is done.
PDEVICE_OBJECT ReferenceTopOfStack(PDEVICE_OBJECT device);
// The same for a caller whose own references keep `device` and `held` (null: none) alive, as an
// open file keeps its device and the object its create went to: the top takes a reference only
// when it is neither of them; `*referenced` says whether it did.
PDEVICE_OBJECT ReferenceTopOfStack(PDEVICE_OBJECT device, PDEVICE_OBJECT held, bool* referenced);
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);      // what it is attached to, or nullptr
bool           IsDeletePending(PDEVICE_OBJECT device);  // IoDeleteDevice called, memory still held
PDEVICE_OBJECT FindNamedDevice(std::u16string_view name, bool caseInsensitive = true);

// ---- requests sent by a manager

// Sends one request to the top of device's stack from this (system) thread at PASSIVE_LEVEL and
// waits for its completion: prepare fills the first stack location (MajorFunction,
// MinorFunction, Parameters).  IoStatus starts as initialStatus (STATUS_NOT_SUPPORTED for Plug and
// Play requests).  Returns the final IoStatus.
IO_STATUS_BLOCK SendSynchronousRequest(PDEVICE_OBJECT device, NTSTATUS initialStatus,
                                       const std::function<void(PIO_STACK_LOCATION)>& prepare);

// ---- Plug and Play manager hooks

// IoInvalidateDeviceRelations forwards here; without a hook it is a "not-implemented" finding.
void SetInvalidateRelationsHook(std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> hook);

// ---- device interfaces

// The device's instance path and hardware IDs are read with the instance: the device may be
// deleted and freed as soon as the list is made, so pdo names it and is not to be used.
struct InterfaceInstance {
    std::u16string linkName;        // kernel form: \??\USB#VID_...#{guid}
    GUID           classGuid;
    PDEVICE_OBJECT pdo;
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
    bool           enabled;
};
std::vector<InterfaceInstance> Interfaces(const GUID* classGuid);   // nullptr: every class
std::vector<std::u16string>    EnabledInterfaceLinks(const GUID& classGuid);
// Arrivals (enablings) of the class since boot.
uint32_t InterfaceArrivals(const GUID& classGuid);
// Waits on the kernel clock until the class has more than arrivalsSeen arrivals and one enabled
// instance; false when timeoutMs passes first (UINT64_MAX: no limit).
bool WaitForInterface(const GUID& classGuid, uint32_t arrivalsSeen, uint64_t timeoutMs,
                      uint32_t* arrivals = nullptr);

// ---- files opened by name (the user-mode layer and the Zw routines)

// Opens a file on the device that the name leads to: \Device\X[\rest], or an interface link
// \??\<instance>#{guid}[\rest], or \??\X for the device \Device\X.  The rest of the path, with its
// leading backslash, becomes FileObject->FileName.  Sends IRP_MJ_CREATE to the top of the stack.
// On success *handle is a handle of the kernel's handle table; on failure there is no handle,
// and no close request is sent.
NTSTATUS OpenFile(std::u16string_view path, bool caseInsensitive, ACCESS_MASK access,
                  ULONG shareAccess, ULONG disposition, ULONG createOptions, KPROCESSOR_MODE mode,
                  HANDLE* handle, PIO_STATUS_BLOCK iosb);

// Synchronous I/O on an open file, in this thread.  Read and write move the bytes as the device's
// DO_BUFFERED_IO / neither-I/O choice asks; device control follows the code's transfer method
// (direct I/O needs MDLs: a "not-implemented" finding).  Each waits for the request's completion,
// whatever the file's synchronous flag, so the caller's buffer is free when it returns.  As on the
// platform, a request its driver returned STATUS_PENDING for and whose pending mark was lost on
// the way up never reaches its caller: the call does not return (a "pending-lost" finding).
NTSTATUS ReadFile(HANDLE file, void* buffer, ULONG length, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb);
NTSTATUS WriteFile(HANDLE file, const void* buffer, ULONG length, KPROCESSOR_MODE mode,
                   PIO_STATUS_BLOCK iosb);
NTSTATUS DeviceControl(HANDLE file, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb);
// Closes a handle of the kernel's handle table (files and every other kind): ZwClose.
NTSTATUS CloseHandle(HANDLE handle);

// The platform's mapping of NTSTATUS to a Win32 error; unmapped statuses give 317
// (ERROR_MR_MID_NOT_FOUND) as the platform's does.
ULONG NtStatusToWin32Error(NTSTATUS status);

}  // namespace standin::io
