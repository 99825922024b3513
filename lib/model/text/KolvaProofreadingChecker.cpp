// The proofreading checker: line split, front matter, scenes, the merged and per-line
// bracket scans and the odd-run check.
#include "model/text/KolvaProofreadingChecker.h"

#include "platform/KolvaUnicode.h"

#include <algorithm>

namespace {

constexpr char16_t kOpenDialogue = u'\u300C';  // 「
constexpr char16_t kCloseDialogue = u'\u300D'; // 」
constexpr char16_t kOpenMonologue = u'\u300E'; // 『
constexpr char16_t kCloseMonologue = u'\u300F'; // 』
constexpr char16_t kDash = u'\u2015';          // ―
constexpr char16_t kEllipsis = u'\u2026';      // …
// Zero stands for "no bracket": s_openerOf returns it for a line that opens none, and the scene
// scan holds it in `mark` while no bracket is open.
constexpr char16_t kNoMark = 0;

// One line of the body without its terminator; views into the converted body.
struct KolvaProofreadingLine {
    // Views into the UTF-16 body built in proofreadText, so a line must not outlive that string.
    std::u16string_view text;
    // The 1-based number in the whole body, front matter included; findings report it, never the
    // index into a scene.
    uint32_t number = 0;
};

using Lines = std::vector<KolvaProofreadingLine>;
using Findings = std::vector<KolvaProofreadingDiagnostic>;

bool s_isProofreadingSpace(char16_t c)
{
    return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == u'\u3000';
}

std::u16string_view s_trimProofreadingSpace(std::u16string_view line)
{
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && s_isProofreadingSpace(line[begin]))
        ++begin;
    while (end > begin && s_isProofreadingSpace(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

bool s_isBlankLine(std::u16string_view line)
{
    return s_trimProofreadingSpace(line).empty();
}

// CR, LF and CR LF each end one line. For example "a\r\nb\n" gives "a" (1), "b" (2) and an empty
// line (3), and an empty text gives no lines.
Lines s_splitProofreadingLines(std::u16string_view text)
{
    Lines lines;
    if (text.empty())
        return lines;
    size_t pos = 0;
    uint32_t number = 1;
    while (true) {
        size_t end = pos;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        lines.push_back({text.substr(pos, end - pos), number++});
        if (end == text.size())
            break;
        pos = end + 1;
        if (text[end] == u'\r' && pos < text.size() && text[pos] == u'\n')
            ++pos;
        // A terminator at the very end leaves one empty last line, pushed by the next turn.
    }
    return lines;
}

std::u16string s_buildRawSnippet(const Lines& lines, size_t first, size_t last)
{
    std::u16string out;
    for (size_t i = first; i <= last; ++i) {
        if (i > first)
            out += u'\n';
        // std::to_string yields ASCII digits, so each byte widens to exactly one UTF-16 unit.
        const std::string number = std::to_string(lines[i].number);
        out.append(number.begin(), number.end());
        out += u": ";
        out += lines[i].text;
    }
    return out;
}

// line/endLine/focusLine are indexes into `lines`; the finding carries their numbers.
KolvaProofreadingDiagnostic s_makeProofreadingDiagnostic(uint32_t type, const Lines& lines, size_t line, size_t endLine,
                                                         size_t focusLine, uint32_t focusColumn, uint32_t focusEndColumn,
                                                         size_t snippetFirst, size_t snippetLast)
{
    // `line`, `endLine` and `focusLine` are indexes into `lines`; only the numbers stored in those
    // entries reach the finding.
    KolvaProofreadingDiagnostic d;
    d.type = type;
    d.line = lines[line].number;
    d.endLine = lines[endLine].number;
    d.focusLine = lines[focusLine].number;
    d.focusColumn = focusColumn;
    // A focus never spans lines, so its end line repeats the focus line.
    d.focusEndLine = lines[focusLine].number;
    d.focusEndColumn = focusEndColumn;
    d.message = s_proofreadingMessage(type, d.line, d.endLine);
    d.rawSnippet = s_buildRawSnippet(lines, snippetFirst, snippetLast);
    return d;
}

// The closing mark a bracket line expects, or none when the line opens no bracket (a
// leading blank, the ideographic space included, makes it no bracket line).
char16_t s_openerOf(std::u16string_view line)
{
    if (line.empty())
        return kNoMark;
    if (line.front() == kOpenDialogue)
        return kCloseDialogue;
    if (line.front() == kOpenMonologue)
        return kCloseMonologue;
    return kNoMark;
}

bool s_endsWithMark(std::u16string_view line, char16_t mark)
{
    // Trailing blanks are trimmed, so spaces after a closing mark still count as closed.
    const std::u16string_view trimmed = s_trimProofreadingSpace(line);
    return !trimmed.empty() && trimmed.back() == mark;
}

// The last character that is not white space is a closing mark other than `expected`;
// column gets its 0-based index.
bool s_findWrongClosingMark(std::u16string_view line, char16_t expected, size_t& column)
{
    // The column is an index into the untrimmed line, so callers add 1 for the 1-based start and 2
    // for the exclusive end. "「はい』  " trims to end 4, finds 』 where 」 is expected, and gives
    // column 3, reported as 4..5.
    size_t end = line.size();
    while (end > 0 && s_isProofreadingSpace(line[end - 1]))
        --end;
    if (end == 0)
        return false;
    const char16_t last = line[end - 1];
    // Only the other closing bracket counts as wrong; any other last character returns false, and
    // the caller then treats the line as still open.
    if ((last != kCloseDialogue && last != kCloseMonologue) || last == expected)
        return false;
    column = end - 1;
    return true;
}

uint32_t s_caretAfter(std::u16string_view line)
{
    // One past the last unit in 1-based columns: a 5-unit line gives 6. Start and end are equal,
    // so the range is empty at the line end.
    return static_cast<uint32_t>(line.size()) + 1;
}

void s_checkOddMarkRuns(const Lines& lines, size_t index, Findings& findings)
{
    const std::u16string_view line = lines[index].text;
    size_t pos = 0;
    // Runs are made of one repeated mark, so "――…" is a dash run of 2 and then an ellipsis run of
    // 1. For "あ―――" the run is pos 1, end 4, length 3, reported as columns 2..5.
    while (pos < line.size()) {
        const char16_t c = line[pos];
        if (c != kDash && c != kEllipsis) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < line.size() && line[end] == c)
            ++end;
        if ((end - pos) % 2 == 1) {
            const uint32_t type = c == kDash ? OddDashRun : OddEllipsisRun;
            findings.push_back(s_makeProofreadingDiagnostic(type, lines, index, index, index, static_cast<uint32_t>(pos + 1),
                                                            static_cast<uint32_t>(end + 1), index, index));
        }
        pos = end;
    }
}

// Every bracket line must close on its own line. Other lines are checked only for odd runs.
void s_checkDialogueLinesSingly(const Lines& lines, Findings& findings)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        s_checkOddMarkRuns(lines, i, findings);
        const std::u16string_view text = lines[i].text;
        const char16_t mark = s_openerOf(text);
        if (mark == kNoMark || s_isBlankLine(text) || s_endsWithMark(text, mark))
            continue;
        size_t column = 0;
        if (s_findWrongClosingMark(text, mark, column)) {
            // The focus covers just the single wrong closing mark.
            findings.push_back(s_makeProofreadingDiagnostic(MismatchedDialogueClosingMark, lines, i, i, i,
                                                            static_cast<uint32_t>(column + 1),
                                                            static_cast<uint32_t>(column + 2), i, i));
            continue;
        }
        findings.push_back(s_makeProofreadingDiagnostic(UnclosedDialogueLineEnd, lines, i, i, i, s_caretAfter(text),
                                                        s_caretAfter(text), i, i));
    }
}

