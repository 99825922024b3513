/*
 * Tests the metrics cache stored beside the vault database. A save writes the file whole and
 * removes the session marker. A load checks the revision and slot count and deletes any file it
 * cannot use. A read without a slot count returns figures without deleting anything, and a later
 * take checks the slots and deletes on a mismatch. Each session begins by writing a marker, and a
 * marker left by an earlier session discards the cache. Symlinks at the cache name are neither
 * followed nor written through.
 */
#include "model/outline/KolvaMetricsCache.h"

#include "core/KolvaFile.h"
#include "support/KolvaMetricsCacheLayout.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;

std::vector<KolvaNodeMetrics> s_sampleMetrics()
{
    // Four records, one of them holding UINT64_MAX, so the layout test shows a full 64-bit value
    // round-tripping.
    return {{0, 0, 0, 0}, {7, 7, 1, 0}, {UINT64_MAX, 1, 2, 3}, {100, 250, 40000, 12}};
}

TEST(KolvaMetricsCache, PathsBesideTheDatabaseAndNoneInMemory)
{
    EXPECT_EQ(s_metricsCachePath("/v/.Sorvandel/Sorvandel.db"), fs::path("/v/.Sorvandel/metrics.cache"));
    EXPECT_EQ(s_metricsCacheMarkerPath("/v/.Sorvandel/metrics.cache"), fs::path("/v/.Sorvandel/metrics.cache.running"));
    // An in-memory database has no file beside it, so it gets an empty cache path.
    EXPECT_TRUE(s_metricsCachePath(":memory:").empty());
    EXPECT_TRUE(s_metricsCacheMarkerPath({}).empty());
    // Nothing happens for a vault without a cache path.
    s_beginMetricsCacheSession({});
    // With an empty path, begin, save and load all do nothing, and the load reports false.
    s_saveMetricsCache({}, 1, s_sampleMetrics());
    std::vector<KolvaNodeMetrics> out;
    EXPECT_FALSE(s_loadMetricsCache({}, 1, 4, out));
}

TEST(KolvaMetricsCache, FileHasTheDocumentedLayout)
{
    KolvaTestTempDir tmp;
    const fs::path cache = tmp / "metrics.cache";
    s_saveMetricsCache(cache, 41, s_sampleMetrics());
    // The header line reports version 3, revision 41, 4 records of 32 bytes and a payload of 128 =
    // 4 × 32, followed by one line per record.
    EXPECT_EQ(s_metricsCacheLayoutSeenByPython(cache),
              "SORVANDELMETRICS 3 41 4 32 128 184\n"
              "0 0 0 0\n"
              "7 7 1 0\n"
              "18446744073709551615 1 2 3\n"
              "100 250 40000 12\n");

    std::vector<KolvaNodeMetrics> out;
    ASSERT_TRUE(s_loadMetricsCache(cache, 41, 4, out));
    EXPECT_EQ(out, s_sampleMetrics());
    // A used cache stays until the next save replaces it.
    EXPECT_TRUE(fs::exists(cache));
}

