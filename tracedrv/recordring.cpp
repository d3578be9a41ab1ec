// recordring.cpp - the trace store's ring of records.
#include "recordring.h"

#include <algorithm>
#include <cstring>

namespace standin {

namespace {

// Copies `size` bytes between a flat buffer and a ring of `capacity` bytes (a power of two) at
// position `at`, in the one or two pieces the ring's end cuts them into.
void ToRing(uint8_t* ring, size_t capacity, uint64_t at, const uint8_t* from, size_t size)
{
    if (size == 0)
        return;
    size_t offset = size_t(at & (capacity - 1));
    size_t first = std::min(size, capacity - offset);
    memcpy(ring + offset, from, first);
    if (first < size)
        memcpy(ring, from + first, size - first);
}

void FromRing(const uint8_t* ring, size_t capacity, uint64_t at, uint8_t* to, size_t size)
{
    if (size == 0)
        return;
    size_t offset = size_t(at & (capacity - 1));
    size_t first = std::min(size, capacity - offset);
    memcpy(to, ring + offset, first);
    memcpy(to + first, ring, size - first);
}

}  // namespace

void RecordRing::Push(const void* bytes, size_t size)
{
    if (maxRecords_ == 0)
        return;
    if (index_.size() == maxRecords_)
        index_.pop_front();
    uint64_t begin = index_.empty() ? end_ : index_.front().at;
    if (end_ - begin + size > bytes_.size())
        Grow(size_t(end_ - begin) + size);
    ToRing(bytes_.data(), bytes_.size(), end_, static_cast<const uint8_t*>(bytes), size);
    index_.push_back({ end_, uint32_t(size) });
    end_ += size;
}

void RecordRing::Clear()
{
    index_.clear();
}

void RecordRing::Grow(size_t needed)
{
    size_t capacity = std::max<size_t>(bytes_.size(), 4096);
    while (capacity < needed)
        capacity *= 2;
    std::vector<uint8_t> grown(capacity);
    if (!index_.empty()) {
        uint64_t begin = index_.front().at;
        std::vector<uint8_t> kept(size_t(end_ - begin));
        FromRing(bytes_.data(), bytes_.size(), begin, kept.data(), kept.size());
        ToRing(grown.data(), capacity, begin, kept.data(), kept.size());
    }
    bytes_.swap(grown);
}

std::vector<std::vector<uint8_t>> RecordRing::Copy() const
{
    std::vector<std::vector<uint8_t>> out;
    out.reserve(index_.size());
    for (const Entry& e : index_) {
        out.emplace_back(e.size);
        FromRing(bytes_.data(), bytes_.size(), e.at, out.back().data(), e.size);
    }
    return out;
}

}  // namespace standin