// The merged scan over one scene. States: closed (mark none) and open (mark, the line
// that opened it, the latest line that belongs to it).
void s_checkDialogueScene(const Lines& lines, const KolvaProofreadingOptions& options, Findings& findings)
{
    if (!options.mergeDialogueLines) {
        s_checkDialogueLinesSingly(lines, findings);
        return;
    }
    // `start` is the line that opened the bracket and feeds the findings' line and snippet. `last`
    // is the latest line that stayed open, after which unclosed carets are placed.
    char16_t mark = kNoMark;
    size_t start = 0;
    size_t last = 0;
    // A line that opened a bracket: closed on its own line, closed with the wrong mark,
    // or left open.
    auto applyLineEndRule = [&](size_t i) {
        const std::u16string_view text = lines[i].text;
        if (s_endsWithMark(text, mark)) {
            mark = kNoMark;
            return;
        }
        size_t column = 0;
        if (s_findWrongClosingMark(text, mark, column)) {
            findings.push_back(s_makeProofreadingDiagnostic(MismatchedDialogueClosingMark, lines, i, i, i,
                                                            static_cast<uint32_t>(column + 1),
                                                            static_cast<uint32_t>(column + 2), i, i));
            mark = kNoMark;
            return;
        }
        // Left open: later unclosed findings put their caret after this line.
        last = i;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        s_checkOddMarkRuns(lines, i, findings);
        const std::u16string_view text = lines[i].text;
        const char16_t opener = s_openerOf(text);
        // A blank line always closes the state. If a bracket was open, the finding spans start..i
        // with its caret after the last open line.
        if (s_isBlankLine(text)) {
            if (mark != kNoMark) {
                const uint32_t caret = s_caretAfter(lines[last].text);
                findings.push_back(
                    s_makeProofreadingDiagnostic(UnclosedDialogueBlankLine, lines, start, i, last, caret, caret, start, i));
            }
            mark = kNoMark;
            continue;
        }
        // While closed, only a bracket line matters; plain lines are skipped.
        if (mark == kNoMark) {
            if (opener == kNoMark)
                continue;
            mark = opener;
            start = i;
            applyLineEndRule(i);
            continue;
        }
        // A continuation line either closes the open bracket, closes it with the wrong mark (its
        // snippet starting at the opener), or extends it.
        if (opener == kNoMark) {
            if (s_endsWithMark(text, mark)) {
                mark = kNoMark;
                continue;
            }
            size_t column = 0;
            if (s_findWrongClosingMark(text, mark, column)) {
                findings.push_back(s_makeProofreadingDiagnostic(MismatchedDialogueClosingMark, lines, i, i, i,
                                                                static_cast<uint32_t>(column + 1),
                                                                static_cast<uint32_t>(column + 2), start, i));
                mark = kNoMark;
                continue;
            }
            last = i;
            continue;
        }
        // A bracket line while one is open is reported at its first unit (columns 1..2). It then
        // becomes the open bracket, and its own line-end rule runs.
        findings.push_back(s_makeProofreadingDiagnostic(NestedDialogueStart, lines, i, i, i, 1, 2, start, i));
        mark = opener;
        start = i;
        applyLineEndRule(i);
    }
    // The scene ended with the bracket open; the finding reaches the scene's last, non-blank line.
    if (mark != kNoMark) {
        const size_t end = lines.size() - 1;
        const uint32_t caret = s_caretAfter(lines[last].text);
        findings.push_back(
            s_makeProofreadingDiagnostic(UnclosedDialogueSceneEnd, lines, start, end, last, caret, caret, start, end));
    }
}

