// The descriptor builder and the DFU device's tables, byte for byte: the layouts the driver's
// edge cases need must be exactly what the driver will parse.
#include "hosthelper.h"

#include "dfudevice.h"
#include "usbdesc.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using hw::Bytes;
using hwtest::Host;

// Joins the parts in the order given and adds nothing, so lengths and counts inside the parts must
// already be right.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pieces of the expected tables, written out as the wire carries them.
Bytes Header(uint16_t total, uint8_t interfaces)
{
    // The total goes low byte first: 36 becomes 0x24, 0x00. The rest is the same in each expected
    // table: configuration value 1, no string, bus powered (0x80) and 0x32, which is 50 units of 2
    // mA, or 100 mA.
    return {0x09, 0x02, uint8_t(total & 0xFF), uint8_t(total >> 8), interfaces, 0x01, 0x00, 0x80, 0x32};
}
// The alternate setting is fixed at 0. The endpoint count is taken as given, so a row must pass
// the number of endpoint descriptors it lists for that interface.
Bytes Iface(uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t str)
{
    return {0x09, 0x04, number, 0x00, endpoints, cls, sub, proto, str};
}
Bytes AppIface(uint8_t endpoints) { return Iface(0, endpoints, 0xFF, 0x00, 0x00, 0x05); }
// The rows pass protocol 1 for runtime mode and 2 for DFU mode, the values by which a host tells
// the two apart.
Bytes DfuIface(uint8_t number, uint8_t endpoints, uint8_t proto) { return Iface(number, endpoints, 0xFE, 0x01, proto, 0x04); }
// Two-byte fields are little-endian: 1000 is 0x03E8 and so E8 03, 1024 is 0x0400 and so 00 04, and
// version 0x0110 is 10 01.
const Bytes kFunctional = {0x09, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};  // 0x07, 1000 ms, 1024, 1.1
// The same fields without the two version bytes at the end, hence length 7.
const Bytes kFunctional10 = {0x07, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x04};
const Bytes kSecondFunctional = {0x09, 0x21, 0x02, 0xFA, 0x00, 0x40, 0x00, 0x10, 0x01};  // 0x02, 250 ms, 64
// Endpoint 0x81 is bulk IN and 0x02 bulk OUT, each with packets of 0x0040, or 64 bytes.
const Bytes kBulkFull = {0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
// The same pair with 0x0200, or 512 bytes, the packet size of bulk endpoints at high speed.
const Bytes kBulkHigh = {0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
const Bytes kInterrupt = {0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0A};

Bytes Config(std::initializer_list<Bytes> body, uint8_t interfaces)
{
    // The body is joined first because the header carries the total, its own 9 bytes included. For
    // runtime_standard the body is 3 * 9 = 27 bytes, so the total is 36. The interface count is
    // the row's own statement, not derived from the body.
    const Bytes rest = Concat(body);
    return Concat({Header(static_cast<uint16_t>(9 + rest.size()), interfaces), rest});
}

TEST(Descriptors, DeviceDescriptorOfTheDefaultDevice)
{
    const hw::DeviceTables runtime = hw::BuildDfuTables(hw::DfuDeviceConfig{}, hw::DfuMode::Runtime);
    // Bytes 8 to 11 hold the vendor and product IDs low byte first, so product 0xD0F0 appears as
    // F0 D0.
    EXPECT_EQ(runtime.device, (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x66, 0x66,
                                     0xF0, 0xD0, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01}));
    const hw::DeviceTables dfu = hw::BuildDfuTables(hw::DfuDeviceConfig{}, hw::DfuMode::Dfu);
    EXPECT_EQ(dfu.device[10], 0xF1);    // idProduct of the DFU personality
    EXPECT_EQ(dfu.device[11], 0xD0);
    EXPECT_TRUE(runtime.qualifier.empty()) << "a full-speed-only device has no qualifier";
}

TEST(Descriptors, StringsOfTheDefaultDevice)
{
    const hw::DeviceTables t = hw::BuildDfuTables(hw::DfuDeviceConfig{}, hw::DfuMode::Runtime);
    EXPECT_EQ(t.strings[0], (Bytes{0x04, 0x03, 0x09, 0x04}));
    // The first byte counts the two header bytes and two for each UTF-16 character: 2 + 7 * 2 =
    // 16, or 0x10.
    EXPECT_EQ(t.strings[hw::kStringSerial], (Bytes{0x10, 0x03, 'S', 0, 'I', 0, 'M', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
    EXPECT_EQ(t.serial, "SIM0001");
}

struct LayoutCase {
    const char* label;
    // Adjusts a default configuration; nullptr leaves it as it is.
    std::function<void(hw::DfuDeviceConfig&)> change;
    hw::DfuMode mode;
    Bytes expected;
};

// gtest names a failing row by its label.
void PrintTo(const LayoutCase& row, std::ostream* os) { *os << row.label; }

class DfuLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DfuLayouts, ConfigurationBytes)
{
    const LayoutCase& c = GetParam();
    hw::DfuDeviceConfig config;
    // A row built with nullptr holds an empty std::function, and calling that would throw.
    if (c.change)
        c.change(config);
    const hw::DeviceTables tables = hw::BuildDfuTables(config, c.mode);
    EXPECT_EQ(tables.configuration, c.expected);

    // The same bytes reach a host through GET_DESCRIPTOR.
    config.startMode = c.mode;
    // The device is built only now, when both the row's change and its mode are in the
    // configuration; otherwise the host would read the tables of another mode.
    hw::DfuDevice device(config);
    Host host(device);
    EXPECT_EQ(host.Configuration(), c.expected);
}

// The order of descriptors within a row is part of what is tested. Interface numbers shift with
// the mode: two DFU interfaces are 1 and 2 at runtime, behind the application's 0, but 0 and 1 in
// DFU mode. In the last rows 8192 is 0x2000, so 00 20, and attributes 0x0F add bit 3 to the
// default 0x07.
const LayoutCase kLayoutCases[] = {
    { "runtime_standard", nullptr, hw::DfuMode::Runtime,
      Config({AppIface(0), DfuIface(1, 0, 1), kFunctional}, 2) },
    { "dfu_standard", nullptr, hw::DfuMode::Dfu,
      Config({DfuIface(0, 0, 2), kFunctional}, 1) },
    // Bulk endpoints sit on the first interface in runtime mode (the driver keeps its pipes)...
    { "runtime_bulk", [](auto& c) { c.bulk = true; }, hw::DfuMode::Runtime,
      Config({AppIface(2), kBulkFull, DfuIface(1, 0, 1), kFunctional}, 2) },
    // ...and behind the functional descriptor in DFU mode.
    { "dfu_bulk", [](auto& c) { c.bulk = true; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 2, 2), kFunctional, kBulkFull}, 1) },
    { "dfu_bulk_high_speed", [](auto& c) { c.bulk = true; c.speed = hw::UsbSpeed::High; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 2, 2), kFunctional, kBulkHigh}, 1) },
    { "runtime_two_dfu", [](auto& c) { c.layout.twoDfuInterfaces = true; }, hw::DfuMode::Runtime,
      Config({AppIface(0), DfuIface(1, 0, 1), kFunctional, DfuIface(2, 0, 1), kSecondFunctional}, 3) },
    { "dfu_two_dfu", [](auto& c) { c.layout.twoDfuInterfaces = true; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 0, 2), kFunctional, DfuIface(1, 0, 2), kSecondFunctional}, 2) },
    // DFU 1.0: 7 bytes; as the last descriptor fewer than 9 bytes remain behind the interface.
    { "runtime_dfu10", [](auto& c) { c.layout.dfu10Functional = true; }, hw::DfuMode::Runtime,
      Config({AppIface(0), DfuIface(1, 0, 1), kFunctional10}, 2) },
    { "dfu_dfu10_bulk", [](auto& c) { c.layout.dfu10Functional = true; c.bulk = true; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 2, 2), kFunctional10, kBulkFull}, 1) },
    { "runtime_endpoint_first", [](auto& c) { c.layout.endpointBeforeFunctional = true; }, hw::DfuMode::Runtime,
      Config({AppIface(0), DfuIface(1, 1, 1), kInterrupt, kFunctional}, 2) },
    { "dfu_endpoint_first_bulk", [](auto& c) { c.layout.endpointBeforeFunctional = true; c.bulk = true; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 2, 2), kBulkFull, kFunctional}, 1) },
    { "runtime_no_dfu", [](auto& c) { c.layout.noDfuInterface = true; }, hw::DfuMode::Runtime,
      Config({AppIface(0)}, 1) },
    { "dfu_no_dfu", [](auto& c) { c.layout.noDfuInterface = true; }, hw::DfuMode::Dfu,
      Config({Iface(0, 0, 0xFF, 0x00, 0x00, 0x05)}, 1) },
    { "dfu_transfer_8192", [](auto& c) { c.transferSize = 8192; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 0, 2), Bytes{0x09, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x20, 0x10, 0x01}}, 1) },
    { "dfu_detach_ffff_will_detach", [](auto& c) { c.detachTimeoutMs = 0xFFFF; c.attributes = 0x0F; }, hw::DfuMode::Dfu,
      Config({DfuIface(0, 0, 2), Bytes{0x09, 0x21, 0x0F, 0xFF, 0xFF, 0x00, 0x04, 0x10, 0x01}}, 1) },
};

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, DfuLayouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Descriptors, HighSpeedDeviceHasAQualifier)
{
    hw::DfuDeviceConfig config;
    config.speed = hw::UsbSpeed::High;
    const hw::DeviceTables t = hw::BuildDfuTables(config, hw::DfuMode::Runtime);
    EXPECT_EQ(t.qualifier, (Bytes{0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}));
}

