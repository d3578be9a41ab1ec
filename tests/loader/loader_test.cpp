/*
 * dfuload end to end: each run boots a stand-in machine, plugs the simulated devices of --sim,
 * drives them through the driver from user mode, and takes the machine down again.  The devices
 * are looked at from the bus side after the command (SetSimObserver), so a test sees what really
 * reached the flash, not what the loader believes.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dfuload/dfufile.h"
#include "dfuload/loader.h"
#include "dfuload/simhost.h"
#include "dfudevice.h"
#include "platform/machine.h"
#include "filefaults.h"

using namespace dfuload;

namespace {

/* What the bus side saw of one device at the end of a run. */
struct DeviceSnapshot {
    // A full copy of the device's memory, so that it can still be compared after RunLoader has
    // returned and the simulated machine is gone.
    std::vector<uint8_t> memory;
    uint8_t state = 0, status = 0;
    hw::DfuMode mode = hw::DfuMode::Runtime;
    uint32_t downloads = 0, uploads = 0, detaches = 0, clears = 0, aborts = 0;
    uint32_t stalled = 0, early = 0, sequenceErrors = 0, manifestations = 0, reenumerations = 0;
    uint32_t configurations = 0;        /* SET_CONFIGURATION requests: one per open of the device */
};

// What one call of Run leaves for the checks. The exit code stays -1 until RunLoader returns, and
// devices stays empty when the command is refused before a machine comes up. A test that indexes
// devices therefore has to know that its command got that far.
struct RunResult {
    int exit = -1;
    std::string out, err;
    std::vector<DeviceSnapshot> devices;
    uint64_t machineMs = 0;             /* the machine's time when the command was done */
};

// A repeatable test image: the same seed gives the same bytes, and a shorter image is the start of
// a longer one. Each byte is bits 16 to 23 of a linear congruential step. The low bits would be
// poor data, since multiplier and addend are odd and bit 0 merely alternates. Bytes that hardly
// repeat make a lost or swapped block show up in the comparison.
std::vector<uint8_t> Pattern(size_t n, unsigned seed = 1)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

// A run whose exit code and message on stderr a row of a table names.
struct MessageCase {
    const char* label;
    std::vector<std::string> args;
    int exit;
    std::string message;
};

class Dfuload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. When it fails, the ASSERT ends SetUp and the test body
        // does not run.
        char pattern[] = "/tmp/dfuload-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The observer made by Run refers to a local variable of Run. Run takes it out again
        // itself on its normal way out; this covers a test that left Run in another way.
        SetSimObserver(nullptr);
        std::string command = "rm -rf '" + dir_ + "'";
        (void)system(command.c_str());
    }

    // Writes the bytes into the test's folder and returns the path, ready to stand in an argument
    // list. An existing file of that name is replaced, which the loops that reuse one name per
    // case count on. It uses EXPECT because a function that returns a value cannot contain an
    // ASSERT.
    std::string File(const char* name, const std::vector<uint8_t>& bytes)
    {
        std::string path = dir_ + "/" + name, error;
        EXPECT_TRUE(WriteWholeFile(path, bytes, &error)) << error;
        return path;
    }

    // Names a file in the test's folder without creating it: for outputs, and for inputs that are
    // meant to be missing.
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // Runs one command line in this process, as main would, and collects the exit code, both
    // output texts and the device snapshots. It makes no checks itself, so the caller decides
    // which exit code is right.
    RunResult Run(std::vector<std::string> args)
    {
        RunResult result;
        // Has to be set before RunLoader, which calls it while the devices and the machine still
        // exist. It captures result by reference and fills it in place, so it must not stay
        // registered once this function returns.
        SetSimObserver([&result](const std::vector<const hw::DfuDevice*>& devices) {
            // The snapshots keep the order of the --sim options: devices[0] belongs to the first
            // one.
            for (const hw::DfuDevice* d : devices) {
                DeviceSnapshot s;
                s.memory = d->Memory();
                s.state = d->State();
                s.status = d->Status();
                s.mode = d->Mode();
                s.downloads = d->RequestCount(DFU_DNLOAD);
                s.uploads = d->RequestCount(DFU_UPLOAD);
                s.detaches = d->RequestCount(DFU_DETACH);
                s.clears = d->RequestCount(DFU_CLRSTATUS);
                s.aborts = d->RequestCount(DFU_ABORT);
                // Stalls are added up over the DFU request codes. A test that expects none needs
                // one comparison, but the sum does not tell which request was refused.
                for (unsigned r = 0; r < DFU_REQUEST_COUNT; r++)
                    s.stalled += d->StalledCount((uint8_t)r);
                s.early = d->EarlyRequests();
                s.sequenceErrors = d->BlockSequenceErrors();
                s.manifestations = d->Manifestations();
                s.reenumerations = d->Reenumerations();
                s.configurations = d->StandardRequestCount(hw::kSetConfiguration);
                result.devices.push_back(s);
            }
            // Read here because the machine is taken down before RunLoader returns. It is
            // simulated time, which makes it usable for comparing the duration of two runs.
            result.machineMs = standin::Machine::Current().UptimeMs();
        });
        // The program name goes in first because argv[0] is not an argument. It has to be inserted
        // before the pointers below are taken: inserting moves the strings, and a c_str() taken
        // earlier would no longer be valid.
        args.insert(args.begin(), "dfuload");
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        char *outText = nullptr, *errText = nullptr;
        size_t outSize = 0, errSize = 0;
        FILE* out = open_memstream(&outText, &outSize);
        FILE* err = open_memstream(&errText, &errSize);
        result.exit = RunLoader((int)argv.size(), argv.data(), out, err, false);
        // A memory stream sets its pointer and size reliably only when it is flushed or closed.
        // Both streams are closed before the texts are copied, and the buffers then belong to the
        // caller, who frees them.
        fclose(out);
        fclose(err);
        result.out.assign(outText, outSize);
        result.err.assign(errText, errSize);
        free(outText);
        free(errText);
        SetSimObserver(nullptr);
        return result;
    }

    // Runs a row's command and checks its exit code and message.
    RunResult RunExpectingMessage(const MessageCase& c);

    std::string dir_;
};

/* The names in a folder, sorted, without "." and "..". */
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A macro and not a function, so that a failure is reported at the line of the test that made the
// check. The arguments appear more than once in the expansion and should have no side effects.
#define EXPECT_CONTAINS(text, part) EXPECT_TRUE(Contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)

RunResult Dfuload::RunExpectingMessage(const MessageCase& c)
{
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_CONTAINS(r.err, c.message);
    return r;
}

/* The device's memory starts with the image, and the DFU exchange kept to the rules the device
 * checks: no request in a busy state before its poll time, blocks numbered in sequence. */
void ExpectFlashed(const DeviceSnapshot& d, const std::vector<uint8_t>& image)
{
    // std::equal reads as many bytes from the device's memory as the image has, so the size has to
    // be settled first. The ASSERT leaves just this helper; the calling test goes on. Bytes behind
    // the image are not looked at.
    ASSERT_GE(d.memory.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), d.memory.begin())) << "flash differs from the image";
    EXPECT_EQ(d.early, 0u) << "a request came before bwPollTimeout had passed";
    EXPECT_EQ(d.sequenceErrors, 0u);
    // Zero stalls makes this helper fit for undisturbed downloads alone. A device with an injected
    // stall fails here even if its flash is right.
    EXPECT_EQ(d.stalled, 0u);
    EXPECT_GE(d.manifestations, 1u);
}

} // namespace

