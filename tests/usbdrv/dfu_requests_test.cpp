// dfu_requests_test.cpp - the DFU class requests as the device receives them, and the parsing of
// the configuration descriptor that every DFU code carries.
#include "dfu_rig.h"

namespace dfutest {
namespace {

// ---------------------------------------------------------------- the seven requests on the wire

enum class Value { Zero, Block, DetachTimeOut };

// One request as the caller makes it, followed by the setup packet it has to become on the bus. A
// row leaves out whether the request succeeds, because that can depend on the device's mode and
// the test takes it from the logged completion.
struct ClassRow {
    const char* label;
    DWORD       code;
    // Must hold a value in a row marked Value::Block, since the test dereferences it to get the
    // expected wValue.
    std::optional<uint16_t> block;
    size_t      dataLength;     // IOCTL_DFU_DNLOAD: bytes of the block
    // For a download this buffer receives no data, yet its length still limits the byte count the
    // caller gets back.
    DWORD       output;         // output buffer length
    uint8_t     bmRequestType;
    uint8_t     bRequest;
    Value       value;
    // Stated apart from dataLength and output because it follows different limits: a 5000-byte
    // block goes out as 4096, an upload asks for the transfer size whatever the output buffer, and
    // GETSTATUS asks for 6, 3 or 0 as the output buffer allows.
    uint16_t    wLength;
};

constexpr uint16_t kDetachTimeOut = 0xFFFF;     // sent as wValue 65535
// Differs from the output lengths of the upload rows (4096, 64 and 0), so a wLength taken from the
// output buffer by mistake would fail them.
constexpr uint16_t kTransferSize = 2048;        // what an upload asks for

struct ClassCase {
    ClassRow    row;
    hw::DfuMode mode;
};
// GoogleTest finds this overload by argument-dependent lookup; without it a failure report would
// show the raw bytes of the struct.
void PrintTo(const ClassCase& c, std::ostream* os)
{
    *os << c.row.label << (c.mode == hw::DfuMode::Dfu ? " in DFU mode" : " at runtime");
}

class ClassRequestTest : public DfuDriverTest, public ::testing::WithParamInterface<ClassCase> {
protected:
    // GetParam() is already valid in a fixture's constructor, and the constructor runs before
    // SetUp(), so config carries the values of this case by then.
    ClassRequestTest()
    {
        config.startMode = GetParam().mode;
        config.detachTimeoutMs = kDetachTimeOut;
        config.transferSize = kTransferSize;
        // Two whole transfers of 2048 bytes and a rest of 904, so the image is not a multiple of
        // the transfer size.
        config.initialImageLength = 5000;
    }
};

// The setup packet the device received, and the count the caller got: the bytes the transfer
// moved (cut to the output buffer) when the bus reports success, 0 when it reports a failure.
TEST_P(ClassRequestTest, SetupPacketAndLengthOut)
{
    const ClassRow& row = GetParam().row;
    // The DFU interface is looked up for the mode of this case, and the result is what wIndex must
    // carry. The dereference relies on a layout that has a DFU interface.
    const uint16_t dfuInterface = *hw::DfuInterfaceNumber(config, GetParam().mode);
    File f = Open();
    ASSERT_TRUE(f.Valid());
    Bytes data(row.dataLength);
    // A step of 7 is odd, so the byte values repeat only after 256 bytes; a block sent from a
    // slightly wrong offset would not match.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + 3);
    // Cleared after the open, so that the counts of exactly one below cover this request alone.
    log.Clear();

    Reply r = Ioctl(f.Get(), row.code, DfuInput(Configuration(), row.block, data), row.output);

    auto sent = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
    ASSERT_EQ(sent.size(), 1u);
    const hw::SetupPacket& s = sent[0].setup;
    EXPECT_EQ(s.bmRequestType, row.bmRequestType);
    EXPECT_EQ(s.bRequest, row.bRequest);
    const uint16_t value = row.value == Value::Block ? *row.block : row.value == Value::DetachTimeOut ? kDetachTimeOut : 0;
    EXPECT_EQ(s.wValue, value);
    EXPECT_EQ(s.wIndex, dfuInterface);
    EXPECT_EQ(s.wLength, row.wLength);

    // The outcome is read from the bus and not from the row. A request that the device refuses in
    // one mode therefore passes as long as the caller sees the failure too, which lets the same
    // table serve both modes.
    auto done = log.Completed(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(r.ok, NT_SUCCESS(done[0].status));
    // Detach, clrstatus and abort move no data, so they must report 0 bytes even though their rows
    // offer a 16-byte output buffer.
    const bool counted = row.code == IOCTL_DFU_DNLOAD || (row.bmRequestType & hw::kRequestDirectionIn);
    // With 64 bytes sent and an output length of 10 the caller is told 10; with an output length
    // of 0 it is told 0, although the whole block went out.
    const DWORD moved = counted ? std::min<DWORD>(done[0].length, row.output) : 0;
    EXPECT_EQ(r.bytes, r.ok ? moved : 0u);
    if (r.ok && (row.bmRequestType & hw::kRequestDirectionIn)) {
        Bytes answer = log.DataOf(done[0].id, standin::UsbRequestEvent::Phase::Complete);
        // The minimum keeps resize from lengthening a short answer with zeros, which would hide a
        // difference in size.
        answer.resize(std::min<size_t>(answer.size(), row.output));
        EXPECT_EQ(r.data, answer);
    }
    // A zero-length download has no data stage to compare; its setup packet was checked above.
    if (row.code == IOCTL_DFU_DNLOAD && row.dataLength > 0) {
        Bytes sentData = log.DataOf(sent[0].id, standin::UsbRequestEvent::Phase::Submit);
        // Only the first wLength bytes are expected: 4096 of the 5000 in the long row. Forming the
        // range needs wLength to be no larger than dataLength in each download row.
        EXPECT_EQ(sentData, Bytes(data.begin(), data.begin() + row.wLength));
    }
}

constexpr uint8_t kOut = DFU_REQUEST_TYPE_OUT;
constexpr uint8_t kIn = DFU_REQUEST_TYPE_IN;

const ClassRow kClassRows[] = {
    {"detach", IOCTL_DFU_DETACH, std::nullopt, 0, 16, kOut, DFU_DETACH, Value::DetachTimeOut, 0},
    {"dnload_block", IOCTL_DFU_DNLOAD, 7, 64, 0, kOut, DFU_DNLOAD, Value::Block, 64},
    {"dnload_count_cut_to_output", IOCTL_DFU_DNLOAD, 1, 64, 10, kOut, DFU_DNLOAD, Value::Block, 64},
    {"dnload_zero_length", IOCTL_DFU_DNLOAD, 0x1234, 0, 16, kOut, DFU_DNLOAD, Value::Block, 0},
    {"dnload_5000_sends_4096", IOCTL_DFU_DNLOAD, 2, 5000, 8192, kOut, DFU_DNLOAD, Value::Block, 4096},
    {"dnload_4096_sent_whole", IOCTL_DFU_DNLOAD, 0x00FF, 4096, 8192, kOut, DFU_DNLOAD, Value::Block, 4096},
    {"dnload_4097_sends_4096", IOCTL_DFU_DNLOAD, 0x0100, 4097, 8192, kOut, DFU_DNLOAD, Value::Block, 4096},
    {"dnload_last_block_number", IOCTL_DFU_DNLOAD, 0xFFFF, 1, 16, kOut, DFU_DNLOAD, Value::Block, 1},
    {"upload_asks_transfer_size", IOCTL_DFU_UPLOAD, 0, 0, 4096, kIn, DFU_UPLOAD, Value::Block, kTransferSize},
    {"upload_cut_to_output", IOCTL_DFU_UPLOAD, 3, 0, 64, kIn, DFU_UPLOAD, Value::Block, kTransferSize},
    {"upload_without_output", IOCTL_DFU_UPLOAD, 0, 0, 0, kIn, DFU_UPLOAD, Value::Block, kTransferSize},
    {"upload_last_block_number", IOCTL_DFU_UPLOAD, 0xFFFF, 0, 4096, kIn, DFU_UPLOAD, Value::Block, kTransferSize},
    {"getstatus", IOCTL_DFU_GETSTATUS, std::nullopt, 0, 6, kIn, DFU_GETSTATUS, Value::Zero, 6},
    {"getstatus_short_buffer", IOCTL_DFU_GETSTATUS, std::nullopt, 0, 3, kIn, DFU_GETSTATUS, Value::Zero, 3},
    {"getstatus_without_output", IOCTL_DFU_GETSTATUS, std::nullopt, 0, 0, kIn, DFU_GETSTATUS, Value::Zero, 0},
    {"clrstatus", IOCTL_DFU_CLRSTATUS, std::nullopt, 0, 16, kOut, DFU_CLRSTATUS, Value::Zero, 0},
    {"getstate", IOCTL_DFU_GETSTATE, std::nullopt, 0, 1, kIn, DFU_GETSTATE, Value::Zero, 1},
    {"abort", IOCTL_DFU_ABORT, std::nullopt, 0, 16, kOut, DFU_ABORT, Value::Zero, 0},
};

// Pairs the 14 rows with both modes, which gives 28 cases. The rows are copied, while their labels
// go on pointing at string literals.
std::vector<ClassCase> ClassCases()
{
    std::vector<ClassCase> cases;
    for (hw::DfuMode mode : {hw::DfuMode::Runtime, hw::DfuMode::Dfu})
        for (const ClassRow& row : kClassRows)
            cases.push_back({row, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Requests, ClassRequestTest, ::testing::ValuesIn(ClassCases()),
    [](const auto& info) {
        // Each label occurs once per mode, and GoogleTest needs unique names made of letters,
        // digits and underscores, so the mode goes in front.
        return std::string(info.param.mode == hw::DfuMode::Dfu ? "dfu_mode_" : "runtime_") + info.param.row.label;
    });

// Without a request block the DFU request is not sent: the code fails for want of resources and
// hands back nothing, whatever its output buffer.  The block is the code's second (a DNLOAD or
// GETSTATUS first copies the functional descriptor) or third (an UPLOAD also takes its staging
// buffer) allocation of the driver's tag.
TEST_F(DfuDriverTest, DfuRequestWithoutARequestBlockIsNotSent)
{
    struct Case {
        const char* label;
        DWORD code;
        std::optional<uint16_t> block;
        DWORD output;
        uint64_t urbAllocation;
    };
    const Case cases[] = {
        {"dnload", IOCTL_DFU_DNLOAD, 0, 64, 2},
        {"upload", IOCTL_DFU_UPLOAD, 0, 64, 3},
        {"getstatus", IOCTL_DFU_GETSTATUS, std::nullopt, 6, 2},
        {"getstate", IOCTL_DFU_GETSTATE, std::nullopt, 1, 2},
    };
    File f = Open();
    ASSERT_TRUE(f.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.Clear();
        standin::PoolFaultPlan plan;
        plan.tag = DFU_POOL_TAG;
        plan.failNth = c.urbAllocation;
        M().SetPoolFaults(plan);
        Reply r = Ioctl(f.Get(), c.code, DfuInput(Configuration(), c.block, Bytes(16, 0x5A)), c.output);
        M().ClearPoolFaults();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_TRUE(log.Submitted().empty());
    }
}

// ---------------------------------------------------------------- parsing the descriptor

Bytes Interface(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol, uint8_t endpoints = 0)
{
    // The zero after the number is the alternate setting, and the last zero says that the
    // interface has no string.
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, endpoints, cls, subclass, protocol, 0};
}
// Builds the 9-byte form, or the 7-byte DFU 1.0 form when bcd is std::nullopt; bLength matches the
// bytes produced in both cases.
Bytes Functional(uint8_t attributes, uint16_t detach, uint16_t transfer, std::optional<uint16_t> bcd = DFU_VERSION_1_1)
{
    // Words go low byte first, as USB sends them: a detach time-out of 500 (0x01F4) becomes F4 01.
    Bytes b = {(uint8_t)(bcd ? 9 : 7), DFU_FUNCTIONAL_DESCRIPTOR_TYPE, attributes,
               (uint8_t)detach, (uint8_t)(detach >> 8), (uint8_t)transfer, (uint8_t)(transfer >> 8)};
    if (bcd) {
        b.push_back((uint8_t)*bcd);
        b.push_back((uint8_t)(*bcd >> 8));
    }
    return b;
}
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    return {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, (uint8_t)maxPacket, (uint8_t)(maxPacket >> 8), interval};
}
Bytes ConfigurationOf(std::initializer_list<Bytes> parts)
{
    // Bytes 2 and 3 (the total length) and byte 4 (the number of interfaces) start at 0 and are
    // filled in below from the parts.
    Bytes c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, 1, 0, 0x80, 50};
    for (const Bytes& p : parts) {
        c.insert(c.end(), p.begin(), p.end());
        // Adds 1 for an interface descriptor and 0 for others. It reads the type at index 1, so a
        // part must have at least two bytes.
        c[4] += p[1] == USB_INTERFACE_DESCRIPTOR_TYPE;
    }
    // Has to come after the last insert, since the total covers the header and the parts: header,
    // interface and 9-byte functional descriptor make 27.
    PutLe16(c, 2, (uint16_t)c.size());
    return c;
}

// A configuration handed to the driver and what it must find there. Without a record the other two
// expectations are not looked at, and the rows put 0 in them.
struct ParseRow {
    std::string label;
    Bytes       configuration;
    std::optional<DFU_FUNCTIONAL_DESCRIPTOR> record;    // none: no DFU interface (0x80000000)
    uint16_t    interfaceNumber;                        // wIndex of the requests
    uint16_t    uploadLength;                           // wLength of DFU_UPLOAD
};
// Test names and failure reports show the row by its label.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.label; }

// Length and type are parameters because some rows expect a record filled from a descriptor that
// is not a functional one.
DFU_FUNCTIONAL_DESCRIPTOR Record(uint8_t length, uint8_t type, uint8_t attributes, uint16_t detach,
                                 uint16_t transfer, uint16_t bcd)
{
    DFU_FUNCTIONAL_DESCRIPTOR d{};
    d.bLength = length;
    d.bDescriptorType = type;
    d.bmAttributes = attributes;
    d.wDetachTimeOut = detach;
    d.wTransferSize = transfer;
    d.bcdDFUVersion = bcd;
    return d;
}

constexpr uint8_t kFe = DFU_INTERFACE_CLASS;
constexpr uint8_t kDfuSub = DFU_INTERFACE_SUBCLASS;
constexpr uint8_t kFuncType = DFU_FUNCTIONAL_DESCRIPTOR_TYPE;

std::vector<ParseRow> ParseRows()
{
    // In endpoint_right_after_dfu_interface the endpoint bytes 07 05 83 03 08 00 0A are read as a
    // record: the time-out is 03 08, or 0x0803, the transfer size is 00 0A, or 0x0A00, and the
    // version comes from the first two bytes of the functional descriptor behind it. In
    // dfu10_functional_last nothing follows the 7 bytes, so no record is expected.
    std::vector<ParseRow> rows = {
        {"standard", ConfigurationOf({Interface(3, kFe, kDfuSub, 1), Functional(0x0B, 500, 1024)}),
         Record(9, kFuncType, 0x0B, 500, 1024, DFU_VERSION_1_1), 3, 1024},
        {"first_of_two_dfu_interfaces",
         ConfigurationOf({Interface(2, kFe, kDfuSub, 1), Functional(0x01, 100, 200),
                          Interface(5, kFe, kDfuSub, 2), Functional(0x02, 300, 400)}),
         Record(9, kFuncType, 0x01, 100, 200, DFU_VERSION_1_1), 2, 200},
        {"after_another_interface",
         ConfigurationOf({Interface(0, 0xFF, 0, 0, 1), Endpoint(0x81, 2, 64, 0), Interface(4, kFe, kDfuSub, 1),
                          Functional(0x04, 50, 64)}),
         Record(9, kFuncType, 0x04, 50, 64, DFU_VERSION_1_1), 4, 64},
        // DFU 1.0 sends 7 bytes: bcdDFUVersion is made of the next descriptor's first two bytes.
        {"dfu10_functional_then_endpoint",
         ConfigurationOf({Interface(1, kFe, kDfuSub, 1), Functional(0x03, 250, 512, std::nullopt),
                          Endpoint(0x82, 2, 64, 0)}),
         Record(7, kFuncType, 0x03, 250, 512, 7 | USB_ENDPOINT_DESCRIPTOR_TYPE << 8), 1, 512},
        {"dfu10_functional_last",
         ConfigurationOf({Interface(1, kFe, kDfuSub, 1), Functional(0x03, 250, 512, std::nullopt)}),
         std::nullopt, 0, 0},
        // Whatever follows the DFU interface is read as its functional descriptor.
        {"endpoint_right_after_dfu_interface",
         ConfigurationOf({Interface(1, kFe, kDfuSub, 1, 1), Endpoint(0x83, 3, 8, 10), Functional(0x0F, 1000, 4096)}),
         Record(7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, 0x0803, 0x0A00, 9 | kFuncType << 8), 1, 0x0A00},
        {"no_dfu_interface",
         ConfigurationOf({Interface(0, kFe, 2, 1), Functional(0x0B, 500, 1024)}), std::nullopt, 0, 0},
        {"dfu_interface_without_functional", ConfigurationOf({Interface(0, kFe, kDfuSub, 1)}), std::nullopt, 0, 0},
        {"detach_timeout_ffff", ConfigurationOf({Interface(0, kFe, kDfuSub, 2), Functional(0x0B, 0xFFFF, 256)}),
         Record(9, kFuncType, 0x0B, 0xFFFF, 256, DFU_VERSION_1_1), 0, 256},
    };
    // wTransferSize as the device states it in the record; an upload asks for at most 4096.
    for (auto [transfer, asked] : {std::pair<uint16_t, uint16_t>{4096, 4096}, {4097, 4096}, {0xFFFF, 4096},
                                   {0, 0}, {8192, 4096}}) {
        // The record keeps the size as stated while the upload is capped: 8192 stays 8192 in the
        // record and is asked for as 4096. A size of 0 still expects an upload on the bus, with
        // wLength 0.
        rows.push_back({"transfer_size_" + std::to_string(transfer), ConfigurationOf({Interface(1, kFe, kDfuSub, 1), Functional(0x0B, 500, transfer)}),
                        Record(9, kFuncType, 0x0B, 500, transfer, DFU_VERSION_1_1), 1, asked});
    }
    return rows;
}

// Leaves the device's config alone: the layout under test travels in the input buffer of each
// request.
class ParseTest : public DfuDriverTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseTest, FunctionalDescriptorAndRequestParameters)
{
    const ParseRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    log.Clear();

