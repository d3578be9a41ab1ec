// hostile.cpp - a device whose descriptors and answers lie, driven as a firmware loader drives it.
//
// The device is the simulated DFU device behind a filter that rewrites what it answers once the
// hub has enumerated it (the hub itself gets the truth, or the device would never reach the
// driver): a device descriptor and strings cut short, of odd length or with a lying bLength; a
// configuration whose header states one wTotalLength and whose whole read brings other bytes,
// with lengths of 0 or 255, counts of interfaces and endpoints that lie, a DFU functional
// descriptor short, missing or with wTransferSize 0 or 0xFFFF; class answers short, longer than
// asked, or garbage.  Each input plugs one such device, runs a loader's requests on it in the
// order the input says, unplugs it, and checks that the driver left no pool behind.
#include "fuzzinput.h"
#include "targets.h"

#include "dfuioctl.h"
#include "dfudevice.h"

#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace dfufuzz {

namespace {

// The hub's enumeration after an arrival or a reset: SET_ADDRESS, the device descriptor, the
// configuration's header and whole, the product string.
constexpr unsigned kHonestRequestsAfterReset = 5;
constexpr size_t kMaxSteps = 24;

struct Lies {
    Bytes    device;                 // device descriptor answer
    uint32_t deviceClaim = 0;        // length the device claims to have moved (may exceed wLength)
    Bytes    configuration;          // what a read of the whole configuration brings
    uint16_t headerTotal = 0;        // wTotalLength of a read of the header alone
    uint8_t  stringCut = 255;        // string answers cut to this many bytes
    int      stringLengthLie = -1;   // >= 0: bLength of every string answer
    enum class Class { Honest, Short, Longer, Garbage } classAnswer = Class::Honest;
    uint8_t  classCut = 0;
    Bytes    garbage;
};

// Offsets of the descriptors in a configuration, by walking bLength (stops at a 0 length).
std::vector<size_t> DescriptorOffsets(const Bytes& c)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i])
        at.push_back(i);
    return at;
}

void LieAboutConfiguration(FuzzInput& in, Bytes& c)
{
    for (size_t n = in.Below(5); n; n--) {
        std::vector<size_t> at = DescriptorOffsets(c);
        if (at.empty())
            break;
        const size_t d = at[in.Below(at.size())];
        switch (in.Below(7)) {
        case 0:     // a lying bLength
            c[d] = std::array<uint8_t, 4>{0, 1, 255, in.Byte()}[in.Below(4)];
            break;
        case 1:     // a lying count: bNumInterfaces (header) or bNumEndpoints (interface)
            if (d + 4 < c.size())
                c[d + 4] = in.Flag() ? in.Byte() : uint8_t(c[d + 4] + 1);
            break;
        case 2:     // a descriptor cut out
            c.erase(c.begin() + d, c.begin() + std::min(c.size(), d + std::max<size_t>(c[d], 1)));
            break;
        case 3:     // the functional descriptor: short, or wTransferSize 0 or 0xFFFF
            for (size_t f : at) {
                if (f + 7 > c.size() || c[f + 1] != DFU_FUNCTIONAL_DESCRIPTOR_TYPE)
                    continue;
                if (in.Flag()) {
                    c[f] = uint8_t(in.Below(9));
                } else {
                    const uint16_t size = in.Flag() ? 0 : 0xFFFF;
                    c[f + 5] = uint8_t(size);
                    c[f + 6] = uint8_t(size >> 8);
                }
            }
            break;
        case 4:     // the whole cut short
            c.resize(in.Below(c.size() + 1));
            break;
        case 5: {   // something behind it
            Bytes more = in.Bytes(32);
            c.insert(c.end(), more.begin(), more.end());
            break;
        }
        default:    // any byte
            if (!c.empty())
                c[in.Below(c.size())] = in.Byte();
            break;
        }
    }
}

