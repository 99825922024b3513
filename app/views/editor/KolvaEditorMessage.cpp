/*
 * Turns the editor page's colon-separated messages into plain structs, with no shared state.
 * readBody and readAside share _readBodyAfter. The other readers cut the message into a fixed
 * number of fields with splitFields, then check numbers with wholeUnsigned or leadingUnsigned and
 * ids with guid. Each reader starts from a default struct that counts as malformed, and marks it
 * good only after every check passes, so any early return leaves it faulted.
 */
#include "views/editor/KolvaEditorMessage.h"

#include "core/KolvaGuidText.h"

#include <charconv>
#include <exception>

namespace {

constexpr std::string_view kBodyPrefix = "body:";
constexpr std::string_view kDraftPrefix = "draft:";
constexpr std::string_view kAsidePrefix = "aside:";
constexpr std::string_view kDraftOpenPrefix = "draft-open:";
constexpr std::string_view kDraftChangesPrefix = "draft-changes:";
constexpr std::string_view kDraftBasePrefix = "draft-base:";

} // namespace

KolvaEditorMessage::Body KolvaEditorMessage::readBody(std::string_view message)
{
    return _readBodyAfter(message, kBodyPrefix);
}

KolvaEditorMessage::Draft KolvaEditorMessage::readDraft(std::string_view message)
{
    Draft draft;
    size_t fieldCount = 0;
    // Field counts include the prefix as field 0, and the last field keeps any later colons:
    // "draft-changes:ID:7:10:12:[...]" gives [draft-changes, ID, 7, 10, 12, [...]]. "draft:"
    // cannot catch the longer prefixes, since their sixth character is '-'.
    if (message.substr(0, kDraftPrefix.size()) == kDraftPrefix) {
        draft.kind = Draft::Kind::Whole;
        fieldCount = 4;
    } else if (message.substr(0, kDraftOpenPrefix.size()) == kDraftOpenPrefix) {
        draft.kind = Draft::Kind::Open;
        fieldCount = 3;
    } else if (message.substr(0, kDraftChangesPrefix.size()) == kDraftChangesPrefix) {
        draft.kind = Draft::Kind::Changes;
        fieldCount = 6;
    } else if (message.substr(0, kDraftBasePrefix.size()) == kDraftBasePrefix) {
        draft.kind = Draft::Kind::Base;
        fieldCount = 4;
    } else {
        return draft;
    }
    auto fields = splitFields(message, fieldCount);
    if (!fields)
        return draft;
    const std::optional<uint64_t> seq = wholeUnsigned((*fields)[2]);
    if (!seq)
        return draft;
    if (draft.kind == Draft::Kind::Changes) {
        const std::optional<uint64_t> before = wholeUnsigned((*fields)[3]);
        const std::optional<uint64_t> after = wholeUnsigned((*fields)[4]);
        if (!before || !after)
            return draft;
        draft.lengthBefore = *before;
        draft.lengthAfter = *after;
    }
    // An Open message has no text field, so back() there would be the seq: its text stays empty.
    if (draft.kind != Draft::Kind::Open)
        draft.text = std::move(fields->back());
    // A bad id still leaves the draft wellFormed with an empty nodeId; the caller rejects that
    // case.
    draft.nodeId = guid((*fields)[1]);
    draft.seq = *seq;
    draft.wellFormed = true;
    return draft;
}

KolvaEditorMessage::Body KolvaEditorMessage::readAside(std::string_view message)
{
    return _readBodyAfter(message, kAsidePrefix);
}

