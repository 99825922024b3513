// One JSON document built by nlohmann's own event parser (which keeps its nesting on the heap)
// into a value whose depth is bounded.
#include "core/KolvaJsonText.h"

#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Builds the value from the parser's events as nlohmann's own builder does, a stack of open
// arrays and objects on the heap, and stops at the first array or object beyond the bound.
class BoundedBuilder {
public:
    BoundedBuilder(json& root, size_t maxDepth, bool allowExceptions)
        : m_root(root), m_maxDepth(maxDepth), m_allowExceptions(allowExceptions)
    {
    }

    bool null() { return _value(nullptr); }
    bool boolean(bool value) { return _value(value); }
    bool number_integer(json::number_integer_t value) { return _value(value); }
    bool number_unsigned(json::number_unsigned_t value) { return _value(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return _value(value); }
    // The parser's token is cleared before the next one is read: it may be taken.
    bool string(json::string_t& value) { return _value(std::move(value)); }
    bool binary(json::binary_t& value) { return _value(std::move(value)); }

    bool start_object(std::size_t) { return _open(json::value_t::object); }
    bool key(json::string_t& name)
    {
        m_member = &m_open.back()->get_ref<json::object_t&>()[std::move(name)];
        return true;
    }
    bool end_object()
    {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return _open(json::value_t::array); }
    bool end_array()
    {
        m_open.pop_back();
        return true;
    }

    // The parser's own error, of its own type (parse_error, or out_of_range for a number).
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        if (m_allowExceptions)
            throw error;
        return false;
    }

private:
    template <typename Value>
    json* _add(Value&& value)
    {
        if (m_open.empty()) {
            m_root = json(std::forward<Value>(value));
            return &m_root;
        }
        json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *m_member = json(std::forward<Value>(value));
        return m_member;
    }

    template <typename Value>
    bool _value(Value&& value)
    {
        _add(std::forward<Value>(value));
        return true;
    }

    bool _open(json::value_t type)
    {
        if (m_open.size() >= m_maxDepth) {
            if (m_allowExceptions)
                throw json::parse_error::create(
                    101, 0, "arrays and objects nested more than " + std::to_string(m_maxDepth) + " deep", nullptr);
            return false;
        }
        // An open value is only added to: the elements of the arrays below it never move.
        m_open.push_back(_add(type));
        return true;
    }

    json& m_root;
    const size_t m_maxDepth;
    const bool m_allowExceptions;
    std::vector<json*> m_open;
    json* m_member = nullptr;
};

template <typename Char>
json s_parse(const Char* first, const Char* last, size_t maxDepth, bool allowExceptions)
{
    json root;
    BoundedBuilder builder(root, maxDepth, allowExceptions);
    if (!json::sax_parse(first, last, &builder))
        return json(json::value_t::discarded); // what was built so far goes without recursion
    return root;
}

} // namespace

json s_parseJsonText(std::string_view text, size_t maxDepth)
{
    return s_parse(text.data(), text.data() + text.size(), maxDepth, true);
}

json s_parseJsonText(std::span<const uint8_t> bytes, size_t maxDepth)
{
    return s_parse(bytes.data(), bytes.data() + bytes.size(), maxDepth, true);
}

json s_parseJsonTextOrDiscarded(std::string_view text, size_t maxDepth)
{
    return s_parse(text.data(), text.data() + text.size(), maxDepth, false);
}

json s_parseJsonTextOrDiscarded(std::span<const uint8_t> bytes, size_t maxDepth)
{
    return s_parse(bytes.data(), bytes.data() + bytes.size(), maxDepth, false);
}
