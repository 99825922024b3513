// The line split and window of the body-reading tools: breaks of every kind, the line
// and byte budgets, multi-byte text and windows that start past the end.
#include "agent/mcp/KolvaAgent2McpLineWindow.h"

#include <gtest/gtest.h>

// Each of a lone LF, a lone CR and a CR LF ends one line. A break at the very end yields a final
// empty line, while empty text yields no lines. For "a\n\r\nb\rc", LF ends "a", CR LF ends "", and
// CR ends "b", which gives four lines.
TEST(KolvaAgent2McpLineWindow, SplitsAtEveryBreakKind)
{
    struct Case {
        const char* text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\ntwo\nthree", {"one", "two", "three"}},
        {"one\r\ntwo\r\nthree", {"one", "two", "three"}},
        {"a\n", {"a", ""}},
        {"a\r\n", {"a", ""}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\r\nb\rc", {"a", "", "b", "c"}},
        {"\n", {"", ""}},
    };
    for (const Case& c : cases) {
        // The case's text labels any failure, so a failing row can be told apart from the others.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(s_buildMemoLines(c.text), c.lines);
    }
}

TEST(KolvaAgent2McpLineWindow, WindowsKeepLinesWholeWithinTheBudgets)
{
    struct Case {
        const char* label;
        std::string text;
        // A zero in maxLines or maxCharacters sets no limit, as the "whole" row shows by returning
        // all three lines.
        uint32_t lineOffset, maxLines, maxCharacters;
        std::string content;
        uint32_t nextLineOffset;
        bool hasMore;
    };
    // This is 1005 "x" lines followed by a trailing break, which makes 1006 lines in all. That is
    // more than the 1000-line cap that a maxLines of 5000 is cut down to.
    std::string thousandAndFive;
    for (int i = 0; i < 1005; ++i)
        thousandAndFive += "x\n";
    const Case cases[] = {
        {"whole", "one\ntwo\nthree", 0, 0, 0, "one\ntwo\nthree", 0, false},
        {"two lines", "one\ntwo\nthree", 0, 2, 0, "one\ntwo", 2, true},
        {"the rest", "one\ntwo\nthree", 2, 2, 0, "three", 0, false},
        {"past the end", "one\ntwo\nthree", 7, 0, 0, "", 0, false},
        {"byte budget", "one\ntwo", 0, 0, 5, "one", 1, true},
        {"byte budget exactly met", "one\ntwo", 0, 0, 7, "one\ntwo", 0, false},
        {"long first line whole", "abcdefgh\nij", 0, 0, 3, "abcdefgh", 1, true},
        {"long only line whole", "abcdefgh", 0, 0, 3, "abcdefgh", 0, false},
        // Three bytes a character: 一二 (6) + LF + 三 (3) = 10 bytes.
        {"3-byte characters", "一二\n三\n四", 0, 0, 10, "一二\n三", 2, true},
        {"3-byte characters cut before", "一二\n三", 0, 0, 9, "一二", 1, true},
        {"CR LF as LF", "one\r\ntwo\r\nthree", 1, 1, 0, "two", 2, true},
        {"trailing break", "one\n", 1, 0, 0, "", 0, false},
        {"trailing break counted", "one\n", 0, 1, 0, "one", 1, true},
        {"maxLines above 1000", thousandAndFive, 0, 5000, 0, std::string(), 1000, true},
        {"no body", "", 0, 0, 0, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const KolvaAgent2McpLineWindow window = s_takeLineWindow(c.text, c.lineOffset, c.maxLines, c.maxCharacters);
        // The capped window holds 1000 "x" lines joined by 999 LFs, which is 1999 bytes. So this
        // row checks the size rather than spelling out the text.
        if (std::string_view(c.label) != "maxLines above 1000")
            EXPECT_EQ(window.content, c.content);
        else
            EXPECT_EQ(window.content.size(), 1000u * 2 - 1);
        // In every row whose hasMore is false, nextLineOffset is 0 rather than the line count.
        EXPECT_EQ(window.nextLineOffset, c.nextLineOffset);
        EXPECT_EQ(window.hasMore, c.hasMore);
    }
}
