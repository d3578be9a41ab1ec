// status_port_test.cpp - the three standard statuses, the frame values, and port control: the
// reset that is made only when the port needs it, and the cycle.
#include "dfu_rig.h"

namespace dfutest {
namespace {

using hw::FaultAction;
using hw::FaultRule;
using hw::FaultSelector;

constexpr uint8_t kGetStatusIn[] = {0x80, 0x81, 0x82};     // device, interface, endpoint recipient

FaultSelector GetStatusRequests()
{
    FaultSelector s = FaultSelector::AllControl();
    s.request = hw::kGetStatus;
    return s;
}

// The n-th GET_STATUS answered short or stalled; what the request then reports.
struct StatusRow {
    const char* label;
    std::optional<FaultRule> fault;
    size_t      sent;           // GET_STATUS requests the device sees
    bool        ok;
};
// Test names and failure reports show the row by its label.
void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.label; }

class StatusesTest : public DfuDriverTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(StatusesTest, ReadsDeviceInterfaceAndEndpointUntilAShortAnswer)
{
    const StatusRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    if (row.fault) {
        device->AddFault(*row.fault);
    }
    log.Clear();

    Reply r = Ioctl(f.Get(), IOCTL_GET_STATUSES, {}, sizeof(DFU_USB_STATUSES));

    auto submitted = log.Submitted();
    ASSERT_EQ(submitted.size(), row.sent);
    Bytes expected(sizeof(DFU_USB_STATUSES), 0);    // a word not fetched stays 0
    for (size_t i = 0; i < submitted.size(); i++) {
        EXPECT_EQ(submitted[i].function, URB_FUNCTION_GET_STATUS_FROM_DEVICE + i);
        EXPECT_EQ(submitted[i].setup.bmRequestType, kGetStatusIn[i]);
        EXPECT_EQ(submitted[i].setup.bRequest, hw::kGetStatus);
        EXPECT_EQ(submitted[i].setup.wIndex, 0);
        EXPECT_EQ(submitted[i].setup.wLength, 2);
        Bytes word = log.DataOf(submitted[i].id, standin::UsbRequestEvent::Phase::Complete);
        std::copy(word.begin(), word.end(), expected.begin() + 2 * i);
    }
    EXPECT_EQ(r.ok, row.ok);
    if (row.ok) {
        EXPECT_EQ(r.data, expected);
    } else {
        EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
        EXPECT_EQ(r.bytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, StatusesTest, ::testing::Values(
    StatusRow{"all_three", std::nullopt, 3, true},
    StatusRow{"device_short", FaultRule{GetStatusRequests(), 1, 1, FaultAction::Short, 1}, 1, true},
    StatusRow{"interface_short", FaultRule{GetStatusRequests(), 2, 1, FaultAction::Short, 0}, 2, true},
    StatusRow{"endpoint_short", FaultRule{GetStatusRequests(), 3, 1, FaultAction::Short, 1}, 3, true},
    StatusRow{"device_stalls", FaultRule{GetStatusRequests(), 1, 1, FaultAction::Stall, 0}, 1, false},
    StatusRow{"interface_stalls", FaultRule{GetStatusRequests(), 2, 1, FaultAction::Stall, 0}, 2, false}),
    [](const auto& info) { return std::string(info.param.label); });

class FrameTest : public DfuDriverTest {};

TEST_F(FrameTest, FrameNumberThenFrameLength)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    constexpr ULONG kFullSpeedFrameBits = 12000;
    M().Sleep(1234);            // so that the frame number is not a small one by chance
    log.Clear();
    const uint64_t now = Now();
    Reply r = Ioctl(f.Get(), IOCTL_GET_FRAME_INFO, {}, sizeof(DFU_FRAME_INFO));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.bytes, sizeof(DFU_FRAME_INFO));
    DFU_FRAME_INFO info;
    memcpy(&info, r.data.data(), sizeof info);
    EXPECT_EQ(info.FrameLength, kFullSpeedFrameBits);
    EXPECT_GE(info.CurrentFrameNumber, now);            // 1 ms frames counted from boot
    EXPECT_GT(info.FrameAlterNumber, info.CurrentFrameNumber);
    auto sent = log.Submitted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].function, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    EXPECT_EQ(sent[1].function, URB_FUNCTION_GET_FRAME_LENGTH);
}

TEST_F(FrameTest, EitherRequestFailingFailsTheQuery)
{
    File f = Open();
    ASSERT_TRUE(f.Valid());
    for (USHORT function : {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, URB_FUNCTION_GET_FRAME_LENGTH}) {
        bus->ClearRequestFaults(port);
        standin::UsbRequestFault fault;
        fault.urbFunction = function;
        bus->AddRequestFault(port, fault);
        log.Clear();
        Reply r = Ioctl(f.Get(), IOCTL_GET_FRAME_INFO, {}, sizeof(DFU_FRAME_INFO));
        EXPECT_FALSE(r.ok) << function;
        EXPECT_EQ(r.error, (DWORD)ERROR_GEN_FAILURE);
        EXPECT_EQ(r.bytes, 0u);
        // A failed frame number ends the query; a failed frame length comes after it.
        EXPECT_EQ(log.Submitted().size(), function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER ? 1u : 2u);
    }
}

