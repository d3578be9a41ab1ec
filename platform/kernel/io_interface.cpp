// io_interface.cpp - device interfaces: registration on a physical device object, enabling and
// disabling, and the enumeration and arrival wait that the user-mode layer offers.
//
// A link name is \??\<instance path, '\' -> '#'>#{guid}[\reference], as the platform forms it.
// The buffer handed to the driver comes from pool charged to the calling driver, which frees it
// with RtlFreeUnicodeString.
#include "kernel/io_private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace standin::io {

namespace {

constexpr ULONG LinkNameTag = 0x6B4C6F49;     // "IoLk" in memory

// A GUID is 4 + 2 + 2 + 8 bytes with no padding between its fields, so comparing the 16 bytes
// compares the fields.
bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

std::u16string GuidText(const GUID& g)
{
    // The text takes 38 characters, braces and dashes included, and its NUL makes 39.
    char text[40];
    snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned long)g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

// The caller holds io.lock and uses the returned reference before letting it go. A class asked
// about for the first time gets an entry at zero, so a reader and the enable that counts up share
// one counter.
uint32_t& ArrivalsLocked(IoState& io, const GUID& g)
{
    for (auto& [guid, count] : io.arrivals)
        if (SameGuid(guid, g))
            return count;
    io.arrivals.emplace_back(g, 0);
    return io.arrivals.back().second;
}

// The caller holds io.lock. A record whose pdo was cleared by the deletion of its device does not
// count, even if its enabled flag is still set.
bool AnyEnabledLocked(IoState& io, const GUID& g)
{
    for (const InterfaceRecord& i : io.interfaces)
        if (i.enabled && i.pdo && SameGuid(i.classGuid, g))
            return true;
    return false;
}

// A counted string from pool charged to the calling driver, NUL-terminated.
NTSTATUS HandOut(const std::u16string& text, PUNICODE_STRING out)
{
    // Length leaves the terminator out and MaximumLength includes it: a 10-character link gives 20
    // and 22, in a 22-byte buffer.
    USHORT bytes = USHORT(text.size() * sizeof(WCHAR));
    auto* buffer = static_cast<PWSTR>(
        PoolAllocate(PagedPool, bytes + sizeof(WCHAR), LinkNameTag, __FILE__, __LINE__, CurrentDriver()));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, text.data(), bytes);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = bytes;
    out->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

// Copies the records out under the lock, disabled ones included. A null classGuid selects the
// interfaces of every class.
std::vector<InterfaceInstance> Interfaces(const GUID* classGuid)
{
    IoState& io = Io();
    std::lock_guard<std::mutex> guard(io.lock);
    std::vector<InterfaceInstance> list;
    for (const InterfaceRecord& i : io.interfaces)
        if (i.pdo && (!classGuid || SameGuid(i.classGuid, *classGuid))) {
            // A device with an interface is not deleted yet (its deletion clears i.pdo under
            // the lock), so its record is there.
            PDEVOBJ_EXTENSION rec = DeviceRecord(i.pdo);
            list.push_back({i.linkName, i.classGuid, i.pdo, rec ? rec->instancePath : std::u16string(),
                            rec ? rec->hardwareIds : std::vector<std::u16string>(), i.enabled});
        }
    return list;
}

// Filters a snapshot after Interfaces has released io.lock, so an interface may change state
// before the caller uses its link. Calling this with the lock held would lock a non-recursive
// mutex twice.
std::vector<std::u16string> EnabledInterfaceLinks(const GUID& classGuid)
{
    std::vector<std::u16string> links;
    for (const InterfaceInstance& i : Interfaces(&classGuid))
        if (i.enabled)
            links.push_back(i.linkName);
    return links;
}

// The count serves as the arrivalsSeen baseline of a later WaitForInterface. It is zero for a
// class that was never enabled.
uint32_t InterfaceArrivals(const GUID& classGuid)
{
    IoState& io = Io();
    std::lock_guard<std::mutex> guard(io.lock);
    return ArrivalsLocked(io, classGuid);
}

// Succeeds once the class has more arrivals than arrivalsSeen and an interface of it is enabled at
// that moment. With arrivalsSeen 1, an interface enabled once and still enabled does not satisfy
// it; a second arrival does. UINT64_MAX waits without limit. *arrivals receives the latest count
// on a time-out too.
bool WaitForInterface(const GUID& classGuid, uint32_t arrivalsSeen, uint64_t timeoutMs, uint32_t* arrivals)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "waiting for a device interface");
    IoState& io = Io();
    bool forever = timeoutMs == UINT64_MAX;
    uint64_t deadline = forever ? 0 : NowMs() + timeoutMs;
    for (;;) {
        KEVENT changed;
        KeInitializeEvent(&changed, NotificationEvent, FALSE);
        {
            // The test and the joining of the waiters happen under one hold of the lock, so an
            // enable cannot slip in between and leave this thread asleep.
            std::lock_guard<std::mutex> guard(io.lock);
            uint32_t count = ArrivalsLocked(io, classGuid);
            if (arrivals)
                *arrivals = count;
            // Tested before the deadline, so an arrival at the last moment still counts and a
            // timeout of 0 gives exactly one look.
            if (count > arrivalsSeen && AnyEnabledLocked(io, classGuid))
                return true;
            if (!forever && NowMs() >= deadline)
                return false;
            io.interfaceWaiters.push_back(&changed);
        }
        LARGE_INTEGER timeout;
        // A negative value is a relative time in 100 ns units: 250 ms left becomes -2500000.
        timeout.QuadPart = forever ? 0 : -int64_t(deadline - NowMs()) * 10000;
        KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, forever ? nullptr : &timeout);
        // The event lives on this stack frame and must leave the list before the round ends.
        // Setters signal under the same lock, so once it is erased nobody can touch it. The wait's
        // own result is not needed, as the next round tests everything again.
        std::lock_guard<std::mutex> guard(io.lock);
        auto& w = io.interfaceWaiters;
        w.erase(std::remove(w.begin(), w.end(), &changed), w.end());
    }
}

}  // namespace standin::io

