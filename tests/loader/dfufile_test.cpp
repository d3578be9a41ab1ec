/*
 * Firmware files: the CRC, the DFU suffix checks, and the refusals before anything is sent.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dfuload/dfufile.h"
#include "filefaults.h"

using namespace dfuload;

namespace {

// The terminating zero is not copied: "AB" gives two bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256
// bytes, so a lost or shifted byte shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

/* Offsets in the 16-byte suffix, counted from its start. */
constexpr size_t SignatureFirst = 8, LengthByte = 11, VersionLow = 6, CrcLow = 12;

} // namespace

TEST(DfuloadCrc, MatchesTheComplementOfTheCommonCrc32)
{
    /* The usual CRC-32 of "123456789" is 0xCBF43926; the suffix keeps it uninverted. */
    std::vector<uint8_t> check = Bytes("123456789");
    // The register starts at all ones and is not inverted at the end, so the result is the
    // complement of the usual value: 0x340BC6D9.
    EXPECT_EQ(DfuCrc32(check.data(), check.size()), ~0xCBF43926u);
    // With a length of zero nothing is read, so a null pointer is allowed and the starting value
    // comes back unchanged.
    EXPECT_EQ(DfuCrc32(nullptr, 0), 0xFFFFFFFFu);
    /* Chaining over two halves gives the CRC of the whole. */
    uint32_t half = DfuCrc32(check.data(), 4);
    // The third argument continues an earlier result. This works because the returned value is the
    // running register itself, with no final inversion to undo: 4 bytes and then 5 give the same
    // as all 9.
    EXPECT_EQ(DfuCrc32(check.data() + 4, 5, half), ~0xCBF43926u);
}

// The arguments are vendor, product and device, but the suffix stores them the other way round,
// each with its low byte first: device FF FF, product 34 12, vendor 66 66. The two firmware bytes
// and the 16 of the suffix make 18.
TEST(DfuloadSuffix, AddedSuffixHasTheStandardLayout)
{
    std::vector<uint8_t> file = WithSuffix(Bytes("AB"), 0x6666, 0x1234, 0xFFFF);
    ASSERT_EQ(file.size(), 18u);
    const std::vector<uint8_t> head = { 'A', 'B', 0xFF, 0xFF, 0x34, 0x12, 0x66, 0x66, 0x00, 0x01,
                                        'U', 'F', 'D', 16 };
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 14), head);
    // The CRC covers everything in front of itself, which is the firmware and the first 12 bytes
    // of the suffix: 2 + 12 = 14.
    uint32_t crc = DfuCrc32(file.data(), 14);
    // The CRC is stored low byte first. The top byte is widened to unsigned before the shift by
    // 24, because its high bit would not fit a signed int.
    EXPECT_EQ(file[14] | file[15] << 8 | file[16] << 16 | (uint32_t)file[17] << 24, crc);
}

