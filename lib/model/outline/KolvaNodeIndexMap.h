// The outline's identifier index: node identifier to slot index in one flat table with
// linear probing, so that a restore sizes it once at the row count instead of allocating
// an entry per node, and a lookup reads one run of neighbouring entries.
//
// Table: a power-of-two number of buckets, at most four fifths full; a tag array beside
// the entries, one byte per bucket: 0 for an empty bucket, else 0x80 | the hash's low seven
// bits, so that most mismatches are rejected without reading the entry. An erase moves the
// later entries of its run back (no tombstones), so a lookup stops at the first empty bucket.
//
// Threads: none of its own; the outline's lock guards it.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// The hash of node identifiers in the identifier index, with lo and hi the first and
// second 8 bytes: ((lo << 6) + (lo >> 2) + 0x9e3779b97f4a7c15 + hi) ^ lo.
struct KolvaNodeIdHash {
    size_t operator()(const GUID& id) const noexcept;
};

class KolvaNodeIndexMap {
public:
    struct Entry {
        GUID first;
        uint32_t second;
    };
    // A found entry, or end(); any insert or erase invalidates it.
    using iterator = Entry*;
    using const_iterator = const Entry*;

    KolvaNodeIndexMap() = default;
    KolvaNodeIndexMap(KolvaNodeIndexMap&& other) noexcept;
    KolvaNodeIndexMap& operator=(KolvaNodeIndexMap&& other) noexcept;
    KolvaNodeIndexMap(const KolvaNodeIndexMap&) = delete;
    KolvaNodeIndexMap& operator=(const KolvaNodeIndexMap&) = delete;
    ~KolvaNodeIndexMap() = default;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Buckets allocated; size() can reach four fifths of it before the table grows.
    size_t bucketCount() const { return m_mask ? m_mask + 1 : 0; }

    iterator end() { return nullptr; }
    const_iterator end() const { return nullptr; }
    iterator find(const GUID& id);
    const_iterator find(const GUID& id) const;
    size_t count(const GUID& id) const { return find(id) ? 1 : 0; }

    // Adds the entry unless the identifier has one already; the entry and whether it is new.
    std::pair<iterator, bool> emplace(const GUID& id, uint32_t index);
    // The entry must come from find() on this map since the last insert or erase.
    void erase(iterator entry);
    size_t erase(const GUID& id);
    // Empties the map and keeps its buckets.
    void clear();
    // Makes room for count entries without growing again.
    void reserve(size_t count);

private:
    struct FreeEntries {
        void operator()(Entry* entries) const noexcept;
    };

    // spread: the identifier's hash spread over 64 bits; ~0 when not found.
    size_t _findBucket(const GUID& id, uint64_t spread) const;
    void _rehash(size_t buckets);
    // Puts a new entry in the first empty bucket of its run; its bucket.
    size_t _place(const GUID& id, uint32_t index, uint64_t spread);

    std::unique_ptr<uint8_t[]> m_tags;
    std::unique_ptr<Entry[], FreeEntries> m_entries;  // read only where the tag is non-zero
    size_t m_mask = 0;  // buckets - 1; 0 with no table
    int m_shift = 64;   // 64 - log2(buckets): the spread hash's top bits pick the home bucket
    size_t m_size = 0;
};
