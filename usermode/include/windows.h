/*
 * windows.h - the stand-in's Win32 interface for user-mode programs: the types, constants and
 * calls that a device-facing program uses (files and handles, device I/O control, last error,
 * time), with the platform's names, values and calling convention.
 *
 * It shares the basic types with kernel-mode code (<ntdef.h>, <ntstatus.h>) and may be included
 * in the same translation unit as <wdm.h>: every macro both define is spelt token for token as
 * <wdm.h> spells it, and guarded.
 *
 * Calls run on the stand-in machine, in the calling thread, which must be a thread of the
 * machine (the booting thread or one started by Machine::StartThread).  Overlapped I/O is not
 * offered: a call given an OVERLAPPED fails loudly.
 */
#ifndef _WINDOWS_H_STANDIN
#define _WINDOWS_H_STANDIN

#include <ntdef.h>
#include <ntstatus.h>

#define WINAPI      __stdcall
#define APIENTRY    WINAPI
#define CALLBACK    __stdcall
#define WINBASEAPI
#define WINADVAPI

/* ------------------------------------------------------------------ types */

typedef int BOOL, *PBOOL, *LPBOOL;
typedef int* LPINT;
typedef long* LPLONG;
typedef DWORD *PDWORD, *LPDWORD;
typedef WORD *PWORD, *LPWORD;
typedef BYTE* LPBYTE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef unsigned int UINT_PTR, *PUINT_PTR;
typedef int INT_PTR, *PINT_PTR;
typedef ULONG_PTR DWORD_PTR, *PDWORD_PTR;
typedef HANDLE* LPHANDLE;
typedef HANDLE HMODULE, HINSTANCE;
typedef char TCHAR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;
typedef LONG HRESULT;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct { DWORD Offset; DWORD OffsetHigh; };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD  nLength;
    LPVOID lpSecurityDescriptor;
    BOOL   bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* ------------------------------------------------------------------ access, sharing, creation */

#ifndef DELETE
#define DELETE                   0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL             0x00020000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE              0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef GENERIC_READ
#define GENERIC_READ             0x80000000L
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE            0x40000000L
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE          0x20000000L
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL              0x10000000L
#endif

#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ          0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE         0x00000002
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE        0x00000004
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL    0x00000080
#endif
#ifndef FILE_READ_DATA
#define FILE_READ_DATA           0x0001
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA          0x0002
#endif

#define FILE_FLAG_WRITE_THROUGH  0x80000000
#define FILE_FLAG_OVERLAPPED     0x40000000
#define FILE_FLAG_NO_BUFFERING   0x20000000

/* Creation dispositions of CreateFile. */
#define CREATE_NEW          1
#define CREATE_ALWAYS       2
#define OPEN_EXISTING       3
#define OPEN_ALWAYS         4
#define TRUNCATE_EXISTING   5

/* ------------------------------------------------------------------ error codes */

#define NO_ERROR                        0L
#define ERROR_SUCCESS                   0L
#define ERROR_INVALID_FUNCTION          1L
#define ERROR_FILE_NOT_FOUND            2L
#define ERROR_PATH_NOT_FOUND            3L
#define ERROR_ACCESS_DENIED             5L
#define ERROR_INVALID_HANDLE            6L
#define ERROR_NOT_ENOUGH_MEMORY         8L
#define ERROR_INVALID_DATA              13L
#define ERROR_OUTOFMEMORY               14L
#define ERROR_NOT_READY                 21L
#define ERROR_BAD_COMMAND               22L
#define ERROR_CRC                       23L
#define ERROR_GEN_FAILURE               31L
#define ERROR_SHARING_VIOLATION         32L
#define ERROR_NOT_SUPPORTED             50L
#define ERROR_DEV_NOT_EXIST             55L
#define ERROR_INVALID_PARAMETER         87L
#define ERROR_SEM_TIMEOUT               121L
#define ERROR_INSUFFICIENT_BUFFER       122L
#define ERROR_INVALID_NAME              123L
#define ERROR_ALREADY_EXISTS            183L
#define ERROR_MORE_DATA                 234L
#define ERROR_NO_MORE_ITEMS             259L
#define ERROR_MR_MID_NOT_FOUND          317L
#define ERROR_OPERATION_ABORTED         995L
#define ERROR_IO_PENDING                997L
#define ERROR_NOACCESS                  998L
#define ERROR_INVALID_FLAGS             1004L
#define ERROR_DEVICE_NOT_CONNECTED      1167L
#define ERROR_NOT_FOUND                 1168L
#define ERROR_INTERNAL_ERROR            1359L
#define ERROR_NO_SYSTEM_RESOURCES       1450L
#define ERROR_TIMEOUT                   1460L
#define ERROR_INVALID_USER_BUFFER       1784L

#define WAIT_OBJECT_0   0x00000000L
#define WAIT_TIMEOUT    258L

/* ------------------------------------------------------------------ calls */

EXTERN_C_START

WINBASEAPI DWORD WINAPI GetLastError(VOID);
WINBASEAPI VOID WINAPI SetLastError(DWORD dwErrCode);

WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
#define CreateFile CreateFileA

WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
    LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
    DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
    LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);

/* Both on the machine's kernel clock: Sleep lets kernel time pass, GetTickCount counts kernel
 * milliseconds since boot (wrapping at 2^32 as the platform's does). */
WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds);
WINBASEAPI DWORD WINAPI GetTickCount(VOID);

EXTERN_C_END

#endif /* _WINDOWS_H_STANDIN */
