// ldr_exports.cpp - the export tables that a driver image's imports are bound to: the kernel's
// routines under the names ntoskrnl.exe and hal.dll export them, with the decorated aliases the
// platform's modules carry, and the tables the other parts register (kernel/exports.h).
//
// Most entries are the routines the stand-in's headers declare, which have the platform's calling
// conventions already.  A few are made here: the interlocked routines (inline in the stand-in's
// header, fastcall exports on the platform), the C runtime ones (cdecl), and the pool allocation,
// which charges a block to the image whose code called it and names the call site by the image's
// offset, as a driver binary brings no source lines.
#include "kernel/ke_internal.h"
#include "kernel/ldr.h"

#include "kernel/exports.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace standin::ldr {
namespace {

// The call sites of images' allocations, "dfudrv.sys+0x1a2b", interned for the life of the
// process: the pool's records keep the pointer.
std::mutex g_sitesLock;
std::set<std::string> g_sites;

const char* SiteName(const Image& image, const void* caller)
{
    char text[96];
    snprintf(text, sizeof text, "%s+0x%x", image.name.c_str(), unsigned((const uint8_t*)caller - image.base));
    std::lock_guard guard(g_sitesLock);
    return g_sites.insert(text).first->c_str();
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller)
{
    const Image* image = ImageAt(caller);
    if (!image)
        return ExAllocatePoolWithTag(type, bytes, tag);
    // Line 0: the site is the image's offset alone.
    return ExKiAllocate(type, bytes, tag, SiteName(*image, caller), 0,
                        image->driver ? image->driver : CurrentDriver(), true);
}

extern "C" {

PVOID NTAPI LdrExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID NTAPI LdrExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    constexpr ULONG kNoTag = 0x656E6F4E;    // "None", as the platform tags untagged blocks
    return Allocate(PoolType, NumberOfBytes, kNoTag, __builtin_return_address(0));
}

LONG FASTCALL LdrInterlockedIncrement(LONG volatile* Addend) { return InterlockedIncrement(Addend); }
LONG FASTCALL LdrInterlockedDecrement(LONG volatile* Addend) { return InterlockedDecrement(Addend); }
LONG FASTCALL LdrInterlockedExchange(LONG volatile* Target, LONG Value) { return InterlockedExchange(Target, Value); }
LONG FASTCALL LdrInterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return InterlockedExchangeAdd(Addend, Value); }
LONG FASTCALL LdrInterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    return InterlockedCompareExchange(Destination, Exchange, Comparand);
}

void* __cdecl LdrMemcpy(void* to, const void* from, size_t n) { return memcpy(to, from, n); }
void* __cdecl LdrMemmove(void* to, const void* from, size_t n) { return memmove(to, from, n); }
void* __cdecl LdrMemset(void* to, int c, size_t n) { return memset(to, c, n); }
int   __cdecl LdrMemcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
size_t __cdecl LdrStrlen(const char* s) { return strlen(s); }
size_t __cdecl LdrWcslen(const WCHAR* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

}  // extern "C"

#define EXPORT(module, name) { module, #name, (void*)&name }
#define EXPORT_AS(module, name, routine) { module, name, (void*)&routine }

constexpr const char* Nt = "ntoskrnl.exe";
constexpr const char* Hal = "hal.dll";

