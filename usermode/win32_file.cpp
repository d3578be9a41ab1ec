// win32_file.cpp - the Win32 file, device-control, handle, last-error and time calls of the
// user-mode layer, on the stand-in's I/O manager and kernel clock.
//
// Only synchronous I/O on device paths is offered: "\\.\X" (the device \Device\X) and the
// "\\?\..." paths that the setup API hands out, each optionally followed by "\NAME", which the
// driver sees as FileObject->FileName.  Anything else fails loudly.
#include <windows.h>
#include <winioctl.h>

#include <platform/ntsystem.h>

#include <string>

namespace {

// Every call runs in a thread of the machine at PASSIVE_LEVEL, as a user thread does.
bool UserThread(const char* call) { return standin::NtCheckUserCaller(call); }

// Writes the last error through the reference that NtLastError returns, the same place that
// GetLastError reads.
BOOL Fail(DWORD error)
{
    standin::NtLastError() = error;
    return FALSE;
}

BOOL FailStatus(NTSTATUS status) { return Fail(standin::RtlNtStatusToDosError(status)); }

// The Win32 outcome of a finished transfer: TRUE for success, FALSE with the mapped last error
// otherwise; the byte count is reported for success and warning statuses.
BOOL Outcome(const IO_STATUS_BLOCK& iosb, LPDWORD count)
{
    // A warning such as STATUS_BUFFER_OVERFLOW (0x80000005) is neither NT_ERROR nor NT_SUCCESS:
    // the caller gets the real byte count together with FALSE and the mapped error. An error
    // status forces the count to 0, whatever Information holds.
    if (count)
        *count = NT_ERROR(iosb.Status) ? 0 : DWORD(iosb.Information);
    if (NT_SUCCESS(iosb.Status)) {
        standin::NtLastError() = ERROR_SUCCESS;
        return TRUE;
    }
    return FailStatus(iosb.Status);
}

// True lets the call go on; false means that the finding and the last error are already recorded
// and the caller only has to return FALSE.
bool NoOverlapped(LPOVERLAPPED overlapped, const char* call)
{
    if (!overlapped)
        return true;
    standin::NtReportFinding("not-implemented", std::string(call) + " with an OVERLAPPED: only synchronous I/O is offered");
    standin::NtLastError() = ERROR_NOT_SUPPORTED;
    return false;
}

// "\\.\X" and "\\?\X" are the kernel's "\??\X".
bool KernelPath(std::u16string_view path, std::u16string* out)
{
    if (path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        *out = u"\\??\\" + std::u16string(path.substr(4));
        return true;
    }
    return false;
}

// Shared by CreateFileA and CreateFileW once the name is UTF-16. Each failure returns
// INVALID_HANDLE_VALUE, not null, with the last error set.
HANDLE Open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    if (!UserThread("CreateFile")) {
        standin::NtLastError() = ERROR_INVALID_FUNCTION;
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_OVERLAPPED) {
        standin::NtReportFinding("not-implemented", "CreateFile with FILE_FLAG_OVERLAPPED: only synchronous I/O is offered");
        standin::NtLastError() = ERROR_NOT_SUPPORTED;
        return INVALID_HANDLE_VALUE;
    }
    // Indexed directly by the Win32 disposition, whose values run from 1 to 5; entry 0 is only
    // padding. OPEN_EXISTING (3) selects FILE_OPEN, for example. The range check below must stay
    // ahead of the lookup.
    static const ULONG NtDisposition[] = {0, FILE_CREATE, FILE_OVERWRITE_IF, FILE_OPEN, FILE_OPEN_IF, FILE_OVERWRITE};
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        standin::NtLastError() = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::u16string kernelPath;
    if (!KernelPath(path, &kernelPath)) {
        standin::NtReportFinding("not-implemented", "CreateFile of '" + standin::NtToUtf8(path) +
                                                      "': only device paths (\\\\.\\X, \\\\?\\...) are offered");
        standin::NtLastError() = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    // SYNCHRONIZE is added because NT requires that right for a file object opened with
    // FILE_SYNCHRONOUS_IO_NONALERT, and Win32 callers do not ask for it themselves.
    NTSTATUS status = standin::NtCreateFile(&handle, access | SYNCHRONIZE, kernelPath, &iosb, share,
                                            NtDisposition[disposition],
                                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) {
        // Called only to set the last error; its FALSE is dropped because a failed open has to
        // return INVALID_HANDLE_VALUE.
        FailStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    standin::NtLastError() = ERROR_SUCCESS;
    return handle;
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(VOID) { return standin::NtLastError(); }

VOID WINAPI SetLastError(DWORD dwErrCode) { standin::NtLastError() = dwErrCode; }

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile)
{
    if (!lpFileName) {
        standin::NtLastError() = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    // Each byte becomes the code unit of the same value, with no code page applied. The cast to
    // unsigned char prevents sign extension: where char is signed, byte 0xE9 would otherwise turn
    // into 0xFFE9 instead of 0x00E9.
    for (const char* p = lpFileName; *p; ++p)
        path += char16_t(static_cast<unsigned char>(*p));
    return Open(path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile)
{
    if (!lpFileName) {
        standin::NtLastError() = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // The cast relies on WCHAR being 16 bits wide, and the string must end in a NUL.
    std::u16string path(reinterpret_cast<const char16_t*>(lpFileName));
    return Open(path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
    LPOVERLAPPED lpOverlapped)
{
    if (!UserThread("ReadFile"))
        return Fail(ERROR_INVALID_FUNCTION);
    if (!NoOverlapped(lpOverlapped, "ReadFile"))
        return FALSE;
    IO_STATUS_BLOCK iosb{};
    // The return value is not used: Outcome takes both the status and the byte count from iosb.
    standin::NtReadFile(hFile, &iosb, lpBuffer, nNumberOfBytesToRead);
    return Outcome(iosb, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
    LPOVERLAPPED lpOverlapped)
{
    if (!UserThread("WriteFile"))
        return Fail(ERROR_INVALID_FUNCTION);
    if (!NoOverlapped(lpOverlapped, "WriteFile"))
        return FALSE;
    IO_STATUS_BLOCK iosb{};
    // As in ReadFile, the result reaches the caller through iosb alone.
    standin::NtWriteFile(hFile, &iosb, lpBuffer, nNumberOfBytesToWrite);
    return Outcome(iosb, lpNumberOfBytesWritten);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
    LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    if (!UserThread("DeviceIoControl"))
        return Fail(ERROR_INVALID_FUNCTION);
    if (!NoOverlapped(lpOverlapped, "DeviceIoControl"))
        return FALSE;
    // Checked before the request is sent, so a refused call never reaches the driver. ReadFile and
    // WriteFile, by contrast, accept a null count pointer.
    if (!lpBytesReturned) {
        // The platform writes the count through it unconditionally when there is no OVERLAPPED.
        standin::NtReportFinding("win32-misuse", "DeviceIoControl without lpBytesReturned and without an OVERLAPPED");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    IO_STATUS_BLOCK iosb{};
    // The control code is passed on unchanged, with both buffers and their sizes.
    standin::NtDeviceIoControlFile(hDevice, &iosb, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                   nOutBufferSize);
    return Outcome(iosb, lpBytesReturned);
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (!UserThread("CloseHandle"))
        return Fail(ERROR_INVALID_FUNCTION);
    // INVALID_HANDLE_VALUE is what a failed CreateFile returns, and on NT the same value, -1, is
    // also the pseudo-handle of the current process. Both it and null are turned away before
    // NtClose.
    if (hObject == INVALID_HANDLE_VALUE || !hObject)
        return Fail(ERROR_INVALID_HANDLE);
    NTSTATUS status = standin::NtClose(hObject);
    if (!NT_SUCCESS(status))
        return FailStatus(status);
    standin::NtLastError() = ERROR_SUCCESS;
    return TRUE;
}

VOID WINAPI Sleep(DWORD dwMilliseconds)
{
    if (!UserThread("Sleep"))
        return;
    constexpr int64_t HundredNsPerMs = 10000;
    // The delay is a positive count of 100 ns units: 5 ms becomes 50000. The product is formed in
    // 64 bits, since in 32 bits it would overflow from 429497 ms upwards.
    standin::NtDelayExecution(int64_t(dwMilliseconds) * HundredNsPerMs);
}

// Because the value wraps, measure elapsed time by DWORD subtraction: from 0xFFFFFFFB to 5 gives
// 10 ms.
DWORD WINAPI GetTickCount(VOID) { return DWORD(standin::NtGetTickCount()); }

}  // extern "C"
