// Reading the editor page's colon-separated messages ("body:", "lock:", "editor-position:",
// the copies of its text and the fields of the others). Plain text in, plain values out: no view, no vault, so a
// page that sends anything at all can only be answered, never crash the reader.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KolvaEditorMessage {
public:
    // "body:<nodeId>:<charCount>:<text>", the page's save of a node's text.
    struct Body {
        enum class Fault {
            None,
            Malformed,  // no node id field: nothing to answer
            NoCount,    // answered "save-error:<idText>"
            BadNodeId,  // the same, after showing the user why
            BadCount,
        };
        Fault fault = Fault::Malformed;
        std::string idText; // as the page sent it: the answer names the save by it
        GUID nodeId{};
        uint64_t charCount = 0;
        std::string text; // may hold colons and line feeds
    };
    // "lock:<nodeId>": wellFormed false when the field is missing; nodeId empty when it is
    // not a node id (the page asks nothing then).
    struct Lock {
        bool wellFormed = false;
        std::optional<GUID> nodeId;
    };
    // "editor-position:<nodeId>:<line>[:<column>]", one-based; a missing column is 1.
    struct Position {
        enum class Fault {
            None,
            Malformed, // fewer fields
            BadNumber, // a line or column that is not a number or exceeds 32 bits
        };
        Fault fault = Fault::Malformed;
        std::optional<GUID> nodeId;
        uint32_t line = 0; // 0 when the page sent 0
        uint32_t column = 0;
    };

    // The page's copy of its text for the view, numbered (seq) from the open on:
    // "draft-open:<nodeId>:<seq>" (it shows the text the view opened), "draft:<nodeId>:<seq>:
    // <text>" (the whole text), "draft-changes:<nodeId>:<seq>:<lengthBefore>:<lengthAfter>:
    // <edits>" (the changes since the last) and "draft-base:<nodeId>:<seq>:<text>" (the whole
    // text, taken from the vault or another view). wellFormed false when a field is missing or
    // a number is not one; nodeId empty when its field is no node id.
    struct Draft {
        enum class Kind { Open, Whole, Changes, Base };
        Kind kind = Kind::Open;
        bool wellFormed = false;
        std::optional<GUID> nodeId;
        uint64_t seq = 0;
        uint64_t lengthBefore = 0;
        uint64_t lengthAfter = 0;
        std::string text; // the whole text, or the edits' JSON
    };

    static Body readBody(std::string_view message);
    static Draft readDraft(std::string_view message);
    // "aside:<nodeId>:<charCount>:<text>", text the page may not save over another editor's
    // and lets go of: read as a body.
    static Body readAside(std::string_view message);
    static Lock readLock(std::string_view message);
    static Position readPosition(std::string_view message);

    // Cuts text at its first n-1 colons into n fields (the last keeps later colons);
    // nothing unless exactly n fields result.
    static std::optional<std::vector<std::string>> splitFields(std::string_view text, size_t n);
    // An unsigned decimal that fills the whole field.
    static std::optional<uint64_t> wholeUnsigned(std::string_view field);
    // An unsigned decimal read from the start of the field (the rest ignored).
    static std::optional<uint64_t> leadingUnsigned(std::string_view field);
    // A node or media id in its text form; nothing for anything else.
    static std::optional<GUID> guid(const std::string& text);

private:
    static Body _readBodyAfter(std::string_view message, std::string_view prefix);
};
