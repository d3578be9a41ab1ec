// fuzzinput.h - reading a fuzz input as a stream of choices.  Past its end every read answers 0,
// so a short input is a valid one that makes the first choice of everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dfufuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool     Empty() const { return p_ == end_; }
    size_t   Left() const { return size_t(end_ - p_); }
    uint8_t  Byte() { return p_ == end_ ? 0 : *p_++; }
    uint16_t Word() { uint16_t lo = Byte(); return uint16_t(lo | Byte() << 8); }
    uint32_t Long() { uint32_t lo = Word(); return lo | uint32_t(Word()) << 16; }
    bool     Flag() { return Byte() & 1; }
    // A choice among n (n >= 1).
    size_t   Below(size_t n) { return n <= 256 ? Byte() % n : Word() % n; }
    // Up to max bytes of the input, as many as the next byte asks for.
    std::vector<uint8_t> Bytes(size_t max)
    {
        size_t n = Below(max + 1);
        n = n < Left() ? n : Left();
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace dfufuzz