TEST(KolvaMetricsCache, UnusableFilesAreDeletedNeverTrusted)
{
    const std::vector<uint8_t> good = s_encodeMetricsCache(9, s_sampleMetrics());
    // Overwrites eight bytes at a header offset, least significant byte first. The case labels
    // below show that offsets 16, 32, 40 and 48 hold the version, record count, record size and
    // payload size.
    auto patched = [&](size_t offset, uint64_t value) {
        std::vector<uint8_t> bytes = good;
        for (int i = 0; i < 8; ++i)
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t revision = 9;
        uint64_t slots = 4;
    };
    std::vector<uint8_t> badMagic = good;
    badMagic[0] = 's';
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    // Every case keeps revision 9 and 4 slots unless it overrides them. Only the two override
    // cases are valid files asked for the wrong revision or slot count.
    const Case cases[] = {
        {"empty file", {}},
        {"header cut short", {good.begin(), good.begin() + 40}},
        {"records cut short", {good.begin(), good.end() - 1}},
        {"one byte too many", longer},
        {"foreign magic", badMagic},
        {"other version", patched(16, 2)},
        {"revision one behind", good, 10},
        {"a slot more since", good, 9, 5},
        {"record size 16", patched(40, 16)},
        {"payload size wrong", patched(48, 4 * 32 + 32)},
        {"huge record count", patched(32, UINT64_MAX / 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KolvaTestTempDir tmp;
        const fs::path cache = tmp / "metrics.cache";
        KolvaFile::writeAll(cache, c.bytes);
        // Pre-filled so the test can check that a failed load leaves the output vector untouched.
        std::vector<KolvaNodeMetrics> out{{1, 2, 3, 4}};
        EXPECT_FALSE(s_loadMetricsCache(cache, c.revision, c.slots, out));
        EXPECT_EQ(out, (std::vector<KolvaNodeMetrics>{{1, 2, 3, 4}}));
        // symlink_status checks the name itself, so anything left at the name would be reported,
        // even a link whose target is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    }
}

TEST(KolvaMetricsCache, ASymlinkAtTheNameIsNotFollowed)
{
    KolvaTestTempDir tmp;
    const fs::path elsewhere = tmp / "elsewhere.cache";
    s_saveMetricsCache(elsewhere, 9, s_sampleMetrics());
    const fs::path cache = tmp / "metrics.cache";
    fs::create_symlink(elsewhere, cache);
    std::vector<KolvaNodeMetrics> out;
    // Loading through a link fails and removes the link, but the file it points to survives.
    EXPECT_FALSE(s_loadMetricsCache(cache, 9, 4, out));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    EXPECT_TRUE(fs::exists(elsewhere));

    // Nor is one written through.
    fs::create_symlink(elsewhere, cache);
    const auto before = s_readTextFile(elsewhere);
    // The save through the link is expected to complain, so stderr is captured to keep the output
    // quiet.
    testing::internal::CaptureStderr();
    s_saveMetricsCache(cache, 10, s_sampleMetrics());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_readTextFile(elsewhere), before);
}

TEST(KolvaMetricsCache, ReadBeforeTheSlotsAreKnownAndTakenOnlyWhenTheyFit)
{
    KolvaTestTempDir tmp;
    const fs::path cache = tmp / "metrics.cache";
    EXPECT_FALSE(s_readMetricsCache(cache, 9).has_value());
    EXPECT_FALSE(s_readMetricsCache({}, 9).has_value());

    s_saveMetricsCache(cache, 9, s_sampleMetrics());
    // Another revision is not read, and a read never deletes anything.
    EXPECT_FALSE(s_readMetricsCache(cache, 10).has_value());
    auto read = s_readMetricsCache(cache, 9);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, s_sampleMetrics());
    EXPECT_TRUE(fs::exists(cache));

    std::vector<KolvaNodeMetrics> out;
    EXPECT_TRUE(s_takeMetricsCache(cache, s_readMetricsCache(cache, 9), 4, out));
    EXPECT_EQ(out, s_sampleMetrics());
    EXPECT_TRUE(fs::exists(cache));

    // Figures for another number of slots, or none at all, delete the file.
    out.clear();
    // Figures read for 4 records do not fit 5 slots, so the take fails, leaves out empty and
    // deletes the file.
    EXPECT_FALSE(s_takeMetricsCache(cache, s_readMetricsCache(cache, 9), 5, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fs::exists(cache));
    s_saveMetricsCache(cache, 9, s_sampleMetrics());
    // Taking nullopt, as after a failed read, also deletes the file.
    EXPECT_FALSE(s_takeMetricsCache(cache, std::nullopt, 4, out));
    EXPECT_FALSE(fs::exists(cache));

    // A file longer or shorter than its header says is not read.
    std::vector<uint8_t> bytes = s_encodeMetricsCache(9, s_sampleMetrics());
    bytes.push_back(0);
    KolvaFile::writeAll(cache, bytes);
    EXPECT_FALSE(s_readMetricsCache(cache, 9).has_value());
    // One byte longer than the header says, then, after removing two, one byte shorter; both are
    // refused.
    bytes.resize(bytes.size() - 2);
    KolvaFile::writeAll(cache, bytes);
    EXPECT_FALSE(s_readMetricsCache(cache, 9).has_value());
}

TEST(KolvaMetricsCache, MarkerProtocol)
{
    KolvaTestTempDir tmp;
    const fs::path cache = tmp / "metrics.cache";
    const fs::path marker = s_metricsCacheMarkerPath(cache);

    // A clean session: the marker exists while it runs and is gone after the save.
    s_beginMetricsCacheSession(cache);
    // The marker is an empty file.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    s_saveMetricsCache(cache, 3, s_sampleMetrics());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(cache));

    // The next session keeps the cache; a session that never saves leaves its marker.
    s_beginMetricsCacheSession(cache);
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(marker));

    // The session after that one finds the marker: the cache is discarded.
    s_beginMetricsCacheSession(cache);
    // The marker left by the session before, which never saved, marks the cache as untrustworthy.
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(marker));
    std::vector<KolvaNodeMetrics> out;
    EXPECT_FALSE(s_loadMetricsCache(cache, 3, 4, out));
}

