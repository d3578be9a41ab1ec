// io_storm_test.cpp - a seeded storm of what a busy machine does to the driver at once: opens and
// closes of the device and its pipes, control codes, bulk reads and writes, and the device
// leaving under them by surprise or in order (a rebalance, an orderly removal), round after
// round.  The machine's verifier, the pool check and (in the sanitizer build) the sanitizers
// judge it.  Its aim is the dispatch routines' paths racing one another and the device's
// departure; the Plug and Play storm (reliability/pnp_storm_test.cpp) walks the device's states.
//
// The default run is a few rounds (seconds).  DFU_IOSTORM_SECONDS=N runs rounds for N seconds of
// host time instead, DFU_IOSTORM_SEED=S picks another seed:
//   DFU_IOSTORM_SECONDS=180 build-sanitize/tests/test_dispatch --gtest_filter='IoStorm*'
#include "dfu_rig.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace dfutest {
namespace {

constexpr int kDefaultRounds = 30;
constexpr int kWorkers = 5;

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class IoStormTest : public DfuDriverTest {
protected:
    IoStormTest()
    {
        config.bulk = true;
        config.bulkEmptyReadZeroLength = true;
        // Writes and reads balance only on average: a loopback that fills answers no write.
        config.bulkFifoSize = 4u << 20;
    }

    void SetUp() override
    {
        DfuDriverTest::SetUp();
        device->SetLogEnabled(false);       // a long run's memory stays flat
    }

    // One worker: a pipe handle if a slot is left, then random requests on handles of its own
    // until told to stop; it closes them as it ends.  Selections (device opens, the set-
    // configuration code) are rare, so that pipe handles stay current for a while.
    void Work(const std::string& path, uint32_t seed, const std::atomic<bool>& stop)
    {
        std::mt19937 rng(seed);
        std::vector<File> handles;
        auto open = [&](const char* name) {
            File f(CreateFileA((path + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
            if (f.Valid()) {
                opens_++;
                handles.push_back(std::move(f));
            }
        };
        open("\\PIPE");
        while (!stop) {
            const unsigned op = rng() % 32;
            File* some = handles.empty() ? nullptr : &handles[rng() % handles.size()];
            if (op == 0) {
                open("");
            } else if (op == 1) {
                open("\\PIPE");
            } else if (op == 2 && some) {
                (void)Ioctl(some->Get(), IOCTL_GET_SET_CONFIGURATION, DfuInput(configuration_), 0);
            } else if (op == 3 && some) {
                some->Close();
            } else if (op < 8 && some) {
                (void)Ioctl(some->Get(), IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18);
            } else if (op < 20 && some) {
                transfers_ += Read(some->Get(), rng() % 2048).ok;
            } else if (some) {
                transfers_ += Write(some->Get(), Bytes(rng() % 2048, (uint8_t)rng())).ok;
            }
            // Each pass waits a little, so the clock moves on while the device is gone.
            M().Sleep(rng() % 3);
        }
    }

    // The device leaves, or is stopped or removed in order, while the workers run.
    void Disrupt(std::mt19937& rng)
    {
        switch (rng() % 4) {
        case 0:
            bus->Unplug(port);
            break;
        case 1:
            (void)pnp->Rebalance(Pdo());
            break;
        case 2:
            (void)pnp->Remove(Pdo());
            break;
        default:
            break;      // a round with the device staying
        }
    }

    // The device leaves at the end of every round, with the workers told to stop but maybe still
    // in a request: one the device never answers (a write into a full loopback, in a round where
    // the device stayed) fails with the departure.
    void Depart()
    {
        if (bus->Device(port))
            bus->Unplug(port);
    }

    // The device back on its port with a new stack (and so its pipe slots).
    void Restore()
    {
        pnp->WaitIdle();
        port = bus->Plug(device, port);
        bus->SetCompletion(port, completion);
        pnp->WaitIdle();
    }

    Bytes configuration_;
    std::atomic<uint64_t> opens_{0}, transfers_{0};     // that succeeded
};

TEST_F(IoStormTest, OpensTransfersAndRemovalsAtOnceLeaveNothingBehind)
{
    const uint64_t seconds = EnvNumber("DFU_IOSTORM_SECONDS", 0);
    const uint32_t seed = (uint32_t)EnvNumber("DFU_IOSTORM_SEED", 1);
    configuration_ = Configuration();
    std::mt19937 rng(seed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rounds = 0;
    while (seconds ? std::chrono::steady_clock::now() < until : rounds < kDefaultRounds) {
        std::atomic<bool> stop{false};
        std::vector<standin::Thread> workers;
        const std::string path = DevicePath();
        ASSERT_FALSE(path.empty()) << "round " << rounds;
        File selecting = Open();    // the selection the workers' pipe handles bind to
        for (int w = 0; w < kWorkers; w++)
            workers.push_back(M().StartThread("worker", [&, w] { Work(path, seed * 7919 + rounds * 131 + w, stop); }));
        Sleep(rng() % 40);
        Disrupt(rng);
        Sleep(rng() % 40);
        stop = true;
        Depart();
        for (auto& t : workers)
            t.Join();
        selecting.Close();
        Restore();
        // What the bus saw and the driver traced is kept for a test to look at: a long run's
        // memory stays flat only if each round lets it go.
        log.Clear();
        trace->Clear();
        ASSERT_FALSE(HasFailure()) << "round " << rounds << ", seed " << seed;
        rounds++;
    }
    for (const standin::Assertion& a : M().Assertions())
        ADD_FAILURE() << "assertion \"" << a.expression << "\" in " << a.file << ", seed " << seed;
    RecordProperty("rounds", rounds);
    if (seconds)
        printf("storm: seed %u, %d rounds in %llu s, %llu opens and %llu transfers succeeded\n", seed, rounds,
               (unsigned long long)seconds, (unsigned long long)opens_.load(), (unsigned long long)transfers_.load());
}

}  // namespace
}  // namespace dfutest
