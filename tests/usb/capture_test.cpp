// capture_test.cpp - the bus's capture file read back field by field, as a packet analyser reads
// it: the file header, two records per request paired by irpId, the SETUP packet and the data
// stages on the side that carries them, the endpoint's direction bit, the USBD status of a stall
// and of a cancel, time stamps from the machine's clock, and a record cut at the snap length.
#include "usbtest.h"

#include "dfuproto.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

using namespace usbtest;

// ---- a reader of its own, little-endian field by field

struct Record {
    // Included counts the bytes the file holds for the record and original the bytes it had before
    // any cut, so the two differ only for a record longer than the snap length.
    uint32_t seconds = 0, microseconds = 0, included = 0, original = 0;
    uint16_t headerLength = 0;
    uint64_t irpId = 0;
    uint32_t status = 0;
    uint16_t function = 0;
    uint8_t  info = 0;
    uint16_t bus = 0, device = 0;
    uint8_t  endpoint = 0, transfer = 0;
    uint32_t dataLength = 0;
    // Stays -1 when the header is 27 bytes long, because ReadCapture reads this byte only from a
    // 28-byte header.
    int      stage = -1;                // control transfers only
    std::vector<uint8_t> data;          // what follows the header, as kept in the file
    // The low bit of info tells the two records of a request apart: clear at submit, set at
    // completion.
    bool completion() const { return (info & 1) != 0; }
    // The widening to 64 bits comes before the multiplication; 5000 seconds already make
    // 5,000,000,000 microseconds, more than 32 bits hold.
    int64_t micros() const { return int64_t(seconds) * 1000000 + microseconds; }
};

struct CaptureFile {
    uint32_t magic = 0, snapLength = 0, linkType = 0;
    uint16_t major = 0, minor = 0;
    std::vector<Record> records;
};

// A read position over the whole file held in memory. Get and Take both move it forward and
// callers ask Left first, so the order of the calls in ReadCapture is the layout of the file.
class Bytes {
public:
    explicit Bytes(std::vector<uint8_t> b) : b_(std::move(b)) {}
    bool Left(size_t n) const { return at_ + n <= b_.size(); }
    // Puts n bytes together with the lowest first, so D4 C3 B2 A1 gives 0xA1B2C3D4 on a host of
    // either byte order. n may be at most 8, the width of the result; reading past the end throws
    // from at().
    uint64_t Get(size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(b_.at(at_ + i)) << (8 * i);
        at_ += n;
        return v;
    }
    // Unlike Get, this has no bounds check of its own: the caller must know that n bytes are left.
    std::vector<uint8_t> Take(size_t n)
    {
        std::vector<uint8_t> v(b_.begin() + at_, b_.begin() + at_ + n);
        at_ += n;
        return v;
    }
    size_t At() const { return at_; }
private:
    std::vector<uint8_t> b_;
    size_t at_ = 0;
};

// Walks the file header and then record after record until fewer than 16 bytes remain. Trouble is
// reported with ADD_FAILURE, which does not end the test, and what was read so far is returned, so
// callers still have to check the number of records before indexing.
CaptureFile ReadCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator. A file that did not open yields no
    // bytes and is caught by the size check that follows.
    Bytes b(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    CaptureFile file;
    // The file header takes 4 + 2 + 2 + 8 + 4 + 4 = 24 bytes.
    if (!b.Left(24)) {
        ADD_FAILURE() << path << ": no file header";
        return file;
    }
    file.magic = uint32_t(b.Get(4));
    file.major = uint16_t(b.Get(2));
    file.minor = uint16_t(b.Get(2));
    b.Get(8);   // time zone, significant figures
    file.snapLength = uint32_t(b.Get(4));
    file.linkType = uint32_t(b.Get(4));
    while (b.Left(16)) {
        Record r;
        r.seconds = uint32_t(b.Get(4));
        r.microseconds = uint32_t(b.Get(4));
        r.included = uint32_t(b.Get(4));
        r.original = uint32_t(b.Get(4));
        if (!b.Left(r.included)) {
            ADD_FAILURE() << "record " << file.records.size() << " runs past the end of the file";
            break;
        }
        // Marks where the counted part of the record begins. The 16 bytes read before it are not
        // part of included.
        size_t start = b.At();
        r.headerLength = uint16_t(b.Get(2));
        r.irpId = b.Get(8);
        r.status = uint32_t(b.Get(4));
        r.function = uint16_t(b.Get(2));
        r.info = uint8_t(b.Get(1));
        r.bus = uint16_t(b.Get(2));
        r.device = uint16_t(b.Get(2));
        r.endpoint = uint8_t(b.Get(1));
        r.transfer = uint8_t(b.Get(1));
        r.dataLength = uint32_t(b.Get(4));
        // Only the 28-byte header has this byte. Reading it after a 27-byte one would swallow the
        // first byte of the data and shift the rest.
        if (r.headerLength == 28) r.stage = int(b.Get(1));
        // The payload is what included leaves after the header fields: a record of 44 bytes with a
        // 28-byte header has 16 bytes of data. Using dataLength here would run too far on a cut
        // record.
        r.data = b.Take(r.included - (b.At() - start));
        file.records.push_back(std::move(r));
    }
    return file;
}

