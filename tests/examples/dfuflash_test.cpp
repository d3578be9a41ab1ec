/*
 * The example loader in C (examples/dfuflash.c), run on a stand-in machine against the simulated
 * device of each kind it must handle; the device is looked at from the bus side afterwards, so
 * the test sees what reached the flash and whether the polls kept to bwPollTimeout.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dfudevice.h"
#include "dfuload/simhost.h"
#include "standin.h"

namespace {

struct Outcome {
    int exit = -1;
    std::string out, err;
    std::vector<uint8_t> memory;
    uint32_t early = 0, clears = 0;
    hw::DfuMode mode = hw::DfuMode::Runtime;       // at the end
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Dfuflash : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& f : files_)
            remove(f.c_str());
    }

    std::string File(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::string path = ::testing::TempDir() + "dfuflash-" + std::to_string(getpid()) + "-" + name;
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        files_.push_back(path);
        return path;
    }

    static Outcome Run(const std::vector<std::string>& sims, const std::string& file)
    {
        Outcome o;
        dfuload::SetSimObserver([&o](const std::vector<const hw::DfuDevice*>& devices) {
            o.memory = devices[0]->Memory();
            o.early = devices[0]->EarlyRequests();
            o.clears = devices[0]->RequestCount(DFU_CLRSTATUS);
            o.mode = devices[0]->Mode();
        });
        std::string name = "dfuflash", arg = file;
        char* argv[] = { name.data(), arg.data(), nullptr };
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        o.exit = RunOnStandin(sims, 2, argv);
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        dfuload::SetSimObserver(nullptr);
        return o;
    }

    std::vector<std::string> files_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// Every kind of device ends with the image in its flash, reached by the polls the device asks
// for: runtime mode with a port cycle or a detach of its own, DFU mode, not manifestation
// tolerant (reset at the end, so it runs the firmware), blocks of 4096 bytes, an image that is
// no multiple of the block.
TEST_F(Dfuflash, FlashesEveryKindOfDevice)
{
    const std::string example = DFU_SOURCE_DIR "/tools/dfuload/examples/example-firmware.dfu";
    std::vector<uint8_t> suffixed = ReadFile(example);
    ASSERT_GT(suffixed.size(), 16u);
    const std::vector<uint8_t> payload(suffixed.begin(), suffixed.end() - 16);
    std::vector<uint8_t> odd(5000);
    for (size_t i = 0; i < odd.size(); i++)
        odd[i] = (uint8_t)(i * 7 + 3);
    const std::string raw = File("odd.bin", odd);

    struct Case {
        const char* label;
        std::vector<std::string> sims;
        const std::string& file;
        const std::vector<uint8_t>& image;
        const char* says;
        hw::DfuMode endMode;
    };
    const hw::DfuMode dfu = hw::DfuMode::Dfu, runtime = hw::DfuMode::Runtime;
    const Case cases[] = {
        { "runtime, port cycled", {}, example, payload, "the device manifested the firmware and is in dfuIDLE", dfu },
        { "runtime, detaches itself", { "attrs=0f" }, example, payload, "is in dfuIDLE", dfu },
        { "DFU mode", { "mode=dfu" }, example, payload, "downloaded 28000 bytes in 28 blocks", dfu },
        { "not manifestation tolerant", { "mode=dfu,attrs=03" }, example, payload, "runs its new firmware", runtime },
        { "4096-byte blocks, slow", { "mode=dfu,transfer=4096,poll=30" }, raw, odd, "5000 bytes in 2 blocks", dfu },
    };
    for (const Case& c : cases) {
        Outcome o = Run(c.sims, c.file);
        EXPECT_EQ(o.exit, 0) << c.label << "\n" << o.out << o.err;
        EXPECT_EQ(o.err, "") << c.label;
        EXPECT_TRUE(Contains(o.out, c.says)) << c.label << ":\n" << o.out;
        ASSERT_GE(o.memory.size(), c.image.size()) << c.label;
        EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), o.memory.begin())) << c.label << ": flash differs";
        EXPECT_EQ(o.early, 0u) << c.label << ": a request came before bwPollTimeout had passed";
        EXPECT_EQ(o.mode, c.endMode) << c.label;
    }
}

// A failure names the request and the error, says what the device reports, and leaves the
// device out of dfuERROR; bad input and a missing device have their own exit statuses.
TEST_F(Dfuflash, ReportsWhatFailedAndRecovers)
{
    std::vector<uint8_t> damaged = ReadFile(DFU_SOURCE_DIR "/tools/dfuload/examples/example-firmware.dfu");
    damaged[100] ^= 1;
    const std::string bad = File("damaged.dfu", damaged);
    const std::string good = File("good.bin", std::vector<uint8_t>(3000, 0x5A));

    struct Case {
        const char* label;
        std::vector<std::string> sims;
        std::string file;
        int exit;
        std::vector<const char*> says;      // pieces of stderr
        uint32_t clears;
    };
    const Case cases[] = {
        { "stalled download", { "mode=dfu,stall-at=4" }, good, 1,
          { "DFU_DNLOAD of block 1 failed: Win32 error 31", "status errSTALLEDPKT, state dfuERROR",
            "DFU_CLRSTATUS returned it to dfuIDLE" }, 1 },
        { "stalled status poll", { "mode=dfu,stall-at=3" }, good, 1,
          { "DFU_GETSTATUS failed: Win32 error 31", "state dfuERROR" }, 1 },
        { "hung status poll", { "mode=dfu,hang-at=3" }, good, 1,
          { "DFU_GETSTATUS failed", "status OK, state dfuDNLOAD-IDLE" }, 0 },
        { "damaged suffix", { "mode=dfu" }, bad, 2, { "has a damaged DFU suffix" }, 0 },
        { "no file", { "mode=dfu" }, ::testing::TempDir() + "no-such-image.dfu", 2, { "cannot read" }, 0 },
    };
    for (const Case& c : cases) {
        Outcome o = Run(c.sims, c.file);
        EXPECT_EQ(o.exit, c.exit) << c.label << "\n" << o.out << o.err;
        for (const char* piece : c.says)
            EXPECT_TRUE(Contains(o.err, piece)) << c.label << ": missing \"" << piece << "\" in:\n" << o.err;
        EXPECT_EQ(o.clears, c.clears) << c.label;
    }
}
