// The application's own settings outside any vault, read from its settings folder: the
// start-up reopen switch of settings.json, the first entry of recent.json, and the UI
// settings older versions kept in settings.json, which the vault now holds.
//
// recent.json as read here: a JSON array (a leading UTF-8 byte-order mark is skipped)
// whose first element is a vault folder, either as a string or as an object with a string
// member "path". The launcher writes the file and its other members.
//
// Stateless; safe from any thread.
#pragma once

#include "KolvaThemePalette.h"

#include <filesystem>
#include <optional>
#include <string>

inline constexpr const char* KOLVA_KEY_UI_FONT_PRESET = "kolva.ui.fontPreset";
inline constexpr const char* KOLVA_KEY_UI_FONT_FAMILY = "kolva.ui.fontFamily";
inline constexpr const char* KOLVA_KEY_UI_THEME_MODE = "kolva.ui.themeMode";
inline constexpr const char* KOLVA_KEY_OPEN_LAST_VAULT_ON_STARTUP = "kolva.launcher.openLastVaultOnStartup";

// <dataFolder>/settings.json
std::filesystem::path s_settingsJsonPath(const std::filesystem::path& dataFolder);
// On only for the exact text "true"; anything else, or any failure, is off.
bool s_loadOpenLastVaultOnStartup(const std::filesystem::path& dataFolder);
// The first recent vault when it is an existing folder; nothing otherwise (a missing or
// damaged file, another first element, a folder that is gone — later entries are not
// tried).
std::optional<std::filesystem::path> s_loadRecentVaultPath(const std::filesystem::path& dataFolder);

// The settings.json members that only the move into the vault reads. Failures read as
// the defaults: "default", "", Light.
std::string s_loadLegacyFontPreset(const std::filesystem::path& dataFolder);
std::string s_loadLegacyFontFamily(const std::filesystem::path& dataFolder);
KolvaThemeKind s_loadLegacyThemeKind(const std::filesystem::path& dataFolder);
