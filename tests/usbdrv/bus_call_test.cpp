// bus_call_test.cpp - the synchronous bus request: its wait of ReadTimeout + 1 tenths of a second,
// the abort from another thread, and a completion that races the time-out.
#include "dfu_rig.h"

namespace dfutest {
namespace {

using hw::FaultAction;
using hw::FaultRule;
using hw::FaultSelector;

class BusCallTest : public DfuDriverTest {
protected:
    // Every later DFU_GETSTATUS is answered so (never, or late).
    void GetStatusFault(FaultAction action, uint32_t value = 0)
    {
        device->ClearFaults();
        device->AddFault(FaultRule{FaultSelector::ClassRequest(DFU_GETSTATUS), 1, hw::kForever, action, value});
    }
    Reply GetStatus(const File& f) { return Ioctl(f.Get(), IOCTL_DFU_GETSTATUS, DfuInput(Configuration()), 6); }

    // The bus's completion of the last DFU_GETSTATUS it was sent.
    std::optional<standin::UsbRequestEvent> LastGetStatusCompletion()
    {
        auto submitted = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
        if (submitted.empty())
            return std::nullopt;
        for (const auto& e : log.Completed())
            if (e.id == submitted.back().id)
                return e;
        return std::nullopt;
    }
};

// The bus gives a cancelled transfer back at the next frame (1 ms), and the driver waits for it.
constexpr uint64_t kCancelGivenBackMs = 1;

// A device that never answers: the wait is one tenth of a second longer than ReadTimeout, the
// request is cancelled and has completed when the call returns, and the time-out is traced.
struct TimeoutRow {
    const char*  label;
    std::optional<uint8_t> setting;     // IOCTL_SET_READ_TIMEOUT input, none: the driver's default
    uint64_t     waitMs;
    const char*  settingTrace;          // nullptr: nothing set
};
// Test names and failure reports show the row by its label.
void PrintTo(const TimeoutRow& row, std::ostream* os) { *os << row.label; }

class TimeoutTest : public BusCallTest, public ::testing::WithParamInterface<TimeoutRow> {};

TEST_P(TimeoutTest, WaitsReadTimeoutPlusOneTenthThenCancels)
{
    const TimeoutRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    if (row.setting) {
        Reply set = Ioctl(f.Get(), IOCTL_SET_READ_TIMEOUT, Bytes{*row.setting}, 0);
        ASSERT_TRUE(set.ok) << set.error;
        EXPECT_TRUE(FindDebuggerLine(row.settingTrace)) << row.settingTrace;
    }
    GetStatusFault(FaultAction::NoAnswer);

    const uint64_t start = Now();
    Reply r = GetStatus(f);
    const uint64_t waited = Now() - start;

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(waited, row.waitMs + kCancelGivenBackMs);
    EXPECT_EQ(CountDebuggerLines("TimeOut Trigged"), 1u);
    auto completion = LastGetStatusCompletion();
    ASSERT_TRUE(completion) << "the request had not completed when the call returned";
    EXPECT_EQ(completion->status, STATUS_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(Settings, TimeoutTest, ::testing::Values(
    TimeoutRow{"default", std::nullopt, 5100, nullptr},
    TimeoutRow{"zero_means_default", 0, 5100, "USB timeout set to 5.0 seconds"},
    TimeoutRow{"shortest", 1, 200, "USB timeout set to 0.1 seconds"},
    TimeoutRow{"two_seconds", 20, 2100, "USB timeout set to 2.0 seconds"},
    TimeoutRow{"longest", 255, 25600, "USB timeout set to 25.5 seconds"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BusCallTest, AbortFromAnotherThreadEndsTheWaitingRequest)
{
    File hung = Open();
    File control = Open();
    ASSERT_TRUE(hung.Valid() && control.Valid());
    GetStatusFault(FaultAction::NoAnswer);

    constexpr uint64_t abortAfterMs = 1000;
    Reply abort;
    const uint64_t start = Now();
    standin::Thread aborter = M().StartThread("aborter", [&] {
        Sleep(abortAfterMs);
        abort = Ioctl(control.Get(), IOCTL_ABORT_COM, {}, 0);
    });
    Reply r = GetStatus(hung);
    const uint64_t waited = Now() - start;
    aborter.Join();

    EXPECT_TRUE(abort.ok) << abort.error;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(waited, abortAfterMs + kCancelGivenBackMs);
    EXPECT_EQ(CountDebuggerLines("TimeOut Trigged"), 0u);
    auto completion = LastGetStatusCompletion();
    ASSERT_TRUE(completion) << "the request had not completed when the call returned";
    EXPECT_EQ(completion->status, STATUS_CANCELLED);

    // The abort ended its wait and is spent: the next request runs normally.
    device->ClearFaults();
    Reply next = GetStatus(hung);
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.bytes, 6u);
}

TEST_F(BusCallTest, AbortWhileNothingWaitsHasNoEffect)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    Reply abort = Ioctl(f.Get(), IOCTL_ABORT_COM, {}, 0);
    ASSERT_TRUE(abort.ok) << abort.error;
    EXPECT_TRUE(FindDebuggerLine("IOCTL_ABORT_COM : Abort inProgress USB communication"));

    // A device that answers late, but within the time-out: the abort sent before must not end it.
    constexpr uint32_t lateMs = 3000;
    GetStatusFault(FaultAction::Delay, lateMs);
    const uint64_t start = Now();
    Reply r = GetStatus(f);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 6u);
    EXPECT_GE(Now() - start, lateMs);
}

TEST_F(BusCallTest, PendingRequestThatFailsReturnsItsError)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    GetStatusFault(FaultAction::Stall);
    Reply r = GetStatus(f);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
    auto completion = LastGetStatusCompletion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(CountDebuggerLines("TimeOut Trigged"), 0u);
}

// The device's answer comes at the very moment the time-out expires, a little before or a little
// after it, many times over: whichever wins, the driver cancels nothing that the I/O manager has
// already released (the verifier would report it) and every request completes exactly once.
TEST_F(BusCallTest, CompletionRacingTheTimeOutNeverReachesAReleasedRequest)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    ASSERT_TRUE(Ioctl(f.Get(), IOCTL_SET_READ_TIMEOUT, Bytes{1}, 0).ok);    // waits of 200 ms
    constexpr uint64_t waitMs = 200;
    constexpr int repeats = 8;

