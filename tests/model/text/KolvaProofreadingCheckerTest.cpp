// The proofreading checker over one table of bodies: bracket scans merged and per line,
// odd runs, scenes, front matter, line numbers and UTF-16 columns.
#include "model/text/KolvaProofreadingChecker.h"

#include "platform/KolvaUnicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One expected finding. Lines are 1-based; columns are 1-based UTF-16 units, and the end column is
// exclusive.
struct Expected {
    uint32_t type;
    uint32_t line;
    uint32_t endLine;
    uint32_t focusLine;
    uint32_t focusColumn;
    uint32_t focusEndColumn;
    const char16_t* snippet = nullptr; // checked when given
};

// mergeDialogueLines and softSceneChangeLines are set per case; other options keep their defaults.
struct CheckCase {
    const char* name;
    const char16_t* body;
    bool merge;
    uint32_t softLines;
    std::vector<Expected> findings;
};

// Full diagnostic in one line, printed with every finding when a case fails.
std::string s_describe(const KolvaProofreadingDiagnostic& d)
{
    return "type " + std::to_string(d.type) + " line " + std::to_string(d.line) + "-" + std::to_string(d.endLine) +
           " focus " + std::to_string(d.focusLine) + ":" + std::to_string(d.focusColumn) + "-" +
           std::to_string(d.focusEndLine) + ":" + std::to_string(d.focusEndColumn) + " [" + s_wstringToU8(d.message) +
           "]";
}