std::string TempPath(const char* name)
{
    // The process id keeps test processes that run side by side from writing to the same file.
    return ::testing::TempDir() + "capture-" + std::to_string(getpid()) + "-" + name + ".pcap";
}

// The completion record of the request whose submit is records[i].
const Record* CompletionOf(const std::vector<Record>& records, size_t i)
{
    // The first later record with the same irpId decides. If that is another submit, the id was
    // used again without a completion between, and the result is null rather than a wrong pair.
    for (size_t j = i + 1; j < records.size(); ++j)
        if (records[j].irpId == records[i].irpId) return records[j].completion() ? &records[j] : nullptr;
    return nullptr;
}

constexpr uint32_t kUsbdSuccess = 0x00000000;
constexpr uint32_t kUsbdStall = 0xC0000004;     // USBD_STATUS_STALL_PID
constexpr uint32_t kUsbdCanceled = 0xC0010000;  // USBD_STATUS_CANCELED

// Drives one request of each kind while the capture runs, then checks the file twice: first rules
// that hold for each record, then the exact content of chosen requests.
TEST_F(UsbBusTest, CaptureRecordsEachRequestAtSubmitAndCompletion)
{
    const std::string path = TempPath("requests");
    // Started before the device is plugged in, because the SET_ADDRESS that the hub sends during
    // enumeration is one of the expected records.
    ASSERT_TRUE(bus->StartCapture(path));
    hw::DfuDeviceConfig config;
    config.bulk = true;
    unsigned port = Plug(config);
    const uint8_t address = Device(port).Address();

    UCHAR descriptor[18] = {};
    URB get = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
    ASSERT_EQ(Submit(port, get).status, STATUS_SUCCESS);
    UCHAR block[16];
    // Bytes A0 to AF, all different, so a shifted or reordered payload shows in the comparison
    // with dnloadOut.
    for (UCHAR i = 0; i < sizeof block; ++i) block[i] = UCHAR(0xA0 + i);
    URB dnload = ClassRequest(false, DFU_DNLOAD, 7, 1, block, sizeof block);     // appIDLE: stalls
    ASSERT_EQ(Submit(port, dnload).status, STATUS_UNSUCCESSFUL);

    std::vector<UCHAR> copy = SelectConfiguration(port);
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(copy.data());
    USBD_PIPE_HANDLE in = nullptr, out = nullptr;
    // Pipes are told apart by endpoint address, not by their place in the array.
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
        (info->Pipes[i].EndpointAddress == hw::kDfuBulkInEndpoint ? in : out) = info->Pipes[i].PipeHandle;
    std::vector<UCHAR> sent(100), received(256);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = UCHAR(i * 7);
    URB write = BulkRequest(out, sent.data(), ULONG(sent.size()), 0);
    ASSERT_EQ(Submit(port, write).status, STATUS_SUCCESS);
    // The buffer is larger than the 100 bytes waiting, so the read ends short; the flag makes that
    // a success. The completion record must then hold 100 bytes, not 256.
    URB read = BulkRequest(in, received.data(), ULONG(received.size()), USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(Submit(port, read).status, STATUS_SUCCESS);
    URB abort{};
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.UrbPipeRequest.PipeHandle = in;
    ASSERT_EQ(Submit(port, abort).status, STATUS_SUCCESS);
    // This request carries no URB. It is sent to show that it leaves no record, which the count of
    // recorded ids checks below.
    ULONG portStatus = 0;
    ASSERT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus).status, STATUS_SUCCESS);

    // A request the device never answers, cancelled after 5 s of kernel time.
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::NoAnswer, 0});
    UCHAR answer[6] = {};
    URB hung = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
    int64_t cancelledAt;
    {
        Pending request(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &hung);
        M().Sleep(5000);
        // Taken right before the cancel, since the time stamp expected of the last record is
        // computed from it.
        cancelledAt = M().SystemTime();
        EXPECT_TRUE(request.Cancel());
        EXPECT_EQ(request.Wait(), STATUS_CANCELLED);
    }
    ASSERT_TRUE(bus->StopCapture());

    CaptureFile file = ReadCapture(path);
    // Removed before the first assertion on its content, so a fatal failure below leaves no file
    // behind.
    std::remove(path.c_str());
    EXPECT_EQ(file.magic, 0xA1B2C3D4u);
    EXPECT_EQ(file.major, 2);
    EXPECT_EQ(file.minor, 4);
    EXPECT_EQ(file.snapLength, 65535u);
    EXPECT_EQ(file.linkType, 249u);

    // Every URB and every transfer of the hub is there, submit then completion; nothing else is.
    std::map<uint64_t, int> recorded;
    // Phase is 0 for an id not seen yet, 1 after its submit and 2 after its completion. A
    // completion without a submit finds 0, and an id used a second time finds 2; both fail.
    for (const Record& r : file.records) {
        int& phase = recorded[r.irpId];
        EXPECT_EQ(phase, r.completion() ? 1 : 0) << "irpId " << r.irpId;
        phase = r.completion() ? 2 : 1;
        EXPECT_EQ(r.headerLength, r.transfer == 2 ? 28 : 27);
        EXPECT_EQ(r.included, r.original);
        EXPECT_EQ(r.original, r.headerLength + r.dataLength);
        EXPECT_EQ(r.data.size(), r.dataLength);
        EXPECT_EQ(r.bus, 1);
        if (r.transfer == 2) {
            EXPECT_EQ(r.stage, r.completion() ? 3 : 0);
        }
    }
    size_t urbs = 0;
    // Counts URBs and also events without an IRP, which are the hub's own transfers. The port
    // status request has an IRP but no URB and drops out.
    for (const SeenEvent& e : Events())
        if (e.event.phase == standin::UsbRequestEvent::Phase::Submit && (e.event.urb != nullptr || e.event.irp == nullptr)) {
            ++urbs;
            EXPECT_EQ(recorded[e.event.id], 2) << "request " << e.event.id << " function " << e.event.function;
        }
    // Each counted request was found above, so equal sizes leave no room for a record of anything
    // else.
    EXPECT_EQ(recorded.size(), urbs) << "the port status request is no URB";
    for (size_t i = 1; i < file.records.size(); ++i)
        EXPECT_LE(file.records[i - 1].micros(), file.records[i].micros()) << "record " << i;

    // SETUP packets byte by byte, with 16-bit fields low byte first: the download's value 7, index
    // 1 and length 16 become 7, 0, 1, 0, 16, 0.
    const std::vector<uint8_t> setAddress = {0x00, 0x05, address, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> getDevice = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
    std::vector<uint8_t> dnloadOut = {0x21, DFU_DNLOAD, 7, 0, 1, 0, 16, 0};
    dnloadOut.insert(dnloadOut.end(), block, block + sizeof block);
    const std::vector<uint8_t> setConfiguration = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> getStatus = {0xA1, DFU_GETSTATUS, 0, 0, 1, 0, 6, 0};
    // The cases use designated initializers, which must follow the order of these fields; a new
    // field has to go in at the same place in both.
    struct Case {
        const char* label;
        uint16_t function;
        uint8_t  transfer;
        uint8_t  endpoint;
        uint16_t device;
        std::vector<uint8_t> submitted = {};    // the SETUP packet and any OUT data
        std::vector<uint8_t> completed = {};    // any IN data
        uint32_t status;
    };
    const Case cases[] = {
        {.label = "the hub's SET_ADDRESS, to the default address", .function = URB_FUNCTION_CONTROL_TRANSFER,
         .transfer = 2, .endpoint = 0x00, .device = 0, .submitted = setAddress, .status = kUsbdSuccess},
        {.label = "GET_DESCRIPTOR: IN data at completion", .function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
         .transfer = 2, .endpoint = 0x80, .device = address, .submitted = getDevice,
         .completed = std::vector<uint8_t>(descriptor, descriptor + 18), .status = kUsbdSuccess},
        {.label = "DFU_DNLOAD in appIDLE: OUT data at submit, stalled", .function = URB_FUNCTION_CLASS_INTERFACE,
         .transfer = 2, .endpoint = 0x00, .device = address, .submitted = dnloadOut, .status = kUsbdStall},
        {.label = "SELECT_CONFIGURATION: SET_CONFIGURATION on the wire", .function = URB_FUNCTION_SELECT_CONFIGURATION,
         .transfer = 2, .endpoint = 0x00, .device = address, .submitted = setConfiguration, .status = kUsbdSuccess},
        {.label = "bulk OUT: the payload at submit", .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
         .transfer = 3, .endpoint = hw::kDfuBulkOutEndpoint, .device = address, .submitted = sent, .status = kUsbdSuccess},
        {.label = "bulk IN: the bytes moved at completion", .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
         .transfer = 3, .endpoint = hw::kDfuBulkInEndpoint, .device = address, .completed = sent, .status = kUsbdSuccess},
        {.label = "ABORT_PIPE: no data either way", .function = URB_FUNCTION_ABORT_PIPE,
         .transfer = 0xFE, .endpoint = hw::kDfuBulkInEndpoint, .device = address, .status = kUsbdSuccess},
        {.label = "never answered, cancelled: its completion a frame after the cancel", .function = URB_FUNCTION_CLASS_INTERFACE,
         .transfer = 2, .endpoint = 0x80, .device = address, .submitted = getStatus, .status = kUsbdCanceled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        size_t i = 0;
        // Finds the submit record of the case. Control transfers are matched by data as well,
        // since several may share function, endpoint and device. For the others the data is left
        // out, so a wrong payload fails in the comparison below and not as a missing record.
        while (i < file.records.size() &&
               !(!file.records[i].completion() && file.records[i].function == c.function &&
                 file.records[i].endpoint == c.endpoint && file.records[i].device == c.device &&
                 (c.transfer != 2 || file.records[i].data == c.submitted)))
            ++i;
        ASSERT_LT(i, file.records.size()) << "no submit record";
        const Record& submit = file.records[i];
        const Record* complete = CompletionOf(file.records, i);
        ASSERT_NE(complete, nullptr);
        for (const Record* r : {&submit, complete}) {
            EXPECT_EQ(r->transfer, c.transfer);
            EXPECT_EQ(r->function, c.function);
            EXPECT_EQ(r->endpoint, c.endpoint);
            EXPECT_EQ(r->device, c.device);
        }
        // A submit record carries success even for a request that stalls or is cancelled later;
        // the outcome stands in the completion alone.
        EXPECT_EQ(submit.status, kUsbdSuccess);
        EXPECT_EQ(submit.data, c.submitted);
        EXPECT_EQ(complete->status, c.status);
        EXPECT_EQ(complete->data, c.completed);
    }

    // Time stamps are the machine's system time (100 ns since 1601) as UTC microseconds.  The
    // cancel falls on the start of a frame; the controller gives the request back at the next.
    constexpr int64_t kUnixEpoch = 116444736000000000LL;
    // One full-speed frame of 1 ms, in the microseconds of the time stamps.
    constexpr int64_t kFrameMicros = 1000;
    const Record& last = file.records.back();
    // The hung request was the last one submitted, so its completion closes the file and its
    // submit is the record before.
    ASSERT_EQ(last.status, kUsbdCanceled);
    EXPECT_EQ(last.micros(), (cancelledAt - kUnixEpoch) / 10 + kFrameMicros);
    // The sleep of 5000 ms plus the frame the controller takes: 5,001,000 microseconds from submit
    // to completion.
    EXPECT_EQ(last.micros() - file.records[file.records.size() - 2].micros(), 5000 * 1000 + kFrameMicros);
}

// Covers starting and stopping at the edges, then a request whose record is larger than the snap
// length.
TEST_F(UsbBusTest, CaptureNeedsItsFileAndCutsALongRecordAtTheSnapLength)
{
    unsigned port = Plug();
    EXPECT_TRUE(bus->StopCapture()) << "none runs";
    // The successful start that follows also shows that a failed one does not leave the bus
    // believing a capture runs.
    EXPECT_FALSE(bus->StartCapture(::testing::TempDir() + "no-such-folder/x.pcap"));
    const std::string path = TempPath("long");
    // Started after Plug this time, so enumeration stays out of the file and the download is
    // record 0.
    ASSERT_TRUE(bus->StartCapture(path));
    // 0xFFFF is the most a SETUP packet's 16-bit length can ask for. With the headers added it
    // goes past the snap length of 65535.
    std::vector<UCHAR> big(0xFFFF, 0x5A);
    URB dnload = ClassRequest(false, DFU_DNLOAD, 0, 1, big.data(), ULONG(big.size()));
    // The outcome is left unchecked because only the submit record, which carries the OUT data,
    // matters here.
    Submit(port, dnload);
    UCHAR descriptor[18] = {};
    URB get = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
    ASSERT_EQ(Submit(port, get).status, STATUS_SUCCESS);
    ASSERT_TRUE(bus->StopCapture());

    CaptureFile file = ReadCapture(path);
    std::remove(path.c_str());
    // Two requests with two records each. The second request is there to be read after the cut
    // one: if included did not match the bytes written, its records would not parse.
    ASSERT_EQ(file.records.size(), 4u) << "the file stays in step after the cut";
    const Record& cut = file.records[0];
    // The cut lowers included alone. Data is 8 + 65535 = 65543 bytes and the record 65571 with its
    // header; 65535 are kept, so 36 bytes are lost and 65507 bytes of data remain.
    EXPECT_EQ(cut.dataLength, 8u + 0xFFFF);
    EXPECT_EQ(cut.original, 28u + 8 + 0xFFFF);
    EXPECT_EQ(cut.included, 65535u);
    EXPECT_EQ(cut.data.size(), 65535u - 28);
    EXPECT_EQ(cut.data.back(), 0x5A);
    EXPECT_EQ(file.records[3].data, std::vector<uint8_t>(descriptor, descriptor + 18));
}

}  // namespace
