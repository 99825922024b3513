// settings.json, recent.json, recent-folder.json and the notice for the next start, for
// start-up, the launcher and the legacy UI settings.
#include "KolvaAppSettings.h"

#include "KolvaUiFonts.h"

#include "core/KolvaDamagedFile.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaUnicode.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <cerrno>
#include <span>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFileLabel = "設定ファイル（settings.json）";
constexpr const char* kRecentListLabel = "最近使った保管庫の一覧（recent.json）";
constexpr const char* kRecentFolderLabel = "フォルダ選択の記録（recent-folder.json）";
constexpr const char* kNoticeLabel = "前回の終了時の通知の記録（notice-at-next-start.txt）";
constexpr const char* kNoticeHead = "前回の終了時に保存できなかった内容があります。";
// Of a notice file too large to read, the beginning read to show it: more than the shown
// characters can take in UTF-8.
constexpr size_t kNoticePrefixBytes = kKolvaShownNoticeCharacters * 4 + 4;

std::string s_sizeLimitText()
{
    return std::to_string(kKolvaSettingsFileMaxBytes / (1024 * 1024)) + " MB";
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

// Where a file that could not be used went, or why it stayed: the end of every such notice.
KolvaFileNotice s_keptFileNotice(std::string text, const std::string& what, const KolvaKeptDamagedFile& kept)
{
    if (kept.kept())
        return {text + "\n\n元のファイルは次の場所に移して残しています。\n" + kept.path.string(), false};
    const std::string cause = kept.error == EEXIST ? "残すための名前（.bad から .bad." +
                                                         std::to_string(kKolvaDamagedFileNames) + " まで）がすべて使われています。"
                                                   : s_errnoCauseText(kept.error);
    return {text + "\n\n元のファイルを別の名前で残せなかったため、元の場所に置いたままにしています。移動するか削除するまで、" +
                what + "には保存できません。\n\n原因：" + cause,
            true};
}

// A notice's text as a box shows it: at most the shown characters and lines, each run of
// malformed bytes or control characters (other than a line break or a tab) as one U+FFFD, so
// that a stretch of zeros cannot fill the box with a line it cannot break. shortened and
// damaged say whether anything was left out or replaced.
struct ShownNotice {
    std::string text;
    bool shortened = false;
    bool damaged = false;
};

ShownNotice s_shownNotice(std::string_view bytes)
{
    ShownNotice shown;
    size_t characters = 0;
    size_t lines = 1;
    bool replacing = false;
    for (size_t pos = 0; pos < bytes.size();) {
        if (characters == kKolvaShownNoticeCharacters || lines > kKolvaShownNoticeLines) {
            shown.shortened = true;
            break;
        }
        const size_t at = pos;
        char32_t c = s_decodeUtf8(bytes, pos);
        const bool malformed = c == U'\uFFFD' && pos - at == 1;
        const bool replaced = malformed || (c < 0x20 && c != U'\n' && c != U'\t' && c != U'\r') || c == 0x7F;
        if (replaced && std::exchange(replacing, true))
            continue;
        replacing = replaced;
        if (replaced) {
            shown.damaged = true;
            c = U'\uFFFD';
        }
        if (c == U'\r')
            continue;
        if (c == U'\n' && ++lines > kKolvaShownNoticeLines)
            continue;
        s_appendUtf8(shown.text, c);
        ++characters;
    }
    while (!shown.text.empty() && (shown.text.back() == '\n' || shown.text.back() == ' '))
        shown.text.pop_back();
    return shown;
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

fs::path s_recentFolderJsonPath(const fs::path& dataFolder)
{
    return dataFolder / "recent-folder.json";
}

fs::path s_noticeAtNextStartPath(const fs::path& dataFolder)
{
    return dataFolder / "notice-at-next-start.txt";
}

KolvaFileNotice s_damagedFileNotice(const std::string& what, KolvaJsonFileState state, int readError,
                                    const KolvaKeptDamagedFile& kept, const std::string& outcome)
{
    switch (state) {
    case KolvaJsonFileState::TooLarge:
        return s_keptFileNotice(what + "が大きすぎる（" + s_sizeLimitText() + " を超えている）ため読み込まず、" + outcome,
                                what, kept);
    case KolvaJsonFileState::Unreadable:
        return s_keptFileNotice(what + "を読み込めなかったため、" + outcome + "\n\n原因：" + s_errnoCauseText(readError),
                                what, kept);
    default:
        return s_keptFileNotice(what + "の内容が壊れていたため、" + outcome, what, kept);
    }
}

KolvaSettingsFolderJson s_readSettingsFolderJson(const fs::path& path, const std::string& what,
                                                 const std::string& outcome,
                                                 const std::function<bool(const nlohmann::json&)>& isSound)
{
    KolvaJsonFileRead read = s_readJsonFile(path);
    KolvaSettingsFolderJson result;
    if (read.state == KolvaJsonFileState::Missing)
        return result;
    if (read.state == KolvaJsonFileState::Read && isSound(read.value)) {
        result.value = std::move(read.value);
        return result;
    }
    if (read.state == KolvaJsonFileState::Read)
        read.state = KolvaJsonFileState::Unparsable; // JSON, but nothing the program writes
    const KolvaKeptDamagedFile kept = s_moveDamagedFile(path);
    s_debugOutput(path.filename().string() + " damaged; " +
                  (kept.kept() ? "kept as " + kept.path.string() : "not kept: " + std::to_string(kept.error)));
    result.notice = s_damagedFileNotice(what, read.state, read.error, kept, outcome);
    return result;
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
    // The list's first vault, kept in the settings whenever the launcher stored the list: what a
    // damaged list is rebuilt from.
    const std::string last = settings.getString(KOLVA_KEY_LAST_VAULT_PATH);
    const fs::path path = s_recentJsonPath(dataFolder);
    KolvaSettingsFolderJson read =
        s_readSettingsFolderJson(path, kRecentListLabel,
                                 last.empty() ? "一覧を空にしました。" : "前回開いた保管庫だけの一覧に作り直しました。",
                                 s_isSoundRecentList);
    KolvaRecentList list;
    list.notice = std::move(read.notice);
    if (read.value.is_array()) {
        list.items = std::move(read.value);
        return list;
    }
    if (list.notice.empty())
        return list; // missing
    if (!last.empty())
        list.items.push_back({{"path", last}, {"name", s_vaultName(last)}});
    if (!list.notice.error) {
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
    return s_readSettingsFolderJson(s_recentJsonPath(dataFolder), kRecentListLabel, "新しい一覧で置き換えました。",
                                    s_isSoundRecentList)
        .notice;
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
    if (folder.empty())
        return std::nullopt;
    return fs::path(folder);
}

KolvaRecentFolder s_loadRecentFolder(const fs::path& dataFolder)
{
    const auto isRecord = [](const nlohmann::json& record) {
        const auto path = record.is_object() ? record.find("path") : record.end();
        return record.is_object() && path != record.end() && path->is_string();
    };
    KolvaSettingsFolderJson read = s_readSettingsFolderJson(
        s_recentFolderJsonPath(dataFolder), kRecentFolderLabel, "フォルダ選択は既定のフォルダーから始めます。", isRecord);
    KolvaRecentFolder recent;
    recent.notice = std::move(read.notice);
    if (read.value.is_object())
        recent.folder = fs::path(read.value["path"].get<std::string>());
    return recent;
}

KolvaFileNotice s_takeNextStartNotice(const fs::path& dataFolder)
{
    const fs::path path = s_noticeAtNextStartPath(dataFolder);
    const KolvaBoundedFileRead read = s_readFileWithin(path, kKolvaSettingsFileMaxBytes, kNoticePrefixBytes);
    if (read.state == KolvaJsonFileState::Missing)
        return {};
    const ShownNotice shown =
        s_shownNotice(std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
    if (read.state == KolvaJsonFileState::Read && !shown.shortened && !shown.damaged) {
        // Shown once: gone before the box, so a crash while it is up does not show it again.
        std::error_code error;
        fs::remove(path, error);
        if (error)
            s_debugOutput("notice of the last run not removed: " + error.message());
        if (shown.text.empty())
            return {};
        return {std::string(kNoticeHead) + "\n\n" + shown.text, false};
    }
    // What the box cannot show whole is kept whole, beside earlier copies.
    const KolvaKeptDamagedFile kept = s_moveDamagedFile(path);
    s_debugOutput("notice of the last run " +
                  (kept.kept() ? "kept as " + kept.path.string() : "not kept: " + std::to_string(kept.error)));
    std::string text = kNoticeHead;
    switch (read.state) {
    case KolvaJsonFileState::Unreadable:
        text += std::string("ただし、") + kNoticeLabel + "を読み込めませんでした。\n\n原因：" + s_errnoCauseText(read.error);
        return s_keptFileNotice(std::move(text), kNoticeLabel, kept);
    case KolvaJsonFileState::TooLarge:
        text += std::string(kNoticeLabel) + "が大きすぎる（" + s_sizeLimitText() + " を超えている）ため、初めの部分だけを表示します。";
        break;
    default:
        if (shown.damaged)
            text += std::string(kNoticeLabel) + "の一部が壊れていたため、読めない文字を「\uFFFD」で表示します。";
        if (shown.shortened)
            text += std::string(kNoticeLabel) + "が長いため、初めの部分だけを表示します。";
        break;
    }
    text += "\n\n" + shown.text;
    if (read.state == KolvaJsonFileState::TooLarge || shown.shortened)
        text += "\n（以下略）";
    return s_keptFileNotice(std::move(text), kNoticeLabel, kept);
}

void s_keepNoticeForNextStart(const fs::path& dataFolder, const std::string& text)
{
    const fs::path path = s_noticeAtNextStartPath(dataFolder);
    const KolvaBoundedFileRead read = s_readFileWithin(path, kKolvaSettingsFileMaxBytes);
    std::string notices;
    if (read.state == KolvaJsonFileState::Read) {
        notices.assign(read.bytes.begin(), read.bytes.end());
    } else if (read.state != KolvaJsonFileState::Missing) {
        // The notices kept already are not read past the bound, nor written over: they go aside
        // and the new file says where.
        const KolvaKeptDamagedFile kept = s_moveDamagedFile(path);
        if (!kept.kept())
            throw std::runtime_error(std::string(kNoticeLabel) + "を別の名前で残せないため、通知を記録できませんでした。" +
                                     kCauseLead + s_errnoCauseText(kept.error));
        notices = "これまでの通知は、次の場所に移して残しています。\n" + kept.path.string();
    }
    if (!notices.empty())
        notices += "\n\n";
    notices += text;
    KolvaFile::writeAll(path, std::span(reinterpret_cast<const uint8_t*>(notices.data()), notices.size()));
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
