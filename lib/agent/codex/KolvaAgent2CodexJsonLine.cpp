// The JSON-lines reader and writer of the Codex transport.
#include "agent/codex/KolvaAgent2CodexJsonLine.h"

#include "core/KolvaJsonText.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

using nlohmann::json;

namespace {

// Deeper documents are left to the program's bounded parse, which does not recurse.
constexpr int kMaxDepth = 256;

// Bytes a JSON string may hold as they are: printable ASCII other than '"' and '\\'.
// Anything else (escapes, control characters, UTF-8 to check) goes to nlohmann.
inline bool s_isPlainByte(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The length of the plain run at the start of [p, end), eight bytes at a time.
size_t s_plainRun(const char* p, const char* end)
{
    const char* start = p;
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        const uint64_t special = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                                 hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'));
        if (special)
            break;
        p += 8;
    }
    while (p < end && s_isPlainByte(static_cast<unsigned char>(*p)))
        ++p;
    return static_cast<size_t>(p - start);
}

// True when target is the string of value or of one of its members or elements.
bool s_holdsString(const json& value, const std::string* target)
{
    if (value.is_string())
        return &value.get_ref<const std::string&>() == target;
    if (!value.is_structured())
        return false;
    return std::any_of(value.begin(), value.end(), [&](const json& child) { return s_holdsString(child, target); });
}

class LineParser {
public:
    // A plain string of at least adoptMinimum bytes is left empty while the rest is read
    // (adoptInto fills it); SIZE_MAX adopts nothing.
    LineParser(const char* begin, const char* end, size_t adoptMinimum = SIZE_MAX)
        : m_begin(begin), m_p(begin), m_end(end), m_adoptMinimum(adoptMinimum)
    {
    }

    bool parseDocument(json& out)
    {
        // nlohmann skips a UTF-8 byte order mark before the value.
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            m_p += 3;
        _skipSpace();
        if (!_value(out, 0))
            return false;
        _skipSpace();
        return m_p == m_end;
    }

    bool tooDeep() const { return m_tooDeep; }

    // After a successful parse of the whole of line: the adopted string takes line's buffer,
    // its bytes moved to the front. No other value points into line.
    void adoptInto(std::string&& line)
    {
        if (!m_adopted)
            return;
        assert(line.data() == m_begin && "the line parsed is the line adopted");
        std::memmove(line.data(), line.data() + m_adoptedOffset, m_adoptedSize);
        line.resize(m_adoptedSize);
        *m_adopted = std::move(line);
    }

private:
    void _skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool _literal(const char* word, size_t size)
    {
        if (static_cast<size_t>(m_end - m_p) < size || std::memcmp(m_p, word, size) != 0)
            return false;
        m_p += size;
        return true;
    }

    bool _string(std::string& out)
    {
        const char* start = m_p + 1; // past the opening quote
        const size_t run = s_plainRun(start, m_end);
        if (start + run < m_end && start[run] == '"') {
            out.assign(start, run);
            m_p = start + run + 1;
            return true;
        }
        return _escapedString(out, run);
    }

    // A string value: one long enough to adopt stays empty until adoptInto.
    bool _stringValue(json& out)
    {
        const char* start = m_p + 1;
        const size_t run = s_plainRun(start, m_end);
        if (start + run < m_end && start[run] == '"') {
            m_p = start + run + 1;
            if (run < m_adoptMinimum) {
                out = std::string(start, run);
                return true;
            }
            // At least half the line: no other string can be as long.
            assert(!m_adopted && "one string per line is adopted");
            out = std::string();
            // The string object stays where it is while the value moves into its parent.
            m_adopted = &out.get_ref<std::string&>();
            m_adoptedOffset = static_cast<size_t>(start - m_begin);
            m_adoptedSize = run;
            return true;
        }
        std::string text;
        if (!_escapedString(text, run))
            return false;
        out = std::move(text);
        return true;
    }

    // The string at m_p whose first plainRun bytes are plain and the next is not a quote.
    bool _escapedString(std::string& out, size_t plainRun)
    {
        const char* start = m_p + 1;
        // Escapes, control characters or UTF-8: nlohmann reads the token itself.
        const char* p = start + plainRun;
        while (p < m_end && *p != '"') {
            if (*p == '\\' && ++p == m_end)
                return false;
            ++p;
        }
        if (p == m_end)
            return false;
        json token = s_parseJsonTextOrDiscarded(std::string_view(start - 1, static_cast<size_t>(p + 1 - (start - 1))));
        if (!token.is_string())
            return false;
        out = std::move(token.get_ref<std::string&>());
        m_p = p + 1;
        return true;
    }

