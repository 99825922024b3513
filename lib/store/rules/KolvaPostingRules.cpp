// Node guards, tag texts, vocabularies and search terms of the posting-site and contest records.
#include "store/rules/KolvaPostingRules.h"

#include "core/KolvaErrors.h"
#include "core/KolvaJsonText.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaUnicode.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

// getNode runs first, so an invalid or deleted index throws its own error before the kind is
// compared.
KolvaOutlineNode s_requireKind(const KolvaOutlineState& outline, uint32_t index, uint32_t kind, const char* message)
{
    KolvaOutlineNode node = outline.getNode(index);
    if (node.kind() != kind)
        s_throwRuntimeError(message);
    return node;
}

template <size_t N>
bool s_isOneOf(std::string_view value, const std::array<std::string_view, N>& words)
{
    return std::find(words.begin(), words.end(), value) != words.end();
}

// The test works on single UTF-16 units. Tab through CR (9 to 13), space and U+3000 split terms,
// while other spaces such as U+00A0 stay inside a term.
bool s_isSearchSpace(char16_t unit)
{
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r') || unit == u'\u3000';
}

// These are only the four characters JSON allows between tokens, so the fast path skips exactly
// what the parser would.
bool s_isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The form the tag editor stores, read without building a JSON document: an array of
// strings without escapes or control characters, in well-formed UTF-8, with JSON white space
// around the tokens. Whatever else the text holds (escapes, a byte-order mark, a malformed
// sequence, any other value) answers nullopt and is left to the JSON parser, so both read
// every text alike.
std::optional<std::vector<std::string>> s_parsePlainTagArray(std::string_view text)
{
    // `[ "a" , "b" ]` gives {"a","b"}. `["a\"b"]` stops at the backslash, and `["a",]` stops
    // because a quote must follow the comma.
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && s_isJsonSpace(text[i]))
            ++i;
    };
    const auto atEnd = [&] {
        skipSpace();
        return i == text.size();
    };
    skipSpace();
    if (i == text.size() || text[i] != '[')
        return std::nullopt;
    ++i;
    std::vector<std::string> tags;
    skipSpace();
    // "[]" with only white space around it is an empty list, not a fallback.
    if (i < text.size() && text[i] == ']') {
        ++i;
        // atEnd allows nothing but white space after the bracket. "[] x" therefore falls back to
        // the parser, which then decides.
        return atEnd() ? std::optional(std::move(tags)) : std::nullopt;
    }
    for (;;) {
        if (i == text.size() || text[i] != '"')
            return std::nullopt;
        const size_t start = ++i;
        while (i < text.size() && text[i] != '"') {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Escapes and raw control bytes are left to the parser, which knows how to unescape or
            // refuse them.
            if (byte == '\\' || byte < 0x20)
                return std::nullopt;
            if (byte < 0x80) {
                ++i;
                continue;
            }
            const size_t lead = i;
            s_decodeUtf8(text, i);
            // The decoder steps over a malformed byte alone; a well-formed sequence is longer.
            if (i == lead + 1)
                return std::nullopt;
        }
        // A string with no closing quote falls back to the parser.
        if (i == text.size())
            return std::nullopt;
        // With no escapes present, the raw bytes between the quotes are already the tag's value.
        tags.emplace_back(text.substr(start, i - start));
        ++i;
        skipSpace();
        // After a comma the loop demands a quote again, so a trailing comma falls back.
        if (i < text.size() && text[i] == ',') {
            ++i;
            skipSpace();
            continue;
        }
        if (i < text.size() && text[i] == ']') {
            ++i;
            return atEnd() ? std::optional(std::move(tags)) : std::nullopt;
        }
        return std::nullopt;
    }
}

} // namespace

