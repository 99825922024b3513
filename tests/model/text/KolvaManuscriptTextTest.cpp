// Front matter, ruby splitting and the character count. The count's cases live in
// tests/data/model/char-count-cases.json, which the editor page's count runs too.
#include "model/text/KolvaManuscriptText.h"

#include "platform/KolvaUnicode.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// UTF-8 form of a UTF-16 text, for trace and failure output.
std::string s_u8(std::u16string_view s)
{
    return s_wstringToU8(s);
}

// Sums the non-whitespace units of each segment's base; readings are never counted.
uint64_t s_countBaseUnits(const std::vector<KolvaRubySegment>& segments)
{
    uint64_t count = 0;
    for (const auto& s : segments)
        count += s_countNonWhitespaceUnits(s.base);
    return count;
}

TEST(KolvaManuscriptText, CountMatchesSharedCaseTable)
{
    // The same case table the editor page's count uses, so both counts are held to one set of
    // answers.
    std::ifstream in(KolvaTestPaths::dataDir() + "/model/char-count-cases.json");
    ASSERT_TRUE(in) << "char-count-cases.json is missing";
    // nlohmann throws on malformed JSON, which fails the test.
    const nlohmann::json cases = nlohmann::json::parse(in);
    ASSERT_TRUE(cases.is_array());
    // An empty table would let the loop pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // at() throws if an entry lacks text, count or note, so every entry needs all three.
        const std::string text = c.at("text").get<std::string>();
        const uint64_t expected = c.at("count").get<uint64_t>();
        SCOPED_TRACE(c.at("note").get<std::string>() + " | " + text);
        // Both count functions work on UTF-16, so the UTF-8 text from the JSON is converted first.
        const std::u16string wide = s_u8ToWString(text);
        EXPECT_EQ(s_countManuscriptChars(wide), expected);
        // The count is the non-whitespace units of the bases that splitting the body shows.
        const std::u16string_view body = std::u16string_view(wide).substr(s_skipFrontMatter(wide));
        // Ties the count to the splitter: both paths must give the same number for each text.
        EXPECT_EQ(s_countBaseUnits(s_splitRubySegments(body)), expected);
    }
}

// A line and the segments it must split into, through both the owning and the view interface.
struct SplitCase {
    const char16_t* line;
    std::vector<KolvaRubySegment> segments;
};

// Owning counterparts of the view helpers in the parser test.
KolvaRubySegment P(std::u16string base)
{
    return {KolvaRubySegmentType::Plain, std::move(base), {}};
}

KolvaRubySegment R(std::u16string base, std::u16string reading)
{
    return {KolvaRubySegmentType::Ruby, std::move(base), std::move(reading)};
}

// s_splitRubySegmentViews into a buffer with room for the line, read back as segments.
std::vector<KolvaRubySegment> splitViaViews(std::u16string_view line)
{
    // The view splitter may write into this buffer and advance `cursor`; one unit of room for each
    // unit of the line must be enough.
    std::u16string buffer(line.size(), u'\0');
    char16_t* cursor = buffer.data();
    std::vector<KolvaRubySegmentView> views;
    s_splitRubySegmentViews(line, cursor, views);
    // The units written must fit the room given.
    EXPECT_LE(static_cast<size_t>(cursor - buffer.data()), line.size());
    std::vector<KolvaRubySegment> out;
    for (const KolvaRubySegmentView& view : views)
        out.push_back({view.type, std::u16string(view.base), std::u16string(view.reading)});
    return out;
}

