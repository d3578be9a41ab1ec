// The DFU 1.1 state machine as a table: from each state (reached the way a host reaches it), one
// request, and the handshake, state and status that follow (DFU 1.1, appendix A).
#include "hosthelper.h"

#include "dfudevice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using hw::Handshake;
using hwtest::Host;

constexpr uint16_t kTransfer = 64;
constexpr uint32_t kProgramMs = 5;
constexpr uint32_t kEraseMs = 20;
constexpr uint32_t kManifestMs = 50;
constexpr uint8_t  kTolerant = 0x07;        // CanDnload | CanUpload | ManifestationTolerant
constexpr uint8_t  kNotTolerant = 0x03;

hw::DfuDeviceConfig TableConfig(uint8_t attributes, hw::DfuMode mode)
{
    hw::DfuDeviceConfig config;
    config.attributes = attributes;
    config.startMode = mode;
    config.transferSize = kTransfer;
    config.flashSize = 4096;
    config.initialImageLength = 4 * kTransfer;
    config.programMs = kProgramMs;
    config.eraseMs = kEraseMs;
    config.manifestMs = kManifestMs;
    return config;
}

// Brings a device to `state` by requests, as a host would.
void BringTo(Host& host, hw::DfuDevice& device, uint8_t state)
{
    const std::vector<uint8_t> block(kTransfer, 0xA5);
    switch (state) {
    case DFU_STATE_APP_IDLE:
    case DFU_STATE_DFU_IDLE:
        break;
    case DFU_STATE_APP_DETACH:
        ASSERT_EQ(host.Detach(1000).handshake, Handshake::Ack);
        break;
    case DFU_STATE_DNLOAD_SYNC:
        ASSERT_EQ(host.Download(0, block).handshake, Handshake::Ack);
        break;
    case DFU_STATE_DNBUSY:
        BringTo(host, device, DFU_STATE_DNLOAD_SYNC);
        ASSERT_EQ(host.GetStatus().state, DFU_STATE_DNBUSY);
        break;
    case DFU_STATE_DNLOAD_IDLE:
        ASSERT_EQ(host.DownloadBlock(0, block).state, DFU_STATE_DNLOAD_IDLE);
        break;
    case DFU_STATE_MANIFEST_SYNC:
        BringTo(host, device, DFU_STATE_DNLOAD_IDLE);
        ASSERT_EQ(host.Download(1, {}).handshake, Handshake::Ack);
        break;
    case DFU_STATE_MANIFEST:
        BringTo(host, device, DFU_STATE_MANIFEST_SYNC);
        ASSERT_EQ(host.GetStatus().state, DFU_STATE_MANIFEST);
        break;
    case DFU_STATE_MANIFEST_WAIT_RESET:
        BringTo(host, device, DFU_STATE_MANIFEST);
        host.Wait(kManifestMs);
        ASSERT_EQ(host.GetStatus().state, DFU_STATE_MANIFEST_WAIT_RESET);
        break;
    case DFU_STATE_UPLOAD_IDLE: {
        std::vector<uint8_t> answer;
        ASSERT_EQ(host.Upload(0, kTransfer, &answer).length, kTransfer);
        break;
    }
    case DFU_STATE_ERROR:
        ASSERT_EQ(host.ClearStatus().handshake, Handshake::Stall);   // invalid in dfuIDLE
        break;
    }
    ASSERT_EQ(device.State(), state) << "could not reach " << hw::DfuDevice::StateName(state);
}

enum class Req { Detach, Dnload, Dnload0, DnloadTooLong, Upload, Upload0, GetStatus, ClrStatus, GetState, Abort, Unknown };

