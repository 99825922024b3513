// Front matter, ruby grammar and the character count. Splitting and counting share
// one scanner, so the segments and the count can never disagree on the grammar.
#include "model/text/KolvaManuscriptText.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {

constexpr size_t npos = std::u16string_view::npos;

constexpr char16_t kLf = 0x0A;
constexpr char16_t kCr = 0x0D;

constexpr bool s_isRubyBar(char16_t c)
{
    return c == 0xFF5C || c == u'|';
}

// The closing partner of a reading opener, or 0 when `c` opens no reading.
constexpr char16_t s_readingPartner(char16_t c)
{
    switch (c) {
    case 0x300A: return 0x300B; // 《》
    case 0xFF08: return 0xFF09; // （）
    case u'(': return u')';
    default: return 0;
    }
}

constexpr bool s_isReadingOpener(char16_t c)
{
    return s_readingPartner(c) != 0;
}

// Characters that may form an implicit base. 々 and 〇 are deliberately not among
// them, and no surrogate unit is, so a non-BMP character never takes a reading.
constexpr bool s_isRubyKanji(char16_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)
        || (c >= 0xF900 && c <= 0xFAFF) || c == 0x3006 || c == 0x30F5 || c == 0x30F6;
}

constexpr bool s_isKana(char16_t c)
{
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x3099 && c <= 0x309E)
        || (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FD || c == 0x30FE;
}

// Everything a reading may hold: kana plus ・ ー ？ ！ ⁈ ⁉.
constexpr bool s_isReadingChar(char16_t c)
{
    return s_isKana(c) || c == 0x30FB || c == 0x30FC || c == 0xFF1F || c == 0xFF01
        || c == 0x2048 || c == 0x2049;
}

// Classes of every UTF-16 unit, looked up once per unit in the hot loops.
enum : uint8_t {
    kClassWhitespace = 1, // bit 0, so (class & kClassWhitespace) ^ 1 is what a unit counts
    kClassKanji = 2,
    kClassBar = 4,
    kClassBreak = 8,  // CR or LF
    kClassOpener = 16,
    kClassStopsBase = kClassBreak | kClassOpener,
};

struct CharClassTable {
    uint8_t classes[0x10000] = {};

    constexpr CharClassTable()
    {
        for (uint32_t u = 0; u < 0x10000; ++u) {
            const auto c = static_cast<char16_t>(u);
            uint8_t k = 0;
            if (s_isManuscriptWhitespace(c))
                k |= kClassWhitespace;
            if (s_isRubyKanji(c))
                k |= kClassKanji;
            if (s_isRubyBar(c))
                k |= kClassBar;
            if (c == kCr || c == kLf)
                k |= kClassBreak;
            if (s_isReadingOpener(c))
                k |= kClassOpener;
            classes[u] = k;
        }
    }
};

constexpr CharClassTable kCharClasses;

inline uint8_t s_charClass(char16_t c)
{
    return kCharClasses.classes[c];
}

// The next piece of notation found by the ruby grammar, with what the ordinary
// text before it counts.
struct RubyToken {
    enum Kind { Ruby, DroppedBar, End };
    Kind kind = End;
    size_t start = 0;          // first unit of the notation (the bar of an explicit ruby); End: the text's size
    size_t end = 0;            // one past it (after the closing bracket of a ruby, after a dropped bar)
    size_t baseBegin = 0;      // Ruby: the base
    size_t baseEnd = 0;
    size_t openPos = 0;        // Ruby: the brackets around the reading
    size_t closePos = 0;
    uint64_t ordinaryUnits = 0; // units that count in the ordinary text before `start`
    uint64_t baseUnits = 0;     // Ruby: units that count in the base
};

// Walks the grammar left to right and stops only at notation. Ordinary text is
// passed over in a tight loop that branches only at bars and openers, which are
// rare; everything the grammar decides happens there:
//  - an implicit base is found from its opener: the kanji before the opener, back
//    to where the scan resumed. This equals extending each kanji run forward, and
//    each opener is examined once, so a long run without a reading costs nothing
//    extra (re-examining the run from each of its positions would be quadratic);
//  - a bar remembers where its base scan stopped and whether a reading closed
//    there, so a line full of bars is not rescanned from each bar.
class RubyScanner {
public:
    RubyScanner(std::u16string_view text, size_t pos) : m_text(text), m_pos(pos) {}

