// Whole DFU exchanges against the simulated device: downloads with honoured poll times,
// manifestation with and without tolerance, uploads, errors and their recovery, detach and
// reset, WillDetach re-enumeration, faults, and the bulk loopback.
#include "hosthelper.h"

#include "dfudevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using hw::Handshake;
using hwtest::DfuStatus;
using hwtest::Host;
using hwtest::TestImage;

hw::DfuDeviceConfig DfuModeConfig()
{
    hw::DfuDeviceConfig config;
    config.startMode = hw::DfuMode::Dfu;
    return config;
}

class DfuFlow : public ::testing::Test {
protected:
    void Start(const hw::DfuDeviceConfig& config)
    {
        device = std::make_unique<hw::DfuDevice>(config);
        host = std::make_unique<Host>(*device);
        host->dfuInterface = config.startMode == hw::DfuMode::Runtime ? hw::kRuntimeDfuInterfaceNumber
                                                                      : hw::kDfuModeInterfaceNumber;
        ASSERT_EQ(host->SetConfiguration(1), Handshake::Ack);
    }

    // Downloads `image` in blocks of the transfer size as a careful host does; returns the poll
    // times reported, one per block.
    std::vector<uint32_t> DownloadAll(const std::vector<uint8_t>& image)
    {
        std::vector<uint32_t> polls;
        const size_t block = device->Config().transferSize;
        uint16_t number = 0;
        for (size_t at = 0; at < image.size(); at += block, number++) {
            const size_t n = std::min(block, image.size() - at);
            EXPECT_EQ(host->Download(number, std::vector<uint8_t>(image.begin() + at, image.begin() + at + n)).handshake,
                      Handshake::Ack);
            DfuStatus status = host->GetStatus();
            EXPECT_EQ(status.state, DFU_STATE_DNBUSY);
            polls.push_back(status.pollMs);
            host->Wait(status.pollMs);
            status = host->GetStatus();
            EXPECT_EQ(status.state, DFU_STATE_DNLOAD_IDLE);
            EXPECT_EQ(status.status, DFU_STATUS_OK);
        }
        lastBlock = number;
        return polls;
    }

    std::vector<uint8_t> UploadAll(uint16_t length, std::vector<uint32_t>* sizes)
    {
        std::vector<uint8_t> all;
        for (uint16_t number = 0;; number++) {
            std::vector<uint8_t> answer;
            EXPECT_EQ(host->Upload(number, length, &answer).handshake, Handshake::Ack);
            sizes->push_back(static_cast<uint32_t>(answer.size()));
            all.insert(all.end(), answer.begin(), answer.end());
            if (answer.size() < length || number > 1000)
                break;
        }
        return all;
    }

    std::unique_ptr<hw::DfuDevice> device;
    std::unique_ptr<Host> host;
    uint16_t lastBlock = 0;
};