TEST(KolvaManuscriptText, SplitsLinesIntoPlainAndRubySegments)
{
    // Worked cases: in 人々, 々 is no kanji, so no ruby is found. In 佐々木, only the kanji 木 right
    // before 《 takes the reading. 𩸽 is two units that are not kanji. An explicit base may read ・
    // only with 《. A bar's base runs to the opener and may hold a second bar.
    const SplitCase cases[] = {
        {u"", {}},
        {u"ただの文", {P(u"ただの文")}},
        {u"漢字《かんじ》", {R(u"漢字", u"かんじ")}},
        {u"｜東京タワー《とうきょうタワー》です", {R(u"東京タワー", u"とうきょうタワー"), P(u"です")}},
        {u"あ東京《とうきょう》と大阪(おおさか)だ",
         {P(u"あ"), R(u"東京", u"とうきょう"), P(u"と"), R(u"大阪", u"おおさか"), P(u"だ")}},
        // The dropped bar leaves one plain piece with the brackets shown.
        {u"｜《かな》", {P(u"《かな》")}},
        {u"前｜《かな》後", {P(u"前《かな》後")}},
        {u"｜中黒《・》", {R(u"中黒", u"・")}},
        {u"｜漢字《》です", {R(u"漢字", u""), P(u"です")}},
        {u"｜中黒（・）", {P(u"｜中黒（・）")}},
        {u"人々《ひとびと》", {P(u"人々《ひとびと》")}},
        {u"佐々木《ささき》", {P(u"佐々"), R(u"木", u"ささき")}},
        {u"𩸽《ほっけ》", {P(u"𩸽《ほっけ》")}},
        {u"｜ab｜c《か》", {R(u"ab｜c", u"か")}},
        {u"｜　《かな》", {R(u"　", u"かな")}},
        {u"　台詞　", {P(u"　台詞　")}},
        // A dialogue group spans lines; no ruby crosses the break.
        {u"「｜漢字\n《かんじ》」", {P(u"「｜漢字\n《かんじ》」")}},
        {u"「一《いち》\n二《に》」", {P(u"「"), R(u"一", u"いち"), P(u"\n"), R(u"二", u"に"), P(u"」")}},
    };
    // Owning and view splitting must agree with each other and with the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(s_u8(c.line));
        EXPECT_EQ(s_splitRubySegments(c.line), c.segments);
        EXPECT_EQ(splitViaViews(c.line), c.segments);
    }
}

TEST(KolvaManuscriptText, LineEqualsAtNeedsTheWholeLine)
{
    struct Case {
        const char16_t* text;
        size_t pos;
        bool expected;
    };
    // A match needs the word to fill the line up to LF, CRLF or the end. "---\r" fails, "---\r\nx"
    // passes, and a start past the end or inside the word fails.
    const Case cases[] = {
        {u"---", 0, true},        {u"---\n", 0, true},     {u"---\r\nx", 0, true},
        {u"x\n---", 2, true},     {u"---\r", 0, false},    {u"---\rx", 0, false},
        {u"--- ", 0, false},      {u"----", 0, false},     {u"--", 0, false},
        {u"-+-", 0, false},       {u"---", 1, false},      {u"---", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(s_u8(c.text) + " @" + std::to_string(c.pos));
        EXPECT_EQ(s_lineEqualsAt(c.text, c.pos, u"---"), c.expected);
    }
}

TEST(KolvaManuscriptText, SkipFrontMatterGivesBodyOffset)
{
    struct Case {
        const char16_t* text;
        size_t offset;
    };
    // The offset is just past the closing fence's line break, or 0 when there is no valid front
    // matter. "---\na\rb\r---\nx" gives 3+1+1+1+1+1+3+1 = 12: inside the block a lone CR does
    // break lines, but after the opening fence it does not.
    const Case cases[] = {
        {u"", 0},
        {u"本文", 0},
        {u"---", 0},
        {u"---\n", 0},
        {u"---\r\n", 0},
        {u"---\n---", 7},
        {u"---\n---\n", 8},
        {u"---\r\n---\r\nx", 10},
        {u"---\na\n...\nx", 10},
        {u"---\na\rb\r---\nx", 12},
        {u"---\na\n---\r\nx", 11},
        {u"---\na\n", 0},       // unclosed
        {u"---\na\n--- \nx", 0}, // a fence with a trailing space is no fence
        {u"---\ra\n---\nx", 0},  // an opening fence before a lone CR is no fence
        {u"\uFEFF---\n---\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(s_u8(c.text));
        EXPECT_EQ(s_skipFrontMatter(c.text), c.offset);
    }
}

TEST(KolvaManuscriptText, ReadingCloseDependsOnBaseKindAndBracket)
{
    constexpr size_t npos = std::u16string_view::npos;
    // Arguments are the text, the opener's position and whether the base was marked by a bar. The
    // result is the closer's position or npos.
    EXPECT_EQ(s_findRubyReadingClose(u"漢《かん》", 1, false), 4u);
    EXPECT_EQ(s_findRubyReadingClose(u"漢（カン）", 1, false), 4u);
    EXPECT_EQ(s_findRubyReadingClose(u"漢(か)", 1, false), 3u);
    // A reading with no kana (・) needs a bar-marked base and the 《 bracket, as the next three
    // lines show.
    EXPECT_EQ(s_findRubyReadingClose(u"漢《・》", 1, false), npos);
    EXPECT_EQ(s_findRubyReadingClose(u"漢《・》", 1, true), 3u);
    EXPECT_EQ(s_findRubyReadingClose(u"漢《》", 1, true), 2u);
    EXPECT_EQ(s_findRubyReadingClose(u"漢（・）", 1, true), npos);
    // ） is not a reading unit, so it ends the search before 》.
    EXPECT_EQ(s_findRubyReadingClose(u"漢《か）》", 1, false), npos);
    EXPECT_EQ(s_findRubyReadingClose(u"漢《かん", 1, false), npos);
    EXPECT_EQ(s_findRubyReadingClose(u"漢か", 1, false), npos); // not an opener
    // An opener position past the end gives npos rather than reading out of range.
    EXPECT_EQ(s_findRubyReadingClose(u"漢", 5, false), npos);
}

TEST(KolvaManuscriptText, LongRunsGiveTheSameResultAsShortOnes)
{
    // A long kanji run without a reading, then with one at its end.
    const std::u16string run(50000, u'漢');
    EXPECT_EQ(s_countManuscriptChars(run), 50000u);
    EXPECT_EQ(s_countManuscriptChars(run + u"《かん》"), 50000u);
    // 1 is not a reading unit, so 《1》 is plain and counts 3: 50000 + 3.
    EXPECT_EQ(s_countManuscriptChars(run + u"《1》"), 50003u);
    const auto segments = s_splitRubySegments(u"あ" + run + u"《かん》");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1], R(run, u"かん"));

    // Many bars before one opener: the last reading decides for all of them.
    const std::u16string bars(20000, u'｜');
    // No reading, so every bar is plain: 20000 + 3.
    EXPECT_EQ(s_countManuscriptChars(bars + u"《1》"), 20003u);
    // The first bar marks a base running to 《, so the other 19999 bars become the base and count;
    // the reading does not.
    EXPECT_EQ(s_countManuscriptChars(bars + u"《か》"), 19999u);
    // The line break stops each bar's base search, so all 20000 bars stay plain, plus 漢 for 1.
    EXPECT_EQ(s_countManuscriptChars(bars + u"\n漢《か》"), 20001u);
}

