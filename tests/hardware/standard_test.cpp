// The standard-request base (USB 2.0 chapter 9) and the generic fault injection, driven through
// the device interface as the bus drives it.
#include "hosthelper.h"

#include "standarddevice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using hw::Bytes;
using hw::Handshake;
using hwtest::Host;
using hwtest::kStdInDevice;
using hwtest::kStdInEndpoint;
using hwtest::kStdInInterface;
using hwtest::kStdOutDevice;
using hwtest::kStdOutEndpoint;
using hwtest::kStdOutInterface;

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT and
// 0x84 is endpoint 4 IN. The tests pass these same values as wIndex of endpoint requests and as
// the address given to Transfer.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kAltEndpoint = 0x84;   // only in alternate setting 1 of interface 0

// A device with two alternate settings, remote wakeup and self power: what the DFU device does
// not have, so that the base is covered on its own.  Its function echoes vendor requests and
// counts what it sees.
class EchoDevice : public hw::StandardDevice {
public:
    // Fills in the descriptor tables and hands them to the base, which answers the standard
    // requests from them. The expected sizes and bytes in the tests below follow from the values
    // here, so a change to either needs the other.
    explicit EchoDevice(hw::UsbSpeed speed = hw::UsbSpeed::Full) : StandardDevice(speed)
    {
        hw::DeviceFields fields;
        fields.vendorId = 0x1234;
        fields.productId = 0x5678;
        fields.bcdDevice = 0x0203;
        // Index into tables.strings below, where entry 1 is the serial text.
        fields.iSerialNumber = 1;
        hw::DeviceTables tables;
        tables.device = hw::BuildDeviceDescriptor(fields);
        // A full-speed device leaves the qualifier empty, and QualifierOnlyAtHighSpeed expects
        // both the qualifier and the other-speed configuration to stall then.
        if (speed == hw::UsbSpeed::High)
            tables.qualifier = hw::BuildDeviceQualifier(fields);
        // Each Endpoint call belongs to the Interface call before it, so the order decides which
        // alternate setting owns which endpoint. Interface 0 has the two bulk endpoints in setting
        // 0 and only the interrupt endpoint in setting 1; interface 1 has none. The first
        // argument, 1, is the value SET_CONFIGURATION has to name.
        tables.configuration = hw::ConfigurationBuilder(1, hw::kConfigAttrSelfPowered | hw::kConfigAttrRemoteWakeup, 0)
                                   .Interface(0, 0, 0xFF, 0, 0)
                                   .Endpoint(kBulkIn, hw::kEndpointTypeBulk, 64, 0)
                                   .Endpoint(kBulkOut, hw::kEndpointTypeBulk, 64, 0)
                                   .Interface(0, 1, 0xFF, 0, 0)
                                   .Endpoint(kAltEndpoint, hw::kEndpointTypeInterrupt, 8, 1)
                                   .Interface(1, 0, 0xFF, 0, 0)
                                   .Build();
        // The position is the string index: 0 is the language table, 1 the serial number. Nothing
        // is at index 2, which the Strings test expects to stall.
        tables.strings = {hw::BuildLanguageTable({hw::kLangIdEnglishUs}), hw::BuildStringDescriptor("ECHO42")};
        tables.serial = "ECHO42";
        // SetTables runs with the base's lock_ held; the guard lasts to the end of the
        // constructor.
        std::lock_guard<std::mutex> guard(lock_);
        SetTables(tables);
    }
    // The counters only go up, one step per call of the matching override below. A test that reads
    // them therefore sees the total since its device was built.
    int functionCalls = 0;
    int transfers = 0;
    int completions = 0;
    int refusals = 0;

protected:
    // Stands in for a device's own function. An IN request is answered with the bytes 0, 1, 2 and
    // so on up to wLength, so data must have room for wLength bytes; the pattern wraps to 0 after
    // 255.
    hw::TransferResult ClassOrVendorRequest(const hw::SetupPacket& setup, uint8_t* data, uint64_t) override
    {
        functionCalls++;
        // An OUT request is taken in full without touching data, which is null when Host::Out has
        // no bytes to send.
        if (!hw::IsIn(setup))
            return hw::Acked(setup.wLength);
        for (uint16_t i = 0; i < setup.wLength; i++)
            data[i] = static_cast<uint8_t>(i);
        return hw::Acked(setup.wLength);
    }
    // The Faults test expects this once for each request that reached the function, shortened and
    // delayed ones included, and not for stalled or unanswered ones.
    void ControlCompleted(const hw::SetupPacket&, const hw::TransferResult&, uint64_t) override
    {
        completions++;
    }
    // Counts stalls made by a fault rule. A rule that gives no answer must leave this at 0, as the
    // no_answer_first row checks.
    void ControlStalledByFault(const hw::SetupPacket&, uint64_t) override
    {
        refusals++;
    }
    // Accepts the whole length and leaves the buffer alone. Only transfers that the base lets
    // through arrive here, so the count shows which ones were stopped by a missing configuration,
    // a halt or a fault.
    hw::TransferResult EndpointTransfer(uint8_t, uint8_t*, uint32_t length, uint64_t) override
    {
        transfers++;
        return hw::Acked(length);
    }
};