TEST_F(DfuFlow, DownloadTolerantThenResetRunsTheNewFirmware)
{
    Start(DfuModeConfig());
    const std::vector<uint8_t> image = TestImage(3 * 1024 + 500);
    const std::vector<uint32_t> polls = DownloadAll(image);
    EXPECT_EQ(polls, (std::vector<uint32_t>{20 + 5, 5, 5, 5})) << "the first block erases";
    EXPECT_FALSE(device->FirmwareValid()) << "erased, not yet manifested";
    const DfuStatus end = host->Manifest(lastBlock);
    EXPECT_EQ(end.state, DFU_STATE_DFU_IDLE);
    EXPECT_EQ(end.status, DFU_STATUS_OK);
    EXPECT_TRUE(device->FirmwareValid());
    EXPECT_EQ(device->Manifestations(), 1u);
    EXPECT_EQ(device->EarlyRequests(), 0u) << "the host honoured every bwPollTimeout";
    EXPECT_EQ(device->BlockSequenceErrors(), 0u);
    EXPECT_EQ(device->RequestCount(DFU_DNLOAD), 5u);
    EXPECT_EQ(device->RequestCount(DFU_GETSTATUS), 8u + 2);

    const std::vector<uint8_t> memory = device->Memory();
    ASSERT_EQ(memory.size(), 64u * 1024);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
    EXPECT_TRUE(std::all_of(memory.begin() + image.size(), memory.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(device->WrittenLength(), image.size());

    EXPECT_TRUE(device->BusReset(host->now)) << "a reset with valid firmware leaves DFU mode";
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime);
    EXPECT_EQ(device->ProductId(), 0xD0F0);
    EXPECT_EQ(device->State(), DFU_STATE_APP_IDLE);
    EXPECT_EQ(device->Reenumerations(), 1u);
}

TEST_F(DfuFlow, DownloadNotTolerantWaitsForTheReset)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.attributes = DFU_ATTR_CAN_DNLOAD | DFU_ATTR_CAN_UPLOAD;
    Start(config);
    DownloadAll(TestImage(2048));
    hw::TransferResult transfer;
    ASSERT_EQ(host->Download(lastBlock, {}).handshake, Handshake::Ack);
    DfuStatus status = host->GetStatus(&transfer);
    EXPECT_EQ(status.state, DFU_STATE_MANIFEST);
    EXPECT_EQ(status.pollMs, config.manifestMs);
    EXPECT_EQ(transfer.reattachAfterMs, hw::kStaysAttached);
    host->Wait(status.pollMs);
    status = host->GetStatus();
    EXPECT_EQ(status.state, DFU_STATE_MANIFEST_WAIT_RESET);
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    EXPECT_TRUE(device->BusReset(host->now));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime);
    EXPECT_EQ(device->State(), DFU_STATE_APP_IDLE);
    EXPECT_TRUE(device->FirmwareValid());
}

TEST_F(DfuFlow, WillDetachNotTolerantReenumeratesByItselfAfterManifestation)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.attributes = DFU_ATTR_CAN_DNLOAD | DFU_ATTR_WILL_DETACH;
    Start(config);
    DownloadAll(TestImage(100));
    ASSERT_EQ(host->Download(lastBlock, {}).handshake, Handshake::Ack);
    hw::TransferResult transfer;
    const DfuStatus status = host->GetStatus(&transfer);
    EXPECT_EQ(status.state, DFU_STATE_MANIFEST);
    EXPECT_EQ(transfer.reattachAfterMs, config.manifestMs + config.reattachMs);
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime) << "it comes back as the application";
    EXPECT_EQ(device->ProductId(), config.runtimeProductId);
    EXPECT_TRUE(device->FirmwareValid());
    EXPECT_FALSE(device->BusReset(host->now)) << "the enumeration reset of the new arrival";
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime);
}

TEST_F(DfuFlow, UploadReturnsTheImageWithAShortLastBlock)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.initialImageLength = 2500;
    Start(config);
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> data = UploadAll(1024, &sizes);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 452}));
    ASSERT_EQ(data.size(), 2500u);
    for (uint32_t i = 0; i < data.size(); i++)
        ASSERT_EQ(data[i], hw::DfuImagePatternByte(i)) << "at " << i;
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
}

TEST_F(DfuFlow, UploadOfAnExactMultipleEndsWithAnEmptyBlock)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.initialImageLength = 2048;
    Start(config);
    std::vector<uint32_t> sizes;
    UploadAll(1024, &sizes);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 0}));
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
}

TEST_F(DfuFlow, UploadAfterDownloadReturnsWhatWasWritten)
{
    Start(DfuModeConfig());
    const std::vector<uint8_t> image = TestImage(1500);
    DownloadAll(image);
    host->Manifest(lastBlock);
    std::vector<uint32_t> sizes;
    EXPECT_EQ(UploadAll(512, &sizes), image);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{512, 512, 476}));
}

// The device holds what is programmed and no more: a large flash costs nothing until written,
// and what it keeps between runs comes back as it was, erased bytes and all.
TEST_F(DfuFlow, MemoryHeldIsWhatIsWrittenAndIsKeptAsItWas)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.flashSize = hw::kDfuMaxFlashSize;
    Start(config);
    EXPECT_TRUE(device->Kept().memory.empty());
    const std::vector<uint8_t> image = TestImage(1500);
    DownloadAll(image);
    host->Manifest(lastBlock);
    hw::DfuKeptState kept = device->Kept();
    EXPECT_EQ(kept.memory, image);

    hw::DfuKeptState decoded;
    ASSERT_EQ(hw::DecodeKeptState(hw::EncodeKeptState(kept), config.flashSize, &decoded), "");
    hw::DfuDevice again(config);
    again.Restore(decoded);
    std::vector<uint8_t> memory = again.Memory();
    ASSERT_EQ(memory.size(), config.flashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
    EXPECT_EQ(memory[image.size()], 0xFF);
    EXPECT_EQ(again.State(), DFU_STATE_DFU_IDLE);
    EXPECT_EQ(again.WrittenLength(), image.size());
}