// Trims the scene's blank edges, scans what is left and empties the buffer. Blank lines
// inside the scene stay: the merged scan reads them.
void s_checkScene(Lines& scene, const KolvaProofreadingOptions& options, Findings& findings)
{
    // Trimming the blank edges means a bracket still open at the end of a scene is reported as a
    // scene-end finding, not as a blank-line one.
    size_t begin = 0;
    size_t end = scene.size();
    while (begin < end && s_isBlankLine(scene[begin].text))
        ++begin;
    while (end > begin && s_isBlankLine(scene[end - 1].text))
        --end;
    if (begin < end) {
        // A fresh vector so that the scene scan indexes from 0, while each entry keeps its body
        // number.
        const Lines lines(scene.begin() + static_cast<std::ptrdiff_t>(begin), scene.begin() + static_cast<std::ptrdiff_t>(end));
        s_checkDialogueScene(lines, options, findings);
    }
    scene.clear();
}

Findings s_proofreadLines(std::u16string_view text, const KolvaProofreadingOptions& options)
{
    Findings findings;
    const Lines lines = s_splitProofreadingLines(text);
    size_t first = 0;
    // Front matter needs a first line of exactly "---" with no trimming. If it never closes,
    // `first` stays 0 and the whole text is scanned.
    if (lines.size() >= 2 && lines[0].text == u"---") {
        for (size_t k = 1; k < lines.size(); ++k) {
            if (lines[k].text == u"---" || lines[k].text == u"...") {
                first = k + 1;
                break;
            }
        }
    }
    Lines scene;
    uint32_t blankRun = 0;
    for (size_t i = first; i < lines.size(); ++i) {
        const KolvaProofreadingLine& line = lines[i];
        // The marker line ends the scene and joins none; an empty marker never matches.
        if (!options.sceneChangeMarker.empty() && line.text == options.sceneChangeMarker) {
            s_checkScene(scene, options, findings);
            blankRun = 0;
            continue;
        }
        // Blank lines are pushed before the run is counted. When the run reaches the limit, those
        // blanks are cut off before the check. With a limit of 2, the lines A, "", "" leave the
        // scene [A].
        scene.push_back(line);
        if (!s_isBlankLine(line.text)) {
            blankRun = 0;
            continue;
        }
        ++blankRun;
        if (options.softSceneChangeLines > 0 && blankRun >= options.softSceneChangeLines) {
            // std::min keeps the cut from exceeding the buffer.
            scene.resize(scene.size() - std::min<size_t>(scene.size(), options.softSceneChangeLines));
            s_checkScene(scene, options, findings);
            blankRun = 0;
        }
    }
    // The last scene, which no marker or blank run closed.
    s_checkScene(scene, options, findings);
    return findings;
}

} // namespace

