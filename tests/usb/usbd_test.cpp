// usbd_test.cpp - the USBD library: the interface parser on well-formed and malformed
// configuration descriptors, the select-configuration request it builds, and the version.
#include <gtest/gtest.h>

#include "machine_test.h"

#include "usbdesc.h"
#include <usbdlib.h>

#include "dfuproto.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using hw::Bytes;

// The vendor-specific class, which no search for the DFU class 0xFE can match.
constexpr uint8_t kAppClass = 0xFF;
constexpr uint8_t kBulkAttributes = 2;

// The bytes of a descriptor in a block of exactly their size, so that the sanitizer build sees
// any read past wTotalLength.
struct ExactBlock {
    // Owns its copy of the bytes. Pointers returned by the parser point into this copy and are
    // valid only while the block lives.
    explicit ExactBlock(const Bytes& bytes) : size(bytes.size()), data(new UCHAR[bytes.size()])
    {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    PUSB_CONFIGURATION_DESCRIPTOR Config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data.get()); }
    size_t size;
    std::unique_ptr<UCHAR[]> data;
};

// The length goes into bLength and also cuts the array, so the two agree. At 9 bytes it ends with
// the DFU version 0x0110; at 7 that field is missing, as in DFU 1.0. The words are little-endian:
// 0xE8, 0x03 is a detach timeout of 1000.
Bytes Functional(uint8_t length)
{
    Bytes f = {length, DFU_FUNCTIONAL_DESCRIPTOR_TYPE, DFU_ATTR_CAN_DNLOAD, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
    f.resize(length);
    return f;
}

// An application interface with two bulk endpoints, then a DFU interface of the given protocol.
hw::ConfigurationBuilder Runtime()
{
    hw::ConfigurationBuilder b(1, hw::kConfigAttrReserved, 50);
    b.Interface(0, 0, kAppClass, 0, 0).Endpoint(0x81, kBulkAttributes, 64, 0).Endpoint(0x02, kBulkAttributes, 64, 0);
    b.Interface(1, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, DFU_PROTOCOL_RUNTIME).Raw(Functional(9));
    return b;
}

// Patches wTotalLength, which lies low byte first at offset 2: 36 becomes 0x24, 0x00. Call it
// after resizing, so that the descriptor claims exactly the bytes it has.
void SetTotalLength(Bytes& bytes, uint16_t total)
{
    bytes[2] = static_cast<uint8_t>(total & 0xFF);
    bytes[3] = static_cast<uint8_t>(total >> 8);
}

struct ParseCase {
    const char* label;
    Bytes       descriptor;
    // Search criteria handed to the parser as they are. -1 matches anything.
    LONG        number, alternate, cls, subClass, protocol;
    long        expectedOffset;     // -1: NULL
    // Where the walk begins, counted from the start of the descriptor. Values past its end are
    // clamped by the test.
    long        startOffset = 0;
};

// Builds the well-formed descriptors first, then damages copies of the run-time one in a single
// place each. The expected offsets follow from the sizes: 9 for header and interface, 7 for an
// endpoint, and the given length for a functional descriptor.
std::vector<ParseCase> ParseCases()
{
    std::vector<ParseCase> cases;
    Bytes runtime = Runtime().Build();
    // Offsets: header 9, app interface 9..17, endpoints 18..31, DFU interface 32..40.
    cases.push_back({"DFU interface behind an application interface", runtime, -1, -1, 0xFE, 1, -1, 32});
    cases.push_back({"every criterion -1: the first interface", runtime, -1, -1, -1, -1, -1, 9});
    cases.push_back({"by number and alternate setting", runtime, 1, 0, -1, -1, -1, 32});
    cases.push_back({"no interface matches", runtime, -1, -1, 0x08, -1, -1, -1});
    cases.push_back({"start behind the first match finds nothing more", runtime, -1, -1, 0xFE, 1, -1, -1, 33});
    cases.push_back({"start outside the descriptor", runtime, -1, -1, -1, -1, -1, -1, 4096});

    hw::ConfigurationBuilder two(1, hw::kConfigAttrReserved, 50);
    // Here the first interface is at 9, its functional descriptor at 18 and the second interface
    // at 27. A search that starts at 18 therefore skips the first match and returns 27.
    two.Interface(0, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, DFU_PROTOCOL_DFU_MODE).Raw(Functional(9));
    two.Interface(1, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, DFU_PROTOCOL_DFU_MODE).Raw(Functional(9));
    Bytes twoDfu = two.Build();
    cases.push_back({"two DFU interfaces: the first", twoDfu, -1, -1, 0xFE, 1, -1, 9});
    cases.push_back({"two DFU interfaces: from behind the first, the second", twoDfu, -1, -1, 0xFE, 1, -1, 27, 18});

    hw::ConfigurationBuilder dfu10(1, hw::kConfigAttrReserved, 50);
    dfu10.Interface(0, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, DFU_PROTOCOL_DFU_MODE).Raw(Functional(7));
    dfu10.Interface(1, 0, kAppClass, 0, 0);
    // 9 + 9 + 7 = 25. A walk that took every functional descriptor for 9 bytes would land at 27
    // and miss the interface.
    cases.push_back({"a 7-byte functional descriptor is walked by its length", dfu10.Build(), 1, -1, -1, -1, -1, 25});

    Bytes zero = runtime;
    // A walk that advances by bLength would stay on this descriptor forever. It has to stop, so
    // the DFU interface behind it is not found.
    zero[9] = 0;    // the application interface's bLength
    cases.push_back({"a descriptor of length 0 ends the walk", zero, -1, -1, 0xFE, 1, -1, -1});

    Bytes pastEnd = runtime;
    // 18 + 200 = 218 lies far outside the 50 bytes of the descriptor, so the next step must not be
    // taken.
    pastEnd[18] = 200;  // the first endpoint claims to run far past wTotalLength
    cases.push_back({"a descriptor running past the end ends the walk", pastEnd, -1, -1, 0xFE, 1, -1, -1});

    Bytes cut = runtime;
    // The DFU interface starts at 32, so just 4 of its 9 bytes remain. Its class field is gone,
    // and reading it would run past the block.
    cut.resize(36);     // the DFU interface is cut in the middle
    SetTotalLength(cut, 36);
    cases.push_back({"an interface cut by wTotalLength is not found", cut, -1, -1, 0xFE, 1, -1, -1});

    Bytes shortHeader = runtime;
    // Five bytes still contain wTotalLength but not the whole 9-byte header. All criteria are -1,
    // so the size alone can be the reason for NULL.
    shortHeader.resize(5);
    SetTotalLength(shortHeader, 5);
    cases.push_back({"wTotalLength smaller than the header", shortHeader, -1, -1, -1, -1, -1, -1});

    hw::ConfigurationBuilder shortOne(1, hw::kConfigAttrReserved, 50);
    // This one lies at 9 and is 8 bytes long, so the next interface starts at 17. The parser must
    // step over it by its length and not return it, although every criterion is -1.
    shortOne.Raw({8, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, kAppClass, 0, 0});
    shortOne.Interface(1, 0, kAppClass, 0, 0);
    cases.push_back({"an interface descriptor shorter than 9 bytes is not one", shortOne.Build(), -1, -1, -1, -1, -1, 17});
    return cases;
}

TEST(UsbdParse, ConfigurationDescriptorEx)
{
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.label);
        ExactBlock block(c.descriptor);
        // Clamped so that the pointer stays within the block or just at its end. For the 50-byte
        // run-time descriptor a start of 4096 becomes 50, where nothing is left to walk.
        PVOID start = block.data.get() + std::min<size_t>(c.startOffset, block.size);
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            block.Config(), start, c.number, c.alternate, c.cls, c.subClass, c.protocol);
        if (c.expectedOffset < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(reinterpret_cast<UCHAR*>(found) - block.data.get(), c.expectedOffset);
        }
    }
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1), nullptr);
}