TEST(KolvaMetricsCache, MarkerThatCannotBeWrittenDiscardsTheCache)
{
    KolvaTestTempDir tmp;
    const fs::path cache = tmp / "metrics.cache";
    s_saveMetricsCache(cache, 3, s_sampleMetrics());
    // A folder that cannot be removed where the marker belongs makes its write fail; the
    // session still starts, without a cache.
    fs::create_directories(s_metricsCacheMarkerPath(cache) / "x");
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(s_beginMetricsCacheSession(cache));
    testing::internal::GetCapturedStderr();
    // Without a marker the cache cannot be guarded, so it is removed.
    EXPECT_FALSE(fs::exists(cache));
}

TEST(KolvaMetricsCache, FailedSaveLeavesNoCacheAndKeepsTheMarker)
{
    KolvaTestTempDir tmp;
    const fs::path cache = tmp / "metrics.cache";
    s_beginMetricsCacheSession(cache);
    // A folder at the cache name makes the save fail.
    fs::create_directory(cache);
    testing::internal::CaptureStderr();
    s_saveMetricsCache(cache, 3, s_sampleMetrics());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(cache));
    // After the failed save nothing is at the cache name, the folder included. The marker remains,
    // so the next session treats the cache as unusable.
    EXPECT_TRUE(fs::exists(s_metricsCacheMarkerPath(cache)));
}

// The replacement is whole: right before the rename the old cache is still complete and
// readable, and afterwards the new one is; no partial file is ever at the name.
fs::path g_cacheUnderTest;
// Set by the before-replace hook and checked after the save; the hook reads these globals rather
// than capturing locals.
bool g_oldCacheWasIntact = false;

TEST(KolvaMetricsCache, SaveReplacesTheFileAtomically)
{
    KolvaTestTempDir tmp;
    g_cacheUnderTest = tmp / "metrics.cache";
    s_saveMetricsCache(g_cacheUnderTest, 1, s_sampleMetrics());
    KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) {
        std::vector<KolvaNodeMetrics> out;
        // The hook runs just before the rename and decodes whatever is at the name as the old
        // revision-1, 4-slot cache.
        g_oldCacheWasIntact = s_decodeMetricsCache(KolvaFile::readAll(g_cacheUnderTest), 1, 4, out);
    });
    // A thousand records make the new file much larger, so a partially written new file at the
    // name would fail to decode.
    std::vector<KolvaNodeMetrics> bigger(1000, KolvaNodeMetrics{1, 2, 3, 4});
    s_saveMetricsCache(g_cacheUnderTest, 2, bigger);
    // Cleared before the assertions so a failed check cannot leave the hook installed for later
    // tests.
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_TRUE(g_oldCacheWasIntact);
    std::vector<KolvaNodeMetrics> out;
    ASSERT_TRUE(s_loadMetricsCache(g_cacheUnderTest, 2, 1000, out));
    EXPECT_EQ(out, bigger);
}

} // namespace