hw::TransferResult Send(Host& host, Req request, uint8_t* reportedState)
{
    std::vector<uint8_t> answer;
    switch (request) {
    case Req::Detach:        return host.Detach(1000);
    case Req::Dnload:        return host.Download(1, std::vector<uint8_t>(kTransfer, 0x5A));
    case Req::Dnload0:       return host.Download(1, {});
    case Req::DnloadTooLong: return host.Download(1, std::vector<uint8_t>(kTransfer + 1, 0x5A));
    case Req::Upload:        return host.Upload(1, kTransfer, &answer);
    case Req::Upload0:       return host.Upload(1, 0, &answer);
    case Req::GetStatus: {
        hw::TransferResult transfer;
        *reportedState = host.GetStatus(&transfer).state;
        return transfer;
    }
    case Req::ClrStatus:     return host.ClearStatus();
    case Req::GetState: {
        hw::Handshake handshake;
        *reportedState = host.GetState(&handshake);
        hw::TransferResult transfer;
        transfer.handshake = handshake;
        return transfer;
    }
    case Req::Abort:         return host.Abort();
    case Req::Unknown:       return host.Out(DFU_REQUEST_TYPE_OUT, DFU_REQUEST_COUNT, 0, host.dfuInterface);
    }
    return hw::TransferResult{};
}

struct Transition {
    const char* label;
    uint8_t     attributes;
    uint8_t     from;
    uint32_t    waitMs;         // kernel time that passes before the request
    Req         request;
    Handshake   handshake;
    uint8_t     to;
    uint8_t     status;
};

// gtest names a failing row by its label.
void PrintTo(const Transition& row, std::ostream* os) { *os << row.label; }

class DfuTransitions : public ::testing::TestWithParam<Transition> {};

TEST_P(DfuTransitions, FromStateByRequest)
{
    const Transition& t = GetParam();
    const bool runtime = t.from == DFU_STATE_APP_IDLE || t.from == DFU_STATE_APP_DETACH;
    hw::DfuDevice device(TableConfig(t.attributes, runtime ? hw::DfuMode::Runtime : hw::DfuMode::Dfu));
    Host host(device);
    host.dfuInterface = runtime ? hw::kRuntimeDfuInterfaceNumber : hw::kDfuModeInterfaceNumber;
    BringTo(host, device, t.from);
    if (HasFatalFailure())
        return;
    host.Wait(t.waitMs);
    uint8_t reported = 0xEE;
    const hw::TransferResult result = Send(host, t.request, &reported);
    EXPECT_EQ(result.handshake, t.handshake);
    EXPECT_EQ(device.State(), t.to) << hw::DfuDevice::StateName(device.State()) << " instead of "
                                    << hw::DfuDevice::StateName(t.to);
    EXPECT_EQ(device.Status(), t.status) << hw::DfuDevice::StatusName(device.Status());
    if ((t.request == Req::GetStatus || t.request == Req::GetState) && t.handshake == Handshake::Ack) {
        EXPECT_EQ(reported, t.request == Req::GetStatus ? t.to : t.from)
            << "GETSTATUS reports the state it enters, GETSTATE the state it is in";
    }
    EXPECT_EQ(device.Mode(), runtime ? hw::DfuMode::Runtime : hw::DfuMode::Dfu) << "no request changes the personality";
}

constexpr uint8_t OK = DFU_STATUS_OK;
constexpr uint8_t STALLEDPKT = DFU_STATUS_ERR_STALLEDPKT;
constexpr Handshake ACK = Handshake::Ack;
constexpr Handshake STALL = Handshake::Stall;