// The grammar exactly as written for people: every position examined afresh, a
// kanji run re-examined from each of its positions. Slow, but obviously right;
// the scanner must agree with it on every text.
namespace reference {

constexpr size_t npos = std::u16string_view::npos;

// Space, tab through CR, and the ideographic space.
bool isWs(char16_t c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x3000; }
// Full-width and ASCII bars both mark a base.
bool isBar(char16_t c) { return c == u'｜' || c == u'|'; }
// The closer for each of the three openers, else 0, so a nonzero result also means "is an opener".
char16_t partner(char16_t c) { return c == u'《' ? u'》' : c == u'（' ? u'）' : c == u'(' ? u')' : 0; }
// Three CJK blocks plus three single units, two of which (〆, ヶ) the random alphabet uses; 々 and 〇
// are left out, so they break a run.
bool isKanji(char16_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
        || c == 0x3006 || c == 0x30F5 || c == 0x30F6;
}
// Kana proper; ・ and ー are reading units but not kana, so a reading of only those has no kana.
bool isKana(char16_t c)
{
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x3099 && c <= 0x309E) || (c >= 0x30A1 && c <= 0x30FA)
        || c == 0x30FD || c == 0x30FE;
}
// Units a reading may contain: kana, ・, ー, iteration marks, and a few question and exclamation
// marks.
bool inAlphabet(char16_t c)
{
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x3099 && c <= 0x309E) || (c >= 0x30A1 && c <= 0x30FE)
        || c == 0xFF1F || c == 0xFF01 || c == 0x2048 || c == 0x2049;
}

// Walks from just after the opener. Its closer succeeds only if a kana was seen, or the base is
// bar-marked and the opener is 《; any other unit, or the end of text, gives npos.
size_t readingClose(std::u16string_view t, size_t open, bool explicitBase)
{
    bool kana = false;
    for (size_t j = open + 1; j < t.size(); ++j) {
        if (t[j] == partner(t[open]))
            return (kana || (explicitBase && t[open] == u'《')) ? j : npos;
        if (!inAlphabet(t[j]))
            return npos;
        kana = kana || isKana(t[j]);
    }
    return npos;
}

