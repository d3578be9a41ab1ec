// ioctl_test.cpp - every device I/O control code as a firmware loader sends it: its main path,
// the rules on its input and output lengths, its status, its trace, and its refusal while the
// device is not connected.
#include "dfu_rig.h"

namespace dfutest {
namespace {

// Builds a DFU_DESCRIPTOR_REQUEST byte by byte: the descriptor type in byte 0, the length as four
// bytes from offset 4, and zeros everywhere else. SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE,
// 255) therefore has FF 00 00 00 in bytes 4 to 7 on a little-endian host.
Bytes SpecifiedRequest(uint8_t type, uint32_t length)
{
    Bytes in(sizeof(DFU_DESCRIPTOR_REQUEST), 0);
    in[0] = type;
    // The copy keeps the host's byte order, which is how the driver reads the field when it takes
    // the buffer as a structure.
    memcpy(&in[4], &length, sizeof length);
    return in;
}

// Inputs, from the device's configuration descriptor.
Bytes None(const Bytes&) { return {}; }
// One byte is the length the read timeout code accepts.
Bytes TimeoutByte(const Bytes&) { return {30}; }
// The same value 30 with a zero byte after it, so only the length can be the reason for the
// refusal.
Bytes TwoBytes(const Bytes&) { return {30, 0}; }
// With the rest of the request zero this asks for string descriptor 0, which in USB is the table
// of language identifiers. 255 is more than the table holds, so the row expects the 4 bytes the
// device really has.
Bytes LanguageTable(const Bytes&) { return SpecifiedRequest(USB_STRING_DESCRIPTOR_TYPE, 255); }
// Fifteen and Seventeen bracket the accepted request length from both sides: a longer input is
// refused just as a shorter one is.
Bytes Fifteen(const Bytes&) { return Bytes(15, 0); }
Bytes Seventeen(const Bytes&) { return Bytes(17, 0); }
// The configuration with no block number: enough for the codes that only need the descriptor, and
// too little for an upload, which refuses it.
Bytes Whole(const Bytes& c) { return DfuInput(c); }
// One byte less than the 9-byte configuration descriptor header, so the total length in it must
// not be relied on yet.
Bytes EightBytes(const Bytes& c) { return Bytes(c.begin(), c.begin() + 8); }
// The header is complete here, but its total length claims 27 bytes where only 26 are sent. This
// reaches the check of the total against the input, which EightBytes never gets to.
Bytes OneShort(const Bytes& c) { return Bytes(c.begin(), c.end() - 1); }
Bytes Block0(const Bytes& c) { return DfuInput(c, 0); }
Bytes Block0With16(const Bytes& c) { return DfuInput(c, 0, Bytes(16, 0x5A)); }
// The block number is there and only the descriptor is cut, so the refusal has to come from the
// descriptor's header check and not from a missing block number.
Bytes BlockAndEight(const Bytes& c) { return DfuInput(Bytes(c.begin(), c.begin() + 8), 0); }
// A block number takes two bytes; a single one must be refused before anything is read as a
// number.
Bytes OneByte(const Bytes&) { return {0}; }
// A whole configuration descriptor, 9 bytes, without any interface: USBD builds no request for it.
Bytes NoInterface(const Bytes& c)
{
    Bytes header(c.begin(), c.begin() + 9);
    // Bytes 2 and 3 are the descriptor's total length. Left at the device's 27 it would exceed the
    // 9 bytes sent, and the request would be refused for its length, as OneShort is, without
    // getting as far as building the selection.
    PutLe16(header, 2, 9);
    // Byte 4 is the number of interfaces.
    header[4] = 0;
    return header;
}

// Expected output, from the device.
Bytes DeviceDescriptor(hw::DfuDevice& d) { return d.Tables().device; }
Bytes ConfigurationDescriptor(hw::DfuDevice& d) { return d.Tables().configuration; }
Bytes LanguageTableOf(hw::DfuDevice& d) { return d.Tables().strings[0]; }
// The record as the driver returns it, which is 10 bytes although its first byte says 9: the USB
// descriptor is packed, while the structure has a padding byte at offset 3 that aligns the 16-bit
// fields after it. Those fields are written low byte first, so a transfer size of 1024 becomes 00
// 04.
Bytes FunctionalRecord(hw::DfuDevice& d)
{
    const hw::DfuDeviceConfig& c = d.Config();
    return {9, DFU_FUNCTIONAL_DESCRIPTOR_TYPE, c.attributes, 0, (uint8_t)c.detachTimeoutMs, (uint8_t)(c.detachTimeoutMs >> 8),
            (uint8_t)c.transferSize, (uint8_t)(c.transferSize >> 8), (uint8_t)c.bcdDfu, (uint8_t)(c.bcdDfu >> 8)};
}
// Returns the whole memory; the test cuts it to the row's count, 64 bytes for the upload of block
// 0.
Bytes ImageStart(hw::DfuDevice& d) { return d.Memory(); }
Bytes DfuIdle(hw::DfuDevice&) { return {DFU_STATE_DFU_IDLE}; }

// One request and all that is expected of it. The defaults describe a request without input or
// output that succeeds, returns nothing and stays off the bus, so a row names only what differs.
// Designated initializers must follow the order of the fields, so moving a field means reordering
// the rows.
struct CodeRow {
    const char* label;
    DWORD       code;
    Bytes     (*input)(const Bytes& configuration) = None;
    DWORD       output = 0;
    DWORD       error = ERROR_SUCCESS;      // ERROR_SUCCESS: the request succeeds
    DWORD       bytes = 0;                  // the count when it succeeds
    Bytes     (*expected)(hw::DfuDevice&) = nullptr;   // the output's bytes, cut to the count; nullptr: not checked
    const char* nameTrace = nullptr;        // the whole debugger line; nullptr: none
    bool        reachesBus = false;
};
// Test names and failure reports show the row by its label.
void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.label; }

// Runs every row on a device already in DFU mode, since the DFU requests are answered by the
// device's state: there a download and an upload are accepted from idle, while a detach and a
// clear-status are refused.
class CodeTest : public DfuDriverTest, public ::testing::WithParamInterface<CodeRow> {
protected:
    // The settings belong in the constructor because gtest runs it before SetUp.
    CodeTest()
    {
        config.startMode = hw::DfuMode::Dfu;
        // Gives the upload row something to read: 3000 bytes is well over the 64 it asks for, so
        // the count is set by the output buffer and not by the end of the image.
        config.initialImageLength = 3000;
    }
};

// Sends the row's request once and checks it from every side: the caller's result, the bytes
// returned, the debugger line, the bus traffic and the driver's trace.
TEST_P(CodeTest, MainPathLengthsAndStatus)
{
    const CodeRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    // Opening the device selects a configuration and so makes traffic of its own. Both records are
    // emptied after it, or the rows that must stay off the bus would fail and a debugger line
    // could be counted twice.
    M().ClearDebugger();
    log.Clear();

    Reply r = Ioctl(f.Get(), row.code, row.input(Configuration()), row.output);

    EXPECT_EQ(r.ok, row.error == ERROR_SUCCESS);
    EXPECT_EQ(r.error, row.error);
    // A failed request must report zero bytes, whatever output length the row offered.
    const DWORD count = r.ok ? row.bytes : 0;
    EXPECT_EQ(r.bytes, count);
    if (r.ok && row.expected) {
        Bytes expected = row.expected(*device);
        // Cuts the device's full answer to what the caller had room for: configuration_cut
        // compares the first 20 of 27 bytes. A count beyond the expected data would pad it with
        // zeros.
        expected.resize(count);
        EXPECT_EQ(r.data, expected);
    }
    const auto lines = M().DebuggerLines();
    if (row.nameTrace) {
        // The whole line is compared and must occur exactly once, so even a trailing space counts,
        // as in the getstatus row. A row without a nameTrace checks nothing here.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(row.nameTrace)), 1) << row.nameTrace;
    }
    // The port status query is looked up by its own code, and either kind of request counts as
    // reaching the bus. The comparison works both ways: a row without reachesBus, such as one
    // refused for its input length, must leave both lists empty.
    EXPECT_EQ(!log.Submitted().empty() || !log.Submitted(IOCTL_INTERNAL_USB_GET_PORT_STATUS).empty(), row.reachesBus);
    const auto texts = TraceTexts();
    // The trace is written for failures as well, with a count of 0. Only its presence is checked,
    // not how often it occurs.
    const std::string countTrace = "DeviceIoControl: " + std::to_string(count) + " bytes written";
    EXPECT_NE(std::find(texts.begin(), texts.end(), countTrace), texts.end()) << countTrace;
}

constexpr DWORD kOk = ERROR_SUCCESS;
constexpr DWORD kBadInput = ERROR_INVALID_PARAMETER;
// What the caller sees when the request did reach the device and was refused there, unlike
// kBadInput, where the driver turns it away itself.
constexpr DWORD kFailed = ERROR_GEN_FAILURE;
constexpr DWORD kInvalidCode = ERROR_INVALID_FUNCTION;
constexpr DWORD kNoResources = ERROR_NO_SYSTEM_RESOURCES;

// Labels become test names, so they must be unique and hold only letters, digits and underscores.
// The invalid codes follow from CTL_CODE, device type << 16 | access << 14 | function << 2 |
// method: 0x22 with function 0x812 gives 222048, and 0x23 with 0x801 gives 232004. The
// other_method row has a function number in the defined range, but method 3 makes it 222007, so
// the driver must match the whole code and not just its function.
INSTANTIATE_TEST_SUITE_P(Codes, CodeTest, ::testing::Values(
    CodeRow{.label = "set_read_timeout", .code = IOCTL_SET_READ_TIMEOUT, .input = TimeoutByte,
            .nameTrace = "IOCTL_SET_READ_TIMEOUT"},
    CodeRow{.label = "set_read_timeout_two_bytes", .code = IOCTL_SET_READ_TIMEOUT, .input = TwoBytes,
            .error = kBadInput, .nameTrace = "IOCTL_SET_READ_TIMEOUT"},
    CodeRow{.label = "set_read_timeout_no_input", .code = IOCTL_SET_READ_TIMEOUT, .error = kBadInput},
    CodeRow{.label = "device_descriptor", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .output = 18, .bytes = 18,
            .expected = DeviceDescriptor, .nameTrace = "IOCTL_GET_DEVICE_DESCRIPTOR", .reachesBus = true},
    CodeRow{.label = "device_descriptor_8_bytes", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .output = 8, .bytes = 8,
            .expected = DeviceDescriptor, .reachesBus = true},
    CodeRow{.label = "device_descriptor_no_output", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .reachesBus = true},
    CodeRow{.label = "configuration", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS, .output = 1024, .bytes = 27,
            .expected = ConfigurationDescriptor, .nameTrace = "IOCTL_GET_CONFIGURATION_DESCRIPTORS",
            .reachesBus = true},
    CodeRow{.label = "configuration_cut", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS, .output = 20, .bytes = 20,
            .expected = ConfigurationDescriptor, .reachesBus = true},
    CodeRow{.label = "specified", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = LanguageTable, .output = 255,
            .bytes = 4, .expected = LanguageTableOf, .nameTrace = "IOCTL_GET_SPECIFIED_DESCRIPTOR",
            .reachesBus = true},
    CodeRow{.label = "specified_15_bytes", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = Fifteen, .output = 255,
            .error = kBadInput},
    CodeRow{.label = "specified_17_bytes", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = Seventeen, .output = 255,
            .error = kBadInput},
    CodeRow{.label = "statuses", .code = IOCTL_GET_STATUSES, .output = 6, .bytes = 6,
            .nameTrace = "IOCTL_GET_STATUSES", .reachesBus = true},
    CodeRow{.label = "statuses_cut", .code = IOCTL_GET_STATUSES, .output = 4, .bytes = 4, .reachesBus = true},
    CodeRow{.label = "frame_info", .code = IOCTL_GET_FRAME_INFO, .output = 12, .bytes = 12,
            .nameTrace = "IOCTL_GET_FRAME_INFO", .reachesBus = true},
    CodeRow{.label = "reset_device", .code = IOCTL_RESET_DEVICE, .output = 16, .nameTrace = "IOCTL_RESET_DEVICE",
            .reachesBus = true},
    CodeRow{.label = "functional_descriptor", .code = IOCTL_GETFUNCTIONNALDESCRIPTOR, .input = Whole, .output = 10,
            .bytes = 10, .expected = FunctionalRecord, .nameTrace = "IOCTL_GETFUNCTIONNALDESCRIPTOR"},
    CodeRow{.label = "functional_descriptor_4_bytes", .code = IOCTL_GETFUNCTIONNALDESCRIPTOR, .input = Whole,
            .output = 4, .bytes = 4, .expected = FunctionalRecord},
    CodeRow{.label = "functional_descriptor_header_short", .code = IOCTL_GETFUNCTIONNALDESCRIPTOR, .input = EightBytes,
            .output = 10, .error = kBadInput},
    CodeRow{.label = "functional_descriptor_total_beyond_input", .code = IOCTL_GETFUNCTIONNALDESCRIPTOR,
            .input = OneShort, .output = 10, .error = kBadInput},
    CodeRow{.label = "set_configuration", .code = IOCTL_GET_SET_CONFIGURATION, .input = Whole, .output = 16,
            .nameTrace = "IOCTL_GET_SET_CONFIGURATION", .reachesBus = true},
    CodeRow{.label = "set_configuration_header_short", .code = IOCTL_GET_SET_CONFIGURATION, .input = EightBytes,
            .error = kBadInput},
    CodeRow{.label = "set_configuration_without_interface", .code = IOCTL_GET_SET_CONFIGURATION, .input = NoInterface,
            .error = kNoResources},
    CodeRow{.label = "detach_refused_in_dfu_mode", .code = IOCTL_DFU_DETACH, .input = Whole, .output = 16,
            .error = kFailed, .nameTrace = "IOCTL_DFU_DETACH", .reachesBus = true},
    CodeRow{.label = "dnload", .code = IOCTL_DFU_DNLOAD, .input = Block0With16, .nameTrace = "IOCTL_DFU_DNLOAD",
            .reachesBus = true},
    CodeRow{.label = "dnload_header_short", .code = IOCTL_DFU_DNLOAD, .input = BlockAndEight, .error = kBadInput},
    CodeRow{.label = "dnload_no_input", .code = IOCTL_DFU_DNLOAD, .error = kBadInput},
    CodeRow{.label = "dnload_half_a_block_number", .code = IOCTL_DFU_DNLOAD, .input = OneByte, .error = kBadInput},
    CodeRow{.label = "upload", .code = IOCTL_DFU_UPLOAD, .input = Block0, .output = 64, .bytes = 64,
            .expected = ImageStart, .nameTrace = "IOCTL_DFU_UPLOAD", .reachesBus = true},
    CodeRow{.label = "upload_without_block_number", .code = IOCTL_DFU_UPLOAD, .input = Whole, .output = 64,
            .error = kBadInput},
    CodeRow{.label = "upload_no_input", .code = IOCTL_DFU_UPLOAD, .output = 64, .error = kBadInput},
    CodeRow{.label = "upload_half_a_block_number", .code = IOCTL_DFU_UPLOAD, .input = OneByte, .output = 64,
            .error = kBadInput},
    CodeRow{.label = "getstatus", .code = IOCTL_DFU_GETSTATUS, .input = Whole, .output = 6, .bytes = 6,
            .nameTrace = "IOCTL_DFU_GETSTATUS ", .reachesBus = true},
    CodeRow{.label = "getstatus_header_short", .code = IOCTL_DFU_GETSTATUS, .input = EightBytes, .output = 6,
            .error = kBadInput},
    CodeRow{.label = "clrstatus_refused_in_dfu_idle", .code = IOCTL_DFU_CLRSTATUS, .input = Whole, .output = 16,
            .error = kFailed, .nameTrace = "IOCTL_DFU_CLRSTATUS", .reachesBus = true},
    CodeRow{.label = "getstate", .code = IOCTL_DFU_GETSTATE, .input = Whole, .output = 1, .bytes = 1,
            .expected = DfuIdle, .nameTrace = "IOCTL_DFU_GETSTATE", .reachesBus = true},
    CodeRow{.label = "abort", .code = IOCTL_DFU_ABORT, .input = Whole, .output = 16, .reachesBus = true},
    CodeRow{.label = "abort_com", .code = IOCTL_ABORT_COM, .output = 16,
            .nameTrace = "IOCTL_ABORT_COM : Abort inProgress USB communication"},
    CodeRow{.label = "undefined_function_812", .code = 0x222048, .output = 16, .error = kInvalidCode,
            .nameTrace = "DFU Invalid Code 222048"},
    CodeRow{.label = "undefined_function_81b", .code = 0x22206C, .output = 16, .error = kInvalidCode,
            .nameTrace = "DFU Invalid Code 22206C"},
    CodeRow{.label = "other_device_type", .code = CTL_CODE(0x23, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
            .output = 16, .error = kInvalidCode, .nameTrace = "DFU Invalid Code 232004"},
    CodeRow{.label = "other_method", .code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS),
            .output = 16, .error = kInvalidCode, .nameTrace = "DFU Invalid Code 222007"}),
    [](const auto& info) { return std::string(info.param.label); });

// A descriptor or status query that the bus fails, and a selection of the caller's configuration
// that fails, report the failure with nothing copied.  The bus's verdict has two halves, the
// request's status and the URB's; the queries judge each alone (a selection only the first).
struct QueryFailureRow {
    const char* label;
    DWORD       code;
    Bytes     (*input)(const Bytes& configuration) = None;
    DWORD       output = 0;
    // Fits the device, configuration and specified descriptor rows, which all fetch by this
    // function; the other rows name their own.
    USHORT      failedFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    // A configuration query sends two such requests, first for the header and then for the whole
    // descriptor. With 0 the header fails, with 1 the header passes and the second request fails.
    uint32_t    skip = 0;                               // requests of that function let through first
    // Both halves fail by default; a row sets one of them to success to show that the other alone
    // is enough to fail the query.
    NTSTATUS    status = STATUS_UNSUCCESSFUL;           // the request's status
    USBD_STATUS usbdStatus = USBD_STATUS_REQUEST_FAILED;   // the URB's
    // The text must match the spelling of the code under test, since the traces differ in hex
    // format: a success is "0" in some and "00000000" in others, and C0000001 appears in either
    // case. 80000500 is USBD_STATUS_REQUEST_FAILED.
    const char* failureTrace = nullptr;     // a debugger line or trace text that names both halves
};
// Test names and failure reports show the row by its label.
void PrintTo(const QueryFailureRow& row, std::ostream* os) { *os << row.label; }

// Keeps the rig's default device, as these queries do not depend on DFU mode.
class QueryFailureTest : public DfuDriverTest, public ::testing::WithParamInterface<QueryFailureRow> {};

// Makes one chosen bus request fail under an otherwise valid call, then checks that the caller
// gets an error, a zero count and, where the row names it, a trace with both statuses.
TEST_P(QueryFailureTest, FailureIsReportedWithNothingCopied)
{
    const QueryFailureRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    standin::UsbRequestFault fault;
    fault.urbFunction = row.failedFunction;
    fault.skip = row.skip;
    fault.status = row.status;
    fault.usbdStatus = row.usbdStatus;
    // The fault is added only after the open. The open selects a configuration itself, so a fault
    // on that function set any earlier could be used up there instead of by the request under
    // test.
    bus->AddRequestFault(port, fault);
    Reply r = Ioctl(f.Get(), row.code, row.input(Configuration()), row.output);
    EXPECT_FALSE(r.ok);
    // Any error will do: the code depends on which half failed and how the driver translates it.
    EXPECT_NE(r.error, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
    const auto texts = TraceTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "DeviceIoControl: 0 bytes written"), texts.end());
    if (row.failureTrace) {
        // The failure text may come out in the driver's trace or on the debugger, depending on the
        // code, so finding it in either place is enough.
        const bool traced = std::find(texts.begin(), texts.end(), row.failureTrace) != texts.end();
        EXPECT_TRUE(traced || FindDebuggerLine(row.failureTrace)) << row.failureTrace;
    }
}