TEST_F(DfuFlow, HostThatIgnoresThePollTimeGetsAStallAndRecovers)
{
    Start(DfuModeConfig());
    ASSERT_EQ(host->Download(0, TestImage(1024)).handshake, Handshake::Ack);
    EXPECT_EQ(host->GetStatus().state, DFU_STATE_DNBUSY);
    hw::TransferResult transfer;
    host->GetStatus(&transfer);
    EXPECT_EQ(transfer.handshake, Handshake::Stall);
    EXPECT_EQ(device->EarlyRequests(), 1u);
    DfuStatus status = host->GetStatus();
    EXPECT_EQ(status.state, DFU_STATE_ERROR);
    EXPECT_EQ(status.status, DFU_STATUS_ERR_STALLEDPKT);
    EXPECT_EQ(host->ClearStatus().handshake, Handshake::Ack);
    status = host->GetStatus();
    EXPECT_EQ(status.state, DFU_STATE_DFU_IDLE);
    EXPECT_EQ(status.status, DFU_STATUS_OK);
    EXPECT_EQ(device->StalledCount(DFU_GETSTATUS), 1u);
}

// errADDRESS is reported by the GETSTATUS after the block (the choice documented in dfudevice.h).
TEST_F(DfuFlow, DownloadPastTheFlashReportsErrAddress)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.flashSize = 2048;
    Start(config);
    DownloadAll(TestImage(2048));
    EXPECT_EQ(host->Download(lastBlock, TestImage(1)).handshake, Handshake::Ack) << "the block is taken";
    const DfuStatus status = host->GetStatus();
    EXPECT_EQ(status.status, DFU_STATUS_ERR_ADDRESS);
    EXPECT_EQ(status.state, DFU_STATE_ERROR);
    EXPECT_EQ(status.pollMs, 0u);
    EXPECT_EQ(device->WrittenLength(), 2048u) << "nothing of the block was written";
    EXPECT_EQ(host->GetStatus().status, DFU_STATUS_ERR_ADDRESS);
    EXPECT_EQ(host->ClearStatus().handshake, Handshake::Ack);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
    EXPECT_FALSE(device->FirmwareValid());
}

TEST_F(DfuFlow, BlockNumbersOutOfSequenceAreCounted)
{
    Start(DfuModeConfig());
    host->DownloadBlock(7, TestImage(16));
    host->DownloadBlock(8, TestImage(16));
    host->DownloadBlock(10, TestImage(16));
    EXPECT_EQ(device->BlockSequenceErrors(), 1u) << "the first block may have any number";
    EXPECT_EQ(device->WrittenLength(), 48u);
}

TEST_F(DfuFlow, DelayedStatusStartsTheBusyTimeLater)
{
    Start(DfuModeConfig());
    device->AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::Delay, 10});
    ASSERT_EQ(host->Download(0, TestImage(64)).handshake, Handshake::Ack);
    hw::TransferResult transfer;
    const DfuStatus status = host->GetStatus(&transfer);
    EXPECT_EQ(transfer.delayMs, 10u);
    host->Wait(status.pollMs);          // counted from sending, not from completion: too early
    host->GetStatus(&transfer);
    EXPECT_EQ(transfer.handshake, Handshake::Stall);
    EXPECT_EQ(device->EarlyRequests(), 1u);
}

TEST_F(DfuFlow, ShortStatusStillCommitsTheTransition)
{
    Start(DfuModeConfig());
    device->AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::Short, 1});
    ASSERT_EQ(host->Download(0, TestImage(64)).handshake, Handshake::Ack);
    std::vector<uint8_t> answer;
    EXPECT_EQ(host->In(DFU_REQUEST_TYPE_IN, DFU_GETSTATUS, 0, 0, 6, &answer).length, 1u);
    EXPECT_EQ(answer, (std::vector<uint8_t>{DFU_STATUS_OK}));
    EXPECT_EQ(device->State(), DFU_STATE_DNBUSY);
}

