#include "platform/KolvaUnicode.h"

#include <gtest/gtest.h>

namespace {

TEST(KolvaUnicode, StopsAtFirstNul)
{
    EXPECT_EQ(s_u8ToWString(std::string("a\0b", 3)), u"a");
    EXPECT_EQ(s_wstringToU8(std::u16string(u"a\0b", 3)), "a");
    EXPECT_EQ(s_u8ToWString(""), u"");
    EXPECT_EQ(s_wstringToU8(u""), "");
}

TEST(KolvaUnicode, MalformedInputBecomesReplacementCharacter)
{
    EXPECT_EQ(s_u8ToWString("\xFF"), u"\uFFFD");
    EXPECT_EQ(s_u8ToWString("a\xE3\x81"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(s_u8ToWString("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong
    EXPECT_EQ(s_wstringToU8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(s_wstringToU8(std::u16string(1, char16_t(0xDC00)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(KolvaUnicode, RoundTripsAcrossInlineBufferSizes)
{
    // 31/32 UTF-16 units and 127/128 UTF-8 bytes are the inline-buffer edges.
    const std::u16string samples[] = {
        std::u16string(31, u'漢'), std::u16string(32, u'漢'),
        std::u16string(127, u'a'), std::u16string(128, u'a'),
        u"𩸽《ほっけ》", std::u16string(5000, u'あ'),
    };
    for (const auto& s : samples)
        EXPECT_EQ(s_u8ToWString(s_wstringToU8(s)), s);
    EXPECT_EQ(s_wstringToU8(u"𩸽"), "\xF0\xA9\xB8\xBD");
    EXPECT_EQ(s_countCodePoints("𩸽の"), 2u);
}

} // namespace