constexpr uint8_t kVendorIn = hw::kRequestDirectionIn | hw::kRequestTypeVendor | hw::kRecipientDevice;

// Each test gets a new full-speed device that is not yet configured, with a host attached to it.
// The device must be declared before the host, because the host keeps a reference to it.
class StandardRequests : public ::testing::Test {
protected:
    EchoDevice device;
    Host host{device};

    // A failed ASSERT here leaves only this helper; the calling test is marked as failed but still
    // runs on.
    void Configure() { ASSERT_EQ(host.SetConfiguration(1), Handshake::Ack); }
    // Sends GET_STATUS and joins the two answer bytes, low byte first: {3, 0} gives 0x0003. Any
    // other answer size, such as the empty one after a stall, gives 0xDEAD, which no test expects
    // as a status. Callers that expect a stall ignore the value.
    uint16_t Status(uint8_t type, uint16_t index, Handshake expected = Handshake::Ack)
    {
        std::vector<uint8_t> answer;
        EXPECT_EQ(host.In(type, hw::kGetStatus, 0, index, 2, &answer).handshake, expected);
        if (answer.size() != 2)
            return 0xDEAD;
        return static_cast<uint16_t>(answer[0] | answer[1] << 8);
    }
    Handshake Feature(uint8_t type, uint8_t request, uint16_t feature, uint16_t index)
    {
        return host.Out(type, request, feature, index).handshake;
    }
};

TEST_F(StandardRequests, DeviceDescriptorWholeAndTruncated)
{
    const Bytes whole = host.Descriptor(hw::kDescriptorDevice, 0, 64);
    ASSERT_EQ(whole.size(), 18u) << "a longer wLength returns the descriptor only";
    // Offset 8 is the low byte of idVendor, so 0x1234 shows 0x34 first.
    EXPECT_EQ(whole[8], 0x34);
    const Bytes first8 = host.Descriptor(hw::kDescriptorDevice, 0, 8);
    EXPECT_EQ(first8, Bytes(whole.begin(), whole.begin() + 8));
    // A wLength of 0 is still acknowledged, only without data; Descriptor checks the handshake
    // itself.
    EXPECT_TRUE(host.Descriptor(hw::kDescriptorDevice, 0, 0).empty());
    EXPECT_EQ(device.VendorId(), 0x1234);
    EXPECT_EQ(device.ProductId(), 0x5678);
    EXPECT_EQ(device.BcdDevice(), 0x0203);
    EXPECT_EQ(device.Serial(), "ECHO42");
}

TEST_F(StandardRequests, ConfigurationDescriptorTruncatedToWLength)
{
    const Bytes header = host.Descriptor(hw::kDescriptorConfiguration, 0, 9);
    ASSERT_EQ(header.size(), 9u);
    // wTotalLength is stored low byte first at offset 2 and covers the whole set, not just the
    // 9-byte header.
    const uint16_t total = hw::GetLe16(header.data() + 2);
    // In order: configuration, interface 0 setting 0, its two bulk endpoints, interface 0 setting
    // 1, its interrupt endpoint, interface 1. That makes 57 bytes.
    EXPECT_EQ(total, 9u + 9 + 7 + 7 + 9 + 7 + 9);
    EXPECT_EQ(host.Descriptor(hw::kDescriptorConfiguration, 0, total - 1).size(), total - 1u);
    EXPECT_EQ(host.Descriptor(hw::kDescriptorConfiguration, 0, 0xFFFF).size(), total);
    // The device has one configuration, so index 0 is the only valid one. The index counts from 0,
    // unlike the configuration value, which is 1 here.
    host.Descriptor(hw::kDescriptorConfiguration, 1, 9, Handshake::Stall);
}

