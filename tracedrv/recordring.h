// recordring.h - the trace store's records: the latest ones, their bytes exactly as written, in
// one ring of bytes that grows to what they need and is then reused, so that keeping a record
// costs a copy and no allocation once a run has warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace standin {

class RecordRing {
public:
    explicit RecordRing(size_t maxRecords) : maxRecords_(maxRecords) {}

    // Keeps a copy of the bytes; the oldest record goes when maxRecords are kept already.
    void Push(const void* bytes, size_t size);
    void Clear();
    size_t Count() const { return index_.size(); }
    // The records kept, oldest first.
    std::vector<std::vector<uint8_t>> Copy() const;

private:
    struct Entry {
        uint64_t at;        // position of the first byte; the ring's byte is at % capacity
        uint32_t size;
    };
    void Grow(size_t needed);

    size_t               maxRecords_;
    std::vector<uint8_t> bytes_;        // capacity a power of two, or empty
    std::deque<Entry>    index_;
    uint64_t             end_ = 0;      // position after the newest record's last byte
};

}  // namespace standin