// Block arithmetic at its edges. 5000 bytes in blocks of 1024 are four full blocks and one of 904;
// 1234 bytes with -t 100 are twelve full blocks and one of 34; 8192 bytes in blocks of 512 are
// sixteen full blocks that end exactly at the end of the memory.
TEST_F(Dfuload, DownloadAndVerifyAcrossTransferAndImageSizes)
{
    struct Case {
        const char* label;
        const char* sim;
        const char* blockSize;      /* -t, or "" for the device's own */
        size_t imageSize;
    };
    // The attrs values are the hexadecimal attribute bits of the DFU functional descriptor: 3
    // allows download and upload but lacks the manifestation-tolerant bit, and 0f adds that bit
    // and the one for a device that detaches by itself.
    const Case cases[] = {
        { "one byte", "mode=dfu", "", 1 },
        { "not a multiple of the block", "mode=dfu,transfer=1024", "", 5000 },
        { "smaller block than the device's", "mode=dfu,transfer=1024", "100", 1234 },
        { "exactly the memory", "mode=dfu,flash=8K,transfer=512", "", 8192 },
        { "largest block", "mode=dfu,transfer=4096,flash=32K", "", 20000 },
        { "device larger than the driver's block", "mode=dfu,layout=big-transfer,flash=32K", "", 10000 },
        { "not manifestation tolerant", "mode=dfu,attrs=3", "", 3000 },
        { "runtime device, port cycled", "mode=runtime", "", 4000 },
        { "runtime device that detaches itself", "mode=runtime,attrs=0f", "", 4000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Seeding with the size gives the cases different contents, so bytes of another case's
        // image would not pass for the right ones.
        std::vector<uint8_t> image = Pattern(c.imageSize, (unsigned)c.imageSize);
        std::vector<std::string> args = { "--sim", c.sim, "download", File("fw.bin", image), "--verify" };
        if (*c.blockSize)
            args.insert(args.end(), { "-t", c.blockSize });
        RunResult r = Run(args);
        EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
        EXPECT_CONTAINS(r.out, "Downloaded " + std::to_string(c.imageSize) + " bytes");
        EXPECT_CONTAINS(r.out, "Verified");
        ASSERT_EQ(r.devices.size(), 1u);
        ExpectFlashed(r.devices[0], image);
    }
}

TEST_F(Dfuload, RuntimeDeviceIsDetachedAndFollowedToDfuMode)
{
    std::vector<uint8_t> image = Pattern(3000);
    // No attrs are given, so the device does not announce that it detaches by itself. The loader
    // has to send DFU_DETACH and then cycle the port within the 250 ms window, which the three
    // messages below show in that order of events.
    RunResult r = Run({ "--sim", "mode=runtime,detach=250", "download", File("fw.bin", image) });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_CONTAINS(r.out, "is in runtime mode: detaching (wDetachTimeOut 250 ms)");
    EXPECT_CONTAINS(r.out, "will not detach by itself: cycling its port");
    EXPECT_CONTAINS(r.out, "is in DFU mode at");
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].detaches, 1u);
    ExpectFlashed(r.devices[0], image);

    /* A device whose detach window closes before the reset comes back as the application. */
    r = Run({ "--sim", "mode=runtime,detach=0", "download", File("fw.bin", image) });
    EXPECT_EQ(r.exit, ExitDeviceFailed) << r.out << r.err;
    EXPECT_CONTAINS(r.err, "came back in runtime mode, not in DFU mode, within 5000 ms");
    // The device is still running its application, where a block has no meaning. The loader must
    // give up on the mode it finds and not try a download anyway.
    EXPECT_EQ(r.devices[0].downloads, 0u);

    /* A device that detaches by itself gets no port cycle. */
    r = Run({ "--sim", "mode=runtime,attrs=0f", "detach" });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "cycling its port")) << r.out;
    EXPECT_EQ(r.devices[0].mode, hw::DfuMode::Dfu);
}

TEST_F(Dfuload, ImageLargerThanTheMemoryReportsTheDeviceErrorAndClearsIt)
{
    RunResult r = Run({ "--sim", "mode=dfu,flash=4K,transfer=1024", "download", File("big.bin", Pattern(5000)) });
    EXPECT_EQ(r.exit, ExitDeviceFailed);
    EXPECT_CONTAINS(r.err, "DFU_DNLOAD of block 4");
    EXPECT_CONTAINS(r.err, "errADDRESS");
    EXPECT_CONTAINS(r.err, "dfuERROR");
    EXPECT_CONTAINS(r.err, "DFU_CLRSTATUS returned it to dfuIDLE; the device's memory ends before byte 5000 of the "
                           "5000-byte image: the image is larger than the device takes");
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].state, DFU_STATE_DFU_IDLE);
    EXPECT_EQ(r.devices[0].clears, 1u);
}

TEST_F(Dfuload, StallMidDownloadIsReportedAndTheDeviceRecovered)
{
    /* In DFU mode the requests are GETSTATUS (preparation), then for each block DNLOAD and two
     * GETSTATUS (dfuDNBUSY, then dfuDNLOAD-IDLE): the 8th is the DNLOAD of block 2. */
    RunResult r = Run({ "--sim", "mode=dfu,stall-at=8", "download", File("fw.bin", Pattern(6000)) });
    EXPECT_EQ(r.exit, ExitDeviceFailed);
    EXPECT_CONTAINS(r.err, "DFU_DNLOAD of block 2 failed: the device refused it (it stalled the request)");
    EXPECT_CONTAINS(r.err, "the device reports status errSTALLEDPKT");
    EXPECT_CONTAINS(r.err, "state dfuERROR");
    EXPECT_CONTAINS(r.err, "DFU_CLRSTATUS returned it to dfuIDLE");
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].state, DFU_STATE_DFU_IDLE) << "left in " << (int)r.devices[0].state;
    EXPECT_EQ(r.devices[0].clears, 1u);
}

/* A request the bus fails without a stall (the device stopped answering on the wire) is not
 * put down to the device: the device's own status, asked afterwards, shows it did not refuse. */
TEST_F(Dfuload, WireFailureIsNamedAsTheBusNotTheDevice)
{
    RunResult r = Run({ "--sim", "mode=dfu,fail-at=8", "download", File("fw.bin", Pattern(6000)) });
    EXPECT_EQ(r.exit, ExitDeviceFailed);
    EXPECT_CONTAINS(r.err, "DFU_DNLOAD of block 2 failed: the bus or the driver failed it (Win32 error 31, "
                           "ERROR_GEN_FAILURE; the device did not stall it)");
    EXPECT_FALSE(Contains(r.err, "stalled the request")) << r.err;
    EXPECT_CONTAINS(r.err, "the device reports status OK");
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].state, DFU_STATE_DFU_IDLE) << "left in " << (int)r.devices[0].state;
}

/* Blocks longer than the device takes end in its stall, and the message names -t. */
TEST_F(Dfuload, BlockSizeAboveTheDevicesIsNamedInTheFailure)
{
    RunResult r = Run({ "--sim", "mode=dfu,transfer=512", "-t", "1024", "download", File("fw.bin", Pattern(3000)) });
    EXPECT_EQ(r.exit, ExitDeviceFailed);
    EXPECT_CONTAINS(r.err, "DFU_DNLOAD of block 0 failed: the device refused it (it stalled the request)");
    EXPECT_CONTAINS(r.err, "; -t 1024 is more than the device's wTransferSize of 512 bytes: leave -t out, or give at "
                           "most 512");
}

/* list shows what it can and exits 1 when a device could not be read. */
TEST_F(Dfuload, ListFailsWhenADeviceCannotBeRead)
{
    RunResult r = Run({ "--sim", "mode=dfu", "--sim", "layout=no-dfu", "list" });
    EXPECT_EQ(r.exit, ExitDeviceFailed) << r.out << r.err;
    EXPECT_CONTAINS(r.out, "6666:D0F1  dfu");
    EXPECT_CONTAINS(r.out, "(cannot be read: the device's configuration has no DFU interface)");
    EXPECT_EQ(Run({ "--sim", "mode=dfu", "list" }).exit, ExitOk);
}

