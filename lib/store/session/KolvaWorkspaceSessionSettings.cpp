// The workspace session's settings: locked reads and writes of the vault's settings table
// and the typed accessors, each with its key, default and parse rule. A bad stored value
// never fails a read: it gives the accessor's default.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaKnownFolders.h"

namespace {

// The keys of the vault's settings table; renaming one leaves values stored under the old key
// unread.
constexpr const char* kImportDefaultPath = "kolva.import.defaultPath";
constexpr const char* kExportDefaultPath = "kolva.export.defaultPath";
constexpr const char* kEditorFontPreset = "kolva.editor.fontPreset";
constexpr const char* kEditorFontSizePx = "kolva.editor.fontSizePx";
constexpr const char* kVerticalPreviewFontPreset = "kolva.verticalPreview.fontPreset";
constexpr const char* kVerticalPreviewFontSizePx = "kolva.verticalPreview.fontSizePx";
constexpr const char* kUiFontPreset = "kolva.ui.fontPreset";
constexpr const char* kUiFontFamily = "kolva.ui.fontFamily";
constexpr const char* kUiThemeMode = "kolva.ui.themeMode";
// Unlike the other keys, this one has no "kolva." prefix.
constexpr const char* kBrowser = "browser";

// Only an empty stored text falls back; any other text is returned as stored, unchecked against
// known presets.
std::string s_orDefault(std::string text, const char* defaultValue)
{
    return text.empty() ? std::string(defaultValue) : text;
}

} // namespace

// Accepts decimal digits only (no sign, no spaces), within 10 to 30. Stopping past UINT32_MAX
// keeps the 64-bit value from overflowing on long input. Example: "020" gives 20, "9" or "31"
// gives the default, and "+16" gives the default.
int s_parseFontSizePx(const std::string& text, int defaultValue)
{
    if (text.empty())
        return defaultValue;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return defaultValue;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return defaultValue;
    }
    if (value < 10 || value > 30)
        return defaultValue;
    return static_cast<int>(value);
}

std::string KolvaWorkspaceSession::getSetting(const std::string& key)
{
    // The read holds the persistence lock for the whole vault call.
    std::lock_guard lock(m_store->persistenceLock());
    return m_store->vault()->getSetting(key);
}

void KolvaWorkspaceSession::setSetting(const std::string& key, const std::string& value)
{
    m_store->writeVault()->setSetting(key, value);
}

std::string KolvaWorkspaceSession::_settingText(const char* key)
{
    // Takes the key as a C string so the key constants can be passed directly; the value comes
    // from getSetting.
    return getSetting(key);
}

KolvaOwnerSettings KolvaWorkspaceSession::loadOwnerSettings()
{
    std::lock_guard lock(m_store->persistenceLock());
    return m_store->vault()->fetchOwnerSettings();
}

void KolvaWorkspaceSession::storeOwnerSettings(const KolvaOwnerSettings& owner)
{
    m_store->writeVault()->storeOwnerSettings(owner);
}

// A stored path is returned without checking that it exists. Otherwise the Documents folder is
// used, and a failure to find it becomes a runtime error.
std::filesystem::path KolvaWorkspaceSession::importDefaultPath()
{
    const std::string stored = _settingText(kImportDefaultPath);
    if (!stored.empty())
        return std::filesystem::path(stored);
    try {
        return s_documentsFolder();
    } catch (const std::exception&) {
        s_throwRuntimeError("Documentsフォルダーを取得できませんでした。");
    }
}

void KolvaWorkspaceSession::setImportDefaultPath(const std::filesystem::path& path)
{
    setSetting(kImportDefaultPath, path.string());
}

// Order: the stored path, then the vault's exports folder. With no vault folder the result is an
// empty path.
std::filesystem::path KolvaWorkspaceSession::exportDefaultPath()
{
    const std::string stored = _settingText(kExportDefaultPath);
    if (!stored.empty())
        return std::filesystem::path(stored);
    if (m_vaultFolder.empty())
        return {};
    return s_exportsFolderPath(m_vaultFolder);
}

void KolvaWorkspaceSession::setExportDefaultPath(const std::filesystem::path& path)
{
    setSetting(kExportDefaultPath, path.string());
}

std::string KolvaWorkspaceSession::editorFontPreset()
{
    return s_orDefault(_settingText(kEditorFontPreset), "default");
}

int KolvaWorkspaceSession::editorFontSizePx()
{
    // The editor's default size is 16 px, and the vertical preview's below is 18 px.
    return s_parseFontSizePx(_settingText(kEditorFontSizePx), 16);
}

std::string KolvaWorkspaceSession::verticalPreviewFontPreset()
{
    return s_orDefault(_settingText(kVerticalPreviewFontPreset), "default");
}

int KolvaWorkspaceSession::verticalPreviewFontSizePx()
{
    return s_parseFontSizePx(_settingText(kVerticalPreviewFontSizePx), 18);
}

std::string KolvaWorkspaceSession::uiFontPreset()
{
    return s_orDefault(_settingText(kUiFontPreset), "default");
}

void KolvaWorkspaceSession::setUiFontPreset(const std::string& preset)
{
    setSetting(kUiFontPreset, preset);
}

void KolvaWorkspaceSession::setUiFontFamily(const std::string& family)
{
    setSetting(kUiFontFamily, family);
}

std::string KolvaWorkspaceSession::uiThemeMode()
{
    return s_orDefault(_settingText(kUiThemeMode), "light");
}

void KolvaWorkspaceSession::setUiThemeMode(const std::string& mode)
{
    setSetting(kUiThemeMode, mode);
}

std::string KolvaWorkspaceSession::browserMode()
{
    const std::string stored = _settingText(kBrowser);
    // Only the exact text "internal" selects it; empty, differently cased or unknown values all
    // give "external".
    return stored == "internal" ? stored : std::string("external");
}

// Reads no setting; the path is derived from the vault folder alone and is empty without one.
std::filesystem::path KolvaWorkspaceSession::markdownExportTargetsPath() const
{
    if (m_vaultFolder.empty())
        return {};
    return s_exportsFolderPath(m_vaultFolder) / "markdown-export-targets.json";
}
