// controlcodes.cpp - the device I/O control codes with whatever a program may hand them.
//
// One device stays plugged for the whole run.  Each input opens the device, sends a series of
// requests and closes it.  A request: a code (one of the driver's, one of them with another
// method or device type, or any), a length for each buffer (0, 1, the record's size - 1, + 0,
// + 1, 0xFFFF, 0x10000, large, or any 16-bit value), buffers that are real, null or overlapping,
// and contents that are random or a real record (the configuration read from the device, with a
// block number and data where the code takes them) with a few bytes changed.
#include "fuzzinput.h"
#include "targets.h"

#include "dfuioctl.h"
#include "dfudevice.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>

namespace dfufuzz {

namespace {

// What a code's input holds before any random change.
enum class InputKind { None, Timeout, DescriptorRequest, Configuration, BlockAndConfiguration, Download };

struct Code {
    DWORD     code;
    InputKind input;
    DWORD     outRecord;        // the output's record size; 0: none, kConfigurationSized: the configuration
};
constexpr DWORD kConfigurationSized = ~0u;

constexpr Code kCodes[] = {
    {IOCTL_SET_READ_TIMEOUT, InputKind::Timeout, 0},
    {IOCTL_GET_DEVICE_DESCRIPTOR, InputKind::None, 18},
    {IOCTL_GET_CONFIGURATION_DESCRIPTORS, InputKind::None, kConfigurationSized},
    {IOCTL_GET_SPECIFIED_DESCRIPTOR, InputKind::DescriptorRequest, 255},
    {IOCTL_GET_STATUSES, InputKind::None, sizeof(DFU_USB_STATUSES)},
    {IOCTL_GET_FRAME_INFO, InputKind::None, sizeof(DFU_FRAME_INFO)},
    {IOCTL_RESET_PORT, InputKind::None, 0},
    {IOCTL_RESET_DEVICE, InputKind::None, 0},
    {IOCTL_GETFUNCTIONNALDESCRIPTOR, InputKind::Configuration, sizeof(DFU_FUNCTIONAL_DESCRIPTOR)},
    {IOCTL_GET_SET_CONFIGURATION, InputKind::Configuration, 0},
    {IOCTL_DFU_DETACH, InputKind::Configuration, 0},
    {IOCTL_DFU_DNLOAD, InputKind::Download, 0},
    {IOCTL_DFU_UPLOAD, InputKind::BlockAndConfiguration, 1024},
    {IOCTL_DFU_GETSTATUS, InputKind::Configuration, DFU_GETSTATUS_LENGTH},
    {IOCTL_DFU_CLRSTATUS, InputKind::Configuration, 0},
    {IOCTL_DFU_GETSTATE, InputKind::Configuration, 1},
    {IOCTL_DFU_ABORT, InputKind::Configuration, 0},
    {IOCTL_ABORT_COM, InputKind::None, 0},
};

// Larger than any record; and larger than the largest system buffer the pool grants, which the
// I/O manager refuses before the driver sees the request.
constexpr DWORD kLargeLength = 1u << 22;
constexpr DWORD kHugeLength = 0x7FFFFFFF;
constexpr size_t kMaxRequestsPerInput = 24;

DWORD PickLength(FuzzInput& in, DWORD record)
{
    switch (in.Below(9)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return record ? record - 1 : 0;
    case 3: return record;
    case 4: return record + 1;
    case 5: return 0xFFFF;
    case 6: return 0x10000;
    case 7: return in.Flag() ? kLargeLength : kHugeLength;
    default: return in.Word();
    }
}

DWORD PickCode(FuzzInput& in, const Code** known)
{
    const Code& c = kCodes[in.Below(std::size(kCodes))];
    *known = &c;
    switch (in.Below(8)) {
    case 0: {   // another method of the same function
        static constexpr DWORD kMethods[] = {METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER};
        return (c.code & ~3u) | kMethods[in.Below(3)];
    }
    case 1:     // another device type or access
        return (c.code & 0x3FFF) | DWORD(in.Word()) << 14;
    case 2:     // anything at all
        *known = nullptr;
        return in.Long();
    default:
        return c.code;
    }
}

// The record the code expects, from the configuration read at the start of the input.
Bytes RealInput(FuzzInput& in, InputKind kind, const Bytes& configuration)
{
    Bytes b;
    auto block = [&] { uint16_t n = in.Word(); b.push_back(uint8_t(n)); b.push_back(uint8_t(n >> 8)); };
    switch (kind) {
    case InputKind::None:
        break;
    case InputKind::Timeout:
        b.push_back(in.Byte());
        break;
    case InputKind::DescriptorRequest: {
        DFU_DESCRIPTOR_REQUEST r{};
        r.DescriptorType = in.Below(4) ? uint8_t(1 + in.Below(3)) : in.Byte();
        r.Length = in.Flag() ? in.Long() : in.Byte();
        r.Index = in.Flag() ? in.Long() : in.Below(6);
        r.LanguageId = in.Flag() ? in.Long() : hw::kLangIdEnglishUs;
        b.assign((const uint8_t*)&r, (const uint8_t*)&r + sizeof r);
        break;
    }
    case InputKind::Configuration:
        b = configuration;
        break;
    case InputKind::BlockAndConfiguration:
        block();
        b.insert(b.end(), configuration.begin(), configuration.end());
        break;
    case InputKind::Download: {
        block();
        b.insert(b.end(), configuration.begin(), configuration.end());
        Bytes data = in.Bytes(64);
        data.resize(in.Below(4) ? data.size() : in.Below(DFU_MAX_BLOCK + 2), 0x5A);
        b.insert(b.end(), data.begin(), data.end());
        break;
    }
    }
    // A few bytes changed: counts, lengths and types that lie.
    for (size_t n = in.Below(4); n && !b.empty(); n--)
        b[in.Below(b.size())] = in.Byte();
    return b;
}

void OneRequest(Rig& rig, FuzzInput& in, HANDLE h, const Bytes& configuration)
{
    const Code* known = nullptr;
    const DWORD code = PickCode(in, &known);
    const InputKind kind = known ? known->input : InputKind::None;

    Bytes record = in.Flag() ? in.Bytes(128) : RealInput(in, kind, configuration);
    DWORD outRecord = known ? known->outRecord : 0;
    if (outRecord == kConfigurationSized)
        outRecord = DWORD(configuration.size());
    const DWORD inLength = in.Below(3) == 0 ? PickLength(in, DWORD(record.size())) : DWORD(record.size());
    const DWORD outLength = PickLength(in, outRecord);
    // Code with a direct method and an output buffer: the stand-in has no MDLs for them.
    const bool direct = METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT || METHOD_FROM_CTL_CODE(code) == METHOD_OUT_DIRECT;

    enum { Real, NullIn, NullOut, Overlap } layout = decltype(layout)(in.Below(4));
    // A huge length comes with no buffer at all: the request must be refused before anything
    // is copied.
    const bool huge = inLength > kLargeLength || outLength > kLargeLength;
    Bytes inBuffer(huge ? record.size() : std::max<size_t>(inLength, record.size()));
    std::copy(record.begin(), record.end(), inBuffer.begin());
    Bytes outBuffer(huge ? 0 : outLength, 0xEE);
    void* inPtr = inLength && !huge ? inBuffer.data() : nullptr;
    void* outPtr = outLength && !huge ? outBuffer.data() : nullptr;
    if (layout == NullIn)
        inPtr = nullptr;
    if (layout == NullOut || direct)
        outPtr = nullptr;
    if (layout == Overlap && !direct && !huge) {
        // One buffer for both, the output starting a few bytes into the input.
        size_t shift = in.Below(8);
        inBuffer.resize(std::max<size_t>(inBuffer.size(), outLength + shift));
        inPtr = inLength ? inBuffer.data() : nullptr;
        outPtr = outLength ? inBuffer.data() + shift : nullptr;
    }
    Ioctl(rig, h, code, inPtr, inLength, outPtr, outLength);
}

hw::DfuDeviceConfig Device()
{
    hw::DfuDeviceConfig c;
    c.bulk = true;
    c.bulkEmptyReadZeroLength = true;
    return c;
}

}  // namespace

void FuzzControlCodes(Rig& rig, const uint8_t* data, size_t size)
{
    if (!rig.Plugged()) {
        auto device = std::make_shared<hw::DfuDevice>(Device());
        device->SetLogEnabled(false);       // it lives for the whole run
        rig.Plug(device);
    }
    FuzzInput in(data, size);
    HANDLE h = rig.Open("");
    if (h == INVALID_HANDLE_VALUE) {
        rig.Settle();
        return;
    }
    Bytes configuration(4096);
    long n = Ioctl(rig, h, IOCTL_GET_CONFIGURATION_DESCRIPTORS, nullptr, 0, configuration.data(), DWORD(configuration.size()));
    configuration.resize(n > 0 ? size_t(n) : 0);
    for (size_t i = 0; i < kMaxRequestsPerInput && !in.Empty(); i++)
        OneRequest(rig, in, h, configuration);
    CloseHandle(h);
    rig.Settle();
}

}  // namespace dfufuzz
