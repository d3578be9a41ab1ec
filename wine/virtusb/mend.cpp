// mend.cpp - platform routines that Wine lacks or breaks, mended in place for every driver of
// this process: Wine loads the drivers of one bus into the bus's own process, so a jump written
// at a routine's entry serves the function driver's imports too, whenever they were bound.
//
// Each routine is checked before it is touched, and left alone once Wine gets it right:
// - ExfInterlockedInsertTailList, ExfInterlockedInsertHeadList: Wine 8 exports them as stubs
//   that end the process.  A stub is recognised by its entry: it loads the routine's own name
//   for the report it makes (sub esp,12; mov [esp+4],NAME; mov [esp],DLL; call ...).
// - ExfInterlockedRemoveHeadList: Wine 8 returns the list head for an empty list, where the
//   platform returns NULL.  A call on an empty list tells.
#include "bus.h"

#include <cstring>

namespace virtusb {

namespace {

constexpr uint8_t kNop = 0x90;
constexpr uint8_t kJumpRel32 = 0xE9;
constexpr size_t  kJumpLength = 5;
// sub esp,12 / mov dword [esp+4],imm32: the first instructions of Wine's stub of a routine.
constexpr uint8_t kStubStart[] = {0x83, 0xEC, 0x0C, 0xC7, 0x44, 0x24, 0x04};
constexpr size_t  kLeadingNopsAtMost = 16;

using ProtectVirtualMemory = NTSTATUS(NTAPI*)(HANDLE process, PVOID* base, PSIZE_T size, ULONG protect, PULONG old);

PVOID RoutineAddress(const wchar_t* name)
{
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, name);
    return MmGetSystemRoutineAddress(&routine);
}

// True when the entry is Wine's stub of the routine `name`.
bool IsUnimplementedStub(const uint8_t* entry, const char* name)
{
    size_t at = 0;
    while (at < kLeadingNopsAtMost && entry[at] == kNop)
        at++;
    if (memcmp(entry + at, kStubStart, sizeof kStubStart) != 0)
        return false;
    const char* reported;
    memcpy(&reported, entry + at + sizeof kStubStart, sizeof reported);
    return strcmp(reported, name) == 0;
}

bool IsOurJump(const uint8_t* entry, const void* target)
{
    LONG offset;
    memcpy(&offset, entry + 1, sizeof offset);
    return entry[0] == kJumpRel32 && entry + kJumpLength + offset == target;
}

// Writes "jmp target" over the routine's entry.
NTSTATUS WriteJump(uint8_t* entry, const void* target)
{
    static ProtectVirtualMemory protect =
        reinterpret_cast<ProtectVirtualMemory>(RoutineAddress(L"ZwProtectVirtualMemory"));
    if (protect == nullptr)
        return STATUS_PROCEDURE_NOT_FOUND;
    PVOID base = entry;
    SIZE_T size = kJumpLength;
    ULONG old;
    NTSTATUS status = protect(NtCurrentProcess(), &base, &size, PAGE_EXECUTE_READWRITE, &old);
    if (!NT_SUCCESS(status))
        return status;
    const LONG offset = static_cast<LONG>(static_cast<const uint8_t*>(target) - (entry + kJumpLength));
    entry[0] = kJumpRel32;
    memcpy(entry + 1, &offset, sizeof offset);
    base = entry;
    size = kJumpLength;
    return protect(NtCurrentProcess(), &base, &size, old, &old);
}

// ---- the platform's routines, as the platform documents them: the entry before the change
// (NULL when the list was empty) is returned, all under the caller's spin lock.

PLIST_ENTRY FASTCALL InsertTail(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL irql = KfAcquireSpinLock(lock);
    PLIST_ENTRY previous = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    KfReleaseSpinLock(lock, irql);
    return previous;
}

PLIST_ENTRY FASTCALL InsertHead(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL irql = KfAcquireSpinLock(lock);
    PLIST_ENTRY previous = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KfReleaseSpinLock(lock, irql);
    return previous;
}

PLIST_ENTRY FASTCALL RemoveHead(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    KIRQL irql = KfAcquireSpinLock(lock);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KfReleaseSpinLock(lock, irql);
    return first;
}

using RemoveHeadRoutine = PLIST_ENTRY(FASTCALL*)(PLIST_ENTRY, PKSPIN_LOCK);

bool RemoveHeadBreaksEmptyList(const void* entry)
{
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    InitializeListHead(&head);
    KeInitializeSpinLock(&lock);
    return reinterpret_cast<RemoveHeadRoutine>(const_cast<void*>(entry))(&head, &lock) != nullptr;
}

// Says what was done in Wine's log (channel debugstr): the run shows it.
void Mend(const wchar_t* wideName, const char* name, const void* replacement,
          bool (*broken)(const uint8_t*, const char*), const char* fault)
{
    auto* entry = static_cast<uint8_t*>(RoutineAddress(wideName));
    if (entry == nullptr) {
        DbgPrint("virtusb: %s is not exported: not mended\n", name);
        return;
    }
    if (IsOurJump(entry, replacement))
        return;
    if (!broken(entry, name)) {
        DbgPrint("virtusb: %s left as Wine has it\n", name);
        return;
    }
    NTSTATUS status = WriteJump(entry, replacement);
    if (NT_SUCCESS(status))
        DbgPrint("virtusb: %s mended: Wine's %s\n", name, fault);
    else
        DbgPrint("virtusb: %s could not be mended (%08lx)\n", name, status);
}

}  // namespace

// Writes "jmp replacement" over the entry of an exported routine; for debug.cpp's capture.
NTSTATUS Redirect(const wchar_t* name, const void* replacement)
{
    auto* entry = static_cast<uint8_t*>(RoutineAddress(name));
    if (entry == nullptr)
        return STATUS_PROCEDURE_NOT_FOUND;
    return IsOurJump(entry, replacement) ? STATUS_SUCCESS : WriteJump(entry, replacement);
}

void MendPlatformRoutines()
{
    constexpr char kStub[] = "is a stub that ends the process";
    Mend(L"ExfInterlockedInsertTailList", "ExfInterlockedInsertTailList", reinterpret_cast<const void*>(InsertTail),
         IsUnimplementedStub, kStub);
    Mend(L"ExfInterlockedInsertHeadList", "ExfInterlockedInsertHeadList", reinterpret_cast<const void*>(InsertHead),
         IsUnimplementedStub, kStub);
    Mend(L"ExfInterlockedRemoveHeadList", "ExfInterlockedRemoveHeadList", reinterpret_cast<const void*>(RemoveHead),
         [](const uint8_t* entry, const char*) { return RemoveHeadBreaksEmptyList(entry); },
         "returns the list head for an empty list, not NULL");
}

}  // namespace virtusb