// ---- detach and reset

TEST_F(DfuFlow, DetachThenResetWithinTheWindowEntersDfuMode)
{
    Start(hw::DfuDeviceConfig{});
    EXPECT_EQ(device->ProductId(), 0xD0F0);
    ASSERT_EQ(host->Detach(1000).handshake, Handshake::Ack);
    EXPECT_EQ(device->LastDetachTimeout(), 1000);
    EXPECT_EQ(host->GetStatus().state, DFU_STATE_APP_DETACH);
    host->Wait(1000);
    EXPECT_TRUE(device->BusReset(host->now));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
    EXPECT_EQ(device->ProductId(), 0xD0F1);
    EXPECT_EQ(device->Configuration(), 0) << "a new arrival is not configured";
    EXPECT_FALSE(device->BusReset(host->now)) << "the enumeration reset keeps DFU mode";
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    const std::vector<uint8_t> configuration = host->Configuration();
    ASSERT_GT(configuration.size(), 9u + 7);
    EXPECT_EQ(configuration[9 + 7], DFU_PROTOCOL_DFU_MODE);
}

TEST_F(DfuFlow, ResetAfterTheDetachWindowStaysTheApplication)
{
    Start(hw::DfuDeviceConfig{});
    ASSERT_EQ(host->Detach(1000).handshake, Handshake::Ack);
    host->Wait(1001);
    EXPECT_FALSE(device->BusReset(host->now));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime);
    EXPECT_EQ(device->State(), DFU_STATE_APP_IDLE);
}

TEST_F(DfuFlow, DetachWaitsTheShorterOfWValueAndWDetachTimeOut)
{
    Start(hw::DfuDeviceConfig{});
    ASSERT_EQ(host->Detach(200).handshake, Handshake::Ack);
    host->Wait(300);
    EXPECT_FALSE(device->BusReset(host->now));
    EXPECT_EQ(device->LastDetachTimeout(), 200);

    ASSERT_EQ(host->SetConfiguration(1), Handshake::Ack);
    ASSERT_EQ(host->Detach(0xFFFF).handshake, Handshake::Ack);
    host->Wait(1001);
    EXPECT_FALSE(device->BusReset(host->now)) << "wDetachTimeOut (1000) bounds wValue";
    EXPECT_EQ(device->LastDetachTimeout(), 0xFFFF);
}

TEST_F(DfuFlow, WillDetachLeavesTheBusByItself)
{
    hw::DfuDeviceConfig config;
    config.attributes |= DFU_ATTR_WILL_DETACH;
    Start(config);
    const hw::TransferResult result = host->Detach(1000);
    EXPECT_EQ(result.handshake, Handshake::Ack);
    EXPECT_EQ(result.reattachAfterMs, config.reattachMs);
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
    EXPECT_FALSE(device->BusReset(host->now)) << "the enumeration reset keeps DFU mode";
}

TEST_F(DfuFlow, ResetInTheApplicationWithoutDetachChangesNothing)
{
    Start(hw::DfuDeviceConfig{});
    EXPECT_FALSE(device->BusReset(0));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Runtime);
    EXPECT_EQ(device->Reenumerations(), 0u);
}

TEST_F(DfuFlow, ResetDuringADownloadLeavesInvalidFirmware)
{
    Start(DfuModeConfig());
    host->DownloadBlock(0, TestImage(1024));
    EXPECT_FALSE(device->BusReset(host->now));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    EXPECT_EQ(device->State(), DFU_STATE_ERROR);
    EXPECT_EQ(device->Status(), DFU_STATUS_ERR_FIRMWARE);
    ASSERT_EQ(host->SetConfiguration(1), Handshake::Ack);
    EXPECT_EQ(host->GetStatus().status, DFU_STATUS_ERR_FIRMWARE);
    EXPECT_EQ(host->ClearStatus().handshake, Handshake::Ack);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
}

TEST_F(DfuFlow, ResetBeforeTheFirstDfuRequestIsTheEnumerationReset)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    Start(config);
    EXPECT_FALSE(device->BusReset(0));
    EXPECT_EQ(device->Mode(), hw::DfuMode::Dfu);
    ASSERT_EQ(host->SetConfiguration(1), Handshake::Ack);
    host->GetStatus();
    EXPECT_TRUE(device->BusReset(0)) << "after a DFU request a reset runs the valid firmware";
}

