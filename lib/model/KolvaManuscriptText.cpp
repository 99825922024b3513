// Front matter, ruby grammar and the character count. Splitting and counting share
// one scanner, so the segments and the count can never disagree on the grammar.
#include "model/KolvaManuscriptText.h"

#include <cassert>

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

// Units that may start notation; everything else is ordinary text.
constexpr bool s_mayStartRuby(char16_t c)
{
    return s_isRubyBar(c) || s_isRubyKanji(c);
}

// One step of the ruby grammar.
struct RubyToken {
    enum Kind { Ordinary, Ruby, DroppedBar };
    Kind kind = Ordinary;
    size_t start = 0;     // first unit of the token (the bar of an explicit ruby)
    size_t end = 0;       // one past its last unit (after the closing bracket of a ruby)
    size_t baseBegin = 0; // Ruby: the base
    size_t baseEnd = 0;
    size_t openPos = 0;   // Ruby: the brackets around the reading
    size_t closePos = 0;
};

// Walks the grammar left to right. Two memos keep it linear:
//  - a kanji run that takes no reading is handed out whole, since every position
//    of the run would reach the same end and fail the same way;
//  - a bar remembers where its base scan stopped and whether a reading closed
//    there, so a line full of bars is not rescanned from each bar.
class RubyScanner {
public:
    RubyScanner(std::u16string_view text, size_t pos) : m_text(text), m_pos(pos) {}

    bool next(RubyToken& token)
    {
        const size_t n = m_text.size();
        if (m_pos >= n)
            return false;
        const size_t i = m_pos;
        const char16_t c = m_text[i];

        if (s_isRubyBar(c)) {
            const size_t stop = _explicitStop(i);
            if (m_barClose != npos) {
                if (stop > i + 1) {
                    token = {RubyToken::Ruby, i, m_barClose + 1, i + 1, stop, stop, m_barClose};
                    m_pos = m_barClose + 1;
                    return true;
                }
                // ｜ straight before an opener: the bar goes, the brackets stay as text.
                token = {RubyToken::DroppedBar, i, i + 1, 0, 0, 0, 0};
                m_pos = i + 1;
                return true;
            }
            return _ordinary(token, i, i + 1);
        }

        if (s_isRubyKanji(c)) {
            size_t k = i + 1;
            while (k < n && s_isRubyKanji(m_text[k]))
                ++k;
            if (k < n && s_isReadingOpener(m_text[k])) {
                const size_t close = s_findRubyReadingClose(m_text, k, false);
                if (close != npos) {
                    token = {RubyToken::Ruby, i, close + 1, i, k, k, close};
                    m_pos = close + 1;
                    return true;
                }
            }
            return _ordinary(token, i, k);
        }

        return _ordinary(token, i, i + 1);
    }

private:
    // Ordinary text from `start`, at least up to `from`, extended over every unit
    // that cannot start notation.
    bool _ordinary(RubyToken& token, size_t start, size_t from)
    {
        const size_t n = m_text.size();
        size_t j = from;
        while (j < n && !s_mayStartRuby(m_text[j]))
            ++j;
        token = {RubyToken::Ordinary, start, j, 0, 0, 0, 0};
        m_pos = j;
        return true;
    }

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
        while (j < n) {
            const char16_t c = m_text[j];
            if (c == kCr || c == kLf || s_isReadingOpener(c))
                break;
            ++j;
        }
        m_barStop = j;
        m_barClose = (j < n && s_isReadingOpener(m_text[j])) ? s_findRubyReadingClose(m_text, j, true)
                                                            : npos;
        return j;
    }

    std::u16string_view m_text;
    size_t m_pos;
    size_t m_barStop = 0;
    size_t m_barClose = npos;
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
        switch (token.kind) {
        case RubyToken::Ordinary:
            break; // emitted together with the text before the next notation
        case RubyToken::Ruby:
            s_appendPlainSegment(segments, line, plainStart, token.start);
            s_appendRubySegment(segments, line, token.baseBegin, token.baseEnd, token.openPos,
                                token.closePos);
            plainStart = token.end;
            break;
        case RubyToken::DroppedBar:
            // Plain pieces merge, so the text around the bar stays one segment.
            s_appendPlainSegment(segments, line, plainStart, token.start);
            plainStart = token.end;
            break;
        }
    }
    s_appendPlainSegment(segments, line, plainStart, line.size());
    return segments;
}

uint64_t s_countManuscriptChars(std::u16string_view text)
{
    uint64_t count = 0;
    RubyScanner scanner(text, s_skipFrontMatter(text));
    RubyToken token;
    while (scanner.next(token)) {
        switch (token.kind) {
        case RubyToken::Ordinary:
            count += s_countNonWhitespaceUnits(text.substr(token.start, token.end - token.start));
            break;
        case RubyToken::Ruby:
            count += s_countNonWhitespaceUnits(text.substr(token.baseBegin, token.baseEnd - token.baseBegin));
            break;
        case RubyToken::DroppedBar:
            break;
        }
    }
    return count;
}
