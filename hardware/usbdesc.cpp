// usbdesc.cpp - building descriptor byte tables.
#include "usbdesc.h"

#include <platform/usbdevice.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace hw {

namespace {

// A string descriptor's bLength is one byte: 2 header bytes + 2 per UTF-16 unit <= 255.
constexpr size_t kMaxStringCharacters = (255 - 2) / 2;

// Copies the record's memory as it stands, so Wire must be one of the packed, byte-only structs:
// padding or a native 16-bit field would put the host's layout into the table.
template <class Wire> void Append(Bytes& out, const Wire& record)
{
    const auto* first = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), first, first + sizeof(record));
}

}  // namespace

Bytes BuildDeviceDescriptor(const DeviceFields& fields)
{
    DeviceDescriptorWire d{};
    d.bLength = sizeof(d);
    d.bDescriptorType = kDescriptorDevice;
    PutLe16(d.bcdUSB, fields.bcdUSB);
    d.bDeviceClass = fields.deviceClass;
    d.bDeviceSubClass = fields.deviceSubClass;
    d.bDeviceProtocol = fields.deviceProtocol;
    d.bMaxPacketSize0 = fields.maxPacketSize0;
    PutLe16(d.idVendor, fields.vendorId);
    PutLe16(d.idProduct, fields.productId);
    PutLe16(d.bcdDevice, fields.bcdDevice);
    d.iManufacturer = fields.iManufacturer;
    d.iProduct = fields.iProduct;
    d.iSerialNumber = fields.iSerialNumber;
    d.bNumConfigurations = fields.numConfigurations;
    Bytes out;
    Append(out, d);
    return out;
}

Bytes BuildDeviceQualifier(const DeviceFields& fields)
{
    // The braces zero the whole record, and bReserved relies on that because no line below sets
    // it.
    DeviceQualifierWire q{};
    q.bLength = sizeof(q);
    q.bDescriptorType = kDescriptorDeviceQualifier;
    PutLe16(q.bcdUSB, fields.bcdUSB);
    q.bDeviceClass = fields.deviceClass;
    q.bDeviceSubClass = fields.deviceSubClass;
    q.bDeviceProtocol = fields.deviceProtocol;
    q.bMaxPacketSize0 = fields.maxPacketSize0;
    q.bNumConfigurations = fields.numConfigurations;
    Bytes out;
    Append(out, q);
    return out;
}

Bytes BuildStringDescriptor(std::string_view ascii)
{
    // The limit keeps bLength within its byte: 126 characters give 2 + 2 * 126 = 254, while 127
    // would give 256, which the cast below would cut to 0.
    if (ascii.size() > kMaxStringCharacters)
        throw std::invalid_argument("string descriptor text longer than 126 characters");
    Bytes out;
    out.push_back(static_cast<uint8_t>(2 + 2 * ascii.size()));
    out.push_back(kDescriptorString);
    for (char c : ascii) {
        // Each character becomes one UTF-16 unit, low byte first with a zero high byte, so "A" is
        // written as 41 00. A UTF-8 sequence would come out as one unit per byte.
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes BuildLanguageTable(const std::vector<uint16_t>& languageIds)
{
    // A language ID takes two bytes like a character, so the same limit of 126 entries applies. An
    // empty list passes and yields just the two header bytes.
    if (languageIds.size() > kMaxStringCharacters)
        throw std::invalid_argument("language table too long");
    Bytes out;
    out.push_back(static_cast<uint8_t>(2 + 2 * languageIds.size()));
    out.push_back(kDescriptorString);
    for (uint16_t id : languageIds) {
        out.push_back(static_cast<uint8_t>(id & 0xFF));
        out.push_back(static_cast<uint8_t>(id >> 8));
    }
    return out;
}

// Writes the header at offset 0, where Build() later patches it. wTotalLength and bNumInterfaces
// stay zero until then, since neither is known yet.
ConfigurationBuilder::ConfigurationBuilder(uint8_t configurationValue, uint8_t attributes,
                                           uint8_t maxPower2mA, uint8_t iConfiguration)
{
    ConfigurationDescriptorWire c{};
    c.bLength = sizeof(c);
    c.bDescriptorType = kDescriptorConfiguration;
    c.bConfigurationValue = configurationValue;
    c.iConfiguration = iConfiguration;
    // The reserved bit is added here, so callers pass only the optional flags: 0x40 becomes 0xC0.
    c.bmAttributes = static_cast<uint8_t>(attributes | kConfigAttrReserved);
    c.bMaxPower = maxPower2mA;
    Append(bytes_, c);
}

ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternateSetting,
                                                      uint8_t cls, uint8_t subClass,
                                                      uint8_t protocol, uint8_t iInterface)
{
    InterfaceDescriptorWire i{};
    i.bLength = sizeof(i);
    i.bDescriptorType = kDescriptorInterface;
    i.bInterfaceNumber = number;
    i.bAlternateSetting = alternateSetting;
    i.bNumEndpoints = 0;
    i.bInterfaceClass = cls;
    i.bInterfaceSubClass = subClass;
    i.bInterfaceProtocol = protocol;
    i.iInterface = iInterface;
    // Taken before the append, so it is the offset of this descriptor's first byte, 9 for an
    // interface right after the header. An offset stays valid when bytes_ reallocates; a pointer
    // would not.
    lastInterface_ = bytes_.size();
    Append(bytes_, i);
    // Alternate settings repeat their interface's number and must count once: number 0 with
    // settings 0 and 1, then number 1, gives two entries.
    if (std::find(interfaceNumbers_.begin(), interfaceNumbers_.end(), number) == interfaceNumbers_.end())
        interfaceNumbers_.push_back(number);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t attributes,
                                                     uint16_t maxPacketSize, uint8_t interval)
{
    // SIZE_MAX means no interface has been added; without this check the index computed below
    // would wrap round.
    if (lastInterface_ == SIZE_MAX)
        throw std::logic_error("an endpoint descriptor needs an interface before it");
    EndpointDescriptorWire e{};
    e.bLength = sizeof(e);
    e.bDescriptorType = kDescriptorEndpoint;
    e.bEndpointAddress = address;
    e.bmAttributes = attributes;
    PutLe16(e.wMaxPacketSize, maxPacketSize);
    e.bInterval = interval;
    Append(bytes_, e);
    // Raises the count inside the interface descriptor already written. With that interface at
    // offset 9, this is byte 9 + 4 = 13, whatever Raw() descriptors were added in between.
    bytes_[lastInterface_ + offsetof(InterfaceDescriptorWire, bNumEndpoints)]++;
    return *this;
}

// The bytes are not parsed: an interface or endpoint descriptor passed here adds to wTotalLength
// but not to bNumInterfaces or bNumEndpoints.
ConfigurationBuilder& ConfigurationBuilder::Raw(const Bytes& descriptor)
{
    bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    return *this;
}

Bytes ConfigurationBuilder::Build() const
{
    if (bytes_.size() > UINT16_MAX)
        throw std::length_error("configuration descriptor longer than wTotalLength can say");
    // Patching a copy leaves the builder unchanged, so more descriptors can be added and Build()
    // called again.
    Bytes out = bytes_;
    PutLe16(out.data() + offsetof(ConfigurationDescriptorWire, wTotalLength),
            static_cast<uint16_t>(out.size()));
    out[offsetof(ConfigurationDescriptorWire, bNumInterfaces)] =
        static_cast<uint8_t>(interfaceNumbers_.size());
    return out;
}

}  // namespace hw