TEST_F(DfuFlow, AbortedDownloadLeavesInvalidFirmware)
{
    Start(DfuModeConfig());
    host->DownloadBlock(0, TestImage(1024));
    EXPECT_EQ(host->Abort().handshake, Handshake::Ack);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE);
    EXPECT_FALSE(device->FirmwareValid());
    EXPECT_FALSE(device->BusReset(host->now));
    EXPECT_EQ(device->Status(), DFU_STATUS_ERR_FIRMWARE);
}

// A new download erases the whole memory: what an earlier, longer image (the one the device
// came with, then a download that was aborted) left past the new one is gone.
TEST_F(DfuFlow, DownloadErasesWhatEarlierImagesLeft)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.initialImageLength = 6000;
    Start(config);
    DownloadAll(TestImage(3000));
    EXPECT_EQ(host->Abort().handshake, Handshake::Ack);
    const std::vector<uint8_t> image(700, 0x5A);
    DownloadAll(image);
    const std::vector<uint8_t> memory = device->Memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
    EXPECT_TRUE(std::all_of(memory.begin() + image.size(), memory.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(device->WrittenLength(), image.size());
}

// ---- requests to other interfaces, and faults

TEST_F(DfuFlow, OnlyTheFirstDfuInterfaceIsServed)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    config.layout.twoDfuInterfaces = true;
    Start(config);
    host->dfuInterface = 1;
    hw::TransferResult transfer;
    host->GetStatus(&transfer);
    EXPECT_EQ(transfer.handshake, Handshake::Stall);
    EXPECT_EQ(device->State(), DFU_STATE_DFU_IDLE) << "a request to another interface changes nothing";
    EXPECT_EQ(device->NonDfuRequests(), 1u);
    EXPECT_EQ(device->RequestCount(DFU_GETSTATUS), 0u);
    host->dfuInterface = 0;
    EXPECT_EQ(host->GetStatus().state, DFU_STATE_DFU_IDLE);
}

TEST_F(DfuFlow, NoDfuInterfaceStallsEveryClassRequest)
{
    hw::DfuDeviceConfig config;
    config.layout.noDfuInterface = true;
    Start(config);
    for (uint16_t iface : {0, 1}) {
        host->dfuInterface = iface;
        EXPECT_EQ(host->Detach(1000).handshake, Handshake::Stall);
    }
    EXPECT_EQ(device->NonDfuRequests(), 2u);
}

// stall-at: the device refuses the request as it refuses any invalid one; hang-at: the device
// never answers, and the request does not reach the state machine.
TEST_F(DfuFlow, InjectedStallIsARefusalAndInjectedHangIsNotSeen)
{
    hw::DfuDeviceConfig config = DfuModeConfig();
    ASSERT_EQ(hw::ParseDfuDeviceConfig("stall-at=2,hang-at=5", &config), "");
    Start(config);
    EXPECT_EQ(host->Download(0, TestImage(64)).handshake, Handshake::Ack);       // 1
    hw::TransferResult transfer;
    host->GetStatus(&transfer);                                                   // 2: refused
    EXPECT_EQ(transfer.handshake, Handshake::Stall);
    EXPECT_EQ(device->State(), DFU_STATE_ERROR);
    EXPECT_EQ(device->Status(), DFU_STATUS_ERR_STALLEDPKT);
    EXPECT_EQ(device->WrittenLength(), 0u) << "the block was dropped";
    EXPECT_EQ(host->ClearStatus().handshake, Handshake::Ack);                   // 3
    EXPECT_EQ(host->Download(0, TestImage(64)).handshake, Handshake::Ack);       // 4
    host->GetStatus(&transfer);                                                   // 5: never answered
    EXPECT_EQ(transfer.handshake, Handshake::NoAnswer);
    EXPECT_EQ(device->State(), DFU_STATE_DNLOAD_SYNC) << "the device never saw it";
    EXPECT_EQ(host->GetStatus().state, DFU_STATE_DNBUSY);                       // 6
    EXPECT_EQ(device->RequestCount(DFU_GETSTATUS), 2u);
    EXPECT_EQ(device->StalledCount(DFU_GETSTATUS), 1u);
    EXPECT_EQ(device->RequestCount(DFU_DNLOAD), 2u);
    EXPECT_EQ(device->StandardRequestCount(hw::kSetConfiguration), 1u) << "standard requests are not DFU requests";
}

