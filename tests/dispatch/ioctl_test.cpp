// ioctl_test.cpp - every device I/O control code as a firmware loader sends it: its main path,
// the rules on its input and output lengths, its status, its trace, and its refusal while the
// device is not connected.
#include "dfu_rig.h"

namespace dfutest {
namespace {

// Builds the request as raw bytes so that its length can be varied: the type goes in byte 0, the
// length as a 32-bit value at offset 4, and the bytes not written stay zero. With the string type,
// that zeroed remainder asks for string 0, the language table.
Bytes SpecifiedRequest(uint8_t type, uint32_t length)
{
    Bytes in(sizeof(DFU_DESCRIPTOR_REQUEST), 0);
    in[0] = type;
    memcpy(&in[4], &length, sizeof length);
    return in;
}

// Inputs, from the device's configuration descriptor.
Bytes None(const Bytes&) { return {}; }
// The read timeout is taken as exactly one byte; None and TwoBytes stand on either side of that
// length.
Bytes TimeoutByte(const Bytes&) { return {30}; }
Bytes TwoBytes(const Bytes&) { return {30, 0}; }
Bytes LanguageTable(const Bytes&) { return SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 255); }
// With Seventeen this brackets the request size: one byte too few and one too many are both
// refused, so the length must match exactly rather than be a minimum.
Bytes Fifteen(const Bytes&) { return Bytes(15, 0); }
Bytes Seventeen(const Bytes&) { return Bytes(17, 0); }
Bytes Whole(const Bytes& c) { return DfuInput(c); }
// One byte less than the 9-byte header of a USB configuration descriptor, so the total length in
// it must not be relied on yet.
Bytes EightBytes(const Bytes& c) { return Bytes(c.begin(), c.begin() + 8); }
// The header is whole, but its total length still counts the byte cut off: 27 announced, 26
// present. This reaches the check of the total against the input, which EightBytes does not.
Bytes OneShort(const Bytes& c) { return Bytes(c.begin(), c.end() - 1); }
Bytes Block0(const Bytes& c) { return DfuInput(c, 0); }
Bytes Block0With16(const Bytes& c) { return DfuInput(c, 0, Bytes(16, 0x5A)); }
// The block number is present and only the descriptor is cut, so a refusal comes from the header
// check and not from a lacking block number.
Bytes BlockAndEight(const Bytes& c) { return DfuInput(Bytes(c.begin(), c.begin() + 8), 0); }

// Expected output, from the device.
Bytes DeviceDescriptor(hw::DfuDevice& d) { return d.Tables().device; }
Bytes ConfigurationDescriptor(hw::DfuDevice& d) { return d.Tables().configuration; }
Bytes LanguageTableOf(hw::DfuDevice& d) { return d.Tables().strings[0]; }
// The record is 10 bytes although its length byte says 9, the size on the wire: a zero at offset 3
// puts the detach timeout at the even offset 4. The 16-bit values are low byte first, so a
// transfer size of 1024 would be 0x00, 0x04.
Bytes FunctionalRecord(hw::DfuDevice& d)
{
    const hw::DfuDeviceConfig& c = d.Config();
    return {9, DFU_FUNCTIONAL_DESCRIPTOR_TYPE, c.attributes, 0, (uint8_t)c.detachTimeoutMs, (uint8_t)(c.detachTimeoutMs >> 8),
            (uint8_t)c.transferSize, (uint8_t)(c.transferSize >> 8), (uint8_t)c.bcdDfu, (uint8_t)(c.bcdDfu >> 8)};
}
Bytes ImageStart(hw::DfuDevice& d) { return d.Memory(); }
Bytes DfuIdle(hw::DfuDevice&) { return {DFU_STATE_DFU_IDLE}; }

// One request and what must be seen of it. Input and expected output are functions because the
// table is built when the tests are registered, before a device exists to take the bytes from.
struct CodeRow {
    const char* label;
    DWORD       code;
    Bytes     (*input)(const Bytes& configuration);
    // The size of the caller's output buffer. It caps the count but does not set it: a 1024-byte
    // buffer for the configuration still gives 27.
    DWORD       output;
    DWORD       error;              // ERROR_SUCCESS: the request succeeds
    DWORD       bytes;              // the count when it succeeds
    Bytes     (*expected)(hw::DfuDevice&);  // the output's bytes, cut to the count; nullptr: not checked
    const char* nameTrace;          // the whole debugger line; nullptr: none
    // False also shows that a bad length is refused before the device is asked; a refusal by the
    // device itself has true here.
    bool        reachesBus;
};
// Test names and failure reports show the row by its label.
void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.label; }

