// pnp_storm_test.cpp - Plug and Play storms while programs use the device: its aim is every
// state change of the device under load (the I/O storm, dispatch/io_storm_test.cpp, races the
// dispatch routines' paths).
//
// A seeded run: the system sends the device a random series of query-stop and stop/start,
// query-stop with cancel, query-remove with cancel and with remove, surprise removal, port
// cycles, unplug and re-plug; meanwhile worker threads open and close handles, send control
// codes and move bulk data through the device's loopback.  Between steps, with the workers held,
// an echo round checks that the bytes written come back as they were.  At the end: every request
// the bus saw submitted was completed, once (the verifier fails a second completion), every
// worker came back (no request left pending for ever), and the machine's tear-down finds the pool
// empty.
//
// A failing run prints its seed; DFU_STORM_SEED=N replays that seed (the same steps and the same
// operations per worker; the interleaving of the threads is the host's).  DFU_STORM_RUNS (seeds,
// default 3) and DFU_STORM_STEPS (steps per seed, default 25) make it longer.
//
// Every step races the workers' I/O.  DFU_STORM_HOLD=1 takes the removal-type steps (unplug,
// surprise removal, query-remove, remove, port cycle) while the workers are held instead, to
// tell a fault of a removal racing a request from one of the removal itself.
#include "dfu_rig.h"
#include "reliability.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

namespace dfutest {
namespace {

std::vector<unsigned> StormSeeds()
{
    if (const char* one = getenv("DFU_STORM_SEED"); one && *one)
        return {unsigned(strtoul(one, nullptr, 10))};
    std::vector<unsigned> seeds;
    for (unsigned i = 1; i <= EnvOr("DFU_STORM_RUNS", 3); i++)
        seeds.push_back(i);
    return seeds;
}

enum class Step { Rebalance, QueryStopCancel, QueryRemoveCancel, Remove, SurpriseRemoval, PortCycle, Replug };
const char* StepName(Step s)
{
    static const char* const kNames[] = {"stop and start", "query-stop, cancel", "query-remove, cancel",
                                         "query-remove, remove", "surprise removal", "port cycle", "unplug, re-plug"};
    return kNames[int(s)];
}
bool Races(Step s) { return s == Step::Rebalance || s == Step::QueryStopCancel; }

constexpr unsigned kWorkers = 3;
constexpr uint32_t kLoopbackBytes = 4u << 20;

class PnpStormTest : public DfuDriverTest, public ::testing::WithParamInterface<unsigned> {
protected:
    PnpStormTest()
    {
        config.bulk = true;
        config.bulkEmptyReadZeroLength = true;      // an empty loopback answers a read with nothing
        config.bulkFifoSize = kLoopbackBytes;       // no write of the storm waits for room
        options.specialPool = true;
    }

    void SetUp() override
    {
        DfuDriverTest::SetUp();
        device->SetLogEnabled(false);
        cookie_ = bus->AddObserver([this](const standin::UsbRequestEvent& e) {
            if (!e.irp)
                return;
            std::lock_guard<std::mutex> guard(requestsLock_);
            const int n = inFlight_[e.id] += e.phase == standin::UsbRequestEvent::Phase::Submit ? 1 : -1;
            if (n == 0)
                inFlight_.erase(e.id);
            if (n < 0)
                ADD_FAILURE() << "request " << e.id << " completed more often than it was submitted";
        });
    }

    void TearDown() override
    {
        ClosePipes();
        if (bus)
            bus->RemoveObserver(cookie_);
        DfuDriverTest::TearDown();
    }

