// The six fixed colour palettes of the native views and the theme kinds that choose them.
// Colours are 0xRRGGBB and numbered 5 to 31 in field order; every drawing names a colour
// by that number ("palette colour 9"). The records are constants: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Stored in the vault as its name ("kolva.ui.themeMode").
enum class KolvaThemeKind : uint32_t {
    Light = 0,
    Paper = 1,
    Sepia = 2,
    Dark = 3,
    Sumi = 4,
    Kuro = 5,
    System = 6,
};

struct KolvaThemePalette {
    static constexpr int kFirstColor = 5;
    static constexpr int kLastColor = 31;
    static constexpr int kColorCount = kLastColor - kFirstColor + 1;

    KolvaThemeKind kind;
    const char* name;
    bool isDark;
    std::array<uint32_t, kColorCount> colors;

    // Palette colour `number` (5..31) as 0xRRGGBB.
    uint32_t color(int number) const;
};

// The six palettes, Light to Kuro in kind order. System has none of its own.
const std::array<KolvaThemePalette, 6>& s_themePalettes();
// The palette a kind shows: its own for Paper..Kuro; for System dark or light by the
// desktop's preference; Light (and any other value) the light palette.
const KolvaThemePalette* s_themePaletteFor(KolvaThemeKind kind, bool systemPrefersDark);

// Exactly one of "light", "paper", "sepia", "dark", "sumi", "kuro", "system".
bool s_isThemeName(const std::string& name);
// The kind of a name; anything unknown (or empty) is Light.
KolvaThemeKind s_themeKindFromName(const std::string& name);
// The name of a kind; any other value gives "light".
std::string s_themeNameFromKind(KolvaThemeKind kind);
