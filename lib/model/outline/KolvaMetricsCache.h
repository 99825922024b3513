// The metrics cache: the node metrics of every slot saved at a clean close beside the vault
// database, so that the next open need not read every document's character count. A marker
// file exists from open to clean close; a marker found at open means the last session did
// not end cleanly, and its cache is discarded.
//
// File metrics.cache (little-endian, no padding), written whole and replaced atomically:
//   offset  size  field
//        0    16  magic: the ASCII bytes "SORVANDELMETRICS", no terminator
//       16     8  format version, u64 = 3
//       24     8  metrics revision, u64: the vault's "system.metrics.revision" the
//                 figures belong to
//       32     8  record count, u64 = number of node slots, deleted ones included
//       40     8  record size, u64 = 32
//       48     8  payload size, u64 = record count * 32
//       56     -  the records in slot order, each four u64: ownCharCount,
//                 subtreeCharCount, descendantCount, manuscriptCount
// A file is used only when every header field matches these rules, the revision and the
// record count are the ones the opener expects, and the file is exactly 56 + payload
// bytes long; any other file is deleted and the figures rebuilt.
//
// Marker metrics.cache.running: the cache's full path plus ".running"; empty.
//
// Stateless file-level helpers; safe from any thread for different vaults. A vault opened
// as ":memory:" has no cache path, and every helper does nothing for an empty path.
#pragma once

#include "model/outline/KolvaNodeMetrics.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

inline constexpr uint64_t kMetricsCacheVersion = 3;
inline constexpr uint64_t kMetricsCacheHeaderSize = 56;
inline constexpr uint64_t kMetricsCacheRecordSize = 32;

// The folder of the vault database joined with "metrics.cache"; empty when the database
// path is exactly ":memory:".
std::filesystem::path s_metricsCachePath(const std::filesystem::path& vaultDatabasePath);
// The cache path plus ".running"; empty for an empty cache path.
std::filesystem::path s_metricsCacheMarkerPath(const std::filesystem::path& cachePath);

// Start of a session: a marker left behind discards the cache (and the marker); then an
// empty marker is written. When the marker cannot be written the cache is deleted, so a
// later crash cannot leave a cache that looks clean. Never throws for file failures.
void s_beginMetricsCacheSession(const std::filesystem::path& cachePath);

// The figures of the cache when it matches the revision and the slot count; otherwise
// (missing, unreadable, short, foreign, stale) the file is deleted and the answer is false.
bool s_loadMetricsCache(const std::filesystem::path& cachePath, uint64_t revision, uint64_t slotCount,
                        std::vector<KolvaNodeMetrics>& out);

// The same read in two steps, for an opener that reads the cache while it reads the rows:
// the figures of a cache of this revision, whatever its record count (nothing for a
// missing, unreadable, short or foreign file; nothing is deleted), then, once the slot
// count is known, whether they are taken: they are when the count matches, otherwise the
// file is deleted and the answer is false.
std::optional<std::vector<KolvaNodeMetrics>> s_readMetricsCache(const std::filesystem::path& cachePath,
                                                                uint64_t revision) noexcept;
bool s_takeMetricsCache(const std::filesystem::path& cachePath, std::optional<std::vector<KolvaNodeMetrics>>&& read,
                        uint64_t slotCount, std::vector<KolvaNodeMetrics>& out);

// Writes the cache and then removes the marker; a file that already holds exactly these
// figures is left as it is. When the write fails the cache file is deleted and the marker
// stays, so the next open rebuilds. Never throws for file failures.
void s_saveMetricsCache(const std::filesystem::path& cachePath, uint64_t revision,
                        std::span<const KolvaNodeMetrics> metrics);

// The file's bytes for these figures.
std::vector<uint8_t> s_encodeMetricsCache(uint64_t revision, std::span<const KolvaNodeMetrics> metrics);
// The figures when the bytes are a cache of this revision and slot count; false otherwise.
bool s_decodeMetricsCache(std::span<const uint8_t> bytes, uint64_t revision, uint64_t slotCount,
                          std::vector<KolvaNodeMetrics>& out);