TEST(Descriptors, FunctionalDescriptorOfDfu10HasNoVersion)
{
    // The last argument decides the form: when true, the version 0x0110 is dropped and 7 bytes
    // remain.
    EXPECT_EQ(hw::BuildDfuFunctionalDescriptor(0x0B, 5, 0x1234, 0x0110, true),
              (Bytes{0x07, 0x21, 0x0B, 0x05, 0x00, 0x34, 0x12}));
    EXPECT_EQ(hw::BuildDfuFunctionalDescriptor(0x0B, 5, 0x1234, 0x0100, false),
              (Bytes{0x09, 0x21, 0x0B, 0x05, 0x00, 0x34, 0x12, 0x00, 0x01}));
}

TEST(Descriptors, BuilderCountsInterfaceNumbersNotAlternateSettings)
{
    // Interface 0 appears with two alternate settings and interface 3 once, which makes three
    // interface descriptors but two numbers. The gap between 0 and 3 shows that the count isn't
    // the highest number plus one.
    const Bytes c = hw::ConfigurationBuilder(2, hw::kConfigAttrSelfPowered, 10, 7)
                        .Interface(0, 0, 0xFF, 0, 0)
                        .Interface(0, 1, 0xFF, 0, 0)
                        .Endpoint(0x81, hw::kEndpointTypeBulk, 64, 0)
                        .Interface(3, 0, 0xFF, 0, 0)
                        .Raw({0x03, 0x24, 0x00})
                        .Build();
    // Asserted, since the checks below index into the bytes. The sum is 46, so the total's high
    // byte is 0.
    ASSERT_EQ(c.size(), 9u + 9 + 9 + 7 + 9 + 3);
    EXPECT_EQ(c[2], c.size());
    EXPECT_EQ(c[3], 0);
    EXPECT_EQ(c[4], 2) << "bNumInterfaces counts interface numbers";
    EXPECT_EQ(c[5], 2);
    EXPECT_EQ(c[6], 7);
    EXPECT_EQ(c[7], 0xC0) << "bit 7 is always set";
    // The second interface descriptor starts at 9 + 9 = 18 and its endpoint count is its byte 4,
    // so offset 22. The first setting's count at offset 13 must stay 0.
    EXPECT_EQ(c[9 + 9 + 4], 1) << "the endpoint counts into the interface before it";
    EXPECT_EQ(c[9 + 4], 0);
}

