// The sequential ZIP writer of the manuscript outputs; format in the header.
#include "io/KolvaStoreZipWriter.h"

#include "core/KolvaErrors.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace {

// Bounds both the gathering buffer and each single write to the file.
constexpr size_t kWriteChunk = 1048576; // 1 MiB per write call
// Largest value a 32-bit ZIP size or offset field can hold. Sizes and offsets are checked against
// it before they are narrowed.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr const char* kZipWriteFailedText = "ZIPファイルの書き込みに失敗しました。";

// Platform failures are raised as the writer's own text with the system message of the errno
// as its cause.
[[noreturn]] void s_throwErrnoFailure(int err, int line)
{
    s_throwErrnoWithCause(kZipWriteFailedText, err, __FILE__, line);
}

// Runs at compile time. Entry i is byte i shifted through the reflected polynomial eight times,
// one step per bit.
constexpr std::array<uint32_t, 256> s_makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> s_crcTable = s_makeCrcTable();

// Little-endian, low byte first: 0x1234 is written as 34 12.
void s_put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void s_put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void s_putName(std::vector<uint8_t>& out, std::string_view name)
{
    out.insert(out.end(), name.begin(), name.end());
}

} // namespace

// Each byte combines with the low byte of the running value to pick a table entry, and the rest is
// shifted down by 8. With no bytes, all ones is complemented to 0.
uint32_t s_zipCrc32(std::span<const uint8_t> bytes)
{
    uint32_t c = 0xFFFFFFFFu;
    for (const uint8_t b : bytes)
        c = s_crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> s_deflateRaw(const uint8_t* bytes, size_t length)
{
    z_stream stream{};
    // Negative window bits (-15) give raw deflate with no zlib header or checksum, which is what
    // ZIP method 8 stores.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        s_throwRuntimeError("ZIPエントリの圧縮初期化に失敗しました。");
    // deflateBound is the worst-case output size, so the single Z_FINISH call below has room for
    // everything. It is capped only so that the size fits a 32-bit field.
    uint64_t bound = deflateBound(&stream, static_cast<uLong>(length));
    if (bound > kMax32)
        bound = kMax32;
    std::vector<uint8_t> out(static_cast<size_t>(bound));
    stream.next_in = const_cast<Bytef*>(bytes);
    // avail_in is a uInt. addDeflatedEntry has already refused input longer than kMax32.
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd releases the stream.
    const uint64_t produced = stream.total_out;
    const int endRc = deflateEnd(&stream);
    // With one Z_FINISH call, anything other than Z_STREAM_END means the output did not complete.
    if (rc != Z_STREAM_END || endRc != Z_OK)
        s_throwRuntimeError("ZIPエントリの圧縮に失敗しました。");
    out.resize(static_cast<size_t>(produced));
    return out;
}

KolvaStoreZipWriter::KolvaStoreZipWriter(const std::filesystem::path& path)
    // The book is whole under its name once renamed, so a folder that cannot be synced
    // afterwards is no reason to report the output as failed.
    : m_file(path, KolvaSyncPolicy::BestEffort)
{
    // A symlink or folder where the book belongs is refused, not replaced.
    struct stat st{};
    // lstat does not follow a symlink, so a link is seen as itself. When nothing exists at the
    // path, lstat fails and the checks are skipped.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            s_throwErrnoFailure(ELOOP, __LINE__);
        if (S_ISDIR(st.st_mode))
            s_throwErrnoFailure(EISDIR, __LINE__);
    }
    // open returns 0 on success, or an errno value that becomes the thrown cause.
    if (const int err = m_file.open(0666))
        s_throwErrnoFailure(err, __LINE__);
    m_buffer.reserve(kWriteChunk);
}

// The atomic file removes the temporary file unless finish() renamed it.
KolvaStoreZipWriter::~KolvaStoreZipWriter() = default;

// Writes in pieces of at most kWriteChunk. A failure throws partway, and the bytes already written
// stay in the temporary file.
void KolvaStoreZipWriter::_writeToFile(const uint8_t* bytes, size_t length)
{
    if (!m_file.isOpen())
        s_throwRuntimeError(kZipWriteFailedText);
    while (length > 0) {
        const size_t chunk = std::min(length, kWriteChunk);
        // A failed write discards the temporary file: a half-written archive is of no use.
        if (const int err = m_file.write(bytes, chunk))
            s_throwErrnoFailure(err, __LINE__);
        bytes += chunk;
        length -= chunk;
    }
}