    // All three requests get the same configuration. The upload goes before the detach because the
    // checks below pick them out of the log by position.
    Reply functional = Ioctl(f.Get(), IOCTL_GETFUNCTIONNALDESCRIPTOR, DfuInput(row.configuration), 10);
    Reply upload = Ioctl(f.Get(), IOCTL_DFU_UPLOAD, DfuInput(row.configuration, 0), 4096);
    Reply detach = Ioctl(f.Get(), IOCTL_DFU_DETACH, DfuInput(row.configuration), 0);
    auto sent = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);

    if (!row.record) {
        constexpr DWORD kUnnamedStatus = ERROR_MR_MID_NOT_FOUND;    // 0x80000000 has no Win32 name
        // The parse comes first in each of the three requests, so they must fail alike, with no
        // bytes returned.
        for (const Reply* r : {&functional, &upload, &detach}) {
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->error, kUnnamedStatus);
            EXPECT_EQ(r->bytes, 0u);
        }
        EXPECT_TRUE(sent.empty()) << "a request reached the device";
        return;
    }
    ASSERT_TRUE(functional.ok) << functional.error;
    // An assertion that stops the test, because the memcmp below reads that many bytes from the
    // reply.
    ASSERT_EQ(functional.bytes, sizeof(DFU_FUNCTIONAL_DESCRIPTOR));
    EXPECT_EQ(memcmp(functional.data.data(), &*row.record, sizeof(DFU_FUNCTIONAL_DESCRIPTOR)), 0);
    // Two and not three: the functional descriptor is answered from the input buffer without a
    // class request.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].setup.bRequest, DFU_UPLOAD);
    EXPECT_EQ(sent[0].setup.wIndex, row.interfaceNumber);
    EXPECT_EQ(sent[0].setup.wLength, row.uploadLength);
    EXPECT_EQ(sent[1].setup.bRequest, DFU_DETACH);
    EXPECT_EQ(sent[1].setup.wIndex, row.interfaceNumber);
    // The time-out comes from the same record, even a misread one: the endpoint row expects 0x0803
    // here. Whether the device accepted the upload or the detach is not checked.
    EXPECT_EQ(sent[1].setup.wValue, row.record->wDetachTimeOut);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ParseTest, ::testing::ValuesIn(ParseRows()),
    [](const auto& info) { return info.param.label; });