    bool _number(json& out)
    {
        const char* start = m_p;
        while (m_p < m_end && (std::strchr("0123456789+-.eE", *m_p) != nullptr) && *m_p != '\0')
            ++m_p;
        out = s_parseJsonTextOrDiscarded(std::string_view(start, static_cast<size_t>(m_p - start)));
        return out.is_number();
    }

    bool _value(json& out, int depth)
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
            return _object(out, depth + 1);
        case '[':
            return _array(out, depth + 1);
        case '"':
            return _stringValue(out);
        case 't':
            out = true;
            return _literal("true", 4);
        case 'f':
            out = false;
            return _literal("false", 5);
        case 'n':
            out = nullptr;
            return _literal("null", 4);
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return _number(out);
            return false;
        }
    }

    bool _object(json& out, int depth)
    {
        if (depth > kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        ++m_p;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        _skipSpace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            _skipSpace();
            if (m_p == m_end || *m_p != '"')
                return false;
            std::string key;
            if (!_string(key))
                return false;
            _skipSpace();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            _skipSpace();
            json value;
            if (!_value(value, depth))
                return false;
            // A repeated name keeps its last value, as in nlohmann.
            const auto earlier = members.find(key);
            if (earlier == members.end()) {
                members.emplace(std::move(key), std::move(value));
            } else {
                if (m_adopted && s_holdsString(earlier->second, m_adopted))
                    m_adopted = nullptr;
                earlier->second = std::move(value);
            }
            _skipSpace();
            if (m_p == m_end)
                return false;
            if (*m_p == '}') {
                ++m_p;
                return true;
            }
            if (*m_p++ != ',')
                return false;
        }
    }

    bool _array(json& out, int depth)
    {
        if (depth > kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        ++m_p;
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        _skipSpace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (;;) {
            _skipSpace();
            json value;
            if (!_value(value, depth))
                return false;
            elements.push_back(std::move(value));
            _skipSpace();
            if (m_p == m_end)
                return false;
            if (*m_p == ']') {
                ++m_p;
                return true;
            }
            if (*m_p++ != ',')
                return false;
        }
    }

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    bool m_tooDeep = false;
    size_t m_adoptMinimum;
    std::string* m_adopted = nullptr;
    size_t m_adoptedOffset = 0;
    size_t m_adoptedSize = 0;
};

bool s_isPlainString(const std::string& text)
{
    return s_plainRun(text.data(), text.data() + text.size()) == text.size();
}

// Writes (out != null) or only counts the compact text of value.
size_t s_writeCompact(std::string* out, const json& value)
{
    const auto put = [out](std::string_view text) {
        if (out)
            out->append(text);
        return text.size();
    };
    const auto putString = [&](const std::string& text) -> size_t {
        if (s_isPlainString(text)) {
            if (out) {
                out->push_back('"');
                out->append(text);
                out->push_back('"');
            }
            return text.size() + 2;
        }
        return put(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    };
    switch (value.type()) {
    case json::value_t::object: {
        size_t size = put("{");
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            if (!first)
                size += put(",");
            first = false;
            size += putString(key);
            size += put(":");
            size += s_writeCompact(out, member);
        }
        return size + put("}");
    }
    case json::value_t::array: {
        size_t size = put("[");
        bool first = true;
        for (const json& element : value.get_ref<const json::array_t&>()) {
            if (!first)
                size += put(",");
            first = false;
            size += s_writeCompact(out, element);
        }
        return size + put("]");
    }
    case json::value_t::string:
        return putString(value.get_ref<const std::string&>());
    default:
        return put(value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

} // namespace

json s_parseOwnedJsonLine(std::string&& line)
{
    // A string of at least half the line keeps the line's buffer: an image's base64 text is
    // then never copied, and its string holds little besides itself.
    LineParser parser(line.data(), line.data() + line.size(), std::max<size_t>(line.size() / 2, 1));
    json value;
    if (parser.parseDocument(value)) {
        parser.adoptInto(std::move(line));
        return value;
    }
    if (parser.tooDeep())
        return s_parseJsonTextOrDiscarded(line);
    return json(json::value_t::discarded);
}

json s_parseJsonLine(std::string_view line)
{
    LineParser parser(line.data(), line.data() + line.size());
    json value;
    if (parser.parseDocument(value))
        return value;
    if (parser.tooDeep())
        return s_parseJsonTextOrDiscarded(line);
    return json(json::value_t::discarded);
}

size_t s_compactJsonSize(const json& value)
{
    return s_writeCompact(nullptr, value);
}

void s_appendCompactJson(std::string& out, const json& value)
{
    s_writeCompact(&out, value);
}