TEST_F(StandardRequests, Strings)
{
    // Length 4, type 3, then language 0x0409 low byte first.
    EXPECT_EQ(host.Descriptor(hw::kDescriptorString, 0, 255), (Bytes{4, 3, 0x09, 0x04}));
    // Two header bytes plus six UTF-16 units of two bytes for ECHO42: 14 in all. The next check
    // finds that full length in the first byte even though only 2 bytes were asked for.
    EXPECT_EQ(host.Descriptor(hw::kDescriptorString, 1, 255).size(), 2u + 2 * 6);
    EXPECT_EQ(host.Descriptor(hw::kDescriptorString, 1, 2), (Bytes{14, 3})) << "the length first, as hosts ask";
    host.Descriptor(hw::kDescriptorString, 2, 255, Handshake::Stall);
}

TEST_F(StandardRequests, QualifierOnlyAtHighSpeed)
{
    host.Descriptor(hw::kDescriptorDeviceQualifier, 0, 10, Handshake::Stall);
    host.Descriptor(hw::kDescriptorOtherSpeedConfig, 0, 9, Handshake::Stall);
    EchoDevice high(hw::UsbSpeed::High);
    Host highHost(high);
    EXPECT_EQ(high.Speed(), hw::UsbSpeed::High);
    EXPECT_EQ(highHost.Descriptor(hw::kDescriptorDeviceQualifier, 0, 10).size(), 10u);
    const Bytes other = highHost.Descriptor(hw::kDescriptorOtherSpeedConfig, 0, 9);
    ASSERT_EQ(other.size(), 9u);
    EXPECT_EQ(other[1], hw::kDescriptorOtherSpeedConfig);
}

struct Refusal {
    // Also becomes part of the gtest name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* label;
    hw::SetupPacket setup;
};

// gtest names a failing row by its label.
void PrintTo(const Refusal& row, std::ostream* os) { *os << row.label; }

class StandardRefusals : public ::testing::TestWithParam<Refusal> {};

// Requests the device answers with a Request Error (USB 2.0, 9.2.7), configured or not.
TEST_P(StandardRefusals, Stall)
{
    EchoDevice device;
    // Larger than the longest wLength in the table, 18, since Control is called here without the
    // overrun checks of Host::In.
    uint8_t buffer[256] = {};
    hw::SetupPacket configure{kStdOutDevice, hw::kSetConfiguration, 1, 0, 0};
    // The order matters: the same device is tried unconfigured first and then configured, so each
    // row is checked in both states.
    for (bool configured : {false, true}) {
        if (configured) {
            ASSERT_EQ(device.Control(configure, nullptr, 0).handshake, Handshake::Ack);
        }
        const hw::TransferResult r = device.Control(GetParam().setup, buffer, 0);
        EXPECT_EQ(r.handshake, Handshake::Stall) << (configured ? "configured" : "unconfigured");
        EXPECT_EQ(r.length, 0u);
    }
    // A refused request must not fall through to the function, not even one with the reserved
    // request type.
    EXPECT_EQ(device.functionCalls, 0);
}