std::u16string s_proofreadingMessage(uint32_t type, uint32_t line, uint32_t endLine)
{
    const char16_t* prefix = nullptr;
    switch (type) {
    case UnclosedDialogueBlankLine: prefix = u"未閉じの台詞・モノローグが空行で途切れています（行 "; break;
    case NestedDialogueStart: prefix = u"未閉じの台詞・モノローグの途中で新しい括弧行が始まっています（行 "; break;
    case UnclosedDialogueSceneEnd: prefix = u"未閉じの台詞・モノローグがシーン末尾まで閉じていません（行 "; break;
    case MismatchedDialogueClosingMark: prefix = u"台詞・モノローグの閉じ括弧の種類が違います（行 "; break;
    case UnclosedDialogueLineEnd: prefix = u"台詞・モノローグの閉じ括弧が行末にありません（行 "; break;
    case OddDashRun: prefix = u"ダッシュ記号「―」の連続数が奇数です（行 "; break;
    case OddEllipsisRun: prefix = u"三点リーダー「…」の連続数が奇数です（行 "; break;
    default: return {};
    }
    // The digits are ASCII, so each byte widens to one unit.
    auto number = [](uint32_t n) {
        const std::string digits = std::to_string(n);
        return std::u16string(digits.begin(), digits.end());
    };
    std::u16string text = prefix + number(line);
    if (type == UnclosedDialogueBlankLine || type == UnclosedDialogueSceneEnd)
        text += u" から " + number(endLine);
    text += u"）";
    return text;
}

std::vector<KolvaProofreadingDiagnostic> proofreadText(std::string_view bodyUtf8, const KolvaProofreadingOptions& options)
{
    // Held here because every line view points into this string. The findings copy their texts, so
    // none refer to it after the return.
    const std::u16string text = s_u8ToWString(bodyUtf8);
    return s_proofreadLines(text, options);
}
