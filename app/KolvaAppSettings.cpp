// Readers of settings.json and recent.json for start-up and the legacy UI settings.
#include "KolvaAppSettings.h"

#include "KolvaUiFonts.h"
#include "webview/KolvaWebJson.h"

#include "core/KolvaFile.h"
#include "core/KolvaJsonFile.h"
#include "platform/KolvaDebugOutput.h"

namespace fs = std::filesystem;

namespace {

std::string s_readSetting(const fs::path& dataFolder, const char* key)
{
    try {
        return s_getJsonFileString(s_settingsJsonPath(dataFolder), key);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("setting ") + key + " not read: " + e.what());
        return "";
    }
}

} // namespace

fs::path s_settingsJsonPath(const fs::path& dataFolder)
{
    return dataFolder / "settings.json";
}

bool s_loadOpenLastVaultOnStartup(const fs::path& dataFolder)
{
    return s_readSetting(dataFolder, KOLVA_KEY_OPEN_LAST_VAULT_ON_STARTUP) == "true";
}

std::optional<fs::path> s_loadRecentVaultPath(const fs::path& dataFolder)
{
    try {
        const fs::path path = dataFolder / "recent.json";
        std::error_code error;
        if (!fs::exists(path, error))
            return std::nullopt;
        const nlohmann::json recent = s_parseJsonBytes(KolvaFile::readAll(path));
        if (!recent.is_array() || recent.empty())
            return std::nullopt;
        const nlohmann::json& first = recent.front();
        std::string folder;
        if (first.is_string()) {
            folder = first.get<std::string>();
        } else if (first.is_object() && first.contains("path") && first["path"].is_string()) {
            folder = first["path"].get<std::string>();
        } else {
            return std::nullopt;
        }
        if (folder.empty() || !fs::is_directory(folder, error))
            return std::nullopt;
        return fs::path(folder);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("stored folder setting ignored: ") + e.what());
        return std::nullopt;
    }
}

std::string s_loadLegacyFontPreset(const fs::path& dataFolder)
{
    const std::string preset = s_readSetting(dataFolder, KOLVA_KEY_UI_FONT_PRESET);
    if (preset.empty() || !s_isFontPresetName(preset))
        return "default";
    return preset;
}

std::string s_loadLegacyFontFamily(const fs::path& dataFolder)
{
    return s_readSetting(dataFolder, KOLVA_KEY_UI_FONT_FAMILY);
}

KolvaThemeKind s_loadLegacyThemeKind(const fs::path& dataFolder)
{
    return s_themeKindFromName(s_readSetting(dataFolder, KOLVA_KEY_UI_THEME_MODE));
}