TEST_F(Dfuload, HungRequestEndsWithTheTimeout)
{
    /* The 10th request is the GETSTATUS that would find block 2 done; the device never answers. */
    RunResult r = Run({ "--sim", "mode=dfu,hang-at=10", "--timeout", "10", "download", File("fw.bin", Pattern(6000)) });
    EXPECT_EQ(r.exit, ExitDeviceFailed);
    EXPECT_CONTAINS(r.err, "DFU_DNLOAD of block 2: DFU_GETSTATUS failed: the device did not answer within 1.1 s "
                           "(the request time-out); the driver cancelled the request");
    // DFU_ABORT and not DFU_CLRSTATUS, unlike after a stall: a missing answer does not put the
    // device into dfuERROR, so what has to be ended is an open download.
    EXPECT_CONTAINS(r.err, "DFU_ABORT returned it to dfuIDLE");
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].state, DFU_STATE_DFU_IDLE) << "left in " << (int)r.devices[0].state;
}

TEST_F(Dfuload, RefusalsBeforeAnythingIsSent)
{
    std::vector<uint8_t> damaged = WithSuffix(Pattern(2000), 0x6666, 0xFFFF, 0xFFFF);
    damaged[100] ^= 1;
    const MessageCase cases[] = {
        { "missing file", { "download", Path("none.bin") }, ExitUsage, "cannot open" },
        { "empty file", { "download", File("empty.bin", {}) }, ExitUsage, "is empty" },
        { "damaged suffix", { "download", File("bad.dfu", damaged) }, ExitUsage, "CRC mismatch" },
        { "file for another vendor", { "--sim", "mode=dfu", "download",
          File("other.dfu", WithSuffix(Pattern(2000), 0x1234, 0xFFFF, 0xFFFF)) }, ExitUsage, "not for this device" },
        { "file for another product", { "--sim", "mode=dfu", "download",
          File("prod.dfu", WithSuffix(Pattern(2000), 0x6666, 0x0001, 0xFFFF)) }, ExitUsage, "not for this device" },
        { "bad --sim", { "--sim", "flash=lots", "status" }, ExitUsage, "flash" },
        { "capture in a missing folder", { "--capture", Path("none/usb.pcap"), "status" }, ExitUsage,
          "--capture: cannot write " + Path("none/usb.pcap") + ": cannot create a file in its folder" },
        { "usage", { "download" }, ExitUsage, "download needs a FILE" },
        { "driver file that is no driver", { "--driver", File("bad.sys", Pattern(600)), "status" }, ExitUsage,
          "the file cannot be loaded: it is not an executable image" },
        { "no matching device", { "-d", "1234:5678", "status" }, ExitNoDevice, "no DFU device matches -d 1234:5678" },
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.label);
        RunResult r = RunExpectingMessage(c);
        for (const DeviceSnapshot& d : r.devices)
            EXPECT_EQ(d.downloads, 0u) << "a block was sent";
    }
}

TEST_F(Dfuload, SeveralDevicesArePickedOrFlashedInTurn)
{
    std::vector<uint8_t> image = Pattern(2500);
    std::string fw = File("fw.bin", image);
    const std::vector<std::string> two = { "--sim", "mode=dfu,serial=AAA", "--sim", "mode=dfu,serial=BBB" };
    // Puts the two --sim options in front of the given arguments. It works on a copy, so the list
    // of devices is the same for each run.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = two;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };

    RunResult r = Run(with({ "list" }));
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    EXPECT_CONTAINS(r.out, "serial AAA");
    EXPECT_CONTAINS(r.out, "serial BBB");
    // Kept as a copy because r is overwritten by the next runs, while the path shown here is
    // needed further down.
    const std::string listed = r.out;

    r = Run(with({ "download", fw }));
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "2 DFU devices match");
    EXPECT_CONTAINS(r.err, "--all");

    r = Run(with({ "--serial", "BBB", "download", fw }));
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].downloads, 0u);
    ExpectFlashed(r.devices[1], image);

    /* By vendor and product: a device that differs only in its product ID. */
    r = Run({ "--sim", "mode=dfu,serial=AAA", "--sim", "mode=dfu,serial=BBB,dfupid=1234", "-d", "6666:1234",
              "download", fw });
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].downloads, 0u);
    ExpectFlashed(r.devices[1], image);

    /* By path: the one 'list' shows for the first device. */
    std::string first = listed.substr(0, listed.find("  "));
    r = Run(with({ "--path", first, "list" }));
    EXPECT_EQ(r.exit, ExitOk) << r.err;
    EXPECT_CONTAINS(r.out, "serial AAA");
    EXPECT_FALSE(Contains(r.out, "serial BBB")) << r.out;

    r = Run(with({ "--all", "download", fw }));
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    ASSERT_EQ(r.devices.size(), 2u);
    ExpectFlashed(r.devices[0], image);
    ExpectFlashed(r.devices[1], image);
}

TEST_F(Dfuload, UploadReadsTheImageUntilAShortBlock)
{
    // 3000 bytes in blocks of 1024 come as 1024, 1024 and 952. The third block is shorter than the
    // transfer size and ends the upload, hence the three blocks in the message.
    RunResult r = Run({ "--sim", "mode=dfu,image=3000,transfer=1024", "upload", Path("up.bin") });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(Path("up.bin"), &got, &error)) << error;
    ASSERT_EQ(got.size(), 3000u);
    // The expected byte is computed from its offset, so a block that was lost, doubled or written
    // at the wrong place fails at the first byte it affects.
    for (uint32_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], hw::DfuImagePatternByte(i)) << "byte " << i;
    EXPECT_CONTAINS(r.out, "Uploaded 3000 bytes in 3 blocks");
}

TEST_F(Dfuload, TraceDebuggerAndCaptureFiles)
{
    RunResult r = Run({ "--sim", "mode=dfu", "--trace", Path("trace.txt"), "--debugger", Path("kd.txt"),
                        "--capture", Path("usb.pcap"), "status" });
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    EXPECT_CONTAINS(r.out, "dfuIDLE");
    std::vector<uint8_t> trace, kd;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(Path("trace.txt"), &trace, &error)) << error;
    ASSERT_TRUE(ReadWholeFile(Path("kd.txt"), &kd, &error)) << error;
    std::string traceText(trace.begin(), trace.end()), kdText(kd.begin(), kd.end());
    EXPECT_CONTAINS(traceText, "Usb checked: DebugPrint logging started\n");
    /* YYYY-MM-DD HH:MM:SS.mmm at the start of every line. */
    size_t lines = 0;
    // Each round starts just behind a newline, and the loop ends when the step over the last
    // newline reaches the end of the text. An empty trace gives no rounds, which the check on the
    // number of lines afterwards catches.
    for (size_t at = 0; at < traceText.size(); at = traceText.find('\n', at) + 1, lines++) {
        std::string stamp = traceText.substr(at, 24);
        // The stamp has 23 characters, and the 24th is the space behind it. The length is asserted
        // first because the next check indexes up to position 23. That check looks at the
        // separators, not at the digits.
        ASSERT_EQ(stamp.size(), 24u);
        EXPECT_TRUE(stamp[4] == '-' && stamp[7] == '-' && stamp[10] == ' ' && stamp[13] == ':' &&
                    stamp[16] == ':' && stamp[19] == '.' && stamp[23] == ' ') << stamp;
    }
    EXPECT_GT(lines, 2u);
    EXPECT_CONTAINS(kdText, "IOCTL_DFU_GETSTATUS");
    /* The capture is the bus's to check (tests/usb); here only that the run wrote it. */
    std::vector<uint8_t> capture;
    ASSERT_TRUE(ReadWholeFile(Path("usb.pcap"), &capture, &error)) << error;
    // Also guarantees that the four bytes compared next exist.
    ASSERT_GT(capture.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(capture.begin(), capture.begin() + 4), (std::vector<uint8_t>{ 0xD4, 0xC3, 0xB2, 0xA1 }));
}

