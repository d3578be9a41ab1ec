// The "--sim KEY=VALUE,..." text form of a simulated DFU device: every key, and the error texts
// for bad input.
#include "dfuconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using hw::DfuDeviceConfig;

// Other tests lean on these values: the expected descriptor tables spell out the same IDs,
// attributes, detach time and transfer size, and the rows below start from them. A changed default
// therefore has to be changed there too.
TEST(DfuConfig, Defaults)
{
    const DfuDeviceConfig c;
    EXPECT_EQ(c.vendorId, 0x6666);
    EXPECT_EQ(c.runtimeProductId, 0xD0F0);
    EXPECT_EQ(c.dfuProductId, 0xD0F1);
    EXPECT_EQ(c.attributes, 0x07);
    EXPECT_EQ(c.detachTimeoutMs, 1000);
    EXPECT_EQ(c.transferSize, 1024);
    EXPECT_EQ(c.bcdDfu, 0x0110);
    EXPECT_EQ(c.flashSize, 64u * 1024);
    EXPECT_EQ(c.startMode, hw::DfuMode::Runtime);
    EXPECT_FALSE(c.bulk);
    // Both the validator and the parser report by text, and an empty string means success.
    EXPECT_EQ(hw::ValidateDfuDeviceConfig(c), "");
}

// The parser changes the object it is given and doesn't reset it first, so a serial set by the
// caller survives a text that doesn't name it.
TEST(DfuConfig, EmptyTextKeepsTheDefaults)
{
    DfuDeviceConfig c;
    c.serial = "KEEP";
    EXPECT_EQ(hw::ParseDfuDeviceConfig("", &c), "");
    EXPECT_EQ(c.serial, "KEEP");
}

struct GoodCase {
    const char* label;
    const char* text;
    // Looks at the fields the row's text should have set.
    std::function<void(const DfuDeviceConfig&)> check;
};

// gtest names a failing row by its label.
void PrintTo(const GoodCase& row, std::ostream* os) { *os << row.label; }

class DfuConfigKeys : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DfuConfigKeys, Parse)
{
    DfuDeviceConfig c;
    // Asserted, so the fields are looked at only when the text was accepted. Each row starts from
    // a fresh default configuration.
    ASSERT_EQ(hw::ParseDfuDeviceConfig(GetParam().text, &c), "");
    GetParam().check(c);
}