class CodeTest : public DfuDriverTest, public ::testing::WithParamInterface<CodeRow> {
protected:
    CodeTest()
    {
        // Starting in DFU mode lets the transfer and state requests succeed, and is also why the
        // detach row expects a failure.
        config.startMode = hw::DfuMode::Dfu;
        // Longer than the 64 bytes the upload row asks for, so block 0 fills the buffer and is not
        // a short last block.
        config.initialImageLength = 3000;
    }
};

TEST_P(CodeTest, MainPathLengthsAndStatus)
{
    const CodeRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    // Opening the device selects its configuration and so causes bus traffic and trace of its own.
    // Without clearing both here, the rows that must not reach the bus would fail.
    M().ClearDebugger();
    log.Clear();

    Reply r = Ioctl(f.Get(), row.code, row.input(Configuration()), row.output);

    EXPECT_EQ(r.ok, row.error == ERROR_SUCCESS);
    EXPECT_EQ(r.error, row.error);
    // A failed request must report zero bytes, whatever the row holds.
    const DWORD count = r.ok ? row.bytes : 0;
    EXPECT_EQ(r.bytes, count);
    if (r.ok && row.expected) {
        Bytes expected = row.expected(*device);
        // The expected functions return the whole object; the buffer may take less. For the 8-byte
        // device descriptor row, 18 bytes are cut to the first 8.
        expected.resize(count);
        EXPECT_EQ(r.data, expected);
    }
    const auto lines = M().DebuggerLines();
    if (row.nameTrace) {
        // Whole lines are compared and exactly one must match, so the trailing space in the
        // GETSTATUS row counts. A row without a trace makes no check here.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(row.nameTrace)), 1) << row.nameTrace;
    }
    // A port status query is looked up on its own, so a code that sends nothing else still counts
    // as reaching the bus.
    EXPECT_EQ(!log.Submitted().empty() || !log.Submitted(IOCTL_INTERNAL_USB_GET_PORT_STATUS).empty(), row.reachesBus);
    const auto texts = TraceTexts();
    // This line is expected after refusals too, then with 0.
    const std::string countTrace = "DeviceIoControl: " + std::to_string(count) + " bytes written";
    EXPECT_NE(std::find(texts.begin(), texts.end(), countTrace), texts.end()) << countTrace;
}

// Win32 errors as the caller gets them: a bad length, a request the device refused, and a code the
// driver does not know.
constexpr DWORD kOk = ERROR_SUCCESS;
constexpr DWORD kBadInput = ERROR_INVALID_PARAMETER;
constexpr DWORD kFailed = ERROR_GEN_FAILURE;
constexpr DWORD kInvalidCode = ERROR_INVALID_FUNCTION;