// A row belongs here only if it stalls in both states. For descriptors wValue holds the type in
// the high byte and the index in the low byte, so 0x0101 is device descriptor 1 and 0x2100 is type
// 0x21. The endpoint of the inactive_alt row exists in the tables but stalls because setting 1 is
// not selected.
const Refusal kRefusals[] = {
    { "descriptor_out_direction", {kStdOutDevice, hw::kGetDescriptor, 0x0100, 0, 18} },
    { "descriptor_to_interface", {kStdInInterface, hw::kGetDescriptor, 0x0100, 0, 18} },
    { "descriptor_unknown_type", {kStdInDevice, hw::kGetDescriptor, 0x2100, 0, 9} },
    { "device_descriptor_index_1", {kStdInDevice, hw::kGetDescriptor, 0x0101, 0, 18} },
    { "set_descriptor", {kStdOutDevice, hw::kSetDescriptor, 0x0100, 0, 0} },
    { "synch_frame", {kStdInEndpoint, hw::kSynchFrame, 0, kBulkIn, 2} },
    { "request_code_2", {kStdInDevice, 2, 0, 0, 2} },
    { "request_code_13", {kStdInDevice, 13, 0, 0, 2} },
    { "reserved_type", {0xE0, 0, 0, 0, 2} },
    { "set_configuration_2", {kStdOutDevice, hw::kSetConfiguration, 2, 0, 0} },
    { "status_with_wvalue", {kStdInDevice, hw::kGetStatus, 1, 0, 2} },
    { "status_other_recipient", {hw::kRequestDirectionIn | 3, hw::kGetStatus, 0, 0, 2} },
    { "status_interface_missing", {kStdInInterface, hw::kGetStatus, 0, 2, 2} },
    { "status_endpoint_missing", {kStdInEndpoint, hw::kGetStatus, 0, 0x85, 2} },
    { "status_endpoint_inactive_alt", {kStdInEndpoint, hw::kGetStatus, 0, kAltEndpoint, 2} },
    { "halt_default_pipe", {kStdOutEndpoint, hw::kSetFeature, hw::kFeatureEndpointHalt, 0, 0} },
    { "test_mode", {kStdOutDevice, hw::kSetFeature, 2, 0x0100, 0} },
    { "interface_feature", {kStdOutInterface, hw::kSetFeature, 0, 0, 0} },
    { "set_interface_missing_alt", {kStdOutInterface, hw::kSetInterface, 2, 0, 0} },
    { "set_interface_missing", {kStdOutInterface, hw::kSetInterface, 0, 5, 0} },
    { "address_128", {kStdOutDevice, hw::kSetAddress, 128, 0, 0} },
};

INSTANTIATE_TEST_SUITE_P(Chapter9, StandardRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StandardRequests, AddressAndConfiguration)
{
    EXPECT_EQ(host.Out(kStdOutDevice, hw::kSetAddress, 5, 0).handshake, Handshake::Ack);
    EXPECT_EQ(device.Address(), 5);
    std::vector<uint8_t> answer;
    EXPECT_EQ(host.In(kStdInDevice, hw::kGetConfiguration, 0, 0, 1, &answer).handshake, Handshake::Ack);
    // Configuration 0 means not configured.
    EXPECT_EQ(answer, (Bytes{0}));
    Configure();
    EXPECT_EQ(host.In(kStdInDevice, hw::kGetConfiguration, 0, 0, 1, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{1}));
    EXPECT_EQ(host.Out(kStdOutDevice, hw::kSetAddress, 6, 0).handshake, Handshake::Stall)
        << "SET_ADDRESS in the Configured state is refused";
    EXPECT_EQ(host.SetConfiguration(0), Handshake::Ack);
    EXPECT_EQ(device.Configuration(), 0);
    // The two are Configure and the return to 0; the refused SET_ADDRESS is a different request
    // and does not count.
    EXPECT_EQ(device.StandardRequestCount(hw::kSetConfiguration), 2u);
}

TEST_F(StandardRequests, StatusesAreTwoBytes)
{
    EXPECT_EQ(Status(kStdInDevice, 0), 0x0001) << "self-powered";
    // Endpoint 0 answers in both directions before any configuration is set, unlike the endpoints
    // of the interfaces.
    EXPECT_EQ(Status(kStdInEndpoint, 0x00), 0);
    EXPECT_EQ(Status(kStdInEndpoint, 0x80), 0);
    Status(kStdInInterface, 0, Handshake::Stall);   // interfaces exist only once configured
    Status(kStdInEndpoint, kBulkIn, Handshake::Stall);
    Configure();
    EXPECT_EQ(Status(kStdInInterface, 0), 0);
    EXPECT_EQ(Status(kStdInInterface, 1), 0);
    EXPECT_EQ(Status(kStdInEndpoint, kBulkIn), 0);
    std::vector<uint8_t> one;
    EXPECT_EQ(host.In(kStdInDevice, hw::kGetStatus, 0, 0, 1, &one).length, 1u) << "cut to wLength";
}

