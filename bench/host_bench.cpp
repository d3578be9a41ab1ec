// host_bench.cpp - what the host spends: a DFU block through the whole stack against its floor (the
// block's control codes as real system calls and its copies), the whole flash as dfuload runs it,
// a trace call, memory over many control codes, and several devices flashed at once.  Each figure is printed at the end
// with its ratio and its target.
//
//   bench_host [--codes N] [--blocks N] [--micro] [Google Benchmark options]
//
// The micro figures (a block, a trace call and their floors) are Google Benchmark runs, five
// repetitions, median and minimum; the long figures (the whole flash, memory, several devices) are
// timed runs of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include <platform/machine.h>
#include <platform/usbbus.h>

#include "dfudrv.h"
#include "dfuload/loader.h"
#include "session.h"

namespace {

constexpr unsigned kBlock = 4096;
constexpr unsigned kBlocksBeforeAbort = 4000;   // the device's 16 MiB hold 4096 blocks
// How many times the stack copies a block's bytes: the loader's input record, the I/O manager's
// system buffer, the device's memory.
constexpr unsigned kCopiesPerBlock = 3;
// The control codes of one block: DNLOAD, GETSTATUS (busy), GETSTATUS (idle).
constexpr unsigned kCodesPerBlock = 3;

uint64_t g_codes = 1000000;     // control codes of the memory figure
unsigned g_blocks = 256;        // blocks per device of the dfuload --all figure
bool g_microOnly = false;       // --micro: the Google Benchmark figures alone (for callgrind)
uint64_t g_blocksTimed = 0;     // blocks of every HostBlock run, for an instruction count per block

bench::Session* g_session;      // one instant device, for the micro figures
uint8_t g_data[kBlock];

// ---- the micro figures (Google Benchmark)

void HostBlock(benchmark::State& state)
{
    dfuload::DfuTarget& target = g_session->Target(0);
    unsigned block = 0;
    for (auto _ : state) {
        bench::DownloadBlock(target, (uint16_t)block, g_data, kBlock);
        if (++block == kBlocksBeforeAbort) {
            state.PauseTiming();
            bench::Abort(target);
            block = 0;
            state.ResumeTiming();
        }
    }
    bench::Abort(target);       // the loop's timing has ended
    g_blocksTimed += state.iterations();
    state.SetBytesProcessed((int64_t)state.iterations() * kBlock);
}

// The same with the bus's capture on, written to a file.
void HostBlockCaptured(benchmark::State& state)
{
    const char* path = "/tmp/bench_host_capture.pcap";
    if (!standin::UsbBus::Get().StartCapture(path)) {
        state.SkipWithError("cannot start the capture");
        return;
    }
    HostBlock(state);
    standin::UsbBus::Get().StopCapture();
    std::remove(path);
}

void PlainCopies(benchmark::State& state)
{
    static uint8_t a[kBlock], b[kBlock], c[kBlock];
    for (auto _ : state) {
        std::memcpy(a, g_data, kBlock);
        benchmark::ClobberMemory();
        std::memcpy(b, a, kBlock);
        benchmark::ClobberMemory();
        std::memcpy(c, b, kBlock);
        benchmark::ClobberMemory();
    }
    static_assert(kCopiesPerBlock == 3);
    state.SetBytesProcessed((int64_t)state.iterations() * kBlock);
}

// The floor of a block: its three control codes (DNLOAD, GETSTATUS, the GETSTATUS that finds the
// device idle) as the cheapest real system calls, a FIONREAD on an empty pipe each.  With the
// block's copies (PlainCopies) beside it, it is what no design of the stack can go below.
void FloorSyscalls(benchmark::State& state)
{
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("cannot make a pipe");
        return;
    }
    int waiting = 0;
    for (auto _ : state) {
        for (unsigned code = 0; code < kCodesPerBlock; code++) {
            ioctl(fds[0], FIONREAD, &waiting);
            benchmark::DoNotOptimize(waiting);
        }
    }
    close(fds[0]);
    close(fds[1]);
}