KolvaEditorMessage::Body KolvaEditorMessage::_readBodyAfter(std::string_view message, std::string_view prefix)
{
    Body body;
    if (message.substr(0, prefix.size()) != prefix)
        return body;
    const std::string_view rest = message.substr(prefix.size());
    // Until the id's closing colon is found, the fault stays Malformed and idText empty, so the
    // page gets no answer.
    const size_t idEnd = rest.find(':');
    if (rest.empty() || idEnd == std::string_view::npos)
        return body;
    body.idText = std::string(rest.substr(0, idEnd));
    // NoCount is tested before the id is checked, so "body:xyz:abc" is NoCount even though xyz is
    // no id. Either way idText is already set, so the page's save can be named in the answer.
    const size_t countEnd = rest.find(':', idEnd + 1);
    if (countEnd == std::string_view::npos) {
        body.fault = Body::Fault::NoCount;
        return body;
    }
    const std::optional<GUID> nodeId = guid(body.idText);
    if (!nodeId) {
        body.fault = Body::Fault::BadNodeId;
        return body;
    }
    const std::optional<uint64_t> count = wholeUnsigned(rest.substr(idEnd + 1, countEnd - idEnd - 1));
    if (!count) {
        body.fault = Body::Fault::BadCount;
        return body;
    }
    body.fault = Body::Fault::None;
    body.nodeId = *nodeId;
    body.charCount = *count;
    // "body:ID:5:a:b" gives idText "ID", a count of 5 and the text "a:b".
    body.text = std::string(rest.substr(countEnd + 1));
    return body;
}

KolvaEditorMessage::Lock KolvaEditorMessage::readLock(std::string_view message)
{
    Lock lock;
    // Any second field, even an empty one, makes the lock well formed: "lock:" gives a nodeId of
    // nothing.
    const auto fields = splitFields(message, 2);
    if (!fields)
        return lock;
    lock.wellFormed = true;
    lock.nodeId = guid((*fields)[1]);
    return lock;
}

KolvaEditorMessage::Position KolvaEditorMessage::readPosition(std::string_view message)
{
    Position position;
    // Four fields are tried first; "editor-position:ID:3" then yields ID, 3 and the added column
    // "1". With extra colons the column field holds the rest, and leadingUnsigned reads only its
    // leading digits: "3:7:x" gives column 7.
    auto fields = splitFields(message, 4);
    if (!fields) {
        fields = splitFields(message, 3);
        if (fields)
            fields->push_back("1");
    }
    if (!fields)
        return position;
    const std::optional<uint64_t> line = leadingUnsigned((*fields)[2]);
    const std::optional<uint64_t> column = leadingUnsigned((*fields)[3]);
    if (!line || !column || *line > UINT32_MAX || *column > UINT32_MAX) {
        position.fault = Position::Fault::BadNumber;
        return position;
    }
    position.fault = Position::Fault::None;
    position.nodeId = guid((*fields)[1]);
    position.line = static_cast<uint32_t>(*line);
    position.column = static_cast<uint32_t>(*column);
    return position;
}

std::optional<std::vector<std::string>> KolvaEditorMessage::splitFields(std::string_view text, size_t n)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Each pass cuts one field at the next colon; "a:b:c" with n=2 gives ["a", "b:c"], and with
    // n=4 gives nothing.
    while (fields.size() + 1 < n) {
        const size_t colon = text.find(':', start);
        if (colon == std::string_view::npos)
            return std::nullopt;
        fields.emplace_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    fields.emplace_back(text.substr(start));
    return fields;
}

std::optional<uint64_t> KolvaEditorMessage::wholeUnsigned(std::string_view field)
{
    uint64_t value = 0;
    if (field.empty())
        return std::nullopt;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars rejects a sign and any value past 64 bits; the end check rejects trailing text,
    // such as "12x".
    if (ec != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

std::optional<uint64_t> KolvaEditorMessage::leadingUnsigned(std::string_view field)
{
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // "12abc" gives 12; an empty field or one starting with a non-digit gives nothing, as does an
    // overflow.
    if (ec != std::errc() || end == field.data())
        return std::nullopt;
    return value;
}

std::optional<GUID> KolvaEditorMessage::guid(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // Any std::exception from the parse becomes nothing, so a bad id from the page never escapes
    // the reader.
    try {
        return s_guidFromString(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
