// The buffered, atomically replaced sink of the OPML exporter; see the header.
#include "io/export/KolvaOpmlWriter.h"

#include "core/KolvaErrors.h"

#include <string>

namespace {

// The writer's own text for a file it could not write; the system's message follows as the cause.
constexpr const char* kOpmlWriteFailedText = "OPMLファイルの書き込みに失敗しました。";

// Declared noreturn so the control-byte branch of each entity table ends there. Both tables share
// it, so a byte neither can carry fails the same way in attribute and element text.
[[noreturn]] void s_throwControlCharacter()
{
    s_throwRuntimeError("OPMLに書き出せない制御文字が含まれています。");
}

// The replacement of one byte inside an attribute value, or null to copy it.
const char* s_attributeEntity(unsigned char c)
{
    // TAB, LF and CR become character references because an XML parser normalises literal
    // whitespace in attribute values to spaces; written as references they survive in a node's
    // body. Bytes 0x80 and above reach the default case and are copied, so UTF-8 sequences pass
    // unchanged.
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default:
        if (c < 0x20)
            s_throwControlCharacter();
        return nullptr;
    }
}

// The same for element text: line breaks and TAB stay, quotes are plain text there.
const char* s_textEntity(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\t':
    case '\n':
    case '\r': return nullptr;
    default:
        if (c < 0x20)
            s_throwControlCharacter();
        return nullptr;
    }
}

template <class Entity, class Put>
void s_escape(std::string_view text, Entity entity, Put put)
{
    for (const char ch : text) {
        // The byte is passed as unsigned char so UTF-8 bytes compare as 0x80–0xFF. A throw from
        // entity stops the loop with the earlier bytes already handed to put.
        if (const char* replacement = entity(static_cast<unsigned char>(ch))) {
            for (const char* p = replacement; *p; ++p)
                put(*p);
            continue;
        }
        put(ch);
    }
}

} // namespace

std::string s_escapeOpmlAttribute(std::string_view text)
{
    std::string out;
    // Escaping only lengthens the text, so its size is a lower bound for the reservation.
    out.reserve(text.size());
    s_escape(text, s_attributeEntity, [&](char c) { out.push_back(c); });
    return out;
}

std::string s_escapeOpmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    s_escape(text, s_textEntity, [&](char c) { out.push_back(c); });
    return out;
}

KolvaOpmlWriter::KolvaOpmlWriter(const std::filesystem::path& destination)
    : m_file(destination, KolvaSyncPolicy::BestEffort)
{
    // A nonzero result from open is an errno value; it becomes the writer's failure text with that
    // errno as the cause.
    if (const int err = m_file.open(0644))
        s_throwErrnoWithCause(kOpmlWriteFailedText, err, __FILE__, __LINE__);
    // Reserving the full capacity up front keeps the buffer from reallocating: _put and write
    // flush before it could pass kBufferCapacity.
    m_buffer.reserve(kBufferCapacity);
}

KolvaOpmlWriter::~KolvaOpmlWriter() = default;

void KolvaOpmlWriter::write(std::string_view bytes)
{
    // The buffer is flushed only when it is full and before more bytes go in, so a tail shorter
    // than the capacity waits for the next flush or commit. Example: with 1,048,000 bytes
    // buffered, writing 1,000 puts 576 in, flushes, then puts the other 424.
    while (!bytes.empty()) {
        if (m_buffer.size() == kBufferCapacity)
            flushBuffer();
        const size_t room = kBufferCapacity - m_buffer.size();
        const size_t take = bytes.size() < room ? bytes.size() : room;
        m_buffer.insert(m_buffer.end(), bytes.data(), bytes.data() + take);
        bytes.remove_prefix(take);
    }
}

void KolvaOpmlWriter::writeAttribute(std::string_view text)
{
    s_escape(text, s_attributeEntity, [this](char c) { _put(c); });
}

void KolvaOpmlWriter::writeText(std::string_view text)
{
    s_escape(text, s_textEntity, [this](char c) { _put(c); });
}

void KolvaOpmlWriter::flushBuffer()
{
    // An empty buffer makes no system write.
    if (m_buffer.empty())
        return;
    if (const int err = m_file.write(m_buffer.data(), m_buffer.size()))
        s_throwErrnoWithCause(kOpmlWriteFailedText, err, __FILE__, __LINE__);
    // clear keeps the vector's capacity, so the constructor's reservation holds after every flush.
    m_buffer.clear();
}

void KolvaOpmlWriter::commit()
{
    // The buffered tail has to reach the file before the file is committed and renamed, or it
    // would be missing from the destination.
    flushBuffer();
    if (const int err = m_file.commit())
        s_throwErrnoWithCause(kOpmlWriteFailedText, err, __FILE__, __LINE__);
}
