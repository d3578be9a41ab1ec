// io_driver.cpp - driver objects: loading (DriverEntry), unloading with the verifier's leak
// checks, the default dispatch entry, and the I/O manager's part of a machine's boot and
// shutdown.  Also the small platform queries that belong to the I/O manager.
#include "kernel/io_private.h"
#include "kernel/verifier.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <new>

namespace standin::io {

// Sets up the I/O state at boot, takes drivers through load and unload, and reports what they
// leave behind. LoadDriver builds a driver object with its record, puts it in the shared driver
// list and calls the entry routine. A failed entry and a normal unload both end in CheckLeftBehind
// and then Retire, in that order, since the checks still need the record that Retire may free.
// Io().lock guards the driver list but is released before a driver's own routine is called.
IoState* g_io = nullptr;

namespace {

std::unique_ptr<IoState> g_state;     // owns what g_io points to

void DeleteDriverObject(PVOID object)
{
    auto* body = static_cast<DriverBody*>(object);
    body->magic = 0;
    // The record lives exactly as long as the driver object, so a DriverRecord pointer must not be
    // used once the last reference may have gone.
    delete body->record;
    body->record = nullptr;
}

const _OBJECT_TYPE DriverType = {"Driver", nullptr, DeleteDriverObject, nullptr};

// Cuts a left-over device object out of its stack without further findings, then deletes it.
void DeleteLeftOver(PDEVICE_OBJECT device)
{
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        std::lock_guard<ShortLock> links(Io().stackLock);
        PDEVOBJ_EXTENSION rec = DeviceRecord(device);
        if (rec->attachedTo && rec->attachedTo->AttachedDevice == device)
            rec->attachedTo->AttachedDevice = nullptr;
        // With both links cut first, IoDeleteDevice finds nothing attached and does not add a
        // device-deleted-attached finding to the device-leak already reported.
        rec->attachedTo = nullptr;
        if (PDEVICE_OBJECT upper = device->AttachedDevice) {
            DeviceRecord(upper)->attachedTo = nullptr;
            device->AttachedDevice = nullptr;
        }
    }
    // Called after both locks are released, because IoDeleteDevice takes them again.
    IoDeleteDevice(device);
}

// What a driver leaves behind at unload (or after a failed DriverEntry): its device objects go,
// with a finding each.
void CheckLeftBehind(DriverRecord* rec)
{
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        for (PDEVICE_OBJECT d = rec->body->object.DeviceObject; d; d = d->NextDevice)
            devices.push_back(d);
    }
    for (PDEVICE_OBJECT d : devices) {
        verifier::OnDeviceLeftBehind(rec, d);
        DeleteLeftOver(d);
    }
    verifier::OnDriverUnloaded(rec);
}

// Ends the driver object's life as a loaded driver; its memory goes with its last device object.
void Retire(DriverRecord* rec)
{
    DriverUnloaded(rec->identity);
    bool release;
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        auto& list = Io().drivers;
        list.erase(std::remove(list.begin(), list.end(), rec), list.end());
        // Set under the same lock as the count is read. If devices are still held by references,
        // the last one to go sees this flag in DeleteDeviceObject and drops the driver's reference
        // instead.
        rec->unloaded = true;
        release = rec->liveDevices == 0;
    }
    if (release)
        ObfDereferenceObject(rec->body);
}

}  // namespace

POBJECT_TYPE const DriverObjectType = const_cast<POBJECT_TYPE>(&DriverType);

void NoIoState()
{
    KeBugCheckEx(0xDEAD0001, 0, 0, 0, 0);      // the I/O manager used with no machine booted
}

std::string DriverName(PDRIVER_OBJECT driver)
{
    DriverRecord* rec = RecordOf(driver);
    return rec ? ToUtf8(rec->serviceName) : std::string("(unknown driver)");
}

std::u16string Upper(std::u16string_view s)
{
    std::u16string out(s);
    // Only the letters a to z change; everything else, accented letters included, stays as it is.
    // Names that differ only in the case of such letters therefore count as different.
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return out;
}

std::string Narrow(std::u16string_view s) { return ToUtf8(s); }

NTSTATUS NTAPI DefaultDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // The status is repeated as a constant and not read back from the request, which may be gone
    // once it has been completed.
    return STATUS_INVALID_DEVICE_REQUEST;
}

void MarkMachineDriver(PDRIVER_OBJECT driver)
{
    // A pointer that has no driver record is ignored without a finding.
    if (DriverRecord* record = RecordOf(driver))
        record->machinePart = true;
}

void SetInvalidateRelationsHook(std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> hook)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    Io().invalidateRelations = std::move(hook);
}

}  // namespace standin::io

namespace standin {

using namespace standin::io;

void IoMachineBooted()
{
    // The new state is in place before the old one goes, as an assignment of the owner does it.
    std::unique_ptr<IoState> old = std::move(g_state);
    g_state = std::make_unique<IoState>();
    g_io = g_state.get();
    old.reset();
    KeInitializeSpinLock(&g_state->cancelLock);
    // An observer installed for an earlier boot must not see the requests of this one.
    SetRequestObserver(nullptr);
}

void IoMachineShutdown()
{
    IoThreadEnding(CurrentThread());
    std::vector<DriverRecord*> loaded;
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        // Copied because each UnloadDriver call goes through Retire, which locks the mutex and
        // erases the driver from the list.
        loaded = Io().drivers;
    }
    // Unloads in reverse order of loading: drivers loaded as A, B, C go as C, B, A.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
        Machine::Current().UnloadDriver(&(*it)->body->object);
    DetachThreadRequests(CurrentThread());
}