// The undefined codes follow from CTL_CODE: device type 0x22 in the high word, the function
// shifted left by 2, the method in the low two bits. Function 0x812 gives 0x222048. The last two
// rows keep the valid function 0x801 and change only the device type (0x232004) or the method
// (0x222007), so the driver must compare the whole code, not just the function.
INSTANTIATE_TEST_SUITE_P(Codes, CodeTest, ::testing::Values(
    CodeRow{"set_read_timeout", IOCTL_SET_READ_TIMEOUT, TimeoutByte, 0, kOk, 0, nullptr, "IOCTL_SET_READ_TIMEOUT", false},
    CodeRow{"set_read_timeout_two_bytes", IOCTL_SET_READ_TIMEOUT, TwoBytes, 0, kBadInput, 0, nullptr, "IOCTL_SET_READ_TIMEOUT", false},
    CodeRow{"set_read_timeout_no_input", IOCTL_SET_READ_TIMEOUT, None, 0, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"device_descriptor", IOCTL_GET_DEVICE_DESCRIPTOR, None, 18, kOk, 18, DeviceDescriptor, "IOCTL_GET_DEVICE_DESCRIPTOR", true},
    CodeRow{"device_descriptor_8_bytes", IOCTL_GET_DEVICE_DESCRIPTOR, None, 8, kOk, 8, DeviceDescriptor, nullptr, true},
    CodeRow{"device_descriptor_no_output", IOCTL_GET_DEVICE_DESCRIPTOR, None, 0, kOk, 0, nullptr, nullptr, true},
    CodeRow{"configuration", IOCTL_GET_CONFIGURATION_DESCRIPTORS, None, 1024, kOk, 27, ConfigurationDescriptor,
            "IOCTL_GET_CONFIGURATION_DESCRIPTORS", true},
    CodeRow{"configuration_cut", IOCTL_GET_CONFIGURATION_DESCRIPTORS, None, 20, kOk, 20, ConfigurationDescriptor, nullptr, true},
    CodeRow{"specified", IOCTL_GET_SPECIFIED_DESCRIPTOR, LanguageTable, 255, kOk, 4, LanguageTableOf,
            "IOCTL_GET_SPECIFIED_DESCRIPTOR", true},
    CodeRow{"specified_15_bytes", IOCTL_GET_SPECIFIED_DESCRIPTOR, Fifteen, 255, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"specified_17_bytes", IOCTL_GET_SPECIFIED_DESCRIPTOR, Seventeen, 255, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"statuses", IOCTL_GET_STATUSES, None, 6, kOk, 6, nullptr, "IOCTL_GET_STATUSES", true},
    CodeRow{"statuses_cut", IOCTL_GET_STATUSES, None, 4, kOk, 4, nullptr, nullptr, true},
    CodeRow{"frame_info", IOCTL_GET_FRAME_INFO, None, 12, kOk, 12, nullptr, "IOCTL_GET_FRAME_INFO", true},
    CodeRow{"reset_device", IOCTL_RESET_DEVICE, None, 16, kOk, 0, nullptr, "IOCTL_RESET_DEVICE", true},
    CodeRow{"functional_descriptor", IOCTL_GETFUNCTIONNALDESCRIPTOR, Whole, 10, kOk, 10, FunctionalRecord,
            "IOCTL_GETFUNCTIONNALDESCRIPTOR", false},
    CodeRow{"functional_descriptor_4_bytes", IOCTL_GETFUNCTIONNALDESCRIPTOR, Whole, 4, kOk, 4, FunctionalRecord, nullptr, false},
    CodeRow{"functional_descriptor_header_short", IOCTL_GETFUNCTIONNALDESCRIPTOR, EightBytes, 10, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"functional_descriptor_total_beyond_input", IOCTL_GETFUNCTIONNALDESCRIPTOR, OneShort, 10, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"set_configuration", IOCTL_GET_SET_CONFIGURATION, Whole, 16, kOk, 0, nullptr, "IOCTL_GET_SET_CONFIGURATION", true},
    CodeRow{"set_configuration_header_short", IOCTL_GET_SET_CONFIGURATION, EightBytes, 0, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"detach_refused_in_dfu_mode", IOCTL_DFU_DETACH, Whole, 16, kFailed, 0, nullptr, "IOCTL_DFU_DETACH", true},
    CodeRow{"dnload", IOCTL_DFU_DNLOAD, Block0With16, 0, kOk, 0, nullptr, "IOCTL_DFU_DNLOAD", true},
    CodeRow{"dnload_header_short", IOCTL_DFU_DNLOAD, BlockAndEight, 0, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"upload", IOCTL_DFU_UPLOAD, Block0, 64, kOk, 64, ImageStart, "IOCTL_DFU_UPLOAD", true},
    CodeRow{"upload_without_block_number", IOCTL_DFU_UPLOAD, Whole, 64, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"getstatus", IOCTL_DFU_GETSTATUS, Whole, 6, kOk, 6, nullptr, "IOCTL_DFU_GETSTATUS ", true},
    CodeRow{"getstatus_header_short", IOCTL_DFU_GETSTATUS, EightBytes, 6, kBadInput, 0, nullptr, nullptr, false},
    CodeRow{"clrstatus_refused_in_dfu_idle", IOCTL_DFU_CLRSTATUS, Whole, 16, kFailed, 0, nullptr, "IOCTL_DFU_CLRSTATUS", true},
    CodeRow{"getstate", IOCTL_DFU_GETSTATE, Whole, 1, kOk, 1, DfuIdle, "IOCTL_DFU_GETSTATE", true},
    CodeRow{"abort", IOCTL_DFU_ABORT, Whole, 16, kOk, 0, nullptr, nullptr, true},
    CodeRow{"abort_com", IOCTL_ABORT_COM, None, 16, kOk, 0, nullptr, "IOCTL_ABORT_COM : Abort inProgress USB communication", false},
    CodeRow{"undefined_function_812", 0x222048, None, 16, kInvalidCode, 0, nullptr, "DFU Invalid Code 222048", false},
    CodeRow{"undefined_function_81b", 0x22206C, None, 16, kInvalidCode, 0, nullptr, "DFU Invalid Code 22206C", false},
    CodeRow{"other_device_type", CTL_CODE(0x23, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), None, 16, kInvalidCode, 0,
            nullptr, "DFU Invalid Code 232004", false},
    CodeRow{"other_method", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS), None, 16, kInvalidCode,
            0, nullptr, "DFU Invalid Code 222007", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A descriptor or status query that the device fails, and a selection of the caller's
// configuration that fails, report the failure with nothing copied.
struct QueryFailureRow {
    const char* label;
    DWORD       code;
    Bytes     (*input)(const Bytes& configuration);
    DWORD       output;
    // The URB function the bus is made to fail. It must be one the code really sends, or the
    // request succeeds and the test fails.
    USHORT      failedFunction;
};
// Test names and failure reports show the row by its label.
void PrintTo(const QueryFailureRow& row, std::ostream* os) { *os << row.label; }

class QueryFailureTest : public DfuDriverTest, public ::testing::WithParamInterface<QueryFailureRow> {};

TEST_P(QueryFailureTest, FailureIsReportedWithNothingCopied)
{
    const QueryFailureRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    standin::UsbRequestFault fault;
    fault.urbFunction = row.failedFunction;
    // Added only after the open, which selects the configuration itself and could otherwise run
    // into the fault.
    bus->AddRequestFault(port, fault);
    Reply r = Ioctl(f.Get(), row.code, row.input(Configuration()), row.output);
    EXPECT_FALSE(r.ok);
    // Just a failure is required, not a particular error, since the rows fail in different
    // requests.
    EXPECT_NE(r.error, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
    const auto texts = TraceTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "DeviceIoControl: 0 bytes written"), texts.end());
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryFailureTest, ::testing::Values(
    QueryFailureRow{"device_descriptor", IOCTL_GET_DEVICE_DESCRIPTOR, None, 18, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
    QueryFailureRow{"configuration", IOCTL_GET_CONFIGURATION_DESCRIPTORS, None, 1024, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
    QueryFailureRow{"specified", IOCTL_GET_SPECIFIED_DESCRIPTOR, LanguageTable, 255, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
    QueryFailureRow{"statuses", IOCTL_GET_STATUSES, None, 6, URB_FUNCTION_GET_STATUS_FROM_DEVICE},
    QueryFailureRow{"frame_info", IOCTL_GET_FRAME_INFO, None, 12, URB_FUNCTION_GET_FRAME_LENGTH},
    QueryFailureRow{"set_configuration", IOCTL_GET_SET_CONFIGURATION, Whole, 0, URB_FUNCTION_SELECT_CONFIGURATION}),
    [](const auto& info) { return std::string(info.param.label); });

// While the device is not connected every code is refused before it is even named, and nothing
// reaches the device; once connected again, the codes work.
TEST_F(DfuDriverTest, EveryCodeIsRefusedWhileNotConnected)
{
    // The handle must exist before the query-stop, because opens are refused as well from then on.
    File f = Open();
    ASSERT_TRUE(f.Valid());
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::QueryStop).Status));
    M().ClearDebugger();
    log.Clear();
    std::vector<DWORD> codes;
    // Functions 0x801 to 0x811 give 17 codes; the abort code and the undefined 0x222048 make the
    // 19 checked below.
    for (DWORD function = 0x801; function <= 0x811; function++)
        codes.push_back(CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS));
    codes.push_back(IOCTL_ABORT_COM);
    codes.push_back(0x222048);
    ASSERT_EQ(codes.size(), 19u);
    for (DWORD code : codes) {
        // The same input goes with each code, although its length is wrong for some, such as the
        // one-byte timeout. Getting the not-connected error even there, and for the undefined
        // code, shows that the connection is checked before lengths and before the code itself.
        Reply r = Ioctl(f.Get(), code, DfuInput(Configuration(), 0), 64);
        EXPECT_FALSE(r.ok) << std::hex << code;
        EXPECT_EQ(r.error, (DWORD)ERROR_DEVICE_NOT_CONNECTED) << std::hex << code;
    }
    const auto lines = M().DebuggerLines();
    // One refusal line for each code, so none is turned away silently or twice.
    EXPECT_EQ((size_t)std::count(lines.begin(), lines.end(), "!!! STATUS_DEVICE_NOT_CONNECTED !!!"), codes.size());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("IOCTL_"), std::string::npos) << line;
    // The whole log must be empty, not only its URBs.
    EXPECT_TRUE(log.Events().empty());

    // Cancelling the stop brings the device back, and the handle opened before it works again
    // without a new open.
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::CancelStop).Status));
    EXPECT_TRUE(Ioctl(f.Get(), IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).ok);
}

}  // namespace
}  // namespace dfutest
