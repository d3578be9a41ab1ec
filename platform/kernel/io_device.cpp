// io_device.cpp - device objects: creation and deletion, device stacks, names, and the records
// the bus and the Plug and Play manager keep on physical device objects.
//
// A device object is a kernel object: its body is the DEVICE_OBJECT, the private record behind
// DeviceObjectExtension, then the driver's extension.  IoDeleteDevice drops the creation
// reference; open files and IoGetAttachedDeviceReference hold others, and the memory goes with
// the last.
#include "kernel/io_private.h"
#include "kernel/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace standin::io {

namespace {

// The driver's extension starts at the next multiple of 8 after the body: a DeviceBody of 201
// bytes would give 208, and one of 208 stays at 208.
constexpr size_t ExtensionOffset = (sizeof(DeviceBody) + 7) & ~size_t(7);

std::string Hex(const void* p)
{
    char text[16];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

// Text for findings, such as "device object <address> (\Device\Foo) of driver 'foo'"; the name and
// the driver are left out when the device has none.
std::string DescribeDevice(PDEVICE_OBJECT device)
{
    PDEVOBJ_EXTENSION rec = DeviceRecord(device);
    std::string text = "device object " + Hex(device);
    if (rec && !rec->name.empty())
        text += " (" + ToUtf8(rec->name) + ")";
    if (device && device->DriverObject)
        text += " of driver '" + DriverName(device->DriverObject) + "'";
    return text;
}

namespace {

// The last reference to a device object went.
void DeleteDeviceObject(PVOID object)
{
    auto* body = static_cast<DeviceBody*>(object);
    PDRIVER_OBJECT driver = body->object.DriverObject;
    body->record.magic = 0;
    // The record was built by placement new in IoCreateDevice, so its strings and vectors are
    // freed by this explicit destructor call. Name and paths are gone from here on.
    body->record.~DEVOBJ_EXTENSION();
    DriverRecord* owner = driver ? RecordOf(driver) : nullptr;
    IoState* io = IoIfRunning();
    if (!owner || !io)
        return;
    bool release;
    {
        std::lock_guard<std::mutex> guard(io->lock);
        // Pairs with Retire, which releases the driver object when no device is left at unload;
        // otherwise the last device does it here. With two devices still referenced at unload,
        // Retire sees 2 and leaves the object, the first deletion brings the count to 1, the
        // second to 0 and releases it. Both decide under the lock, so the release happens once.
        release = --owner->liveDevices == 0 && owner->unloaded;
    }
    if (release)
        ObfDereferenceObject(owner->body);
}

// A device object's last reference is IoDeleteDevice's: one released before that is refused.
bool KeepUndeletedDevice(PVOID object)
{
    auto* body = static_cast<DeviceBody*>(object);
    return !verifier::OnDeviceLastReference(&body->object, body->record.deleted);
}

const _OBJECT_TYPE DeviceType = {"Device", nullptr, DeleteDeviceObject, KeepUndeletedDevice};

// Follows the links upwards; a device with nothing attached is its own top. The caller holds
// io.lock or stackLock: the links are changed with both held, so either one keeps them still for a
// reader.
PDEVICE_OBJECT TopLocked(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// A name needs a leading backslash and something after it: "\A" passes, "\" and "A" do not.
bool ValidName(std::u16string_view name) { return name.size() > 1 && name[0] == u'\\'; }

void UnlinkFromDriver(PDEVICE_OBJECT device)
{
    PDRIVER_OBJECT driver = device->DriverObject;
    // The cursor points at the link and not at the device, so the head of the list and a later
    // entry are cut the same way. Removing B from A, B, C stores C in A's NextDevice. The caller
    // holds io.lock.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice)
        if (*link == device) {
            *link = device->NextDevice;
            device->NextDevice = nullptr;
            return;
        }
}

}  // namespace

POBJECT_TYPE const DeviceObjectType = const_cast<POBJECT_TYPE>(&DeviceType);

void ReportDeviceInvalid(PDEVICE_OBJECT device, const char* routine)
{
    ReportFinding("device-invalid", std::string(routine) + " with " + Hex(device) +
                                        (IsDeadObject(device) ? ", a device object already deleted, from "
                                                              : ", not a device object, from ") +
                                        DescribeCaller());
}

// Takes no reference: the result stays good after the lock is dropped only while something else
// keeps the stack alive.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard<ShortLock> guard(Io().stackLock);
    return TopLocked(device);
}

PDEVICE_OBJECT ReferenceTopOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard<ShortLock> guard(Io().stackLock);
    PDEVICE_OBJECT top = TopLocked(device);
    // The reference is taken before the lock goes. IoDeleteDevice cuts the links under this lock
    // before it drops the creation reference, so a device reached through a link here still has
    // that reference.
    ReferenceObject(top);
    return top;
}

// Saves the reference when the top is the device itself or the one in held, both of which the
// caller is expected to keep alive. The caller drops a reference only if *referenced came back
// true.
PDEVICE_OBJECT ReferenceTopOfStack(PDEVICE_OBJECT device, PDEVICE_OBJECT held, bool* referenced)
{
    std::lock_guard<ShortLock> guard(Io().stackLock);
    PDEVICE_OBJECT top = TopLocked(device);
    *referenced = top != device && top != held;
    if (*referenced)
        ReferenceObject(top);
    return top;
}

PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVOBJ_EXTENSION rec = DeviceRecord(device);
    return rec ? rec->attachedTo : nullptr;
}