using namespace standin;
using namespace standin::io;

extern "C" {

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID* InterfaceClassGuid,
    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (!SymbolicLinkName || !InterfaceClassGuid)
        return STATUS_INVALID_PARAMETER;
    // Emptied first, so that the failures below leave the caller an empty string rather than stale
    // fields.
    SymbolicLinkName->Buffer = nullptr;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    if (!DeviceValid(PhysicalDeviceObject, "IoRegisterDeviceInterface"))
        return STATUS_INVALID_PARAMETER;
    IoState& io = Io();
    std::u16string link;
    {
        std::lock_guard<std::mutex> guard(io.lock);
        PDEVOBJ_EXTENSION rec = DeviceRecord(PhysicalDeviceObject);
        // Only a physical device object of a bus has the instance path an interface is named by.
        if (rec->instancePath.empty() || rec->deleted)
            return STATUS_INVALID_DEVICE_REQUEST;
        std::u16string reference = ReferenceString ? ToU16(ReferenceString) : std::u16string();
        link = u"\\??\\" + rec->instancePath;
        std::replace(link.begin() + 4, link.end(), u'\\', u'#');
        link += u"#" + GuidText(*InterfaceClassGuid);
        if (!reference.empty())
            link += u"\\" + reference;
        // The link holds path, class and reference, so registering the same three again finds the
        // existing record. For the same device object that record stays as it is, its enabled
        // state included.
        auto same = std::find_if(io.interfaces.begin(), io.interfaces.end(),
                                 [&](const InterfaceRecord& i) { return Upper(i.linkName) == Upper(link); });
        if (same == io.interfaces.end()) {
            io.interfaces.push_back({link, *InterfaceClassGuid, PhysicalDeviceObject, reference, false});
        } else if (same->pdo != PhysicalDeviceObject) {
            if (same->pdo)
                ReportFinding("interface-duplicate", "IoRegisterDeviceInterface: two live device objects share the instance path '" +
                                                         Narrow(rec->instancePath) + "'");
            // A new device object at an old path (the device came back): a new, disabled instance.
            same->pdo = PhysicalDeviceObject;
            same->enabled = false;
        }
    }
    // Runs after the lock is released. If the pool allocation fails the record remains, and a
    // repeated call finds it and tries only the string again.
    return HandOut(link, SymbolicLinkName);
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    std::u16string wanted = Upper(ToU16(SymbolicLinkName));
    IoState& io = Io();
    std::vector<PKEVENT> wake;
    {
        std::lock_guard<std::mutex> guard(io.lock);
        // Records without a device object are skipped, so the link of a deleted device is not
        // found until it is registered again.
        auto it = std::find_if(io.interfaces.begin(), io.interfaces.end(),
                               [&](const InterfaceRecord& i) { return i.pdo && Upper(i.linkName) == wanted; });
        if (it == io.interfaces.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!Enable && !it->enabled)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Only a change from disabled to enabled is an arrival: enable, enable, disable, enable
        // counts two. Enabling twice succeeds, while disabling a disabled interface has already
        // failed above.
        if (Enable && !it->enabled)
            ArrivalsLocked(io, it->classGuid)++;
        it->enabled = Enable != FALSE;
        wake = io.interfaceWaiters;
        // Wakes the waiters of all classes, on a disable too; each tests its own condition again.
        // The events are set under the lock because a waiter must take it to withdraw its event,
        // which keeps that event alive until then.
        for (PKEVENT e : wake)
            KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
