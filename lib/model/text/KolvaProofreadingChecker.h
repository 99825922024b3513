// The proofreading checker: one pure function that reads a manuscript body and lists
// candidates for a person to look at: dialogue brackets (「…」 and 『…』) left open or
// closed with the other mark, and runs of ― or … of odd length. It changes no text.
//
// Positions: lines are 1-based lines of the whole body (a front-matter block and marker
// lines count; CR LF, CR and LF each end one line); columns are 1-based UTF-16 code units
// of the line, the end column exclusive, so the editor page can place them as they are.
//
// Threads: a pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KolvaProofreadingOptions {
    // A line equal to it, unit for unit, ends a scene; empty ends none.
    std::u16string sceneChangeMarker = u"\uFF0A\uFF0A\uFF0A\uFF0A";
    // A run of this many blank lines ends a scene; 0: blank lines never do.
    uint32_t softSceneChangeLines = 2;
    // Copied with the vault's scene settings; the checker does not read it.
    bool preserveBlankLines = false;
    // true: a bracket may close on a later line of its paragraph; false: every bracket
    // line must close on its own line.
    bool mergeDialogueLines = true;
};

enum KolvaProofreadingDiagnosticType : uint32_t {
    UnclosedDialogueBlankLine = 0,     // merged: a blank line while a bracket is open
    NestedDialogueStart = 1,           // merged: a new bracket line while one is open
    UnclosedDialogueSceneEnd = 2,      // merged: the scene ends while a bracket is open
    MismatchedDialogueClosingMark = 3, // both: closed with the other mark
    UnclosedDialogueLineEnd = 4,       // per line: the bracket line does not close
    OddDashRun = 5,                    // both: a run of ― of odd length
    OddEllipsisRun = 6,                // both: a run of … of odd length
};

struct KolvaProofreadingDiagnostic {
    uint32_t type = 0; // KolvaProofreadingDiagnosticType
    uint32_t line = 0;
    uint32_t endLine = 0;
    uint32_t focusLine = 0;
    uint32_t focusColumn = 0;
    uint32_t focusEndLine = 0;
    uint32_t focusEndColumn = 0; // exclusive
    std::u16string message;
    // Consecutive lines, each "<number>: <text>", joined by LF, none after the last.
    std::u16string rawSnippet;

    bool operator==(const KolvaProofreadingDiagnostic&) const = default;
};

// The findings of one body (UTF-8, malformed bytes read as U+FFFD) in the order the scan
// meets them: scenes in text order; within a scene line by line, a line's odd runs (left
// to right) before its bracket finding; a scene-end finding after the scene's lines.
std::vector<KolvaProofreadingDiagnostic> proofreadText(std::string_view bodyUtf8, const KolvaProofreadingOptions& options);

// The finding's text: a fixed prefix per type, the line, for types 0 and 2 " から " and
// the end line, then "）". Empty for an unknown type.
std::u16string s_proofreadingMessage(uint32_t type, uint32_t line, uint32_t endLine);
