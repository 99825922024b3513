// The palette table and the theme-name conversions.
#include "KolvaThemePalette.h"

#include <cassert>

namespace {

// The entries are in KolvaThemeKind order, so an index equals a kind's value, and
// s_themePaletteFor relies on this. Each array has kColorCount (27) entries, and entry i is
// palette colour i + 5.
constexpr std::array<KolvaThemePalette, 6> kPalettes = {{
    {KolvaThemeKind::Light, "light", false,
     {
      0xDBD5C6, 0xDBD5C6, 0xEFE4CC, 0x2A2A2A, 0xFCF8EF, 0xD9E6FF, 0xD9E6FF, 0xFFC9D4, 0x666666,
      0xB3B3B3, 0x2F6FED, 0xD23B3B, 0xD9E6FF, 0x2F6FED, 0x252525, 0x2A2A2A, 0xB6A27A, 0xD9E6FF,
      0x2A2A2A, 0x5D5A54, 0xFDF9F0, 0xEFE4CC, 0xC8BDA8, 0x2A2A2A, 0xFCF5E4, 0xFCF5E4, 0x2B2418,
     }},
    {KolvaThemeKind::Paper, "paper", false,
     {
      0xE8ECF0, 0xE8ECF0, 0xF4F6F8, 0x20242A, 0xFFFDF8, 0xD8E7F5, 0xD8E7F5, 0xF7D8DC, 0x68727D,
      0xC7CFD7, 0x2F6FED, 0xC93F48, 0xD8E7F5, 0x2F6FED, 0x2A3038, 0x20242A, 0xD8DDE3, 0xD8E7F5,
      0x20242A, 0x5D6670, 0xFFFDF8, 0xF4F6F8, 0xCBD3DC, 0x20242A, 0xFFFDF8, 0xFFFDF8, 0x20242A,
     }},
    {KolvaThemeKind::Sepia, "sepia", false,
     {
      0xD8C39A, 0xD8C39A, 0xE6D3AD, 0x332515, 0xF4EAD2, 0xEAD6A8, 0xEAD6A8, 0xF0C1A7, 0x756247,
      0xBDA982, 0x8A5D26, 0xB94D32, 0xEAD6A8, 0x8A5D26, 0x3A2B19, 0x332515, 0xB99A5D, 0xE5C48D,
      0x332515, 0x6B5738, 0xF8EFD8, 0xE6D3AD, 0xBDA982, 0x332515, 0xF4EAD2, 0xF4EAD2, 0x332515,
     }},
    {KolvaThemeKind::Dark, "dark", true,
     {
      0x182234, 0x1B2534, 0x202C3D, 0xE7EDF7, 0x111827, 0x29446B, 0x29446B, 0x5D365F, 0xA7B3C4,
      0x334155, 0x78A6FF, 0xFF6F75, 0x29446B, 0x78A6FF, 0xCBD5E1, 0xD8E2F0, 0x263447, 0x3A5272,
      0xE7EDF7, 0xAEB8C7, 0x141E2B, 0x202C3D, 0x3D4D62, 0xE7EDF7, 0x151F2D, 0x151F2D, 0xE7EDF7,
     }},
    {KolvaThemeKind::Sumi, "sumi", true,
     {
      0x2A2D33, 0x2D3036, 0x33363D, 0xE7E3D8, 0x202329, 0x4A4F59, 0x4A4F59, 0x5D454B, 0xB4AFA4,
      0x4B5058, 0xD1B776, 0xFF8F82, 0x4A4F59, 0xD1B776, 0xD7D2C8, 0xE7E3D8, 0x3A3D44, 0x545963,
      0xE7E3D8, 0xB4AFA4, 0x24272D, 0x33363D, 0x50545D, 0xE7E3D8, 0x24272D, 0x24272D, 0xE7E3D8,
     }},
    {KolvaThemeKind::Kuro, "kuro", true,
     {
      0x080B10, 0x0B1018, 0x111827, 0xF1F5F9, 0x05070B, 0x12324F, 0x12324F, 0x3A1C35, 0x9AA8BA,
      0x1F2937, 0x6FB7FF, 0xFF5C72, 0x12324F, 0x6FB7FF, 0xE5EDF6, 0xF1F5F9, 0x101722, 0x1D3554,
      0xF1F5F9, 0x9AA8BA, 0x05070B, 0x111827, 0x263243, 0xF1F5F9, 0x070A0F, 0x070A0F, 0xF1F5F9,
     }},
}};

// The name at index i belongs to the kind with value i. System, at 6, has a name but no palette.
constexpr std::array<const char*, 7> kThemeNames = {"light", "paper", "sepia", "dark", "sumi", "kuro", "system"};

} // namespace

uint32_t KolvaThemePalette::color(int number) const
{
    // The assert is the only range check, and NDEBUG builds drop it, so callers must keep the
    // number within 5..31. Example: color(9) reads colors[4].
    assert(number >= kFirstColor && number <= kLastColor && "palette colours are numbered 5 to 31");
    return colors[static_cast<size_t>(number - kFirstColor)];
}

const std::array<KolvaThemePalette, 6>& s_themePalettes()
{
    return kPalettes;
}

const KolvaThemePalette* s_themePaletteFor(KolvaThemeKind kind, bool systemPrefersDark)
{
    // Light, and any value beyond System, falls to the default case and gets palette 0.
    switch (kind) {
    case KolvaThemeKind::Paper:
    case KolvaThemeKind::Sepia:
    case KolvaThemeKind::Dark:
    case KolvaThemeKind::Sumi:
    case KolvaThemeKind::Kuro:
        // This index is valid because kPalettes is stored in kind order.
        return &kPalettes[static_cast<size_t>(kind)];
    case KolvaThemeKind::System:
        return &kPalettes[static_cast<size_t>(systemPrefersDark ? KolvaThemeKind::Dark : KolvaThemeKind::Light)];
    default:
        return &kPalettes[0];
    }
}

bool s_isThemeName(const std::string& name)
{
    // The match is exact and case-sensitive, so "Dark" is not a theme name.
    for (const char* themeName : kThemeNames) {
        if (name == themeName)
            return true;
    }
    return false;
}

KolvaThemeKind s_themeKindFromName(const std::string& name)
{
    // The loop starts at 1 because "light" at index 0 would give Light, the same as the fallback.
    // "system" gives System (6).
    for (size_t i = 1; i < kThemeNames.size(); ++i) {
        if (name == kThemeNames[i])
            return static_cast<KolvaThemeKind>(i);
    }
    return KolvaThemeKind::Light;
}

std::string s_themeNameFromKind(KolvaThemeKind kind)
{
    // Any value beyond 6, for example 7, fails the bound and gives "light".
    const auto index = static_cast<uint32_t>(kind);
    if (index >= kThemeNames.size())
        return "light";
    return kThemeNames[index];
}