TEST(DfuloadSuffix, InspectionTable)
{
    struct Case {
        const char* label;
        // Each case builds its file on demand, so the cases can change their own copy while the
        // shared good file stays intact.
        std::function<std::vector<uint8_t>()> make;
        SuffixVerdict verdict;
        const char* message;        /* part of SuffixProblem's text; "" for none */
    };
    const std::vector<uint8_t> good = WithSuffix(Pattern(1000), 0x6666, 0xFFFF, 0x0200);
    // This returns a function that copies the good file and overwrites one byte, counted back from
    // the end. The offsets of the suffix count from its start, hence the 16 - offset in the table:
    // the length byte at 11 is 5 from the end, index 1011 of 1016. The captures are by value
    // because the returned function outlives this call.
    auto mutated = [good](size_t fromEnd, uint8_t value) {
        return [good, fromEnd, value] {
            std::vector<uint8_t> f = good;
            f[f.size() - fromEnd] = value;
            return f;
        };
    };
    // The changed files keep their old CRC, so those with a wrong signature, length or version
    // have a CRC mismatch as well. The expected verdicts thus fix the order of the checks: these
    // three are reported ahead of the CRC, which gives the more useful message.
    const Case cases[] = {
        { "valid", [good] { return good; }, SuffixVerdict::Valid, "" },
        { "raw image", [] { return Pattern(1000); }, SuffixVerdict::Absent, "" },
        { "shorter than a suffix", [] { return Bytes("UFD"); }, SuffixVerdict::Absent, "" },
        { "suffix alone", [] { return WithSuffix({}, 0xFFFF, 0xFFFF, 0xFFFF); }, SuffixVerdict::Valid, "" },
        { "firmware byte changed", [good] { auto f = good; f[500] ^= 1; return f; },
          SuffixVerdict::BadCrc, "CRC mismatch" },
        { "suffix field changed", mutated(16 - 4, 0x67), SuffixVerdict::BadCrc, "CRC mismatch" },
        { "CRC changed", mutated(16 - CrcLow, 0x00), SuffixVerdict::BadCrc, "CRC mismatch" },
        { "length byte 12", mutated(16 - LengthByte, 12), SuffixVerdict::BadLength, "length byte says 12" },
        { "signature damaged", mutated(16 - SignatureFirst, 'X'), SuffixVerdict::BadSignature, "signature is not 'UFD'" },
        { "the device's DFU version as suffix version", mutated(16 - VersionLow, 0x10), SuffixVerdict::BadVersion,
          "version 0x0110" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SuffixInspection inspection = InspectSuffix(c.make());
        EXPECT_EQ(inspection.verdict, c.verdict);
        std::string problem = SuffixProblem(inspection);
        // An empty text is found in every string, so the cases without a message need an exact
        // comparison instead of a search.
        if (*c.message) {
            EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
    SuffixInspection valid = InspectSuffix(good);
    EXPECT_EQ(valid.suffix.idVendor, 0x6666);
    EXPECT_EQ(valid.suffix.idProduct, 0xFFFF);
    EXPECT_EQ(valid.suffix.bcdDevice, 0x0200);
    EXPECT_EQ(valid.suffix.bcdDFU, 0x0100);
}

// In the file 0xFFFF stands for any vendor or any product, each on its own. With checkProduct off
// the product is ignored, but a wrong vendor is still refused.
TEST(DfuloadSuffix, DeviceMatchTable)
{
    struct Case {
        uint16_t fileVid, filePid, vid, pid;
        bool checkProduct;
        bool matches;
    };
    const Case cases[] = {
        { 0xFFFF, 0xFFFF, 0x1234, 0x5678, true, true },
        { 0x6666, 0xFFFF, 0x6666, 0x0001, true, true },
        { 0xFFFF, 0x0001, 0x6666, 0x0001, true, true },
        { 0x6666, 0x0001, 0x6666, 0x0001, true, true },
        { 0x6666, 0xFFFF, 0x6667, 0x0001, true, false },
        { 0x6666, 0x0001, 0x6666, 0x0002, true, false },
        /* Before a detach only the vendor is known to stay. */
        { 0x6666, 0x0001, 0x6666, 0x0002, false, true },
        { 0x6666, 0x0001, 0x6667, 0x0001, false, false },
    };
    for (const Case& c : cases) {
        FirmwareImage image;
        image.name = "fw.dfu";
        image.hasSuffix = true;
        image.suffix.idVendor = c.fileVid;
        image.suffix.idProduct = c.filePid;
        std::string problem = ImageDeviceProblem(image, c.vid, c.pid, c.checkProduct, "DFU mode");
        EXPECT_EQ(problem.empty(), c.matches) << std::hex << c.fileVid << ":" << c.filePid
                                              << " on " << c.vid << ":" << c.pid;
        if (!c.matches) {
            EXPECT_NE(problem.find("not for this device"), std::string::npos) << problem;
        }
    }
    FirmwareImage raw;
    EXPECT_EQ(ImageDeviceProblem(raw, 0x1234, 0x5678, true, "DFU mode"), "") << "a raw image names no device";
}

// Each test gets a fresh directory of its own. Files made through Make are remembered and deleted
// first at the end, because rmdir removes an empty directory only; a test that creates a file some
// other way has to add it to made_ or remove it itself.
class DfuloadFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dfuload-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& f : made_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // The files are written with the same WriteWholeFile that is tested below. The check is an
    // EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
    std::string Make(const char* name, const std::vector<uint8_t>& bytes)
    {
        std::string path = dir_ + "/" + name, error;
        EXPECT_TRUE(WriteWholeFile(path, bytes, &error)) << error;
        made_.push_back(path);
        return path;
    }
    // A directory that cannot be opened gives an empty set. The names come back sorted, so the
    // order in which readdir delivers them does not affect a comparison.
    std::set<std::string> Entries() const
    {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        for (struct dirent* e; d && (e = readdir(d));)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        if (d)
            closedir(d);
        return names;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(DfuloadFiles, LoadRefusesWhatCannotBeFlashed)
{
    std::vector<uint8_t> damaged = WithSuffix(Pattern(300), 0xFFFF, 0xFFFF, 0xFFFF);
    // Byte 10 lies in the firmware, so the suffix stays well formed and the CRC alone gives the
    // damage away.
    damaged[10] ^= 0x80;
    std::vector<uint8_t> unsigned_ = WithSuffix(Pattern(300), 0xFFFF, 0xFFFF, 0xFFFF);
    // The suffix of this 316-byte file starts at 300, so this is byte 308, the first letter of the
    // signature. The file must be refused as damaged, not quietly taken for a raw image.
    unsigned_[unsigned_.size() - 16 + SignatureFirst] = 'u';
    struct Case {
        const char* label;
        std::string path;
        const char* message;
    };
    // Building the table also creates the files, through the calls to Make. The first path is
    // never created, which is what its case needs.
    const Case cases[] = {
        { "missing", dir_ + "/none.bin", "cannot open" },
        { "empty", Make("empty.bin", {}), "is empty" },
        { "suffix only", Make("only.dfu", WithSuffix({}, 0x6666, 0xFFFF, 0xFFFF)), "nothing before it" },
        { "damaged", Make("damaged.dfu", damaged), "CRC mismatch" },
        { "damaged signature", Make("unsigned.dfu", unsigned_), "signature is not 'UFD'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FirmwareImage image;
        std::string error;
        EXPECT_FALSE(LoadFirmware(c.path, false, &image, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << "the message names the file: " << error;
    }
}

TEST_F(DfuloadFiles, LoadStripsAValidSuffixAndKeepsARawImage)
{
    std::vector<uint8_t> firmware = Pattern(777);
    FirmwareImage image;
    std::string error;

    ASSERT_TRUE(LoadFirmware(Make("fw.dfu", WithSuffix(firmware, 0x6666, 0xFFFF, 0x0100)), false, &image, &error)) << error;
    EXPECT_TRUE(image.hasSuffix);
    EXPECT_EQ(image.suffix.idVendor, 0x6666);
    EXPECT_EQ(image.payload, firmware);

    // The same image object is loaded again, so hasSuffix must be reset by the load and not be
    // left over from the file before.
    ASSERT_TRUE(LoadFirmware(Make("fw.bin", firmware), false, &image, &error)) << error;
    EXPECT_FALSE(image.hasSuffix);
    EXPECT_EQ(image.payload, firmware);

    // One byte is the smallest firmware accepted, as an empty file is refused. It is also shorter
    // than a suffix, so the check must not read in front of the data.
    std::vector<uint8_t> one = { 0x42 };
    ASSERT_TRUE(LoadFirmware(Make("one.bin", one), false, &image, &error)) << error;
    EXPECT_EQ(image.payload, one);

    /* --raw: the whole file, whatever its end looks like. */
    std::vector<uint8_t> odd = WithSuffix(firmware, 0x6666, 0xFFFF, 0x0100);
    // A length byte of 12 would be refused as damaged without the raw flag. With it the suffix is
    // not looked at, and all 793 bytes, suffix included, become the payload.
    odd[odd.size() - 16 + LengthByte] = 12;
    ASSERT_TRUE(LoadFirmware(Make("odd.dfu", odd), true, &image, &error)) << error;
    EXPECT_FALSE(image.hasSuffix);
    EXPECT_EQ(image.payload, odd);
}

/* A write that fails leaves the file as it was and no temporary file behind; the message names
 * the file and the cause. */
TEST_F(DfuloadFiles, FailedWriteLeavesTheOriginal)
{
    const std::vector<uint8_t> original = Bytes("the original"), replacement = Pattern(5000);
    std::string target = Make("target.bin", original);
    std::string plain = Make("plain", {});

    // The replacement of 5000 bytes cannot fit under the limit of 1000, so the write fails part of
    // the way. The lambda turns that failure into exit code 1, and its error text comes back in
    // the outcome.
    ChildOutcome full = WithFileSizeLimit(1000, [&](std::string* error) {
        return WriteWholeFile(target, replacement, error) ? 0 : 1;
    });
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.text.find("cannot write " + target + ": File too large"), std::string::npos) << full.text;
    EXPECT_NE(full.text.find("is as it was"), std::string::npos) << full.text;

    std::string error;
    // Here a regular file stands where the path needs a directory, so the temporary file cannot
    // even be created. This fails for any user, root included, unlike a missing permission.
    EXPECT_FALSE(WriteWholeFile(plain + "/inside.bin", replacement, &error));
    EXPECT_NE(error.find("cannot write " + plain + "/inside.bin"), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;

    std::vector<uint8_t> now;
    ASSERT_TRUE(ReadWholeFile(target, &now, &error)) << error;
    // The original is read back after both failures, so neither may have touched it.
    EXPECT_EQ(now, original);
    EXPECT_EQ(Entries(), (std::set<std::string>{ "plain", "target.bin" })) << "a temporary file was left";

    /* And one that succeeds replaces it whole. */
    ASSERT_TRUE(WriteWholeFile(target, replacement, &error)) << error;
    ASSERT_TRUE(ReadWholeFile(target, &now, &error)) << error;
    EXPECT_EQ(now, replacement);
    // The listing covers the whole directory, so a temporary file would show under whatever name
    // it had, after a successful write as well.
    EXPECT_EQ(Entries(), (std::set<std::string>{ "plain", "target.bin" }));
}
