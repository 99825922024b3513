// The JSON-lines reader and writer of the Codex transport.
#include "agent/codex/KolvaAgent2CodexJsonLine.h"

#include <cstdint>
#include <cstring>

using nlohmann::json;

namespace {

// Deeper documents are left to nlohmann's own (non-recursive) parser.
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

class LineParser {
public:
    LineParser(const char* begin, const char* end) : m_p(begin), m_end(end) {}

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
        const char* start = ++m_p; // past the opening quote
        const size_t run = s_plainRun(start, m_end);
        if (start + run < m_end && start[run] == '"') {
            out.assign(start, run);
            m_p = start + run + 1;
            return true;
        }
        // Escapes, control characters or UTF-8: nlohmann reads the token itself.
        const char* p = start + run;
        while (p < m_end && *p != '"') {
            if (*p == '\\' && ++p == m_end)
                return false;
            ++p;
        }
        if (p == m_end)
            return false;
        json token = json::parse(std::string_view(start - 1, static_cast<size_t>(p + 1 - (start - 1))), nullptr, false);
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
        out = json::parse(std::string_view(start, static_cast<size_t>(m_p - start)), nullptr, false);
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
        case '"': {
            std::string text;
            if (!_string(text))
                return false;
            out = std::move(text);
            return true;
        }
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
            members[std::move(key)] = std::move(value);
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

    const char* m_p;
    const char* m_end;
    bool m_tooDeep = false;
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

json s_parseJsonLine(std::string_view line)
{
    LineParser parser(line.data(), line.data() + line.size());
    json value;
    if (parser.parseDocument(value))
        return value;
    if (parser.tooDeep())
        return json::parse(line, nullptr, false);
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