bool IsDeletePending(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVOBJ_EXTENSION rec = DeviceRecord(device);
    return rec && rec->deleted;
}

// The caller holds io.lock, which guards both the driver list and the device lists. Deleted
// devices are off their driver's list, so their names are no longer found even while references
// keep the objects in memory.
PDEVICE_OBJECT FindNamedDeviceLocked(std::u16string_view name, bool caseInsensitive)
{
    IoState& io = Io();
    std::u16string wanted = caseInsensitive ? Upper(name) : std::u16string(name);
    for (DriverRecord* driver : io.drivers)
        for (PDEVICE_OBJECT d = driver->body->object.DeviceObject; d; d = d->NextDevice) {
            PDEVOBJ_EXTENSION rec = DeviceRecord(d);
            if (!rec->name.empty() && (caseInsensitive ? Upper(rec->name) : rec->name) == wanted)
                return d;
        }
    return nullptr;
}

PDEVICE_OBJECT FindNamedDevice(std::u16string_view name, bool caseInsensitive)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    return FindNamedDeviceLocked(name, caseInsensitive);
}

void SetDeviceInstancePath(PDEVICE_OBJECT pdo, std::u16string instancePath)
{
    if (!DeviceValid(pdo, "SetDeviceInstancePath"))
        return;
    std::lock_guard<std::mutex> guard(Io().lock);
    DeviceRecord(pdo)->instancePath = std::move(instancePath);
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
}

// Returns a copy made under the lock, so a later SetDeviceInstancePath cannot change it in the
// caller's hands. Empty when there is no device record.
std::u16string DeviceInstancePath(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVOBJ_EXTENSION rec = DeviceRecord(pdo);
    return rec ? rec->instancePath : std::u16string();
}

void SetDeviceHardwareIds(PDEVICE_OBJECT pdo, std::vector<std::u16string> hardwareIds)
{
    if (!DeviceValid(pdo, "SetDeviceHardwareIds"))
        return;
    std::lock_guard<std::mutex> guard(Io().lock);
    DeviceRecord(pdo)->hardwareIds = std::move(hardwareIds);
}

std::vector<std::u16string> DeviceHardwareIds(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVOBJ_EXTENSION rec = DeviceRecord(pdo);
    return rec ? rec->hardwareIds : std::vector<std::u16string>();
}

