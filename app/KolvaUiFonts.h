// The UI font families: candidate lists tried in order (the preferred desktop families
// first, then the Noto CJK JP families this platform ships), the resolution run on the
// font thread, the preset names and the CSS font-family lists handed to the pages.
// Everything here is stateless and safe from any thread (the font database locks itself).
#pragma once

#include <string>
#include <vector>

// The families the font thread found, handed to the UI thread through KolvaApp.
struct KolvaResolvedUiFonts {
    std::string uiFamily;
    std::string minchoFamily;
    std::string fixedGothicFamily;
    std::string fixedMinchoFamily;
};

// Defaults used when a resolution gives nothing.
inline constexpr const char* kDefaultUiFontFamily = "Yu Gothic UI";
inline constexpr const char* kDefaultMinchoFontFamily = "Yu Mincho";
inline constexpr const char* kDefaultFixedGothicFontFamily = "MS Gothic";
inline constexpr const char* kDefaultFixedMinchoFontFamily = "MS Mincho";

const std::vector<std::string>& s_uiFontCandidates();
const std::vector<std::string>& s_minchoFontCandidates();
const std::vector<std::string>& s_fixedGothicFontCandidates();
const std::vector<std::string>& s_fixedMinchoFontCandidates();

// The first installed candidate; the first candidate when none is installed.
std::string s_firstInstalledFamily(const std::vector<std::string>& candidates);

// The thorough resolution of the four families (run on the font thread).
KolvaResolvedUiFonts s_resolveUiFonts();

// "default", "gothic", "mincho", "mono-gothic", "mono-mincho", "custom" or empty.
bool s_isFontPresetName(const std::string& preset);

// Every installed family once, sorted without regard to ASCII case.
std::vector<std::string> s_listFontFamilies();