TEST_F(StandardRequests, RemoteWakeupFeature)
{
    EXPECT_EQ(Feature(kStdOutDevice, hw::kSetFeature, hw::kFeatureDeviceRemoteWakeup, 0), Handshake::Ack);
    // Bit 1 is remote wakeup and bit 0 is self-powered, which stays set: 2 + 1 = 3.
    EXPECT_EQ(Status(kStdInDevice, 0), 0x0003);
    EXPECT_EQ(Feature(kStdOutDevice, hw::kClearFeature, hw::kFeatureDeviceRemoteWakeup, 0), Handshake::Ack);
    EXPECT_FALSE(device.RemoteWakeupEnabled());
}

TEST_F(StandardRequests, EndpointHaltStallsTransfersUntilCleared)
{
    uint8_t buffer[64] = {};
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 64, 0).handshake, Handshake::Stall) << "not configured";
    Configure();
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 64, 0).handshake, Handshake::Ack);
    EXPECT_EQ(Feature(kStdOutEndpoint, hw::kSetFeature, hw::kFeatureEndpointHalt, kBulkIn), Handshake::Ack);
    EXPECT_TRUE(device.EndpointHalted(kBulkIn));
    EXPECT_EQ(Status(kStdInEndpoint, kBulkIn), 0x0001);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 64, 0).handshake, Handshake::Stall);
    EXPECT_EQ(device.Transfer(kBulkOut, buffer, 64, 0).handshake, Handshake::Ack) << "only that endpoint";
    EXPECT_EQ(Feature(kStdOutEndpoint, hw::kClearFeature, hw::kFeatureEndpointHalt, kBulkIn), Handshake::Ack);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 64, 0).handshake, Handshake::Ack);
    EXPECT_EQ(Feature(kStdOutEndpoint, hw::kClearFeature, hw::kFeatureEndpointHalt, 0), Handshake::Ack)
        << "clearing the default pipe's halt does nothing";
    // The acknowledged ones: bulk IN before the halt, bulk OUT during it, and bulk IN after it was
    // cleared. Stalled transfers do not reach the function.
    EXPECT_EQ(device.transfers, 3);
    EXPECT_EQ(device.Transfer(0x03, buffer, 64, 0).handshake, Handshake::Stall) << "no such endpoint";
}

TEST_F(StandardRequests, AlternateSettingsChooseEndpoints)
{
    Configure();
    uint8_t buffer[8] = {};
    // SET_CONFIGURATION selects setting 0 of each interface, where this endpoint does not exist.
    EXPECT_EQ(device.Transfer(kAltEndpoint, buffer, 8, 0).handshake, Handshake::Stall);
    // Must come before the SET_INTERFACE requests, so that there is a halt for the later
    // EndpointHalted check to see removed.
    ASSERT_EQ(Feature(kStdOutEndpoint, hw::kSetFeature, hw::kFeatureEndpointHalt, kBulkOut), Handshake::Ack);
    // SET_INTERFACE takes the alternate setting in wValue and the interface number in wIndex.
    EXPECT_EQ(host.Out(kStdOutInterface, hw::kSetInterface, 1, 0).handshake, Handshake::Ack);
    EXPECT_EQ(device.AlternateSetting(0), 1);
    std::vector<uint8_t> answer;
    EXPECT_EQ(host.In(kStdInInterface, hw::kGetInterface, 0, 0, 1, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{1}));
    EXPECT_EQ(device.Transfer(kAltEndpoint, buffer, 8, 0).handshake, Handshake::Ack);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 8, 0).handshake, Handshake::Stall) << "not in alternate setting 1";
    EXPECT_EQ(host.Out(kStdOutInterface, hw::kSetInterface, 0, 0).handshake, Handshake::Ack);
    EXPECT_FALSE(device.EndpointHalted(kBulkOut)) << "SET_INTERFACE clears the interface's halts";
    Status(kStdInInterface, 1);
    // Interface 1 keeps its own setting, which the switches on interface 0 leave at 0.
    EXPECT_EQ(host.In(kStdInInterface, hw::kGetInterface, 0, 1, 1, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{0}));
}

