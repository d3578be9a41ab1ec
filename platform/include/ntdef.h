/*
 * ntdef.h - the stand-in platform's basic types (32-bit x86, ILP32), shared by kernel-mode and
 * user-mode code: integers, characters, strings, lists, large integers, GUIDs.
 */
#ifndef _NTDEF_H_STANDIN
#define _NTDEF_H_STANDIN

#if !defined(__i386__)
#error "the stand-in platform is 32-bit x86 only"
#endif

/* ------------------------------------------------------------------ calling conventions */

/* Code built for the platform keeps the stack only 4-byte aligned; the stand-in's compiler assumes
 * 16 on entry to every routine.  So every routine of a platform convention realigns on entry: a
 * driver binary calls the stand-in's exports, and they call back into the binary and others, on
 * a stack of the platform's alignment.  (Without it the sanitizer build's stack frames fail at
 * the first call from a driver file.) */
#define NTAPI       __attribute__((stdcall, force_align_arg_pointer))
#define FASTCALL    __attribute__((fastcall, force_align_arg_pointer))
#define __stdcall   __attribute__((stdcall, force_align_arg_pointer))
#define __fastcall  __attribute__((fastcall, force_align_arg_pointer))
#define __cdecl     __attribute__((cdecl, force_align_arg_pointer))
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define FORCEINLINE static inline __attribute__((always_inline))

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define ARGUMENT_PRESENT(P) ((P) != NULL)

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void*)0)
#endif
#endif

#define TRUE  1
#define FALSE 0

/* ------------------------------------------------------------------ basic types (ILP32) */

typedef void VOID, *PVOID, **PPVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char* PCSTR;
typedef const char* LPCSTR;
typedef signed char SCHAR;
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef short SHORT, *PSHORT, CSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD;
typedef int INT;
typedef unsigned int UINT;
typedef long LONG, *PLONG;
typedef unsigned long ULONG, *PULONG, DWORD;
typedef long long LONGLONG, *PLONGLONG;
typedef unsigned long long ULONGLONG, *PULONGLONG;
typedef long LONG_PTR, *PLONG_PTR;
typedef unsigned long ULONG_PTR, *PULONG_PTR, SIZE_T, *PSIZE_T, KAFFINITY, *PKAFFINITY;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef CHAR CCHAR;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef PVOID HANDLE, *PHANDLE;

/* A wide character is 16 bits on the platform.  Code built with -fshort-wchar (the driver) has a
 * 16-bit wchar_t and writes L"..."; the stand-in's own C++ code uses char16_t and u"...", and a
 * C program the 16-bit integer that char16_t is in C. */
#if defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2
typedef wchar_t WCHAR;
#elif !defined(__cplusplus)
typedef unsigned short WCHAR;
#else
typedef char16_t WCHAR;
#endif
typedef WCHAR *PWCHAR, *PWSTR, *LPWSTR;
typedef const WCHAR *PCWSTR, *LPCWSTR;

#ifdef __cplusplus
static_assert(sizeof(void*) == 4, "32-bit pointers");
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG is 32 bits");
static_assert(sizeof(WCHAR) == 2, "16-bit wide characters");
static_assert(sizeof(LONGLONG) == 8, "64-bit LONGLONG");
#endif

typedef union _LARGE_INTEGER {
    struct { ULONG LowPart; LONG HighPart; };
    struct { ULONG LowPart; LONG HighPart; } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct { ULONG LowPart; ULONG HighPart; };
    struct { ULONG LowPart; ULONG HighPart; } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    ULONG  Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR  Data4[8];
} GUID, *LPGUID, *PGUID;
typedef const GUID* LPCGUID;
#endif
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name = { l, w1, w2, { b1, b2, b3, b4, b5, b6, b7, b8 } }

typedef struct _UNICODE_STRING {
    USHORT Length;          /* bytes, without a terminating NUL */
    USHORT MaximumLength;   /* bytes */
    PWSTR  Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR  Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;           /* 1..12 */
    CSHORT Day;             /* 1..31 */
    CSHORT Hour;            /* 0..23 */
    CSHORT Minute;          /* 0..59 */
    CSHORT Second;          /* 0..59 */
    CSHORT Milliseconds;    /* 0..999 */
    CSHORT Weekday;         /* 0 (Sunday)..6 */
} TIME_FIELDS, *PTIME_FIELDS;

#define FIELD_OFFSET(type, field) ((LONG)__builtin_offsetof(type, field))
/* The offset as the compiler knows it, not as a member of a null pointer, which the undefined
 * behaviour checks of clang reject. */
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)FIELD_OFFSET(type, field)))

#endif /* _NTDEF_H_STANDIN */
