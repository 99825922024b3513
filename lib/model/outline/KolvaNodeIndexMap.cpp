// The flat identifier index: linear probing over a power-of-two table, backward-shift erase.
#include "model/outline/KolvaNodeIndexMap.h"

#include <cassert>
#include <cstring>
#include <new>

namespace {

constexpr size_t kNoBucket = ~size_t{0};
constexpr size_t kMinimumBuckets = 16;

// The identifier hash spread over all 64 bits (Fibonacci hashing): the bucket is taken from
// the top bits, the tag from bits in the middle.
uint64_t s_spread(const GUID& id)
{
    return static_cast<uint64_t>(KolvaNodeIdHash{}(id)) * 0x9e3779b97f4a7c15ULL;
}

uint8_t s_tag(uint64_t spread)
{
    return static_cast<uint8_t>(0x80 | ((spread >> 24) & 0x7f));
}

// At most four fifths full: short runs even for identifiers that are not found.
bool s_fits(size_t count, size_t buckets)
{
    return count * 5 <= buckets * 4;
}

int s_log2(size_t powerOfTwo)
{
    int bits = 0;
    while ((size_t{1} << bits) < powerOfTwo)
        ++bits;
    return bits;
}

} // namespace

size_t KolvaNodeIdHash::operator()(const GUID& id) const noexcept
{
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, &id, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&id) + 8, 8);
    return static_cast<size_t>(((lo << 6) + (lo >> 2) + 0x9e3779b97f4a7c15ULL + hi) ^ lo);
}

void KolvaNodeIndexMap::FreeEntries::operator()(Entry* entries) const noexcept
{
    ::operator delete(entries);
}

KolvaNodeIndexMap::KolvaNodeIndexMap(KolvaNodeIndexMap&& other) noexcept
    : m_tags(std::move(other.m_tags)), m_entries(std::move(other.m_entries)), m_mask(other.m_mask),
      m_shift(other.m_shift), m_size(other.m_size)
{
    other.m_mask = 0;
    other.m_size = 0;
}

KolvaNodeIndexMap& KolvaNodeIndexMap::operator=(KolvaNodeIndexMap&& other) noexcept
{
    if (this == &other)
        return *this;
    m_tags = std::move(other.m_tags);
    m_entries = std::move(other.m_entries);
    m_mask = other.m_mask;
    m_shift = other.m_shift;
    m_size = other.m_size;
    other.m_mask = 0;
    other.m_size = 0;
    return *this;
}

size_t KolvaNodeIndexMap::_findBucket(const GUID& id, uint64_t spread) const
{
    if (m_size == 0)
        return kNoBucket;
    const uint8_t tag = s_tag(spread);
    for (size_t bucket = static_cast<size_t>(spread >> m_shift);; bucket = (bucket + 1) & m_mask) {
        const uint8_t seen = m_tags[bucket];
        if (seen == 0)
            return kNoBucket;
        if (seen == tag && m_entries[bucket].first == id)
            return bucket;
    }
}

KolvaNodeIndexMap::iterator KolvaNodeIndexMap::find(const GUID& id)
{
    const size_t bucket = _findBucket(id, s_spread(id));
    return bucket == kNoBucket ? end() : &m_entries[bucket];
}

KolvaNodeIndexMap::const_iterator KolvaNodeIndexMap::find(const GUID& id) const
{
    const size_t bucket = _findBucket(id, s_spread(id));
    return bucket == kNoBucket ? end() : &m_entries[bucket];
}

size_t KolvaNodeIndexMap::_place(const GUID& id, uint32_t index, uint64_t spread)
{
    size_t bucket = static_cast<size_t>(spread >> m_shift);
    while (m_tags[bucket] != 0)
        bucket = (bucket + 1) & m_mask;
    m_tags[bucket] = s_tag(spread);
    m_entries[bucket] = Entry{id, index};
    ++m_size;
    return bucket;
}

std::pair<KolvaNodeIndexMap::iterator, bool> KolvaNodeIndexMap::emplace(const GUID& id, uint32_t index)
{
    const uint64_t spread = s_spread(id);
    const size_t found = _findBucket(id, spread);
    if (found != kNoBucket)
        return {&m_entries[found], false};
    if (!s_fits(m_size + 1, bucketCount()))
        _rehash(bucketCount() ? bucketCount() * 2 : kMinimumBuckets);
    return {&m_entries[_place(id, index, spread)], true};
}

void KolvaNodeIndexMap::erase(iterator entry)
{
    assert(entry && m_size > 0 && "erase needs an entry found in this map");
    size_t hole = static_cast<size_t>(entry - m_entries.get());
    assert(hole <= m_mask && m_tags[hole] != 0 && "erase needs an entry found in this map");
    // Each later entry of the run that may sit in the hole (its home bucket is not after
    // the hole) moves back into it, and its old bucket becomes the hole.
    for (size_t next = (hole + 1) & m_mask; m_tags[next] != 0; next = (next + 1) & m_mask) {
        const size_t home = static_cast<size_t>(s_spread(m_entries[next].first) >> m_shift);
        if (((next - home) & m_mask) < ((next - hole) & m_mask))
            continue;
        m_tags[hole] = m_tags[next];
        m_entries[hole] = m_entries[next];
        hole = next;
    }
    m_tags[hole] = 0;
    --m_size;
}

size_t KolvaNodeIndexMap::erase(const GUID& id)
{
    const iterator entry = find(id);
    if (entry == end())
        return 0;
    erase(entry);
    return 1;
}

void KolvaNodeIndexMap::clear()
{
    if (m_size != 0)
        std::memset(m_tags.get(), 0, bucketCount());
    m_size = 0;
}

void KolvaNodeIndexMap::reserve(size_t count)
{
    size_t buckets = kMinimumBuckets;
    while (!s_fits(count, buckets))
        buckets *= 2;
    if (buckets > bucketCount())
        _rehash(buckets);
}

void KolvaNodeIndexMap::_rehash(size_t buckets)
{
    // The entries are only written before they are read, so they are left uninitialised:
    // a restore touches each page of the table once.
    std::unique_ptr<uint8_t[]> tags(new uint8_t[buckets]());
    std::unique_ptr<Entry[], FreeEntries> entries(static_cast<Entry*>(::operator new(buckets * sizeof(Entry))));
    std::unique_ptr<uint8_t[]> oldTags = std::exchange(m_tags, std::move(tags));
    std::unique_ptr<Entry[], FreeEntries> oldEntries = std::exchange(m_entries, std::move(entries));
    const size_t oldBuckets = bucketCount();
    m_mask = buckets - 1;
    m_shift = 64 - s_log2(buckets);
    m_size = 0;
    for (size_t bucket = 0; bucket < oldBuckets; ++bucket) {
        if (oldTags[bucket] != 0)
            _place(oldEntries[bucket].first, oldEntries[bucket].second, s_spread(oldEntries[bucket].first));
    }
}
