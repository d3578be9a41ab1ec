// recordring.cpp - the trace store's ring of records.
#include "recordring.h"

#include <algorithm>
#include <cstring>

namespace standin {

namespace {

// The result is a power of two only because callers pass a least that is one: 5000 with a least of
// 4096 gives 8192.
size_t PowerOfTwoAtLeast(size_t n, size_t least)
{
    size_t p = least;
    while (p < n)
        p *= 2;
    return p;
}

// Copies `size` bytes between a flat buffer and a ring of `capacity` bytes (a power of two) at
// position `at`, in the one or two pieces the ring's end cuts them into.
[[gnu::always_inline]] inline void ToRing(uint8_t* ring, size_t capacity, uint32_t at, const uint8_t* from,
                                          size_t size)
{
    // An empty record may be pushed before any byte ring exists, when ring is still null.
    if (size == 0)
        return;
    size_t offset = size_t(at & (capacity - 1));
    if (offset + size <= capacity) {        // nearly always: one piece
        memcpy(ring + offset, from, size);
        return;
    }
    // With a capacity of 4096, 10 bytes at position 4090 split into 6 at the end and 4 at the
    // start.
    size_t first = std::min(size, capacity - offset);
    memcpy(ring + offset, from, first);
    if (first < size)
        memcpy(ring, from + first, size - first);
}

void FromRing(const uint8_t* ring, size_t capacity, uint32_t at, uint8_t* to, size_t size)
{
    if (size == 0)
        return;
    size_t offset = size_t(at & (capacity - 1));
    size_t first = std::min(size, capacity - offset);
    memcpy(to, ring + offset, first);
    memcpy(to + first, ring, size - first);
}

constexpr size_t kLeastBytes = 4096;

}  // namespace

void RecordRing::Push(const void* bytes, size_t size)
{
    if (maxRecords_ == 0)
        return;
    if (!entries_) {
        entryCapacity_ = PowerOfTwoAtLeast(maxRecords_, 1);
        entries_.reset(new Entry[entryCapacity_]);
    }
    // Dropping the oldest record before the space check lets its bytes be reused instead of
    // forcing growth.
    if (count_ == maxRecords_) {
        first_++;
        count_--;
    }
    // With no records kept, the oldest entry is stale, so the kept span must be taken as zero.
    uint32_t begin = count_ == 0 ? end_ : Oldest().at;
    if (size_t(end_ - begin) + size > bytesCapacity_)
        GrowBytes(size_t(end_ - begin) + size);
    ToRing(bytes_.get(), bytesCapacity_, end_, static_cast<const uint8_t*>(bytes), size);
    // A drop raises first_ and lowers count_, so their sum still names the next slot.
    entries_[(first_ + count_) & (entryCapacity_ - 1)] = { end_, uint32_t(size) };
    count_++;
    end_ += uint32_t(size);
}

void RecordRing::Clear()
{
    // Both rings and end_ stay as they are, so later pushes reuse the memory.
    first_ += count_;
    count_ = 0;
}

void RecordRing::GrowBytes(size_t needed)
{
    // For 1000 records this is 128000 bytes, rounded up to 131072.
    size_t usual = std::min(kMostInitialBytes, maxRecords_ * kUsualRecordSize);
    size_t capacity = PowerOfTwoAtLeast(std::max(needed, bytesCapacity_ == 0 ? usual : 2 * bytesCapacity_),
                                        kLeastBytes);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (count_ != 0) {
        uint32_t begin = Oldest().at;
        // The two rings wrap at different places, so the bytes pass through a flat buffer. Their
        // positions do not change, which keeps every entry's at valid under the new capacity.
        std::vector<uint8_t> kept(size_t(end_ - begin));
        FromRing(bytes_.get(), bytesCapacity_, begin, kept.data(), kept.size());
        ToRing(grown.get(), capacity, begin, kept.data(), kept.size());
    }
    bytes_ = std::move(grown);
    bytesCapacity_ = capacity;
}

std::vector<std::vector<uint8_t>> RecordRing::Copy() const
{
    std::vector<std::vector<uint8_t>> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; i++) {
        const Entry& e = entries_[(first_ + i) & (entryCapacity_ - 1)];
        out.emplace_back(e.size);
        FromRing(bytes_.get(), bytesCapacity_, e.at, out.back().data(), e.size);
    }
    return out;
}

}  // namespace standin