// Number formats differ by key. IDs, versions and attributes are hexadecimal with or without 0x,
// so vid=0483 is 0x0483. Sizes are decimal unless they start with 0x, and take K or M in either
// case: 128K is 131072 and 1m is 1048576. When a key is repeated, the later value replaces the
// earlier one.
const GoodCase kGoodCases[] = {
    { "ids_hex", "vid=0483,pid=0xdf11,dfupid=DF12,bcd=0200,bcddfu=0x0100", [](const DfuDeviceConfig& c) {
          EXPECT_EQ(c.vendorId, 0x0483);
          EXPECT_EQ(c.runtimeProductId, 0xDF11);
          EXPECT_EQ(c.dfuProductId, 0xDF12);
          EXPECT_EQ(c.bcdDevice, 0x0200);
          EXPECT_EQ(c.bcdDfu, 0x0100);
      } },
    { "attrs", "attrs=0f", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.attributes, 0x0F); } },
    { "flash_k", "flash=128K", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.flashSize, 128u * 1024); } },
    { "flash_m", "flash=1m", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.flashSize, 1024u * 1024); } },
    { "flash_bytes_hex", "flash=0x800", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.flashSize, 2048u); } },
    { "transfer", "transfer=4096", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.transferSize, 4096); } },
    { "transfer_zero", "transfer=0", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.transferSize, 0); } },
    { "transfer_k", "transfer=8K", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.transferSize, 8192); } },
    { "transfer_max", "transfer=65535", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.transferSize, 0xFFFF); } },
    { "times", "detach=65535,poll=7,erase=0,manifest=300,reattach=5", [](const DfuDeviceConfig& c) {
          // 65535 is the largest detach time, as the functional descriptor holds it in 16 bits.
          // The poll key sets programMs, and 0 is a valid time for erase.
          EXPECT_EQ(c.detachTimeoutMs, 0xFFFF);
          EXPECT_EQ(c.programMs, 7u);
          EXPECT_EQ(c.eraseMs, 0u);
          EXPECT_EQ(c.manifestMs, 300u);
          EXPECT_EQ(c.reattachMs, 5u);
      } },
    { "mode_dfu", "mode=dfu,firmware=invalid", [](const DfuDeviceConfig& c) {
          // The two keys belong together: firmware=invalid without mode=dfu is refused, as a row
          // of the error table shows.
          EXPECT_EQ(c.startMode, hw::DfuMode::Dfu);
          EXPECT_FALSE(c.firmwareValid);
      } },
    { "serial", "serial=ABC-123 x", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.serial, "ABC-123 x"); } },
    { "speed", "speed=high", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.speed, hw::UsbSpeed::High); } },
    { "bulk_flag", "bulk,fifo=1K", [](const DfuDeviceConfig& c) {
          // A bare bulk key means on, whereas a bare vid is refused for its missing value.
          EXPECT_TRUE(c.bulk);
          EXPECT_EQ(c.bulkFifoSize, 1024u);
      } },
    { "bulk_off", "bulk=off", [](const DfuDeviceConfig& c) { EXPECT_FALSE(c.bulk); } },
    { "image", "image=2K", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.initialImageLength, 2048u); } },
    { "layouts_combined", "layout=two-dfu+dfu10+endpoint-first", [](const DfuDeviceConfig& c) {
          // Layout names are joined with a plus sign and each sets its own flag; the flag that
          // isn't named stays off.
          EXPECT_TRUE(c.layout.twoDfuInterfaces);
          EXPECT_TRUE(c.layout.dfu10Functional);
          EXPECT_TRUE(c.layout.endpointBeforeFunctional);
          EXPECT_FALSE(c.layout.noDfuInterface);
      } },
    { "layout_no_dfu", "layout=no-dfu", [](const DfuDeviceConfig& c) { EXPECT_TRUE(c.layout.noDfuInterface); } },
    { "layout_big_transfer", "layout=big-transfer", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.transferSize, 8192); } },
    { "later_key_wins", "vid=1,vid=2", [](const DfuDeviceConfig& c) { EXPECT_EQ(c.vendorId, 2); } },
    { "faults", "stall-at=3,hang-at=0x10,short-at=2:1,delay-at=5:250,fail-at=7", [](const DfuDeviceConfig& c) {
          // Five keys give four rules, because fail-at sets wireFailAt and adds no rule. The rules
          // keep the order of the text, which the indexes below rely on.
          ASSERT_EQ(c.faults.size(), 4u);
          EXPECT_EQ(c.wireFailAt, 7u);
          EXPECT_EQ(c.faults[0].action, hw::FaultAction::Stall);
          EXPECT_EQ(c.faults[0].nth, 3u);
          // The key gives only the request's number, so the rule hits once.
          EXPECT_EQ(c.faults[0].times, 1u);
          // Without a selector in the text, the rule counts class requests to any interface, not
          // only those to a certain one.
          EXPECT_EQ(c.faults[0].selector.kind, hw::FaultSelector::Kind::ClassToInterface);
          EXPECT_EQ(c.faults[0].selector.target, hw::kAnyInterface);
          EXPECT_EQ(c.faults[1].action, hw::FaultAction::NoAnswer);
          // Request numbers may be hexadecimal too, but only with the prefix: 0x10 is 16.
          EXPECT_EQ(c.faults[1].nth, 16u);
          EXPECT_EQ(c.faults[2].action, hw::FaultAction::Short);
          // In short-at=2:1 the part before the colon is the request's number and the part after
          // it the rule's value; for delay-at that value is in milliseconds.
          EXPECT_EQ(c.faults[2].value, 1u);
          EXPECT_EQ(c.faults[3].action, hw::FaultAction::Delay);
          EXPECT_EQ(c.faults[3].nth, 5u);
          EXPECT_EQ(c.faults[3].value, 250u);
      } },
};