TEST_F(StandardRequests, BusResetReturnsToTheDefaultState)
{
    // The address has to be set first, since the device refuses SET_ADDRESS once it is configured.
    // Together with the halt below, this gives the reset three pieces of state to undo.
    host.Out(kStdOutDevice, hw::kSetAddress, 9, 0);
    Configure();
    Feature(kStdOutEndpoint, hw::kSetFeature, hw::kFeatureEndpointHalt, kBulkIn);
    EXPECT_FALSE(device.BusReset(0));
    EXPECT_EQ(device.Address(), 0);
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_FALSE(device.EndpointHalted(kBulkIn));
    EXPECT_EQ(device.BusResetCount(), 1u);
}

TEST_F(StandardRequests, ClassAndVendorRequestsReachTheFunction)
{
    std::vector<uint8_t> answer;
    // The device is not configured here: vendor requests get through to the function in that state
    // too.
    EXPECT_EQ(host.In(kVendorIn, 0x42, 0, 0, 4, &answer).handshake, Handshake::Ack);
    EXPECT_EQ(answer, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(device.functionCalls, 1);
    EXPECT_EQ(device.completions, 1) << "ControlCompleted follows every acknowledged transfer";
}

TEST_F(StandardRequests, LogRecordsEveryTransfer)
{
    host.now = 77;
    host.Descriptor(hw::kDescriptorDevice, 0, 8);
    uint8_t buffer[4];
    // Nothing has configured the device, so this transfer stalls, and the log must still record
    // it. The time is passed directly because Transfer is not called through the host.
    device.Transfer(kBulkIn, buffer, 4, 78);
    const auto log = device.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].nowMs, 77u);
    EXPECT_EQ(log[0].endpoint, 0);
    EXPECT_EQ(log[0].setup.bRequest, hw::kGetDescriptor);
    EXPECT_EQ(log[0].requested, 8u);
    EXPECT_EQ(log[0].result.length, 8u);
    EXPECT_EQ(log[1].endpoint, kBulkIn);
    EXPECT_EQ(log[1].result.handshake, Handshake::Stall);
    device.ClearLog();
    EXPECT_TRUE(device.Log().empty());
    // The log is already empty at this point, so finding it empty after the next request shows
    // that nothing was recorded.
    device.SetLogEnabled(false);
    host.Descriptor(hw::kDescriptorDevice, 0, 8);
    EXPECT_TRUE(device.Log().empty());
}

// ---- fault injection

struct FaultCase {
    const char* label;
    hw::FaultRule rule;
    // The handshakes and lengths of six vendor IN requests of 8 bytes.
    std::vector<Handshake> handshakes;
    // A stalled or unanswered request has length 0.
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> delays;
    // Requests that got past the rule to the function: 5 of 6 when one is blocked, 6 when the rule
    // only shortens or delays.
    int functionCalls;
    int refusals;
};

// gtest names a failing row by its label.
void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.label; }

// Builds a rule that acts from the nth matching transfer on, for the given number of matches. The
// meaning of value depends on the action: the length limit for Short, the milliseconds for Delay;
// Stall and NoAnswer rows leave it at 0.
hw::FaultRule Rule(hw::FaultSelector selector, uint32_t nth, hw::FaultAction action, uint32_t value = 0,
                   uint32_t times = 1)
{
    hw::FaultRule rule;
    rule.selector = selector;
    rule.nth = nth;
    rule.action = action;
    rule.value = value;
    rule.times = times;
    return rule;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, OnControlRequests)
{
    const FaultCase& c = GetParam();
    EchoDevice device;
    Host host(device);
    // AddFault returns the rule's index, which FaultMatched and FaultFired take.
    const size_t rule = device.AddFault(c.rule);
    std::vector<Handshake> handshakes;
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> delays;
    for (int i = 0; i < 6; i++) {
        const hw::TransferResult r = host.In(kVendorIn, 0x42, 0, 0, 8);
        handshakes.push_back(r.handshake);
        lengths.push_back(r.length);
        delays.push_back(r.delayMs);
    }
    EXPECT_EQ(handshakes, c.handshakes);
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(device.functionCalls, c.functionCalls) << "blocked transfers never reach the function";
    EXPECT_EQ(device.refusals, c.refusals) << "only a stall is reported to the function";
    EXPECT_EQ(device.completions, c.functionCalls);
    // Matches are counted whether or not the rule acts: the stall_third rule acts once but has
    // matched all six requests.
    EXPECT_EQ(device.FaultMatched(rule), 6u);
}

