// dfuconfig.cpp - checking a DFU device record and reading it from "KEY=VALUE,..." text.
#include "dfuconfig.h"

#include <charconv>
#include <type_traits>

namespace hw {

namespace {

// The descriptor spends 2 bytes on its header and 2 on each UTF-16 character: 126 characters make
// 254 bytes, while 127 would make 256 and no longer fit.
constexpr size_t kMaxSerialLength = 126;        // a string descriptor's bLength is one byte
constexpr uint32_t kKibi = 1024;
constexpr uint32_t kMebi = 1024 * 1024;
constexpr uint16_t kBigTransferSize = 8192;     // a device that states a transfer size above the 4096 the driver uses

std::string Quote(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Unsigned number in `base` with no sign, no blanks and no trailing characters.
bool ToUnsigned(std::string_view text, int base, uint64_t* value)
{
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, *value, base);
    // from_chars stops at the first character that is no digit of the base, so "12x" leaves end
    // short of last and is refused. A number beyond 64 bits comes back as an error.
    return error == std::errc() && end == last;
}

bool HasHexPrefix(std::string_view text)
{
    // More than two characters are required, so a bare "0x" does not count as prefixed. It is then
    // parsed as it stands, stops at the 'x' and is refused.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string HexText(uint64_t value)
{
    // Room for the prefix and the 16 digits of a full 64-bit value. There is no terminator, so the
    // string is built from the range up to end.
    char buffer[2 + 16];
    buffer[0] = '0';
    buffer[1] = 'x';
    auto [end, error] = std::to_chars(buffer + 2, buffer + sizeof(buffer), value, 16);
    return std::string(buffer, end);
}

// An ID or a bit field: hexadecimal with or without 0x.
std::string ParseHex(std::string_view text, uint64_t max, uint64_t* value)
{
    // Digits without a prefix are still hexadecimal here: "10" gives 16, whereas ParsePlain reads
    // it as ten. On failure *value may already have been changed, so callers use it only when the
    // returned text is empty.
    const std::string_view digits = HasHexPrefix(text) ? text.substr(2) : text;
    if (!ToUnsigned(digits, 16, value) || *value > max)
        return "expected a hexadecimal number from 0 to " + HexText(max);
    return std::string();
}

// A decimal number, or hexadecimal with 0x.
bool ParsePlain(std::string_view text, uint64_t* value)
{
    // A leading zero does not mean octal: "010" is ten. Hexadecimal letters without 0x are
    // refused.
    return HasHexPrefix(text) ? ToUnsigned(text.substr(2), 16, value) : ToUnsigned(text, 10, value);
}

std::string ParseCount(std::string_view text, uint64_t min, uint64_t max, uint64_t* value)
{
    if (!ParsePlain(text, value) || *value < min || *value > max)
        return "expected a number from " + std::to_string(min) + " to " + std::to_string(max);
    return std::string();
}

std::string ParseSize(std::string_view text, uint64_t min, uint64_t max, uint64_t* value)
{
    // The suffix is cut off before the number is parsed, so it also works after hexadecimal:
    // "0x10K" is 16 * 1024 = 16384. A lone "K" leaves an empty number, which is refused.
    uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        unit = kKibi;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        unit = kMebi;
        text.remove_suffix(1);
    }
    uint64_t count = 0;
    // The limit is divided rather than the count multiplied, so the product below cannot overflow.
    // With a max of 65535, "64K" is refused because 65535 / 1024 is 63, and "63K" gives 64512. The
    // minimum is tested last, once the product is known to be in range.
    if (!ParsePlain(text, &count) || count > max / unit || count * unit < min)
        return "expected a size in bytes from " + std::to_string(min) + " to " + std::to_string(max)
             + " (decimal or 0x hexadecimal, K or M suffix allowed)";
    *value = count * unit;
    return std::string();
}

// The words are matched in lower case exactly, and *value keeps its old content when none of them
// fits.
std::string ParseSwitch(std::string_view text, bool* value)
{
    if (text == "on" || text == "1" || text == "yes" || text == "true") {
        *value = true;
    } else if (text == "off" || text == "0" || text == "no" || text == "false") {
        *value = false;
    } else {
        return "expected on or off";
    }
    return std::string();
}

std::string ParseLayout(std::string_view text, DfuDeviceConfig* config)
{
    // The flags start from the defaults, so a second layout key replaces the first instead of
    // adding to it. The transfer size starts from the record, so a value set by an earlier
    // transfer key stays unless big-transfer is named.
    DfuLayout layout;
    uint16_t transferSize = config->transferSize;
    while (true) {
        // Names are joined with '+', as in "two-dfu+endpoint-first", which sets both flags. The
        // last name has no '+' after it: find gives npos, substr takes the rest, and the loop ends
        // below. A trailing '+' leaves an empty name, which is refused as unknown.
        const size_t plus = text.find('+');
        const std::string_view name = text.substr(0, plus);
        if (name == "standard") {
            layout = DfuLayout{};
        } else if (name == "two-dfu") {
            layout.twoDfuInterfaces = true;
        } else if (name == "dfu10") {
            layout.dfu10Functional = true;
        } else if (name == "endpoint-first") {
            layout.endpointBeforeFunctional = true;
        } else if (name == "no-dfu") {
            layout.noDfuInterface = true;
        } else if (name == "big-transfer") {
            transferSize = kBigTransferSize;
        } else {
            return "unknown layout " + Quote(name)
                 + " (known: standard, two-dfu, dfu10, endpoint-first, no-dfu, big-transfer)";
        }
        if (plus == std::string_view::npos)
            break;
        text.remove_prefix(plus + 1);
    }
    // The record is written only after every name was recognised, so a bad name leaves it as it
    // was.
    config->layout = layout;
    config->transferSize = transferSize;
    return std::string();
}

// "N" or "N:V" of the fault keys; N counts from 1.
std::string ParseFault(std::string_view text, FaultAction action, DfuDeviceConfig* config)
{
    FaultRule rule;
    rule.selector = FaultSelector::ClassRequests();
    rule.action = action;
    // Short and Delay carry a number after the colon, bytes or milliseconds; the other actions
    // take none. A colon must be present exactly when it is needed, so "3" is refused for short-at
    // and "3:8" for stall-at.
    const bool needsValue = action == FaultAction::Short || action == FaultAction::Delay;
    const size_t colon = text.find(':');
    if (needsValue != (colon != std::string_view::npos))
        return needsValue ? "expected N:VALUE (the N-th DFU request, counted from 1)"
                          : "expected N (the N-th DFU request, counted from 1)";
    uint64_t nth = 0;
    // Without a colon, substr(0, npos) is the whole text. The upper limit keeps the cast to 32
    // bits below from losing digits.
    if (!ParsePlain(text.substr(0, colon), &nth) || nth == 0 || nth > UINT32_MAX)
        return "expected the request's number N from 1 to " + std::to_string(UINT32_MAX);
    rule.nth = static_cast<uint32_t>(nth);
    if (needsValue) {
        uint64_t value = 0;
        if (!ParsePlain(text.substr(colon + 1), &value) || value > UINT32_MAX)
            return action == FaultAction::Short ? "expected N:BYTES" : "expected N:MILLISECONDS";
        rule.value = static_cast<uint32_t>(value);
    }
    // Rules are appended where other keys overwrite their field, so "stall-at=2,short-at=3:8"
    // yields two rules, the second with nth 3 and value 8. Rules already in the record stay.
    config->faults.push_back(rule);
    return std::string();
}

std::string WireFailKey(std::string_view value, DfuDeviceConfig* config)
{
    uint64_t nth = 0;
    if (!ParsePlain(value, &nth) || nth == 0 || nth > UINT32_MAX)
        return "expected the request's number N from 1 to " + std::to_string(UINT32_MAX);
    config->wireFailAt = static_cast<uint32_t>(nth);
    return std::string();
}

using KeyParser = std::string (*)(std::string_view value, DfuDeviceConfig* config);

// Makes one parser per field from a member pointer, with the signature the key table needs. Max
// has to fit the field's type, because the number is narrowed by the cast. The field is left alone
// on an error.
template <auto Field, uint64_t Max>
std::string HexKey(std::string_view value, DfuDeviceConfig* config)
{
    uint64_t number = 0;
    std::string error = ParseHex(value, Max, &number);
    if (error.empty())
        config->*Field = static_cast<std::remove_reference_t<decltype(config->*Field)>>(number);
    return error;
}

// Plain number from 0 to Max, decimal unless it has 0x, and without the K and M suffixes that
// SizeKey accepts.
template <auto Field, uint64_t Max>
std::string MillisKey(std::string_view value, DfuDeviceConfig* config)
{
    uint64_t number = 0;
    std::string error = ParseCount(value, 0, Max, &number);
    if (error.empty())
        config->*Field = static_cast<std::remove_reference_t<decltype(config->*Field)>>(number);
    return error;
}

// Both limits are in bytes and apply after the suffix has been multiplied in. As with HexKey, Max
// has to fit the field.
template <auto Field, uint64_t Min, uint64_t Max>
std::string SizeKey(std::string_view value, DfuDeviceConfig* config)
{
    uint64_t number = 0;
    std::string error = ParseSize(value, Min, Max, &number);
    if (error.empty())
        config->*Field = static_cast<std::remove_reference_t<decltype(config->*Field)>>(number);
    return error;
}

// Binds the action at compile time, so the four fault keys can share ParseFault and still be plain
// function pointers in the table.
template <FaultAction Action>
std::string FaultKey(std::string_view value, DfuDeviceConfig* config)
{
    return ParseFault(value, Action, config);
}

std::string SerialKey(std::string_view value, DfuDeviceConfig* config)
{
    if (value.size() > kMaxSerialLength)
        return "expected at most 126 characters";
    // The two comparisons refuse bytes above 0x7F whether char is signed (they are negative) or
    // unsigned (they are above 0x7E). A comma cannot reach this point from the option text, which
    // is split at commas, but '=' can, as only the first one separates key and value.
    for (char c : value)
        if (c < 0x20 || c > 0x7E)
            return "expected printable ASCII characters";
    config->serial = std::string(value);
    return std::string();
}

std::string StateFileKey(std::string_view value, DfuDeviceConfig* config)
{
    if (value.empty())
        return "expected a file name";
    config->stateFile = std::string(value);
    return std::string();
}

std::string ModeKey(std::string_view value, DfuDeviceConfig* config)
{
    if (value == "runtime")
        config->startMode = DfuMode::Runtime;
    else if (value == "dfu")
        config->startMode = DfuMode::Dfu;
    else
        return "expected runtime or dfu";
    return std::string();
}

std::string SpeedKey(std::string_view value, DfuDeviceConfig* config)
{
    if (value == "full")
        config->speed = UsbSpeed::Full;
    else if (value == "high")
        config->speed = UsbSpeed::High;
    else
        return "expected full or high";
    return std::string();
}

std::string FirmwareKey(std::string_view value, DfuDeviceConfig* config)
{
    if (value == "valid")
        config->firmwareValid = true;
    else if (value == "invalid")
        config->firmwareValid = false;
    else
        return "expected valid or invalid";
    return std::string();
}

std::string BulkKey(std::string_view value, DfuDeviceConfig* config)
{
    return ParseSwitch(value, &config->bulk);
}

// One row of the key table. The parser checks a single value and stores it; rules that join
// several fields are left to ValidateDfuDeviceConfig.
struct KeyEntry {
    std::string_view name;
    KeyParser        parse;
    std::string_view impliedValue = {};  // the value a key standing alone means; empty: it needs one
};

constexpr KeyEntry kKeys[] = {
    { "vid",      HexKey<&DfuDeviceConfig::vendorId, UINT16_MAX> },
    { "pid",      HexKey<&DfuDeviceConfig::runtimeProductId, UINT16_MAX> },
    { "dfupid",   HexKey<&DfuDeviceConfig::dfuProductId, UINT16_MAX> },
    { "bcd",      HexKey<&DfuDeviceConfig::bcdDevice, UINT16_MAX> },
    { "bcddfu",   HexKey<&DfuDeviceConfig::bcdDfu, UINT16_MAX> },
    { "attrs",    HexKey<&DfuDeviceConfig::attributes, UINT8_MAX> },
    { "serial",   SerialKey },
    { "flash",    SizeKey<&DfuDeviceConfig::flashSize, 1, kDfuMaxFlashSize> },
    { "transfer", SizeKey<&DfuDeviceConfig::transferSize, 0, UINT16_MAX> },
    { "fifo",     SizeKey<&DfuDeviceConfig::bulkFifoSize, 1, kDfuMaxFlashSize> },
    { "image",    SizeKey<&DfuDeviceConfig::initialImageLength, 0, kDfuMaxFlashSize> },
    { "detach",   MillisKey<&DfuDeviceConfig::detachTimeoutMs, UINT16_MAX> },
    { "poll",     MillisKey<&DfuDeviceConfig::programMs, kDfuMaxPollTimeoutMs> },
    { "erase",    MillisKey<&DfuDeviceConfig::eraseMs, kDfuMaxPollTimeoutMs> },
    { "manifest", MillisKey<&DfuDeviceConfig::manifestMs, kDfuMaxPollTimeoutMs> },
    { "reattach", MillisKey<&DfuDeviceConfig::reattachMs, kStaysAttached - 1> },
    { "mode",     ModeKey },
    { "state",    StateFileKey },
    { "speed",    SpeedKey },
    { "firmware", FirmwareKey },
    { "bulk",     BulkKey, "on" },
    { "layout",   ParseLayout },
    { "stall-at", FaultKey<FaultAction::Stall> },
    { "hang-at",  FaultKey<FaultAction::NoAnswer> },
    { "short-at", FaultKey<FaultAction::Short> },
    { "delay-at", FaultKey<FaultAction::Delay> },
    { "fail-at",  WireFailKey },
};

const KeyEntry* FindKey(std::string_view name)
{
    // Names must match exactly, including case. The returned pointer refers to the static table,
    // so it stays valid.
    for (const KeyEntry& entry : kKeys)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

std::string KnownKeys()
{
    std::string list;
    for (const KeyEntry& entry : kKeys)
        list += (list.empty() ? "" : ", ") + std::string(entry.name);
    return list;
}

}  // namespace

// Returns the text of the first broken rule, or an empty string when the record is sound. It
// repeats limits the key parsers enforce because a record can also be filled in by code, without
// any text.
std::string ValidateDfuDeviceConfig(const DfuDeviceConfig& config)
{
    if (config.serial.size() > kMaxSerialLength)
        return "serial: longer than 126 characters";
    for (char c : config.serial)
        if (c < 0x20 || c > 0x7E)
            return "serial: not printable ASCII";
    if (config.flashSize == 0 || config.flashSize > kDfuMaxFlashSize)
        return "flash: size must be from 1 to " + std::to_string(kDfuMaxFlashSize) + " bytes";
    // This depends on two fields, so firmware=invalid is accepted only if the finished record
    // starts in DFU mode.
    if (!config.firmwareValid && config.startMode == DfuMode::Runtime)
        return "firmware: a device without valid firmware cannot start as the application (mode=dfu)";
    if (config.initialImageLength > config.flashSize)
        return "image: longer than the flash (" + std::to_string(config.flashSize) + " bytes)";
    // Each of the two times may reach the limit by itself, yet their sum must fit too. One operand
    // is widened to 64 bits first, so the sum cannot wrap round and slip under the limit.
    if (uint64_t{config.programMs} + config.eraseMs > kDfuMaxPollTimeoutMs)
        return "poll + erase: a bwPollTimeout holds at most " + std::to_string(kDfuMaxPollTimeoutMs) + " ms";
    if (config.manifestMs > kDfuMaxPollTimeoutMs)
        return "manifest: a bwPollTimeout holds at most " + std::to_string(kDfuMaxPollTimeoutMs) + " ms";
    if (config.reattachMs == kStaysAttached)
        return "reattach: " + std::to_string(kStaysAttached) + " means never";
    // An empty FIFO is accepted while bulk is off.
    if (config.bulk && config.bulkFifoSize == 0)
        return "fifo: the loopback FIFO needs at least one byte";
    // The fault keys already refuse N = 0, so this concerns rules put into the record directly.
    for (const FaultRule& rule : config.faults)
        if (rule.nth == 0 || rule.times == 0)
            return "faults: a rule's nth and times count from 1";
    return std::string();
}

std::string ParseDfuDeviceConfig(std::string_view text, DfuDeviceConfig* config)
{
    // Keys are applied to a copy that starts from the caller's record: fields not named keep their
    // values, and on any error *config is untouched.
    DfuDeviceConfig result = *config;
    size_t position = 0;
    // Empty text skips the loop and means no changes, but the record is still validated below.
    while (!text.empty() && position <= text.size()) {
        const size_t comma = text.find(',', position);
        const std::string_view item = text.substr(position, comma == std::string_view::npos ? std::string_view::npos : comma - position);
        // Catches a leading or doubled comma. In "vid=1,,pid=2" the second item starts at position
        // 6 and is reported as character 7, counted from 1.
        if (item.empty())
            return "sim option: empty item at character " + std::to_string(position + 1) + " of " + Quote(text);
        const size_t equals = item.find('=');
        // Without '=', equals is npos and the whole item is the key.
        const std::string_view key = item.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
        const KeyEntry* entry = FindKey(key);
        if (!entry)
            return "sim option " + Quote(item) + ": unknown key " + Quote(key) + " (known: " + KnownKeys() + ")";
        if (equals == std::string_view::npos) {
            // A key standing alone takes its implied value: "bulk" means "bulk=on", while "vid"
            // has none and is refused. An explicit "bulk=" is refused as well.
            value = entry->impliedValue;
            if (value.empty())
                return "sim option " + Quote(item) + ": missing value (write " + std::string(key) + "=VALUE)";
        } else if (value.empty()) {
            return "sim option " + Quote(item) + ": missing value after '='";
        }
        // Items are applied from left to right, so when a plain field is given twice the last
        // value stays.
        const std::string error = entry->parse(value, &result);
        if (!error.empty())
            return "sim option " + Quote(item) + ": " + error;
        if (comma == std::string_view::npos)
            break;
        position = comma + 1;
        // A trailing comma is reported here, before the loop would see it as another empty item,
        // so the message can say it is at the end.
        if (position == text.size())
            return "sim option: empty item at the end of " + Quote(text);
    }
    // Checked once all keys are in, so the order of keys that depend on each other does not
    // matter: "firmware=invalid,mode=dfu" works either way round.
    const std::string invalid = ValidateDfuDeviceConfig(result);
    if (!invalid.empty())
        return "sim option " + Quote(text) + ": " + invalid;
    *config = result;
    return std::string();
}

uint8_t DfuImagePatternByte(uint32_t offset)
{
    // Mixing in the higher bytes makes neighbouring 256-byte blocks differ, so data stored at the
    // wrong offset can be noticed. Offset 0 gives 0x5A, 0x100 gives 0x5B, and 0x123 gives 0x23 ^
    // 0x01 ^ 0x5A = 0x78. Bits 24 and up do not take part, so the pattern repeats every 16 MiB.
    return static_cast<uint8_t>(offset ^ (offset >> 8) ^ (offset >> 16) ^ 0x5A);
}

}  // namespace hw