TEST_F(Dfuload, DriverFileRunsTheCommand)
{
    // The driver file is a product of a separate build. Without it the test is skipped and not
    // failed, so the remaining tests can run on a machine that has not built it.
    if (access(DFU_DRIVER_FILE, R_OK) != 0)
        GTEST_SKIP() << "no " << DFU_DRIVER_FILE << " (./run windows builds it)";
    std::vector<uint8_t> image = Pattern(3000);
    // Here --verify stands before the command, elsewhere behind the file name; the loader takes
    // options in both places.
    RunResult r = Run({ "--driver", DFU_DRIVER_FILE, "--sim", "mode=dfu", "--verify", "download",
                        File("fw.bin", image) });
    EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
    ASSERT_EQ(r.devices.size(), 1u);
    ExpectFlashed(r.devices[0], image);
}

/* The part of JSON Schema that the events' schema uses: type, const, enum, properties,
 * required, additionalProperties false, oneOf.  Empty when value matches. */
std::string SchemaMismatch(const nlohmann::json& value, const nlohmann::json& schema)
{
    if (schema.contains("oneOf")) {
        unsigned matches = 0;
        for (const nlohmann::json& branch : schema["oneOf"])
            matches += SchemaMismatch(value, branch).empty();
        return matches == 1 ? "" : "matches " + std::to_string(matches) + " of the event kinds";
    }
    if (schema.contains("const") && value != schema["const"])
        return "is not " + schema["const"].dump();
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
        return "is none of " + schema["enum"].dump();
    if (schema.contains("type")) {
        const std::string type = schema["type"];
        bool fits = (type == "object" && value.is_object()) || (type == "string" && value.is_string()) ||
                    (type == "integer" && value.is_number_integer()) || (type == "boolean" && value.is_boolean());
        if (!fits)
            return "is not of type " + type;
    }
    if (!value.is_object())
        return "";
    for (const std::string& name : schema.value("required", std::vector<std::string>{}))
        if (!value.contains(name))
            return "lacks " + name;
    for (const auto& [name, field] : value.items()) {
        if (!schema.contains("properties"))
            break;
        if (!schema["properties"].contains(name))
            return "has " + name + ", which its kind has not";
        std::string inner = SchemaMismatch(field, schema["properties"][name]);
        if (!inner.empty())
            return name + " " + inner;
    }
    return "";
}

nlohmann::json EventsSchema()
{
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/loader/"));
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ReadWholeFile(root + "/tools/dfuload/json-events.schema.json", &bytes, &error)) << error;
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

/* --json is JSON Lines: every line of every command, failing or not, is one event of a kind the
 * schema kept in the repository describes, and a field has one type in every kind it is in. */
TEST_F(Dfuload, JsonEventsFollowTheSchema)
{
    const nlohmann::json schema = EventsSchema();
    ASSERT_FALSE(schema.is_discarded());
    std::map<std::string, std::string> types;
    for (const nlohmann::json& kind : schema["oneOf"])
        for (const auto& [name, field] : kind["properties"].items()) {
            std::string type = field.contains("type") ? field["type"].get<std::string>() : "";
            if (type.empty())
                continue;
            auto [at, fresh] = types.emplace(name, type);
            EXPECT_EQ(at->second, type) << name << " has two types";
        }

    const std::string fw = File("fw.bin", Pattern(3000));
    File("suffixed.dfu", WithSuffix(Pattern(100), 0x6666, 0xFFFF, 0xFFFF));
    const std::vector<std::vector<std::string>> runs = {
        { "--sim", "mode=dfu", "--sim", "layout=no-dfu", "list" },
        { "--sim", "mode=dfu", "info" },
        { "--sim", "mode=dfu", "status" },
        { "--sim", "mode=dfu,image=2000", "upload", Path("up.bin") },
        { "--sim", "mode=dfu", "upload", Path("empty.bin") },
        { "--verify", "-R", "download", fw },
        { "--sim", "mode=dfu,stall-at=5", "download", fw },
        { "--sim", "mode=dfu", "--sim", "mode=dfu,stall-at=5", "--all", "download", fw },
        { "suffix", Path("suffixed.dfu") },
        { "download" },
    };
    std::set<std::string> seen;
    for (const std::vector<std::string>& args : runs) {
        std::vector<std::string> withJson = args;
        withJson.push_back("--json");
        RunResult r = Run(withJson);
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.err, "") << "stderr stays silent with --json";
        std::istringstream lines(r.out);
        std::string last;
        for (std::string line; std::getline(lines, line); last = line) {
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(event.is_discarded()) << line;
            EXPECT_EQ(SchemaMismatch(event, schema), "") << line;
            seen.insert(event.value("event", ""));
        }
        EXPECT_EQ(nlohmann::json::parse(last, nullptr, false).value("exit_code", -1), r.exit) << last;
    }
    for (const char* kind : { "device", "info", "status", "message", "warning", "error", "start", "progress",
                              "done", "device_result", "suffix", "result" })
        EXPECT_EQ(seen.count(kind), 1u) << "no run shows a " << kind << " event";
}