void KolvaStoreZipWriter::_flushBuffer()
{
    if (m_buffer.empty())
        return;
    _writeToFile(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

// m_bytesWritten counts every accepted byte, buffered ones included. It is therefore the archive
// offset of the next byte, and addEntry and finish use it as the offset of the next header.
void KolvaStoreZipWriter::writeBytes(const void* bytes, size_t length)
{
    if (length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Small pieces (headers, small entries) gather in the buffer; large ones go
    // straight to the file after what is pending.
    if (m_buffer.size() + length > kWriteChunk) {
        // For example, with 900 KiB pending and 200 KiB arriving, the 900 KiB is written and the
        // 200 KiB is buffered. A 2 MiB payload flushes what is pending and then goes straight to
        // the file.
        _flushBuffer();
        if (length >= kWriteChunk) {
            _writeToFile(p, length);
            m_bytesWritten += length;
            return;
        }
    }
    m_buffer.insert(m_buffer.end(), p, p + length);
    m_bytesWritten += length;
}

// All checks run before any byte is written, so a refused entry leaves the archive as it was.
void KolvaStoreZipWriter::addEntry(std::string_view name, std::span<const uint8_t> raw,
    std::span<const uint8_t> payload, uint16_t method)
{
    if (m_closed)
        s_throwRuntimeError("ZIPファイルは既に閉じられています。");
    if (name.empty())
        s_throwRuntimeError("ZIPエントリ名が空です。");
    if (name.size() > 0xFFFF)
        s_throwRuntimeError("ZIPエントリ名が長すぎます。");
    if (raw.size() > kMax32)
        s_throwRuntimeError("ZIPエントリが大きすぎます。");
    if (payload.size() > kMax32)
        s_throwRuntimeError("ZIP圧縮後エントリが大きすぎます。");
    // The entry's local header offset goes into a 32-bit field, so the current offset must still
    // fit.
    if (m_bytesWritten > kMax32)
        s_throwRuntimeError("ZIPファイルが大きすぎます。");

    CentralEntry entry;
    entry.name = std::string(name);
    // The CRC and the uncompressed size come from raw. The compressed size comes from payload, so
    // a stored entry has equal sizes.
    entry.crc32 = s_zipCrc32(raw);
    entry.compressedSize = static_cast<uint32_t>(payload.size());
    entry.uncompressedSize = static_cast<uint32_t>(raw.size());
    // Taken before the header is written, this is the header's own position.
    entry.localHeaderOffset = static_cast<uint32_t>(m_bytesWritten);
    entry.method = method;

    std::vector<uint8_t> header;
    header.reserve(30 + name.size());
    // The fields follow the local header table in order: signature, version 20, flags, method,
    // time, date, CRC, both sizes, name length, extra length.
    s_put32(header, 0x04034B50u);
    s_put16(header, 20);
    s_put16(header, 0);
    s_put16(header, method);
    s_put16(header, 0);
    s_put16(header, 0);
    s_put32(header, entry.crc32);
    s_put32(header, entry.compressedSize);
    s_put32(header, entry.uncompressedSize);
    s_put16(header, static_cast<uint16_t>(name.size()));
    s_put16(header, 0);
    s_putName(header, name);
    writeBytes(header.data(), header.size());
    if (!payload.empty())
        writeBytes(payload.data(), payload.size());

    // The directory entry is recorded only after its header and payload were accepted.
    m_entries.push_back(std::move(entry));
}

void KolvaStoreZipWriter::addDeflatedEntry(std::string_view name, std::string_view data)
{
    if (data.size() > kMax32)
        s_throwRuntimeError("ZIPエントリが大きすぎます。");
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const std::vector<uint8_t> compressed = s_deflateRaw(bytes, data.size());
    addEntry(name, std::span<const uint8_t>(bytes, data.size()), compressed, kMethodDeflated);
}

// Order matters: first the directory headers, then the end record, then a flush of the buffer, and
// only then the rename by commit. Any failure in between discards the temporary file.
void KolvaStoreZipWriter::finish()
{
    if (m_closed)
        return;
    try {
        if (m_entries.size() > 0xFFFF)
            s_throwRuntimeError("ZIPエントリ数が多すぎます。");
        if (m_bytesWritten > kMax32)
            s_throwRuntimeError("ZIPファイルが大きすぎます。");
        // The central directory begins right after the last payload.
        const uint64_t directoryOffset = m_bytesWritten;

        std::vector<uint8_t> header;
        for (const CentralEntry& entry : m_entries) {
            header.clear();
            header.reserve(46 + entry.name.size());
            s_put32(header, 0x02014B50u);
            s_put16(header, 20);
            s_put16(header, 20);
            s_put16(header, 0);
            s_put16(header, entry.method);
            s_put16(header, 0);
            s_put16(header, 0);
            s_put32(header, entry.crc32);
            s_put32(header, entry.compressedSize);
            s_put32(header, entry.uncompressedSize);
            s_put16(header, static_cast<uint16_t>(entry.name.size()));
            s_put16(header, 0);
            s_put16(header, 0);
            s_put16(header, 0);
            s_put16(header, 0);
            s_put32(header, 0);
            s_put32(header, entry.localHeaderOffset);
            s_putName(header, entry.name);
            writeBytes(header.data(), header.size());
        }
        // Measured as the bytes the directory headers added to m_bytesWritten.
        const uint64_t directorySize = m_bytesWritten - directoryOffset;
        if (directorySize > kMax32)
            s_throwRuntimeError("ZIP中央ディレクトリが大きすぎます。");

        std::vector<uint8_t> end;
        end.reserve(22);
        s_put32(end, 0x06054B50u);
        s_put16(end, 0);
        s_put16(end, 0);
        // Both counts are the full entry count, since the archive is a single disk.
        s_put16(end, static_cast<uint16_t>(m_entries.size()));
        s_put16(end, static_cast<uint16_t>(m_entries.size()));
        s_put32(end, static_cast<uint32_t>(directorySize));
        s_put32(end, static_cast<uint32_t>(directoryOffset));
        s_put16(end, 0);
        writeBytes(end.data(), end.size());
        // Every buffered byte must reach the file before commit makes it visible under the output
        // name.
        _flushBuffer();

        // The book appears under its name only once every byte is on disk.
        if (const int err = m_file.commit())
            s_throwErrnoFailure(err, __LINE__);
    } catch (...) {
        // The temporary file is removed and the original error propagates. m_closed stays false.
        m_file.discard();
        throw;
    }
    m_closed = true;
    // Swapping in an empty vector frees the buffer's reserved memory, which clear() would keep.
    m_buffer = {};
}
