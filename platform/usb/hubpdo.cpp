// hubpdo.cpp - what each PDO of the hub answers of Plug and Play, power and WMI, as a bus driver
// answers for the devices it enumerated: identities, capabilities, texts, its own relation, and
// its removal.
#include "usbint.h"

#include <cstdio>
#include <initializer_list>

namespace standin::usb {

namespace {

constexpr char16_t kGenericDescription[] = u"USB Device";
constexpr unsigned kHubNumber = 1;      // the one hub of the bus, for the location text
// QueryCapabilities demands this version of the caller's record, and DefaultCapabilities puts it
// into its own.
constexpr ULONG kCapabilitiesVersion = 1;

// Formats in narrow characters, then widens them one by one, so the result must be plain ASCII.
// Text beyond 63 characters is cut off. Arguments the format does not use are ignored, which is
// why b and c can default to 0.
std::u16string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Returns the status from the parameter, because the IRP may already be freed once
// IoCompleteRequest returns. IoStatus.Information is left alone, so a caller with an answer must
// store it first.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// With multi set, each string gets its own terminator: {A, B} becomes A\0B\0 before BusPoolString
// makes the pool copy. The receiver of the IRP frees that copy. If the allocation fails,
// Information is 0 and the request fails.
NTSTATUS CompleteWithString(PIRP irp, const std::vector<std::u16string>& strings, bool multi)
{
    std::u16string text;
    for (const auto& s : strings) {
        text += s;
        if (multi) text.push_back(u'\0');
    }
    PWCHAR answer = BusPoolString(text, kHubPoolTag);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
    return Complete(irp, answer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

// Compatible IDs from the class triple: the device's, when it names one; else its one
// interface's; a device of several interfaces is a composite device.
std::vector<std::u16string> CompatibleIds(const Attachment& a)
{
    const USB_DEVICE_DESCRIPTOR& dd = a.deviceDescriptor;
    auto triple = [](const char* prefix, unsigned cls, unsigned sub, unsigned proto) {
        std::string p(prefix);
        return std::vector<std::u16string>{
            Format((p + "_%02X&SubClass_%02X&Prot_%02X").c_str(), cls, sub, proto),
            Format((p + "_%02X&SubClass_%02X").c_str(), cls, sub),
            Format((p + "_%02X").c_str(), cls),
        };
    };
    // In USB a device class of 0 means that the interfaces carry the class, so only a nonzero one
    // is used here.
    if (dd.bDeviceClass != 0) return triple("USB\\Class", dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol);
    DescriptorSpan span{a.configuration.data(), a.configuration.data() + a.configuration.size()};
    auto interfaces = DefaultInterfaces(span);
    if (interfaces.size() == 1) {
        const USB_INTERFACE_DESCRIPTOR* id = interfaces.front();
        // The most specific ID comes first: class 8, subclass 6, protocol 0x50 gives
        // USB\Class_08&SubClass_06&Prot_50, then USB\Class_08&SubClass_06, then USB\Class_08.
        return triple("USB\\Class", id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol);
    }
    auto ids = triple("USB\\DevClass", 0, 0, 0);
    ids.push_back(u"USB\\COMPOSITE");
    return ids;
}

NTSTATUS QueryId(Attachment& a, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        return CompleteWithString(irp, {a.deviceId}, false);
    case BusQueryHardwareIDs:
        // The ID with the revision precedes the plain one, so the closer match ranks first;
        // bcdDevice 0x0110 adds &REV_0110.
        return CompleteWithString(irp, {a.deviceId + Format("&REV_%04X", a.deviceDescriptor.bcdDevice), a.deviceId},
                                  true);
    case BusQueryCompatibleIDs:
        return CompleteWithString(irp, CompatibleIds(a), true);
    case BusQueryInstanceID:
        return CompleteWithString(irp, {a.instanceId}, false);
    default:
        // An ID type not handled here keeps the status the request arrived with.
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS QueryCapabilities(Attachment& a, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr || caps->Version != kCapabilitiesVersion || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // The record is copied out under the port's lock, so the caller's buffer is written and the
    // IRP completed without holding it. A record set for the port replaces the default as a whole,
    // status included.
    UsbPortCapabilities answer;
    {
        std::lock_guard guard(a.port->lock);
        if (a.port->capabilities) answer = *a.port->capabilities;
        else answer.record = DefaultCapabilities(a);
    }
    if (NT_SUCCESS(answer.status)) {
        // The structure assignment overwrites the caller's Size and Version, so both are saved and
        // put back. With a failing status the caller's record stays untouched.
        USHORT size = caps->Size, version = caps->Version;
        *caps = answer.record;
        caps->Size = size;
        caps->Version = version;
    }
    return Complete(irp, answer.status);
}

NTSTATUS QueryDeviceText(Attachment& a, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription:
        return CompleteWithString(irp, {a.product.empty() ? std::u16string(kGenericDescription) : a.product}, false);
    case DeviceTextLocationInformation:
        return CompleteWithString(irp, {Format("Port_#%04u.Hub_#%04u", a.port->number, kHubNumber)}, false);
    default:
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS QueryTargetRelation(Attachment& a, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return Complete(irp, irp->IoStatus.Status);
    // Whoever receives the relations dereferences each object in them, so the PDO needs a
    // reference of its own for this answer.
    ObReferenceObject(a.pdo);
    PDEVICE_RELATIONS relations = RelationsBlock({a.pdo}, kHubPoolTag);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return Complete(irp, relations ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

// A removal deletes the PDO when its device has left the bus.  A device still present keeps its
// PDO (the manager may start a new stack on it) but loses its configuration.
NTSTATUS Remove(Attachment& a, PIRP irp)
{
    bool deleteNow;
    {
        std::lock_guard guard(a.port->lock);
        a.removed = true;
        // Decided and marked under the lock, so a second removal finds pdoDeleted set and does not
        // reap the PDO again.
        deleteNow = !a.present && !a.pdoDeleted;
        if (deleteNow) a.pdoDeleted = true;
        if (a.present) {
            // With the pipes gone, a handle from the old configuration no longer resolves, and a
            // transfer on it fails as an invalid pipe until a new configuration is selected.
            a.pipes.clear();
            a.configurationValue = 0;
            a.configurationHandle = nullptr;
        }
    }
    // The IRP is completed before Reap, while its PDO still exists; after Reap only the local
    // status is used.
    NTSTATUS status = Complete(irp, STATUS_SUCCESS);
    if (deleteNow) Reap(a, 0);
    return status;
}

}  // namespace

DEVICE_CAPABILITIES DefaultCapabilities(const Attachment& a)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = kCapabilitiesVersion;
    caps.Removable = 1;
    // True only when the instance ID is the serial number itself; an ID made from the port number
    // is not unique beyond this bus.
    caps.UniqueID = !a.serial.empty() && a.instanceId == a.serial;
    caps.SurpriseRemovalOK = 0;
    caps.Address = a.port->number;
    caps.UINumber = a.port->number;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers the three sleeping states, hibernation and shutdown, both ends included.
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps.DeviceState[s] = PowerDeviceD3;
    caps.SystemWake = PowerSystemUnspecified;
    caps.DeviceWake = PowerDeviceUnspecified;
    return caps;
}

// Each path completes the IRP exactly once: the helpers complete it themselves, while a case that
// breaks out of the switch reaches the shared success at the end.
NTSTATUS PdoPnp(Attachment& a, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The guard's scope ends with this case, so the lock is released before the IRP is
        // completed.
        std::lock_guard guard(a.port->lock);
        a.removed = false;
        break;
    }
    case IRP_MN_QUERY_ID:
        return QueryId(a, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(a, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return QueryDeviceText(a, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryTargetRelation(a, irp);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(a, irp);
    default:
        // What every bus driver succeeds for a child (the queries, cancellations and stops).
        if (!BusSucceedsForChild(stack->MinorFunction))
            return Complete(irp, irp->IoStatus.Status);
        break;
    }
    return Complete(irp, STATUS_SUCCESS);
}

// Power: the device follows the system's states without a wake capability of its own.
NTSTATUS PdoPower(Attachment&, PIRP irp)
{
    // Must come before the completion, while this driver still owns the IRP; the minor code is
    // read early for the same reason.
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    bool known = minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER;
    return Complete(irp, known ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
}

NTSTATUS PdoSystemControl(Attachment&, PIRP irp)
{
    // The PDO is the bottom of its stack, so there is no lower driver to pass the request to; it
    // ends here with its status unchanged.
    return Complete(irp, irp->IoStatus.Status);
}

}  // namespace standin::usb