TEST_F(Dfuload, SmallCommandsSendOnlyWhatTheStateAllows)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exit;
        const char* message;
        // The exact numbers of these requests the device may have seen. Zero matters as much as
        // one: most cases are about a request that must not be sent.
        uint32_t clears, aborts, detaches;
    };
    const Case cases[] = {
        { "status in runtime mode", { "status" }, ExitOk, "status OK, state appIDLE", 0, 0, 0 },
        { "info", { "info" }, ExitOk, "wTransferSize   1024 bytes", 0, 0, 0 },
        /* Not possible in the device's state: a usage error, not the device's failure. */
        { "clear in runtime mode", { "clear" }, ExitUsage, "clear applies in DFU mode", 0, 0, 0 },
        { "abort in runtime mode", { "abort" }, ExitUsage, "abort applies in DFU mode", 0, 0, 0 },
        { "download to a device that takes none", { "--sim", "mode=dfu,attrs=02", "download", "FW" }, ExitUsage,
          "does not accept downloads", 0, 0, 0 },
        { "upload from a device that gives none", { "--sim", "mode=dfu,attrs=01", "upload", "UP" }, ExitUsage,
          "does not allow uploads", 0, 0, 0 },
        { "clear with nothing to clear", { "--sim", "mode=dfu", "clear" }, ExitOk, "nothing to clear", 0, 0, 0 },
        { "abort in dfuIDLE", { "--sim", "mode=dfu", "abort" }, ExitOk, "state dfuIDLE", 0, 1, 0 },
        { "detach in DFU mode", { "--sim", "mode=dfu", "detach" }, ExitOk, "already in DFU mode", 0, 0, 0 },
        { "reset", { "reset" }, ExitOk, "it is back as 6666:D0F0 serial SIM0001 in runtime mode", 0, 0, 0 },
    };
    const std::string fw = File("fw.bin", Pattern(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = c.args;
        // FW and UP in the table stand for paths in the test's folder. An argument is replaced
        // only if it is equal to the placeholder as a whole.
        std::replace(args.begin(), args.end(), std::string("FW"), fw);
        std::replace(args.begin(), args.end(), std::string("UP"), Path("up.bin"));
        RunResult r = Run(args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_CONTAINS(r.out + r.err, c.message);
        // Cases without --sim get one default device in runtime mode. Even the refused commands
        // bring the machine up, because the device's mode or attributes decide the answer.
        ASSERT_EQ(r.devices.size(), 1u);
        EXPECT_EQ(r.devices[0].downloads + r.devices[0].uploads, 0u) << "a transfer was started";
        EXPECT_EQ(r.devices[0].clears, c.clears);
        EXPECT_EQ(r.devices[0].aborts, c.aborts);
        EXPECT_EQ(r.devices[0].detaches, c.detaches);
        // The messages alone would not prove this: a loader could send the request, have it
        // stalled and then print the same refusal.
        EXPECT_EQ(r.devices[0].stalled, 0u) << "a request the state does not allow was sent";
    }
}

TEST_F(Dfuload, SuffixCommandAddsShowsAndRemoves)
{
    std::vector<uint8_t> firmware = Pattern(700);
    std::string path = File("fw.bin", firmware);
    std::vector<uint8_t> bytes;
    std::string error;

    RunResult r = Run({ "suffix", path });
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "has no DFU suffix");

    // The IDs are read as hexadecimal. No product is given, so the suffix gets 0xFFFF, which
    // stands for any product.
    r = Run({ "suffix", path, "--add", "--vid", "6666", "--device", "0102" });
    ASSERT_EQ(r.exit, ExitOk) << r.err;
    ASSERT_TRUE(ReadWholeFile(path, &bytes, &error)) << error;
    EXPECT_EQ(bytes, WithSuffix(firmware, 0x6666, 0xFFFF, 0x0102));

    r = Run({ "suffix", path });
    EXPECT_EQ(r.exit, ExitOk) << r.err;
    EXPECT_CONTAINS(r.out, "700 bytes of firmware and a DFU suffix");
    EXPECT_CONTAINS(r.out, "idVendor  0x6666\n");
    EXPECT_CONTAINS(r.out, "idProduct 0xFFFF (any)");
    EXPECT_CONTAINS(r.out, "(correct)");

    r = Run({ "suffix", path, "--add" });
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "already ends in a DFU suffix");

    /* A suffix whose CRC no longer fits is shown as bad and can still be stripped. */
    bytes[10] ^= 0xFF;
    ASSERT_TRUE(WriteWholeFile(path, bytes, &error)) << error;
    r = Run({ "suffix", path });
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "CRC mismatch");
    r = Run({ "suffix", path, "--remove" });
    EXPECT_EQ(r.exit, ExitOk) << r.err;
    ASSERT_TRUE(ReadWholeFile(path, &bytes, &error)) << error;
    // Only the size can be compared: the byte changed above is still changed in the stripped file.
    EXPECT_EQ(bytes.size(), firmware.size());

    r = Run({ "suffix", path, "--remove" });
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "has no DFU suffix");
}

/* An upload never replaces a file unless asked, finds out that it can write before it touches
 * the device, and a write that fails halfway leaves the original as it was. */
TEST_F(Dfuload, UploadKeepsExistingFilesAndChecksTheFolderFirst)
{
    const std::vector<uint8_t> original = { 'k', 'e', 'e', 'p' };
    // A regular file that the second case uses as if it were a folder. This refuses a new file for
    // root too, whom folder permissions would not stop.
    File("plain", {});
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exit;
        const char* message;
        bool deviceTouched;
    };
    const Case cases[] = {
        { .label = "existing file", .args = { "upload", File("up.bin", original) }, .exit = ExitUsage,
          .message = "up.bin exists: nothing was read (--force replaces it)", .deviceTouched = false },
        { .label = "folder that takes no file", .args = { "upload", Path("plain") + "/up.bin" }, .exit = ExitUsage,
          .message = "plain/up.bin: cannot create a file in its folder: Not a directory", .deviceTouched = false },
        { .label = "--force", .args = { "upload", "--force", File("forced.bin", original) }, .exit = ExitOk,
          .message = "Wrote 3000 bytes to", .deviceTouched = true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // No mode is given, so the device starts in runtime mode and an upload has to detach it
        // first. That is why a detach counts as touching the device as much as an upload does.
        std::vector<std::string> args = { "--sim", "image=3000" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Run(args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_CONTAINS(r.out + r.err, c.message);
        // The sum is compared with zero first, then the result with the expected flag. A command
        // refused before the machine is up leaves no device, and the loop body does not run.
        for (const DeviceSnapshot& d : r.devices)
            EXPECT_EQ(d.detaches + d.uploads > 0, c.deviceTouched);
    }
    std::vector<uint8_t> kept, forced;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(Path("up.bin"), &kept, &error)) << error;
    EXPECT_EQ(kept, original);
    ASSERT_TRUE(ReadWholeFile(Path("forced.bin"), &forced, &error)) << error;
    EXPECT_EQ(forced.size(), 3000u);
}

TEST_F(Dfuload, FullDiskLeavesEveryWrittenFileIntact)
{
    const std::vector<uint8_t> raw = Pattern(2000), suffixed = WithSuffix(Pattern(2000), 0x6666, 0xFFFF, 0xFFFF);
    struct Case {
        const char* label;
        const std::vector<uint8_t>& original;
        std::vector<std::string> args;      /* FILE stands for the file's path */
    };
    const Case cases[] = {
        { "upload --force", raw, { "--sim", "mode=dfu,image=3000", "upload", "--force", "FILE" } },
        { "suffix --add", raw, { "suffix", "FILE", "--add" } },
        { "suffix --remove", suffixed, { "suffix", "FILE", "--remove" } },
        { "--trace --force", raw, { "--sim", "mode=dfu", "--trace", "FILE", "--force", "status" } },
        { "--capture --force", raw, { "--sim", "mode=dfu", "--capture", "FILE", "--force", "status" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = File("fw.bin", c.original);
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("FILE"), path);
        /* Smaller than any version of the file: the write fails whatever it writes.  The loader
         * itself keeps the limit's signal from killing it. */
        ChildOutcome outcome = WithFileSizeLimit(1000, [&](std::string* text) {
            signal(SIGXFSZ, SIG_DFL);
            RunResult r = Run(args);
            *text = r.out + r.err;
            return r.exit;
        });
        EXPECT_EQ(outcome.code, ExitDeviceFailed) << outcome.text;
        EXPECT_CONTAINS(outcome.text, "cannot write " + path + ": File too large (" + path + " is as it was)");
        EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{ "fw.bin" }) << "a temporary file was left";
        std::vector<uint8_t> after;
        std::string error;
        ASSERT_TRUE(ReadWholeFile(path, &after, &error)) << error;
        EXPECT_EQ(after, c.original);
    }
}

/* Every file a run writes keeps an existing file unless --force is given; with it the file is
 * replaced whole, through a symbolic link, with its mode kept. */
TEST_F(Dfuload, RunFilesKeepExistingFilesUnlessForced)
{
    const std::vector<uint8_t> original = { 'k', 'e', 'e', 'p' };
    for (const char* option : { "--trace", "--debugger", "--capture" }) {
        SCOPED_TRACE(option);
        std::string path = File("out", original);
        RunResult r = Run({ "--sim", "mode=dfu", option, path, "status" });
        EXPECT_EQ(r.exit, ExitUsage) << r.out << r.err;
        EXPECT_CONTAINS(r.err, path + " exists: nothing was done (--force replaces it)");
        EXPECT_TRUE(r.devices.empty()) << "the machine came up";
        std::vector<uint8_t> after;
        std::string error;
        ASSERT_TRUE(ReadWholeFile(path, &after, &error)) << error;
        EXPECT_EQ(after, original);

        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_EQ(symlink("out", Path("link").c_str()), 0);
        r = Run({ "--sim", "mode=dfu", option, Path("link"), "--force", "status" });
        EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
        struct stat link, file;
        ASSERT_EQ(lstat(Path("link").c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced by a file";
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, 0640u);
        EXPECT_GT(file.st_size, 4);
        EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{ "link", "out" }));
        unlink(Path("link").c_str());
    }

    /* A device is written as it is; one that takes nothing is an error. */
    RunResult r = Run({ "--sim", "mode=dfu", "--capture", "/dev/full", "status" });
    EXPECT_EQ(r.exit, ExitDeviceFailed) << r.out << r.err;
    EXPECT_CONTAINS(r.err, "--capture: cannot write /dev/full: No space left on device");
    r = Run({ "--sim", "mode=dfu", "--trace", "/dev/null", "status" });
    EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
}