// A message as the driver traces it after a bus request, and the same text through snprintf.
void TraceStatus(ULONG status) { DebugPrintFormat("status %x URB status %x", status, 0x80000300); }

void PrintStatus(char (&text)[100], ULONG status)
{
    std::snprintf(text, sizeof text, "status %08X URB status %08X", (unsigned)status, 0x80000300u);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
}

constexpr unsigned kTracesBeforeDrain = 256;
// Every drain moves the machine's clock on by a second, and the machine stops as a runaway after
// a day of its time: the calls of one repetition are counted, not left to the time they take.
constexpr int64_t kTraceCalls = kTracesBeforeDrain * 2000;

void TraceCall(benchmark::State& state)
{
    unsigned queued = 0;
    ULONG status = 0xC0000001;
    for (auto _ : state) {
        TraceStatus(status);
        if (++queued == kTracesBeforeDrain) {
            state.PauseTiming();
            // The writer's period: it drains the queue, and the timed calls go on only once the
            // drain is over, so that they do not share the host with it.
            standin::Machine::Current().Sleep(1000);
            standin::Machine::Current().AwaitBackground();
            queued = 0;
            state.ResumeTiming();
        }
    }
    standin::Machine::Current().Sleep(1000);
}

// The trace call and the bare snprintf in turns of kTracesBeforeDrain calls each, the writer's
// drain between the turns: a shared host's CPUs change speed from one second to the next, and a
// ratio is sound only when both of its sides ran under the same conditions.  Per call, in ns.
struct TurnsFigure {
    double trace = 0, snprintf = 0, ratio = 0;  // medians of the repetitions
};

TurnsFigure TraceInTurns()
{
    constexpr unsigned kRepetitions = 5, kTurns = 1000;
    standin::Machine& m = standin::Machine::Current();
    std::vector<double> trace, bare, ratio;
    char text[100];
    ULONG status = 0xC0000001;
    for (unsigned r = 0; r < kRepetitions; r++) {
        double traceSeconds = 0, bareSeconds = 0;
        for (unsigned turn = 0; turn < kTurns; turn++) {
            double t0 = bench::HostSeconds();
            for (unsigned i = 0; i < kTracesBeforeDrain; i++)
                TraceStatus(status);
            double t1 = bench::HostSeconds();
            for (unsigned i = 0; i < kTracesBeforeDrain; i++)
                PrintStatus(text, status);
            double t2 = bench::HostSeconds();
            traceSeconds += t1 - t0;
            bareSeconds += t2 - t1;
            m.Sleep(1000);
            m.AwaitBackground();
        }
        trace.push_back(traceSeconds / (kTurns * kTracesBeforeDrain) * 1e9);
        bare.push_back(bareSeconds / (kTurns * kTracesBeforeDrain) * 1e9);
        ratio.push_back(traceSeconds / bareSeconds);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return { median(trace), median(bare), median(ratio) };
}

void PoolPair(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 100, 0x206D6457);
        benchmark::DoNotOptimize(p);
        ExFreePool(p);
    }
}

void TimeQuery(benchmark::State& state)
{
    for (auto _ : state) {
        LARGE_INTEGER now;
        TIME_FIELDS fields;
        KeQuerySystemTime(&now);
        RtlTimeToTimeFields(&now, &fields);
        benchmark::DoNotOptimize(fields);
    }
}

void BareSnprintf(benchmark::State& state)
{
    char text[100];
    unsigned status = 0xC0000001;
    for (auto _ : state) {
        PrintStatus(text, status);
    }
}

