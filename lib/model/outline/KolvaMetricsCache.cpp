// Reading, writing and the marker protocol of metrics.cache (format in the header).
#include "model/outline/KolvaMetricsCache.h"

#include "core/KolvaFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <optional>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[16] = {'S', 'O', 'R', 'V', 'A', 'N', 'D', 'E', 'L', 'M', 'E', 'T', 'R', 'I', 'C', 'S'};

void s_putU64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t s_getU64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

void s_removeQuietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// The size of the regular file at the path; -1 when there is none. A symlink or anything
// else standing at the name is never followed: it answers -2.
int64_t s_regularFileSize(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return -2;
    return static_cast<int64_t>(st.st_size);
}

// The record count of a header that describes a cache of this revision in a file of
// fileSize bytes, holding exactly `expected` records unless that is kAnyCount; nothing
// otherwise.
constexpr uint64_t kAnyCount = UINT64_MAX;

std::optional<uint64_t> s_headerCount(std::span<const uint8_t, kMetricsCacheHeaderSize> header, uint64_t revision,
                                      uint64_t expected, uint64_t fileSize)
{
    const uint8_t* in = header.data();
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const uint64_t count = s_getU64(in + 32);
    const uint64_t payload = s_getU64(in + 48);
    if (s_getU64(in + 16) != kMetricsCacheVersion || s_getU64(in + 24) != revision
        || (expected != kAnyCount && count != expected) || s_getU64(in + 40) != kMetricsCacheRecordSize)
        return std::nullopt;
    // The count is checked before it is multiplied, so no product can wrap.
    if (count > (fileSize - kMetricsCacheHeaderSize) / kMetricsCacheRecordSize)
        return std::nullopt;
    if (payload != count * kMetricsCacheRecordSize || fileSize != kMetricsCacheHeaderSize + payload)
        return std::nullopt;
    return count;
}

void s_decodeRecords(const uint8_t* in, std::span<KolvaNodeMetrics> out)
{
    for (KolvaNodeMetrics& m : out) {
        m.ownCharCount = s_getU64(in);
        m.subtreeCharCount = s_getU64(in + 8);
        m.descendantCount = s_getU64(in + 16);
        m.manuscriptCount = s_getU64(in + 24);
        in += kMetricsCacheRecordSize;
    }
}

// Reads the records of a regular file whose header holds `expected` records (any number for
// kAnyCount) and whose size is exactly what the header says. The caller has just seen a
// regular file at the name (s_regularFileSize): no symlink is followed to what is opened. On
// a little-endian machine the records are read straight into the figures, which have the
// file's layout: no second copy of a cache that can be megabytes long.
std::optional<std::vector<KolvaNodeMetrics>> s_readRecords(const fs::path& cachePath, uint64_t revision,
                                                           uint64_t expected)
{
    KolvaFile::Descriptor file;
    if (KolvaFile::openForRead(cachePath, file) != 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    ::fcntl(file.get(), F_SETFL, 0);
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    std::array<uint8_t, kMetricsCacheHeaderSize> header{};
    size_t got = 0;
    if (fileSize < kMetricsCacheHeaderSize || KolvaFile::readFully(file.get(), header.data(), header.size(), got) != 0
        || got != header.size())
        return std::nullopt;
    const std::optional<uint64_t> count = s_headerCount(header, revision, expected, fileSize);
    if (!count)
        return std::nullopt;
    const size_t payload = *count * kMetricsCacheRecordSize;
    std::vector<KolvaNodeMetrics> records(*count);
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(sizeof(KolvaNodeMetrics) == kMetricsCacheRecordSize && std::is_trivially_copyable_v<KolvaNodeMetrics>);
        if (KolvaFile::readFully(file.get(), records.data(), payload, got) != 0 || got != payload)
            return std::nullopt;
    } else {
        std::vector<uint8_t> bytes(payload);
        if (KolvaFile::readFully(file.get(), bytes.data(), payload, got) != 0 || got != payload)
            return std::nullopt;
        s_decodeRecords(bytes.data(), records);
    }
    return records;
}

// Whether the regular file at the name is exactly the cache of these figures (header and
// records), so that writing it again would change no byte.
bool s_cacheHolds(const fs::path& cachePath, uint64_t revision, std::span<const KolvaNodeMetrics> metrics)
{
    const int64_t size = s_regularFileSize(cachePath);
    if (size < 0 || static_cast<uint64_t>(size) != kMetricsCacheHeaderSize + metrics.size() * kMetricsCacheRecordSize)
        return false;
    try {
        const std::optional<std::vector<KolvaNodeMetrics>> stored = s_readRecords(cachePath, revision, metrics.size());
        return stored && std::equal(stored->begin(), stored->end(), metrics.begin(), metrics.end());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

fs::path s_metricsCachePath(const fs::path& vaultDatabasePath)
{
    if (vaultDatabasePath.native() == ":memory:")
        return {};
    return vaultDatabasePath.parent_path() / "metrics.cache";
}

fs::path s_metricsCacheMarkerPath(const fs::path& cachePath)
{
    if (cachePath.empty())
        return {};
    fs::path marker = cachePath;
    marker += ".running";
    return marker;
}

void s_beginMetricsCacheSession(const fs::path& cachePath)
{
    if (cachePath.empty())
        return;
    const fs::path marker = s_metricsCacheMarkerPath(cachePath);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker, ec))) {
        s_removeQuietly(cachePath);
        s_removeQuietly(marker);
    }
    try {
        KolvaFile::writeAll(marker, {});
    } catch (const std::exception&) {
        // Without a marker a crash could not be told from a clean close, so no cache may
        // survive this session's start.
        s_removeQuietly(cachePath);
    }
}