// The same answers from the simulated device's own layout variants, read whole from the device.
struct VariantRow {
    const char*   label;
    hw::DfuLayout layout;
    uint16_t      transferSize;
    // False for the layout without a DFU interface, where both requests must fail and nothing may
    // reach the bus.
    bool          found;
};
// Test names and failure reports show the row by its label.
void PrintTo(const VariantRow& row, std::ostream* os) { *os << row.label; }

// Here the device itself carries the layout, in contrast to ParseTest, and the driver's own
// reading of it is passed back as input.
class VariantTest : public DfuDriverTest, public ::testing::WithParamInterface<VariantRow> {
protected:
    VariantTest()
    {
        config.layout = GetParam().layout;
        config.transferSize = GetParam().transferSize;
    }
};

TEST_P(VariantTest, DeviceVariantsParseAsTheirDescriptorsSay)
{
    const VariantRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    Reply whole = Ioctl(f.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, 1024);
    ASSERT_TRUE(whole.ok);
    // Stops the test on a difference, since the requests below are given these bytes to parse.
    ASSERT_EQ(whole.data, Configuration());
    log.Clear();
    Reply functional = Ioctl(f.Get(), IOCTL_GETFUNCTIONNALDESCRIPTOR, DfuInput(whole.data), 10);
    Reply status = Ioctl(f.Get(), IOCTL_DFU_GETSTATUS, DfuInput(whole.data), 6);
    EXPECT_EQ(functional.ok, row.found);
    if (!row.found) {
        EXPECT_FALSE(status.ok);
        EXPECT_TRUE(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE).empty());
        return;
    }
    EXPECT_TRUE(status.ok) << status.error;
    DFU_FUNCTIONAL_DESCRIPTOR record;
    memcpy(&record, functional.data.data(), sizeof record);
    // With an endpoint in front of the functional descriptor the record holds endpoint bytes, so
    // its sizes and version say nothing about the config and only the type is compared.
    if (!row.layout.endpointBeforeFunctional) {
        EXPECT_EQ(record.wTransferSize, row.transferSize);
        EXPECT_EQ(record.wDetachTimeOut, config.detachTimeoutMs);
        EXPECT_EQ(record.bcdDFUVersion, row.layout.dfu10Functional ? 7 | USB_ENDPOINT_DESCRIPTOR_TYPE << 8
                                                                   : config.bcdDfu);
    } else {
        EXPECT_EQ(record.bDescriptorType, USB_ENDPOINT_DESCRIPTOR_TYPE);
    }
    auto sent = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
    // Only GETSTATUS goes to the device, which again shows that the functional descriptor query
    // does not.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.wIndex, hw::kRuntimeDfuInterfaceNumber);
}

// The four flags are positional: two DFU interfaces, DFU 1.0 functional descriptor, endpoint
// first, no DFU interface.
hw::DfuLayout Layout(bool two, bool dfu10, bool endpointFirst, bool none)
{
    hw::DfuLayout l;
    l.twoDfuInterfaces = two;
    l.dfu10Functional = dfu10;
    l.endpointBeforeFunctional = endpointFirst;
    l.noDfuInterface = none;
    return l;
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::Values(
    VariantRow{"standard", Layout(false, false, false, false), 1024, true},
    VariantRow{"two_dfu_interfaces", Layout(true, false, false, false), 1024, true},
    VariantRow{"endpoint_before_functional", Layout(false, false, true, false), 1024, true},
    VariantRow{"no_dfu_interface", Layout(false, false, false, true), 1024, false},
    VariantRow{"big_transfer", Layout(false, false, false, false), 8192, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace dfutest