    // Fills `token` with the next notation, or with End once; false after End.
    bool next(RubyToken& token)
    {
        if (m_done)
            return false;
        const size_t n = m_text.size();
        uint64_t units = 0; // counted units from m_pos up to i
        size_t i = m_pos;
        while (i < n) {
            const uint8_t cls = s_charClass(m_text[i]);
            if (!(cls & (kClassBar | kClassOpener))) [[likely]] {
                units += (cls & kClassWhitespace) ^ 1;
                ++i;
                continue;
            }

            if (cls & kClassBar) {
                const size_t stop = _explicitStop(i);
                if (m_barClose != npos && stop > i + 1) {
                    token = {RubyToken::Ruby, i, m_barClose + 1, i + 1, stop, stop, m_barClose, units,
                             s_countNonWhitespaceUnits(m_text.substr(i + 1, stop - i - 1))};
                    m_pos = m_barClose + 1;
                    return true;
                }
                if (m_barClose != npos) {
                    // ｜ straight before an opener: the bar goes, the brackets stay as text.
                    token = {RubyToken::DroppedBar, i, i + 1, 0, 0, 0, 0, units, 0};
                    m_pos = i + 1;
                    return true;
                }
            } else if (i > m_pos && (s_charClass(m_text[i - 1]) & kClassKanji)) {
                const size_t close = s_findRubyReadingClose(m_text, i, false);
                if (close != npos) {
                    size_t base = i - 1;
                    while (base > m_pos && (s_charClass(m_text[base - 1]) & kClassKanji))
                        --base;
                    // The kanji of the base were counted as they passed; they count as base.
                    token = {RubyToken::Ruby, base, close + 1, base, i, i, close, units - (i - base), i - base};
                    m_pos = close + 1;
                    return true;
                }
            }
            // A bar or an opener that marks no ruby is an ordinary character.
            ++units;
            ++i;
        }
        token = {RubyToken::End, n, n, 0, 0, 0, 0, units, 0};
        m_pos = n;
        m_done = true;
        return true;
    }

private:
    // First opener, CR, LF or end after the bar at `bar`; sets m_barClose to the
    // closing bracket of a valid explicit reading there, else npos.
    size_t _explicitStop(size_t bar)
    {
        // Nothing stops the scan between an earlier bar and m_barStop, so a later
        // bar before that point stops at the same place with the same outcome.
        if (bar < m_barStop)
            return m_barStop;
        const size_t n = m_text.size();
        size_t j = bar + 1;
        while (j < n && !(s_charClass(m_text[j]) & kClassStopsBase))
            ++j;
        m_barStop = j;
        m_barClose = (j < n && (s_charClass(m_text[j]) & kClassOpener))
            ? s_findRubyReadingClose(m_text, j, true)
            : npos;
        return j;
    }

    std::u16string_view m_text;
    size_t m_pos;
    size_t m_barStop = 0;
    size_t m_barClose = npos;
    bool m_done = false;
};

} // namespace

uint64_t s_countNonWhitespaceUnits(std::u16string_view text)
{
    uint64_t count = 0;
    for (char16_t c : text)
        count += s_isManuscriptWhitespace(c) ? 0 : 1;
    return count;
}

bool s_lineEqualsAt(std::u16string_view text, size_t pos, std::u16string_view token)
{
    if (pos > text.size() || text.size() - pos < token.size())
        return false;
    if (text.compare(pos, token.size(), token) != 0)
        return false;
    const size_t after = pos + token.size();
    if (after == text.size() || text[after] == kLf)
        return true;
    return text[after] == kCr && after + 1 < text.size() && text[after + 1] == kLf;
}

size_t s_skipFrontMatter(std::u16string_view text)
{
    if (!s_lineEqualsAt(text, 0, u"---"))
        return 0;
    const size_t n = text.size();
    if (n == 3)
        return 0;
    size_t pos = text[3] == kCr ? 5 : 4;
    if (pos >= n)
        return 0;

    for (;;) {
        if (s_lineEqualsAt(text, pos, u"---") || s_lineEqualsAt(text, pos, u"...")) {
            const size_t after = pos + 3;
            if (after == n)
                return n;
            return text[after] == kCr ? after + 2 : after + 1;
        }
        size_t br = pos;
        while (br < n && text[br] != kCr && text[br] != kLf)
            ++br;
        if (br == n)
            return 0; // never closed: the whole text is body
        pos = (text[br] == kCr && br + 1 < n && text[br + 1] == kLf) ? br + 2 : br + 1;
        if (pos >= n)
            return 0;
    }
}

