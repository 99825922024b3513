// settings.json and recent.json for start-up, the launcher and the legacy UI settings.
#include "KolvaAppSettings.h"

#include "KolvaUiFonts.h"

#include "core/KolvaDamagedFile.h"
#include "core/KolvaFile.h"
#include "platform/KolvaDebugOutput.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <cerrno>
#include <span>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFileLabel = "設定ファイル（settings.json）";
constexpr const char* kRecentListLabel = "最近使った保管庫の一覧（recent.json）";

std::string s_sizeLimitText()
{
    return std::to_string(kKolvaSettingsFileMaxBytes / (1024 * 1024)) + " MB";
}

// Which file could not be used and why, what the program did instead (outcome), and where the
// file went or why it stayed.
KolvaFileNotice s_damagedFileNotice(const std::string& what, KolvaJsonFileState state, int readError,
                                    const KolvaKeptDamagedFile& kept, const std::string& outcome)
{
    std::string text;
    switch (state) {
    case KolvaJsonFileState::TooLarge:
        text = what + "が大きすぎる（" + s_sizeLimitText() + " を超えている）ため読み込まず、" + outcome;
        break;
    case KolvaJsonFileState::Unreadable:
        text = what + "を読み込めなかったため、" + outcome + "\n\n原因：" + s_errnoCauseText(readError);
        break;
    default:
        text = what + "の内容が壊れていたため、" + outcome;
        break;
    }
    if (kept.kept())
        return {text + "\n\n元のファイルは次の場所に移して残しています。\n" + kept.path.string(), false};
    const std::string cause = kept.error == EEXIST ? "残すための名前（.bad から .bad." +
                                                         std::to_string(kKolvaDamagedFileNames) + " まで）がすべて使われています。"
                                                   : s_errnoCauseText(kept.error);
    return {text + "\n\n元のファイルを別の名前で残せなかったため、元の場所に置いたままにしています。移動するか削除するまで、" +
                what + "には保存できません。\n\n原因：" + cause,
            true};
}

// The path of a list element: a string, or an object's string member "path"; "" otherwise.
std::string s_entryPath(const nlohmann::json& entry)
{
    if (entry.is_string())
        return entry.get<std::string>();
    if (entry.is_object()) {
        const auto path = entry.find("path");
        if (path != entry.end() && path->is_string())
            return path->get<std::string>();
    }
    return "";
}

// A list the launcher wrote: an array whose first element, when there is one, names a vault.
// What start-up reads of it is that first vault; a list that names none there is damaged.
bool s_isSoundRecentList(const nlohmann::json& value)
{
    return value.is_array() && (value.empty() || !s_entryPath(value.front()).empty());
}

std::string s_vaultName(const fs::path& folder)
{
    const fs::path name = folder.filename();
    return name.empty() ? folder.parent_path().filename().string() : name.string();
}

void s_writeRecentList(const fs::path& path, const nlohmann::json& items)
{
    const std::string text = items.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    KolvaFile::writeAllSaved(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace

fs::path s_settingsJsonPath(const fs::path& dataFolder)
{
    return dataFolder / "settings.json";
}

fs::path s_recentJsonPath(const fs::path& dataFolder)
{
    return dataFolder / "recent.json";
}

KolvaFileNotice s_setDamagedSettingsAside(KolvaSettingsFile& settings)
{
    if (!settings.isDamaged())
        return {};
    const KolvaKeptDamagedFile kept = settings.setDamagedFileAside();
    s_debugOutput("settings file damaged; " + (kept.kept() ? "kept as " + kept.path.string() : std::string("not kept")));
    return s_damagedFileNotice(kSettingsFileLabel, settings.readState(), settings.readError(), kept,
                               "既定の設定で起動しました。");
}

bool s_loadOpenLastVaultOnStartup(const KolvaSettingsFile& settings)
{
    return settings.getString(KOLVA_KEY_OPEN_LAST_VAULT_ON_STARTUP) == "true";
}

KolvaRecentList s_loadRecentList(const fs::path& dataFolder, const KolvaSettingsFile& settings)
{
    const fs::path path = s_recentJsonPath(dataFolder);
    KolvaJsonFileRead read = s_readJsonFile(path);
    KolvaRecentList list;
    if (read.state == KolvaJsonFileState::Missing)
        return list;
    if (read.state == KolvaJsonFileState::Read && s_isSoundRecentList(read.value)) {
        list.items = std::move(read.value);
        return list;
    }
    if (read.state == KolvaJsonFileState::Read)
        read.state = KolvaJsonFileState::Unparsable; // JSON, but no list the launcher wrote

    // The list's first vault, kept in the settings whenever the launcher stored the list.
    const std::string last = settings.getString(KOLVA_KEY_LAST_VAULT_PATH);
    if (!last.empty())
        list.items.push_back({{"path", last}, {"name", s_vaultName(last)}});
    const KolvaKeptDamagedFile kept = s_moveDamagedFile(path);
    list.notice = s_damagedFileNotice(kRecentListLabel, read.state, read.error, kept,
                                      last.empty() ? "一覧を空にしました。" : "前回開いた保管庫だけの一覧に作り直しました。");
    if (kept.kept()) {
        try {
            s_writeRecentList(path, list.items);
        } catch (const std::exception& e) {
            // The launcher stores the list again at its next change.
            s_debugOutput(std::string("rebuilt recent list not written: ") + e.what());
        }
    }
    return list;
}

KolvaFileNotice s_setDamagedRecentListAside(const fs::path& dataFolder)
{
    const fs::path path = s_recentJsonPath(dataFolder);
    KolvaJsonFileRead read = s_readJsonFile(path);
    if (read.state == KolvaJsonFileState::Missing ||
        (read.state == KolvaJsonFileState::Read && s_isSoundRecentList(read.value)))
        return {};
    if (read.state == KolvaJsonFileState::Read)
        read.state = KolvaJsonFileState::Unparsable;
    const KolvaKeptDamagedFile kept = s_moveDamagedFile(path);
    return s_damagedFileNotice(kRecentListLabel, read.state, read.error, kept, "新しい一覧で置き換えました。");
}

void s_rememberLastVault(KolvaSettingsFile& settings, const nlohmann::json& items)
{
    const std::string first = items.is_array() && !items.empty() ? s_entryPath(items.front()) : std::string();
    if (settings.getString(KOLVA_KEY_LAST_VAULT_PATH) != first)
        settings.setString(KOLVA_KEY_LAST_VAULT_PATH, first);
}

std::optional<fs::path> s_firstRecentVault(const nlohmann::json& items)
{
    if (!items.is_array() || items.empty())
        return std::nullopt;
    const std::string folder = s_entryPath(items.front());
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error))
        return std::nullopt;
    return fs::path(folder);
}

std::string s_loadLegacyFontPreset(const KolvaSettingsFile& settings)
{
    const std::string preset = settings.getString(KOLVA_KEY_UI_FONT_PRESET);
    if (preset.empty() || !s_isFontPresetName(preset))
        return "default";
    return preset;
}

std::string s_loadLegacyFontFamily(const KolvaSettingsFile& settings)
{
    return settings.getString(KOLVA_KEY_UI_FONT_FAMILY);
}

KolvaThemeKind s_loadLegacyThemeKind(const KolvaSettingsFile& settings)
{
    return s_themeKindFromName(settings.getString(KOLVA_KEY_UI_THEME_MODE));
}
