// KolvaStoreZipWriter: the program's own sequential ZIP writer, the container of
// the EPUB and ODT manuscript outputs. It writes exactly what those formats need.
//
// File format (all multi-byte fields little-endian; no time stamps, extra fields,
// comments, encryption, data descriptors or ZIP64):
//
//   Per entry, in write order, a local file header followed by the payload:
//     0  4  signature 50 4B 03 04
//     4  2  version needed to extract: 20
//     6  2  general purpose flags: 0 (also for non-ASCII names)
//     8  2  compression method: 0 stored, 8 raw deflate
//    10  2  last modification time: 0
//    12  2  last modification date: 0
//    14  4  CRC-32 of the uncompressed bytes (0 for no bytes)
//    18  4  compressed size (payload length)
//    22  4  uncompressed size
//    26  2  file name length n
//    28  2  extra field length: 0
//    30  n  file name bytes, unchanged
//
//   Central directory, one header per entry in write order:
//     0  4  signature 50 4B 01 02
//     4  2  version made by: 20
//     6  2  version needed to extract: 20
//     8  2  general purpose flags: 0
//    10  2  compression method
//    12  2  last modification time: 0
//    14  2  last modification date: 0
//    16  4  CRC-32
//    20  4  compressed size
//    24  4  uncompressed size
//    28  2  file name length n
//    30  2  extra field length: 0
//    32  2  file comment length: 0
//    34  2  disk number start: 0
//    36  2  internal file attributes: 0
//    38  4  external file attributes: 0
//    42  4  offset of the entry's local header
//    46  n  file name bytes
//
//   End of central directory record (22 bytes):
//     0  4  signature 50 4B 05 06
//     4  2  number of this disk: 0
//     6  2  disk where the central directory starts: 0
//     8  2  central directory records on this disk: entry count
//    10  2  total central directory records: entry count
//    12  4  size of the central directory in bytes
//    16  4  offset of the central directory
//    20  2  comment length: 0
//
// Limits: at most 65,535 entries, names up to 65,535 bytes, every size and offset
// below 2^32. The CRC-32 is the ZIP one (reflected polynomial 0xEDB88320, initial
// value all ones, final complement), computed here with the usual 256-entry table.
//
// The archive is written to a temporary file beside the output name (created
// exclusively, no symlink followed) and renamed over the name only by a successful
// finish(), after it was flushed to disk. A writer that fails or is destroyed
// before finish() removes its temporary file: no partial book is ever left behind,
// and an earlier file of the same name stays as it was.
//
// Threads: a writer belongs to the one thread that made it (the output worker).
#pragma once

#include "core/KolvaAtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class KolvaStoreZipWriter {
public:
    static constexpr uint16_t kMethodStored = 0;
    static constexpr uint16_t kMethodDeflated = 8;

    // Creates the temporary file in the folder of `path`. Platform failures (no
    // folder, no permission, a symlink or a folder where the file belongs) throw, as every
    // failure to write or commit the file does: "ZIPファイルの書き込みに失敗しました。" with the
    // system message of the errno as its cause.
    explicit KolvaStoreZipWriter(const std::filesystem::path& path);
    // Removes the temporary file unless finish() succeeded; never writes a directory.
    ~KolvaStoreZipWriter();

    KolvaStoreZipWriter(const KolvaStoreZipWriter&) = delete;
    KolvaStoreZipWriter& operator=(const KolvaStoreZipWriter&) = delete;

    // Writes one entry: `raw` are the uncompressed bytes (CRC and uncompressed
    // size), `payload` the bytes stored in the file. A stored entry passes the
    // same bytes twice with method 0.
    void addEntry(std::string_view name, std::span<const uint8_t> raw, std::span<const uint8_t> payload,
        uint16_t method);
    // Raw-deflates `data` (an empty string too) and adds it with method 8.
    void addDeflatedEntry(std::string_view name, std::string_view data);
    // Writes the central directory and the end record, flushes the file to disk
    // and renames it over the output name. A second call does nothing.
    void finish();

private:
    struct CentralEntry {
        std::string name;
        uint32_t crc32 = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint32_t localHeaderOffset = 0;
        uint16_t method = 0;
    };

    void writeBytes(const void* bytes, size_t length);
    void _flushBuffer();
    void _writeToFile(const uint8_t* bytes, size_t length);

    KolvaAtomicFile m_file; // the temporary file; closed once renamed or discarded
    uint64_t m_bytesWritten = 0; // offset at which the next local header starts
    bool m_closed = false; // set by a successful finish()
    std::vector<CentralEntry> m_entries;
    std::vector<uint8_t> m_buffer; // pending bytes, written in chunks of at most 1 MiB
};

// CRC-32 as ZIP defines it (the same function as zlib's crc32); 0 for no bytes.
uint32_t s_zipCrc32(std::span<const uint8_t> bytes);
// One-shot raw deflate (level 6, window bits -15, memory level 8, default strategy).
std::vector<uint8_t> s_deflateRaw(const uint8_t* bytes, size_t length);