    int answered = 0, timedOut = 0;
    for (uint32_t delay = waitMs - 4; delay <= waitMs + 4; delay++) {
        GetStatusFault(FaultAction::Delay, delay);
        for (int i = 0; i < repeats; i++) {
            Reply r = GetStatus(f);
            if (r.ok) {
                answered++;
                EXPECT_EQ(r.bytes, 6u);
            } else {
                timedOut++;
                EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
            }
        }
    }
    // The sweep straddles the deadline: both outcomes happened.
    EXPECT_GT(answered, 0);
    EXPECT_GT(timedOut, 0);
    const auto submitted = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
    const auto completed = log.Completed(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(submitted.size(), (size_t)(9 * repeats));
    EXPECT_EQ(completed.size(), submitted.size());
}

class AtOnceTest : public BusCallTest {
protected:
    AtOnceTest() { completion = standin::UsbCompletion::AtOnce; }
};

// A request the bus completes without pending: its status at once, no kernel time passes, and an
// abort sent before does not touch it.
TEST_F(AtOnceTest, RequestCompletedWithoutPendingReturnsAtOnce)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    ASSERT_TRUE(Ioctl(f.Get(), IOCTL_ABORT_COM, {}, 0).ok);
    const uint64_t start = Now();
    Reply r = GetStatus(f);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 6u);
    EXPECT_EQ(Now(), start);
}

}  // namespace
}  // namespace dfutest
