// The page field readers.
#include "io/posting/KolvaPageFieldReader.h"

#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"

#include <limits>
#include <stdexcept>

// Both failures, text that parses to a non-object and an object without a string "type", throw the
// same message text, so the page cannot tell them apart; a JSON syntax error propagates from
// s_parseJsonText instead.
nlohmann::json KolvaPageFieldReader::parseMessage(std::string_view text) const
{
    nlohmann::json message = s_parseJsonText(text);
    if (!message.is_object())
        throw std::runtime_error(m_texts.message);
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        throw std::runtime_error(m_texts.message);
    return message;
}

// at() and get_ref throw when "type" is absent or not a string, so only a message that
// parseMessage accepted may be passed here.
const std::string& KolvaPageFieldReader::s_type(const nlohmann::json& message)
{
    return message.at("type").get_ref<const std::string&>();
}

// A message that is not an object (an array, a number) yields null here, so every reader treats it
// as having no members rather than throwing.
const nlohmann::json* KolvaPageFieldReader::_find(const nlohmann::json& message, const char* key)
{
    if (!message.is_object())
        return nullptr;
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
}

// Null is not a string, so a null member throws the node-identifier text just as a missing one
// does.
GUID KolvaPageFieldReader::readRequiredNodeId(const nlohmann::json& message, const char* key) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value || !value->is_string())
        throw std::runtime_error(m_texts.nodeId);
    return s_guidFromString(value->get_ref<const std::string&>());
}

GUID KolvaPageFieldReader::readOptionalNodeId(const nlohmann::json& message, const char* key,
                                              const char* wrongType) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value || value->is_null())
        return GUID{};
    if (!value->is_string())
        throw std::runtime_error(wrongType);
    return s_guidFromString(value->get_ref<const std::string&>());
}

// An empty string comes back as is, so callers cannot tell "" from a missing or null member.
std::string KolvaPageFieldReader::readString(const nlohmann::json& message, const char* key) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value || value->is_null())
        return {};
    if (!value->is_string())
        throw std::runtime_error(m_texts.string);
    return value->get<std::string>();
}

// Worked example: "  -42abc" skips the two blanks, takes the sign, accumulates -4 then -42, stops
// at 'a' and returns -42. "9223372036854775808" reaches the minimum and throws at the positive
// check, while "-9223372036854775808" returns the minimum.
int64_t KolvaPageFieldReader::s_parseInt64Prefix(const std::string& text, const char* formatText)
{
    size_t i = 0;
    // The blanks strtoll skips, named here so the locale cannot add any.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t firstDigit = i;
    // Accumulated as a negative number so that the minimum fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // value * 10 - digit stays at or above kMin exactly when value >= ceil((kMin + digit) /
        // 10). Integer division truncates toward zero, which is the ceiling for these negative
        // numbers. For example, at -922337203685477580 the digit 8 passes and 9 throws.
        if (value < (kMin + digit) / 10)
            throw std::runtime_error(formatText);
        value = value * 10 - digit;
    }
    // No digit after the optional sign, as in "-" or "abc", is a format error. Empty strings never
    // get here from _readInteger.
    if (i == firstDigit)
        throw std::runtime_error(formatText);
    if (negative)
        return value;
    // The minimum has no positive counterpart, so a positive text that accumulated to it is out of
    // range.
    if (value == kMin)
        throw std::runtime_error(formatText);
    return -value;
}

// Unsigned values above the int64 maximum are a format error. Floating-point numbers fail
// is_number_integer and, like booleans, arrays and objects, reach the wrong-type throw. Null and
// "" mean no value.
std::optional<int64_t> KolvaPageFieldReader::_readInteger(const nlohmann::json& value, const char* wrongType,
                                                          const char* numberFormat)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error(numberFormat);
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty())
            return std::nullopt;
        return s_parseInt64Prefix(text, numberFormat);
    }
    throw std::runtime_error(wrongType);
}

// A missing member returns fallback here; null and "" return it through value_or.
int64_t KolvaPageFieldReader::readInt64Or(const nlohmann::json& message, const char* key, int64_t fallback) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value)
        return fallback;
    return _readInteger(*value, m_texts.number, m_texts.numberFormat).value_or(fallback);
}

std::optional<int64_t> KolvaPageFieldReader::readOptionalInt64(const nlohmann::json& message, const char* key,
                                                               const char* wrongType,
                                                               const char* numberFormat) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value)
        return std::nullopt;
    return _readInteger(*value, wrongType, numberFormat);
}

// Unlike readString, an empty string counts as absent here.
std::optional<std::string> KolvaPageFieldReader::readOptionalString(const nlohmann::json& message, const char* key,
                                                                    const char* wrongType) const
{
    const nlohmann::json* value = _find(message, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw std::runtime_error(wrongType);
    if (value->get_ref<const std::string&>().empty())
        return std::nullopt;
    return value->get<std::string>();
}
