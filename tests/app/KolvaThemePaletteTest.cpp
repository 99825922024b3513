// Theme palettes: every colour of the six palettes, the names and the system mode.
#include "KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "platform/KolvaSystemTheme.h"

#include <QColor>

namespace {

// One row per colour number, columns light, paper, sepia, dark, sumi, kuro.
struct ColorRow {
    // The colour number passed to color(); the table covers numbers 5 to 31 in order.
    int number;
    // One hex text per palette, indexed by the palette's position, which the tests also take as
    // its kind.
    std::array<const char*, 6> values;
};

// Each row is checked on its own even where values repeat, as numbers 10, 11 and 17 do.
const ColorRow kColorRows[] = {
    {5, {"#DBD5C6", "#E8ECF0", "#D8C39A", "#182234", "#2A2D33", "#080B10"}},
    {6, {"#DBD5C6", "#E8ECF0", "#D8C39A", "#1B2534", "#2D3036", "#0B1018"}},
    {7, {"#EFE4CC", "#F4F6F8", "#E6D3AD", "#202C3D", "#33363D", "#111827"}},
    {8, {"#2A2A2A", "#20242A", "#332515", "#E7EDF7", "#E7E3D8", "#F1F5F9"}},
    {9, {"#FCF8EF", "#FFFDF8", "#F4EAD2", "#111827", "#202329", "#05070B"}},
    {10, {"#D9E6FF", "#D8E7F5", "#EAD6A8", "#29446B", "#4A4F59", "#12324F"}},
    {11, {"#D9E6FF", "#D8E7F5", "#EAD6A8", "#29446B", "#4A4F59", "#12324F"}},
    {12, {"#FFC9D4", "#F7D8DC", "#F0C1A7", "#5D365F", "#5D454B", "#3A1C35"}},
    {13, {"#666666", "#68727D", "#756247", "#A7B3C4", "#B4AFA4", "#9AA8BA"}},
    {14, {"#B3B3B3", "#C7CFD7", "#BDA982", "#334155", "#4B5058", "#1F2937"}},
    {15, {"#2F6FED", "#2F6FED", "#8A5D26", "#78A6FF", "#D1B776", "#6FB7FF"}},
    {16, {"#D23B3B", "#C93F48", "#B94D32", "#FF6F75", "#FF8F82", "#FF5C72"}},
    {17, {"#D9E6FF", "#D8E7F5", "#EAD6A8", "#29446B", "#4A4F59", "#12324F"}},
    {18, {"#2F6FED", "#2F6FED", "#8A5D26", "#78A6FF", "#D1B776", "#6FB7FF"}},
    {19, {"#252525", "#2A3038", "#3A2B19", "#CBD5E1", "#D7D2C8", "#E5EDF6"}},
    {20, {"#2A2A2A", "#20242A", "#332515", "#D8E2F0", "#E7E3D8", "#F1F5F9"}},
    {21, {"#B6A27A", "#D8DDE3", "#B99A5D", "#263447", "#3A3D44", "#101722"}},
    {22, {"#D9E6FF", "#D8E7F5", "#E5C48D", "#3A5272", "#545963", "#1D3554"}},
    {23, {"#2A2A2A", "#20242A", "#332515", "#E7EDF7", "#E7E3D8", "#F1F5F9"}},
    {24, {"#5D5A54", "#5D6670", "#6B5738", "#AEB8C7", "#B4AFA4", "#9AA8BA"}},
    {25, {"#FDF9F0", "#FFFDF8", "#F8EFD8", "#141E2B", "#24272D", "#05070B"}},
    {26, {"#EFE4CC", "#F4F6F8", "#E6D3AD", "#202C3D", "#33363D", "#111827"}},
    {27, {"#C8BDA8", "#CBD3DC", "#BDA982", "#3D4D62", "#50545D", "#263243"}},
    {28, {"#2A2A2A", "#20242A", "#332515", "#E7EDF7", "#E7E3D8", "#F1F5F9"}},
    {29, {"#FCF5E4", "#FFFDF8", "#F4EAD2", "#151F2D", "#24272D", "#070A0F"}},
    {30, {"#FCF5E4", "#FFFDF8", "#F4EAD2", "#151F2D", "#24272D", "#070A0F"}},
    {31, {"#2B2418", "#20242A", "#332515", "#E7EDF7", "#E7E3D8", "#F1F5F9"}},
};

// Skips the leading '#' and reads the rest as base 16, so "#2F6FED" gives 0x2F6FED; a text with no
// hex digit after the '#' would make std::stoul throw.
uint32_t s_rgb(const char* hex)
{
    return static_cast<uint32_t>(std::stoul(std::string(hex + 1), nullptr, 16));
}

} // namespace

