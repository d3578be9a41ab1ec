// bulk_test.cpp - reads and writes on the bulk pipes: the length rules, short reads, failures
// reported as failures, reads and writes in flight together, and a removal that waits for a
// transfer in flight.
#include "dfu_rig.h"

#include "debugger_pause.h"

#include <atomic>
#include <map>
#include <set>

namespace dfutest {
namespace {

using hw::FaultAction;
using hw::FaultRule;
using hw::FaultSelector;

constexpr uint8_t kIn = hw::kDfuBulkInEndpoint;
constexpr uint8_t kOut = hw::kDfuBulkOutEndpoint;
constexpr DWORD kMaxTransfer = DFU_MAX_PIPE_TRANSFER;

Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; i++)
        b[i] = (uint8_t)(seed + i * 13 + i / 251);
    return b;
}

class BulkTest : public DfuDriverTest {
protected:
    BulkTest()
    {
        config.bulk = true;
        config.bulkEmptyReadZeroLength = true;      // an empty loopback answers at once, with nothing
    }

    void SetUp() override
    {
        DfuDriverTest::SetUp();
        device_ = Open();
        in_ = Open("IN");
        out_ = Open("OUT");
        ASSERT_TRUE(device_.Valid() && in_.Valid() && out_.Valid());
        log.Clear();
    }

    void TearDown() override
    {
        device_.Close();
        in_.Close();
        out_.Close();
        DfuDriverTest::TearDown();
    }

    std::vector<standin::UsbRequestEvent> BulkSubmitted()
    {
        return log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    }
    std::vector<standin::UsbRequestEvent> BulkCompleted()
    {
        return log.Completed(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    }

    File device_, in_, out_;
};

// One request per row, on a loopback that holds `preload` bytes: what reached the bus, and what
// the caller got.
struct SizeRow {
    const char* label;
    bool        read;
    DWORD       length;
    size_t      preload;
    DWORD       error;          // ERROR_SUCCESS: the request succeeds
    DWORD       bytes;
    bool        sent;           // one transfer of `length` bytes reached the bus
};
// Test names and failure reports show the row by its label.
void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.label; }

