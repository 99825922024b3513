// The manuscript notation of document bodies (front matter, inline ruby) and the
// one character count of the whole program: the vault, the importers, the agent
// tools, the metrics and the editor page's script all count as s_countManuscriptChars.
//
// Every function here is a pure function over UTF-16 text: no state, no locks,
// callable from any thread. Positions and counts are UTF-16 code units, so a
// character outside the Basic Multilingual Plane is two units and counts two.
//
// Notation, in short:
//  - Front matter: the body may open with a line "---", then any lines, then a
//    closing line "---" or "..."; the block is not text of the manuscript.
//  - Explicit ruby: a bar (｜ or |), a base without openers or line breaks, then a
//    reading in 《》, （） or (). ｜ straight before an opener shows the brackets.
//  - Implicit ruby: a run of kanji directly followed by a reading.
//  - A reading may hold only kana, the sound marks, ・ ー ？ ！ ⁈ ⁉, and must hold one
//    kana, except after an explicit base in 《》.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class KolvaRubySegmentType : uint32_t {
    Plain = 0,
    Ruby = 1,
};

// One piece of a line, in line order. Plain pieces carry the shown text in `base`
// (line breaks of a multi-line dialogue group included) and an empty reading;
// ruby pieces carry the base shown large and the reading without its brackets
// (which may be empty after an explicit base in 《》). `base` is never empty.
struct KolvaRubySegment {
    KolvaRubySegmentType type = KolvaRubySegmentType::Plain;
    std::u16string base;
    std::u16string reading;

    bool operator==(const KolvaRubySegment&) const = default;
};

// A KolvaRubySegment whose texts lie in storage held elsewhere: the parser copies the texts
// of all its segments into one buffer per parse, so it allocates no string per piece.
struct KolvaRubySegmentView {
    KolvaRubySegmentType type = KolvaRubySegmentType::Plain;
    std::u16string_view base;
    std::u16string_view reading;

    bool operator==(const KolvaRubySegmentView&) const = default; // compares the texts
};

// U+0020, U+0009..U+000D and U+3000: the only characters that never count.
constexpr bool s_isManuscriptWhitespace(char16_t c)
{
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x3000;
}

// Number of units of `text` that are not whitespace.
uint64_t s_countNonWhitespaceUnits(std::u16string_view text);

// True when `token` stands at `pos` and is followed by the end of the text, LF or CR LF.
bool s_lineEqualsAt(std::u16string_view text, size_t pos, std::u16string_view token);

// Offset at which the body begins after a leading front-matter block; 0 without one
// (also when the block is never closed: then the whole text is body).
size_t s_skipFrontMatter(std::u16string_view text);

// Position of the bracket closing a valid reading opened at `openPos`, or npos.
// `explicitBase` tells whether the base was marked with a ruby bar.
size_t s_findRubyReadingClose(std::u16string_view text, size_t openPos, bool explicitBase);

// Appends line[begin, end) to a trailing Plain segment, or pushes a new one; nothing when empty.
void s_appendPlainSegment(std::vector<KolvaRubySegment>& segments, std::u16string_view line,
                          size_t begin, size_t end);

// Pushes a Ruby segment with base line[baseBegin, baseEnd) and reading line(openPos, closePos);
// nothing when the base is empty.
void s_appendRubySegment(std::vector<KolvaRubySegment>& segments, std::u16string_view line,
                         size_t baseBegin, size_t baseEnd, size_t openPos, size_t closePos);

// The line (or multi-line dialogue group) as plain and ruby segments. An empty line
// gives none; a line without ruby gives one Plain segment holding all of it.
std::vector<KolvaRubySegment> s_splitRubySegments(std::u16string_view line);

// The segments s_splitRubySegments gives, appended to `out` as views whose texts are copied
// to `cursor` onwards (advanced past them): at most line.size() units, for which the caller
// has room.
void s_splitRubySegmentViews(std::u16string_view line, char16_t*& cursor, std::vector<KolvaRubySegmentView>& out);

// The character count of a whole body: front matter, whitespace, readings, their
// brackets and the bars of valid ruby are not counted. Allocates nothing.
uint64_t s_countManuscriptChars(std::u16string_view text);
