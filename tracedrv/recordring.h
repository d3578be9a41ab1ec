// recordring.h - the trace store's records: the latest ones, their bytes exactly as written, in
// one ring of bytes and one ring of their places, so that keeping a record costs a copy and no
// allocation once a run has warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace standin {

class RecordRing {
public:
    explicit RecordRing(size_t maxRecords) : maxRecords_(maxRecords) {}

    // Keeps a copy of the bytes; the oldest record goes when maxRecords are kept already.
    void Push(const void* bytes, size_t size);
    void Clear();
    size_t Count() const { return count_; }
    // The records kept, oldest first.
    std::vector<std::vector<uint8_t>> Copy() const;

private:
    // Positions count bytes pushed, modulo 2^32: the capacity divides 2^32, so the ring's byte is
    // at % capacity whatever the count, and the kept bytes (less than the capacity) subtract
    // right across the wrap.
    struct Entry {
        uint32_t at;        // position of the first byte
        uint32_t size;
    };
    // Bytes the ring starts with: room for every kept record at this size, so that a run of usual
    // records never grows it.  The memory is not cleared, so the host commits only what is written.
    static constexpr size_t kUsualRecordSize = 128;
    static constexpr size_t kMostInitialBytes = size_t(8) << 20;

    const Entry& Oldest() const { return entries_[first_ & (entryCapacity_ - 1)]; }
    void GrowBytes(size_t needed);

    size_t                     maxRecords_;
    std::unique_ptr<uint8_t[]> bytes_;          // bytesCapacity_ bytes, a power of two, or none
    size_t                     bytesCapacity_ = 0;
    // Places of maxRecords records (a power of two at least that), allocated at the first push.
    std::unique_ptr<Entry[]>   entries_;
    size_t                     entryCapacity_ = 0;
    size_t                     first_ = 0;      // counts the records dropped: the oldest's place
    size_t                     count_ = 0;
    uint32_t                   end_ = 0;        // position after the newest record's last byte
};

}  // namespace standin