// The writer's share: the records are queued beforehand; what a drain costs beyond an empty
// wake-up, per record.
void WriterPerRecord(benchmark::State& state)
{
    constexpr unsigned kRecords = 4096;
    standin::Machine& m = standin::Machine::Current();
    for (auto _ : state) {
        state.PauseTiming();
        m.Sleep(1000);
        m.AwaitBackground();
        double t0 = bench::HostSeconds();
        m.Sleep(1000);
        m.AwaitBackground();
        double empty = bench::HostSeconds() - t0;
        for (unsigned i = 0; i < kRecords; i++)
            TraceStatus(i);
        t0 = bench::HostSeconds();
        m.Sleep(1000);
        m.AwaitBackground();
        double full = bench::HostSeconds() - t0;
        state.ResumeTiming();
        state.SetIterationTime((full - empty) / kRecords > 0 ? (full - empty) / kRecords : 1e-12);
    }
}

struct Figure {
    double median = 0, min = 0;     // ns of real time per iteration
    double cpuMedian = 0;           // ns of the benchmark thread's CPU time
};
std::map<std::string, Figure> g_figures;

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate)
                continue;
            double ns = run.GetAdjustedRealTime() * Multiplier(run.time_unit);
            Figure& f = g_figures[run.run_name.function_name];
            if (run.aggregate_name == "median") {
                f.median = ns;
                f.cpuMedian = run.GetAdjustedCPUTime() * Multiplier(run.time_unit);
            }
            if (run.aggregate_name == "min") f.min = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double Multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
};

double Min(const std::vector<double>& v) { double m = v[0]; for (double x : v) m = std::min(m, x); return m; }

benchmark::internal::Benchmark* Register(const char* name, void (*fn)(benchmark::State&), bool manual = false)
{
    auto* b = benchmark::RegisterBenchmark(name, fn)
                  ->Repetitions(5)
                  ->ReportAggregatesOnly(true)
                  ->ComputeStatistics("min", Min)
                  ->Unit(benchmark::kMicrosecond);
    if (manual) b->UseManualTime()->Iterations(3);
    return b;
}

// ---- memory over many control codes

struct MemoryFigure {
    size_t rssBefore, rssAfter, poolBefore, poolAfter;
    double seconds;
};

MemoryFigure MemoryOverCodes()
{
    dfuload::DfuTarget& target = g_session->Target(0);
    standin::Machine& m = standin::Machine::Current();
    // Until the bounded rings (the trace store's records, the debugger's capture) are full and
    // the host's heap has its working set: from there on nothing may grow.
    for (uint64_t i = 0; i < std::min<uint64_t>(100000, g_codes); i++)
        bench::GetStatus(target);
    m.Sleep(2000);
    MemoryFigure f{};
    f.rssBefore = bench::ResidentBytes();
    f.poolBefore = bench::PoolBytes();
    double t0 = bench::HostSeconds();
    for (uint64_t i = 0; i < g_codes; i++) {
        bench::GetStatus(target);
        if (i % 100000 == 99999)
            std::fprintf(stderr, "  %llu control codes\r", (unsigned long long)i + 1);
    }
    f.seconds = bench::HostSeconds() - t0;
    m.Sleep(2000);                              // the writer drains what is queued
    f.rssAfter = bench::ResidentBytes();
    f.poolAfter = bench::PoolBytes();
    return f;
}

// ---- several devices at once

struct ManyFigure {
    unsigned devices;
    double machineSeconds;  // kernel time of the slowest device's download
    double hostSeconds;     // real time of the whole run (boot, enumeration, tear-down included)
    double cpuSeconds;      // the process's CPU time: the host's cost, whatever else runs
    unsigned blocks;
};

