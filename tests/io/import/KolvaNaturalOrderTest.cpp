// The importers' natural file-name order: digit runs by value, then fewer leading zeros,
// case and full width folded for ASCII letters only, Roman numerals by value in the
// Markdown variant.
#include "io/import/KolvaNaturalOrder.h"

#include <gtest/gtest.h>

namespace {

struct OrderCase {
    std::u16string before;
    std::u16string after;
    bool romanOnly; // holds for the Roman variant only
};

TEST(KolvaNaturalOrderTest, OrdersPairsStrictly)
{
    const OrderCase cases[] = {
        {u"file2.txt", u"file02.txt", false},   // equal value: fewer raw digits first
        {u"file02.txt", u"file10.txt", false},
        {u"file2.txt", u"file10.txt", false},
        {u"ファイル９.txt", u"ファイル１０.txt", false}, // full-width digits by value
        {u"９", u"１０", false},
        {u"file９", u"file10", false},          // full-width and ASCII digits mix
        {u"a.txt", u"B.txt", false},            // letters without case
        {u"a.txt", u"Ｂ.txt", false},           // full-width letter like its ASCII one
        {u"Ｂ.txt", u"c.txt", false},
        {u"AB", u"ab", false},                  // equal when folded: plain code units decide
        {u"ab", u"abc", false},
        {u"0", u"00", false},
        {u"Ⅰ", u"Ⅱ", false},
        {u"Ⅱ", u"Ⅲ", false},
        {u"第1話", u"第2話", false},
        {u"第2話", u"第10話", false},
        {u"Ⅱ", u"ⅲ", false},
        {u"ⅹ", u"Ⅻ", true},
        {u"Ⅲ", u"ⅲ", false},                  // equal value: code units decide
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(std::string(c.before.begin(), c.before.end()) + " / " + std::string(c.after.begin(), c.after.end()));
        EXPECT_TRUE(s_compareNaturalRoman(c.before, c.after));
        EXPECT_FALSE(s_compareNaturalRoman(c.after, c.before));
        if (!c.romanOnly) {
            EXPECT_TRUE(s_compareNatural(c.before, c.after));
            EXPECT_FALSE(s_compareNatural(c.after, c.before));
        }
    }
}

TEST(KolvaNaturalOrderTest, FoldsNoLetterOutsideAscii)
{
    // Greek and accented capitals keep their own code: no locale's folding applies.
    EXPECT_EQ(s_foldNaturalOrderChar(u'Ω'), u'Ω');
    EXPECT_EQ(s_foldNaturalOrderChar(u'É'), u'É');
    EXPECT_EQ(s_foldNaturalOrderChar(u'Ｚ'), u'z');
    EXPECT_EQ(s_foldNaturalOrderChar(u'！'), u'!');
}

TEST(KolvaNaturalOrderTest, DigitRunDropsLeadingZerosAndMovesPast)
{
    size_t pos = 1;
    EXPECT_EQ(s_readDigitRun(u"x００７y", pos), "7");
    EXPECT_EQ(pos, 4u);
    pos = 0;
    EXPECT_EQ(s_readDigitRun(u"000", pos), "0");
    EXPECT_EQ(pos, 3u);
}

} // namespace
