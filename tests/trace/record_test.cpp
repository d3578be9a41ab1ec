/*
 * The trace driver's wire decoder and the mirror file's frames, as tests and tracemon use them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recordring.h"
#include "tracerecord.h"

namespace {

// Takes a std::string and not a char pointer, because the records contain NULs and the length has
// to come from the string object.
std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Eight 16-bit little-endian fields: EA 07 is 0x07EA, or 2026, then month 1, day 2, 03:04:05, 6
// milliseconds and weekday 4. The explicit 16 is needed because the literal contains NULs.
const std::string TimeBytes("\xEA\x07\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x04\x00", 16);

} // namespace

TEST(TraceRecord, DecodesAndFormats)
{
    // The 39 counts both strings with their NULs, 12 + 27, but not the extra NUL the compiler adds
    // to the literal. Together with the 16 time bytes that makes 55.
    std::vector<uint8_t> wire = Bytes(TimeBytes + std::string("Usb checked\0DebugPrint logging started\0", 39));
    ASSERT_EQ(wire.size(), 55u);

    tracedrv::Record record;
    std::string error;
    ASSERT_TRUE(tracedrv::Decode(wire.data(), wire.size(), &record, &error)) << error;
    EXPECT_EQ(record.time.year, 2026);
    EXPECT_EQ(record.time.month, 1);
    EXPECT_EQ(record.time.day, 2);
    EXPECT_EQ(record.time.hour, 3);
    EXPECT_EQ(record.time.minute, 4);
    EXPECT_EQ(record.time.second, 5);
    EXPECT_EQ(record.time.milliseconds, 6);
    EXPECT_EQ(record.time.weekday, 4);
    EXPECT_EQ(record.driver, "Usb checked");
    EXPECT_EQ(record.text, "DebugPrint logging started");
    // The weekday is decoded but not printed, and milliseconds are padded to three digits, so 6
    // reads ".006".
    EXPECT_EQ(tracedrv::Format(record), "2026-01-02 03:04:05.006 Usb checked: DebugPrint logging started");
    // Encoding the decoded record must give back the same bytes, weekday included.
    EXPECT_EQ(tracedrv::Encode(record), wire);

    tracedrv::Record empty;
    // The smallest valid record is 18 bytes: the time fields and two empty strings, each just a
    // NUL.
    ASSERT_TRUE(tracedrv::Decode(Bytes(TimeBytes + std::string("\0\0", 2)).data(), 18, &empty, &error)) << error;
    EXPECT_EQ(empty.driver, "");
    EXPECT_EQ(empty.text, "");
}

TEST(TraceRecord, RefusesWhatIsNotExactlyOneRecord)
{
    struct Case {
        const char* label;
        std::string bytes;
    };
    // Literals with a NUL inside carry an explicit length, since otherwise the string would end at
    // that NUL and the row would test other bytes than its label says.
    const Case cases[] = {
        { "nothing", "" },
        { "time fields only", TimeBytes },
        { "one NUL short", TimeBytes + std::string("\0", 1) },
        { "name without NUL", TimeBytes + "Usb checked" },
        { "no text after the name", TimeBytes + std::string("Usb checked\0", 12) },
        { "text without NUL", TimeBytes + std::string("Usb checked\0text", 16) },
        { "bytes after the text", TimeBytes + std::string("Usb checked\0text\0x", 18) },
        { "two records in one write", TimeBytes + std::string("a\0b\0", 4) + TimeBytes + std::string("a\0b\0", 4) },
    };
    for (const Case& c : cases) {
        tracedrv::Record record;
        std::string error;
        std::vector<uint8_t> bytes = Bytes(c.bytes);
        EXPECT_FALSE(tracedrv::Decode(bytes.data(), bytes.size(), &record, &error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        std::string checked;
        EXPECT_FALSE(tracedrv::Check(bytes.data(), bytes.size(), &checked)) << c.label;
        // Check must give the same verdict and the same message as Decode, so the two cannot drift
        // apart on what counts as a record.
        EXPECT_EQ(checked, error) << c.label;
    }
    std::vector<uint8_t> whole = Bytes(TimeBytes + std::string("a\0b\0", 4));
    std::string error;
    EXPECT_TRUE(tracedrv::Check(whole.data(), whole.size(), &error)) << error;
}

// A file still being written hands out only whole frames, however the bytes arrive.
TEST(TraceRecord, FramesComeOutWholeWhateverTheChunks)
{
    // The three records encode to 34, 29 and 329 bytes. The last is longer than 255, so its frame
    // length needs more than one byte.
    tracedrv::Record a{ {}, "Usb checked", "first" };
    tracedrv::Record b{ {}, "Usb checked", "" };
    tracedrv::Record c{ {}, "Usb checked", std::string(300, 'c') };
    std::vector<std::vector<uint8_t>> records = { tracedrv::Encode(a), tracedrv::Encode(b), tracedrv::Encode(c) };
    std::vector<uint8_t> file;
    for (const std::vector<uint8_t>& r : records)
        tracedrv::AppendFrame(&file, r.data(), r.size());
    ASSERT_EQ(file.size(), 3 * 4 + records[0].size() + records[1].size() + records[2].size());
    EXPECT_EQ(file[0], records[0].size());  // little-endian length first
    EXPECT_EQ(file[1], 0);

    // Chunks of 1 split even the four length bytes, 3 and 7 do not line up with the frames, and
    // the whole file puts three frames into a single Feed.
    for (size_t chunk : { (size_t)1, (size_t)3, (size_t)7, file.size() }) {
        tracedrv::FrameReader reader;
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> frame;
        std::string error;
        for (size_t at = 0; at < file.size(); at += chunk) {
            reader.Feed(file.data() + at, std::min(chunk, file.size() - at));
            tracedrv::FrameReader::Result result;
            // One Feed can complete several frames, so Next is called until it returns something
            // else. That last result must be NeedMore: an incomplete frame is no error.
            while ((result = reader.Next(&frame, &error)) == tracedrv::FrameReader::Result::Frame)
                out.push_back(frame);
            ASSERT_EQ(result, tracedrv::FrameReader::Result::NeedMore) << error;
        }
        EXPECT_EQ(out, records) << "chunks of " << chunk;
        EXPECT_EQ(reader.Buffered(), 0u);
    }

    tracedrv::FrameReader reader;
    std::vector<uint8_t> frame;
    std::string error;
    // The length reads 0x7FFFFFFF in little-endian order. The reader has to refuse it at once and
    // not wait for that many bytes.
    const uint8_t huge[] = { 0xFF, 0xFF, 0xFF, 0x7F, 0 };
    reader.Feed(huge, sizeof huge);
    EXPECT_EQ(reader.Next(&frame, &error), tracedrv::FrameReader::Result::Corrupt);
    EXPECT_FALSE(error.empty());
}

// The store's ring keeps the latest records byte for byte, in order, however their sizes make
// it wrap and grow: checked against a plain list after every record.
TEST(TraceRecord, RingKeepsTheLatestRecordsAsWritten)
{
    constexpr size_t kKept = 5;
    standin::RecordRing ring(kKept);
    std::vector<std::vector<uint8_t>> model;
    // Sizes that fill the first 4096 bytes unevenly, an empty write, one larger than the ring so
    // far, then many small ones that wrap it again and again.
    std::vector<size_t> sizes = { 1000, 1500, 900, 0, 700, 5000, 3, 9000 };
    for (size_t i = 0; i < 200; i++)
        sizes.push_back(17 + i * 37 % 300);
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<uint8_t> record(sizes[i]);
        // Each record starts at a different value from its neighbours and counts up, so bytes
        // taken from the wrong record or offset show up in the comparison.
        for (size_t b = 0; b < record.size(); b++)
            record[b] = uint8_t(i * 31 + b);
        ring.Push(record.data(), record.size());
        model.push_back(record);
        if (model.size() > kKept)
            model.erase(model.begin());
        ASSERT_EQ(ring.Count(), model.size()) << "after record " << i;
        // Copy returns the oldest record first, and the empty write counts as a record like the
        // others.
        ASSERT_EQ(ring.Copy(), model) << "after record " << i;
    }
    ring.Clear();
    EXPECT_EQ(ring.Count(), 0u);
    // The ring must stay usable after Clear, with nothing of the earlier records coming back.
    ring.Push("ab", 2);
    EXPECT_EQ(ring.Copy(), std::vector<std::vector<uint8_t>>{ Bytes("ab") });
}
