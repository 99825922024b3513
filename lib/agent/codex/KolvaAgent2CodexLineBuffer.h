// The line splitter of one pipe of the Codex app-server: bytes are read straight into the
// free tail of one buffer, each byte is searched once for the line feed, and a line is
// handed on where it lies. A generated image arrives base64-encoded in one line of many
// megabytes: for such a line the buffer grows in one step to a large reservation (address
// space only, asked to be backed by huge pages; the pages are touched as the bytes arrive),
// and the line's reader may take the buffer itself as the line's string, so the line's
// bytes are neither copied while it grows nor copied out whole once it is complete.
//
// Buffer layout (m_bytes.size() is the room made ready for reads, all of it written):
//
//     0 ......... m_begin ......... m_scanned ......... m_filled ......... size()
//     [ handed on ][ no line feed here ][ not searched yet ][ free for reads ]
//
// Threads: one pump thread owns each buffer; stop() clears it after the pump has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

class KolvaAgent2CodexLineBuffer {
public:
    // The room made ready before each read: one pipe's worth (the transport's pipes are
    // widened to this size).
    static constexpr size_t kReadChunk = 1048576;
    // The reservation a line takes once it outgrows one chunk; a longer line doubles it.
    static constexpr size_t kLongLineReserve = size_t{64} << 20;

    // One complete line, valid during the call that hands it on.
    class Line {
    public:
        // The line's bytes: no line feed, one carriage return before it removed, never empty.
        std::string_view text() const { return m_text; }
        // Longer than one read, so the buffer holds it alone (apart from what followed it).
        bool isLong() const { return m_text.size() >= kReadChunk; }
        // The line as a string of its own, once: a long line takes the buffer it grew in
        // (its bytes moved to the front, the bytes after it kept for the next lines), a
        // short one is copied. text() is empty afterwards.
        std::string take();

    private:
        friend class KolvaAgent2CodexLineBuffer;
        Line(KolvaAgent2CodexLineBuffer& buffer, std::string_view text) : m_buffer(buffer), m_text(text) {}

        KolvaAgent2CodexLineBuffer& m_buffer;
        std::string_view m_text;
    };

    // One read() from fd into the free tail (room for at least half a chunk is made first).
    // Returns read()'s result with its errno.
    ssize_t readFrom(int fd);
    // Hands each complete line to onLine, oldest first; blank lines are dropped. A line is
    // counted as handed on before the call, so a throwing onLine loses that line only.
    // A buffer grown for a long line is given back once no long line is pending.
    void takeLines(const std::function<void(Line&)>& onLine);
    // The bytes still waiting for their line feed.
    size_t pendingBytes() const { return m_filled - m_begin; }
    // Drops every byte and gives the memory back.
    void clear();

private:
    void _makeRoom();
    void _grow();
    std::string _takeLine(std::string_view line);

    std::string m_bytes;
    size_t m_begin = 0;
    size_t m_scanned = 0;
    size_t m_filled = 0;
};