class UsbdRequest : public MachineTest {};

struct RequestCase {
    const char* label;
    Bytes       descriptor;
    // The size the library must report and also put into Hdr.Length. 0 stands for a NULL result.
    USHORT      size;                       // 0: no request
    std::vector<std::pair<UCHAR, ULONG>> interfaces;   // number, pipes
};

TEST_F(UsbdRequest, CreateConfigurationRequest)
{
    // The sizes add up as 24 bytes ahead of the first interface entry, 16 for each entry and 20
    // for each pipe. The first case gives 24 + 56 + 16 = 96.
    std::vector<RequestCase> cases;
    cases.push_back({"application interface with two pipes, DFU interface without", Runtime().Build(),
                     24 + (16 + 2 * 20) + 16, {{0, 2}, {1, 0}}});

    hw::ConfigurationBuilder alternates(1, hw::kConfigAttrReserved, 50);
    alternates.Interface(0, 0, DFU_INTERFACE_CLASS, DFU_INTERFACE_SUBCLASS, DFU_PROTOCOL_DFU_MODE).Raw(Functional(9));
    // Setting 1 and its endpoint must add nothing: the request stays at 24 + 16 = 40 bytes, with
    // one entry that has no pipes.
    alternates.Interface(0, 1, kAppClass, 0, 0).Endpoint(0x81, kBulkAttributes, 64, 0);
    cases.push_back({"alternate settings other than 0 get no entry", alternates.Build(), 24 + 16, {{0, 0}}});

    hw::ConfigurationBuilder none(1, hw::kConfigAttrReserved, 50);
    cases.push_back({"no interface", none.Build(), 0, {}});

    Bytes zero = Runtime().Build();
    zero[9] = 0;
    cases.push_back({"a descriptor of length 0 before any interface", zero, 0, {}});

    // Thirteen interfaces that each claim 255 endpoints need more than a USHORT can say.
    hw::ConfigurationBuilder liar(1, hw::kConfigAttrReserved, 50);
    // Each entry would need 16 + 255 * 20 = 5116 bytes. Thirteen of them and the 24 in front make
    // 66532, just over 65535, while twelve would still fit with 61416.
    for (uint8_t n = 0; n < 13; ++n) liar.Interface(n, 0, kAppClass, 0, 0);
    Bytes lies = liar.Build();
    // The interfaces follow the 9-byte header without gaps, so steps of 9 reach each of them. Byte
    // 4 is bNumEndpoints, raised without adding any endpoint.
    for (size_t at = 9; at < lies.size(); at += 9) lies[at + 4] = 255;
    cases.push_back({"a request larger than 65535 bytes", lies, 0, {}});

    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.label);
        ExactBlock block(c.descriptor);
        // Preset to a value no case expects, so a size of 0 proves that the library wrote it.
        USHORT size = 0xBEEF;
        PURB urb = USBD_CreateConfigurationRequest(block.Config(), &size);
        EXPECT_EQ(size, c.size);
        if (c.size == 0) {
            EXPECT_EQ(urb, nullptr);
            continue;
        }
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbHeader.Length, c.size);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, block.Config());
        auto* entry = &urb->UrbSelectConfiguration.Interface;
        // Entries have different lengths and lie back to back, so each one is reached through the
        // Length of the one before it. A wrong Length would spoil the checks that follow.
        for (auto [number, pipes] : c.interfaces) {
            EXPECT_EQ(entry->InterfaceNumber, number);
            EXPECT_EQ(entry->AlternateSetting, 0);
            EXPECT_EQ(entry->NumberOfPipes, pipes);
            EXPECT_EQ(entry->Length, GET_USBD_INTERFACE_SIZE(pipes));
            for (ULONG p = 0; p < pipes; ++p)
                EXPECT_EQ(entry->Pipes[p].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
        }
        // After the last entry the walk must stand exactly at the end of the request, with no gap
        // and no unused tail.
        EXPECT_EQ(reinterpret_cast<PUCHAR>(entry) - reinterpret_cast<PUCHAR>(urb), c.size);
        // The request comes from pool and belongs to the caller. The descriptor it points to
        // remains the property of the block.
        ExFreePool(urb);
    }
}

class UsbdVersion : public MachineTest, public ::testing::WithParamInterface<standin::OsVersion> {
protected:
    void SetUp() override
    {
        // Has to be set before the base SetUp, which starts the machine with these options.
        options.os = GetParam();
        MachineTest::SetUp();
    }
};

TEST_P(UsbdVersion, FollowsThePlatform)
{
    USBD_VERSION_INFORMATION version{};
    USBD_GetUSBDIVersion(&version);
    // Whatever is not XP is expected to behave as Windows 2000, so a further platform in the list
    // below needs its own values here.
    bool xp = GetParam() == standin::OsVersion::WindowsXP;
    EXPECT_EQ(version.USBDI_Version, xp ? 0x500u : 0x300u);
    // The versions are in BCD: 0x200 is USB 2.0 and 0x110 is USB 1.1.
    EXPECT_EQ(version.Supported_USB_Version, xp ? 0x200u : 0x110u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, UsbdVersion,
                         ::testing::Values(standin::OsVersion::Windows2000, standin::OsVersion::WindowsXP));

}  // namespace