// dfuload --all: one run of the loader with n simulated devices, each flashed by a thread and a
// handle of its own.  The machine time is the longest of the devices' own download times.
ManyFigure FlashAll(unsigned n)
{
    const char* image = "/tmp/bench_host_image.bin";
    if (FILE* f = std::fopen(image, "wb")) {
        for (unsigned b = 0; b < g_blocks; b++)
            std::fwrite(g_data, 1, kBlock, f);
        std::fclose(f);
    }
    std::vector<std::string> args{ "dfuload", "--json", "--all", "--raw" };
    for (unsigned i = 0; i < n; i++) {
        args.push_back("--sim");
        args.push_back(bench::TimedDevice(i + 1));
    }
    args.push_back("download");
    args.push_back(image);
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    FILE* out = std::tmpfile();
    FILE* err = std::fopen("/dev/null", "w");
    double t0 = bench::HostSeconds();
    double c0 = bench::ProcessCpuSeconds();
    int code = dfuload::RunLoader((int)argv.size(), argv.data(), out, err, false);
    ManyFigure f{ n, 0, bench::HostSeconds() - t0, bench::ProcessCpuSeconds() - c0, n * g_blocks };
    std::rewind(out);
    char line[4096];
    unsigned done = 0;
    while (std::fgets(line, sizeof line, out)) {
        const char* at = std::strstr(line, "\"elapsed_ms\":");
        if (std::strstr(line, "\"event\":\"done\"") && at) {
            f.machineSeconds = std::max(f.machineSeconds, std::atof(at + 13) / 1000.0);
            done++;
        }
    }
    std::fclose(out);
    std::fclose(err);
    std::remove(image);
    if (code != 0 || done != n) {
        std::fprintf(stderr, "bench: dfuload --all with %u devices: exit code %d, %u of them done\n", n, code, done);
        std::exit(1);
    }
    return f;
}

// ---- the whole flash as a user runs it

// Real seconds of one dfuload run (boot, enumeration, the job, tear-down); exits on a failure.
double LoaderSeconds(std::vector<std::string> args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    FILE* null = std::fopen("/dev/null", "w");
    double t0 = bench::HostSeconds();
    int code = dfuload::RunLoader((int)argv.size(), argv.data(), null, null, false);
    double seconds = bench::HostSeconds() - t0;
    std::fclose(null);
    if (code != 0) {
        std::fprintf(stderr, "bench: dfuload %s: exit code %d\n", args.back().c_str(), code);
        std::exit(1);
    }
    return seconds;
}

struct WholeFlashFigure {
    double download = 0, list = 0;  // seconds, the best of the runs
    unsigned blocks = 0;
    double PerBlock() const { return (download - list) / blocks; }
};

// dfuload download of an image that fills the instant device's 16 MiB, against dfuload list of
// the same device: what the download adds, per block.  The best of three runs of each.
WholeFlashFigure WholeFlash()
{
    constexpr unsigned kFlashBlocks = 16u * 1024 * 1024 / kBlock;
    const char* image = "/tmp/bench_host_flash.bin";
    if (FILE* f = std::fopen(image, "wb")) {
        for (unsigned b = 0; b < kFlashBlocks; b++)
            std::fwrite(g_data, 1, kBlock, f);
        std::fclose(f);
    }
    WholeFlashFigure f{ 1e9, 1e9, kFlashBlocks };
    std::string sim = bench::InstantDevice(1);
    for (int run = 0; run < 3; run++) {
        f.list = std::min(f.list, LoaderSeconds({ "dfuload", "--sim", sim, "list" }));
        f.download = std::min(f.download, LoaderSeconds({ "dfuload", "--raw", "--sim", sim, "download", image }));
    }
    std::remove(image);
    return f;
}

// ---- the report

void Line(const char* figure, const std::string& value, const std::string& ratio, const std::string& target, bool met)
{
    std::printf("  %-44s %-24s %-34s %-22s %s\n", figure, value.c_str(), ratio.c_str(), target.c_str(),
                met ? "met" : "NOT MET");
}

