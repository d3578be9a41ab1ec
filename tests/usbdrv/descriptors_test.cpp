// descriptors_test.cpp - descriptor reads, configuration selection, and the ownership of every
// buffer on every failure path (the bus failing a request, the pool failing an allocation).
#include "dfu_rig.h"

namespace dfutest {
namespace {

using hw::FaultAction;
using hw::FaultRule;
using hw::FaultSelector;

constexpr DWORD kRoomy = 1024;      // an output buffer larger than any descriptor of the device

Bytes SpecifiedRequest(uint8_t type, uint32_t length, uint32_t index = 0, uint32_t language = 0)
{
    Bytes in(sizeof(DFU_DESCRIPTOR_REQUEST), 0);
    DFU_DESCRIPTOR_REQUEST request{};
    request.DescriptorType = type;
    request.Length = length;
    request.Index = index;
    request.LanguageId = language;
    memcpy(in.data(), &request, sizeof request);
    return in;
}

class DescriptorTest : public DfuDriverTest {
protected:
    DescriptorTest() { config.bulk = true; }

    std::vector<hw::SetupPacket> GetDescriptorSetups()
    {
        std::vector<hw::SetupPacket> out;
        for (const auto& e : log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE))
            out.push_back(e.setup);
        return out;
    }
};

TEST_F(DescriptorTest, ConfigurationIsReadHeaderFirstThenWhole)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    log.Clear();
    const Bytes expected = Configuration();

    Reply r = Ioctl(f.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, kRoomy);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, expected);

    auto setups = GetDescriptorSetups();
    ASSERT_EQ(setups.size(), 2u);
    for (const auto& s : setups) {
        EXPECT_EQ(s.bmRequestType, 0x80);
        EXPECT_EQ(s.bRequest, hw::kGetDescriptor);
        EXPECT_EQ(s.wValue, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8);
        EXPECT_EQ(s.wIndex, 0);
    }
    EXPECT_EQ(setups[0].wLength, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    EXPECT_EQ(setups[1].wLength, expected.size());
}

// Fewer bytes than asked for: the count is what the device sent.
TEST_F(DescriptorTest, ShortAnswersGiveTheSmallerCount)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    constexpr uint32_t kSent = 20;
    device->AddFault(FaultRule{FaultSelector::AllControl(), 2, 1, FaultAction::Short, kSent});
    Reply whole = Ioctl(f.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, kRoomy);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.bytes, kSent);
    const Bytes configuration = Configuration();
    EXPECT_EQ(whole.data, Bytes(configuration.begin(), configuration.begin() + kSent));

    device->ClearFaults();
    device->AddFault(FaultRule{FaultSelector::AllControl(), 1, 1, FaultAction::Short, 8});
    Reply dev = Ioctl(f.Get(), IOCTL_GET_DEVICE_DESCRIPTOR, {}, kRoomy);
    ASSERT_TRUE(dev.ok) << dev.error;
    const Bytes descriptor = device->Tables().device;
    EXPECT_EQ(dev.data, Bytes(descriptor.begin(), descriptor.begin() + 8));
}

// The length a caller asks for is also the size of the buffer the driver takes: it is cut to
// what one control transfer can move.
TEST_F(DescriptorTest, SpecifiedDescriptorLengthIsCutToOneControlTransfer)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    log.Clear();
    std::optional<ULONG> asked;
    log.inspect = [&](const standin::UsbRequestEvent& e) {
        if (e.phase == standin::UsbRequestEvent::Phase::Submit && e.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
            asked = e.urb->UrbControlDescriptorRequest.TransferBufferLength;
    };
    Reply r = Ioctl(f.Get(), IOCTL_GET_SPECIFIED_DESCRIPTOR,
                    SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 0x40000000), kRoomy);
    log.inspect = nullptr;
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, device->Tables().strings[0]);     // the language table
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, 0xFFFFu);
    auto setups = GetDescriptorSetups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].wLength, 0xFFFF);
    EXPECT_EQ(setups[0].wValue, USB_STRING_DESCRIPTOR_TYPE << 8);
}

// Nothing asked for: a request without data stage, and an empty answer (found by the fuzz
// targets: the buffer taken for it was of zero bytes).
TEST_F(DescriptorTest, SpecifiedDescriptorOfNoBytesIsARequestWithoutData)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    log.Clear();
    Reply r = Ioctl(f.Get(), IOCTL_GET_SPECIFIED_DESCRIPTOR, SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 0), kRoomy);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 0u);
    auto setups = GetDescriptorSetups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].wLength, 0);
}