INSTANTIATE_TEST_SUITE_P(Good, DfuConfigKeys, ::testing::ValuesIn(kGoodCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A text that must be refused. The message is compared in full, so rewording an error or adding a
// key or layout to the known lists means changing the rows here.
struct BadCase {
    const char* label;
    const char* text;
    const char* error;      // the whole message
};

// gtest names a failing row by its label.
void PrintTo(const BadCase& row, std::ostream* os) { *os << row.label; }

class DfuConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(DfuConfigErrors, ClearTextAndNothingChanged)
{
    // The serial is set to something other than its default, so that a parser which reset the
    // object on failure would be caught as well as one that left half its changes.
    DfuDeviceConfig c;
    c.serial = "UNTOUCHED";
    EXPECT_EQ(hw::ParseDfuDeviceConfig(GetParam().text, &c), GetParam().error);
    EXPECT_EQ(c.serial, "UNTOUCHED");
    // Matters for texts with a good item before the bad one: vid=1,colour=red must not leave
    // vendor ID 1 behind.
    EXPECT_EQ(c.vendorId, 0x6666);
    EXPECT_TRUE(c.faults.empty());
}

// Errors in one item quote that item, while errors between fields quote the whole text, as in
// flash=1K,image=2K, where 2048 bytes exceed 1024. poll=16777215 is within its own range and fails
// only when the default erase time is added. Empty items are located by character, counted from 1:
// in vid=1,,pid=2 the first six characters are vid=1 and its comma, so the empty item is at 7. The
// size limits fall just below the values tried: 64K is 65536, one more than 65535, and 17M exceeds
// 16777216, which is 16M.
const BadCase kBadCases[] = {
    { "unknown_key", "vid=1,colour=red",
      "sim option 'colour=red': unknown key 'colour' (known: vid, pid, dfupid, bcd, bcddfu, attrs, serial, "
      "flash, transfer, fifo, image, detach, poll, erase, manifest, reattach, mode, state, speed, firmware, bulk, "
      "layout, stall-at, hang-at, short-at, delay-at, fail-at)" },
    { "vid_too_big", "vid=10000", "sim option 'vid=10000': expected a hexadecimal number from 0 to 0xffff" },
    { "vid_not_hex", "vid=xyz", "sim option 'vid=xyz': expected a hexadecimal number from 0 to 0xffff" },
    { "vid_negative", "vid=-1", "sim option 'vid=-1': expected a hexadecimal number from 0 to 0xffff" },
    { "vid_bare_prefix", "vid=0x", "sim option 'vid=0x': expected a hexadecimal number from 0 to 0xffff" },
    { "attrs_too_big", "attrs=100", "sim option 'attrs=100': expected a hexadecimal number from 0 to 0xff" },
    { "missing_value", "vid", "sim option 'vid': missing value (write vid=VALUE)" },
    { "empty_value", "pid=", "sim option 'pid=': missing value after '='" },
    { "empty_item", "vid=1,,pid=2", "sim option: empty item at character 7 of 'vid=1,,pid=2'" },
    { "trailing_comma", "vid=1,", "sim option: empty item at the end of 'vid=1,'" },
    { "flash_zero", "flash=0",
      "sim option 'flash=0': expected a size in bytes from 1 to 16777216 (decimal or 0x hexadecimal, K or M suffix allowed)" },
    { "flash_too_big", "flash=17M",
      "sim option 'flash=17M': expected a size in bytes from 1 to 16777216 (decimal or 0x hexadecimal, K or M suffix allowed)" },
    { "flash_suffix", "flash=12Q",
      "sim option 'flash=12Q': expected a size in bytes from 1 to 16777216 (decimal or 0x hexadecimal, K or M suffix allowed)" },
    { "transfer_too_big", "transfer=64K",
      "sim option 'transfer=64K': expected a size in bytes from 0 to 65535 (decimal or 0x hexadecimal, K or M suffix allowed)" },
    { "poll_too_long", "poll=16777216", "sim option 'poll=16777216': expected a number from 0 to 16777215" },
    { "poll_plus_erase", "poll=16777215", "sim option 'poll=16777215': poll + erase: a bwPollTimeout holds at most 16777215 ms" },
    { "detach_too_long", "detach=65536", "sim option 'detach=65536': expected a number from 0 to 65535" },
    { "mode", "mode=boot", "sim option 'mode=boot': expected runtime or dfu" },
    { "speed", "speed=super", "sim option 'speed=super': expected full or high" },
    { "firmware", "firmware=maybe", "sim option 'firmware=maybe': expected valid or invalid" },
    { "invalid_firmware_runtime", "firmware=invalid",
      "sim option 'firmware=invalid': firmware: a device without valid firmware cannot start as the application (mode=dfu)" },
    { "bulk_value", "bulk=maybe", "sim option 'bulk=maybe': expected on or off" },
    { "layout", "layout=two-dfu+fancy",
      "sim option 'layout=two-dfu+fancy': unknown layout 'fancy' (known: standard, two-dfu, dfu10, endpoint-first, no-dfu, big-transfer)" },
    { "serial_control", "serial=a\tb", "sim option 'serial=a\tb': expected printable ASCII characters" },
    { "stall_at_zero", "stall-at=0", "sim option 'stall-at=0': expected the request's number N from 1 to 4294967295" },
    { "fail_at_zero", "fail-at=0", "sim option 'fail-at=0': expected the request's number N from 1 to 4294967295" },
    { "stall_at_value", "stall-at=2:3", "sim option 'stall-at=2:3': expected N (the N-th DFU request, counted from 1)" },
    { "short_at_no_value", "short-at=2", "sim option 'short-at=2': expected N:VALUE (the N-th DFU request, counted from 1)" },
    { "delay_at_bad_value", "delay-at=2:soon", "sim option 'delay-at=2:soon': expected N:MILLISECONDS" },
    { "image_past_flash", "flash=1K,image=2K", "sim option 'flash=1K,image=2K': image: longer than the flash (1024 bytes)" },
};

// Named by label like the good rows; the two suites may share labels because their prefixes and
// fixtures differ.
INSTANTIATE_TEST_SUITE_P(Bad, DfuConfigErrors, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The limit matches the string descriptor, whose one-byte length can't hold 127 characters: 2 +
// 127 * 2 is 256.
TEST(DfuConfig, SerialOfAtMost126Characters)
{
    DfuDeviceConfig c;
    EXPECT_EQ(hw::ParseDfuDeviceConfig("serial=" + std::string(126, 'x'), &c), "");
    EXPECT_EQ(c.serial.size(), 126u);
    const std::string tooLong = "serial=" + std::string(127, 'x');
    // The message quotes the whole item however long it is.
    EXPECT_EQ(hw::ParseDfuDeviceConfig(tooLong, &c), "sim option '" + tooLong + "': expected at most 126 characters");
}

// Calls the validator directly, for configurations built in code and not from text. Its messages
// start with the field's name and lack the quoted option that the parser's messages carry. The
// configuration is reset before each new case, so that just one field is wrong at a time and the
// message can only come from that one.
TEST(DfuConfig, ValidateNamesTheField)
{
    DfuDeviceConfig c;
    c.flashSize = 0;
    EXPECT_EQ(hw::ValidateDfuDeviceConfig(c), "flash: size must be from 1 to 16777216 bytes");
    c = DfuDeviceConfig{};
    // 0x1000000 is 16777216, one more than the 24 bits of a bwPollTimeout can hold.
    c.manifestMs = 0x1000000;
    EXPECT_EQ(hw::ValidateDfuDeviceConfig(c), "manifest: a bwPollTimeout holds at most 16777215 ms");
    c = DfuDeviceConfig{};
    // Bulk is switched on so that the device has a use for the FIFO whose size is set to 0 next.
    c.bulk = true;
    c.bulkFifoSize = 0;
    EXPECT_EQ(hw::ValidateDfuDeviceConfig(c), "fifo: the loopback FIFO needs at least one byte");
    c = DfuDeviceConfig{};
    c.faults.push_back(hw::FaultRule{});
    // Requests are counted from 1, so a rule for number 0 could never match. The parser refuses
    // stall-at=0 with a message of its own; this covers rules added directly to the list.
    c.faults.back().nth = 0;
    EXPECT_EQ(hw::ValidateDfuDeviceConfig(c), "faults: a rule's nth and times count from 1");
}

}  // namespace