class BulkSizeTest : public BulkTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(BulkSizeTest, OneTransferPerRequestWithinTheLimit)
{
    const SizeRow& row = GetParam();
    const Bytes preload = Pattern(row.preload, 1);
    if (!preload.empty()) {
        ASSERT_TRUE(Write(out_.Get(), preload).ok);
        log.Clear();
    }
    std::optional<ULONG> flags;
    log.inspect = [&](const standin::UsbRequestEvent& e) {
        if (e.phase == standin::UsbRequestEvent::Phase::Submit && e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            flags = e.urb->UrbBulkOrInterruptTransfer.TransferFlags;
    };
    const Bytes data = Pattern(row.length, 7);
    Reply r = row.read ? Read(in_.Get(), row.length) : Write(out_.Get(), data);
    log.inspect = nullptr;

    EXPECT_EQ(r.ok, row.error == ERROR_SUCCESS);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.bytes, row.bytes);
    auto sent = BulkSubmitted();
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
    if (row.sent) {
        EXPECT_EQ(sent[0].endpoint, row.read ? kIn : kOut);
        EXPECT_EQ(sent[0].length, row.length);
        EXPECT_EQ(flags, row.read ? USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN : USBD_SHORT_TRANSFER_OK);
    }
    if (row.read && r.ok) {
        EXPECT_EQ(r.data, Bytes(preload.begin(), preload.begin() + row.bytes));
    }
    if (!row.read && r.ok) {
        EXPECT_EQ(device->FifoLevel(), row.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BulkSizeTest, ::testing::Values(
    SizeRow{"write_nothing", false, 0, 0, ERROR_SUCCESS, 0, true},
    SizeRow{"write_the_limit", false, kMaxTransfer, 0, ERROR_SUCCESS, kMaxTransfer, true},
    SizeRow{"write_beyond_the_limit", false, kMaxTransfer + 1, 0, ERROR_INVALID_PARAMETER, 0, false},
    SizeRow{"read_nothing", true, 0, 16, ERROR_SUCCESS, 0, true},
    SizeRow{"read_the_limit", true, kMaxTransfer, kMaxTransfer, ERROR_SUCCESS, kMaxTransfer, true},
    SizeRow{"read_beyond_the_limit", true, kMaxTransfer + 1, kMaxTransfer, ERROR_INVALID_PARAMETER, 0, false},
    SizeRow{"short_read", true, 100, 10, ERROR_SUCCESS, 10, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BulkTest, WrittenBytesComeBackThroughTheLoopback)
{
    const Bytes data = Pattern(3000, 42);
    Reply w = Write(out_.Get(), data);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.bytes, data.size());
    Reply r = Read(in_.Get(), 4096);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, data);
}

// A transfer that the bus fails is reported as the failure it is, with the bytes it moved.
TEST_F(BulkTest, StalledPipeIsReportedAsAFailure)
{
    device->SetEndpointStalled(kOut, true);
    Reply w = Write(out_.Get(), Pattern(64, 3));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, (DWORD)ERROR_GEN_FAILURE);
    device->SetEndpointStalled(kIn, true);
    Reply r = Read(in_.Get(), 64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
    auto done = BulkCompleted();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& e : done) {
        EXPECT_EQ(e.usbdStatus, USBD_STATUS_STALL_PID);
        EXPECT_EQ(e.length, 0u);
    }
}

// The bus's verdict on a transfer has two halves, the request's status and the URB's: either
// alone failing makes the read or write fail, with nothing reported as moved.
TEST_F(BulkTest, EitherHalfOfTheBusVerdictFailsTheTransfer)
{
    struct Case {
        const char* label;
        bool        read;
        NTSTATUS    status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {"write, URB status only", false, STATUS_SUCCESS, USBD_STATUS_REQUEST_FAILED},
        {"write, call status only", false, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS},
        {"read, URB status only", true, STATUS_SUCCESS, USBD_STATUS_REQUEST_FAILED},
        {"read, call status only", true, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS},
    };
    ASSERT_TRUE(Write(out_.Get(), Pattern(64, 3)).ok);
    for (const Case& c : cases) {
        standin::UsbRequestFault fault;
        fault.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        fault.status = c.status;
        fault.usbdStatus = c.usbdStatus;
        bus->AddRequestFault(port, fault);
        Reply r = c.read ? Read(in_.Get(), 64) : Write(out_.Get(), Pattern(64, 5));
        bus->ClearRequestFaults(port);
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE) << c.label;
        EXPECT_EQ(r.bytes, 0u) << c.label;
    }
    EXPECT_EQ(device->FifoLevel(), 64u) << "nothing reached the device or left it";
}

class HangingBulkTest : public BulkTest {
protected:
    HangingBulkTest() { config.bulkEmptyReadZeroLength = false; }    // an empty loopback never answers

    // Starts a read that waits for data, then act: the read ends aborted, long before its
    // time-out would matter.
    void ExpectReadAbortedBy(const std::function<void()>& act)
    {
        Reply r;
        const uint64_t start = Now();
        standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
        Sleep(100);
        ASSERT_EQ(BulkSubmitted().size(), 1u);
        act();
        reader.Join();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, (DWORD)ERROR_OPERATION_ABORTED);
        EXPECT_LT(Now() - start, 1000u);
    }
};

// The device leaves while a read waits for data: the bus fails it, and the caller learns so.
TEST_F(HangingBulkTest, TransferFailedByTheDeviceLeavingIsReportedAsAFailure)
{
    Reply r;
    standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
    Sleep(100);
    ASSERT_EQ(BulkSubmitted().size(), 1u);
    EXPECT_TRUE(BulkCompleted().empty());
    bus->Unplug(port);
    reader.Join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    // Once the last handle is gone the manager removes the stack.
    in_.Close();
    out_.Close();
    device_.Close();
    pnp->WaitIdle();
    EXPECT_FALSE(pnp->Device(Pdo()));
}

TEST_F(BulkTest, ReadOnTheDeviceHandleIsRefused)
{
    Reply r = Read(device_.Get(), 16);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FindDebuggerLine("Rejecting on invalid pipeHandle 0x0 decimal 0"));
    EXPECT_TRUE(BulkSubmitted().empty());
}