namespace {

}  // namespace

NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    DriverRecord* rec = RecordOf(driver);
    if (!rec || !DeviceValid(pdo, "CallAddDevice"))
        return STATUS_INVALID_PARAMETER;
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (!addDevice) {
        ReportFinding("not-implemented", "driver '" + DriverName(driver) + "' has no AddDevice routine");
        return STATUS_NOT_IMPLEMENTED;
    }
    RequireIrqlExactly(PASSIVE_LEVEL, "AddDevice");
    verifier::OnAddDevice(driver);
    // The devices the driver had before the call, so that the new ones can be told apart
    // afterwards. With A before and B, A after, the verifier hears of B alone. The lock is let go
    // in between because AddDevice normally calls IoCreateDevice, which takes it.
    std::vector<PDEVICE_OBJECT> before;
    {
        std::lock_guard<std::mutex> guard(Io().lock);
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
            before.push_back(d);
    }
    NTSTATUS status;
    {
        DriverScope scope(rec->identity);
        status = addDevice(driver, pdo);
    }
    std::lock_guard<std::mutex> guard(Io().lock);
    // Runs whatever status AddDevice returned, so devices left by a failed call are reported to
    // the verifier too.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
        if (std::find(before.begin(), before.end(), d) == before.end())
            verifier::OnDeviceAdded(driver, d);
    return status;
}

}  // namespace standin::io

using namespace standin;
using namespace standin::io;

