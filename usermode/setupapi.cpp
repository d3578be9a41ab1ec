// setupapi.cpp - the device-interface part of the setup API: a snapshot of the enabled
// interfaces of a class, its enumeration, the detail record with the platform's size protocol,
// and the stand-in's own wait for an arrival.
#include <setupapi.h>

#include <platform/ntsystem.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// One interface of the snapshot and what the Plug and Play manager knew of its device then.
struct InterfaceEntry {
    std::string path;                   // "\\?\..." as CreateFile takes them
    std::string instanceId;             // "USB\VID_6666&PID_D0F0\SIM0001"
    std::vector<std::string> hardwareIds;
};

// A snapshot that is filled once in SetupDiGetClassDevsA and not changed afterwards. An entry's
// index therefore keeps its meaning, and a pointer into entries stays valid, until the set is
// destroyed.
struct DeviceInfoSet {
    GUID classGuid;
    std::vector<InterfaceEntry> entries;
};

// The live sets: a handle is looked up before it is used, so a destroyed or made-up one fails
// with ERROR_INVALID_HANDLE rather than being read.
std::mutex g_setsLock;
// Owns the sets: a pointer is inserted once its snapshot is complete, and it is deleted after it
// has been erased from here.
std::set<DeviceInfoSet*> g_sets;

// The handle is the set's address. Only the pointer's value is compared with the live ones, so a
// stale or invented handle gives nullptr without being dereferenced.
DeviceInfoSet* Lookup(HDEVINFO handle)
{
    std::lock_guard<std::mutex> guard(g_setsLock);
    auto* set = static_cast<DeviceInfoSet*>(handle);
    return g_sets.count(set) ? set : nullptr;
}

// Returns FALSE so that a caller can set the error and leave in a single statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The platform hands interface paths out in lower case, with the user-mode prefix.
std::string UserPath(const std::u16string& link)
{
    std::string path = "\\\\?\\";
    for (char16_t c : std::u16string_view(link).substr(4)) {
        char ch = char(c);
        path += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    }
    return path;
}

// True means the call has been refused and the last error is already set, so the caller just
// returns FALSE. A null info is the accepted case.
bool NotOffered(PSP_DEVINFO_DATA info, const char* call)
{
    if (!info)
        return false;
    standin::NtReportFinding("not-implemented", std::string(call) + " with an SP_DEVINFO_DATA");
    SetLastError(ERROR_NOT_SUPPORTED);
    return true;
}

// Keeps one char for each UTF-16 unit without any encoding step, so it suits only text in the
// ASCII range.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The entry a SP_DEVICE_INTERFACE_DATA or SP_DEVINFO_DATA names: Reserved carries its index + 1.
const InterfaceEntry* EntryAt(DeviceInfoSet* set, ULONG_PTR reserved)
{
    // With three entries, 1 to 3 select indexes 0 to 2, while 0 and 4 give nullptr. The offset of
    // one means that a zeroed structure names nothing instead of the first entry.
    return reserved >= 1 && reserved <= set->entries.size() ? &set->entries[reserved - 1] : nullptr;
}

// The device an SP_DEVINFO_DATA of the set names; nullptr with the last error set when none.
const InterfaceEntry* DeviceOf(HDEVINFO handle, PSP_DEVINFO_DATA info)
{
    DeviceInfoSet* set = Lookup(handle);
    // The tests run in this order so that info is read only after the null check, and EntryAt is
    // reached only with a live set and a structure of the expected size.
    DWORD error = !set ? ERROR_INVALID_HANDLE
                : !info || info->cbSize != sizeof(SP_DEVINFO_DATA) ? ERROR_INVALID_USER_BUFFER
                : ERROR_SUCCESS;
    const InterfaceEntry* entry = error == ERROR_SUCCESS ? EntryAt(set, info->Reserved) : nullptr;
    // ERROR_SUCCESS at this point means that the handle and structure passed but Reserved lies
    // outside the set, hence ERROR_INVALID_PARAMETER.
    if (!entry)
        SetLastError(error == ERROR_SUCCESS ? ERROR_INVALID_PARAMETER : error);
    return entry;
}