constexpr NTSTATUS kCallOk = STATUS_SUCCESS;
constexpr USBD_STATUS kUrbOk = USBD_STATUS_SUCCESS;

// The rows for multi-step queries spread their faults over the steps: the three status rows fail
// the device, interface and endpoint request in turn, and the frame rows fail the frame number or
// the frame length. A late failure must still return nothing, although earlier steps had
// succeeded.
INSTANTIATE_TEST_SUITE_P(Queries, QueryFailureTest, ::testing::Values(
    QueryFailureRow{.label = "device_descriptor", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .output = 18},
    QueryFailureRow{.label = "device_descriptor_urb_only", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .output = 18,
                    .status = kCallOk, .failureTrace = "status 0 URB status 80000500"},
    QueryFailureRow{.label = "device_descriptor_call_only", .code = IOCTL_GET_DEVICE_DESCRIPTOR, .output = 18,
                    .usbdStatus = kUrbOk, .failureTrace = "status c0000001 URB status 0"},
    QueryFailureRow{.label = "configuration", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS, .output = 1024},
    QueryFailureRow{.label = "configuration_header_urb_only", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS,
                    .output = 1024, .status = kCallOk, .failureTrace = "status 0 URB status 80000500"},
    QueryFailureRow{.label = "configuration_header_call_only", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS,
                    .output = 1024, .usbdStatus = kUrbOk, .failureTrace = "status c0000001 URB status 0"},
    QueryFailureRow{.label = "configuration_whole_urb_only", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS,
                    .output = 1024, .skip = 1, .status = kCallOk,
                    .failureTrace = "status 0 URB status 80000500"},
    QueryFailureRow{.label = "configuration_whole_call_only", .code = IOCTL_GET_CONFIGURATION_DESCRIPTORS,
                    .output = 1024, .skip = 1, .usbdStatus = kUrbOk,
                    .failureTrace = "status c0000001 URB status 0"},
    QueryFailureRow{.label = "specified", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = LanguageTable, .output = 255},
    QueryFailureRow{.label = "specified_urb_only", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = LanguageTable,
                    .output = 255, .status = kCallOk, .failureTrace = "status 00000000 URB status 80000500"},
    QueryFailureRow{.label = "specified_call_only", .code = IOCTL_GET_SPECIFIED_DESCRIPTOR, .input = LanguageTable,
                    .output = 255, .usbdStatus = kUrbOk, .failureTrace = "status C0000001 URB status 00000000"},
    QueryFailureRow{.label = "statuses", .code = IOCTL_GET_STATUSES, .output = 6,
                    .failedFunction = URB_FUNCTION_GET_STATUS_FROM_DEVICE},
    QueryFailureRow{.label = "statuses_urb_only", .code = IOCTL_GET_STATUSES, .output = 6,
                    .failedFunction = URB_FUNCTION_GET_STATUS_FROM_INTERFACE, .status = kCallOk,
                    .failureTrace = "status 00000000 URB status 80000500"},
    QueryFailureRow{.label = "statuses_call_only", .code = IOCTL_GET_STATUSES, .output = 6,
                    .failedFunction = URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, .usbdStatus = kUrbOk,
                    .failureTrace = "status C0000001 URB status 00000000"},
    QueryFailureRow{.label = "frame_info", .code = IOCTL_GET_FRAME_INFO, .output = 12,
                    .failedFunction = URB_FUNCTION_GET_FRAME_LENGTH},
    QueryFailureRow{.label = "frame_number_urb_only", .code = IOCTL_GET_FRAME_INFO, .output = 12,
                    .failedFunction = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, .status = kCallOk,
                    .failureTrace = "status 00000000 URB status 80000500"},
    QueryFailureRow{.label = "frame_length_call_only", .code = IOCTL_GET_FRAME_INFO, .output = 12,
                    .failedFunction = URB_FUNCTION_GET_FRAME_LENGTH, .usbdStatus = kUrbOk,
                    .failureTrace = "status C0000001 URB status 00000000"},
    QueryFailureRow{.label = "set_configuration", .code = IOCTL_GET_SET_CONFIGURATION, .input = Whole,
                    .failedFunction = URB_FUNCTION_SELECT_CONFIGURATION},
    QueryFailureRow{.label = "set_configuration_call_only", .code = IOCTL_GET_SET_CONFIGURATION, .input = Whole,
                    .failedFunction = URB_FUNCTION_SELECT_CONFIGURATION, .usbdStatus = kUrbOk}),
    [](const auto& info) { return std::string(info.param.label); });

