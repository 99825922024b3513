// Scenes, blocks and metrics of the manuscript parser.
#include "model/text/KolvaManuscriptParser.h"

#include "platform/KolvaUnicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parse as text: scenes separated by ',', each its block letters (N narration,
// D dialogue, B blank line), ':' and its end (E end of text, S soft, H hard).
std::string s_shape(const std::vector<KolvaManuscriptScene>& scenes)
{
    // Scenes are joined by commas only between them, so a parse with no scenes gives "", as in the
    // empty, blank-only and front-matter-only cases.
    std::string out;
    for (const auto& scene : scenes) {
        if (!out.empty())
            out += ',';
        for (const auto& block : scene.blocks)
            out += "NDB"[static_cast<uint32_t>(block.type)];
        out += ':';
        // The end kind is mapped the same way, by its numeric value: EndOfText 0 gives 'E',
        // SoftSceneChange 1 'S', HardSceneChange 2 'H'.
        out += "ESH"[static_cast<uint32_t>(scene.endKind)];
    }
    return out;
}

// Defaults are a soft change after two blank lines, blank lines not kept, and the four full-width
// asterisk marker. The braces fill the settings in declaration order, so the marker comes first
// even though it is the last parameter.
KolvaSceneChangeSettings s_settings(uint32_t softLines = 2, bool preserve = false,
                                    std::u16string marker = u"＊＊＊＊")
{
    return {std::move(marker), softLines, preserve};
}

// One table row: the name goes to SCOPED_TRACE, and the same text and settings feed both the
// parser (checked through its shape) and the metrics function.
struct ParseCase {
    const char* name;
    const char16_t* text;
    KolvaSceneChangeSettings settings;
    const char* shape;
    KolvaManuscriptTextMetrics metrics; // total, dialogue, scenes, hard, soft
};

