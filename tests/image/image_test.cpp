// The image loader: the shipped driver file and small drivers built for the real platform, loaded
// into the machine as the platform's loader loads them; damaged and foreign files refused with a
// clear status, an import the platform lacks named, the discarded INIT section caught when
// called, pageable code caught at raised IRQL, and pool charged to the image's code.
#include <gtest/gtest.h>

#include <platform/image.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>
#include <iterator>
#include <string>
#include <vector>

#include "machine_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string WriteFile(const std::string& name, const Bytes& bytes)
{
    // One file per process: the tests of this program run in parallel processes.
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

// A file that lives in memory, for checks that load thousands of variants of an image: the
// loader reads it by its path like any other.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("image", 0)) {}
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // The path that reads the first `size` of the bytes now held.
    std::string Hold(const Bytes& bytes, size_t size = SIZE_MAX)
    {
        size = std::min(size, bytes.size());
        EXPECT_EQ(ftruncate(fd_, 0), 0);
        EXPECT_EQ(pwrite(fd_, bytes.data(), size, 0), ssize_t(size));
        return "/proc/self/fd/" + std::to_string(fd_);
    }

private:
    int fd_;
};

// The shipped driver; tests skip when ./run windows has not built it.
Bytes ShippedDriver()
{
    return ReadFile(DFU_DRIVER_FILE);
}