// A string answer with the platform's size protocol: *required always, the bytes when they fit.
BOOL CopyOut(const std::string& bytes, PBYTE buffer, DWORD size, PDWORD required)
{
    // Written before the size test, so a first call with a null buffer learns how much to allocate
    // for the second.
    if (required)
        *required = DWORD(bytes.size());
    // Nothing is copied unless everything fits; a short buffer is left untouched.
    if (!buffer || size < bytes.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, bytes.data(), bytes.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    constexpr DWORD Offered = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
    if (!ClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The flags must match exactly: a missing flag is refused just as an extra one is.
    if (Flags != Offered || Enumerator) {
        standin::NtReportFinding("not-implemented", "SetupDiGetClassDevsA other than for the present interfaces of a class");
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet{*ClassGuid, {}};
    // The set is filled without the lock, since no other thread can reach it before it is
    // inserted. A class with no interfaces yields a valid, empty set, and its enumeration then
    // ends at index 0.
    for (const standin::NtDeviceInterface& i : standin::NtGetDeviceInterfaceDevices(*ClassGuid)) {
        InterfaceEntry entry{UserPath(i.link), Narrow(i.instancePath), {}};
        for (const std::u16string& id : i.hardwareIds)
            entry.hardwareIds.push_back(Narrow(id));
        set->entries.push_back(entry);
    }
    std::lock_guard<std::mutex> guard(g_setsLock);
    g_sets.insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Callers count MemberIndex up from 0 until the call fails with ERROR_NO_MORE_ITEMS. The record
// filled here is what SetupDiGetDeviceInterfaceDetailA takes to find the same entry again.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
    const GUID* InterfaceClassGuid, DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    ::DeviceInfoSet* set = Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (NotOffered(DeviceInfoData, "SetupDiEnumDeviceInterfaces"))
        return FALSE;
    if (!InterfaceClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // A class other than the one the set was made for looks like an empty list, not like a bad
    // argument.
    if (memcmp(InterfaceClassGuid, &set->classGuid, sizeof(GUID)) != 0 || MemberIndex >= set->entries.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = set->classGuid;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = MemberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Meant to be called twice: first with a null detail record and size 0 to learn the size, then
// with a buffer of that size whose cbSize is set. The arguments are checked before any output is
// written.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet* set = Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    const InterfaceEntry* entry = EntryAt(set, DeviceInterfaceData->Reserved);
    if (!entry)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    const std::string* path = &entry->path;
    if (DeviceInterfaceDetailData && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!DeviceInterfaceDetailData && DeviceInterfaceDetailDataSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Counted from the offset of DevicePath, not from sizeof, which may include padding. With
    // DevicePath at offset 4, a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
    DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path->size() + 1);
    if (RequiredSize)
        *RequiredSize = needed;
    // Filled before the buffer test, so even the sizing call that ends in
    // ERROR_INSUFFICIENT_BUFFER identifies the device. Reserved carries the same index + 1, which
    // DeviceOf later resolves.
    if (DeviceInfoData) {
        DeviceInfoData->ClassGuid = set->classGuid;
        DeviceInfoData->DevInst = DWORD(DeviceInterfaceData->Reserved);
        DeviceInfoData->Reserved = DeviceInterfaceData->Reserved;
    }
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(DeviceInterfaceDetailData->DevicePath, path->c_str(), path->size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
    DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    const InterfaceEntry* entry = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!entry)
        return FALSE;
    // Counted in characters, the terminating NUL included.
    return CopyOut(entry->instanceId + '\0', reinterpret_cast<PBYTE>(DeviceInstanceId), DeviceInstanceIdSize,
                   RequiredSize);
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
    PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    const InterfaceEntry* entry = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!entry)
        return FALSE;
    if (Property != SPDRP_HARDWAREID) {
        standin::NtReportFinding("not-implemented", "SetupDiGetDeviceRegistryPropertyA of a property other than SPDRP_HARDWAREID");
        return Fail(ERROR_INVALID_DATA);
    }
    // REG_MULTI_SZ: each ID with its NUL, and one more NUL at the end.
    std::string multi;
    // The IDs "AB" and "C" give A B NUL C NUL NUL, six bytes in all; a device without IDs gives a
    // single NUL.
    for (const std::string& id : entry->hardwareIds)
        multi += id + '\0';
    multi += '\0';
    // Set ahead of the copy, so a size query learns the type too.
    if (PropertyRegDataType)
        *PropertyRegDataType = REG_MULTI_SZ;
    return CopyOut(multi, PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    std::lock_guard<std::mutex> guard(g_setsLock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    // Erasing and deleting happen under one lock, and the erase decides: a second destroy of the
    // same handle finds nothing and fails instead of deleting twice.
    if (!g_sets.erase(set))
        return Fail(ERROR_INVALID_HANDLE);
    delete set;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI StandinWaitForDeviceInterface(const GUID* InterfaceClassGuid, DWORD ArrivalsSeen, DWORD TimeoutMs,
    PDWORD Arrivals)
{
    if (!InterfaceClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    uint32_t count = 0;
    // INFINITE is a 32-bit value, so it is widened to UINT64_MAX explicitly; passed on as it is,
    // it would be a finite 4294967295 ms.
    bool arrived = standin::NtWaitForDeviceInterface(*InterfaceClassGuid, ArrivalsSeen,
                                                  TimeoutMs == INFINITE ? UINT64_MAX : TimeoutMs, &count);
    // The count is handed back on a timeout as well as on an arrival.
    if (Arrivals)
        *Arrivals = count;
    if (!arrived)
        return Fail(ERROR_TIMEOUT);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