/* What the loader will not do: plug more devices than a hub has ports, or wait longer for one
 * poll than the limit (the device's bwPollTimeout is named, and the option that raises it). */
TEST_F(Dfuload, LimitsSayWhatToChange)
{
    const std::string fw = File("fw.bin", Pattern(3000));
    std::vector<std::string> many;
    for (int i = 0; i < 128; i++)
        many.insert(many.end(), { "--sim", "mode=dfu" });
    many.push_back("list");
    const MessageCase cases[] = {
        { "more devices than ports", many, ExitUsage, "128 --sim devices, but the machine's hub has 127 ports" },
        { "poll beyond the limit", { "--sim", "mode=dfu,poll=70000", "download", fw }, ExitDeviceFailed,
          "DFU_DNLOAD of block 0: the device asks for a bwPollTimeout of 70020 ms in dfuDNBUSY before the next "
          "DFU_GETSTATUS, more than the 60 s the loader waits for one (--poll-limit SECONDS raises it); the device "
          "is left in dfuDNBUSY" },
        { "manifestation beyond a lower limit", { "--sim", "mode=dfu,manifest=5000", "--poll-limit", "4", "download", fw },
          ExitDeviceFailed, "manifestation: the device asks for a bwPollTimeout of 5000 ms in dfuMANIFEST" },
        { "limit raised", { "--sim", "mode=dfu,poll=70000", "--poll-limit", "71", "download", fw }, ExitOk, "" },
        { "limit out of range", { "--poll-limit", "0", "status" }, ExitUsage, "--poll-limit: the limit is 1 to 16778 seconds" },
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.label);
        RunExpectingMessage(c);
    }
}

/* Ctrl-C (or a SIGTERM) in the middle of a download, on the machine's real-time clock: the
 * loader ends the exchange at the next block, says where it stopped and where the device is,
 * and leaves its files complete and no temporary file.  The signal is sent once the child has
 * reported a quarter of the download, of which three quarters (seconds) remain. */
TEST_F(Dfuload, InterruptedDownloadEndsTheExchangeAndKeepsTheFiles)
{
    const std::string fw = File("fw.bin", Pattern(20 * 1024)), capture = Path("usb.pcap"), trace = Path("trace.txt");
    const struct {
        int number;
        const char* name;
    } signals[] = { { SIGINT, "SIGINT" }, { SIGTERM, "SIGTERM" } };
    for (const auto& sig : signals) {
        SCOPED_TRACE(sig.name);
        unlink(capture.c_str());
        unlink(trace.c_str());
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            FILE* lines = fdopen(pipeFds[1], "w");
            const char* argv[] = { "dfuload", "--realtime", "--sim", "mode=dfu,poll=200", "--capture", capture.c_str(),
                                   "--trace", trace.c_str(), "download", fw.c_str() };
            _exit(RunLoader(sizeof argv / sizeof *argv, argv, lines, lines, false));
        }
        ASSERT_GT(child, 0);
        close(pipeFds[1]);
        std::string text;
        char buffer[512];
        bool signalled = false;
        for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, (size_t)got);
            if (!signalled && Contains(text, "download  25%")) {
                kill(child, sig.number);
                signalled = true;
            }
        }
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), ExitInterrupted) << text;
        EXPECT_CONTAINS(text, std::string("interrupted (") + sig.name + ") during the download, after ");
        EXPECT_CONTAINS(text, "state dfuDNLOAD-IDLE; DFU_ABORT returned it to dfuIDLE; the firmware in the device is "
                              "incomplete until a download completes");
        EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{ "fw.bin", "trace.txt", "usb.pcap" }));
        std::vector<uint8_t> traceBytes;
        std::string error;
        ASSERT_TRUE(ReadWholeFile(trace, &traceBytes, &error)) << error;
        EXPECT_CONTAINS(std::string(traceBytes.begin(), traceBytes.end()), "DebugPrint logging ended\n");
        if (system("command -v tshark >/dev/null 2>&1") == 0) {
            std::string read = "tshark -r '" + capture +
                               "' -Y 'usb.setup.bRequest == 6 && usb.bmRequestType == 0x21' 2>/dev/null | grep -c .";
            FILE* p = popen(read.c_str(), "r");
            ASSERT_NE(p, nullptr);
            int packets = 0;
            EXPECT_EQ(fscanf(p, "%d", &packets), 1);
            EXPECT_EQ(pclose(p), 0) << "tshark cannot read the capture";
            EXPECT_GE(packets, 1) << "the DFU_ABORT is not in the capture";
        }
    }
}

/* With state=FILE the simulated device keeps its memory and its mode between runs, as a device
 * left plugged in does; without it each run's device is new, and an empty upload says so. */
TEST_F(Dfuload, SimulatedDeviceKeepsItsMemoryInItsStateFile)
{
    const std::vector<uint8_t> image = Pattern(3000);
    const std::string state = "state=" + Path("dev.state");
    RunResult r = Run({ "--sim", state, "-D", File("fw.bin", image) });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    r = Run({ "--sim", state, "-U", Path("back.bin") });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "detaching")) << "the device was kept in DFU mode:\n" << r.out;
    std::vector<uint8_t> back;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(Path("back.bin"), &back, &error)) << error;
    EXPECT_EQ(back, image);
    EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{ "back.bin", "dev.state", "fw.bin" }));

    r = Run({ "-U", Path("fresh.bin") });
    EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_CONTAINS(r.err, "holds no firmware: its first upload block was empty; each run starts a fresh simulated "
                           "device, so a download of an earlier run is not in it (--sim ...,state=FILE keeps its "
                           "memory between runs)");

    struct Case {
        const char* label;
        std::string sim;
        std::string message;
    };
    File("junk.state", Pattern(100));
    const Case refused[] = {
        { "not a state file", "state=" + Path("junk.state"), "junk.state: not a device state file" },
        { "another flash size", state + ",flash=32K", "dev.state: it keeps a device with 65536 bytes of flash, not 32768" },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        r = Run({ "--sim", c.sim, "status" });
        EXPECT_EQ(r.exit, ExitUsage) << r.out << r.err;
        EXPECT_CONTAINS(r.err, c.message);
    }
}

/* Names outside ASCII are names like any other, in every file the loader reads or writes, and
 * in its messages.  (On Windows they go through the wide-character API; the same table runs
 * there under Wine.) */
