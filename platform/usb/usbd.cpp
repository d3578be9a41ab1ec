// usbd.cpp - the USBD library: descriptor parsing and select-configuration requests for USB
// client drivers, and the interface version.
//
// Configuration descriptors reach this code from devices and from user-mode programs, so every
// walk is bounded by wTotalLength and stops at the first descriptor that is empty (bLength 0) or
// that runs past the end: a malformed descriptor ends the search, it is never read beyond.
#include "usbint.h"

#include <platform/machine.h>

namespace standin::usb {

namespace {

// USBDI and USB versions (BCD) that USBD_GetUSBDIVersion reports, by platform: Windows XP ships
// USBDI 5.00 with USB 2.0 support, Windows 2000 USBDI 3.00 with USB 1.1.
constexpr ULONG kUsbdiVersionXp = 0x500;
constexpr ULONG kUsbVersionXp = 0x200;
constexpr ULONG kUsbdiVersion2000 = 0x300;
constexpr ULONG kUsbVersion2000 = 0x110;

// The alternate setting that USBD_CreateConfigurationRequest selects for every interface.
constexpr UCHAR kDefaultAlternateSetting = 0;

bool Matches(LONG criterion, UCHAR value)
{
    return criterion == -1 || criterion == static_cast<LONG>(value);
}

}  // namespace

DescriptorSpan ConfigurationSpan(PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    DescriptorSpan span{};
    if (configuration == nullptr) return span;
    // wTotalLength sits at bytes 2..3; a header shorter than that cannot even say its length.
    auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    span.begin = bytes;
    span.end = bytes + configuration->wTotalLength;
    return span;
}

const USB_COMMON_DESCRIPTOR* NextDescriptor(const DescriptorSpan& span, const UCHAR* at)
{
    if (at < span.begin || at >= span.end) return nullptr;
    if (span.end - at < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) return nullptr;
    auto* common = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(at);
    if (common->bLength == 0 || common->bLength > span.end - at) return nullptr;
    return common;
}

const USB_INTERFACE_DESCRIPTOR* FindInterface(const DescriptorSpan& span, const UCHAR* start,
                                              const InterfaceCriteria& criteria)
{
    const USB_COMMON_DESCRIPTOR* d;
    for (const UCHAR* at = start; (d = NextDescriptor(span, at)) != nullptr; at += d->bLength) {
        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) continue;
        // An interface descriptor too short to hold its fields is not one: skip it.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
        auto* id = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        if (Matches(criteria.number, id->bInterfaceNumber) &&
            Matches(criteria.alternateSetting, id->bAlternateSetting) &&
            Matches(criteria.cls, id->bInterfaceClass) &&
            Matches(criteria.subClass, id->bInterfaceSubClass) &&
            Matches(criteria.protocol, id->bInterfaceProtocol))
            return id;
    }
    return nullptr;
}

std::vector<const USB_INTERFACE_DESCRIPTOR*> DefaultInterfaces(const DescriptorSpan& span)
{
    std::vector<const USB_INTERFACE_DESCRIPTOR*> found;
    InterfaceCriteria criteria;
    criteria.alternateSetting = kDefaultAlternateSetting;
    const USB_INTERFACE_DESCRIPTOR* id;
    for (const UCHAR* at = span.begin; (id = FindInterface(span, at, criteria)) != nullptr;
         at = reinterpret_cast<const UCHAR*>(id) + id->bLength) {
        bool seen = false;
        for (auto* earlier : found) seen = seen || earlier->bInterfaceNumber == id->bInterfaceNumber;
        if (!seen) found.push_back(id);
    }
    return found;
}

std::vector<const USB_ENDPOINT_DESCRIPTOR*> InterfaceEndpoints(const DescriptorSpan& span,
                                                               const USB_INTERFACE_DESCRIPTOR* id)
{
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    const UCHAR* at = reinterpret_cast<const UCHAR*>(id) + id->bLength;
    const USB_COMMON_DESCRIPTOR* d;
    for (; (d = NextDescriptor(span, at)) != nullptr; at += d->bLength) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d));
    }
    return endpoints;
}

}  // namespace standin::usb

using namespace standin::usb;

extern "C" {

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol)
{
    DescriptorSpan span = ConfigurationSpan(ConfigurationDescriptor);
    InterfaceCriteria criteria{InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass,
                               InterfaceProtocol};
    return const_cast<PUSB_INTERFACE_DESCRIPTOR>(
        FindInterface(span, static_cast<const UCHAR*>(StartPosition), criteria));
}

PURB NTAPI USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                           PUSHORT Siz)
{
    if (Siz != nullptr) *Siz = 0;
    DescriptorSpan span = ConfigurationSpan(ConfigurationDescriptor);
    std::vector<const USB_INTERFACE_DESCRIPTOR*> interfaces = DefaultInterfaces(span);
    if (interfaces.empty()) return nullptr;

    // The request's size must fit Hdr.Length, a USHORT; a descriptor that asks for more (up to
    // 255 endpoints per interface) is refused rather than cut.
    size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (auto* id : interfaces) size += GET_USBD_INTERFACE_SIZE(id->bNumEndpoints);
    if (size > 0xFFFF) return nullptr;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (urb == nullptr) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* entry = &urb->UrbSelectConfiguration.Interface;
    for (auto* id : interfaces) {
        entry->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(id->bNumEndpoints));
        entry->InterfaceNumber = id->bInterfaceNumber;
        entry->AlternateSetting = kDefaultAlternateSetting;
        entry->NumberOfPipes = id->bNumEndpoints;
        for (ULONG i = 0; i < entry->NumberOfPipes; ++i)
            entry->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) +
                                                              entry->Length);
    }
    if (Siz != nullptr) *Siz = static_cast<USHORT>(size);
    return urb;
}

VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    if (VersionInformation == nullptr) return;
    bool xp = standin::Machine::Current().Options().os == standin::OsVersion::WindowsXP;
    VersionInformation->USBDI_Version = xp ? kUsbdiVersionXp : kUsbdiVersion2000;
    VersionInformation->Supported_USB_Version = xp ? kUsbVersionXp : kUsbVersion2000;
}

}  // extern "C"