std::vector<uint8_t> s_encodeMetricsCache(uint64_t revision, std::span<const KolvaNodeMetrics> metrics)
{
    const uint64_t count = metrics.size();
    std::vector<uint8_t> bytes(kMetricsCacheHeaderSize + count * kMetricsCacheRecordSize);
    uint8_t* out = bytes.data();
    std::memcpy(out, kMagic, sizeof kMagic);
    s_putU64(out + 16, kMetricsCacheVersion);
    s_putU64(out + 24, revision);
    s_putU64(out + 32, count);
    s_putU64(out + 40, kMetricsCacheRecordSize);
    s_putU64(out + 48, count * kMetricsCacheRecordSize);
    out += kMetricsCacheHeaderSize;
    for (const KolvaNodeMetrics& m : metrics) {
        s_putU64(out, m.ownCharCount);
        s_putU64(out + 8, m.subtreeCharCount);
        s_putU64(out + 16, m.descendantCount);
        s_putU64(out + 24, m.manuscriptCount);
        out += kMetricsCacheRecordSize;
    }
    return bytes;
}

bool s_decodeMetricsCache(std::span<const uint8_t> bytes, uint64_t revision, uint64_t slotCount,
                          std::vector<KolvaNodeMetrics>& out)
{
    if (bytes.size() < kMetricsCacheHeaderSize
        || !s_headerCount(bytes.first<kMetricsCacheHeaderSize>(), revision, slotCount, bytes.size()))
        return false;
    out.resize(slotCount);
    s_decodeRecords(bytes.data() + kMetricsCacheHeaderSize, out);
    return true;
}

bool s_loadMetricsCache(const fs::path& cachePath, uint64_t revision, uint64_t slotCount,
                        std::vector<KolvaNodeMetrics>& out)
{
    if (cachePath.empty())
        return false;
    const int64_t size = s_regularFileSize(cachePath);
    if (size == -1)
        return false;
    // A file of the wrong size is not read at all: a foreign file may be large.
    const bool sizeFits = slotCount <= (UINT64_MAX - kMetricsCacheHeaderSize) / kMetricsCacheRecordSize
        && size >= 0 && static_cast<uint64_t>(size) == kMetricsCacheHeaderSize + slotCount * kMetricsCacheRecordSize;
    if (sizeFits) {
        try {
            if (auto records = s_readRecords(cachePath, revision, slotCount)) {
                out = std::move(*records);
                return true;
            }
        } catch (const std::exception&) {
            // A cache that cannot be held is rebuilt like a stale one.
        }
    }
    s_removeQuietly(cachePath);
    return false;
}

std::optional<std::vector<KolvaNodeMetrics>> s_readMetricsCache(const fs::path& cachePath, uint64_t revision) noexcept
{
    if (cachePath.empty() || s_regularFileSize(cachePath) < 0)
        return std::nullopt;
    try {
        return s_readRecords(cachePath, revision, kAnyCount);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool s_takeMetricsCache(const fs::path& cachePath, std::optional<std::vector<KolvaNodeMetrics>>&& read,
                        uint64_t slotCount, std::vector<KolvaNodeMetrics>& out)
{
    if (cachePath.empty())
        return false;
    if (read && read->size() == slotCount) {
        out = std::move(*read);
        return true;
    }
    s_removeQuietly(cachePath);
    return false;
}

void s_saveMetricsCache(const fs::path& cachePath, uint64_t revision, std::span<const KolvaNodeMetrics> metrics)
{
    if (cachePath.empty())
        return;
    // A session that changed nothing leaves the file it opened with: reading it back from the
    // page cache costs far less than writing, flushing and renaming megabytes at every close.
    if (s_cacheHolds(cachePath, revision, metrics)) {
        s_removeQuietly(s_metricsCacheMarkerPath(cachePath));
        return;
    }
    try {
        KolvaFile::writeAll(cachePath, s_encodeMetricsCache(revision, metrics));
    } catch (const std::exception&) {
        // The marker stays, so the next open discards whatever is left.
        s_removeQuietly(cachePath);
        return;
    }
    s_removeQuietly(s_metricsCacheMarkerPath(cachePath));
}