TEST_F(DfuFlow, InjectedStallInTheApplicationEndsTheDetachWindow)
{
    hw::DfuDeviceConfig config;
    ASSERT_EQ(hw::ParseDfuDeviceConfig("stall-at=2", &config), "");
    Start(config);
    ASSERT_EQ(host->Detach(1000).handshake, Handshake::Ack);
    hw::TransferResult transfer;
    host->GetStatus(&transfer);
    EXPECT_EQ(transfer.handshake, Handshake::Stall);
    EXPECT_EQ(device->State(), DFU_STATE_APP_IDLE) << "DFU 1.1, A.1.2: a refused request returns to appIDLE";
    EXPECT_FALSE(device->BusReset(host->now));
}

// ---- the bulk loopback

TEST_F(DfuFlow, BulkLoopbackInBothPersonalities)
{
    for (hw::DfuMode mode : {hw::DfuMode::Runtime, hw::DfuMode::Dfu}) {
        hw::DfuDeviceConfig config;
        config.startMode = mode;
        config.bulk = true;
        config.bulkFifoSize = 100;
        Start(config);
        std::vector<uint8_t> data = TestImage(60);
        EXPECT_EQ(device->Transfer(hw::kDfuBulkOutEndpoint, data.data(), 60, 0).length, 60u);
        EXPECT_EQ(device->Transfer(hw::kDfuBulkOutEndpoint, data.data(), 60, 0).handshake, Handshake::NoAnswer)
            << "no room: the device NAKs";
        EXPECT_EQ(device->FifoLevel(), 60u);
        std::vector<uint8_t> back(64, 0);
        const hw::TransferResult r = device->Transfer(hw::kDfuBulkInEndpoint, back.data(), 64, 0);
        EXPECT_EQ(r.length, 60u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_EQ(device->Transfer(hw::kDfuBulkInEndpoint, back.data(), 64, 0).handshake, Handshake::NoAnswer)
            << "nothing to send: the device NAKs";
        EXPECT_EQ(device->Transfer(0x82, back.data(), 64, 0).handshake, Handshake::Stall) << "no such endpoint";
    }
}

TEST_F(DfuFlow, BulkEmptyReadCanAnswerZeroLength)
{
    hw::DfuDeviceConfig config;
    config.bulk = true;
    config.bulkEmptyReadZeroLength = true;
    Start(config);
    uint8_t buffer[8];
    const hw::TransferResult r = device->Transfer(hw::kDfuBulkInEndpoint, buffer, 8, 0);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(DfuFlow, BulkNeedsTheOptionAndAConfiguration)
{
    Start(hw::DfuDeviceConfig{});
    uint8_t buffer[8] = {};
    EXPECT_EQ(device->Transfer(hw::kDfuBulkOutEndpoint, buffer, 8, 0).handshake, Handshake::Stall);
    hw::DfuDeviceConfig config;
    config.bulk = true;
    hw::DfuDevice bulk(config);
    EXPECT_EQ(bulk.Transfer(hw::kDfuBulkOutEndpoint, buffer, 8, 0).handshake, Handshake::Stall) << "not configured";
}

TEST_F(DfuFlow, InterruptEndpointOfTheEndpointFirstLayoutNeverAnswers)
{
    hw::DfuDeviceConfig config;
    config.layout.endpointBeforeFunctional = true;
    Start(config);
    uint8_t buffer[8];
    EXPECT_EQ(device->Transfer(hw::kDfuInterruptEndpoint, buffer, 8, 0).handshake, Handshake::NoAnswer);
}

TEST(DfuDeviceConstruction, InvalidRecordThrows)
{
    hw::DfuDeviceConfig config;
    config.flashSize = 0;
    EXPECT_THROW(hw::DfuDevice{config}, std::invalid_argument);
    config = hw::DfuDeviceConfig{};
    config.serial = std::string(127, 'x');
    EXPECT_THROW(hw::DfuDevice{config}, std::invalid_argument);
}

}  // namespace
