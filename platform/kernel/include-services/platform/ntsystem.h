// ntsystem.h - the kernel's system services, as the user-mode layer calls them.
//
// The one interface between user mode and the stand-in kernel, as the platform's user-mode
// libraries call the system: files opened by name and synchronous I/O on them in user mode, the
// handle table, the clock, the status-to-error mapping, and the Plug and Play manager's device
// interfaces that the setup API lists.  Every call runs in the calling thread of the machine.
// Nothing else of the kernel is reachable from user mode.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Opens the device that a kernel path leads to (\Device\X[\rest], \??\X, an interface link) in
// user mode, for synchronous I/O.  On failure there is no handle.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK access, std::u16string_view path, PIO_STATUS_BLOCK iosb,
                      ULONG shareAccess, ULONG disposition, ULONG createOptions);
NTSTATUS NtReadFile(HANDLE file, PIO_STATUS_BLOCK iosb, void* buffer, ULONG length);
NTSTATUS NtWriteFile(HANDLE file, PIO_STATUS_BLOCK iosb, const void* buffer, ULONG length);
NTSTATUS NtDeviceIoControlFile(HANDLE file, PIO_STATUS_BLOCK iosb, ULONG code, const void* input,
                               ULONG inputLength, void* output, ULONG outputLength);
NTSTATUS NtClose(HANDLE handle);
// Waits on the kernel clock for the interval (100 ns units).
NTSTATUS NtDelayExecution(int64_t interval100ns);
// Milliseconds since boot, on the kernel clock.
uint64_t NtGetTickCount();
// The platform's mapping of a status to a Win32 error; unmapped statuses give 317.
ULONG RtlNtStatusToDosError(NTSTATUS status);

// The enabled device interfaces of a class, by their kernel link names (\??\...#{guid}), with
// what the system knows of each one's device: its instance path and the hardware IDs the Plug
// and Play manager read from its bus (empty when none did).
struct NtDeviceInterface {
    std::u16string link;
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
};
std::vector<NtDeviceInterface> NtGetDeviceInterfaceDevices(const GUID& classGuid);
// Waits on the kernel clock until the class has more than arrivalsSeen arrivals and one enabled
// instance; false when timeoutMs passes first (UINT64_MAX: no limit).
bool NtWaitForDeviceInterface(const GUID& classGuid, uint32_t arrivalsSeen, uint64_t timeoutMs,
                              uint32_t* arrivals);

// The calling thread's last error, which a new thread starts at 0 (a host thread that is not the
// machine's has one of its own).
uint32_t& NtLastError();

// The checks on a user-mode caller: true when it is a thread of the machine at PASSIVE_LEVEL
// (otherwise a finding names the call).
bool NtCheckUserCaller(const char* call);
// A finding of the user-mode layer (misuse of an interface, what the stand-in does not offer).
void NtReportFinding(const std::string& check, const std::string& text);
// UTF-8 of a path or name, for such messages.
std::string NtToUtf8(std::u16string_view s);

}  // namespace standin