size_t s_findRubyReadingClose(std::u16string_view text, size_t openPos, bool explicitBase)
{
    if (openPos >= text.size())
        return npos;
    const char16_t opener = text[openPos];
    const char16_t partner = s_readingPartner(opener);
    if (partner == 0)
        return npos;
    bool hasKana = false;
    for (size_t j = openPos + 1; j < text.size(); ++j) {
        const char16_t c = text[j];
        if (c == partner) {
            if (hasKana || (explicitBase && opener == 0x300A))
                return j;
            return npos;
        }
        if (!s_isReadingChar(c))
            return npos;
        hasKana = hasKana || s_isKana(c);
    }
    return npos;
}

void s_appendPlainSegment(std::vector<KolvaRubySegment>& segments, std::u16string_view line,
                          size_t begin, size_t end)
{
    if (end <= begin)
        return;
    const std::u16string_view piece = line.substr(begin, end - begin);
    if (!segments.empty() && segments.back().type == KolvaRubySegmentType::Plain) {
        segments.back().base.append(piece);
        return;
    }
    segments.push_back({KolvaRubySegmentType::Plain, std::u16string(piece), {}});
}

void s_appendRubySegment(std::vector<KolvaRubySegment>& segments, std::u16string_view line,
                         size_t baseBegin, size_t baseEnd, size_t openPos, size_t closePos)
{
    if (baseEnd <= baseBegin)
        return;
    assert(closePos > openPos && "a reading lies between its brackets");
    segments.push_back({KolvaRubySegmentType::Ruby,
                        std::u16string(line.substr(baseBegin, baseEnd - baseBegin)),
                        std::u16string(line.substr(openPos + 1, closePos - openPos - 1))});
}

std::vector<KolvaRubySegment> s_splitRubySegments(std::u16string_view line)
{
    std::vector<KolvaRubySegment> segments;
    size_t plainStart = 0;
    RubyScanner scanner(line, 0);
    RubyToken token;
    while (scanner.next(token)) {
        // Plain pieces merge, so the text around a dropped bar stays one segment.
        s_appendPlainSegment(segments, line, plainStart, token.start);
        if (token.kind == RubyToken::Ruby)
            s_appendRubySegment(segments, line, token.baseBegin, token.baseEnd, token.openPos, token.closePos);
        plainStart = token.end;
    }
    return segments;
}

void s_splitRubySegmentViews(std::u16string_view line, char16_t*& cursor, std::vector<KolvaRubySegmentView>& out)
{
    const auto copy = [&cursor, line](size_t begin, size_t end) {
        const size_t n = end - begin;
        std::copy_n(line.data() + begin, n, cursor);
        const std::u16string_view piece(cursor, n);
        cursor += n;
        return piece;
    };
    const size_t first = out.size();
    size_t plainStart = 0;
    RubyScanner scanner(line, 0);
    RubyToken token;
    while (scanner.next(token)) {
        if (token.start > plainStart) {
            const std::u16string_view piece = copy(plainStart, token.start);
            // Plain pieces merge, so the text around a dropped bar stays one segment; the
            // piece before was the last text copied, so the two lie side by side.
            if (out.size() > first && out.back().type == KolvaRubySegmentType::Plain) {
                std::u16string_view& base = out.back().base;
                assert(base.data() + base.size() == piece.data() && "merged pieces are adjacent");
                base = std::u16string_view(base.data(), base.size() + piece.size());
            } else {
                out.push_back({KolvaRubySegmentType::Plain, piece, {}});
            }
        }
        if (token.kind == RubyToken::Ruby && token.baseEnd > token.baseBegin) {
            const std::u16string_view base = copy(token.baseBegin, token.baseEnd);
            out.push_back({KolvaRubySegmentType::Ruby, base, copy(token.openPos + 1, token.closePos)});
        }
        plainStart = token.end;
    }
}

uint64_t s_countManuscriptChars(std::u16string_view text)
{
    uint64_t count = 0;
    RubyScanner scanner(text, s_skipFrontMatter(text));
    RubyToken token;
    while (scanner.next(token))
        count += token.ordinaryUnits + token.baseUnits; // a dropped bar counts nothing
    return count;
}