// Offsets of the PE32 headers' fields the rows damage.
uint32_t PeHeader(const Bytes& b) { uint32_t at; memcpy(&at, &b[0x3C], 4); return at; }
void Put16(Bytes& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
constexpr size_t kMachine = 4, kSections = 6, kEntryPoint = 24 + 16, kSizeOfImage = 24 + 56, kSubsystem = 24 + 68;

// Replaces the first NUL-terminated occurrence of `from` (an import's name) by `to`, as long.
void Rename(Bytes& b, const std::string& from, const std::string& to)
{
    std::string needle = from + '\0';
    auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    ASSERT_NE(it, b.end()) << from;
    ASSERT_EQ(from.size(), to.size());
    std::copy(to.begin(), to.end(), it);
}

struct Damage {
    const char* label;
    void (*patch)(Bytes&);
    NTSTATUS status;
    const char* reason;         // a part of the reason given
};

const Damage kDamages[] = {
    { .label = "not an executable", .patch = [](Bytes& b) { b[0] = 'X'; },
      .status = STATUS_INVALID_IMAGE_NOT_MZ, .reason = "no MZ header" },
    { .label = "no PE header", .patch = [](Bytes& b) { Put32(b, 0x3C, 0x7FFFFFF0); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "no PE header" },
    { .label = "built for x64", .patch = [](Bytes& b) { Put16(b, PeHeader(b) + kMachine, 0x8664); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "machine type 0x8664, not for i386" },
    { .label = "a Win32 program", .patch = [](Bytes& b) { Put16(b, PeHeader(b) + kSubsystem, 3); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "subsystem is 3, not native" },
    { .label = "no entry point", .patch = [](Bytes& b) { Put32(b, PeHeader(b) + kEntryPoint, 0); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "no entry point" },
    { .label = "entry point outside the code", .patch = [](Bytes& b) { Put32(b, PeHeader(b) + kEntryPoint, 0x100); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "entry point lies in no code section" },
    { .label = "section table past the end", .patch = [](Bytes& b) { Put16(b, PeHeader(b) + kSections, 0xFFFF); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "section table is cut off" },
    { .label = "sections beyond the image's size", .patch = [](Bytes& b) { Put32(b, PeHeader(b) + kSizeOfImage, 0x3000); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "lies outside the image" },
    { .label = "cut off after the headers", .patch = [](Bytes& b) { b.resize(0x800); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "is cut off in the file" },
    { .label = "an import the platform does not export", .patch = [](Bytes& b) { Rename(b, "KeSetEvent", "KeSetEvenX"); },
      .status = STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, .reason = "the entry point KeSetEvenX could not be found in ntoskrnl.exe" },
    { .label = "a module the platform does not have", .patch = [](Bytes& b) { Rename(b, "HAL.dll", "HAX.dll"); },
      .status = STATUS_DLL_NOT_FOUND, .reason = "imports from HAX.dll" },
};

// Any single byte of the headers damaged, or the file cut anywhere: a status, never a crash.
TEST(DriverFile, NoDamageToTheHeadersCrashesTheLoader)
{
    Bytes shipped = ShippedDriver();
    if (shipped.empty())
        GTEST_SKIP() << "no " << DFU_DRIVER_FILE << " (./run windows builds it)";
    MemoryFile file;
    ASSERT_EQ(standin::CheckDriverImage(file.Hold(shipped)), "");     // the loader reads it
    Bytes bytes = shipped;          // one byte damaged at a time, then put back
    for (size_t at = 0; at < 0x400; at++) {
        for (uint8_t value : { 0x00, 0xFF }) {
            bytes[at] = value;
            standin::CheckDriverImage(file.Hold(bytes));
        }
        bytes[at] = shipped[at];
    }
    for (size_t size = 0; size < shipped.size(); size += 0x100)
        standin::CheckDriverImage(file.Hold(shipped, size));
}

class ImageLoad : public MachineTest {
protected:
    void TearDown() override
    {
        MachineTest::TearDown();
        standin::SetDriverImage(u"tiny", "");
    }

    PDRIVER_OBJECT Load(const std::string& path, NTSTATUS* status)
    {
        standin::SetDriverImage(u"tiny", path);
        return M().LoadDriver(u"tiny", standin::ImageDriverEntry, status);
    }
};

// Each damage is refused before any of the file runs, with its status and reason; through the
// machine, the driver's load fails with the status and the reason in the kernel debugger.
TEST_F(ImageLoad, DamagedOrForeignFilesFailTheLoadWithTheirReason)
{
    Bytes shipped = ShippedDriver();
    if (shipped.empty())
        GTEST_SKIP() << "no " << DFU_DRIVER_FILE << " (./run windows builds it)";
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(standin::CheckDriverImage(DFU_DRIVER_FILE, &status), "");
    EXPECT_EQ(status, STATUS_SUCCESS);
    for (const Damage& row : kDamages) {
        SCOPED_TRACE(row.label);
        Bytes bytes = shipped;
        row.patch(bytes);
        std::string path = WriteFile("damaged.sys", bytes);
        std::string reason = standin::CheckDriverImage(path, &status);
        EXPECT_EQ(status, row.status);
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;

        M().ClearDebugger();
        status = STATUS_SUCCESS;
        EXPECT_EQ(Load(path, &status), nullptr);
        EXPECT_EQ(status, row.status);
        EXPECT_TRUE(FindDebuggerLine("damaged.sys) failed to load with status") && FindDebuggerLine(row.reason))
            << M().DebuggerText();
    }
}

TEST_F(ImageLoad, PoolIsChargedToTheImageAndNamedByItsOffset)
{
    AllowFinding("pool-leak");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = Load(DFU_TINY_DRIVERS "/tiny_leaks_pool.sys", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    M().UnloadDriver(driver);
    EXPECT_TRUE(TookFinding("pool-leak", "driver 'tiny' unloaded with 24 bytes of pool tag 'Tiny' allocated at "
                                         "tiny_leaks_pool.sys+0x"));
}

TEST_F(ImageLoad, PageableCodeAtDispatchLevelIsCaught)
{
    AllowFinding("paged-code");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = Load(DFU_TINY_DRIVERS "/tiny_page_at_dispatch.sys", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    for (int raise = 1; raise <= 2; raise++)
        EXPECT_TRUE(TookFinding("paged-code", "pageable code or data (section PAGE) at tiny_page_at_dispatch.sys+0x"))
            << "the call at DISPATCH_LEVEL after raise " << raise;
    EXPECT_EQ(CountFindings("paged-code"), 0u) << "the calls at PASSIVE_LEVEL are allowed";
    M().UnloadDriver(driver);
}

TEST_F(ImageLoad, ACallIntoTheDiscardedInitSectionStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto loadAndUnload = [this] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDRIVER_OBJECT driver = Load(DFU_TINY_DRIVERS "/tiny_calls_init.sys", &status);
        if (status == STATUS_SUCCESS)
            M().UnloadDriver(driver);   // its unload routine calls into INIT
    };
    EXPECT_DEATH(loadAndUnload(),
                 "stand-in machine stopped: init-code\na call into the INIT section at tiny_calls_init.sys\\+0x[0-9a-f]+, "
                 "called from tiny_calls_init.sys\\+0x[0-9a-f]+, which the platform discarded when the driver's "
                 "entry point returned");
}

}  // namespace