TEST_F(DescriptorTest, SpecifiedDescriptorPassesTypeIndexAndLanguage)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    log.Clear();
    constexpr uint16_t kEnglishUs = 0x0409;
    Reply r = Ioctl(f.Get(), IOCTL_GET_SPECIFIED_DESCRIPTOR,
                    SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 255, 0xAB00 | hw::kStringSerial, 0x55550000 | kEnglishUs),
                    kRoomy);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, device->Tables().strings[hw::kStringSerial]);
    auto setups = GetDescriptorSetups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].wValue, USB_STRING_DESCRIPTOR_TYPE << 8 | hw::kStringSerial);   // low byte of the index only
    EXPECT_EQ(setups[0].wIndex, kEnglishUs);                                            // low 16 bits of the language
    EXPECT_EQ(setups[0].wLength, 255);
}

// The bus fails one of the reads: the request reports the failure with nothing copied, and the
// buffer that the read handed over is released exactly once.
struct BusFailureRow {
    const char* label;
    DWORD       code;
    uint32_t    skip;           // GET_DESCRIPTOR requests let through first
    const char* trace;          // the read's failure line
};
// Test names and failure reports show the row by its label.
void PrintTo(const BusFailureRow& row, std::ostream* os) { *os << row.label; }

class DescriptorBusFailureTest : public DescriptorTest, public ::testing::WithParamInterface<BusFailureRow> {};

