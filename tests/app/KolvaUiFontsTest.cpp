// UI font candidates, presets and the family list for the settings dialog.
#include "KolvaAppTestSupport.h"

#include "KolvaUiFonts.h"

#include <QFontDatabase>

TEST(KolvaUiFontsTest, PreferredFamiliesFirstThenTheJapaneseNotoFamilies)
{
    EXPECT_EQ(s_uiFontCandidates().front(), "BIZ UDPGothic");
    EXPECT_EQ(s_uiFontCandidates().back(), "Noto Sans CJK JP");
    EXPECT_EQ(s_minchoFontCandidates().front(), "BIZ UDPMincho");
    EXPECT_EQ(s_minchoFontCandidates().back(), "Noto Serif CJK JP");
    EXPECT_EQ(s_fixedGothicFontCandidates().back(), "Noto Sans Mono CJK JP");
    EXPECT_EQ(s_fixedMinchoFontCandidates().back(), "Noto Serif CJK JP");
}

TEST(KolvaUiFontsTest, FirstInstalledCandidateElseTheFirstCandidate)
{
    s_testApplication();
    // No candidate is installed here, so the first one comes back rather than an empty string.
    EXPECT_EQ(s_firstInstalledFamily({"No Such Family 1", "No Such Family 2"}), "No Such Family 1");
    // The missing first entry is skipped; this expects Noto Sans CJK JP to be installed on the
    // machine running the test.
    EXPECT_EQ(s_firstInstalledFamily({"No Such Family", "Noto Sans CJK JP", "Noto Serif CJK JP"}), "Noto Sans CJK JP");
    EXPECT_EQ(s_firstInstalledFamily({}), "");
    // Every family the resolver picks must be installed.
    const KolvaResolvedUiFonts fonts = s_resolveUiFonts();
    for (const std::string& family : {fonts.uiFamily, fonts.minchoFamily, fonts.fixedGothicFamily, fonts.fixedMinchoFamily})
        EXPECT_TRUE(QFontDatabase::hasFamily(QString::fromStdString(family))) << family;
}

TEST(KolvaUiFontsTest, PresetNames)
{
    // An empty name counts as a preset.
    for (const char* preset : {"", "default", "gothic", "mincho", "mono-gothic", "mono-mincho", "custom"})
        EXPECT_TRUE(s_isFontPresetName(preset)) << preset;
    // Matching is exact: a different case or a leading space is rejected.
    for (const char* preset : {"Default", "serif", "mono", " custom"})
        EXPECT_FALSE(s_isFontPresetName(preset)) << preset;
}

TEST(KolvaUiFontsTest, FamilyListIsUniqueAndSortedWithoutRegardToCase)
{
    s_testApplication();
    const std::vector<std::string> families = s_listFontFamilies();
    ASSERT_FALSE(families.empty());
    EXPECT_NE(std::find(families.begin(), families.end(), "Noto Sans CJK JP"), families.end());
    // Only ASCII letters are folded, so other characters compare by their byte values.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return s;
    };
    // Checks each adjacent pair: no repeats, and non-decreasing ignoring case, so "arial" may come
    // before "Noto" although 'N' sorts before 'a' in ASCII.
    for (size_t i = 1; i < families.size(); ++i) {
        EXPECT_NE(families[i - 1], families[i]);
        EXPECT_LE(lower(families[i - 1]), lower(families[i]));
    }
}