std::string Format(const char* format, double a, double b = 0, double c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

// The figures one run measures besides the micro ones.
struct RunFigures {
    MemoryFigure memory;
    TurnsFigure turns;
    WholeFlashFigure flash;
    std::vector<ManyFigure> many;
};

// The micro figures and the ones that share their machine; false when only the micro ones are
// asked for.
bool MeasureOnOneMachine(RunFigures& run)
{
    bench::Session session({ bench::InstantDevice(1) });
    g_session = &session;
    Register("host_block", HostBlock);
    Register("host_block_captured", HostBlockCaptured);
    Register("plain_copies", PlainCopies);
    Register("floor_syscalls", FloorSyscalls);
    Register("trace_call", TraceCall)->Iterations(kTraceCalls);
    Register("bare_snprintf", BareSnprintf);
    Register("pool_pair", PoolPair);
    Register("time_query", TimeQuery);
    Register("writer_per_record", WriterPerRecord, true);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (!g_microOnly) {
        std::fprintf(stderr, "memory over %llu control codes...\n", (unsigned long long)g_codes);
        std::fprintf(stderr, "the trace call and snprintf in turns...\n");
        run.turns = TraceInTurns();
        run.memory = MemoryOverCodes();
    }
    g_session = nullptr;
    return !g_microOnly;
}

void MeasureWholeRuns(RunFigures& run)
{
    std::fprintf(stderr, "the whole flash...\n");
    run.flash = WholeFlash();
    for (unsigned n : { 1u, 2u, 4u, 8u }) {
        std::fprintf(stderr, "%u device(s) at once...\n", n);
        run.many.push_back(FlashAll(n));
    }
}

void PrintBlockFigures(const WholeFlashFigure& flash)
{
    const Figure& block = g_figures["host_block"];
    const Figure& captured = g_figures["host_block_captured"];
    const Figure& copies = g_figures["plain_copies"];
    const Figure& syscalls = g_figures["floor_syscalls"];
    double floor = syscalls.median + copies.median;
    Line("host time per 4096-byte DFU block", Format("%.1f us (CPU %.1f)", block.median / 1e3, block.cpuMedian / 1e3),
         Format("%.2fx the floor", block.median / floor), "<= 5 us, <= 3x floor",
         block.median <= 5e3 && block.median <= 3 * floor);
    std::printf("  %-44s %-24s %s\n", "  its floor: 3 system calls + 3 copies", Format("%.2f us", floor / 1e3).c_str(),
                Format("3 ioctl(FIONREAD) %.2f us, copies %.2f us", syscalls.median / 1e3, copies.median / 1e3).c_str());
    Line("  throughput through the stack", Format("%.0f MB/s", kBlock / block.median * 1e3),
         Format("%.1f%% of its high-speed wire time", block.median / 258e3 * 100), ">= 150 MB/s",
         kBlock / block.median * 1e3 >= 150);
    Line("  with the bus capture on", Format("%.1f us (CPU %.1f)", captured.median / 1e3, captured.cpuMedian / 1e3),
         Format("%.2fx capture off", captured.median / block.median), "<= 1.5x off",
         captured.median <= 1.5 * block.median);
    Line("whole flash: download of 16 MiB - list", Format("%.1f us per block", flash.PerBlock() * 1e6),
         Format("%.2fx the floor (%.2f s - %.2f s)", flash.PerBlock() * 1e9 / floor, flash.download, flash.list),
         "<= 8 us, <= 5x floor", flash.PerBlock() <= 8e-6 && flash.PerBlock() * 1e9 <= 5 * floor);
}

void PrintTraceFigures(const TurnsFigure& turns)
{
    const Figure& trace = g_figures["trace_call"];
    const Figure& bare = g_figures["bare_snprintf"];
    const Figure& writer = g_figures["writer_per_record"];
    const Figure& pool = g_figures["pool_pair"];
    const Figure& time = g_figures["time_query"];
    Line("trace call (DebugPrintFormat), in turns", Format("%.0f ns", turns.trace),
         Format("%.2fx bare snprintf (%.0f ns)", turns.ratio, turns.snprintf), "<= 2x snprintf",
         turns.ratio <= 2);
    std::printf("  %-44s %-24s %s\n", "  each run alone", Format("%.0f ns (%.0f)", trace.median, trace.min).c_str(),
                Format("%.2fx bare snprintf (%.0f ns)", trace.median / bare.median, bare.median).c_str());
    std::printf("  %-44s %-24s %s\n", "  its parts: pool allocation and free", Format("%.0f ns", pool.median).c_str(),
                "(the call makes two and frees one)");
    std::printf("  %-44s %-24s %s\n", "  its parts: time query and split", Format("%.0f ns", time.median).c_str(),
                "(KeQuerySystemTime, RtlTimeToTimeFields)");
    Line("trace writer per record", Format("%.0f ns (%.0f)", writer.median, writer.min),
         Format("%.2fx the trace call", writer.median / trace.median), "small beside the call",
         writer.median <= trace.median);
}

void PrintMemoryFigures(const MemoryFigure& memory)
{
    double mb = 1024.0 * 1024.0;
    Line(("process memory over " + std::to_string(g_codes) + " control codes").c_str(),
         Format("%.1f -> %.1f MiB", memory.rssBefore / mb, memory.rssAfter / mb),
         Format("%.3fx (%.1f us per code)", (double)memory.rssAfter / memory.rssBefore, memory.seconds / g_codes * 1e6),
         "flat (<= 1.05x)", memory.rssAfter <= memory.rssBefore * 1.05);
    Line("  pool in use", Format("%.0f -> %.0f bytes", (double)memory.poolBefore, (double)memory.poolAfter),
         Format("%.3fx", memory.poolBefore ? (double)memory.poolAfter / memory.poolBefore : 0), "flat (<= 1.05x)",
         memory.poolAfter <= memory.poolBefore * 1.05);
}

void PrintManyFigures(const std::vector<ManyFigure>& many)
{
    const ManyFigure& one = many[0];
    double oneCpu = one.cpuSeconds / one.blocks;
    for (const ManyFigure& f : many) {
        std::string name = "dfuload --all, " + std::to_string(f.devices) + " device(s): machine time";
        Line(name.c_str(), Format("%.2f s", f.machineSeconds), Format("%.2fx one device", f.machineSeconds / one.machineSeconds),
             "<= 1.1x", f.machineSeconds <= 1.1 * one.machineSeconds);
        double perBlock = f.cpuSeconds / f.blocks;
        Line("  host CPU time per block", Format("%.1f us (real %.1f)", perBlock * 1e6, f.hostSeconds / f.blocks * 1e6),
             Format("%.2fx one device", perBlock / oneCpu), "<= 1.5x", perBlock <= 1.5 * oneCpu);
    }
}

int main(int argc, char** argv)
{
    std::vector<char*> rest{ argv[0] };
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--codes") && i + 1 < argc) g_codes = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--blocks") && i + 1 < argc) g_blocks = (unsigned)std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--micro")) g_microOnly = true;
        else rest.push_back(argv[i]);
    }
    int n = (int)rest.size();
    benchmark::Initialize(&n, rest.data());
    for (unsigned i = 0; i < kBlock; i++)
        g_data[i] = (uint8_t)(i * 7);

    RunFigures run;
    if (!MeasureOnOneMachine(run)) {
        std::printf("blocks timed: %llu\n", (unsigned long long)g_blocksTimed);
        return 0;
    }
    MeasureWholeRuns(run);
    std::printf("\n== figures (median of 5 repetitions; min, or CPU time, in brackets)\n");
    std::printf("  %-44s %-24s %-34s %-22s\n", "figure", "value", "ratio", "target");
    PrintBlockFigures(run.flash);
    PrintTraceFigures(run.turns);
    PrintMemoryFigures(run.memory);
    PrintManyFigures(run.many);
    std::fflush(stdout);
    return 0;
}