KolvaOutlineNode s_requirePostingSiteNode(const KolvaOutlineState& outline, uint32_t index)
{
    return s_requireKind(outline, index, KolvaNodeKind::PostingSite,
                         "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
}

KolvaOutlineNode s_requireKoboNode(const KolvaOutlineState& outline, uint32_t index)
{
    return s_requireKind(outline, index, KolvaNodeKind::Kobo, "公募設定は公募エンティティでのみ使用できます。");
}

KolvaOutlineNode s_requirePublishedManuscriptNode(const KolvaOutlineState& outline, uint32_t index)
{
    return s_requireKind(outline, index, KolvaNodeKind::PublishedRevision,
                         "投稿サイトへ登録する公開原稿を選択してください。");
}

std::string s_checkPostingTagsJson(const std::string& tags)
{
    // The empty text is stored as "[]", so the stored value is always an array text. Valid text is
    // kept as given, white space included.
    if (tags.empty())
        return "[]";
    const nlohmann::json parsed = s_parseJsonTextOrDiscarded(tags);
    // A parse failure gives a discarded value, which is not an array and so is refused here. An
    // empty array passes.
    const bool valid = parsed.is_array() &&
                       std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& e) { return e.is_string(); });
    if (!valid)
        s_throwRuntimeError("投稿タグは文字列配列のJSONで保存してください。");
    return tags;
}

std::vector<std::string> s_parsePostingTags(const std::string& tags)
{
    std::vector<std::string> result;
    if (tags.empty())
        return result;
    // The fast path returns the same strings the parser would. Anything it cannot read in plain
    // form goes through the full parse below.
    if (std::optional<std::vector<std::string>> plain = s_parsePlainTagArray(tags))
        return std::move(*plain);
    const nlohmann::json parsed = s_parseJsonTextOrDiscarded(tags);
    // A discarded parse also ends here, because it is not an array.
    if (!parsed.is_array())
        s_throwRuntimeError("投稿タグJSONが不正です。");
    result.reserve(parsed.size());
    for (const nlohmann::json& element : parsed) {
        if (!element.is_string())
            s_throwRuntimeError("投稿タグJSONが不正です。");
        result.push_back(element.get<std::string>());
    }
    return result;
}

bool s_isPublicationState(std::string_view state)
{
    static constexpr std::array<std::string_view, 4> kStates = {"serializing", "scheduled", "completed", "unfinished"};
    return s_isOneOf(state, kStates);
}

bool s_isKoboEntryStatus(std::string_view status)
{
    static constexpr std::array<std::string_view, 5> kStatuses = {"notApplied", "considering", "applied", "announced",
                                                                   "awarded"};
    return s_isOneOf(status, kStatuses);
}

bool s_isKoboEntryRoute(std::string_view route)
{
    return route == "postingSite" || route == "unpublished";
}

// Only A to Z are folded, one UTF-16 unit at a time. "ÄBc" becomes "Äbc", and fullwidth letters
// are unchanged.
std::u16string s_foldSearchText(std::string_view utf8)
{
    std::u16string text = s_u8ToWString(utf8);
    for (char16_t& unit : text) {
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    return text;
}

std::vector<std::u16string> s_splitSearchTerms(std::string_view utf8)
{
    const std::u16string text = s_foldSearchText(utf8);
    std::vector<std::u16string> terms;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && s_isSearchSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !s_isSearchSpace(text[i]))
            ++i;
        if (i > start)
            terms.emplace_back(text.substr(start, i - start));
    }
    return terms;
}

// Each query tag must equal a whole row tag after folding, so "Fan" matches "fan" but not
// "fantasy". The row tags are folded once, before the loop over the query.
bool s_tagsMatch(const std::vector<std::string>& rowTags, const std::vector<std::string>& queryTags)
{
    if (queryTags.empty())
        return true;
    std::vector<std::u16string> folded;
    folded.reserve(rowTags.size());
    for (const std::string& tag : rowTags)
        folded.push_back(s_foldSearchText(tag));
    return std::all_of(queryTags.begin(), queryTags.end(), [&](const std::string& query) {
        const std::u16string wanted = s_foldSearchText(query);
        return std::find(folded.begin(), folded.end(), wanted) != folded.end();
    });
}
