#include "platform/KolvaUnicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// The conversion one code point at a time through the decoder: what the whole-text
// conversion must give for every input.
std::u16string decodeOneByOne(std::string_view utf8)
{
    utf8 = utf8.substr(0, utf8.find('\0'));
    std::u16string out;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = s_decodeUtf8(utf8, pos);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

TEST(KolvaUnicode, WholeTextConversionAgreesWithTheDecoder)
{
    // Well-formed and malformed pieces: truncated, overlong, surrogates, out of range, stray
    // continuation bytes, and four-byte characters.
    const std::string pieces[] = {
        "a", "abcdefgh", "漢", "あい", "é", "𩸽", "\xE3\x81", "\xE3", "\xC0\xAF", "\xC1\xBF", "\xC2\x80",
        "\xE0\x80\x80", "\xE0\xA0\x80", "\xED\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF0\x9F\x98", "\x80", "\xBF\xBF", "\xFF", "\xF8\x88\x80\x80\x80", "\n", "\x7F",
    };
    // Every piece at every offset from an eight-byte boundary, alone and before and after others.
    for (const std::string& piece : pieces) {
        for (size_t lead = 0; lead < 9; ++lead) {
            for (const std::string& after : {std::string(), std::string("xyz"), std::string("漢字"), std::string("\xE3")}) {
                const std::string text = std::string(lead, 'a') + piece + after + std::string(lead, 'b');
                EXPECT_EQ(s_u8ToWString(text), decodeOneByOne(text)) << testing::PrintToString(text);
            }
        }
    }
    // Random bytes biased towards lead and continuation bytes.
    uint64_t state = 0x5EED;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    };
    const unsigned char alphabet[] = {'a', 'z', 0x00, 0x7F, 0x80, 0x9F, 0xBF, 0xC2, 0xDF, 0xE0, 0xE3,
                                      0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x81, 0x90};
    for (int round = 0; round < 2000; ++round) {
        std::string text(next() % 40, '\0');
        for (char& c : text)
            c = static_cast<char>(alphabet[next() % sizeof alphabet]);
        ASSERT_EQ(s_u8ToWString(text), decodeOneByOne(text)) << testing::PrintToString(text);
    }
}

} // namespace
