// nt_system.cpp - the system services of ntsystem.h, on the I/O manager and the kernel clock.
#include <platform/ntsystem.h>

#include "kernel/io.h"
#include "kernel/ki.h"

namespace standin {

// Like the read, write and control services below, this passes UserMode to the I/O layer, so the
// request is made as a user-mode caller's, and hands back that layer's status unchanged.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK access, std::u16string_view path, PIO_STATUS_BLOCK iosb,
                      ULONG shareAccess, ULONG disposition, ULONG createOptions)
{
    return io::OpenFile(path, true, access, shareAccess, disposition, createOptions, UserMode, handle, iosb);
}

NTSTATUS NtReadFile(HANDLE file, PIO_STATUS_BLOCK iosb, void* buffer, ULONG length)
{
    return io::ReadFile(file, buffer, length, UserMode, iosb);
}

NTSTATUS NtWriteFile(HANDLE file, PIO_STATUS_BLOCK iosb, const void* buffer, ULONG length)
{
    return io::WriteFile(file, buffer, length, UserMode, iosb);
}

NTSTATUS NtDeviceIoControlFile(HANDLE file, PIO_STATUS_BLOCK iosb, ULONG code, const void* input,
                               ULONG inputLength, void* output, ULONG outputLength)
{
    return io::DeviceControl(file, code, input, inputLength, output, outputLength, UserMode, iosb);
}

NTSTATUS NtClose(HANDLE handle) { return io::CloseHandle(handle); }

// The interval is a length in 100 ns units, as in Machine::Sleep, which passes 50000 for 5 ms. The
// result is success in every case.
NTSTATUS NtDelayExecution(int64_t interval100ns)
{
    SleepFor(interval100ns);
    return STATUS_SUCCESS;
}

uint64_t NtGetTickCount() { return NowMs(); }

ULONG RtlNtStatusToDosError(NTSTATUS status) { return io::NtStatusToWin32Error(status); }

// Returns copies of the interfaces enabled at the time of the call; the list is empty if the class
// has none.
std::vector<NtDeviceInterface> NtGetDeviceInterfaceDevices(const GUID& classGuid)
{
    std::vector<NtDeviceInterface> list;
    for (const io::InterfaceInstance& i : io::Interfaces(&classGuid))
        if (i.enabled)
            list.push_back({i.linkName, i.instancePath, i.hardwareIds});
    return list;
}

bool NtWaitForDeviceInterface(const GUID& classGuid, uint32_t arrivalsSeen, uint64_t timeoutMs,
                              uint32_t* arrivals)
{
    return io::WaitForInterface(classGuid, arrivalsSeen, timeoutMs, arrivals);
}

// Tells whether the caller may use a user-mode service, and reports a finding if it is not a
// thread of the machine. That test comes first because the IRQL check after it concerns the
// current thread.
bool NtCheckUserCaller(const char* call)
{
    if (!CurrentThread()) {
        ReportFinding("not-implemented", std::string(call) + " from a host thread that is not the machine's");
        return false;
    }
    return RequireIrqlExactly(PASSIVE_LEVEL, call);
}

void NtReportFinding(const std::string& check, const std::string& text) { ReportFinding(check, text); }

std::string NtToUtf8(std::u16string_view s) { return ToUtf8(s); }

}  // namespace standin