extern "C" {

NTSTATUS NTAPI (IoCreateDevice)(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
    BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "IoCreateDevice");
    DriverRecord* owner = RecordOf(DriverObject);
    if (!owner) {
        ReportFinding("driver-invalid", "IoCreateDevice with " + Hex(DriverObject) +
                                            ", not a driver object, from " + DescribeCaller());
        return STATUS_INVALID_PARAMETER;
    }
    // A null name and an empty one are treated alike: the device is created unnamed.
    std::u16string name = DeviceName ? ToU16(DeviceName) : std::u16string();
    if (DeviceName && !name.empty() && !ValidName(name))
        return STATUS_OBJECT_NAME_INVALID;
    // Comes after the parameter checks and before anything is allocated or linked, so an injected
    // failure leaves nothing to undo.
    if (InjectFault("IoCreateDevice", TakeCallSite(__builtin_return_address(0))))
        return STATUS_INSUFFICIENT_RESOURCES;

    IoState& io = Io();
    // Held from the name check until the device is on the driver's list; otherwise two callers
    // could both find the same name free. The check ignores case, so "\Device\Foo" collides with
    // "\device\foo".
    std::lock_guard<std::mutex> guard(io.lock);
    if (!name.empty() && FindNamedDeviceLocked(name, true))
        return STATUS_OBJECT_NAME_COLLISION;
    auto* body = static_cast<DeviceBody*>(CreateObject(DeviceObjectType, ExtensionOffset + DeviceExtensionSize));
    if (!body)
        return STATUS_INSUFFICIENT_RESOURCES;
    new (&body->record) DEVOBJ_EXTENSION();
    PDEVICE_OBJECT device = &body->object;
    body->record.device = device;
    body->record.name = name;
    device->Type = IoTypeDevice;
    // Counts the public structure and the driver's extension, not the private record that lies
    // between them.
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<char*>(body) + ExtensionOffset : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one stack location; IoAttachDeviceToDeviceStack raises this when
    // it is put on a stack.
    device->StackSize = 1;
    device->DeviceObjectExtension = &body->record;
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    // Counted down in DeleteDeviceObject, not in IoDeleteDevice, so a deleted device that is still
    // referenced keeps its driver object alive.
    owner->liveDevices++;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "IoDeleteDevice");
    if (!DeviceValid(DeviceObject, "IoDeleteDevice"))
        return;
    IoState& io = Io();
    {
        std::lock_guard<std::mutex> guard(io.lock);
        PDEVOBJ_EXTENSION rec = DeviceRecord(DeviceObject);
        // A refusal by the verifier leaves the device as it was: still linked, not marked, and
        // with its creation reference.
        if (!verifier::OnDeleteDevice(DeviceObject))
            return;
        // Still attached is a finding; the links are then cut so the rest of the stack stays sound.
        if (rec->attachedTo) {
            // The order is io.lock first, then stackLock, as in the attach and detach routines;
            // taking them the other way round could deadlock.
            std::lock_guard<ShortLock> links(io.stackLock);
            if (rec->attachedTo->AttachedDevice == DeviceObject)
                rec->attachedTo->AttachedDevice = nullptr;
            rec->attachedTo = nullptr;
        }
        if (PDEVICE_OBJECT upper = DeviceObject->AttachedDevice) {
            std::lock_guard<ShortLock> links(io.stackLock);
            DeviceRecord(upper)->attachedTo = nullptr;
            DeviceObject->AttachedDevice = nullptr;
        }
        // Must be set before the reference is dropped below, because KeepUndeletedDevice reads it
        // when the last one goes.
        __atomic_store_n(&rec->deleted, true, __ATOMIC_RELEASE);     // read without the lock by IofCallDriver
        UnlinkFromDriver(DeviceObject);
        // Interface records hold a plain pointer to the device, so it is cleared before the memory
        // can go. The records themselves stay, disabled.
        for (InterfaceRecord& i : io.interfaces)
            if (i.pdo == DeviceObject) {
                i.pdo = nullptr;
                i.enabled = false;
            }
    }
    // Outside the lock: if this is the last reference, DeleteDeviceObject takes io.lock again, and
    // a std::mutex cannot be locked twice by one thread.
    ObfDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    if (!DeviceValid(SourceDevice, "IoAttachDeviceToDeviceStack") ||
        !DeviceValid(TargetDevice, "IoAttachDeviceToDeviceStack"))
        return nullptr;
    std::lock_guard<std::mutex> guard(Io().lock);
    // The source goes on top of the whole stack, not directly on the target. If F is already
    // attached to T, attaching S to T links S to F and returns F, the device S must send its
    // requests to.
    PDEVICE_OBJECT top = TopLocked(TargetDevice);
    if (DeviceRecord(TargetDevice)->deleted) {
        verifier::OnAttachToDeleted(SourceDevice, TargetDevice);
        return nullptr;
    }
    if (DeviceRecord(top)->deleted)
        return nullptr;             // the stack is going: refused, as the caller could not know
    PDEVOBJ_EXTENSION source = DeviceRecord(SourceDevice);
    if (!verifier::OnAttachDevice(SourceDevice))
        return nullptr;
    {
        std::lock_guard<ShortLock> links(Io().stackLock);
        top->AttachedDevice = SourceDevice;
        source->attachedTo = top;
    }
    // One location more than the device below: over a top with StackSize 2, the source gets 3.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    // Takes over the stricter requirement of the two, so a buffer that suits the new top also
    // suits the device below it.
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// The argument is the lower device, the one IoAttachDeviceToDeviceStack returned, and what is cut
// off is the device above it. The upper device keeps its StackSize and alignment.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    if (!DeviceValid(TargetDevice, "IoDetachDevice"))
        return;
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!verifier::OnDetachDevice(TargetDevice))
        return;
    std::lock_guard<ShortLock> links(Io().stackLock);
    TargetDevice->AttachedDevice = nullptr;
    DeviceRecord(upper)->attachedTo = nullptr;
}

// The caller owns the reference and must drop it with ObDereferenceObject; until then the top's
// memory stays, even if IoDeleteDevice is called on it.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    if (!DeviceValid(DeviceObject, "IoGetAttachedDeviceReference"))
        return nullptr;
    std::lock_guard<std::mutex> guard(Io().lock);
    PDEVICE_OBJECT top = TopLocked(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

}  // extern "C"