using H = Handshake;
// Must stay above kFaultCases, which copies it while being initialised; within one source file
// such objects are set up in order of definition.
const auto kAll = hw::FaultSelector::AllControl();
// In short_second_twice, nth 2 and times 2 cover requests 2 and 3, cut to 3 bytes: {8, 3, 3, 8, 8,
// 8}. In delay_from_fifth_forever, requests 1 to 4 pass at once and 5 and 6 each carry 40 ms.
const FaultCase kFaultCases[] = {
    { "stall_third", Rule(kAll, 3, hw::FaultAction::Stall),
      {H::Ack, H::Ack, H::Stall, H::Ack, H::Ack, H::Ack}, {8, 8, 0, 8, 8, 8}, {0, 0, 0, 0, 0, 0}, 5, 1 },
    { "no_answer_first", Rule(kAll, 1, hw::FaultAction::NoAnswer),
      {H::NoAnswer, H::Ack, H::Ack, H::Ack, H::Ack, H::Ack}, {0, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0}, 5, 0 },
    { "short_second_twice", Rule(kAll, 2, hw::FaultAction::Short, 3, 2),
      {H::Ack, H::Ack, H::Ack, H::Ack, H::Ack, H::Ack}, {8, 3, 3, 8, 8, 8}, {0, 0, 0, 0, 0, 0}, 6, 0 },
    { "delay_from_fifth_forever", Rule(kAll, 5, hw::FaultAction::Delay, 40, hw::kForever),
      {H::Ack, H::Ack, H::Ack, H::Ack, H::Ack, H::Ack}, {8, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 40, 40}, 6, 0 },
    { "stall_sixth_of_request_42", Rule(hw::FaultSelector{hw::FaultSelector::Kind::AllControl, 0, 0x42}, 6, hw::FaultAction::Stall),
      {H::Ack, H::Ack, H::Ack, H::Ack, H::Ack, H::Stall}, {8, 8, 8, 8, 8, 0}, {0, 0, 0, 0, 0, 0}, 5, 1 },
};

INSTANTIATE_TEST_SUITE_P(Rules, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FaultSelectors, ClassRequestsToOneInterfaceOnly)
{
    // wIndex names the interface, 1 here and 0 in the next packet. The vendor packet repeats
    // request 3 and index 1, so only its type can keep it from matching.
    const hw::SetupPacket toIface1{DFU_REQUEST_TYPE_IN, 3, 0, 1, 6};
    const hw::SetupPacket toIface0{DFU_REQUEST_TYPE_IN, 3, 0, 0, 6};
    const hw::SetupPacket vendor{kVendorIn, 3, 0, 1, 6};
    const hw::SetupPacket standard{kStdInDevice, hw::kGetDescriptor, 0x0100, 0, 18};
    const auto iface1 = hw::FaultSelector::ClassRequests(1);
    EXPECT_TRUE(iface1.MatchesControl(toIface1));
    EXPECT_FALSE(iface1.MatchesControl(toIface0));
    EXPECT_FALSE(iface1.MatchesControl(vendor));
    EXPECT_FALSE(iface1.MatchesControl(standard));
    EXPECT_TRUE(hw::FaultSelector::ClassRequests().MatchesControl(toIface0));
    // Given a request code alone, the selector looks at bRequest, so 3 matches this packet and 1
    // does not.
    EXPECT_TRUE(hw::FaultSelector::ClassRequest(3).MatchesControl(toIface0));
    EXPECT_FALSE(hw::FaultSelector::ClassRequest(1).MatchesControl(toIface0));
    EXPECT_TRUE(hw::FaultSelector::AllControl().MatchesControl(standard));
    EXPECT_FALSE(hw::FaultSelector::AllControl().MatchesEndpoint(0x81));
    EXPECT_TRUE(hw::FaultSelector::Endpoint(0x81).MatchesEndpoint(0x81));
    EXPECT_FALSE(hw::FaultSelector::Endpoint(0x81).MatchesControl(standard));
}

