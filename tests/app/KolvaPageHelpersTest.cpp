// Font presets, control characters and context-command labels of the page views.
#include "webview/KolvaPageHelpers.h"

#include <gtest/gtest.h>

#include <string>

// Matching is exact: a change of letter case, a trailing space, the empty name or the bare prefix
// "mono" are all refused, and only the six names listed first are checked as accepted.
TEST(KolvaPageHelpers, FontPresetsAreExactNames)
{
    for (const char* name : {"default", "gothic", "mincho", "mono-gothic", "mono-mincho", "custom"})
        EXPECT_TRUE(s_isValidFontPreset(name)) << name;
    for (const char* name : {"", "Default", "MINCHO", "mono", "gothic ", "system"})
        EXPECT_FALSE(s_isValidFontPreset(name)) << name;
}

TEST(KolvaPageHelpers, StripControlCharsKeepsEverythingElse)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case needs the length-taking std::string constructor, since a plain literal would
    // end at the NUL; "\x7f" "d" is split so that d is not read as one more hex digit of the
    // escape.
    const Case cases[] = {
        {"題名", "題名"},
        {"a\tb\nc\r\x7f" "d", "abcd"},
        {std::string("x\0y", 3), "xy"},
        {"\x1f第\x01一章\x1b", "第一章"},
        {"𩸽 と é", "𩸽 と é"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_stripControlChars(c.in), c.out);
}

// Lookup is by exact command id, so "Cut" and the empty id both give nullptr.
TEST(KolvaPageHelpers, ContextCommandLabels)
{
    EXPECT_EQ(std::u16string(s_contextCommandLabel("cut")), u"切り取り");
    EXPECT_EQ(std::u16string(s_contextCommandLabel("copy")), u"コピー");
    EXPECT_EQ(std::u16string(s_contextCommandLabel("paste")), u"貼り付け");
    EXPECT_EQ(std::u16string(s_contextCommandLabel("selectAll")), u"すべて選択");
    EXPECT_EQ(std::u16string(s_contextCommandLabel("copyFullText")), u"URLをコピー");
    EXPECT_EQ(s_contextCommandLabel("Cut"), nullptr);
    EXPECT_EQ(s_contextCommandLabel(""), nullptr);
}