TEST(KolvaThemePaletteTest, SixPalettesCarryTheirColoursInOrder)
{
    const auto& palettes = s_themePalettes();
    const char* names[] = {"light", "paper", "sepia", "dark", "sumi", "kuro"};
    // Pins the row count, so a dropped or added row fails here rather than quietly changing what
    // is checked.
    ASSERT_EQ(std::size(kColorRows), 27u);
    // names holds six entries and is indexed by p, so the palette list must not be longer than
    // six.
    for (size_t p = 0; p < palettes.size(); ++p) {
        EXPECT_EQ(static_cast<size_t>(palettes[p].kind), p);
        EXPECT_STREQ(palettes[p].name, names[p]);
        // Only the last three palettes, dark, sumi and kuro, are dark.
        EXPECT_EQ(palettes[p].isDark, p >= 3) << names[p];
        for (const ColorRow& row : kColorRows)
            EXPECT_EQ(palettes[p].color(row.number), s_rgb(row.values[p])) << names[p] << " colour " << row.number;
    }
}

TEST(KolvaThemePaletteTest, KindsChooseTheirPaletteAndSystemFollowsTheDesktop)
{
    const auto& palettes = s_themePalettes();
    for (size_t kind = 0; kind < 6; ++kind) {
        // An explicit kind ignores the desktop's dark flag and returns the very palette object at
        // its index, compared by address.
        EXPECT_EQ(s_themePaletteFor(static_cast<KolvaThemeKind>(kind), false), &palettes[kind]);
        EXPECT_EQ(s_themePaletteFor(static_cast<KolvaThemeKind>(kind), true), &palettes[kind]);
    }
    // System alone follows the flag: light when it is false, dark when it is true.
    EXPECT_EQ(s_themePaletteFor(KolvaThemeKind::System, false)->name, std::string("light"));
    EXPECT_EQ(s_themePaletteFor(KolvaThemeKind::System, true)->name, std::string("dark"));
    // The cast value 42 falls back to light even with the dark flag set.
    EXPECT_EQ(s_themePaletteFor(static_cast<KolvaThemeKind>(42), true)->name, std::string("light"));
}

TEST(KolvaThemePaletteTest, SystemModeResolvesToLightOrDarkOnThisDesktop)
{
    s_testApplication();
    // Clears the cached answer so that prefersDark asks the desktop now; the second call below
    // must then give the same answer.
    KolvaSystemTheme::invalidate();
    const bool dark = KolvaSystemTheme::prefersDark();
    const KolvaThemePalette* palette = s_themePaletteFor(KolvaThemeKind::System, dark);
    EXPECT_STREQ(palette->name, dark ? "dark" : "light");
    // Asked once: the answer stays until the desktop reports a change.
    EXPECT_EQ(KolvaSystemTheme::prefersDark(), dark);
}

TEST(KolvaThemePaletteTest, NamesAndKindsConvertBothWays)
{
    struct Case {
        const char* name;
        bool isName;
        KolvaThemeKind kind;
    };
    // Names are matched exactly and case-sensitively; any other text is not a theme name and
    // converts to Light.
    const Case cases[] = {
        {"light", true, KolvaThemeKind::Light}, {"paper", true, KolvaThemeKind::Paper},
        {"sepia", true, KolvaThemeKind::Sepia}, {"dark", true, KolvaThemeKind::Dark},
        {"sumi", true, KolvaThemeKind::Sumi},   {"kuro", true, KolvaThemeKind::Kuro},
        {"system", true, KolvaThemeKind::System}, {"Dark", false, KolvaThemeKind::Light},
        {"", false, KolvaThemeKind::Light},     {"dark ", false, KolvaThemeKind::Light},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_isThemeName(c.name), c.isName) << c.name;
        EXPECT_EQ(s_themeKindFromName(c.name), c.kind) << c.name;
        // Only real names are checked both ways, since every refused text also maps to Light,
        // whose name is "light".
        if (c.isName) {
            EXPECT_EQ(s_themeNameFromKind(c.kind), c.name);
        }
    }
    // The cast value 7 is expected to be named "light".
    EXPECT_EQ(s_themeNameFromKind(static_cast<KolvaThemeKind>(7)), "light");
}