TEST_F(Dfuload, FileNamesInCyrillicAndCjk)
{
    for (const char* name : { "прошивка", "固件" }) {
        SCOPED_TRACE(name);
        const std::string base = Path(name), image = base + ".dfu", back = base + "-back.bin";
        const std::vector<uint8_t> payload = Pattern(2000);
        File((std::string(name) + ".dfu").c_str(), WithSuffix(payload, 0x6666, 0xFFFF, 0xFFFF));
        struct Case {
            std::vector<std::string> args;
            std::string message;
        };
        const Case cases[] = {
            { { "suffix", image }, image + ": 2000 bytes of firmware and a DFU suffix" },
            { { "--sim", "state=" + base + ".state", "--trace", base + ".txt", "--capture", base + ".pcap",
                "download", image }, "Downloaded 2000 bytes" },
            { { "--sim", "state=" + base + ".state", "upload", back }, "Wrote 2000 bytes to " + back },
            { { "--sim", "state=" + base + ".state", "upload", back }, back + " exists: nothing was read" },
        };
        for (const Case& c : cases) {
            RunResult r = Run(c.args);
            EXPECT_CONTAINS(r.out + r.err, c.message);
        }
        std::vector<uint8_t> read;
        std::string error;
        ASSERT_TRUE(ReadWholeFile(back, &read, &error)) << error;
        EXPECT_EQ(read, payload);
        for (const char* written : { ".txt", ".pcap", ".state" })
            EXPECT_TRUE(PathExists(base + written)) << written;
    }
}

/* A run that ends abnormally (the machine stops, and the process aborts) still leaves its
 * trace and capture where they were asked for, the capture complete up to the stop (the trace
 * holds the records that had reached it).  The stop comes when the loader reports a quarter of
 * the download. */
TEST_F(Dfuload, MachineStopLeavesTheCaptureAndTraceInPlace)
{
    const std::string fw = File("fw.bin", Pattern(8 * 1024)), capture = Path("usb.pcap"), trace = Path("trace.txt");
    pid_t child = fork();
    if (child == 0) {
        cookie_io_functions_t stopAtAQuarter = {};
        stopAtAQuarter.write = [](void*, const char* data, size_t size) -> ssize_t {
            if (std::string(data, size).find("download  25%") != std::string::npos)
                abort();
            return (ssize_t)size;
        };
        FILE* err = fopencookie(nullptr, "w", stopAtAQuarter);
        setvbuf(err, nullptr, _IONBF, 0);
        const char* argv[] = { "dfuload", "--sim", "mode=dfu", "--capture", capture.c_str(), "--trace", trace.c_str(),
                               "download", fw.c_str() };
        _exit(RunLoader(sizeof argv / sizeof *argv, argv, err, err, false));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    EXPECT_EQ(FilesIn(dir_), (std::vector<std::string>{ "fw.bin", "trace.txt", "usb.pcap" }));
    if (system("command -v tshark >/dev/null 2>&1") == 0) {
        /* The download's first two blocks are in it: DFU_DNLOAD is class request 1. */
        std::string read = "tshark -r '" + capture + "' -Y 'usb.setup.bRequest == 1 && usb.bmRequestType == 0x21' "
                           "2>/dev/null | grep -c .";
        FILE* p = popen(read.c_str(), "r");
        ASSERT_NE(p, nullptr);
        int packets = 0;
        EXPECT_EQ(fscanf(p, "%d", &packets), 1);
        EXPECT_EQ(pclose(p), 0) << "tshark cannot read the capture";
        EXPECT_GE(packets, 2);
    }
}

/* A temporary file of a run that died is named, and left alone. */
TEST_F(Dfuload, OrphanedTemporaryFileIsNamed)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::string orphan = Path((".up.bin.tmp" + std::to_string(child) + "-0").c_str());
    File((".up.bin.tmp" + std::to_string(child) + "-0").c_str(), { 1, 2 });
    File((".up.bin.tmp" + std::to_string(getpid()) + "-7").c_str(), { 1, 2 });   /* a live one */
    RunResult r = Run({ "--sim", "mode=dfu,image=3000", "upload", Path("up.bin") });
    EXPECT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_CONTAINS(r.err, orphan + " was left behind by a dfuload run that ended before it could finish " +
                               Path("up.bin") + "; nothing uses it (remove it)");
    EXPECT_FALSE(Contains(r.err, "-7 was left")) << r.err;
}

TEST_F(Dfuload, DamagedSuffixIsRefusedAndRawSendsTheFileAsItIs)
{
    std::vector<uint8_t> file = WithSuffix(Pattern(2000), 0x6666, 0xFFFF, 0xFFFF);
    // The suffix is the last 16 bytes and its signature starts at offset 8, so offset 9 is the
    // middle letter. In this file of 2016 bytes that is index 2009.
    file[file.size() - 16 + 9] = 'X';     /* 'U' 'X' 'D' */
    std::string path = File("fw.dfu", file);

    RunResult r = Run({ "--sim", "mode=dfu", "download", path });
    EXPECT_EQ(r.exit, ExitUsage) << r.out << r.err;
    EXPECT_CONTAINS(r.err, "signature is not 'UFD'");
    EXPECT_CONTAINS(r.err, "nothing was sent (--raw sends the file as it is");
    EXPECT_TRUE(r.devices.empty()) << "refused before the machine came up";

    r = Run({ "--sim", "mode=dfu", "--raw", "download", path });
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_CONTAINS(r.out, "as it is (--raw): 2016 bytes");
    ASSERT_EQ(r.devices.size(), 1u);
    // Compared with the whole file, not with the firmware: under --raw the 16 bytes of the damaged
    // suffix are flashed too, which gives 2000 + 16 = 2016 bytes.
    ExpectFlashed(r.devices[0], file);
}

/* The suffix's product ID is judged in DFU mode, where the firmware is flashed: the same
 * whether the device is detached by this command or was before. */
TEST_F(Dfuload, SuffixProductIsCheckedInTheModeItIsFlashedIn)
{
    struct Case {
        const char* label;
        uint16_t product;
        int exit;
    };
    const Case cases[] = {
        { "the DFU-mode product", 0xD0F1, ExitOk },
        { "the runtime product", 0xD0F0, ExitUsage },
        { "any product", 0xFFFF, ExitOk },
    };
    for (const Case& c : cases) {
        // A device that starts in runtime mode is listed as D0F0 and becomes D0F1 after the
        // detach. A file for D0F0 is therefore refused in both rounds, although it matches what
        // the first device showed at the start.
        for (const char* mode : { "mode=runtime", "mode=dfu" }) {
            SCOPED_TRACE(std::string(c.label) + ", " + mode);
            RunResult r = Run({ "--sim", mode, "download", File("fw.dfu", WithSuffix(Pattern(1500), 0x6666, c.product, 0xFFFF)) });
            EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
            ASSERT_EQ(r.devices.size(), 1u);
            // Checked in both directions: a refused file sends no block, and an accepted one sends
            // at least one.
            EXPECT_EQ(r.devices[0].downloads > 0, c.exit == ExitOk);
            if (c.exit != ExitOk) {
                EXPECT_CONTAINS(r.err, "not for this device (6666:D0F1 in DFU mode)");
            }
        }
    }
    /* Another vendor is refused before the device is detached. */
    RunResult r = Run({ "download", File("fw.dfu", WithSuffix(Pattern(1500), 0x1234, 0xFFFF, 0xFFFF)) });
    EXPECT_EQ(r.exit, ExitUsage);
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].detaches, 0u);
}

/* Whatever kind of device, the run ends with it where the command leaves it, followed across
 * every port cycle and re-enumeration, and the last line says where that is. */