// Calls plain(begin, end), ruby(baseBegin, baseEnd, open, close) and dropBar(pos) in order.
template <class Plain, class Ruby, class Drop>
void walk(std::u16string_view t, size_t i, Plain plain, Ruby ruby, Drop dropBar)
{
    while (i < t.size()) {
        if (isBar(t[i])) {
            size_t j = i + 1;
            // A bar's base runs to the first opener of any kind or to a line break, never across
            // one.
            while (j < t.size() && !partner(t[j]) && t[j] != u'\r' && t[j] != u'\n')
                ++j;
            // The first unit after the base must be an opener with a valid reading, else the bar
            // is plain.
            const size_t close = (j < t.size() && partner(t[j])) ? readingClose(t, j, true) : npos;
            // A non-empty base takes the reading; scanning resumes after the closer.
            if (close != npos && j > i + 1) {
                ruby(i + 1, j, j, close);
                i = close + 1;
                continue;
            }
            // An empty base with a valid reading drops the bar; scanning resumes at the opener,
            // which then goes out as plain text.
            if (close != npos) {
                dropBar(i);
                i = j;
                continue;
            }
        } else if (isKanji(t[i])) {
            size_t k = i + 1;
            // The run is taken whole; if no reading follows it, only its first unit goes out as
            // plain, and the next kanji is examined again.
            while (k < t.size() && isKanji(t[k]))
                ++k;
            const size_t close = (k < t.size() && partner(t[k])) ? readingClose(t, k, false) : npos;
            if (close != npos) {
                ruby(i, k, k, close);
                i = close + 1;
                continue;
            }
        }
        // Any other unit, or a failed bar or kanji run, goes out as one plain unit.
        plain(i, i + 1);
        ++i;
    }
}

uint64_t count(std::u16string_view t)
{
    uint64_t n = 0;
    auto add = [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j)
            n += isWs(t[j]) ? 0 : 1;
    };
    // Counting starts after front matter. A ruby counts its base only, and a dropped bar counts
    // nothing.
    walk(t, s_skipFrontMatter(t), add, [&](size_t b, size_t e, size_t, size_t) { add(b, e); }, [](size_t) {});
    return n;
}

// Splitting starts at 0: front matter is not skipped here.
std::vector<KolvaRubySegment> split(std::u16string_view t)
{
    std::vector<KolvaRubySegment> out;
    walk(
        t, 0,
        [&](size_t b, size_t e) {
            // Adjacent plain units merge, so a dropped bar leaves the text on both sides as one
            // segment.
            if (!out.empty() && out.back().type == KolvaRubySegmentType::Plain)
                out.back().base += t.substr(b, e - b);
            else
                out.push_back(P(std::u16string(t.substr(b, e - b))));
        },
        [&](size_t b, size_t e, size_t o, size_t c) {
            // The reading is the text strictly between opener and closer, so an empty reading is
            // possible.
            out.push_back(R(std::u16string(t.substr(b, e - b)), std::u16string(t.substr(o + 1, c - o - 1))));
        },
        [](size_t) {});
    return out;
}

} // namespace reference

TEST(KolvaManuscriptText, AgreesWithTheLiteralGrammarOnRandomTexts)
{
    // Units that matter to the grammar, and a few that do not.
    const std::u16string alphabet = u"漢字〆ヶ々〇｜|《》（）()かカ・ー？ 　\t\n\r-.a𩸽";
    // A fixed seed makes every failing text repeat from run to run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 20000; ++round) {
        // Every seventh text starts with an opening fence; '-', '.' and line breaks in the
        // alphabet can sometimes close it.
        std::u16string text = (round % 7 == 0) ? u"---\n" : u"";
        for (int j = length(rng); j > 0; --j)
            text += alphabet[pick(rng)];
        SCOPED_TRACE(s_u8(text));
        // ASSERT stops at the first disagreement, with the text in the trace.
        ASSERT_EQ(s_countManuscriptChars(text), reference::count(text));
        ASSERT_EQ(s_splitRubySegments(text), reference::split(text));
        ASSERT_EQ(splitViaViews(text), reference::split(text));
    }
}

} // namespace