Lies MakeLies(FuzzInput& in, const hw::DeviceTables& truth)
{
    Lies l;
    l.device = truth.device;
    for (size_t n = in.Below(3); n; n--)
        l.device[in.Below(l.device.size())] = in.Byte();
    l.device.resize(in.Below(4) ? l.device.size() : in.Below(l.device.size() + 1));
    l.deviceClaim = in.Below(4) ? uint32_t(l.device.size()) : in.Byte();

    l.configuration = truth.configuration;
    LieAboutConfiguration(in, l.configuration);
    const uint16_t bodyTotal = l.configuration.size() >= 4 ? hw::GetLe16(&l.configuration[2]) : 0;
    switch (in.Below(5)) {
    case 0: l.headerTotal = uint16_t(l.configuration.size()); break;
    case 1: l.headerTotal = 0xFFFF; break;
    case 2: l.headerTotal = uint16_t(in.Below(10)); break;
    case 3: l.headerTotal = in.Word(); break;
    default: l.headerTotal = bodyTotal; break;
    }

    if (in.Flag()) {
        l.stringCut = uint8_t(in.Below(8));
        l.stringLengthLie = in.Flag() ? int(in.Byte()) : -1;
    }
    l.classAnswer = Lies::Class(in.Below(4));
    l.classCut = in.Byte();
    l.garbage = in.Bytes(16);
    return l;
}

class HostileDevice : public hw::DfuDevice {
public:
    HostileDevice(const hw::DfuDeviceConfig& config, FuzzInput& in) : hw::DfuDevice(config)
    {
        lies_ = MakeLies(in, Tables());
    }

    bool BusReset(uint64_t nowMs) override
    {
        honest_ = kHonestRequestsAfterReset;
        return hw::DfuDevice::BusReset(nowMs);
    }

    hw::TransferResult Control(const hw::SetupPacket& setup, uint8_t* data, uint64_t nowMs) override
    {
        hw::TransferResult r = hw::DfuDevice::Control(setup, data, nowMs);
        if (honest_) {
            honest_--;
            return r;
        }
        if (r.handshake != hw::Handshake::Ack || !hw::IsIn(setup))
            return r;
        const uint8_t type = uint8_t(setup.bmRequestType & hw::kRequestTypeMask);
        if (type == hw::kRequestTypeStandard && setup.bRequest == hw::kGetDescriptor)
            return Descriptor(setup, data, r);
        if (type == hw::kRequestTypeClass)
            return ClassAnswer(setup, data, r);
        return r;
    }

private:
    hw::TransferResult Answer(const hw::SetupPacket& setup, uint8_t* data, const Bytes& bytes, hw::TransferResult r,
                              uint32_t claim)
    {
        size_t n = std::min<size_t>(bytes.size(), setup.wLength);
        if (n)
            memcpy(data, bytes.data(), n);
        r.length = std::max<uint32_t>(uint32_t(n), std::min<uint32_t>(claim, setup.wLength + 64u));
        return r;
    }

    hw::TransferResult Descriptor(const hw::SetupPacket& setup, uint8_t* data, hw::TransferResult r)
    {
        switch (setup.wValue >> 8) {
        case hw::kDescriptorDevice:
            return Answer(setup, data, lies_.device, r, lies_.deviceClaim);
        case hw::kDescriptorConfiguration: {
            Bytes c = lies_.configuration;
            if (setup.wLength <= sizeof(hw::ConfigurationDescriptorWire) && c.size() >= 4)
                hw::PutLe16(&c[2], lies_.headerTotal);
            return Answer(setup, data, c, r, uint32_t(c.size()));
        }
        case hw::kDescriptorString: {
            r.length = std::min<uint32_t>(r.length, lies_.stringCut);
            if (lies_.stringLengthLie >= 0 && r.length)
                data[0] = uint8_t(lies_.stringLengthLie);
            return r;
        }
        default:
            return r;
        }
    }

    hw::TransferResult ClassAnswer(const hw::SetupPacket& setup, uint8_t* data, hw::TransferResult r)
    {
        switch (lies_.classAnswer) {
        case Lies::Class::Honest:
            return r;
        case Lies::Class::Short:
            r.length = std::min<uint32_t>(r.length, lies_.classCut % 8);
            return r;
        case Lies::Class::Longer:
            r.length = setup.wLength + lies_.classCut;
            return r;
        case Lies::Class::Garbage:
            return Answer(setup, data, lies_.garbage, r, uint32_t(lies_.garbage.size()));
        }
        return r;
    }

    Lies lies_;
    unsigned honest_ = kHonestRequestsAfterReset;
};

// A loader's requests, in the order the input says, on the configuration the device gave.
struct Session {
    explicit Session(Rig& r) : rig(r) {}
    Rig& rig;
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    Bytes configuration;
    uint16_t block = 0;