const Export kExports[] = {
    // ---- ntoskrnl.exe: debugger and assertions
    EXPORT(Nt, DbgPrint),
    EXPORT(Nt, DbgBreakPoint),
    EXPORT(Nt, RtlAssert),
    EXPORT(Nt, KeBugCheck),
    EXPORT(Nt, KeBugCheckEx),
    // spin locks at DISPATCH_LEVEL
    EXPORT(Nt, KefAcquireSpinLockAtDpcLevel),
    EXPORT(Nt, KefReleaseSpinLockFromDpcLevel),
    EXPORT(Nt, KeInitializeSpinLock),
    // events, waits, time
    EXPORT(Nt, KeInitializeEvent),
    EXPORT(Nt, KeSetEvent),
    EXPORT(Nt, KeResetEvent),
    EXPORT(Nt, KeClearEvent),
    EXPORT(Nt, KeReadStateEvent),
    EXPORT(Nt, KeWaitForSingleObject),
    EXPORT(Nt, KeWaitForMultipleObjects),
    EXPORT(Nt, KeDelayExecutionThread),
    EXPORT(Nt, KeQuerySystemTime),
    EXPORT(Nt, KeQueryInterruptTime),
    EXPORT(Nt, RtlTimeToTimeFields),
    EXPORT(Nt, RtlTimeFieldsToTime),
    // threads
    EXPORT(Nt, KeGetCurrentThread),
    EXPORT(Nt, KeSetPriorityThread),
    EXPORT(Nt, PsCreateSystemThread),
    EXPORT(Nt, PsTerminateSystemThread),
    // objects and handles
    EXPORT(Nt, ObReferenceObjectByHandle),
    EXPORT(Nt, ObfReferenceObject),
    EXPORT(Nt, ObfDereferenceObject),
    EXPORT(Nt, ZwClose),
    EXPORT(Nt, ZwWaitForSingleObject),
    EXPORT(Nt, ZwCreateFile),
    EXPORT(Nt, ZwWriteFile),
    // pool
    EXPORT_AS(Nt, "ExAllocatePoolWithTag", LdrExAllocatePoolWithTag),
    EXPORT_AS(Nt, "ExAllocatePool", LdrExAllocatePool),
    EXPORT(Nt, ExFreePool),
    EXPORT(Nt, ExFreePoolWithTag),
    // interlocked lists and counters (fastcall)
    EXPORT(Nt, ExfInterlockedInsertHeadList),
    EXPORT(Nt, ExfInterlockedInsertTailList),
    EXPORT(Nt, ExfInterlockedRemoveHeadList),
    EXPORT_AS(Nt, "InterlockedIncrement", LdrInterlockedIncrement),
    EXPORT_AS(Nt, "InterlockedDecrement", LdrInterlockedDecrement),
    EXPORT_AS(Nt, "InterlockedExchange", LdrInterlockedExchange),
    EXPORT_AS(Nt, "InterlockedExchangeAdd", LdrInterlockedExchangeAdd),
    EXPORT_AS(Nt, "InterlockedCompareExchange", LdrInterlockedCompareExchange),
    // strings and memory
    EXPORT(Nt, RtlInitUnicodeString),
    EXPORT(Nt, RtlInitAnsiString),
    EXPORT(Nt, RtlFreeUnicodeString),
    EXPORT(Nt, RtlCopyUnicodeString),
    EXPORT(Nt, RtlEqualUnicodeString),
    EXPORT(Nt, RtlCompareMemory),
    EXPORT_AS(Nt, "memcpy", LdrMemcpy),
    EXPORT_AS(Nt, "memmove", LdrMemmove),
    EXPORT_AS(Nt, "memset", LdrMemset),
    EXPORT_AS(Nt, "memcmp", LdrMemcmp),
    EXPORT_AS(Nt, "strlen", LdrStrlen),
    EXPORT_AS(Nt, "wcslen", LdrWcslen),
    // I/O manager
    EXPORT(Nt, IoCreateDevice),
    EXPORT(Nt, IoDeleteDevice),
    EXPORT(Nt, IoAttachDeviceToDeviceStack),
    EXPORT(Nt, IoDetachDevice),
    EXPORT(Nt, IoGetAttachedDeviceReference),
    EXPORT(Nt, IofCallDriver),
    EXPORT(Nt, IofCompleteRequest),
    EXPORT(Nt, IoAllocateIrp),
    EXPORT(Nt, IoFreeIrp),
    EXPORT(Nt, IoBuildDeviceIoControlRequest),
    EXPORT(Nt, IoCancelIrp),
    EXPORT(Nt, IoAcquireCancelSpinLock),
    EXPORT(Nt, IoReleaseCancelSpinLock),
    EXPORT(Nt, IoIsWdmVersionAvailable),
    EXPORT(Nt, IoRegisterDeviceInterface),
    EXPORT(Nt, IoSetDeviceInterfaceState),
    EXPORT(Nt, IoInvalidateDeviceRelations),

    // ---- hal.dll: IRQL and spin locks
    EXPORT(Hal, KeGetCurrentIrql),
    EXPORT(Hal, KfRaiseIrql),
    EXPORT(Hal, KfLowerIrql),
    EXPORT(Hal, KfAcquireSpinLock),
    EXPORT(Hal, KfReleaseSpinLock),

};

bool SameModule(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The tables of the other parts, registered at the program's start.
struct Table {
    const Export* exports;
    size_t        count;
};
std::mutex g_tablesLock;
std::vector<Table>& Tables()
{
    static std::vector<Table> tables{ { kExports, std::size(kExports) } };
    return tables;
}

}  // namespace

void RegisterExports(const Export* exports, size_t count)
{
    std::lock_guard guard(g_tablesLock);
    Tables().push_back({ exports, count });
}

bool KnownModule(std::string_view module)
{
    std::lock_guard guard(g_tablesLock);
    for (const Table& table : Tables())
        for (size_t i = 0; i < table.count; i++)
            if (SameModule(module, table.exports[i].module))
                return true;
    return false;
}

void* FindExport(std::string_view module, std::string_view name)
{
    std::lock_guard guard(g_tablesLock);
    for (const Table& table : Tables())
        for (size_t i = 0; i < table.count; i++)
            if (name == table.exports[i].name && SameModule(module, table.exports[i].module))
                return table.exports[i].routine;
    return nullptr;
}

}  // namespace standin::ldr