const Transition kTransitions[] = {
    // appIDLE (A.1.1)
    { "appIDLE_detach",            kTolerant, DFU_STATE_APP_IDLE, 0, Req::Detach,    ACK,   DFU_STATE_APP_DETACH, OK },
    { "appIDLE_getstatus",         kTolerant, DFU_STATE_APP_IDLE, 0, Req::GetStatus, ACK,   DFU_STATE_APP_IDLE, OK },
    { "appIDLE_getstate",          kTolerant, DFU_STATE_APP_IDLE, 0, Req::GetState,  ACK,   DFU_STATE_APP_IDLE, OK },
    { "appIDLE_dnload",            kTolerant, DFU_STATE_APP_IDLE, 0, Req::Dnload,    STALL, DFU_STATE_APP_IDLE, OK },
    { "appIDLE_upload",            kTolerant, DFU_STATE_APP_IDLE, 0, Req::Upload,    STALL, DFU_STATE_APP_IDLE, OK },
    { "appIDLE_clrstatus",         kTolerant, DFU_STATE_APP_IDLE, 0, Req::ClrStatus, STALL, DFU_STATE_APP_IDLE, OK },
    { "appIDLE_abort",             kTolerant, DFU_STATE_APP_IDLE, 0, Req::Abort,     STALL, DFU_STATE_APP_IDLE, OK },
    // appDETACH (A.1.2)
    { "appDETACH_getstatus",       kTolerant, DFU_STATE_APP_DETACH, 0, Req::GetStatus, ACK,   DFU_STATE_APP_DETACH, OK },
    { "appDETACH_getstate",        kTolerant, DFU_STATE_APP_DETACH, 0, Req::GetState,  ACK,   DFU_STATE_APP_DETACH, OK },
    { "appDETACH_detach",          kTolerant, DFU_STATE_APP_DETACH, 0, Req::Detach,    STALL, DFU_STATE_APP_IDLE, OK },
    { "appDETACH_dnload",          kTolerant, DFU_STATE_APP_DETACH, 0, Req::Dnload,    STALL, DFU_STATE_APP_IDLE, OK },
    { "appDETACH_timeout_at_end",  kTolerant, DFU_STATE_APP_DETACH, 1000, Req::GetState, ACK, DFU_STATE_APP_DETACH, OK },
    // dfuIDLE (A.2.3)
    { "dfuIDLE_dnload",            kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Dnload,        ACK,   DFU_STATE_DNLOAD_SYNC, OK },
    { "dfuIDLE_dnload_empty",      kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Dnload0,       STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_dnload_too_long",   kTolerant, DFU_STATE_DFU_IDLE, 0, Req::DnloadTooLong, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_dnload_cannot",     kNotTolerant & ~DFU_ATTR_CAN_DNLOAD, DFU_STATE_DFU_IDLE, 0, Req::Dnload, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_upload",            kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Upload,        ACK,   DFU_STATE_UPLOAD_IDLE, OK },
    { "dfuIDLE_upload_empty",      kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Upload0,       STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_upload_cannot",     DFU_ATTR_CAN_DNLOAD, DFU_STATE_DFU_IDLE, 0, Req::Upload, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_abort",             kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Abort,         ACK,   DFU_STATE_DFU_IDLE, OK },
    { "dfuIDLE_getstatus",         kTolerant, DFU_STATE_DFU_IDLE, 0, Req::GetStatus,     ACK,   DFU_STATE_DFU_IDLE, OK },
    { "dfuIDLE_getstate",          kTolerant, DFU_STATE_DFU_IDLE, 0, Req::GetState,      ACK,   DFU_STATE_DFU_IDLE, OK },
    { "dfuIDLE_clrstatus",         kTolerant, DFU_STATE_DFU_IDLE, 0, Req::ClrStatus,     STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_detach",            kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Detach,        STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dfuIDLE_unknown_request",   kTolerant, DFU_STATE_DFU_IDLE, 0, Req::Unknown,       STALL, DFU_STATE_ERROR, STALLEDPKT },
    // dfuDNLOAD-SYNC (A.2.4)
    { "dnloadSYNC_getstatus",      kTolerant, DFU_STATE_DNLOAD_SYNC, 0, Req::GetStatus, ACK,   DFU_STATE_DNBUSY, OK },
    { "dnloadSYNC_getstate",       kTolerant, DFU_STATE_DNLOAD_SYNC, 0, Req::GetState,  ACK,   DFU_STATE_DNLOAD_SYNC, OK },
    { "dnloadSYNC_dnload",         kTolerant, DFU_STATE_DNLOAD_SYNC, 0, Req::Dnload,    STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dnloadSYNC_abort",          kTolerant, DFU_STATE_DNLOAD_SYNC, 0, Req::Abort,     STALL, DFU_STATE_ERROR, STALLEDPKT },
    // dfuDNBUSY (A.2.5): nothing before bwPollTimeout (erase + program for the first block)
    { "dnbusy_getstatus_early",    kTolerant, DFU_STATE_DNBUSY, kEraseMs + kProgramMs - 1, Req::GetStatus, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dnbusy_getstate_early",     kTolerant, DFU_STATE_DNBUSY, 0, Req::GetState, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dnbusy_getstatus_in_time",  kTolerant, DFU_STATE_DNBUSY, kEraseMs + kProgramMs, Req::GetStatus, ACK, DFU_STATE_DNLOAD_IDLE, OK },
    // dfuDNLOAD-IDLE (A.2.6)
    { "dnloadIDLE_dnload",         kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::Dnload,    ACK,   DFU_STATE_DNLOAD_SYNC, OK },
    { "dnloadIDLE_dnload_empty",   kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::Dnload0,   ACK,   DFU_STATE_MANIFEST_SYNC, OK },
    { "dnloadIDLE_abort",          kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::Abort,     ACK,   DFU_STATE_DFU_IDLE, OK },
    { "dnloadIDLE_getstatus",      kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::GetStatus, ACK,   DFU_STATE_DNLOAD_IDLE, OK },
    { "dnloadIDLE_upload",         kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::Upload,    STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "dnloadIDLE_clrstatus",      kTolerant, DFU_STATE_DNLOAD_IDLE, 0, Req::ClrStatus, STALL, DFU_STATE_ERROR, STALLEDPKT },
    // dfuMANIFEST-SYNC (A.2.7)
    { "manifestSYNC_getstatus",    kTolerant, DFU_STATE_MANIFEST_SYNC, 0, Req::GetStatus, ACK,   DFU_STATE_MANIFEST, OK },
    { "manifestSYNC_getstate",     kTolerant, DFU_STATE_MANIFEST_SYNC, 0, Req::GetState,  ACK,   DFU_STATE_MANIFEST_SYNC, OK },
    { "manifestSYNC_abort",        kTolerant, DFU_STATE_MANIFEST_SYNC, 0, Req::Abort,     STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "manifestSYNC_dnload",       kTolerant, DFU_STATE_MANIFEST_SYNC, 0, Req::Dnload,    STALL, DFU_STATE_ERROR, STALLEDPKT },
    // dfuMANIFEST (A.2.8)
    { "manifest_getstatus_early",  kTolerant, DFU_STATE_MANIFEST, kManifestMs - 1, Req::GetStatus, STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "manifest_tolerant_done",    kTolerant, DFU_STATE_MANIFEST, kManifestMs, Req::GetStatus, ACK, DFU_STATE_DFU_IDLE, OK },
    { "manifest_not_tolerant_done", kNotTolerant, DFU_STATE_MANIFEST, kManifestMs, Req::GetStatus, ACK, DFU_STATE_MANIFEST_WAIT_RESET, OK },
    // dfuMANIFEST-WAIT-RESET (A.2.9): only a reset leaves it
    { "waitRESET_getstate",        kNotTolerant, DFU_STATE_MANIFEST_WAIT_RESET, 0, Req::GetState,  ACK,   DFU_STATE_MANIFEST_WAIT_RESET, OK },
    { "waitRESET_dnload",          kNotTolerant, DFU_STATE_MANIFEST_WAIT_RESET, 0, Req::Dnload,    STALL, DFU_STATE_MANIFEST_WAIT_RESET, OK },
    { "waitRESET_clrstatus",       kNotTolerant, DFU_STATE_MANIFEST_WAIT_RESET, 0, Req::ClrStatus, STALL, DFU_STATE_MANIFEST_WAIT_RESET, OK },
    // dfuUPLOAD-IDLE (A.2.10)
    { "uploadIDLE_upload",         kTolerant, DFU_STATE_UPLOAD_IDLE, 0, Req::Upload,    ACK,   DFU_STATE_UPLOAD_IDLE, OK },
    { "uploadIDLE_abort",          kTolerant, DFU_STATE_UPLOAD_IDLE, 0, Req::Abort,     ACK,   DFU_STATE_DFU_IDLE, OK },
    { "uploadIDLE_getstatus",      kTolerant, DFU_STATE_UPLOAD_IDLE, 0, Req::GetStatus, ACK,   DFU_STATE_UPLOAD_IDLE, OK },
    { "uploadIDLE_dnload",         kTolerant, DFU_STATE_UPLOAD_IDLE, 0, Req::Dnload,    STALL, DFU_STATE_ERROR, STALLEDPKT },
    // dfuERROR (A.2.11)
    { "error_clrstatus",           kTolerant, DFU_STATE_ERROR, 0, Req::ClrStatus, ACK,   DFU_STATE_DFU_IDLE, OK },
    { "error_getstatus",           kTolerant, DFU_STATE_ERROR, 0, Req::GetStatus, ACK,   DFU_STATE_ERROR, STALLEDPKT },
    { "error_getstate",            kTolerant, DFU_STATE_ERROR, 0, Req::GetState,  ACK,   DFU_STATE_ERROR, STALLEDPKT },
    { "error_abort",               kTolerant, DFU_STATE_ERROR, 0, Req::Abort,     STALL, DFU_STATE_ERROR, STALLEDPKT },
    { "error_dnload",              kTolerant, DFU_STATE_ERROR, 0, Req::Dnload,    STALL, DFU_STATE_ERROR, STALLEDPKT },
};

INSTANTIATE_TEST_SUITE_P(Table, DfuTransitions, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DfuStates, DetachWindowRunsOutAfterItsEnd)
{
    hw::DfuDevice device(TableConfig(kTolerant, hw::DfuMode::Runtime));
    Host host(device);
    ASSERT_EQ(host.Detach(1000).handshake, Handshake::Ack);
    host.Wait(1001);
    EXPECT_EQ(host.GetState(), DFU_STATE_APP_IDLE);
}

TEST(DfuStates, RequestsWithTheWrongDirectionAreInvalid)
{
    hw::DfuDevice device(TableConfig(kTolerant, hw::DfuMode::Dfu));
    Host host(device);
    host.dfuInterface = 0;
    EXPECT_EQ(host.Out(DFU_REQUEST_TYPE_OUT, DFU_GETSTATUS, 0, 0, std::vector<uint8_t>(6)).handshake, Handshake::Stall);
    EXPECT_EQ(device.State(), DFU_STATE_ERROR);
    ASSERT_EQ(host.ClearStatus().handshake, Handshake::Ack);
    EXPECT_EQ(host.In(DFU_REQUEST_TYPE_IN, DFU_ABORT, 0, 0, 1).handshake, Handshake::Stall);
    EXPECT_EQ(device.State(), DFU_STATE_ERROR);
    EXPECT_EQ(device.StalledCount(DFU_ABORT), 1u);
    EXPECT_EQ(device.StalledCount(DFU_GETSTATUS), 1u);
    EXPECT_EQ(device.RequestCount(DFU_CLRSTATUS), 1u);
}

TEST(DfuStates, NamesFromTheProtocolHeader)
{
    EXPECT_STREQ(hw::DfuDevice::StateName(DFU_STATE_DNLOAD_SYNC), "dfuDNLOAD-SYNC");
    EXPECT_STREQ(hw::DfuDevice::StateName(DFU_STATE_COUNT), "?");
    EXPECT_STREQ(hw::DfuDevice::StatusName(DFU_STATUS_ERR_STALLEDPKT), "errSTALLEDPKT");
    EXPECT_STREQ(hw::DfuDevice::RequestName(DFU_GETSTATUS), "DFU_GETSTATUS");
}

}  // namespace
