// exchange_test.cpp - a whole DFU exchange as a firmware loader drives it through the control
// codes: detach and re-enumeration, a download of several blocks with status polling, the
// zero-length end of the download, manifestation, and an upload compared byte for byte.
#include "dfu_rig.h"

namespace dfutest {
namespace {

struct DfuStatus {
    uint8_t  status = 0xFF;
    uint32_t pollMs = 0;
    uint8_t  state = 0xFF;
};

// The loader's side: the configuration descriptor read once, sent along with every DFU code.
class Loader {
public:
    explicit Loader(File file) : file_(std::move(file))
    {
        Reply c = Ioctl(file_.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, 1024);
        EXPECT_TRUE(c.ok) << c.error;
        configuration_ = c.data;
        Reply f = Ioctl(file_.Get(), IOCTL_GETFUNCTIONNALDESCRIPTOR, DfuInput(configuration_), sizeof(DFU_FUNCTIONAL_DESCRIPTOR));
        EXPECT_TRUE(f.ok) << f.error;
        if (f.ok)
            memcpy(&functional_, f.data.data(), sizeof functional_);
    }

    const DFU_FUNCTIONAL_DESCRIPTOR& Functional() const { return functional_; }

    Reply Detach() { return Ioctl(file_.Get(), IOCTL_DFU_DETACH, DfuInput(configuration_), 0); }
    Reply ResetPort() { return Ioctl(file_.Get(), IOCTL_RESET_PORT, {}, 0); }
    Reply Download(uint16_t block, const Bytes& data)
    {
        return Ioctl(file_.Get(), IOCTL_DFU_DNLOAD, DfuInput(configuration_, block, data), 0);
    }
    Reply ClearStatus() { return Ioctl(file_.Get(), IOCTL_DFU_CLRSTATUS, DfuInput(configuration_), 0); }
    Reply Upload(uint16_t block) { return Ioctl(file_.Get(), IOCTL_DFU_UPLOAD, DfuInput(configuration_, block), DFU_MAX_BLOCK); }

    DfuStatus GetStatus()
    {
        DfuStatus s;
        Reply r = Ioctl(file_.Get(), IOCTL_DFU_GETSTATUS, DfuInput(configuration_), DFU_GETSTATUS_LENGTH);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, (DWORD)DFU_GETSTATUS_LENGTH);
        if (r.ok && r.bytes == DFU_GETSTATUS_LENGTH) {
            s.status = r.data[0];
            s.pollMs = r.data[1] | r.data[2] << 8 | r.data[3] << 16;
            s.state = r.data[4];
        }
        return s;
    }

    // Polls, waiting each bwPollTimeout, while the device is in one of the busy states.
    DfuStatus PollWhile(std::initializer_list<uint8_t> busy)
    {
        for (int i = 0; i < 100; i++) {
            DfuStatus s = GetStatus();
            if (std::find(busy.begin(), busy.end(), s.state) == busy.end())
                return s;
            Sleep(s.pollMs);
        }
        ADD_FAILURE() << "the device stayed busy";
        return {};
    }

    void Close() { file_.Close(); }

private:
    File file_;
    Bytes configuration_;
    DFU_FUNCTIONAL_DESCRIPTOR functional_{};
};

class ExchangeTest : public DfuDriverTest {
protected:
    ExchangeTest() { config.transferSize = 1024; }
};

TEST_F(ExchangeTest, DetachDownloadManifestUpload)
{
    // The application runs: detach, then the port cycle that makes the device arrive in DFU mode.
    const uint32_t arrivals = bus->Arrivals(port);
    {
        Loader runtime(Open());
        ASSERT_TRUE(runtime.Detach().ok);
        ASSERT_TRUE(runtime.ResetPort().ok);
    }
    ASSERT_TRUE(bus->WaitForArrival(port, arrivals, 10000));
    pnp->WaitIdle();
    ASSERT_EQ(device->Mode(), hw::DfuMode::Dfu);

    Loader loader(Open());
    const uint16_t blockSize = loader.Functional().wTransferSize;
    ASSERT_EQ(blockSize, 1024);
    Bytes image(5000);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (uint8_t)(i * 31 + i / 256);

    uint16_t block = 0;
    for (size_t at = 0; at < image.size(); at += blockSize, block++) {
        Bytes data(image.begin() + at, image.begin() + std::min(image.size(), at + blockSize));
        Reply r = loader.Download(block, data);
        ASSERT_TRUE(r.ok) << "block " << block << ": " << r.error;
        DfuStatus s = loader.PollWhile({DFU_STATE_DNLOAD_SYNC, DFU_STATE_DNBUSY});
        ASSERT_EQ(s.status, DFU_STATUS_OK) << "block " << block;
        ASSERT_EQ(s.state, DFU_STATE_DNLOAD_IDLE) << "block " << block;
    }
    ASSERT_EQ(block, 5);

    // The zero-length download ends it; the device manifests and, being tolerant, goes idle.
    ASSERT_TRUE(loader.Download(block, {}).ok);
    DfuStatus s = loader.PollWhile({DFU_STATE_MANIFEST_SYNC, DFU_STATE_MANIFEST});
    EXPECT_EQ(s.status, DFU_STATUS_OK);
    EXPECT_EQ(s.state, DFU_STATE_DFU_IDLE);
    EXPECT_EQ(device->Manifestations(), 1u);
    EXPECT_TRUE(device->FirmwareValid());

    // The upload gives back what was written; a short block ends it.
    Bytes uploaded;
    for (uint16_t b = 0;; b++) {
        Reply r = loader.Upload(b);
        ASSERT_TRUE(r.ok) << "upload block " << b << ": " << r.error;
        uploaded.insert(uploaded.end(), r.data.begin(), r.data.end());
        if (r.bytes < blockSize)
            break;
    }
    EXPECT_EQ(uploaded, image);
    EXPECT_EQ(device->WrittenLength(), image.size());
    EXPECT_EQ(device->EarlyRequests(), 0u);
    EXPECT_EQ(device->BlockSequenceErrors(), 0u);
    EXPECT_EQ(device->StalledCount(DFU_DNLOAD) + device->StalledCount(DFU_UPLOAD) + device->StalledCount(DFU_GETSTATUS), 0u);
}

// A request refused in the device's state: the stall comes back as a failure, the device reports
// dfuERROR, and a clear-status brings it back to dfuIDLE.
class DfuModeExchangeTest : public ExchangeTest {
protected:
    DfuModeExchangeTest() { config.startMode = hw::DfuMode::Dfu; }
};

TEST_F(DfuModeExchangeTest, RefusedRequestIsReportedAndClearedByTheLoader)
{
    Loader loader(Open());
    Reply early = loader.Download(0, {});       // a zero-length download in dfuIDLE is invalid
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, (DWORD)ERROR_GEN_FAILURE);
    DfuStatus s = loader.GetStatus();
    EXPECT_EQ(s.state, DFU_STATE_ERROR);
    EXPECT_EQ(s.status, DFU_STATUS_ERR_STALLEDPKT);
    ASSERT_TRUE(loader.ClearStatus().ok);
    EXPECT_EQ(loader.GetStatus().state, DFU_STATE_DFU_IDLE);
}

}  // namespace
}  // namespace dfutest
