/*
 * The trace channel on a stand-in machine: records as the trace driver receives them, their order
 * across threads, the stop's drain, the open retries and the give-up on the kernel clock, a trace
 * driver loaded late, and allocation failures.
 *
 * The channel is a module of the driver; these tests start and stop it directly, as DriverEntry
 * and the unload routine do, except the last one, which loads the whole driver.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <wdm.h>
#include <platform/machine.h>

#include "dfudrv.h"
#include "dfumachine.h"
#include "kernel/io.h"
#include "machine_test.h"
#include "tracedrv.h"
#include "tracestore.h"
#include "tracemon/monitor.h"
#include "tracerecord.h"

using standin::Machine;
using standin::TraceStore;

namespace {

constexpr const char* Started = "DebugPrint logging started";
constexpr const char* Ended = "DebugPrint logging ended";

constexpr uint64_t Second = 1000;                   // kernel milliseconds
constexpr uint64_t GiveUpAfter = 300 * Second;      // five minutes of open attempts
constexpr uint64_t RetryPause = 20 * Second;

// The machine with the trace driver's store.  Every test ends with the channel stopped; the
// machine's tear-down then fails the test for any pool block left or any finding.
class TraceChannel : public MachineTest {
protected:
    void TearDown() override
    {
        if (!shutDown_) {
            DebugPrintStop();   // does nothing when the test stopped the channel already
            EXPECT_EQ(PoolBlocks(), 0u);
        }
        store_.reset();
        MachineTest::TearDown();
    }

    // The machine's own tear-down: it unloads the drivers still loaded and fails the test for any
    // finding, pool left included.
    void TearDownMachine()
    {
        shutDown_ = true;
        EXPECT_TRUE(ShutdownNow().empty());
    }

    TraceStore& Store(TraceStore::Load load = TraceStore::Load::Now)
    {
        store_ = std::make_unique<TraceStore>(load);
        return *store_;
    }

    size_t PoolBlocks() { return M().OutstandingPool().size(); }

    std::unique_ptr<TraceStore> store_;
    bool                        shutDown_ = false;
};

std::vector<std::string> Texts(std::initializer_list<std::string> texts)
{
    return std::vector<std::string>(texts);
}

} // namespace

TEST_F(TraceChannel, FirstRecordIs55BytesAndRecordsCarryTheirQueueingTime)
{
    TraceStore& store = Store();
    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(300);
    DebugPrintText("three tenths in");
    M().Sleep(2 * Second);
    DebugPrintStop();

    std::vector<std::vector<uint8_t>> raw = store.RawRecords();
    ASSERT_EQ(raw.size(), 3u);
    // 2026-01-01 00:00:00.000 UTC, a Thursday: the time of boot, when the start queued it.
    const uint8_t time[16] = { 0xEA, 0x07, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0 };
    std::string first(reinterpret_cast<const char*>(raw[0].data()), raw[0].size());
    EXPECT_EQ(first, std::string(reinterpret_cast<const char*>(time), 16) +
                     std::string("Usb checked\0DebugPrint logging started\0", 39));
    EXPECT_EQ(raw[0].size(), 55u);

    std::vector<std::string> lines = store.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2026-01-01 00:00:00.300 Usb checked: three tenths in");
    EXPECT_EQ(lines[2], "2026-01-01 00:00:02.300 Usb checked: DebugPrint logging ended");
    EXPECT_EQ(store.Opens().size(), 1u);
    EXPECT_EQ(store.Closes(), 1u);
}

TEST_F(TraceChannel, MessagesAreQueuedAsFormattedAndCut)
{
    TraceStore& store = Store();
    const std::string hundredFifty(150, 'x');
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, u"\\REGISTRY\\MACHINE\\SYSTEM\\Services\\dfudrv");

    DebugPrintStart(DFU_TRACE_NAME);
    DebugPrintText("");
    DebugPrintFormat("");
    DebugPrintFormat("%s", hundredFifty.c_str());
    DebugPrintFormat("before%cafter", 0);
    DebugPrintFormat("RegistryPath is %T", &registryPath);
    DebugPrintFormat("DeviceIoControl: %d bytes written", 4096);
    DebugPrintFormat("Port %L Length %d, status %x, pipe %2x", 0x3F8LL, 8, 0xC000009D, 0x81);
    DebugPrintStop();

    EXPECT_EQ(store.Texts(), Texts({ Started, "", "", std::string(99, 'x'), "before",
                                      "RegistryPath is \\REGISTRY\\MACHINE\\SYSTEM\\Services\\dfudrv",
                                      "DeviceIoControl: 4096 bytes written",
                                      "Port 00000000000003F8 Length 8, status C000009D, pipe 81", Ended }));
    std::vector<std::vector<uint8_t>> raw = store.RawRecords();
    ASSERT_GE(raw.size(), 5u);
    EXPECT_EQ(raw[1].size(), 16u + 12u + 1u);
    // A record holds the text up to its first NUL, and a cut text up to the cut: nothing more.
    EXPECT_EQ(raw[3].size(), 16u + 12u + 99u + 1u);
    EXPECT_EQ(raw[4].size(), 16u + 12u + 6u + 1u);
}

TEST_F(TraceChannel, StopWritesEveryRecordQueuedBeforeIt)
{
    TraceStore& store = Store();
    std::vector<std::string> expected = { Started };
    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(5 * Second + 500);    // the device is open and the writer waits in its loop
    for (int i = 0; i < 200; i++) {
        DebugPrintFormat("record %d", i);
        expected.push_back("record " + std::to_string(i));
    }
    expected.push_back(Ended);
    const uint64_t before = M().UptimeMs();
    DebugPrintStop();

    EXPECT_EQ(M().UptimeMs(), before) << "the stop wakes the writer at once";
    EXPECT_EQ(store.Texts(), expected);
    EXPECT_EQ(store.Closes(), 1u);
    EXPECT_EQ(PoolBlocks(), 0u);

    // From the stop on, every trace call does nothing.
    DebugPrintText("after the stop");
    DebugPrintFormat("after the stop %d", 1);
    EXPECT_EQ(PoolBlocks(), 0u);
    DebugPrintStop();
    EXPECT_EQ(store.Count(), expected.size());
}

// Four threads queue at distinct kernel times, odd ones at DISPATCH_LEVEL: the records arrive in
// exactly the order in which they were queued.  Then all of them at once, without pauses: each
// thread's own records keep their order and none is lost.
TEST_F(TraceChannel, RecordsFromManyThreadsArriveInQueueOrder)
{
    TraceStore& store = Store();
    constexpr int Threads = 4;
    constexpr int Timed = 25;
    constexpr int Burst = 50;
    constexpr uint64_t BurstAt = 5 * Second;
    DebugPrintStart(DFU_TRACE_NAME);

    std::vector<standin::Thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.push_back(M().StartThread("tracer " + std::to_string(t), [this, t] {
            M().Sleep(10 * t + 1);
            for (int k = 0; k < Timed; k++) {
                KIRQL old = PASSIVE_LEVEL;
                if (t % 2 == 1)
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                DebugPrintFormat("timed %d %d", t, k);
                if (t % 2 == 1)
                    KeLowerIrql(old);
                M().Sleep(10 * Threads);
            }
            M().Sleep(BurstAt - M().UptimeMs());    // every thread wakes at once
            for (int k = 0; k < Burst; k++)
                DebugPrintFormat("burst %d %d", t, k);
        }));
    }
    for (standin::Thread& thread : threads)
        thread.Join();
    DebugPrintStop();

    std::vector<std::string> texts = store.Texts();
    ASSERT_EQ(texts.size(), 2u + Threads * (Timed + Burst));
    EXPECT_EQ(texts.front(), Started);
    EXPECT_EQ(texts.back(), Ended);
    for (int k = 0; k < Timed; k++)
        for (int t = 0; t < Threads; t++)
            EXPECT_EQ(texts[1 + k * Threads + t], "timed " + std::to_string(t) + " " + std::to_string(k));

    std::vector<int> next(Threads, 0);
    for (size_t i = 1 + Threads * Timed; i + 1 < texts.size(); i++) {
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(texts[i].c_str(), "burst %d %d", &t, &k), 2) << texts[i];
        ASSERT_TRUE(t >= 0 && t < Threads) << texts[i];
        EXPECT_EQ(k, next[t]++) << "thread " << t << " out of order";
    }
    for (int t = 0; t < Threads; t++)
        EXPECT_EQ(next[t], Burst) << "thread " << t;
}

// The device is there but refuses every open: 15 attempts, 20 seconds apart, then the channel
// switches itself off 300 seconds after the first, dropping what was queued.
TEST_F(TraceChannel, GivesUpOpeningAfterFiveMinutes)
{
    TraceStore& store = Store();
    store.RefuseOpens(STATUS_DEVICE_NOT_READY);
    DebugPrintStart(DFU_TRACE_NAME);
    DebugPrintText("queued while opening");
    M().Sleep(GiveUpAfter - 500);
    DebugPrintText("still on");
    EXPECT_EQ(PoolBlocks(), 4u) << "name copy and three records";

    M().Sleep(Second);
    std::vector<TraceStore::Open> opens = store.Opens();
    ASSERT_EQ(opens.size(), 15u);
    for (size_t i = 0; i < opens.size(); i++) {
        EXPECT_EQ(opens[i].uptimeMs, i * RetryPause) << "attempt " << i + 1;
        EXPECT_EQ(opens[i].status, STATUS_DEVICE_NOT_READY);
    }
    EXPECT_EQ(PoolBlocks(), 1u) << "the queued records are freed; the name copy waits for the stop";
    DebugPrintText("after giving up");
    EXPECT_EQ(PoolBlocks(), 1u);

    store.RefuseOpens(STATUS_SUCCESS);
    M().Sleep(60 * Second);
    EXPECT_EQ(store.Opens().size(), 15u) << "no attempt after giving up";

    const uint64_t before = M().UptimeMs();
    DebugPrintStop();
    EXPECT_EQ(M().UptimeMs(), before);
    EXPECT_EQ(store.Count(), 0u);
}

TEST_F(TraceChannel, WithoutTheTraceDriverTheChannelSwitchesOff)
{
    TraceStore& store = Store(TraceStore::Load::Later);

    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(GiveUpAfter + 500);
    EXPECT_EQ(PoolBlocks(), 1u);
    DebugPrintText("after giving up");
    EXPECT_EQ(PoolBlocks(), 1u);

    store.LoadDriver();
    M().Sleep(60 * Second);
    EXPECT_TRUE(store.Opens().empty());

    const uint64_t before = M().UptimeMs();
    DebugPrintStop();
    EXPECT_EQ(M().UptimeMs(), before);
    EXPECT_EQ(store.Count(), 0u);
}

TEST_F(TraceChannel, StopDuringTheOpenAttemptsReturnsPromptly)
{
    TraceStore& store = Store();
    store.RefuseOpens(STATUS_DEVICE_NOT_READY);
    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(30 * Second + 250);     // in the pause after the second attempt
    DebugPrintText("never written");

    const uint64_t before = M().UptimeMs();
    DebugPrintStop();
    EXPECT_EQ(M().UptimeMs(), before) << "the stop cuts the pause short";
    EXPECT_EQ(store.Opens().size(), 2u);
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(PoolBlocks(), 0u);
}

// Loaded 50 seconds in, the trace driver is found by the attempt at 60 seconds; what was queued
// meanwhile is written then, with the times at which it was queued.
TEST_F(TraceChannel, LateLoadedTraceDriverIsFoundByARetry)
{
    TraceStore& store = Store(TraceStore::Load::Later);

    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(10 * Second);
    DebugPrintText("ten seconds in");
    M().Sleep(40 * Second);
    store.LoadDriver();
    M().Sleep(5 * Second);
    DebugPrintText("fifty-five seconds in");
    M().Sleep(5 * Second + 500);
    EXPECT_EQ(store.Count(), 0u) << "the writer drains a second after the open";
    M().Sleep(Second);
    EXPECT_EQ(store.Count(), 3u);
    DebugPrintStop();

    std::vector<TraceStore::Open> opens = store.Opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].uptimeMs, 3 * RetryPause);
    EXPECT_EQ(opens[0].status, STATUS_SUCCESS);
    std::vector<std::string> lines = store.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2026-01-01 00:00:00.000 Usb checked: DebugPrint logging started");
    EXPECT_EQ(lines[1], "2026-01-01 00:00:10.000 Usb checked: ten seconds in");
    EXPECT_EQ(lines[2], "2026-01-01 00:00:55.000 Usb checked: fifty-five seconds in");
    EXPECT_EQ(lines[3], "2026-01-01 00:01:01.500 Usb checked: DebugPrint logging ended");
}

// Each row fails the n-th allocation with the driver's tag counted from the start of the channel
// (the name copy is the first, the "logging started" record the second); the channel is started
// and stopped once per row on the same machine.
TEST_F(TraceChannel, AllocationFailuresLoseOnlyWhatTheyMust)
{
    TraceStore& store = Store();
    struct Row {
        const char* label;
        uint64_t failNth;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        { "name copy: the channel stays off", 1, {} },
        { "the first record", 2, { "text", "format 1", Ended } },
        { "a record", 3, { Started, "format 1", Ended } },
        { "a format buffer", 4, { Started, "text", "DebugPrint: Could not allocate buffer", Ended } },
        { "a formatted message's record", 5, { Started, "text", Ended } },
        { "the closing record", 6, { Started, "text", "format 1" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t records = store.Count();
        const size_t opens = store.Opens().size();

        standin::PoolFaultPlan plan;
        plan.tag = DFU_POOL_TAG;
        plan.failNth = row.failNth;
        M().SetPoolFaults(plan);
        DebugPrintStart(DFU_TRACE_NAME);
        DebugPrintText("text");
        DebugPrintFormat("format %d", 1);
        M().Sleep(2 * Second);
        DebugPrintStop();
        M().ClearPoolFaults();

        std::vector<std::string> texts = store.Texts();
        EXPECT_EQ(std::vector<std::string>(texts.begin() + records, texts.end()), row.texts);
        EXPECT_EQ(store.Opens().size() - opens, row.failNth == 1 ? 0u : 1u);
        EXPECT_EQ(PoolBlocks(), 0u);
    }
}

// The frames of a mirror file, as a reader cuts them.
static std::vector<std::vector<uint8_t>> MirrorFrames(const std::string& path)
{
    std::vector<std::vector<uint8_t>> frames;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr)
        return frames;
    tracedrv::FrameReader reader;
    char chunk[256];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        reader.Feed(chunk, got);
    std::fclose(file);
    std::vector<uint8_t> frame;
    std::string error;
    while (reader.Next(&frame, &error) == tracedrv::FrameReader::Result::Frame)
        frames.push_back(frame);
    EXPECT_EQ(reader.Buffered(), 0u) << error;
    return frames;
}

// The lines of a file written as text, from its start; closes it.
static std::vector<std::string> ReadLines(std::FILE* file)
{
    std::vector<std::string> lines;
    std::rewind(file);
    char line[512];
    while (std::fgets(line, sizeof line, file))
        lines.emplace_back(line, std::strcspn(line, "\n"));
    std::fclose(file);
    return lines;
}

// A person following a run: every record goes to the mirror file as it arrives, framed.
TEST_F(TraceChannel, MirrorFileHoldsEveryRecordAsItArrives)
{
    TraceStore& store = Store();
    // One file per process: the two builds' tests run at the same time.
    const std::string path = ::testing::TempDir() + "trace_channel_mirror-" + std::to_string(getpid()) + ".bin";
    std::string error;
    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(2 * Second);
    ASSERT_TRUE(store.MirrorTo(path, false, &error)) << error;     // the first record is already in
    DebugPrintFormat("mirrored %d", 1);
    DebugPrintStop();
    store.StopMirror();

    std::vector<std::vector<uint8_t>> frames = MirrorFrames(path);
    std::remove(path.c_str());
    EXPECT_EQ(frames, store.RawRecords());
    EXPECT_EQ(frames.size(), 3u);
}

// Runs that append to one mirror file are told apart: a store that starts on a file holding
// frames writes the separator first, one that starts on an empty file does not, and the
// monitor shows the separator as the line that opens the next run.
TEST_F(TraceChannel, RunsAppendedToOneMirrorFileAreSeparated)
{
    TraceStore& store = Store();
    const std::string path = ::testing::TempDir() + "trace_channel_runs-" + std::to_string(getpid()) + ".bin";
    std::remove(path.c_str());
    std::string error;
    DebugPrintStart(DFU_TRACE_NAME);
    M().Sleep(2 * Second);
    const size_t kept = store.RawRecords().size();
    const std::vector<std::string> keptLines = store.Lines();
    for (int run = 0; run < 2; run++) {
        ASSERT_TRUE(store.MirrorTo(path, true, &error)) << error;
        store.StopMirror();
    }
    DebugPrintStop();

    std::vector<std::vector<uint8_t>> frames = MirrorFrames(path);
    ASSERT_EQ(frames.size(), 2 * kept + 1);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(tracedrv::IsRunSeparator(frames[i]), i == kept) << "frame " << i;

    std::string arg0 = "tracemon", arg1 = path;
    char* argv[] = { arg0.data(), arg1.data() };
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(tracemon::Run(2, argv, out, stderr), tracemon::ExitOk);
    std::vector<std::string> lines = ReadLines(out);
    std::remove(path.c_str());
    std::vector<std::string> expected = keptLines;
    expected.push_back("---- run 2 ----");
    expected.insert(expected.end(), keptLines.begin(), keptLines.end());
    EXPECT_EQ(lines, expected);
}

// The decoded lines go out as each record arrives: written before the stop, they are there while
// the channel still runs, and the file ends as the store's lines do.
TEST_F(TraceChannel, LinesAreWrittenAsTheRecordsArrive)
{
    TraceStore& store = Store();
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    store.WriteLinesTo(file);
    DebugPrintStart(DFU_TRACE_NAME);
    DebugPrintFormat("as it comes %d", 1);
    M().Sleep(2 * Second);
    M().AwaitBackground();      // the writer's drain is its own: a reader waits for it
    std::fflush(file);
    EXPECT_GT(std::ftell(file), 0) << "nothing written while the channel runs";
    DebugPrintStop();
    store.WriteLinesTo(nullptr);

    std::vector<std::string> written = ReadLines(file);
    EXPECT_EQ(written, store.Lines());
    EXPECT_EQ(written.size(), 3u);
}

// A write that is not exactly one record is reported, and kept as it came among the whole ones;
// the records that decode are read as the channel wrote them.
TEST_F(TraceChannel, AWriteThatIsNotOneRecordIsReportedAndKeptAsItCame)
{
    TraceStore& store = Store();
    AllowFinding("trace-record");
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(standin::io::OpenFile(TRACE_DEVICE_NAME, true, GENERIC_WRITE, 0, FILE_OPEN, 0, KernelMode, &handle, &iosb),
              STATUS_SUCCESS);
    const std::string whole = std::string(16, '\1') + std::string("drv\0text\0", 9);
    const std::string cut = whole.substr(0, whole.size() - 1);     // the text's NUL is missing
    for (const std::string& bytes : { whole, cut, whole })
        EXPECT_EQ(standin::io::WriteFile(handle, bytes.data(), ULONG(bytes.size()), KernelMode, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(standin::io::CloseHandle(handle), STATUS_SUCCESS);

    EXPECT_TRUE(TookFinding("trace-record", "of 24 bytes is not one record: text without its NUL"));
    EXPECT_EQ(CountFindings("trace-record"), 0u);
    auto raw = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(store.RawRecords(), (std::vector<std::vector<uint8_t>>{ raw(whole), raw(cut), raw(whole) }));
    EXPECT_EQ(store.Texts(), Texts({ "text", "text" }));
}

// The channel inside the whole driver: started first thing at load, stopped last thing when the
// machine's tear-down unloads the driver; the store keeps what is written then.
TEST_F(TraceChannel, DriverLoadAndUnloadFrameTheTrace)
{
    TraceStore& store = Store();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = M().LoadDriver(standin::kDfuDriverName, standin::DfuDriverEntry(), &status);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    M().Sleep(2 * Second);
    EXPECT_EQ(store.Count(), 3u);
    TearDownMachine();

    EXPECT_EQ(store.Texts(), Texts({ Started, "RegistryPath is \\Registry\\Machine\\System\\CurrentControlSet\\Services\\dfudrv",
                                     "DriverEntry completed", "UsbUnload", Ended }));
    EXPECT_EQ(store.Closes(), 1u);
}