// While the device is not connected every code is refused before it is even named, and nothing
// reaches the device; once connected again, the codes work.
TEST_F(DfuDriverTest, EveryCodeIsRefusedWhileNotConnected)
{
    // This one handle is used throughout, so the refusals and the success at the end differ only
    // in the device's state.
    File f = Open();
    ASSERT_TRUE(f.Valid());
    // A query-stop that succeeds leaves the device present but holding off requests until the stop
    // is carried out or cancelled.
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::QueryStop).Status));
    M().ClearDebugger();
    // Drops what the open and the query-stop left behind; the checks below need an empty bus log
    // and debugger lines from the refused codes alone.
    log.Clear();
    std::vector<DWORD> codes;
    // Functions 0x801 to 0x811 are 17 codes; the two added below make the 19 asserted.
    for (DWORD function = 0x801; function <= 0x811; function++)
        codes.push_back(CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS));
    codes.push_back(IOCTL_ABORT_COM);
    // Function 0x812 is undefined and fails with ERROR_INVALID_FUNCTION on a connected device.
    // Here it must report not connected like the others, which shows that the state is checked
    // before the code is looked at.
    codes.push_back(0x222048);
    ASSERT_EQ(codes.size(), 19u);
    for (DWORD code : codes) {
        // Every code gets the same input, whatever its own length rule, so a length error in place
        // of the expected one would mean that the checks run in the wrong order.
        Reply r = Ioctl(f.Get(), code, DfuInput(Configuration(), 0), 64);
        EXPECT_FALSE(r.ok) << std::hex << code;
        EXPECT_EQ(r.error, (DWORD)ERROR_DEVICE_NOT_CONNECTED) << std::hex << code;
    }
    const auto lines = M().DebuggerLines();
    // One line for each refused request, no more and no fewer.
    EXPECT_EQ((size_t)std::count(lines.begin(), lines.end(), "!!! STATUS_DEVICE_NOT_CONNECTED !!!"), codes.size());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("IOCTL_"), std::string::npos) << line;
    // Looks at all events, not just submitted requests, so nothing at all may have reached the
    // bus.
    EXPECT_TRUE(log.Events().empty());

    // Cancelling the stop returns the device to service without a restart, and the handle opened
    // before it must work again.
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::CancelStop).Status));
    EXPECT_TRUE(Ioctl(f.Get(), IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).ok);
}

}  // namespace
}  // namespace dfutest