TEST(KolvaProofreadingChecker, FindsTheCandidatesOfEachBody)
{
    // Names for the bool column of the table below.
    const bool merged = true;
    const bool perLine = false;
    // Types follow the message test below: 0 blank line, 1 new bracket line, 2 open at scene end,
    // 3 wrong closer, 4 closer not at line end, 5 odd dashes, 6 odd ellipses. 「あいう』 puts 』 at
    // column 5, end 6, and 𩸽 moves the later columns by 2.
    const CheckCase cases[] = {
        {"empty body", u"", merged, 2, {}},
        {"only blank lines", u"\n　\n \t\r\n\n", merged, 2, {}},
        {"closed on its line", u"「あいう」", merged, 2, {}},
        {"closed, trailing blanks", u"「あいう」  \t", merged, 2, {}},
        {"closed, trailing ideographic space", u"『あいう』　", perLine, 2, {}},
        {"closed on the next line when merging", u"「あいう\nえお」", merged, 2, {}},
        {"open at line end per line", u"「あいう\nえお」", perLine, 2, {{4, 1, 1, 1, 5, 5, u"1: 「あいう"}}},
        {"a blank line while open", u"「あいう\n\n地の文です。", merged, 2, {{0, 1, 2, 1, 5, 5, u"1: 「あいう\n2: "}}},
        {"two blank lines end the scene instead", u"「あいう\n\n\n次の場面", merged, 2, {{2, 1, 1, 1, 5, 5, u"1: 「あいう"}}},
        {"soft changes off: blank lines stay in the scene", u"「あ\n\n\n\nい」", merged, 0, {{0, 1, 2, 1, 3, 3}}},
        {"nested bracket line", u"「あいう\n「えお」", merged, 2, {{1, 2, 2, 2, 1, 2, u"1: 「あいう\n2: 「えお」"}}},
        {"wrong closing mark", u"「あいう』", merged, 2, {{3, 1, 1, 1, 5, 6, u"1: 「あいう』"}}},
        {"wrong closing mark per line", u"『あいう」 ", perLine, 2, {{3, 1, 1, 1, 5, 6}}},
        {"wrong closing mark on a continuation", u"「あ\nい』", merged, 2, {{3, 2, 2, 2, 2, 3, u"1: 「あ\n2: い』"}}},
        {"narration after the bracket keeps it open",
         u"「あ」と言った。\n次の行",
         merged,
         2,
         {{2, 1, 2, 2, 4, 4, u"1: 「あ」と言った。\n2: 次の行"}}},
        {"narration after the bracket per line", u"「あ」と言った。\n次の行", perLine, 2, {{4, 1, 1, 1, 9, 9}}},
        {"a leading ideographic space is no bracket line", u"　「あいう\n\n地", merged, 2, {}},
        {"scene end after the last line", u"地\n「あいう", merged, 2, {{2, 2, 2, 2, 5, 5}}},
        {"a final line break adds an empty line only", u"「あ\n", merged, 2, {{2, 1, 1, 1, 3, 3}}},
        {"dash pairs", u"――と――――", merged, 2, {}},
        {"one and three dashes", u"―あ―――", merged, 2, {{5, 1, 1, 1, 1, 2, u"1: ―あ―――"}, {5, 1, 1, 1, 3, 6}}},
        {"ellipsis pair and single", u"……。…", merged, 2, {{6, 1, 1, 1, 4, 5}}},
        {"dash and ellipsis side by side are two runs", u"―…", perLine, 2, {{5, 1, 1, 1, 1, 2}, {6, 1, 1, 1, 2, 3}}},
        {"runs before the line's bracket finding", u"「…』", merged, 2, {{6, 1, 1, 1, 2, 3}, {3, 1, 1, 1, 3, 4}}},
        {"front matter is skipped", u"---\n「あ\n...\n地\n「い", merged, 2, {{2, 5, 5, 5, 3, 3}}},
        {"front matter closed by ---", u"---\ntitle: ―\n---\n―", merged, 2, {{5, 4, 4, 4, 1, 2}}},
        {"front matter without an end is text", u"---\n「あ", merged, 2, {{2, 2, 2, 2, 3, 3}}},
        {"a padded front-matter end does not match", u"---\n「あ\n--- \nい』", merged, 2, {{3, 4, 4, 4, 2, 3}}},
        {"a single --- line is text", u"---", merged, 2, {}},
        {"the marker ends the scene", u"「あ\n＊＊＊＊\nい」", merged, 2, {{2, 1, 1, 1, 3, 3}}},
        {"the marker line is not scanned", u"地\n＊＊＊＊\n―", merged, 2, {{5, 3, 3, 3, 1, 2}}},
        {"the marker with a blank is an ordinary line", u"「あ\n＊＊＊＊　\nい」", merged, 2, {}},
        {"each scene starts closed", u"「あ\n\n\n「い」\n\n\n」", merged, 2, {{2, 1, 1, 1, 3, 3}}},
        {"CR LF is one terminator", u"地\r\n\r\n「あ』", merged, 2, {{3, 3, 3, 3, 3, 4}}},
        {"a lone CR ends a line", u"地\r「あ』\n\r―", merged, 2, {{3, 2, 2, 2, 3, 4}, {5, 4, 4, 4, 1, 2}}},
        {"a non-BMP character moves columns by 2", u"「𩸽』", merged, 2, {{3, 1, 1, 1, 4, 5}}},
        {"a non-BMP character before a run", u"𩸽―", merged, 2, {{5, 1, 1, 1, 3, 4}}},
        {"a non-BMP character before the caret", u"「𩸽\n\n地", merged, 2, {{0, 1, 2, 1, 4, 4}}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaProofreadingOptions options;
        options.mergeDialogueLines = c.merge;
        options.softSceneChangeLines = c.softLines;
        // proofreadText takes UTF-8, yet columns come back in UTF-16 units.
        const std::vector<KolvaProofreadingDiagnostic> found = proofreadText(s_wstringToU8(c.body), options);
        std::string all;
        for (const auto& d : found)
            all += s_describe(d) + "\n";
        // The count is asserted first so that indexing the expected list cannot run past it.
        ASSERT_EQ(found.size(), c.findings.size()) << all;
        for (size_t i = 0; i < found.size(); ++i) {
            const Expected& e = c.findings[i];
            const KolvaProofreadingDiagnostic& d = found[i];
            EXPECT_EQ(d.type, e.type) << all;
            EXPECT_EQ(d.line, e.line) << all;
            EXPECT_EQ(d.endLine, e.endLine) << all;
            EXPECT_EQ(d.focusLine, e.focusLine) << all;
            // Every expected focus lies on one line, so its end line is the start line.
            EXPECT_EQ(d.focusEndLine, e.focusLine) << all;
            EXPECT_EQ(d.focusColumn, e.focusColumn) << all;
            EXPECT_EQ(d.focusEndColumn, e.focusEndColumn) << all;
            // The message must be the one built from the finding's type and its line range.
            EXPECT_EQ(d.message, s_proofreadingMessage(d.type, d.line, d.endLine));
            if (e.snippet) {
                EXPECT_EQ(s_wstringToU8(d.rawSnippet), s_wstringToU8(e.snippet));
            }
        }
    }
}

TEST(KolvaProofreadingChecker, MessagesNameTheLines)
{
    const std::pair<uint32_t, const char16_t*> cases[] = {
        {0, u"未閉じの台詞・モノローグが空行で途切れています（行 12 から 345）"},
        {1, u"未閉じの台詞・モノローグの途中で新しい括弧行が始まっています（行 12）"},
        {2, u"未閉じの台詞・モノローグがシーン末尾まで閉じていません（行 12 から 345）"},
        {3, u"台詞・モノローグの閉じ括弧の種類が違います（行 12）"},
        {4, u"台詞・モノローグの閉じ括弧が行末にありません（行 12）"},
        {5, u"ダッシュ記号「―」の連続数が奇数です（行 12）"},
        {6, u"三点リーダー「…」の連続数が奇数です（行 12）"},
        {7, u""},
    };
    // Type 7 has no message, so it gives an empty text.
    for (const auto& [type, text] : cases)
        EXPECT_EQ(s_wstringToU8(s_proofreadingMessage(type, 12, 345)), s_wstringToU8(text)) << type;
}

TEST(KolvaProofreadingChecker, AnEmptyMarkerEndsNoScene)
{
    KolvaProofreadingOptions options;
    options.sceneChangeMarker.clear();
    // Without a marker the line is ordinary narration inside the open bracket.
    EXPECT_TRUE(proofreadText("「あ\n＊＊＊＊\nい」", options).empty());
    // A custom marker ends the scene with the bracket still open, which gives one finding.
    options.sceneChangeMarker = u"＃";
    ASSERT_EQ(proofreadText("「あ\n＃\nい」", options).size(), 1u);
}

} // namespace