TEST(FaultPlans, FirstBlockingRuleDecidesLimitsAndDelaysCombine)
{
    EchoDevice device;
    Host host(device);
    // All four rules act on the first request. The smaller limit wins, 2 over 5, whatever the
    // order of adding, while the delays add up: 3 + 4 = 7 ms.
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Short, 5));
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Short, 2));
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Delay, 3));
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Delay, 4));
    hw::TransferResult r = host.In(kVendorIn, 0x42, 0, 0, 8);
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(r.delayMs, 7u);
    // A rule counts from the moment it is added, so nth 1 means the next request here, although
    // the device has already served one. The four earlier rules are used up by then.
    device.AddFault(Rule(kAll, 1, hw::FaultAction::NoAnswer));
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Stall));
    r = host.In(kVendorIn, 0x42, 0, 0, 8);
    EXPECT_EQ(r.handshake, Handshake::NoAnswer) << "the rule added first wins";
    // Indices follow the order of adding: 0 is the first Short, 4 the NoAnswer, 5 the Stall. The
    // Stall counts as fired although the NoAnswer before it decided the result.
    EXPECT_EQ(device.FaultFired(0), 1u);
    EXPECT_EQ(device.FaultFired(4), 1u);
    EXPECT_EQ(device.FaultFired(5), 1u);
    device.ClearFaults();
    EXPECT_EQ(host.In(kVendorIn, 0x42, 0, 0, 8).length, 8u);
    EXPECT_TRUE(device.Log().back().faulted == false);
}

TEST(FaultPlans, ShortDoesNotTouchOutTransfers)
{
    EchoDevice device;
    Host host(device);
    // The limit of 1 byte stays in force for good, so the full 8 bytes below can only mean that
    // Short skips OUT transfers.
    device.AddFault(Rule(kAll, 1, hw::FaultAction::Short, 1, hw::kForever));
    constexpr uint8_t kVendorOut = hw::kRequestTypeVendor | hw::kRecipientDevice;
    EXPECT_EQ(host.Out(kVendorOut, 0x42, 0, 0, Bytes(8, 1)).length, 8u);
}

TEST(FaultPlans, RulesCountFromOne)
{
    EchoDevice device;
    // An nth of 0 is rejected, and so is a times of 0 on the next line, which would be a rule that
    // never acts.
    EXPECT_THROW(device.AddFault(Rule(kAll, 0, hw::FaultAction::Stall)), std::invalid_argument);
    EXPECT_THROW(device.AddFault(Rule(kAll, 1, hw::FaultAction::Stall, 0, 0)), std::invalid_argument);
}

TEST(FaultPlans, EndpointRulesAndStalledEndpoints)
{
    EchoDevice device;
    Host host(device);
    ASSERT_EQ(host.SetConfiguration(1), Handshake::Ack);
    uint8_t buffer[16] = {};
    device.AddFault(Rule(hw::FaultSelector::Endpoint(kBulkOut), 2, hw::FaultAction::NoAnswer));
    EXPECT_EQ(device.Transfer(kBulkOut, buffer, 16, 0).handshake, Handshake::Ack);
    EXPECT_EQ(device.Transfer(kBulkOut, buffer, 16, 0).handshake, Handshake::NoAnswer);
    EXPECT_EQ(device.Transfer(kBulkOut, buffer, 16, 0).handshake, Handshake::Ack);
    // The unanswered second transfer did not reach the function.
    EXPECT_EQ(device.transfers, 2);

    // This fault is kept apart from the halt feature: the host's CLEAR_FEATURE below is
    // acknowledged but only SetEndpointStalled with false ends it.
    device.SetEndpointStalled(kBulkIn, true);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 16, 0).handshake, Handshake::Stall);
    EXPECT_EQ(host.Out(kStdOutEndpoint, hw::kClearFeature, hw::kFeatureEndpointHalt, kBulkIn).handshake, Handshake::Ack);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 16, 0).handshake, Handshake::Stall)
        << "CLEAR_FEATURE does not end a stalled-endpoint fault";
    std::vector<uint8_t> status;
    host.In(kStdInEndpoint, hw::kGetStatus, 0, kBulkIn, 2, &status);
    EXPECT_EQ(status, (Bytes{1, 0})) << "the stalled endpoint reports halt";
    device.SetEndpointStalled(kBulkIn, false);
    EXPECT_EQ(device.Transfer(kBulkIn, buffer, 16, 0).handshake, Handshake::Ack);
}

}  // namespace
