// soak_test.cpp - the loader's download with verify, run again and again on one machine, with a
// fault sprinkled into some runs: a stalled DFU request, one the device never answers (the
// driver's time-out ends it), or a status answered short.
//
// Every run must end with the right exit code (success when no fault fired; a device failure,
// or success the loader earned past the fault, when one did; never anything else), the device's
// memory must hold the image of every successful run, and the pool must stay flat: after every
// run no more blocks and bytes than after the first.  DFU_SOAK_RUNS sets the number of runs
// (default 300; 10000 is the long soak).
#include "dfu_rig.h"
#include "reliability.h"

#include <random>

namespace dfutest {
namespace {

using hw::FaultAction;
using hw::FaultRule;
using hw::FaultSelector;


class SoakTest : public DfuDriverTest {
protected:
    SoakTest()
    {
        // A device that is not manifestation tolerant: it waits for the reset after each
        // download and comes back as the application, so every run detaches it anew.
        config.attributes = DFU_ATTR_CAN_DNLOAD | DFU_ATTR_CAN_UPLOAD;
        config.transferSize = 1024;
        config.programMs = 1;
        config.eraseMs = 2;
        config.manifestMs = 5;
        options.specialPool = true;
    }

    void SetUp() override
    {
        DfuDriverTest::SetUp();
        device->SetLogEnabled(false);
        log.Detach();
    }

    void Settle() { SettleDevice(*pnp, *bus, port); }

    // Blocks and bytes of the pool, once the trace channel's writer has written what is queued
    // (it wakes once a second).
    std::pair<size_t, size_t> Pool()
    {
        M().Sleep(1100);
        size_t blocks = 0, bytes = 0;
        for (const auto& b : M().OutstandingPool()) {
            blocks++;
            bytes += b.size;
        }
        return {blocks, bytes};
    }
};

TEST_F(SoakTest, DownloadWithVerifyRepeatedWithFaults)
{
    const unsigned runs = EnvOr("DFU_SOAK_RUNS", 300);
    std::mt19937 rng(20261220);
    unsigned succeeded = 0, recovered = 0, failed = 0, stalls = 0, hangs = 0, shorts = 0;
    std::pair<size_t, size_t> poolAfterFirst{};

    for (unsigned run = 0; run < runs && !HasFailure(); run++) {
        Settle();
        trace->Clear();
        M().ClearDebugger();

        dfuload::FirmwareImage image;
        image.name = "soak image";
        image.payload.resize(1 + rng() % 4096);
        for (auto& b : image.payload)
            b = uint8_t(rng());

        // One run in four gets a fault, at one of the first DFU requests of the run.
        device->ClearFaults();
        std::optional<size_t> rule;
        const unsigned kind = rng() % 12;
        if (kind < 3) {
            // A short answer matters only where there is an answer: the status.
            static constexpr FaultAction kActions[] = {FaultAction::Stall, FaultAction::NoAnswer, FaultAction::Short};
            FaultRule r{.selector = kind == 2 ? FaultSelector::ClassRequest(DFU_GETSTATUS) : FaultSelector::ClassRequests(),
                        .nth = 1 + uint32_t(rng() % 16), .action = kActions[kind], .value = 2};
            rule = device->AddFault(r);
        }

        std::string message;
        const int exit = LoaderDownloadWithVerify(DevicePath(), image, &message);
        const bool fired = rule && device->FaultFired(*rule) > 0;
        const std::string where = "run " + std::to_string(run) +
                                  (fired ? std::string(" with a ") + hw::FaultActionName(FaultAction(kind)) : "") + ": " +
                                  message;
        // Without a fault the run succeeds.  With one it fails as a device failure, or the
        // loader got past it (a status poll that may fail while the device resets) and the
        // image is verified all the same.
        if (fired)
            EXPECT_TRUE(exit == dfuload::ExitDeviceFailed || exit == dfuload::ExitOk) << where << ": exit " << exit;
        else
            EXPECT_EQ(exit, dfuload::ExitOk) << where;
        if (exit == dfuload::ExitOk) {
            succeeded++;
            recovered += fired;
            const Bytes memory = device->Memory();
            EXPECT_TRUE(std::equal(image.payload.begin(), image.payload.end(), memory.begin()))
                << where << ": the device does not hold the image";
        } else {
            failed++;
            (kind == 0 ? stalls : kind == 1 ? hangs : shorts) += fired;
        }
        device->ClearFaults();
        Settle();

        const auto pool = Pool();
        if (run == 0)
            poolAfterFirst = pool;
        EXPECT_LE(pool.first, poolAfterFirst.first) << where << ": the pool grows (" << pool.second << " bytes)";
        EXPECT_LE(pool.second, poolAfterFirst.second) << where;
    }
    RecordProperty("runs", int(runs));
    RecordProperty("succeeded", int(succeeded));
    RecordProperty("recovered", int(recovered));
    RecordProperty("failed", int(failed));
    RecordProperty("stalls", int(stalls));
    RecordProperty("hangs", int(hangs));
    RecordProperty("shorts", int(shorts));
    RecordProperty("kernel_seconds", int(M().UptimeMs() / 1000));
}

}  // namespace
}  // namespace dfutest
