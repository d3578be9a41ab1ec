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
constexpr size_t kDirectories = 24 + 96, kImportDirectory = 1, kRelocationDirectory = 5;
constexpr size_t kSectionHeader = 40, kSectionRva = 12, kSectionRawPointer = 20, kSectionFlags = 36;
constexpr uint32_t kSectionExecute = 0x20000000;

uint32_t Get32(const Bytes& b, size_t at) { uint32_t v; memcpy(&v, &b[at], 4); return v; }

// The file offset of a data directory's entry: its RVA, then its size.
size_t Directory(const Bytes& b, size_t index) { return PeHeader(b) + kDirectories + 8 * index; }

// The file offsets of the section headers.
std::vector<size_t> SectionHeaders(const Bytes& b)
{
    uint16_t count, optional;
    memcpy(&count, &b[PeHeader(b) + kSections], 2);
    memcpy(&optional, &b[PeHeader(b) + 20], 2);
    std::vector<size_t> headers;
    for (size_t i = 0; i < count; i++)
        headers.push_back(PeHeader(b) + 24 + optional + i * kSectionHeader);
    return headers;
}

// Where the byte at rva lies in the file.
size_t FileOffset(const Bytes& b, uint32_t rva)
{
    size_t best = 0;
    for (size_t h : SectionHeaders(b))
        if (Get32(b, h + kSectionRva) <= rva)
            best = h;
    return Get32(b, best + kSectionRawPointer) + (rva - Get32(b, best + kSectionRva));
}

// The file offset of the first import descriptor, and the RVA of the all-zero one that ends them.
size_t FirstImport(const Bytes& b) { return FileOffset(b, Get32(b, Directory(b, kImportDirectory))); }
uint32_t ImportsEnd(const Bytes& b)
{
    uint32_t rva = Get32(b, Directory(b, kImportDirectory));
    while (Get32(b, FileOffset(b, rva) + 12) != 0 || Get32(b, FileOffset(b, rva) + 16) != 0)
        rva += 20;
    return rva;
}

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
    { .label = "control bytes in a module's name", .patch = [](Bytes& b) { Rename(b, "HAL.dll", "H\x1b[2Jll"); },
      .status = STATUS_DLL_NOT_FOUND, .reason = "imports from H\\x1B[2Jll, which" },
    { .label = "control bytes in an import's name", .patch = [](Bytes& b) { Rename(b, "KeSetEvent", "Ke\x07\x7f\x9b" "Event"); },
      .status = STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, .reason = "the entry point Ke\\x07\\x7F\\x9BEvent could not" },
    { .label = "a relocation directory past the image",
      .patch = [](Bytes& b) { Put32(b, Directory(b, kRelocationDirectory) + 4, Get32(b, PeHeader(b) + kSizeOfImage)); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "base relocation directory runs past the end of the image" },
    { .label = "a relocation directory whose end wraps",
      .patch = [](Bytes& b) { Put32(b, Directory(b, kRelocationDirectory) + 4, 0u - Get32(b, Directory(b, kRelocationDirectory)) + 8); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "base relocation directory runs past the end of the image" },
    { .label = "a relocation block whose size wraps",
      .patch = [](Bytes& b) { Put32(b, FileOffset(b, Get32(b, Directory(b, kRelocationDirectory))) + 4, 0xFFFFFFFC); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "base relocation block at RVA 0x" },
    { .label = "a relocation block past its directory",
      .patch = [](Bytes& b) { Put32(b, Directory(b, kRelocationDirectory) + 4, 12); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "runs past the relocation directory" },
    { .label = "an import directory of size 0", .patch = [](Bytes& b) { Put32(b, Directory(b, kImportDirectory) + 4, 0); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "its import directory has a size of 0 bytes" },
    { .label = "an empty import lookup table", .patch = [](Bytes& b) { Put32(b, FirstImport(b), ImportsEnd(b)); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "is empty" },
    { .label = "imports without an address table", .patch = [](Bytes& b) { Put32(b, FirstImport(b) + 16, 0); },
      .status = STATUS_INVALID_IMAGE_FORMAT, .reason = "have no address table" },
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
        EXPECT_TRUE(std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
            << "the reason goes to a terminal as it is";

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

// An access that a PAGE section's own protection does not allow stops the machine at the touch,
// as any section's does, rather than being taken for pageable code that waits to be let in.
TEST_F(ImageLoad, AnAccessAPageSectionDoesNotAllowStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Bytes noExecute = ReadFile(DFU_TINY_DRIVERS "/tiny_page_at_dispatch.sys");
    ASSERT_FALSE(noExecute.empty());
    for (size_t h : SectionHeaders(noExecute))
        if (memcmp(&noExecute[h], "PAGE", 5) == 0)
            Put32(noExecute, h + kSectionFlags, Get32(noExecute, h + kSectionFlags) & ~kSectionExecute);
    struct Row { const char* label; std::string path; const char* report; };
    const Row rows[] = {
        { "code run in a PAGE section without execute", WriteFile("noexec.sys", noExecute),
          "image-access\ncode run at [0-9]+-noexec.sys\\+0x[0-9a-f]+, called from [0-9]+-noexec.sys\\+0x[0-9a-f]+, which its "
          "section does not allow" },
        { "a write to a PAGE section's code", DFU_TINY_DRIVERS "/tiny_writes_page.sys",
          "image-access\na write to tiny_writes_page.sys\\+0x[0-9a-f]+, which its section does not allow" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_DEATH({
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            Load(row.path, &status);
        }, row.report);
    }
}

}  // namespace
