// The application's own files outside any vault, kept in its settings folder: the start-up
// reopen switch of settings.json, the recent vault list (recent.json), the launcher's last
// picked folder (recent-folder.json), a notice kept for the next start
// (notice-at-next-start.txt), and the UI settings older versions kept in settings.json, which
// the vault now holds. settings.json is read once per start into the application's
// KolvaSettingsFile; every reader here takes that object.
//
// recent.json: a JSON array, most recent first, written by the launcher (a leading UTF-8
// byte-order mark is skipped); start-up uses its first element, a vault folder, either as a
// string or as an object with a string member "path". The list's first vault is also kept in
// settings.json ("kolva.launcher.lastVaultPath"), so that a damaged list does not cost the
// start-up reopen its vault.
//
// recent-folder.json: {"path": the folder last chosen in the launcher's folder picker}.
//
// notice-at-next-start.txt: UTF-8 text, notices one a paragraph (a blank line between them),
// what the program could not tell while it was closing.
//
// Every file read at start goes the same way (so does launcher_bounds.json, KolvaMainFrame.h):
// read once within a size bound (kKolvaSettingsFileMaxBytes; a larger file is never read
// whole), and a file the program cannot use (it does not parse, is larger than the bound, cannot
// be read, holds what the program never writes: a list that is no array or whose first element
// names no vault, a folder record without its path) is moved aside to its first free ".bad"
// name, never over an earlier one, and the user is told once, in Japanese, which file it was
// and where it went, or why it stayed (it is then never written over).
//
// Stateless; safe from any thread.
#pragma once

#include "KolvaThemePalette.h"

#include "core/KolvaSettingsFile.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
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

// <dataFolder>/settings.json, <dataFolder>/recent.json, <dataFolder>/recent-folder.json and
// <dataFolder>/notice-at-next-start.txt
std::filesystem::path s_settingsJsonPath(const std::filesystem::path& dataFolder);
std::filesystem::path s_recentJsonPath(const std::filesystem::path& dataFolder);
std::filesystem::path s_recentFolderJsonPath(const std::filesystem::path& dataFolder);
std::filesystem::path s_noticeAtNextStartPath(const std::filesystem::path& dataFolder);

// What the user is told of a file the program could not use: which file (what, as the user
// knows it: "設定ファイル（settings.json）"), why (the bounded read's state and errno value),
// what the program did instead (outcome), and where the file went, or why it stayed (an error
// then).
KolvaFileNotice s_damagedFileNotice(const std::string& what, KolvaJsonFileState state, int readError,
                                    const KolvaKeptDamagedFile& kept, const std::string& outcome);

// One read of a JSON file of the settings folder. value: the document of a sound file (one
// isSound accepts), null when the file is missing or damaged; a damaged file is moved aside and
// the notice built from what, outcome and where it went (empty for a missing or sound file).
struct KolvaSettingsFolderJson {
    nlohmann::json value;
    KolvaFileNotice notice;
};
KolvaSettingsFolderJson s_readSettingsFolderJson(const std::filesystem::path& path, const std::string& what,
                                                 const std::string& outcome,
                                                 const std::function<bool(const nlohmann::json&)>& isSound);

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
// The list's first vault, as its first entry names it; nothing for an empty list (later entries
// are never tried). Whether that folder is still there is the open's to find and say.
std::optional<std::filesystem::path> s_firstRecentVault(const nlohmann::json& items);

// The launcher's last picked folder, whether or not it still exists; nothing without a record.
// A damaged record is moved aside (the notice; the picker then starts in its default folder).
struct KolvaRecentFolder {
    std::optional<std::filesystem::path> folder;
    KolvaFileNotice notice;
};
KolvaRecentFolder s_loadRecentFolder(const std::filesystem::path& dataFolder);

// The notice kept for the next start, taken once: the text to show in a box (empty when there is
// none). A notice that fits a box is shown whole and its file removed; a longer one, one larger
// than the bound (only its beginning read), one that is not UTF-8 text, and a file that cannot be
// read are shown shortened (at most kKolvaShownNoticeCharacters characters and
// kKolvaShownNoticeLines lines) and moved aside whole; the text says where it went.
inline constexpr size_t kKolvaShownNoticeCharacters = 1000;
inline constexpr size_t kKolvaShownNoticeLines = 20;
KolvaFileNotice s_takeNextStartNotice(const std::filesystem::path& dataFolder);
// Adds a notice for the next start (a paragraph after those kept already) and writes the file
// whole. A kept file the bound or a failed read makes unusable is moved aside first and the new
// file points to it; one that cannot be moved is not written over (the failure is raised, as is
// a failed write).
void s_keepNoticeForNextStart(const std::filesystem::path& dataFolder, const std::string& text);

// The settings.json members that only the move into the vault reads. Absent or invalid values
// read as the defaults: "default", "", Light.
std::string s_loadLegacyFontPreset(const KolvaSettingsFile& settings);
std::string s_loadLegacyFontFamily(const KolvaSettingsFile& settings);
KolvaThemeKind s_loadLegacyThemeKind(const KolvaSettingsFile& settings);