TEST(KolvaManuscriptParser, ScenesBlocksAndMetrics)
{
    // Metrics count non-whitespace units, and marker lines count too. "marker twice" totals 10 (一
    // 1 + 4 + 4 + 二 1) yet makes only one hard change. "readings do not count in dialogue" keeps
    // 「漢字」 = 4 and drops かんじ from both counts.
    const ParseCase cases[] = {
        {"empty text", u"", s_settings(), "", {}},
        {"blank lines only", u"\n　\n \t\n\n", s_settings(), "", {}},
        {"front matter only", u"---\ntitle: x\n---\n", s_settings(), "", {}},
        {"two blank lines end a scene", u"地の文\n\n\n続き", s_settings(), "N:S,N:E", {5, 0, 2, 0, 1}},
        {"one blank line does not", u"地の文\n\n続き", s_settings(), "NN:E", {5, 0, 1, 0, 0}},
        {"soft changes off", u"地の文\n\n\n\n\n続き", s_settings(0), "NN:E", {5, 0, 1, 0, 0}},
        {"kept blank line", u"地の文\n\n続き", s_settings(2, true), "NBN:E", {5, 0, 1, 0, 0}},
        {"kept run shorter than the soft count", u"一\n\n\n二", s_settings(3, true), "NBBN:E", {2, 0, 1, 0, 0}},
        {"kept blank lines never with soft changes off", u"一\n\n\n\n二", s_settings(0, true), "NBBBN:E",
         {2, 0, 1, 0, 0}},
        {"a long enough run still ends the scene when kept", u"一\n\n\n二", s_settings(2, true), "N:S,N:E",
         {2, 0, 2, 0, 1}},
        {"marker line", u"一\n＊＊＊＊\n二", s_settings(), "N:H,N:E", {6, 0, 2, 1, 0}},
        {"marker at the start", u"＊＊＊＊\n一", s_settings(), "N:E", {5, 0, 1, 0, 0}},
        {"marker at the end", u"一\n＊＊＊＊", s_settings(), "N:H", {5, 0, 1, 1, 0}},
        {"marker twice", u"一\n＊＊＊＊\n＊＊＊＊\n二", s_settings(), "N:H,N:E", {10, 0, 2, 1, 0}},
        {"marker with a trailing space is narration", u"一\n＊＊＊＊ \n二", s_settings(), "NNN:E",
         {6, 0, 1, 0, 0}},
        {"marker with a leading ideographic space is narration", u"一\n　＊＊＊＊\n二", s_settings(), "NNN:E",
         {6, 0, 1, 0, 0}},
        {"blank lines before a marker are dropped", u"一\n\n\n＊＊＊＊\n二", s_settings(), "N:H,N:E",
         {6, 0, 2, 1, 0}},
        {"kept blank lines before a marker are dropped too", u"一\n\n＊＊＊＊\n二", s_settings(2, true),
         "N:H,N:E", {6, 0, 2, 1, 0}},
        {"blank lines at the start and end are dropped", u"\n\n\n一\n\n\n", s_settings(2, true), "N:E",
         {1, 0, 1, 0, 0}},
        {"own marker", u"一\n◇\n二", s_settings(2, false, u"◇"), "N:H,N:E", {3, 0, 2, 1, 0}},
        {"empty marker never matches", u"一\n二", s_settings(2, false, u""), "NN:E", {2, 0, 1, 0, 0}},
        {"whitespace marker never matches", u"一\n　\n二", s_settings(2, false, u"　"), "NN:E",
         {2, 0, 1, 0, 0}},
        {"front matter is no scene", u"---\na: b\n---\n一\n\n\n二", s_settings(), "N:S,N:E", {2, 0, 2, 0, 1}},
        {"lone CRs break lines", u"一\r二\r\r\r三", s_settings(), "NN:S,N:E", {3, 0, 2, 0, 1}},
        {"CR LF breaks lines", u"一\r\n\r\n\r\n二", s_settings(), "N:S,N:E", {2, 0, 2, 0, 1}},

        {"dialogue", u"「こんにちは」", s_settings(), "D:E", {7, 7, 1, 0, 0}},
        {"dialogue over a blank line", u"「一行目\n\n\n二行目」", s_settings(), "D:E", {8, 8, 1, 0, 0}},
        {"marker inside dialogue", u"「あ\n＊＊＊＊\nい」", s_settings(), "D:E", {8, 8, 1, 0, 0}},
        {"a new opener ends the attempt", u"「まだ\n「次」", s_settings(), "ND:E", {6, 3, 1, 0, 0}},
        {"unclosed dialogue is narration", u"「終わらない", s_settings(), "N:E", {6, 0, 1, 0, 0}},
        {"failed attempt: the following lines are read afresh", u"「あ\nい\n「う」\nえ", s_settings(),
         "NNDN:E", {7, 3, 1, 0, 0}},
        {"the closer must match the opener", u"『引用」", s_settings(), "N:E", {4, 0, 1, 0, 0}},
        {"the other closer does not end the group", u"『あ」\nい』", s_settings(), "D:E", {5, 5, 1, 0, 0}},
        {"a closer followed by a space does not end the group", u"「あ」 \nい」", s_settings(), "D:E",
         {5, 5, 1, 0, 0}},
        {"a leading ideographic space is no dialogue", u"　「台詞」", s_settings(), "N:E", {4, 0, 1, 0, 0}},
        {"readings do not count in dialogue", u"「漢字《かんじ》」", s_settings(), "D:E", {4, 4, 1, 0, 0}},
        {"dialogue scenes", u"「あ」\n\n\n『い』\n地", s_settings(), "D:S,DN:E", {7, 6, 2, 0, 1}},
        // Brackets shown through ｜ after kanji are text in dialogue as in the total.
        {"literal brackets in dialogue", u"「東京｜（とうきょう）」", s_settings(), "D:E", {11, 11, 1, 0, 0}},
        {"a fence line inside dialogue is text", u"「漢《かん》---\n---\n」", s_settings(), "D:E",
         {9, 9, 1, 0, 0}},
    };
    // Each case checks parse and metrics on the same input, so the scene and dialogue rules of the
    // two must agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per case, so no state carries from one row to the next.
        KolvaManuscriptParser parser;
        EXPECT_EQ(s_shape(parser.parse(c.text, c.settings)), c.shape);
        // The metrics come from a free function that uses no parser object.
        EXPECT_EQ(s_computeManuscriptMetrics(c.text, c.settings), c.metrics);
    }
}

// Segments of the expected scenes view string literals, which live for the whole run.
KolvaRubySegmentView P(std::u16string_view base)
{
    // A plain segment has an empty reading.
    return {KolvaRubySegmentType::Plain, base, {}};
}

KolvaRubySegmentView R(std::u16string_view base, std::u16string_view reading)
{
    return {KolvaRubySegmentType::Ruby, base, reading};
}

// One block per line or dialogue group, split into plain and ruby segments with the line's own
// spacing and inner line breaks kept.
TEST(KolvaManuscriptParser, BlocksCarryTheirLinesAsSegments)
{
    // Each piece tests a rule. The front matter is skipped. The leading ideographic space and the
    // trailing space stay in the text. The dialogue group crosses a CRLF blank line. The lone
    // blank line before the marker is dropped even though blank lines are kept.
    const std::u16string text = u"---\nt: x\n---\n"
                                u"　彼は｜東京《とうきょう》へ。 \r\n"
                                u"「漢字《かんじ》です\r\n\r\nね」\n"
                                u"\n"
                                u"＊＊＊＊\n"
                                u"『終』";
    KolvaManuscriptParser parser;
    // Blank lines are kept here (preserve true), so the missing B block before the marker shows
    // that blank lines before a marker are dropped.
    const auto scenes = parser.parse(text, s_settings(2, true));
    using T = KolvaManuscriptBlockType;
    const std::vector<KolvaManuscriptScene> expected = {
        {KolvaSceneEndKind::HardSceneChange,
         {
             {T::Narration, {P(u"　彼は"), R(u"東京", u"とうきょう"), P(u"へ。 ")}},
             {T::Dialogue, {P(u"「"), R(u"漢字", u"かんじ"), P(u"です\r\n\r\nね」")}},
         },
         {}},
        {KolvaSceneEndKind::EndOfText, {{T::Dialogue, {P(u"『終』")}}}, {}},
    };
    EXPECT_EQ(scenes, expected);
}

