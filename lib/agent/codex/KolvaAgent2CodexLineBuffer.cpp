// The line splitter of the Codex app-server's pipes.
#include "agent/codex/KolvaAgent2CodexLineBuffer.h"

#include "platform/KolvaMemoryAdvice.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unistd.h>

namespace {

// Less free room than this and the buffer is compacted or grown before the next read.
constexpr size_t kMinRoom = KolvaAgent2CodexLineBuffer::kReadChunk / 2;

} // namespace

std::string KolvaAgent2CodexLineBuffer::Line::take()
{
    std::string taken = isLong() ? m_buffer._takeLine(m_text) : std::string(m_text);
    m_text = {};
    return taken;
}

ssize_t KolvaAgent2CodexLineBuffer::readFrom(int fd)
{
    _makeRoom();
    const ssize_t n = ::read(fd, m_bytes.data() + m_filled, m_bytes.size() - m_filled);
    if (n > 0)
        m_filled += static_cast<size_t>(n);
    return n;
}

void KolvaAgent2CodexLineBuffer::takeLines(const std::function<void(Line&)>& onLine)
{
    for (;;) {
        // Re-read each pass: a line taken by its reader leaves a new buffer behind.
        const char* bytes = m_bytes.data();
        const void* found = std::memchr(bytes + m_scanned, '\n', m_filled - m_scanned);
        if (!found) {
            m_scanned = m_filled;
            break;
        }
        const size_t feed = static_cast<size_t>(static_cast<const char*>(found) - bytes);
        std::string_view text(bytes + m_begin, feed - m_begin);
        m_begin = m_scanned = feed + 1;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty())
            continue;
        Line line(*this, text);
        onLine(line);
    }
    // A long line's reservation goes once the line is done; a short buffer stays for the next.
    if (m_bytes.capacity() > kReadChunk && pendingBytes() < kMinRoom) {
        std::string shorter;
        shorter.reserve(kReadChunk);
        shorter.assign(m_bytes, m_begin, pendingBytes());
        m_scanned -= m_begin;
        m_filled -= m_begin;
        m_begin = 0;
        m_bytes.swap(shorter);
    }
}

void KolvaAgent2CodexLineBuffer::clear()
{
    std::string().swap(m_bytes);
    m_begin = m_scanned = m_filled = 0;
}

void KolvaAgent2CodexLineBuffer::_makeRoom()
{
    if (m_begin == m_filled)
        m_begin = m_scanned = m_filled = 0;
    if (m_bytes.size() - m_filled >= kMinRoom)
        return;
    if (m_begin > 0) {
        std::memmove(m_bytes.data(), m_bytes.data() + m_begin, pendingBytes());
        m_scanned -= m_begin;
        m_filled -= m_begin;
        m_begin = 0;
    }
    if (m_bytes.capacity() - m_filled < kMinRoom)
        _grow();
    // A std::string holds no unwritten bytes, so the room is written once before its first
    // read, a chunk at a time: a long line's reservation is touched only as its bytes come.
    m_bytes.resize(std::max(m_bytes.size(), std::min(m_bytes.capacity(), m_filled + kReadChunk)));
    assert(m_bytes.size() - m_filled >= kMinRoom && "makeRoom leaves room for a read");
}

void KolvaAgent2CodexLineBuffer::_grow()
{
    assert(m_begin == 0 && "the buffer is compacted before it grows");
    // A pending line past half a chunk is a long line: it gets address space for many
    // megabytes at once, so it is copied at most once more however long it gets.
    size_t capacity = kReadChunk;
    if (m_filled >= kMinRoom)
        capacity = std::max(kLongLineReserve, 2 * m_bytes.capacity());
    std::string bigger;
    bigger.reserve(capacity);
    // Fresh small pages cost a fault each as the bytes come; huge ones a few per line.
    s_adviseHugePages(bigger.data(), bigger.capacity());
    bigger.assign(m_bytes, 0, m_filled);
    m_bytes.swap(bigger);
}

std::string KolvaAgent2CodexLineBuffer::_takeLine(std::string_view line)
{
    assert(line.data() >= m_bytes.data() && line.data() + line.size() <= m_bytes.data() + m_begin &&
           "a line handed on lies before the pending bytes");
    std::string rest;
    rest.reserve(std::max(kReadChunk, pendingBytes()));
    rest.assign(m_bytes, m_begin, pendingBytes());
    const size_t scanned = m_scanned - m_begin;
    std::memmove(m_bytes.data(), line.data(), line.size());
    m_bytes.resize(line.size());
    std::string taken = std::move(m_bytes);
    m_bytes = std::move(rest);
    m_begin = 0;
    m_scanned = scanned;
    m_filled = m_bytes.size();
    return taken;
}