// Between a query-stop and its cancellation reads and writes are held off.
TEST_F(BulkTest, TransfersAreRefusedWhileRequestsAreHeld)
{
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::QueryStop).Status));
    Reply w = Write(out_.Get(), Pattern(8, 1));
    Reply r = Read(in_.Get(), 8);
    EXPECT_EQ(w.error, (DWORD)ERROR_ACCESS_DENIED);     // STATUS_DELETE_PENDING
    EXPECT_EQ(r.error, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(BulkSubmitted().empty());
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::CancelStop).Status));
    EXPECT_TRUE(Write(out_.Get(), Pattern(8, 1)).ok);
}

// Two writers and two readers at once, each request its own transfer: reads and writes are in
// flight together, and every byte written is read back exactly once.
TEST_F(BulkTest, ConcurrentReadersAndWritersLoseNothing)
{
    constexpr int kWriters = 2, kChunks = 8;
    constexpr size_t kChunkBase = 1000;
    std::map<uint8_t, size_t> written, read;
    std::mutex lock;
    std::atomic<size_t> total{0}, expected{0};
    std::atomic<int> writersLeft{kWriters};
    for (int w = 0; w < kWriters; w++)
        for (int c = 0; c < kChunks; c++)
            expected += kChunkBase + 250 * c + w;

    std::vector<standin::Thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.push_back(M().StartThread("writer", [&, w] {
            for (int c = 0; c < kChunks; c++) {
                Bytes chunk(kChunkBase + 250 * c + w, (uint8_t)(w * 100 + c));
                Reply r = Write(out_.Get(), chunk);
                EXPECT_TRUE(r.ok) << r.error;
                std::lock_guard<std::mutex> guard(lock);
                written[chunk[0]] += chunk.size();
            }
            writersLeft--;
        }));
    }
    for (int i = 0; i < 2; i++) {
        threads.push_back(M().StartThread("reader", [&] {
            while (total < expected) {
                Reply r = Read(in_.Get(), 1500);
                ASSERT_TRUE(r.ok) << r.error;
                std::lock_guard<std::mutex> guard(lock);
                for (uint8_t b : r.data)
                    read[b]++;
                total += r.bytes;
            }
        }));
    }
    for (auto& t : threads)
        t.Join();

    EXPECT_EQ(total.load(), expected.load());
    EXPECT_EQ(read, written);
    auto submitted = BulkSubmitted();
    auto completed = BulkCompleted();
    EXPECT_EQ(completed.size(), submitted.size());
    bool overlapped = false;
    for (const auto& r : completed)
        for (const auto& w : completed)
            overlapped |= r.endpoint == kIn && w.endpoint == kOut && r.submitTime < w.completeTime &&
                          w.submitTime < r.completeTime;
    EXPECT_TRUE(overlapped) << "no read was in flight together with a write";
}

// A removal while a transfer is in flight aborts it and waits until the transfer's completion
// routine has dropped its reference: the transfer ends as the failure it is.
TEST_F(BulkTest, RemovalAbortsATransferInFlightAndWaitsForItsCompletion)
{
    ASSERT_TRUE(Write(out_.Get(), Pattern(10, 5)).ok);
    constexpr uint32_t kLateMs = 500;
    device->AddFault(FaultRule{FaultSelector::Endpoint(kIn), 1, 1, FaultAction::Delay, kLateMs});
    log.Clear();

    Reply r;
    const uint64_t start = Now();
    standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
    Sleep(100);
    ASSERT_EQ(BulkSubmitted().size(), 1u);
    ASSERT_TRUE(BulkCompleted().empty());
    M().ClearDebugger();

    IO_STATUS_BLOCK removal = pnp->Request(Pdo(), standin::PnpStep::SurpriseRemoval);
    const uint64_t removed = Now();
    reader.Join();

    EXPECT_TRUE(NT_SUCCESS(removal.Status));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_LT(removed - start, kLateMs);
    EXPECT_EQ(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_ABORT_PIPE).size(), 2u);
    const auto lines = M().DebuggerLines();
    auto drained = std::find(lines.begin(), lines.end(), "PnpStopDevice: All pending I/O completed");
    auto completion = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Exit Usb_SimpleReadWrite_Complete()") != std::string::npos;
    });
    ASSERT_NE(drained, lines.end());
    ASSERT_NE(completion, lines.end());
    EXPECT_LT(completion - lines.begin(), drained - lines.begin());
}

