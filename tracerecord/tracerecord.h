// tracerecord.h - the trace driver's wire format and the mirror file, for tests and tools.
//
// One write to \Device\ZAZDebugPrint is one record:
//   16 bytes   the time, as the eight signed 16-bit little-endian members of TIME_FIELDS
//              (year, month, day, hour, minute, second, milliseconds, weekday), UTC
//   N bytes    the writing driver's name, 8-bit characters, NUL-terminated
//   M bytes    the message text, 8-bit characters, NUL-terminated; the last byte of the write
// There is no header, count or separator besides these.
//
// The mirror file (TraceStore::MirrorTo, read by tracemon) is a sequence of frames, one per
// record as it arrived: a 4-byte little-endian length, then the record's bytes.  An empty frame
// (length 0) separates one run from the next in a file that several runs append to: no record
// is shorter than the time fields and two NULs, so no reader can take it for one.
//
// Plain C++ with no dependency on the machine, so that the trace monitor can use it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracedrv {

constexpr size_t TimeFieldsSize = 16;
// The longest record the channel can write: both lengths with their NUL are 16-bit counts.
constexpr size_t MaxRecordSize = TimeFieldsSize + 0xFFFF + 0xFFFF;
constexpr size_t FrameHeaderSize = 4;

struct Time {
    int16_t year = 0;
    int16_t month = 0;          // 1..12
    int16_t day = 0;            // 1..31
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t second = 0;
    int16_t milliseconds = 0;
    int16_t weekday = 0;        // 0 (Sunday)..6
};

struct Record {
    Time        time;
    std::string driver;
    std::string text;
};

// Decodes one record.  False, with the reason in *error, when the bytes are not exactly one
// record: shorter than the time fields and two NULs, a name or text without its NUL, or bytes
// after the text's NUL.
bool Decode(const void* bytes, size_t size, Record* record, std::string* error);
// The same test without decoding: true when the bytes are exactly one record.
bool Check(const void* bytes, size_t size, std::string* error);
// The same test without the reason, for a writer of many records.
bool IsRecord(const void* bytes, size_t size);

// The bytes of a record, as the channel writes them.
std::vector<uint8_t> Encode(const Record& record);

// "YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT"
std::string Format(const Record& record);

// ---- the mirror file

// Appends one frame (length prefix and bytes) to *out.
void AppendFrame(std::vector<uint8_t>* out, const void* bytes, size_t size);
// A frame of no bytes: the separator between runs.
inline bool IsRunSeparator(const std::vector<uint8_t>& frame) { return frame.empty(); }

// Cuts a byte stream into frames as the bytes come in: a frame is handed out only once it is
// whole, so a file still being written can be followed.
class FrameReader {
public:
    enum class Result {
        Frame,          // *frame holds the next record's bytes
        NeedMore,       // no whole frame yet
        Corrupt,        // a length that no record can have; *error says which
    };

    void   Feed(const void* bytes, size_t size);
    Result Next(std::vector<uint8_t>* frame, std::string* error);
    void   Reset();                         // drops what was buffered (the file was truncated)
    size_t Buffered() const { return buffer_.size() - start_; }

private:
    std::vector<uint8_t> buffer_;
    size_t               start_ = 0;        // first byte not yet handed out
};

}  // namespace tracedrv