// IOCTL_RESET_DEVICE: the port status decides; only a connected port that is not enabled is
// reset, and its status is read again after the reset.
struct ResetRow {
    const char* label;
    std::optional<ULONG> forced = std::nullopt;     // port status the bus reports, none: the port's own
    bool        holdAcrossReset = false;
    std::optional<ULONG> failedCode = std::nullopt; // internal request the bus fails
    uint32_t    failedSkip = 0;         // requests of that code let through first
    bool        goneAfterReset = false; // the port reports nothing connected once reset
    size_t      statusReads = 1;
    size_t      resets = 0;
    DWORD       error = ERROR_SUCCESS;  // ERROR_SUCCESS: the request succeeds
};
// Test names and failure reports show the row by its label.
void PrintTo(const ResetRow& row, std::ostream* os) { *os << row.label; }

class ResetDeviceTest : public DfuDriverTest, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(ResetDeviceTest, ResetsOnlyAConnectedPortThatIsNotEnabled)
{
    const ResetRow& row = GetParam();
    File f = Open();
    ASSERT_TRUE(f.Valid());
    if (row.forced)
        bus->ForcePortStatus(port, *row.forced, row.holdAcrossReset);
    if (row.failedCode) {
        standin::UsbRequestFault fault;
        fault.ioControlCode = *row.failedCode;
        fault.skip = row.failedSkip;
        bus->AddRequestFault(port, fault);
    }
    if (row.goneAfterReset) {
        log.inspect = [&](const standin::UsbRequestEvent& e) {
            if (e.phase == standin::UsbRequestEvent::Phase::Complete && e.ioControlCode == IOCTL_INTERNAL_USB_RESET_PORT)
                bus->ForcePortStatus(port, 0, true);
        };
    }
    log.Clear();
    const uint32_t busResets = device->BusResetCount();

    Reply r = Ioctl(f.Get(), IOCTL_RESET_DEVICE, {}, 0);
    log.inspect = nullptr;
    bus->ClearForcedPortStatus(port);

    EXPECT_EQ(r.ok, row.error == ERROR_SUCCESS);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(log.Submitted(IOCTL_INTERNAL_USB_GET_PORT_STATUS).size(), row.statusReads);
    EXPECT_EQ(log.Submitted(IOCTL_INTERNAL_USB_RESET_PORT).size(), row.resets);
    const bool resetReachedDevice = row.resets > 0 && row.failedCode != IOCTL_INTERNAL_USB_RESET_PORT;
    EXPECT_EQ(device->BusResetCount() - busResets, resetReachedDevice ? 1u : 0u);
}

constexpr ULONG kConnected = USBD_PORT_CONNECTED;
constexpr ULONG kEnabled = USBD_PORT_ENABLED;
constexpr DWORD kNoSuchDevice = ERROR_FILE_NOT_FOUND;   // STATUS_NO_SUCH_DEVICE as Win32 reports it

INSTANTIATE_TEST_SUITE_P(PortStates, ResetDeviceTest, ::testing::Values(
    ResetRow{.label = "connected_enabled", .forced = kConnected | kEnabled},
    ResetRow{.label = "own_state"},
    ResetRow{.label = "connected_disabled_reset_enables", .forced = kConnected, .statusReads = 2, .resets = 1},
    ResetRow{.label = "connected_disabled_stays_disabled", .forced = kConnected, .holdAcrossReset = true,
             .statusReads = 2, .resets = 1, .error = kNoSuchDevice},
    ResetRow{.label = "enabled_not_connected", .forced = kEnabled, .error = kNoSuchDevice},
    ResetRow{.label = "nothing", .forced = 0, .error = kNoSuchDevice},
    ResetRow{.label = "status_request_fails", .failedCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS,
             .error = ERROR_GEN_FAILURE},
    ResetRow{.label = "reset_fails", .forced = kConnected, .failedCode = IOCTL_INTERNAL_USB_RESET_PORT, .resets = 1,
             .error = ERROR_GEN_FAILURE},
    ResetRow{.label = "status_request_after_the_reset_fails", .forced = kConnected,
             .failedCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS, .failedSkip = 1, .statusReads = 2, .resets = 1,
             .error = ERROR_GEN_FAILURE},
    ResetRow{.label = "port_gone_after_the_reset", .forced = kConnected, .goneAfterReset = true, .statusReads = 2,
             .resets = 1, .error = kNoSuchDevice}),
    [](const auto& info) { return std::string(info.param.label); });

// IOCTL_RESET_PORT cycles the port: the device leaves the bus and arrives again, and a new
// device object serves it once the old handle is closed.
TEST_F(DfuDriverTest, ResetPortCyclesTheDevice)
{
    const uint32_t arrivals = bus->Arrivals(port);
    {
        File f = Open();
        ASSERT_TRUE(f.Valid());
        Reply r = Ioctl(f.Get(), IOCTL_RESET_PORT, {}, 0);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(log.Submitted(IOCTL_INTERNAL_USB_CYCLE_PORT).size(), 1u);
    }
    ASSERT_TRUE(bus->WaitForArrival(port, arrivals, 10000));
    pnp->WaitIdle();
    File again = Open();
    ASSERT_TRUE(again.Valid()) << GetLastError();
    EXPECT_TRUE(Ioctl(again.Get(), IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).ok);
}

}  // namespace
}  // namespace dfutest