// A read or write on the pipe of the other direction is refused before anything reaches the bus:
// a read on the OUT pipe would send the system buffer's uninitialised bytes to the device, a
// write on the IN pipe would report the device's data as written.
TEST_F(BulkTest, TransferAgainstItsPipesDirectionIsRefused)
{
    ASSERT_TRUE(Write(out_.Get(), Pattern(16, 2)).ok);
    log.Clear();
    Reply read = Read(out_.Get(), 16);
    Reply write = Write(in_.Get(), Pattern(16, 3));
    for (const Reply& reply : {read, write}) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(reply.bytes, 0u);
    }
    EXPECT_TRUE(BulkSubmitted().empty());
    EXPECT_EQ(device->FifoLevel(), 16u) << "nothing was taken from the device";
}

// A read that has passed the state checks when a surprise removal begins: the removal's drain
// waits for it, and it finishes on the configuration that is still there; nothing runs on a
// removed device (the debug assertion on the device's state stays silent).
TEST_F(BulkTest, TransferRacingARemovalIsWaitedForByItsDrain)
{
    const Bytes data = Pattern(12, 4);
    ASSERT_TRUE(Write(out_.Get(), data).ok);
    Reply r;
    IO_STATUS_BLOCK removal{};
    {
        DebuggerPause pause(M(), "Usb_StagedReadWrite Length :");
        standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
        ASSERT_TRUE(pause.WaitHeld());
        standin::Thread remover = M().StartThread("remover", [&] {
            removal = pnp->Request(Pdo(), standin::PnpStep::SurpriseRemoval);
        });
        Sleep(300);     // within the drain's first wait: no second abort meets the read
        pause.Release();
        reader.Join();
        remover.Join();
    }
    EXPECT_TRUE(NT_SUCCESS(removal.Status));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, data);
    EXPECT_TRUE(M().Assertions().empty());
}

// The bus fails a transfer at once when the device has just left, before the Plug and Play
// manager has told the driver: a legitimate answer, reported as the failure it is, and no
// assertion.
TEST_F(BulkTest, TransferFailedAtOnceByADepartedDeviceIsNoAssertion)
{
    Reply r;
    {
        DebuggerPause pause(M(), "Enter Usb_SingleUrbReadWrite");
        standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
        ASSERT_TRUE(pause.WaitHeld());
        bus->Unplug(port);
        Sleep(100);
        pause.Release();
        reader.Join();
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(M().Assertions().empty());
    in_.Close();
    out_.Close();
    device_.Close();
    pnp->WaitIdle();
}

// A bulk read that waits for data the device never sends ends with a failure when the device is
// stopped in order (a rebalance) or the configuration is selected anew by a device open: both
// abort the pipes of the configuration in force first, so neither waits without end.
TEST_F(HangingBulkTest, OrderlyStopAbortsAReadThatWaitsForData)
{
    ExpectReadAbortedBy([&] { EXPECT_EQ(pnp->Rebalance(Pdo()), STATUS_SUCCESS); });
}

// A transfer the drain's first abort does not end (here the bus fails the abort requests, as it
// would for a transfer that reached it just after them): the drain waits its second and aborts
// the pipes again, and the stop ends once the read has.
TEST_F(HangingBulkTest, DrainAbortsAgainAfterASecond)
{
    Reply r;
    standin::Thread reader = M().StartThread("reader", [&] { r = Read(in_.Get(), 64); });
    Sleep(100);
    ASSERT_EQ(BulkSubmitted().size(), 1u);
    standin::UsbRequestFault fault;
    fault.urbFunction = URB_FUNCTION_ABORT_PIPE;
    fault.times = 2;                            // both pipes, once
    bus->AddRequestFault(port, fault);
    const uint64_t start = Now();

    EXPECT_EQ(pnp->Rebalance(Pdo()), STATUS_SUCCESS);
    const uint64_t stopped = Now() - start;
    reader.Join();

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_GE(stopped, 1000u);
    EXPECT_LT(stopped, 2000u);
    EXPECT_EQ(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_ABORT_PIPE).size(), 4u);
}

