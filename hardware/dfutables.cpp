// dfutables.cpp - the descriptor tables of the simulated DFU device, per personality and layout.
#include "dfudevice.h"

namespace hw {

namespace {

// Builds the descriptor tables that the simulated device answers from: a device descriptor, one
// configuration, the strings and, at high speed, a qualifier. BuildDfuTables takes the mode and
// picks the product ID, the product string and one of two configuration builders. Both builders
// put DFU interfaces together through the same helpers, which get their functional descriptor from
// BuildDfuFunctionalDescriptor. DfuInterfaceNumber answers from the same constants and layout flag
// as the builders, so a change to the interface numbering must be made in both places.
constexpr uint8_t  kConfigurationValue = 1;
constexpr uint8_t  kMaxPower2mA = 50;                   // 100 mA, bus powered
constexpr uint8_t  kVendorSpecificClass = 0xFF;
constexpr uint16_t kFullSpeedBulkPacket = 64;           // USB 2.0, 5.8.3
constexpr uint16_t kHighSpeedBulkPacket = 512;
constexpr uint16_t kInterruptPacket = 8;
constexpr uint8_t  kInterruptIntervalFullSpeed = 10;    // frames (ms)
constexpr uint8_t  kInterruptIntervalHighSpeed = 7;     // 2^(7-1) microframes = 8 ms

// The endpoints of the bulk option, when they are on the interface being built.
void AddBulkEndpoints(ConfigurationBuilder& builder, UsbSpeed speed)
{
    // A high-speed bulk endpoint must declare exactly 512 bytes, while 64 is the full-speed
    // maximum, so the size has to follow the speed.
    const uint16_t packet = speed == UsbSpeed::High ? kHighSpeedBulkPacket : kFullSpeedBulkPacket;
    builder.Endpoint(kDfuBulkInEndpoint, kEndpointTypeBulk, packet, 0);
    builder.Endpoint(kDfuBulkOutEndpoint, kEndpointTypeBulk, packet, 0);
}

// The primary DFU interface: its descriptor, its functional descriptor, and its endpoints
// after the functional descriptor, or before it in the endpoint-before-functional layout.
void AddDfuInterface(ConfigurationBuilder& builder, const DfuDeviceConfig& config, uint8_t number,
                     uint8_t protocol, bool withBulk)
{
    // The interface descriptor has to come first, because a reader such as
    // StandardDevice::ParseLayout gives each endpoint to the interface descriptor before it.
    builder.Interface(number, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, protocol, kStringDfuInterface);
    const Bytes functional = BuildDfuFunctionalDescriptor(config.attributes, config.detachTimeoutMs,
                                                          config.transferSize, config.bcdDfu,
                                                          config.layout.dfu10Functional);
    // This layout needs an endpoint to put in front of the functional descriptor. Without the bulk
    // pair an interrupt endpoint takes that place, whereas the usual order without bulk has no
    // endpoint at all.
    if (config.layout.endpointBeforeFunctional) {
        if (withBulk) {
            AddBulkEndpoints(builder, config.speed);
        } else {
            builder.Endpoint(kDfuInterruptEndpoint, kEndpointTypeInterrupt, kInterruptPacket,
                             config.speed == UsbSpeed::High ? kInterruptIntervalHighSpeed
                                                            : kInterruptIntervalFullSpeed);
        }
        builder.Raw(functional);
        return;
    }
    builder.Raw(functional);
    if (withBulk)
        AddBulkEndpoints(builder, config.speed);
}

// Adds a DFU interface without endpoints. Attributes, detach timeout and transfer size come from
// the kSecondDfu constants, so the two interfaces can differ in them; only the DFU version and the
// descriptor form follow the config.
void AddSecondDfuInterface(ConfigurationBuilder& builder, const DfuDeviceConfig& config,
                           uint8_t number, uint8_t protocol)
{
    builder.Interface(number, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, protocol, kStringDfuInterface);
    builder.Raw(BuildDfuFunctionalDescriptor(kSecondDfuAttributes, kSecondDfuDetachTimeoutMs,
                                             kSecondDfuTransferSize, config.bcdDfu,
                                             config.layout.dfu10Functional));
}

// The application interface is present in every layout and owns the bulk endpoints here. The DFU
// interface is therefore built with withBulk false, or the same endpoint addresses would appear in
// two interfaces.
Bytes BuildRuntimeConfiguration(const DfuDeviceConfig& config)
{
    ConfigurationBuilder builder(kConfigurationValue, 0, kMaxPower2mA);
    builder.Interface(kAppInterfaceNumber, 0, kVendorSpecificClass, 0, 0, kStringAppInterface);
    if (config.bulk)
        AddBulkEndpoints(builder, config.speed);
    // The second DFU interface depends on the first: twoDfuInterfaces has no effect when
    // noDfuInterface is set.
    if (!config.layout.noDfuInterface) {
        AddDfuInterface(builder, config, kRuntimeDfuInterfaceNumber, DFU_PROTOCOL_RUNTIME, false);
        if (config.layout.twoDfuInterfaces)
            AddSecondDfuInterface(builder, config, kRuntimeDfuInterfaceNumber + 1, DFU_PROTOCOL_RUNTIME);
    }
    return builder.Build();
}

// In DFU mode the DFU interface takes the place of the application interface, and the bulk
// endpoints move to it.
Bytes BuildDfuModeConfiguration(const DfuDeviceConfig& config)
{
    ConfigurationBuilder builder(kConfigurationValue, 0, kMaxPower2mA);
    // A configuration without DFU still carries one interface, of the vendor-specific class, under
    // the number the DFU interface would have had.
    if (config.layout.noDfuInterface) {
        builder.Interface(kDfuModeInterfaceNumber, 0, kVendorSpecificClass, 0, 0, kStringAppInterface);
        if (config.bulk)
            AddBulkEndpoints(builder, config.speed);
        return builder.Build();
    }
    AddDfuInterface(builder, config, kDfuModeInterfaceNumber, DFU_PROTOCOL_DFU_MODE, config.bulk);
    if (config.layout.twoDfuInterfaces)
        AddSecondDfuInterface(builder, config, kDfuModeInterfaceNumber + 1, DFU_PROTOCOL_DFU_MODE);
    return builder.Build();
}

}  // namespace

// Fills the full structure and then cuts it to bLength. The DFU 1.0 form has no bcdDFUVersion,
// which is the last field, so with dfu10 set the version written here is dropped by the copy.
Bytes BuildDfuFunctionalDescriptor(uint8_t attributes, uint16_t detachTimeoutMs,
                                   uint16_t transferSize, uint16_t bcdDfu, bool dfu10)
{
    DFU_FUNCTIONAL_DESCRIPTOR_WIRE f{};
    f.bLength = dfu10 ? DFU_FUNCTIONAL_DESCRIPTOR_SIZE_1_0 : DFU_FUNCTIONAL_DESCRIPTOR_SIZE;
    f.bDescriptorType = DFU_FUNCTIONAL_DESCRIPTOR_TYPE;
    f.bmAttributes = attributes;
    PutLe16(f.wDetachTimeOut, detachTimeoutMs);
    PutLe16(f.wTransferSize, transferSize);
    PutLe16(f.bcdDFUVersion, bcdDfu);
    const auto* first = reinterpret_cast<const uint8_t*>(&f);
    return Bytes(first, first + f.bLength);
}

DeviceTables BuildDfuTables(const DfuDeviceConfig& config, DfuMode mode)
{
    DeviceFields fields;
    fields.vendorId = config.vendorId;
    // The product ID, product string and configuration depend on the mode; vendor ID, bcdDevice
    // and serial stay the same across a mode change.
    fields.productId = mode == DfuMode::Runtime ? config.runtimeProductId : config.dfuProductId;
    fields.bcdDevice = config.bcdDevice;
    fields.iManufacturer = kStringManufacturer;
    fields.iProduct = kStringProduct;
    fields.iSerialNumber = kStringSerial;

    DeviceTables tables;
    tables.device = BuildDeviceDescriptor(fields);
    tables.configuration = mode == DfuMode::Runtime ? BuildRuntimeConfiguration(config)
                                                    : BuildDfuModeConfiguration(config);
    // At full speed the qualifier stays empty, which makes StandardDevice::GetDescriptor stall
    // requests for the qualifier and the other-speed configuration.
    if (config.speed == UsbSpeed::High)
        tables.qualifier = BuildDeviceQualifier(fields);
    // The assignments below index without a bounds check, so kStringAppInterface must remain the
    // highest string index. A slot left unassigned would stay empty, and GetDescriptor stalls on
    // it.
    tables.strings.resize(kStringAppInterface + 1);
    tables.strings[0] = BuildLanguageTable({kLangIdEnglishUs});
    tables.strings[kStringManufacturer] = BuildStringDescriptor("Simulated Hardware");
    tables.strings[kStringProduct] = BuildStringDescriptor(mode == DfuMode::Runtime
        ? "Simulated DFU device" : "Simulated DFU device (DFU mode)");
    tables.strings[kStringSerial] = BuildStringDescriptor(config.serial);
    tables.strings[kStringDfuInterface] = BuildStringDescriptor("DFU");
    tables.strings[kStringAppInterface] = BuildStringDescriptor("Application");
    tables.serial = config.serial;
    return tables;
}

// With two DFU interfaces this gives the number of the first one; the second is always one higher.
std::optional<uint8_t> DfuInterfaceNumber(const DfuDeviceConfig& config, DfuMode mode)
{
    if (config.layout.noDfuInterface)
        return std::nullopt;
    return mode == DfuMode::Runtime ? kRuntimeDfuInterfaceNumber : kDfuModeInterfaceNumber;
}

}  // namespace hw
