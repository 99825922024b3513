/*
 * Checks the GUID-to-index map against std::map through a fixed-seed random run of emplaces and
 * erases, both by key and by found entry. The same run is done with sparse and dense keys and with
 * and without a reserve. Other tests check that reserve sizes the table once, that clear keeps
 * that size, and that a moved-from map ends up empty and usable again.
 */
#include "model/outline/KolvaNodeIndexMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// Identifiers that differ in one small number only, like the fixed ones, or in all bytes.
GUID s_plainGuid(uint32_t n)
{
    // Zero everywhere except Data1, so the keys differ in only a few bytes.
    GUID id{};
    id.Data1 = n;
    return id;
}

std::vector<GUID> s_keys(size_t count, bool plain, std::mt19937& rng)
{
    std::vector<GUID> keys;
    for (size_t n = 0; n < count; ++n) {
        if (plain) {
            keys.push_back(s_plainGuid(static_cast<uint32_t>(n)));
            continue;
        }
        GUID id;
        // Four random 32-bit words fill the 16-byte GUID, so every byte varies.
        uint32_t words[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                             static_cast<uint32_t>(rng())};
        std::memcpy(&id, words, sizeof id);
        keys.push_back(id);
    }
    return keys;
}

void s_expectSame(const KolvaNodeIndexMap& map, const std::map<GUID, uint32_t>& reference,
                  const std::vector<GUID>& keys, const char* name)
{
    // An ASSERT here returns only from this helper; the caller's loop goes on.
    ASSERT_EQ(map.size(), reference.size()) << name;
    // Every key in the pool is checked, including erased ones, so a key still found after its
    // erase is caught.
    for (const GUID& key : keys) {
        const auto expected = reference.find(key);
        const auto found = map.find(key);
        if (expected == reference.end()) {
            ASSERT_EQ(found, map.end()) << name;
            continue;
        }
        ASSERT_NE(found, map.end()) << name;
        ASSERT_EQ(found->first, key) << name;
        ASSERT_EQ(found->second, expected->second) << name;
    }
}

// Random inserts and erases (by identifier and by found entry) against std::map: runs that
// wrap around the end of the table, erases inside runs and reinserts after them, growth.
TEST(KolvaNodeIndexMap, AgreesWithAReferenceMap)
{
    const struct Case {
        const char* name;
        size_t keyCount;
        bool plainKeys;
        size_t reserved;
        int steps;
    } cases[] = {
        {"a few keys in the smallest table", 12, false, 0, 4000},
        {"numbered keys in the smallest table", 12, true, 0, 4000},
        {"growth from empty", 3000, false, 0, 20000},
        {"numbered keys, growth", 3000, true, 0, 20000},
        {"reserved at the key count", 3000, false, 3000, 20000},
    };
    for (const Case& c : cases) {
        // A fixed seed makes every failure reproducible with the same key and operation sequence.
        std::mt19937 rng(7);
        const std::vector<GUID> keys = s_keys(c.keyCount, c.plainKeys, rng);
        KolvaNodeIndexMap map;
        map.reserve(c.reserved);
        std::map<GUID, uint32_t> reference;
        for (int step = 0; step < c.steps; ++step) {
            const GUID& key = keys[rng() % keys.size()];
            // The step number is used as the value, so a repeated emplace that overwrote the first
            // value would show up as a mismatch.
            const auto value = static_cast<uint32_t>(step);
            // Half the steps emplace, a quarter erase by key, and a quarter find the entry and
            // erase it by iterator.
            switch (rng() % 4) {
            case 0:
            case 1: {
                const auto [entry, added] = map.emplace(key, value);
                const auto [expected, expectedAdded] = reference.emplace(key, value);
                ASSERT_EQ(added, expectedAdded) << c.name;
                ASSERT_EQ(entry->second, expected->second) << c.name;
                break;
            }
            case 2:
                ASSERT_EQ(map.erase(key), reference.erase(key)) << c.name;
                break;
            default:
                if (const auto entry = map.find(key); entry != map.end())
                    map.erase(entry);
                reference.erase(key);
                break;
            }
            // A full comparison every 500 steps, including step 0, catches a divergence near where
            // it began.
            if (step % 500 == 0)
                s_expectSame(map, reference, keys, c.name);
        }
        s_expectSame(map, reference, keys, c.name);
        // Emptying it entry by entry leaves every bucket empty.
        for (const GUID& key : keys)
            map.erase(key);
        reference.clear();
        s_expectSame(map, reference, keys, c.name);
    }
}

TEST(KolvaNodeIndexMap, ReserveSizesTheTableOnceAndClearKeepsIt)
{
    std::mt19937 rng(3);
    const std::vector<GUID> keys = s_keys(100000, false, rng);
    KolvaNodeIndexMap map;
    EXPECT_EQ(map.find(keys[0]), map.end());
    map.reserve(keys.size());
    const size_t buckets = map.bucketCount();
    // The bucket count must lie between the key count and four times it.
    EXPECT_GE(buckets, keys.size());
    EXPECT_LE(buckets, keys.size() * 4);
    for (uint32_t n = 0; n < keys.size(); ++n)
        ASSERT_TRUE(map.emplace(keys[n], n).second);
    // Inserting all 100000 reserved keys leaves the bucket count unchanged, so no regrowth
    // happened.
    EXPECT_EQ(map.bucketCount(), buckets);
    EXPECT_EQ(map.size(), keys.size());

    // A second emplace keeps the first slot index.
    const auto [entry, added] = map.emplace(keys[5], 99);
    EXPECT_FALSE(added);
    // The existing entry is returned and its value 5 stays; the new value 99 is not stored.
    EXPECT_EQ(entry->second, 5u);

    map.clear();
    EXPECT_TRUE(map.empty());
    // Clearing keeps the table's size.
    EXPECT_EQ(map.bucketCount(), buckets);
    EXPECT_EQ(map.find(keys[5]), map.end());
    EXPECT_EQ(map.count(keys[5]), 0u);
    EXPECT_TRUE(map.emplace(keys[5], 1).second);
    EXPECT_EQ(map.count(keys[5]), 1u);
    // Erasing a key not present returns 0.
    EXPECT_EQ(map.erase(keys[6]), 0u);
}

TEST(KolvaNodeIndexMap, MoveTakesTheEntries)
{
    KolvaNodeIndexMap map;
    map.emplace(s_plainGuid(1), 10);
    map.emplace(GUID{}, 0);
    KolvaNodeIndexMap moved(std::move(map));
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved.find(GUID{})->second, 0u);
    // The moved-from map is empty, and it is reused for an emplace below.
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(s_plainGuid(1)), map.end());
    map.emplace(s_plainGuid(2), 20);
    EXPECT_EQ(map.find(s_plainGuid(2))->second, 20u);
    moved = std::move(map);
    EXPECT_EQ(moved.size(), 1u);
    // Move assignment replaces the target's two entries with the single one of the source.
    EXPECT_EQ(moved.find(s_plainGuid(1)), moved.end());
}

} // namespace