    long Dfu(DWORD code, FuzzInput& in, bool numbered, const Bytes& data, DWORD outLength)
    {
        Bytes input;
        if (numbered) {
            input.push_back(uint8_t(block));
            input.push_back(uint8_t(block >> 8));
        }
        input.insert(input.end(), configuration.begin(), configuration.end());
        input.insert(input.end(), data.begin(), data.end());
        Bytes out(outLength);
        return Ioctl(rig, device, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                     outLength ? out.data() : nullptr, outLength);
    }

    void Step(FuzzInput& in)
    {
        Bytes out(4096);
        switch (in.Below(12)) {
        case 0:
            Ioctl(rig, device, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, out.data(), in.Flag() ? 18 : 255);
            break;
        case 1: {
            long n = Ioctl(rig, device, IOCTL_GET_CONFIGURATION_DESCRIPTORS, nullptr, 0, out.data(),
                           in.Flag() ? DWORD(out.size()) : DWORD(in.Below(64)));
            if (n > 0)
                configuration.assign(out.begin(), out.begin() + n);
            break;
        }
        case 2: {
            DFU_DESCRIPTOR_REQUEST r{};
            r.DescriptorType = uint8_t(1 + in.Below(3));
            r.Length = in.Flag() ? 255 : in.Below(20);
            r.Index = in.Below(6);
            r.LanguageId = hw::kLangIdEnglishUs;
            Ioctl(rig, device, IOCTL_GET_SPECIFIED_DESCRIPTOR, &r, sizeof r, out.data(), 255);
            break;
        }
        case 3: {
            DFU_FUNCTIONAL_DESCRIPTOR f{};
            Bytes input = configuration;
            Ioctl(rig, device, IOCTL_GETFUNCTIONNALDESCRIPTOR, input.empty() ? nullptr : input.data(),
                  DWORD(input.size()), &f, sizeof f);
            break;
        }
        case 4:
            Dfu(IOCTL_DFU_GETSTATUS, in, false, {}, DFU_GETSTATUS_LENGTH);
            break;
        case 5:
            Dfu(IOCTL_DFU_GETSTATE, in, false, {}, 1);
            break;
        case 6:
            Dfu(in.Flag() ? IOCTL_DFU_CLRSTATUS : IOCTL_DFU_ABORT, in, false, {}, 0);
            break;
        case 7: {
            Bytes data(in.Flag() ? in.Below(DFU_MAX_BLOCK + 1) : in.Below(65), 0x3C);
            if (Dfu(IOCTL_DFU_DNLOAD, in, true, data, 0) >= 0)
                block++;
            break;
        }
        case 8:
            Dfu(IOCTL_DFU_UPLOAD, in, true, {}, in.Flag() ? DFU_MAX_BLOCK : DWORD(in.Below(1100)));
            break;
        case 9:
            Ioctl(rig, device, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0);
            break;
        case 10:
            if (pipe == INVALID_HANDLE_VALUE) {
                pipe = rig.Open("PIPE");
            } else {
                DWORD bytes = 0;
                Bytes data(in.Below(600), 0x77);
                if (in.Flag())
                    ReadFile(pipe, data.empty() ? nullptr : data.data(), DWORD(data.size()), &bytes, nullptr);
                else
                    WriteFile(pipe, data.empty() ? nullptr : data.data(), DWORD(data.size()), &bytes, nullptr);
            }
            break;
        default:
            Dfu(IOCTL_GET_SET_CONFIGURATION, in, false, {}, 0);
            break;
        }
    }
};

}  // namespace

void FuzzHostileDevice(Rig& rig, const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    hw::DfuDeviceConfig config;
    config.startMode = in.Flag() ? hw::DfuMode::Dfu : hw::DfuMode::Runtime;
    config.bulk = true;
    config.bulkEmptyReadZeroLength = true;
    rig.Plug(std::make_shared<HostileDevice>(config, in));
    Session s(rig);
    s.device = rig.Open("");
    if (s.device != INVALID_HANDLE_VALUE) {
        for (size_t step = 0; step < kMaxSteps && !in.Empty(); step++)
            s.Step(in);
        CloseHandle(s.device);
    }
    if (s.pipe != INVALID_HANDLE_VALUE)
        CloseHandle(s.pipe);
    rig.Unplug();
    rig.CheckDriverPoolEmpty("after the device and the driver went");
}

}  // namespace dfufuzz