void IoMachineThreadsEnded(bool release)
{
    FlushFreedRequests();
    verifier::OnMachineThreadsEnded(Io());
    if (release)
        ReleaseLeftRequests();
    SetRequestObserver(nullptr);
}

PDRIVER_OBJECT Machine::LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry, NTSTATUS* entryStatus)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "LoadDriver");
    // FindDriver ignores the case of a to z, so "Foo" is refused while "foo" is loaded.
    if (FindDriver(name)) {
        ReportFinding("driver-load", "a driver named '" + ToUtf8(name) + "' is loaded already");
        if (entryStatus)
            *entryStatus = STATUS_OBJECT_NAME_COLLISION;
        return nullptr;
    }
    auto* body = static_cast<DriverBody*>(CreateObject(DriverObjectType, sizeof(DriverBody)));
    auto* rec = new DriverRecord;
    rec->body = body;
    rec->serviceName = name;
    rec->name = u"\\Driver\\" + name;
    rec->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    body->magic = DriverBody::Magic;
    body->record = rec;
    PDRIVER_OBJECT driver = &body->object;
    rec->identity = CreateDriverIdentity(driver, ToUtf8(name));

    // Makes a counted string that points into the given string without copying, so the string must
    // outlive it and must not be changed. Lengths are in bytes and leave out the terminator: "foo"
    // gives 6.
    auto counted = [](std::u16string& s) {
        UNICODE_STRING u;
        u.Buffer = reinterpret_cast<PWSTR>(s.data());
        u.Length = USHORT(s.size() * sizeof(WCHAR));
        u.MaximumLength = u.Length;
        return u;
    };
    driver->Type = IoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->extension;
    body->extension.DriverObject = driver;
    body->extension.ServiceKeyName = counted(rec->serviceName);
    driver->DriverName = counted(rec->name);
    driver->DriverInit = entry;
    // Every slot gets a valid routine before the entry runs, so a request of a kind the driver
    // does not handle is failed and completed, not sent through a null pointer.
    for (PDRIVER_DISPATCH& d : driver->MajorFunction)
        d = DefaultDispatch;
    {
        // The driver is listed before its entry runs, because name lookups walk this list: a
        // device created inside the entry must be found, and a clash with its name noticed.
        std::lock_guard<std::mutex> guard(Io().lock);
        Io().drivers.push_back(rec);
    }

    // This structure exists only for the duration of the entry call, so a driver that needs the
    // path later has to copy it.
    UNICODE_STRING registryPath = counted(rec->registryPath);
    NTSTATUS status;
    {
        DriverScope scope(rec->identity);
        status = entry(driver, &registryPath);
    }
    if (entryStatus)
        *entryStatus = status;
    if (!NT_SUCCESS(status)) {
        // The platform unloads a driver whose entry failed without calling its unload routine.
        CheckLeftBehind(rec);
        // May free the driver object and its record, so neither is used after this.
        Retire(rec);
        return nullptr;
    }
    return driver;
}

void Machine::UnloadDriver(PDRIVER_OBJECT driver)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "UnloadDriver");
    DriverRecord* rec = RecordOf(driver);
    // The record of an unloaded driver can still be found while one of its devices keeps the
    // object alive; the flag stops its unload routine from running twice.
    if (!rec || rec->unloaded) {
        ReportFinding("driver-unload", "UnloadDriver of " + std::string(rec ? "an unloaded driver" : "a pointer that is no driver object"));
        return;
    }
    if (driver->DriverUnload) {
        DriverScope scope(rec->identity);
        driver->DriverUnload(driver);
    }
    // Comes after the unload routine, which is the driver's last chance to delete its devices and
    // free its memory. A driver without such a routine goes straight to the checks.
    CheckLeftBehind(rec);
    Retire(rec);
}

PDRIVER_OBJECT Machine::FindDriver(const std::u16string& name)
{
    // Accepts the name with or without its directory: "\Driver\" is 8 characters, so "\Driver\foo"
    // is searched for as "foo". The prefix itself must match in case.
    std::u16string wanted = Upper(name.rfind(u"\\Driver\\", 0) == 0 ? name.substr(8) : name);
    std::lock_guard<std::mutex> guard(Io().lock);
    for (DriverRecord* rec : Io().drivers)
        if (Upper(rec->serviceName) == wanted)
            return &rec->body->object;
    return nullptr;
}

}  // namespace standin

using namespace standin;
using namespace standin::io;

extern "C" {

BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    // WDM 1.10 on Windows 2000, 1.20 on Windows XP; minor versions are written in hexadecimal.
    UCHAR supportedMinor = Machine::Current().Options().os == OsVersion::WindowsXP ? 0x20 : 0x10;
    // Major version 0 counts as available and 2 or higher does not; the minor number matters only
    // for major version 1.
    if (MajorVersion != 1)
        return MajorVersion < 1;
    // Asking for 1.0x20 succeeds on Windows XP and fails on Windows 2000, while 1.0x10 succeeds on
    // both.
    return MinorVersion <= supportedMinor;
}

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> hook;
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        // Copied under the lock and called after it is released, so the hook may use I/O manager
        // routines that take the lock, and replacing the hook meanwhile does not disturb a call in
        // progress.
        hook = Io().invalidateRelations;
    }
    if (!hook) {
        ReportFinding("not-implemented", "IoInvalidateDeviceRelations with no Plug and Play manager running, from " +
                                             DescribeCaller());
        return;
    }
    hook(DeviceObject, Type);
}

}  // extern "C"
