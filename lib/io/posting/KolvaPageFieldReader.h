// Reads the fields of one page's messages with that page's own error texts. The contest,
// posting-site and publication-search pages share these rules and differ only in the texts,
// so each view holds one reader built with its texts.
//
// "Missing" means the message is not an object or has no such member. Integers come as JSON
// integers or as strings parsed like strtoll from their start (leading blanks and a sign
// allowed, trailing characters ignored); a fraction, a boolean, an array or an object is a
// wrong type.
#pragma once

#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KolvaPageFieldTexts {
    const char* nodeId;       // a required identifier missing, null or not a string
    const char* string;       // a string field of another type
    const char* number;       // an integer field of another type
    const char* numberFormat; // an integer string without leading digits or out of range
    const char* message;      // not an object with a string "type"
};

class KolvaPageFieldReader {
public:
    explicit KolvaPageFieldReader(const KolvaPageFieldTexts& texts) : m_texts(texts) {}

    const KolvaPageFieldTexts& texts() const { return m_texts; }

    // Parses the page's text (the parser's error propagates) and checks for an object with
    // a string "type"; the view's message text otherwise.
    nlohmann::json parseMessage(std::string_view text) const;
    // The "type" of a message parseMessage accepted.
    static const std::string& s_type(const nlohmann::json& message);

    // Missing, null or not a string: the node-identifier text; "" the null identifier; a
    // malformed text "UUID convert failed.".
    GUID readRequiredNodeId(const nlohmann::json& message, const char* key) const;
    // Missing, null or "": the null identifier; another type: wrongType.
    GUID readOptionalNodeId(const nlohmann::json& message, const char* key, const char* wrongType) const;
    // Missing or null: empty.
    std::string readString(const nlohmann::json& message, const char* key) const;
    // Missing, null or "": fallback.
    int64_t readInt64Or(const nlohmann::json& message, const char* key, int64_t fallback) const;
    int64_t readInt64(const nlohmann::json& message, const char* key) const { return readInt64Or(message, key, 0); }
    // Missing, null or "": none; the two texts replace the reader's own.
    std::optional<int64_t> readOptionalInt64(const nlohmann::json& message, const char* key, const char* wrongType,
                                             const char* numberFormat) const;
    // Missing, null or "": none; another type: wrongType.
    std::optional<std::string> readOptionalString(const nlohmann::json& message, const char* key,
                                                  const char* wrongType) const;

    // The base-10 prefix of text; formatText when there is no digit or it leaves 64 bits.
    static int64_t s_parseInt64Prefix(const std::string& text, const char* formatText);

private:
    static const nlohmann::json* _find(const nlohmann::json& message, const char* key);
    static std::optional<int64_t> _readInteger(const nlohmann::json& value, const char* wrongType,
                                               const char* numberFormat);

    KolvaPageFieldTexts m_texts;
};
