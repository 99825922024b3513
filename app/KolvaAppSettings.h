// The application's own settings outside any vault, kept in its settings folder: the start-up
// reopen switch of settings.json, the recent vault list (recent.json), and the UI settings
// older versions kept in settings.json, which the vault now holds. settings.json is read once
// per start into the application's KolvaSettingsFile; every reader here takes that object.
//
// recent.json: a JSON array, most recent first, written by the launcher (a leading UTF-8
// byte-order mark is skipped); start-up uses its first element, a vault folder, either as a
// string or as an object with a string member "path". The list's first vault is also kept in
// settings.json ("kolva.launcher.lastVaultPath"), so that a damaged list does not cost the
// start-up reopen its vault.
//
// A file of either kind that the program cannot use (it does not parse, is larger than
// kKolvaSettingsFileMaxBytes, cannot be read; a list that is no array or whose first element
// names no vault) is moved aside to its first free ".bad" name, never over an earlier one, and
// the user is told once, in Japanese, which file it was and where it went.
//
// Stateless; safe from any thread.
#pragma once

#include "KolvaThemePalette.h"

#include "core/KolvaSettingsFile.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

inline constexpr const char* KOLVA_KEY_UI_FONT_PRESET = "kolva.ui.fontPreset";
inline constexpr const char* KOLVA_KEY_UI_FONT_FAMILY = "kolva.ui.fontFamily";
inline constexpr const char* KOLVA_KEY_UI_THEME_MODE = "kolva.ui.themeMode";
inline constexpr const char* KOLVA_KEY_OPEN_LAST_VAULT_ON_STARTUP = "kolva.launcher.openLastVaultOnStartup";
inline constexpr const char* KOLVA_KEY_LAST_VAULT_PATH = "kolva.launcher.lastVaultPath";

// What the user is told of a damaged file: the text, and whether it tells a failure (its copy
// could not be kept) rather than a notice.
struct KolvaFileNotice {
    std::string text;
    bool error = false;

    bool empty() const { return text.empty(); }
};

// <dataFolder>/settings.json and <dataFolder>/recent.json
std::filesystem::path s_settingsJsonPath(const std::filesystem::path& dataFolder);
std::filesystem::path s_recentJsonPath(const std::filesystem::path& dataFolder);

// Moves a settings file its one read found damaged aside; the notice says so and that the
// defaults apply. Empty when the file was sound or missing.
KolvaFileNotice s_setDamagedSettingsAside(KolvaSettingsFile& settings);
// On only for the exact text "true"; anything else, or a damaged file, is off.
bool s_loadOpenLastVaultOnStartup(const KolvaSettingsFile& settings);

// The recent list as start-up and the launcher read it.
struct KolvaRecentList {
    nlohmann::json items = nlohmann::json::array();
    // Set when the stored list was damaged.
    KolvaFileNotice notice;
};
// Reads recent.json once. A damaged list is moved aside and rebuilt, written back holding only
// the last vault settings.json remembers (an empty list without one); missing is empty.
KolvaRecentList s_loadRecentList(const std::filesystem::path& dataFolder, const KolvaSettingsFile& settings);
// Before the launcher replaces recent.json: a damaged list there is moved aside (the notice);
// empty when there is none. A notice that is an error means the list could not be moved and
// must not be written over.
KolvaFileNotice s_setDamagedRecentListAside(const std::filesystem::path& dataFolder);
// Keeps the list's first vault path in settings.json ("" for an empty list); writes only
// when it changed. Raises the settings write's failure.
void s_rememberLastVault(KolvaSettingsFile& settings, const nlohmann::json& items);
// The list's first vault when it is an existing folder; nothing otherwise (later entries are
// not tried).
std::optional<std::filesystem::path> s_firstRecentVault(const nlohmann::json& items);

// The settings.json members that only the move into the vault reads. Absent or invalid values
// read as the defaults: "default", "", Light.
std::string s_loadLegacyFontPreset(const KolvaSettingsFile& settings);
std::string s_loadLegacyFontFamily(const KolvaSettingsFile& settings);
KolvaThemeKind s_loadLegacyThemeKind(const KolvaSettingsFile& settings);