// The bulk request's own block cannot be had: the transfer fails for want of resources before
// anything reaches the bus.  The block's call site is the one a waiting read holds.
TEST_F(HangingBulkTest, TransferWithoutMemoryForItsRequestFailsBeforeTheBus)
{
    SKIP_ON_DRIVER_IMAGE("it finds the driver's blocks by their source file; the file's blocks are named by their offset in it");
    auto sites = [&] {
        std::multiset<std::string> out;
        for (const auto& b : M().OutstandingPool())
            if (b.tag == DFU_POOL_TAG && b.site.find("usb.cpp") != std::string::npos)
                out.insert(b.site);
        return out;
    };
    const std::multiset<std::string> before = sites();
    std::string urbSite;
    ExpectReadAbortedBy([&] {
        for (const std::string& site : sites())
            if (before.count(site) == 0)
                urbSite = site;
        EXPECT_EQ(pnp->Rebalance(Pdo()), STATUS_SUCCESS);
    });
    ASSERT_FALSE(urbSite.empty());
    log.Clear();
    standin::PoolFaultPlan plan;
    plan.failSite = urbSite;
    plan.failNth = 1;
    M().SetPoolFaults(plan);
    Reply w = Write(out_.Get(), Pattern(8, 1));
    M().ClearPoolFaults();
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_TRUE(BulkSubmitted().empty());
    EXPECT_TRUE(FindDebuggerLine("Usb_SingleUrbReadWrite()failed to alloc urb"));
}

TEST_F(HangingBulkTest, DeviceOpenAbortsAReadThatWaitsOnAPipeOfTheEarlierSelection)
{
    ExpectReadAbortedBy([&] { EXPECT_TRUE(Open().Valid()); });
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

class AtOnceBulkTest : public BulkTest {
protected:
    AtOnceBulkTest() { completion = standin::UsbCompletion::AtOnce; }
};

// Every transfer is expected to pend in the bus driver: one that completes at once still
// succeeds, and the driver's debug assertion reports it, with the module's name, and goes on.
TEST_F(AtOnceBulkTest, TransferCompletedAtOnceIsAssertedAndCarriedOut)
{
    const Bytes data = Pattern(32, 9);
    Reply w = Write(out_.Get(), data);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.bytes, data.size());
    const auto assertions = M().Assertions();
    ASSERT_EQ(assertions.size(), 1u);
    EXPECT_EQ(assertions[0].expression, "ntStatus == STATUS_PENDING || !NT_SUCCESS(ntStatus)");
    EXPECT_EQ(assertions[0].file, "usb");
    EXPECT_GT(assertions[0].line, 0u);
    Reply r = Read(in_.Get(), 64);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, data);
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

// A removal waits for a transfer's completion routine to finish, not only for the request to
// be completed: the routine gives up the transfer's I/O reference as its last act, so that the
// device object, and with the last device the driver, cannot go while it still runs.  The bus
// here completes at once, so the routine runs in the writer's thread, where it is held.
TEST_F(AtOnceBulkTest, RemovalWaitsForTheCompletionRoutineToEnd)
{
    Reply w;
    bool removed = false;
    {
        DebuggerPause pause(M(), "Exit Usb_SimpleReadWrite_Complete()");
        standin::Thread writer = M().StartThread("writer", [&] { w = Write(out_.Get(), Pattern(16, 1)); });
        ASSERT_TRUE(pause.WaitHeld());
        standin::Thread remover = M().StartThread("remover", [&] {
            EXPECT_EQ(pnp->Request(Pdo(), standin::PnpStep::SurpriseRemoval).Status, STATUS_SUCCESS);
            removed = true;
        });
        Sleep(300);
        EXPECT_FALSE(removed) << "the device went while its completion routine ran";
        pause.Release();
        writer.Join();
        remover.Join();
    }
    EXPECT_TRUE(w.ok) << w.error;
    EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace dfutest