TEST(Descriptors, BuilderRefusesWhatTheWireCannotCarry)
{
    // An endpoint needs an interface before it to be counted into.
    EXPECT_THROW(hw::ConfigurationBuilder(1, 0, 0).Endpoint(0x81, 2, 64, 0), std::logic_error);
    EXPECT_NO_THROW(hw::BuildStringDescriptor(std::string(126, 'x')));
    // The length field is one byte: 126 characters need 2 + 252 = 254, while 127 would need 256.
    EXPECT_THROW(hw::BuildStringDescriptor(std::string(127, 'x')), std::invalid_argument);
    EXPECT_EQ(hw::BuildStringDescriptor(std::string(126, 'x'))[0], 254);
    EXPECT_EQ(hw::BuildStringDescriptor(""), (Bytes{0x02, 0x03}));
}

TEST(Descriptors, DfuInterfaceNumbers)
{
    // At runtime the application's interface takes number 0 and pushes the DFU interface to 1.
    hw::DfuDeviceConfig config;
    EXPECT_EQ(hw::DfuInterfaceNumber(config, hw::DfuMode::Runtime), 1);
    EXPECT_EQ(hw::DfuInterfaceNumber(config, hw::DfuMode::Dfu), 0);
    config.layout.noDfuInterface = true;
    // The result is optional, so a missing interface can't be mistaken for number 0.
    EXPECT_FALSE(hw::DfuInterfaceNumber(config, hw::DfuMode::Runtime).has_value());
}

}  // namespace