TEST(KolvaManuscriptParser, ScenesKeepTheirTextsAfterTheTextAndTheParserAreGone)
{
    std::vector<KolvaManuscriptScene> scenes;
    {
        // A dropped bar merges the text around it into one plain segment.
        std::u16string text = u"｜東京《とうきょう》へ\n\n\n「あ｜《い》う」";
        KolvaManuscriptParser parser;
        scenes = parser.parse(text, {});
        // The source is overwritten while still alive, so any segment still viewing it would read
        // x's and fail the comparison below.
        text.assign(text.size(), u'x');
    }
    // The scenes are copied and the originals cleared, so the copies must hold their own text.
    const std::vector<KolvaManuscriptScene> copies = scenes;
    scenes.clear();
    using T = KolvaManuscriptBlockType;
    const std::vector<KolvaManuscriptScene> expected = {
        {KolvaSceneEndKind::SoftSceneChange, {{T::Narration, {R(u"東京", u"とうきょう"), P(u"へ")}}}, {}},
        {KolvaSceneEndKind::EndOfText, {{T::Dialogue, {P(u"「あ《い》う」")}}}, {}},
    };
    EXPECT_EQ(copies, expected);
}

TEST(KolvaManuscriptParser, EachParseStartsAfresh)
{
    KolvaManuscriptParser parser;
    const auto first = parser.parse(u"一\n＊＊＊＊\n二", {});
    EXPECT_EQ(s_shape(first), "N:H,N:E");
    // New settings and text: nothing of the first parse leaks into the second.
    EXPECT_EQ(s_shape(parser.parse(u"一\n\n二", s_settings(2, true))), "NBN:E");
    // The output starts with three default scenes; the parse must replace them all and leave
    // exactly the two of the first parse.
    std::vector<KolvaManuscriptScene> out(3);
    // The overload that writes into a given vector, with the same default settings as the first
    // parse.
    parser.parse(out, u"一\n＊＊＊＊\n二", {});
    EXPECT_EQ(out, first);
}

TEST(KolvaManuscriptParser, LongTextsParseInOnePass)
{
    // A dialogue group that never closes, and one line opener per line: both must
    // still be read line by line without rescanning.
    std::u16string open = u"「";
    std::u16string openers;
    // 20000 lines each: `open` has one 「 at the start, and `openers` starts every line with 「.
    for (int i = 0; i < 20000; ++i) {
        open += u"あ\n";
        openers += u"「あ\n";
    }
    KolvaManuscriptParser parser;
    // The group never closes, so each line falls back to its own narration block; the empty line
    // after the final break adds none, so there are 20000 blocks.
    EXPECT_EQ(parser.parse(open, {}).at(0).blocks.size(), 20000u);
    // Each 「 line opens an attempt that the next opener ends, so every line is narration: 20000
    // blocks again.
    EXPECT_EQ(parser.parse(openers, {}).at(0).blocks.size(), 20000u);
    // One 「 plus 20000 あ gives 20001; line breaks are whitespace and not counted.
    EXPECT_EQ(s_computeManuscriptMetrics(open, {}).totalCharCount, 20001u);
}

} // namespace

TEST(KolvaManuscriptParser, LineBreaksAreFoundWhereverTheyFall)
{
    // Lines of every length around the eight-unit steps of the search, each break kind,
    // with units above 0x0D whose low byte is a break's (U+010A, U+0D0D) that must not
    // read as one; each line must come back whole.
    for (const std::u16string_view lineBreak : {u"\n", u"\r\n", u"\r"}) {
        // Lengths 0 to 20 cover lines shorter than one step, exactly 8 or 16 units, and lines
        // ending partway into a step.
        for (size_t length = 0; length <= 20; ++length) {
            std::u16string line;
            for (size_t i = 0; i < length; ++i)
                line += i % 3 == 0 ? u'\u010A' : (i % 3 == 1 ? u'\u0D0D' : u'字');
            const std::u16string text = line + std::u16string(lineBreak) + u"次";
            // `end` is where the line's text stops, before its break; `next` is where the
            // following line starts.
            const KolvaManuscriptLine first = s_manuscriptLineAt(text, 0);
            EXPECT_EQ(first.end, length) << "length " << length;
            // `next` skips the whole break: one unit for LF or a lone CR, two for CRLF.
            EXPECT_EQ(first.next, length + lineBreak.size()) << "length " << length;
            // The last line has no break, so both its end and next are the text size.
            const KolvaManuscriptLine last = s_manuscriptLineAt(text, first.next);
            EXPECT_EQ(last.end, text.size());
            EXPECT_EQ(last.next, text.size());
        }
    }
}
