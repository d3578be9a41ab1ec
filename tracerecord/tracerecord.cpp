// tracerecord.cpp - decoding, encoding and formatting of trace records; mirror-file frames.
#include "tracerecord.h"

#include <cstdio>
#include <cstring>

namespace tracedrv {

namespace {

// Builds the value byte by byte, so p needs no alignment and the host's byte order doesn't matter.
// Bytes FE FF give 0xFFFE, which the last cast turns into -2.
int16_t ReadInt16(const uint8_t* p)
{
    return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

void WriteInt16(std::vector<uint8_t>* out, int16_t value)
{
    out->push_back((uint8_t)((uint16_t)value & 0xFF));
    out->push_back((uint8_t)((uint16_t)value >> 8));
}

uint32_t ReadUint32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

namespace {

// Where the name and the text of a record lie, each without its NUL.
struct Parts {
    // Both pointers lead into the caller's bytes, so a Parts is good only as long as that buffer.
    const char* name;
    size_t      nameLength;
    const char* text;
    size_t      textLength;
};

bool Split(const uint8_t* p, size_t size, Parts* parts, std::string* error)
{
    if (size < TimeFieldsSize + 2) {
        *error = "record of " + std::to_string(size) + " bytes is shorter than its time fields and two NULs";
        return false;
    }
    const uint8_t* name = p + TimeFieldsSize;
    const uint8_t* end = p + size;
    const uint8_t* nameEnd = static_cast<const uint8_t*>(std::memchr(name, 0, end - name));
    // A name whose NUL is the very last byte leaves no room for even an empty text, which still
    // needs its own NUL.
    if (nameEnd == nullptr || nameEnd + 1 == end) {
        *error = "driver name without its NUL, or no text after it";
        return false;
    }
    const uint8_t* text = nameEnd + 1;
    const uint8_t* textEnd = static_cast<const uint8_t*>(std::memchr(text, 0, end - text));
    if (textEnd == nullptr) {
        *error = "text without its NUL";
        return false;
    }
    // A NUL inside the text ends it early and is caught here: text bytes "a", NUL, "b", NUL report
    // 2 bytes left over.
    if (textEnd + 1 != end) {
        *error = std::to_string(end - textEnd - 1) + " bytes after the text's NUL";
        return false;
    }
    *parts = { reinterpret_cast<const char*>(name), size_t(nameEnd - name), reinterpret_cast<const char*>(text),
               size_t(textEnd - text) };
    return true;
}

}  // namespace

bool IsRecord(const void* bytes, size_t size)
{
    // A whole record ends in a NUL, so both parts can be measured as strings: the name ends before
    // the last byte, and the text's NUL is that byte.
    const char* p = static_cast<const char*>(bytes);
    // Must come first: the final NUL is what stops both strlen calls inside the buffer.
    if (size < TimeFieldsSize + 2 || p[size - 1] != 0)
        return false;
    size_t textAt = TimeFieldsSize + std::strlen(p + TimeFieldsSize) + 1;
    // With name "ab" and text "hi", textAt is 16 + 2 + 1 = 19 and 19 + 2 + 1 = 22 must equal size.
    // If the name runs to the last byte, textAt equals size and the second strlen is skipped.
    return textAt < size && textAt + std::strlen(p + textAt) + 1 == size;
}

bool Check(const void* bytes, size_t size, std::string* error)
{
    Parts parts;
    return Split(static_cast<const uint8_t*>(bytes), size, &parts, error);
}

bool Decode(const void* bytes, size_t size, Record* record, std::string* error)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    Parts parts;
    // Splitting comes before any assignment, so a refused record leaves *record untouched.
    if (!Split(p, size, &parts, error))
        return false;
    // Listed in wire order, since entry i is read from offset 2 * i: year at 0, weekday at 14.
    // Values are not range-checked.
    int16_t* fields[] = { &record->time.year, &record->time.month, &record->time.day, &record->time.hour,
                          &record->time.minute, &record->time.second, &record->time.milliseconds,
                          &record->time.weekday };
    for (size_t i = 0; i < 8; i++)
        *fields[i] = ReadInt16(p + 2 * i);
    record->driver.assign(parts.name, parts.nameLength);
    record->text.assign(parts.text, parts.textLength);
    return true;
}

// Neither string may contain a NUL: the decoder would end that part there.
std::vector<uint8_t> Encode(const Record& record)
{
    std::vector<uint8_t> out;
    const Time& t = record.time;
    for (int16_t value : { t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, t.weekday })
        WriteInt16(&out, value);
    out.insert(out.end(), record.driver.begin(), record.driver.end());
    out.push_back(0);
    out.insert(out.end(), record.text.begin(), record.text.end());
    out.push_back(0);
    return out;
}

std::string Format(const Record& record)
{
    // Room for the widest values: seven fields of up to 6 characters, 6 separators and the NUL
    // make 49.
    char stamp[64];
    const Time& t = record.time;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.milliseconds);
    return std::string(stamp) + " " + record.driver + ": " + record.text;
}

void AppendFrame(std::vector<uint8_t>* out, const void* bytes, size_t size)
{
    // A size of 300 is written as 2C 01 00 00.
    uint32_t length = (uint32_t)size;
    for (int i = 0; i < 4; i++)
        out->push_back((uint8_t)(length >> (8 * i)));
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out->insert(out->end(), p, p + size);
}

void FrameReader::Feed(const void* bytes, size_t size)
{
    // Keep the buffer from growing without end while following a long run.
    if (start_ > 0 && start_ == buffer_.size()) {
        // Happens only once everything has been handed out, so a partial frame keeps its place.
        buffer_.clear();
        start_ = 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), p, p + size);
}

// Call repeatedly after each Feed, as one chunk may complete several frames. NeedMore and Corrupt
// consume nothing, so Corrupt repeats until Reset.
FrameReader::Result FrameReader::Next(std::vector<uint8_t>* frame, std::string* error)
{
    if (Buffered() < FrameHeaderSize)
        return Result::NeedMore;
    uint32_t length = ReadUint32(&buffer_[start_]);
    // Tested before waiting for the body, otherwise a bad length would look like a frame still
    // arriving.
    if (length > MaxRecordSize) {
        *error = "frame length " + std::to_string(length) + " is larger than any record";
        return Result::Corrupt;
    }
    // The header check above keeps this subtraction from wrapping below zero.
    if (Buffered() - FrameHeaderSize < length)
        return Result::NeedMore;
    const uint8_t* begin = &buffer_[start_ + FrameHeaderSize];
    frame->assign(begin, begin + length);
    start_ += FrameHeaderSize + length;
    return Result::Frame;
}

void FrameReader::Reset()
{
    buffer_.clear();
    start_ = 0;
}

}  // namespace tracedrv
