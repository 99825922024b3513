// The byte sink of the OPML exporter: a fixed 1 MiB buffer in front of a temporary file
// beside the destination (created exclusively, never through a symlink), written out
// whenever the buffer is full, and renamed over the destination only by commit(). The
// buffer never grows, so an export's memory does not depend on its size; a writer that
// fails or goes away uncommitted removes its temporary file and leaves the destination
// as it was.
//
// Threads: belongs to the export worker that made it.
#pragma once

#include "core/KolvaAtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

class KolvaOpmlWriter {
public:
    static constexpr size_t kBufferCapacity = 1048576;

    // Creates the temporary file. Every failure to create, write or commit the file throws
    // "OPMLファイルの書き込みに失敗しました。" with the system message of its errno as the cause.
    explicit KolvaOpmlWriter(const std::filesystem::path& destination);
    KolvaOpmlWriter(const KolvaOpmlWriter&) = delete;
    KolvaOpmlWriter& operator=(const KolvaOpmlWriter&) = delete;
    // Drops the buffer unwritten and removes the temporary file unless committed.
    ~KolvaOpmlWriter();

    void write(std::string_view bytes);
    // The text through the attribute escaping (s_escapeOpmlAttribute's rules), straight
    // into the buffer.
    void writeAttribute(std::string_view text);
    // The text through the text escaping (s_escapeOpmlText's rules).
    void writeText(std::string_view text);
    // Writes the buffered bytes out; the buffer is empty afterwards.
    void flushBuffer();
    // Flushes, syncs, closes and renames the file over the destination.
    void commit();

private:
    void _put(char c)
    {
        if (m_buffer.size() == kBufferCapacity)
            flushBuffer();
        m_buffer.push_back(c);
    }

    KolvaAtomicFile m_file;
    std::vector<char> m_buffer;
};

// The escaping rules of the format (the writer applies the same rules in place). Both
// throw "OPMLに書き出せない制御文字が含まれています。" for a control byte they cannot carry.
std::string s_escapeOpmlAttribute(std::string_view text);
std::string s_escapeOpmlText(std::string_view text);