    // An open of the device or a pipe while its interface is enabled, else none.
    File OpenIfThere(const std::string& name = "")
    {
        std::string path = DevicePath();
        if (path.empty())
            return File();
        if (!name.empty())
            path += "\\" + name;
        return File(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
    }

    // ---- the pipe pair, shared by the workers; replaced only while they are held (no host lock
    // may be held across a call into the machine: a thread blocked on one stops the clock)
    void OpenPipes()
    {
        in_.Close();
        out_.Close();
        File device = OpenIfThere();        // selects the configuration, whose pipes the names bind
        in_ = OpenIfThere("IN");
        out_ = OpenIfThere("OUT");
    }
    void ClosePipes()
    {
        in_.Close();
        out_.Close();
    }

    // ---- the workers
    void Worker(unsigned index, unsigned seed)
    {
        std::mt19937 rng(seed * 7919u + index);
        std::vector<File> handles;
        while (!stop_) {
            if (hold_) {
                handles.clear();            // so that a query-remove may succeed
                held_++;
                while (hold_ && !stop_)
                    M().Sleep(1);
                held_--;
                continue;
            }
            switch (rng() % 6) {
            case 0:
                if (handles.size() < 3)
                    handles.emplace_back(OpenIfThere());
                break;
            case 1:
                if (!handles.empty())
                    handles.erase(handles.begin() + rng() % handles.size());
                break;
            case 2:
                if (!handles.empty()) {
                    static const DWORD kCodes[] = {IOCTL_GET_DEVICE_DESCRIPTOR, IOCTL_GET_STATUSES,
                                                   IOCTL_GET_FRAME_INFO, IOCTL_GET_CONFIGURATION_DESCRIPTORS};
                    Ioctl(handles[rng() % handles.size()].Get(), kCodes[rng() % 4], {}, 512);
                }
                break;
            case 3:
                Write(out_.Get(), Bytes(1 + rng() % 700, uint8_t(index)));
                break;
            case 4:
                Read(in_.Get(), 1 + rng() % 1000);
                break;
            default:
                M().Sleep(rng() % 20);
                break;
            }
        }
    }

    // Waits until every worker is held (none has a request in flight) or they are stopping.
    void HoldWorkers()
    {
        hold_ = true;
        while (held_ < kWorkers)
            M().Sleep(1);
    }
    void ReleaseWorkers() { hold_ = false; }

    // ---- the steps
    void Settle() { SettleDevice(*pnp, *bus, port); }

    void Take(Step step, std::mt19937& rng)
    {
        PDEVICE_OBJECT pdo = Pdo();
        if (!pdo)
            return;
        switch (step) {
        case Step::Rebalance:
            pnp->Rebalance(pdo);
            break;
        case Step::QueryStopCancel:
            pnp->Request(pdo, standin::PnpStep::QueryStop);
            M().Sleep(rng() % 30);
            pnp->Request(pdo, standin::PnpStep::CancelStop);
            break;
        case Step::QueryRemoveCancel:
            if (NT_SUCCESS(pnp->Request(pdo, standin::PnpStep::QueryRemove).Status))
                pnp->Request(pdo, standin::PnpStep::CancelRemove);
            break;
        case Step::Remove:
            // Refused while handles are open; removed, the stack comes back with the next plug.
            if (rng() % 2) {
                const bool held = hold_;
                HoldWorkers();
                ClosePipes();
                if (!held)
                    ReleaseWorkers();
            }
            if (NT_SUCCESS(pnp->Remove(pdo))) {
                bus->Unplug(port);
                pnp->WaitIdle();
                port = bus->Plug(device, port);
            }
            break;
        case Step::SurpriseRemoval:
            bus->Unplug(port);
            M().Sleep(rng() % 50);
            pnp->WaitIdle();
            port = bus->Plug(device, port);
            break;
        case Step::PortCycle: {
            File h = OpenIfThere();
            Ioctl(h.Get(), IOCTL_RESET_PORT, {}, 0);
            break;
        }
        case Step::Replug:
            bus->Unplug(port);
            pnp->WaitIdle();
            M().Sleep(rng() % 200);
            port = bus->Plug(device, port);
            break;
        }
        Settle();
    }

    // With the workers held: empties the loopback, then what is written must come back.
    void EchoRound(std::mt19937& rng, const std::string& where)
    {
        if (!in_.Valid() || !out_.Valid())
            return;
        for (Reply r = Read(in_.Get(), DFU_MAX_PIPE_TRANSFER); r.ok && r.bytes; r = Read(in_.Get(), DFU_MAX_PIPE_TRANSFER))
            ;
        Bytes data(1 + rng() % 3000);
        for (auto& b : data)
            b = uint8_t(rng());
        Reply w = Write(out_.Get(), data);
        if (!w.ok)
            return;     // the pipes of a stack that is gone: new ones come after the next arrival
        EXPECT_EQ(w.bytes, data.size()) << where;
        Reply r = Read(in_.Get(), DWORD(data.size()));
        EXPECT_TRUE(r.ok) << where << ": " << r.error;
        EXPECT_EQ(r.data, data) << where << ": the bytes written did not come back";
        echoes_++;
    }

    size_t InFlight()
    {
        std::lock_guard<std::mutex> guard(requestsLock_);
        return inFlight_.size();
    }

    std::atomic<bool> stop_{false}, hold_{false};
    std::atomic<unsigned> held_{0};
    unsigned echoes_ = 0;
    File in_, out_;

private:
    uint64_t cookie_ = 0;
    std::mutex requestsLock_;
    std::map<uint64_t, int> inFlight_;      // request id -> submits - completions
};

TEST_P(PnpStormTest, EveryRequestEndsOnceAndNoByteIsLost)
{
    const unsigned seed = GetParam();
    const unsigned steps = EnvOr("DFU_STORM_STEPS", 25);
    const bool holdForRemoval = EnvOr("DFU_STORM_HOLD", 0) != 0;
    SCOPED_TRACE("storm seed " + std::to_string(seed) + " (replay: DFU_STORM_SEED=" + std::to_string(seed) + ")");
    std::mt19937 rng(seed);

    OpenPipes();
    std::vector<standin::Thread> workers;
    for (unsigned i = 0; i < kWorkers; i++)
        workers.push_back(M().StartThread("storm worker " + std::to_string(i), [this, i, seed] { Worker(i, seed); }));

    const uint32_t arrivalsBefore = bus->Arrivals(port);
    for (unsigned n = 0; n < steps && !HasFailure(); n++) {
        const Step step = Step(rng() % 7);
        const std::string where = "step " + std::to_string(n) + " (" + StepName(step) + ")";
        M().Sleep(rng() % 40);      // the workers run a while
        const bool held = holdForRemoval && !Races(step);
        if (held)
            HoldWorkers();
        const uint32_t arrivals = bus->Arrivals(port);
        Take(step, rng);
        HoldWorkers();
        if (bus->Arrivals(port) != arrivals || !in_.Valid())
            OpenPipes();            // a new stack: new pipe slots
        EchoRound(rng, where);
        ReleaseWorkers();
    }
    stop_ = true;
    for (auto& w : workers)
        w.Join();
    ClosePipes();
    Settle();
    EXPECT_EQ(InFlight(), 0u) << "requests submitted to the bus and never completed";
    EXPECT_GT(echoes_, 0u);
    RecordProperty("arrivals", int(bus->Arrivals(port) - arrivalsBefore));
    RecordProperty("echoes", int(echoes_));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PnpStormTest, ::testing::ValuesIn(StormSeeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace dfutest