TEST_F(Dfuload, EveryKindOfDeviceEndsWhereTheLastLineSays)
{
    const std::string runtime = "it is back as 6666:D0F0 serial SIM0001 in runtime mode at \\\\?\\usb#vid_6666&pid_d0f0";
    const std::string staysInDfu = "6666:D0F1 serial SIM0001 stays in DFU mode; 'dfuload reset' (or -R with the "
                                   "command) starts its firmware";
    struct Case {
        const char* label;
        const char* sim;
        std::vector<std::string> options;
        std::string lastLine;           /* the start of the last line of stdout */
        hw::DfuMode mode;
    };
    const Case cases[] = {
        { "tolerant, left in DFU mode", "attrs=07", {}, staysInDfu, hw::DfuMode::Dfu },
        { "tolerant, -R", "attrs=07", { "-R" }, "Cycled the port of 6666:D0F1 serial SIM0001: " + runtime,
          hw::DfuMode::Runtime },
        { "tolerant and WillDetach, -R", "attrs=0f", { "-R" }, "Cycled the port of 6666:D0F1 serial SIM0001: " + runtime,
          hw::DfuMode::Runtime },
        { "waits for a reset", "attrs=03", {}, "Cycled the port of 6666:D0F1 serial SIM0001: " + runtime,
          hw::DfuMode::Runtime },
        { "waits for a reset, -R", "attrs=03", { "-R" }, "Cycled the port of 6666:D0F1 serial SIM0001: " + runtime,
          hw::DfuMode::Runtime },
        { "resets itself", "attrs=0b", {}, "6666:D0F1 serial SIM0001 reset itself: " + runtime, hw::DfuMode::Runtime },
        { "resets itself, -R", "attrs=0b", { "-R" }, "6666:D0F1 serial SIM0001 reset itself: " + runtime,
          hw::DfuMode::Runtime },
        { "waits for a reset, verified and reset", "attrs=03", { "--verify", "-R" },
          "Cycled the port of 6666:D0F1 serial SIM0001: " + runtime, hw::DfuMode::Runtime },
        { "resets itself, verified", "attrs=0b", { "--verify" }, staysInDfu, hw::DfuMode::Dfu },
    };
    const std::vector<uint8_t> image = Pattern(2000);
    const std::string fw = File("fw.bin", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = { "--sim", c.sim, "-D", fw };
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
        std::string out = r.out.substr(0, r.out.size() - 1);
        std::string last = out.substr(out.rfind('\n') + 1);
        EXPECT_EQ(last.substr(0, c.lastLine.size()), c.lastLine) << r.out;
        ASSERT_EQ(r.devices.size(), 1u);
        EXPECT_EQ(r.devices[0].mode, c.mode);
        ExpectFlashed(r.devices[0], image);
    }

    /* reset on its own, from either mode. */
    for (const char* sim : { "mode=dfu", "mode=dfu,attrs=0b", "mode=runtime" }) {
        SCOPED_TRACE(sim);
        RunResult r = Run({ "--sim", sim, "reset" });
        ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
        EXPECT_CONTAINS(r.out, runtime);
        EXPECT_EQ(r.devices[0].mode, hw::DfuMode::Runtime);
    }
}

/* The device is chosen by what the system lists (hardware IDs, the serial number in the instance
 * path): only the device the command works on is opened, since each open selects its
 * configuration anew. */
TEST_F(Dfuload, OnlyTheChosenDeviceIsOpened)
{
    const std::vector<std::string> two = { "--sim", "mode=dfu", "--sim", "mode=dfu" };
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = two;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // The serial is given in lower case on purpose: the comparison does not depend on case.
    // Devices without a serial option are numbered SIM0001, SIM0002 in the order they are plugged.
    RunResult r = Run(with({ "-S", "sim0002", "status" }));
    ASSERT_EQ(r.exit, ExitOk) << r.out << r.err;
    EXPECT_CONTAINS(r.out, "6666:D0F1 serial SIM0002: status OK");
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].configurations, 0u) << "the other device was opened";
    // At least one, since a command may open its device more than once; the number that must be
    // exact is the zero of the other device.
    EXPECT_GE(r.devices[1].configurations, 1u);

    r = Run(with({ "download", File("fw.bin", Pattern(100)) }));
    EXPECT_EQ(r.exit, ExitUsage);
    EXPECT_CONTAINS(r.err, "2 DFU devices match");
    EXPECT_CONTAINS(r.err, "6666:D0F1 serial SIM0001");
    EXPECT_CONTAINS(r.err, "6666:D0F1 serial SIM0002");
    for (const DeviceSnapshot& d : r.devices)
        EXPECT_EQ(d.configurations, 0u) << "a device was opened to be listed as a candidate";

    /* Devices plugged without serials get distinct ones; the same one given twice is named. */
    r = Run(with({ "list" }));
    EXPECT_CONTAINS(r.out, "serial SIM0001");
    EXPECT_CONTAINS(r.out, "serial SIM0002");
    r = Run({ "--sim", "serial=SAME", "--sim", "serial=SAME", "list" });
    EXPECT_CONTAINS(r.err, "--sim 1 and --sim 2 have the same serial SAME");
}

/* --all serves every device at once, one thread and handle each: lines carry the device's name
 * and no progress line is drawn over another; the summary names each device's result and the
 * exit code is the worst. */
TEST_F(Dfuload, AllFlashesEveryDeviceAtOnce)
{
    std::vector<uint8_t> image = Pattern(8000);
    std::string fw = File("fw.bin", image);
    cpu_set_t before, after;
    // Taken before the first run, so that the comparison afterwards covers both runs.
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    /* Devices that take their time: 40 ms per block. */
    RunResult one = Run({ "--sim", "poll=40", "--all", "download", fw });
    ASSERT_EQ(one.exit, ExitOk) << one.out << one.err;
    // The third device starts in DFU mode, so no detach shifts its count: request 1 is the
    // preparation, 2 to 4 are block 0, and 5 is the DNLOAD of block 1, which stalls. The devices
    // on both sides of it have to finish all the same.
    RunResult r = Run({ "--sim", "poll=40", "--sim", "poll=40", "--sim", "poll=40,mode=dfu,stall-at=5",
                        "--sim", "poll=40", "--all", "download", fw });
    /* The run keeps its threads on one CPU while the devices are flashed; the process gets its
     * CPUs back. */
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << CPU_COUNT(&before) << " CPUs before, " << CPU_COUNT(&after) << " after";
    EXPECT_EQ(r.exit, ExitDeviceFailed) << r.out << r.err;
    ASSERT_EQ(r.devices.size(), 4u);
    // Index 2 is the device with the stall; its flash is incomplete and its stall count is not
    // zero.
    for (size_t i : { 0, 1, 3 })
        ExpectFlashed(r.devices[i], image);
    // One after another, the three complete downloads alone would take about three times as long
    // as the single run. Half as much again leaves room for the shared bus and the summary.
    EXPECT_LT(r.machineMs, one.machineMs * 3 / 2) << "the devices were flashed one after another";

    EXPECT_CONTAINS(r.out, "SIM0001 (6666:D0F0 serial SIM0001): flashed\n");
    EXPECT_CONTAINS(r.out, "SIM0003 (6666:D0F1 serial SIM0003): failed, exit code 1: DFU_DNLOAD of block 1 failed");
    EXPECT_CONTAINS(r.out, "4 devices: 3 flashed, 1 failed\n");
    /* Every line of a device's own output names it. */
    for (const std::string& text : { r.out, r.err })
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            // Two kinds of line are exempt: the result of a device, known by the closing bracket
            // and colon behind its name, and the total, known by the word devices and a colon.
            bool summary = line.find("): ") != std::string::npos || line.find(" devices: ") != std::string::npos;
            // rfind with position 0 can match at the start alone, so this asks whether the line
            // begins with the prefix. The prefix leaves out the last digit and fits all four
            // devices.
            EXPECT_TRUE(summary || line.rfind("[SIM000", 0) == 0) << line;
        }
}
