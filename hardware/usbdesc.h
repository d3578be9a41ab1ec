// usbdesc.h - USB descriptors as the wire carries them, and a small builder of byte vectors.
//
// A simulated device keeps its descriptors as constant byte tables built once at construction;
// the builder makes variants (an extra interface, a descriptor out of the usual order) one line
// each.  The wire records are packed, their 16-bit fields byte arrays (little-endian on the wire
// whatever the host), their sizes checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hw {

using Bytes = std::vector<uint8_t>;

#pragma pack(push, 1)
// Device descriptor (USB 2.0, table 9-8).
struct DeviceDescriptorWire {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bcdUSB[2];
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint8_t idVendor[2];
    uint8_t idProduct[2];
    uint8_t bcdDevice[2];
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

// Device qualifier descriptor (USB 2.0, table 9-9): what the device would be at the other speed.
struct DeviceQualifierWire {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bcdUSB[2];
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint8_t bNumConfigurations;
    uint8_t bReserved;
};

// Configuration descriptor header (USB 2.0, table 9-10).
struct ConfigurationDescriptorWire {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t wTotalLength[2];
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;          // units of 2 mA
};

// Interface descriptor (USB 2.0, table 9-12).
struct InterfaceDescriptorWire {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};

// Endpoint descriptor (USB 2.0, table 9-13).
struct EndpointDescriptorWire {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint8_t wMaxPacketSize[2];
    uint8_t bInterval;
};
#pragma pack(pop)

static_assert(sizeof(DeviceDescriptorWire) == 18, "USB 2.0 table 9-8");
static_assert(sizeof(DeviceQualifierWire) == 10, "USB 2.0 table 9-9");
static_assert(sizeof(ConfigurationDescriptorWire) == 9, "USB 2.0 table 9-10");
static_assert(sizeof(InterfaceDescriptorWire) == 9, "USB 2.0 table 9-12");
static_assert(sizeof(EndpointDescriptorWire) == 7, "USB 2.0 table 9-13");

// bmAttributes of a configuration (USB 2.0, table 9-10): bit 7 is reserved and must be one.
inline constexpr uint8_t kConfigAttrReserved     = 0x80;
inline constexpr uint8_t kConfigAttrSelfPowered  = 0x40;
inline constexpr uint8_t kConfigAttrRemoteWakeup = 0x20;

// Language ID of US English, the one language of the simulated devices' strings.
inline constexpr uint16_t kLangIdEnglishUs = 0x0409;

// Little-endian 16-bit fields of the wire records.
inline void PutLe16(uint8_t* field, uint16_t value)
{
    field[0] = static_cast<uint8_t>(value & 0xFF);
    field[1] = static_cast<uint8_t>(value >> 8);
}
inline uint16_t GetLe16(const uint8_t* field)
{
    return static_cast<uint16_t>(field[0] | (field[1] << 8));
}

// The logical content of a device descriptor; lengths and types are filled in by the builder.
struct DeviceFields {
    uint16_t bcdUSB = 0x0200;
    uint8_t  deviceClass = 0;       // 0: each interface names its own class
    uint8_t  deviceSubClass = 0;
    uint8_t  deviceProtocol = 0;
    uint8_t  maxPacketSize0 = 64;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t  iManufacturer = 0;
    uint8_t  iProduct = 0;
    uint8_t  iSerialNumber = 0;
    uint8_t  numConfigurations = 1;
};

Bytes BuildDeviceDescriptor(const DeviceFields& fields);
// The qualifier of a high-speed device: its device descriptor's class fields at the other speed.
Bytes BuildDeviceQualifier(const DeviceFields& fields);
// String descriptor of an ASCII text, UTF-16LE on the wire; at most 126 characters fit.
Bytes BuildStringDescriptor(std::string_view ascii);
// String descriptor 0: the table of supported language IDs.
Bytes BuildLanguageTable(const std::vector<uint16_t>& languageIds);

// Builds one configuration descriptor with everything behind it, in the order of the calls.
// Endpoint() counts into the bNumEndpoints of the interface added last; Build() fills in
// wTotalLength and bNumInterfaces (the number of distinct interface numbers).
class ConfigurationBuilder {
public:
    ConfigurationBuilder(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower2mA,
                         uint8_t iConfiguration = 0);
    ConfigurationBuilder& Interface(uint8_t number, uint8_t alternateSetting, uint8_t cls,
                                    uint8_t subClass, uint8_t protocol, uint8_t iInterface = 0);
    ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                   uint8_t interval);
    // A class-specific or otherwise unusual descriptor, appended byte for byte.
    ConfigurationBuilder& Raw(const Bytes& descriptor);
    Bytes Build() const;

private:
    Bytes  bytes_;                      // header first, then every descriptor in call order
    size_t lastInterface_ = SIZE_MAX;   // offset of the interface descriptor added last
    std::vector<uint8_t> interfaceNumbers_;
};

}  // namespace hw