TEST_P(DescriptorBusFailureTest, FailsWithNothingCopiedAndNothingLeft)
{
    const BusFailureRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    const size_t blocks = DriverBlocks();
    standin::UsbRequestFault fault;
    fault.urbFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    fault.skip = row.skip;
    bus->AddRequestFault(port, fault);
    M().ClearDebugger();

    Bytes input = row.code == IOCTL_GET_SPECIFIED_DESCRIPTOR ? SpecifiedRequest(USB_DEVICE_DESCRIPTOR_TYPE, 18) : Bytes{};
    Reply r = Ioctl(f.Get(), row.code, input, kRoomy);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(DriverBlocks(), blocks);
    if (row.trace) {
        EXPECT_TRUE(FindDebuggerLine(row.trace)) << row.trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, DescriptorBusFailureTest, ::testing::Values(
    BusFailureRow{"device", IOCTL_GET_DEVICE_DESCRIPTOR, 0, "status c0000001 URB status 80000500"},
    BusFailureRow{"configuration_header", IOCTL_GET_CONFIGURATION_DESCRIPTORS, 0, "status c0000001 URB status 80000500"},
    BusFailureRow{"configuration_whole", IOCTL_GET_CONFIGURATION_DESCRIPTORS, 1, "status c0000001 URB status 80000500"},
    BusFailureRow{"specified", IOCTL_GET_SPECIFIED_DESCRIPTOR, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// Every allocation of the driver fails once, in turn (the n-th from the request's start): the
// request either fails cleanly, with no bytes, or gives the very answer it gives without faults
// (an allocation of the trace channel fails silently); nothing is left behind, nothing is freed
// twice (the verifier would say so).
struct SweepRow {
    const char* label;
    DWORD       code;
    Bytes (*input)(const Bytes& configuration);
    DWORD       output;
};
// Test names and failure reports show the row by its label.
void PrintTo(const SweepRow& row, std::ostream* os) { *os << row.label; }

Bytes NoInput(const Bytes&) { return {}; }
Bytes StringTable(const Bytes&) { return SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 255); }
Bytes ConfigurationInput(const Bytes& c) { return DfuInput(c); }
Bytes UploadInput(const Bytes& c) { return DfuInput(c, 0); }

class AllocationSweepTest : public DescriptorTest, public ::testing::WithParamInterface<SweepRow> {
protected:
    AllocationSweepTest()
    {
        config.startMode = hw::DfuMode::Dfu;        // so that an upload has something to send
        config.initialImageLength = 3000;
    }
};

TEST_P(AllocationSweepTest, EveryAllocationFailureIsCleanAndLeavesNothing)
{
    const SweepRow& row = GetParam();
    constexpr uint64_t kMaxAllocations = 40;
    File f = Open();
    ASSERT_TRUE(f.Valid());
    const Bytes input = row.input(Configuration());
    // An upload moves on through the image: an abort after each brings it back to the start.
    auto restart = [&] {
        if (row.code == IOCTL_DFU_UPLOAD) {
            ASSERT_TRUE(Ioctl(f.Get(), IOCTL_DFU_ABORT, DfuInput(Configuration()), 0).ok);
        }
    };
    const Reply reference = Ioctl(f.Get(), row.code, input, row.output);
    ASSERT_TRUE(reference.ok) << reference.error;
    restart();
    const size_t blocks = DriverBlocks();

    Reply r;
    int failed = 0;
    for (uint64_t n = 1; n <= kMaxAllocations; n++) {
        standin::PoolFaultPlan plan;
        plan.tag = DFU_POOL_TAG;
        plan.failNth = n;
        M().SetPoolFaults(plan);
        r = Ioctl(f.Get(), row.code, input, row.output);
        failed += !r.ok;
        M().ClearPoolFaults();
        restart();
        if (r.ok) {
            EXPECT_EQ(r.data, reference.data) << "allocation " << n;
        } else {
            EXPECT_EQ(r.error, (DWORD)ERROR_NO_SYSTEM_RESOURCES) << "allocation " << n;
        }
        EXPECT_EQ(DriverBlocks(), blocks) << "allocation " << n;
    }
    EXPECT_GT(failed, 0) << "no allocation of the request failed";
    EXPECT_TRUE(r.ok) << "the sweep did not get past the request's allocations";
}

INSTANTIATE_TEST_SUITE_P(Codes, AllocationSweepTest, ::testing::Values(
    SweepRow{"device_descriptor", IOCTL_GET_DEVICE_DESCRIPTOR, NoInput, kRoomy},
    SweepRow{"configuration", IOCTL_GET_CONFIGURATION_DESCRIPTORS, NoInput, kRoomy},
    SweepRow{"specified", IOCTL_GET_SPECIFIED_DESCRIPTOR, StringTable, kRoomy},
    SweepRow{"statuses", IOCTL_GET_STATUSES, NoInput, 6},
    SweepRow{"frame_info", IOCTL_GET_FRAME_INFO, NoInput, 0},
    SweepRow{"functional_descriptor", IOCTL_GETFUNCTIONNALDESCRIPTOR, ConfigurationInput, 10},
    SweepRow{"dfu_getstatus", IOCTL_DFU_GETSTATUS, ConfigurationInput, 6},
    SweepRow{"dfu_upload", IOCTL_DFU_UPLOAD, UploadInput, 4096}),
    [](const auto& info) { return std::string(info.param.label); });

// The same for the selection at a device open, which succeeds whatever comes of it; a pipe open
// after it binds a pipe, or finds no interface and gives a handle without a pipe.
TEST_F(DescriptorTest, DeviceOpenSurvivesEveryAllocationFailure)
{
    constexpr uint64_t kMaxAllocations = 40;
    for (uint64_t n = 1; n <= kMaxAllocations; n++) {
        standin::PoolFaultPlan plan;
        plan.tag = DFU_POOL_TAG;
        plan.failNth = n;
        M().SetPoolFaults(plan);
        File f = Open();
        M().ClearPoolFaults();
        EXPECT_TRUE(f.Valid()) << "allocation " << n;
    }
    M().ClearDebugger();
    File pipe = Open("PIPE");
    ASSERT_TRUE(pipe.Valid());
    EXPECT_TRUE(FindDebuggerLine("open pipe 0")) << "the last, unfaulted open did not select the configuration";
}

// The selection raises every pipe's MaximumTransferSize to 32768 in the driver's copy only: the
// bus driver is given what USBD put in the request.
TEST_F(DescriptorTest, SelectionRaisesMaximumTransferSizeInTheCopyOnly)
{
    std::vector<ULONG> given;
    log.inspect = [&](const standin::UsbRequestEvent& e) {
        if (e.phase != standin::UsbRequestEvent::Phase::Submit || e.function != URB_FUNCTION_SELECT_CONFIGURATION)
            return;
        const USBD_INTERFACE_INFORMATION& entry = e.urb->UrbSelectConfiguration.Interface;
        for (ULONG i = 0; i < entry.NumberOfPipes; i++)
            given.push_back(entry.Pipes[i].MaximumTransferSize);
    };
    M().ClearDebugger();
    File f = Open();
    log.inspect = nullptr;
    ASSERT_TRUE(f.Valid());

    ASSERT_EQ(given.size(), 2u);        // the bulk IN and OUT pipes of the first interface
    for (ULONG size : given)
        EXPECT_EQ(size, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_EQ(CountDebuggerLines("MaximumTransferSize 0x8000"), 2u);

    File pipe = Open("ANY");
    ASSERT_TRUE(pipe.Valid());
    EXPECT_TRUE(FindDebuggerLine("PipeInfo MaximumTransferSize 0x32768"));
}

// A selection that cannot be made: the device open still succeeds, and a pipe open after it
// finds no interface (a handle without a pipe, whose reads are refused).
struct SelectionFailureRow {
    const char* label;
    bool        noDfuInterface;
    std::optional<USHORT> failedFunction;   // the bus fails the first such request of the open
    const char* trace;
};
// Test names and failure reports show the row by its label.
void PrintTo(const SelectionFailureRow& row, std::ostream* os) { *os << row.label; }

class SelectionFailureTest : public DfuDriverTest, public ::testing::WithParamInterface<SelectionFailureRow> {
protected:
    SelectionFailureTest()
    {
        config.bulk = true;
        config.layout.noDfuInterface = GetParam().noDfuInterface;
    }
};

TEST_P(SelectionFailureTest, DeviceOpenSucceedsWithoutAnInterface)
{
    const SelectionFailureRow& row = GetParam();
    if (row.failedFunction) {
        standin::UsbRequestFault fault;
        fault.urbFunction = *row.failedFunction;
        bus->AddRequestFault(port, fault);
    }
    M().ClearDebugger();
    File f = Open();
    ASSERT_TRUE(f.Valid()) << GetLastError();
    EXPECT_TRUE(FindDebuggerLine(row.trace)) << row.trace;
    if (!row.failedFunction || *row.failedFunction != URB_FUNCTION_SELECT_CONFIGURATION) {
        EXPECT_TRUE(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_SELECT_CONFIGURATION).empty());
    }

    File pipe = Open("PIPE0");
    ASSERT_TRUE(pipe.Valid()) << GetLastError();
    EXPECT_TRUE(FindDebuggerLine("interface is NULL"));
    Reply read = Read(pipe.Get(), 16);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, (DWORD)ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Causes, SelectionFailureTest, ::testing::Values(
    SelectionFailureRow{"no_dfu_interface", true, std::nullopt, "ParseConfigurationDescriptorEx() failed"},
    SelectionFailureRow{"descriptor_read_fails", false, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                        "UsbGetConfigurationDescriptors failed c0000001"},
    // The pipe count is written before the select request goes out, so also when it fails.
    SelectionFailureRow{"select_fails", false, URB_FUNCTION_SELECT_CONFIGURATION, " Interface->NumberOfPipes: 2"}),
    [](const auto& info) { return std::string(info.param.label); });

// A selection that fails after one that succeeded: the earlier interface copy goes at once, not
// at the removal, and until a selection succeeds again a pipe open finds no interface.
TEST_F(DescriptorTest, FailedReselectionDropsTheEarlierInterface)
{
    SKIP_ON_DRIVER_IMAGE("it finds the driver's blocks by their source file; the file's blocks are named by their offset in it");
    for (USHORT failed : {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_SELECT_CONFIGURATION}) {
        SCOPED_TRACE(failed);
        File first = Open();
        ASSERT_TRUE(first.Valid());
        ASSERT_EQ(DriverBlocks(), 1u) << "the interface copy";
        standin::UsbRequestFault fault;
        fault.urbFunction = failed;
        bus->AddRequestFault(port, fault);
        M().ClearDebugger();
        File second = Open();
        bus->ClearRequestFaults(port);
        ASSERT_TRUE(second.Valid());
        EXPECT_EQ(DriverBlocks(), 0u) << "the earlier copy is held after the failed selection";

        File pipe = Open("PIPE0");
        ASSERT_TRUE(pipe.Valid());
        EXPECT_TRUE(FindDebuggerLine("interface is NULL"));
        Reply read = Read(pipe.Get(), 16);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, (DWORD)ERROR_INVALID_HANDLE);
    }
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

// A device whose whole configuration descriptor announces a longer wTotalLength than its header
// did: the driver sized its buffer from the header's answer.
class GrowingConfigurationDevice : public hw::DfuDevice {
public:
    static constexpr uint16_t kAnnounced = 600;
    using hw::DfuDevice::DfuDevice;
    hw::TransferResult Control(const hw::SetupPacket& setup, uint8_t* data, uint64_t nowMs) override
    {
        hw::TransferResult result = hw::DfuDevice::Control(setup, data, nowMs);
        const bool wholeConfiguration = setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
                                        setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                                        setup.wLength > sizeof(USB_CONFIGURATION_DESCRIPTOR);
        if (wholeConfiguration && result.length >= 4) {
            data[2] = (uint8_t)kAnnounced;
            data[3] = (uint8_t)(kAnnounced >> 8);
        }
        return result;
    }
};

class GrowingConfigurationTest : public DescriptorTest {
protected:
    GrowingConfigurationTest()
    {
        makeDevice = [](const hw::DfuDeviceConfig& c) { return std::make_shared<GrowingConfigurationDevice>(c); };
    }
};

// The driver parses and hands the bus only the bytes it allocated and the device returned.
TEST_F(GrowingConfigurationTest, SelectionUsesOnlyTheBytesReturned)
{
    const size_t returned = Configuration().size();
    std::optional<uint16_t> selected;
    log.inspect = [&](const standin::UsbRequestEvent& e) {
        if (e.phase == standin::UsbRequestEvent::Phase::Submit && e.function == URB_FUNCTION_SELECT_CONFIGURATION &&
            e.urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr)
            selected = e.urb->UrbSelectConfiguration.ConfigurationDescriptor->wTotalLength;
    };
    File device = Open();
    log.inspect = nullptr;
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(selected);
    EXPECT_EQ(*selected, returned);
    File in = Open("IN");
    File out = Open("OUT");
    EXPECT_TRUE(Write(out.Get(), Bytes{1, 2}).ok) << "the selection's pipes work";
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

// A device whose configuration header, once the test says so, comes back short or announces a
// wTotalLength below the header's own 9 bytes.  The reads come in pairs, header then whole.
class ShortHeaderDevice : public hw::DfuDevice {
public:
    using hw::DfuDevice::DfuDevice;
    bool lie = false;
    uint32_t headerBytes = 9;                   // bytes of the header answered
    std::optional<uint16_t> announced;          // wTotalLength the header says

    hw::TransferResult Control(const hw::SetupPacket& setup, uint8_t* data, uint64_t nowMs) override
    {
        const bool configuration = setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
                                   setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE;
        if (!lie || !configuration || !(header_ = !header_))
            return hw::DfuDevice::Control(setup, data, nowMs);
        // Only the bytes sent reach the host's buffer.
        Bytes sent(setup.wLength);
        hw::TransferResult result = hw::DfuDevice::Control(setup, sent.data(), nowMs);
        if (announced && result.length >= 4)
            PutLe16(sent, 2, *announced);
        result.length = std::min<uint32_t>(result.length, headerBytes);
        std::copy(sent.begin(), sent.begin() + result.length, data);
        return result;
    }

private:
    bool header_ = false;
};

class ShortHeaderTest : public DescriptorTest {
protected:
    ShortHeaderTest()
    {
        makeDevice = [](const hw::DfuDeviceConfig& c) { return std::make_shared<ShortHeaderDevice>(c); };
    }
};

// The whole read asks for what the header's bytes say, a missing byte counting as 0, into a
// buffer with room behind it; the device open's selection of such a descriptor finds no
// interface and reads nothing beyond what was allocated.
TEST_F(ShortHeaderTest, HeaderShortOrBelowItsOwnLength)
{
    struct Case {
        const char* label;
        uint32_t headerBytes;
        std::optional<uint16_t> announced;
        uint16_t asked;                     // wLength of the whole read
    };
    const Bytes configuration = Configuration();
    const uint16_t whole = (uint16_t)configuration.size();
    const Case cases[] = {
        {"3 bytes: the length's high byte missing", 3, std::nullopt, whole},
        {"2 bytes: no length", 2, std::nullopt, 0},
        {"announces 0", 9, 0, 0},
        {"announces 4", 9, 4, 4},
        {"announces 8", 9, 8, 8},
    };
    auto lying = std::static_pointer_cast<ShortHeaderDevice>(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lying->headerBytes = c.headerBytes;
        lying->announced = c.announced;
        lying->lie = true;
        File f = Open();
        ASSERT_TRUE(f.Valid());
        log.Clear();
        Reply r = Ioctl(f.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, kRoomy);
        lying->lie = false;
        const auto setups = GetDescriptorSetups();
        ASSERT_EQ(setups.size(), 2u);
        EXPECT_EQ(setups[0].wLength, 9u);
        EXPECT_EQ(setups[1].wLength, c.asked);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, (DWORD)c.asked);
        EXPECT_EQ(r.data, Bytes(configuration.begin(), configuration.begin() + r.bytes));
    }
}

}  // namespace
}  // namespace dfutest
