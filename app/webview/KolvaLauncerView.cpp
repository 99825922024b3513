// The launcher view: its page's requests (recent list, folder picker, create and open,
// start-up switch, backups and restore of a vault that failed to open) and the outcomes the
// application and the frame post back.
#include "webview/KolvaLauncerView.h"

#include "KolvaApp.h"
#include "KolvaAppImage.h"
#include "KolvaAppSettings.h"
#include "webview/KolvaModalView.h"
#include "webview/KolvaWebView2RuntimeSelection.h"

#include "core/KolvaFile.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaKnownFolders.h"
#include "platform/KolvaTime.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecentListNotSavedText = "最近使った保管庫の一覧（recent.json）を保存できませんでした。";
constexpr const char* kStartupSwitchNotSavedText = "「次回起動時に前回開いた保管庫を開く」の設定を保存できませんでした。";

bool s_isExistingDirectory(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The picker's first folder: the documents folder when there is one, else the home folder,
// so the launcher never proposes a folder that does not exist.
fs::path s_defaultFolder()
{
    const fs::path documents = s_documentsFolder();
    return s_isExistingDirectory(documents) ? documents : s_homeFolder();
}

// The object member key, which must itself be an object holding the string members.
const nlohmann::json& s_target(const nlohmann::json& message, const char* refusal)
{
    const auto it = message.find("target");
    if (it == message.end() || !it->is_object())
        throw std::runtime_error(refusal);
    const auto path = it->find("path");
    if (path == it->end() || !path->is_string())
        throw std::runtime_error(refusal);
    return *it;
}

void s_writeJson(const fs::path& path, const nlohmann::json& json)
{
    const std::string text = json.dump(4);
    // Renamed into place, the list holds: an unflushed folder is logged, never a failure.
    KolvaFile::writeAllSaved(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace

KolvaLauncerView::KolvaLauncerView(KolvaApp* app, QWidget* parent)
    : KolvaWebViewBase(app, parent, "launcher", "launcher")
{
    // The page's panel colour, so nothing flashes before the page paints.
    setBackgroundColor(0xFCF5E4);
    const auto traceWebError = [](const nlohmann::json& message) {
        s_debugOutput("\nWEB ERROR!!\n" + readJsonString(message, "message") + "\n" + readJsonString(message, "detail") +
                      "\n");
    };
    setMessageTable({
        .label = "LAUNCHER",
        .errorType = "open-error",
        .handlers =
            {
                {"ready", [this](const nlohmann::json&) { _ready(); }},
                {"launcher:set-open-last-vault-on-startup",
                 [this](const nlohmann::json& message) { _setOpenLastVaultOnStartup(message); }},
                // The picker runs a loop of its own: it opens once the message is handled.
                {"select-folder", [this](const nlohmann::json&) { runAfterPageMessage([this] { _selectFolder(); }); }},
                {"create-vault", [this](const nlohmann::json& message) { _createVault(message); }},
                {"open-vault", [this](const nlohmann::json& message) { _openVault(message); }},
                {"menu:request", nullptr},
                {"menu:action", [this](const nlohmann::json& message) { _menuAction(message); }},
                {"mru", [this](const nlohmann::json& message) { _onRecentList(message); }},
                {"web-error", traceWebError},
                {"web-unhandledrejection", traceWebError},
            },
    });
}

KolvaLauncerView::~KolvaLauncerView() = default;

std::unique_ptr<KolvaLauncerView> KolvaLauncerView::createInstance(KolvaApp* app, QWidget* parent)
{
    std::unique_ptr<KolvaLauncerView> view(new KolvaLauncerView(app, parent));
    if (parent)
        view->setGeometry(parent->rect());
    view->show();
    view->setupWebView();
    return view;
}

fs::path KolvaLauncerView::s_recentPath(const fs::path& dataFolder)
{
    return s_recentJsonPath(dataFolder);
}

fs::path KolvaLauncerView::s_recentFolderPath(const fs::path& dataFolder)
{
    return s_recentFolderJsonPath(dataFolder);
}

std::string KolvaLauncerView::s_formatBackupLabel(const KolvaBackupEntry& entry)
{
    const time_t seconds = static_cast<time_t>(s_fileTimeToUnixSeconds(entry.createdAt));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d年%02d月%02d日 %02d時%02d分%02d秒 作成 - ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text + (entry.comment.empty() ? std::string("（コメントなし）") : entry.comment);
}

fs::path KolvaLauncerView::s_joinVaultPath(const std::string& folder, const std::string& name)
{
    std::string base = folder;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    size_t start = 0;
    while (start < name.size() && (name[start] == '/' || name[start] == '\\'))
        ++start;
    const std::string tail = name.substr(start);
    if (base.empty())
        return tail;
    if (tail.empty())
        return base;
    return base + (base.back() == '/' ? "" : "/") + tail;
}

// ---- posts ----

void KolvaLauncerView::postVaultClosed()
{
    _postWebJsonMessage({{"type", "vault-closed"}});
}

void KolvaLauncerView::postOpenOk(const std::string& path)
{
    m_app->takeReopeningAtStart();
    _postWebJsonMessage({{"type", "open-ok"}, {"path", path}});
}

void KolvaLauncerView::postOpenError(const std::string& path, const std::string& text)
{
    const std::string reason = text.empty() ? kVaultDatabaseInvalidText : text;
    nlohmann::json message{{"type", "open-error"}, {"path", path}, {"text", reason}};
    // The start's reopen was nobody's click: the status line names the vault it tried.
    if (m_app->takeReopeningAtStart() && !path.empty()) {
        const fs::path folder = path;
        message["status"] = "前回開いた保管庫「" + (folder.has_filename() ? folder.filename() : folder).string() +
                            "」を開けませんでした。" + reason;
    }
    _postWebJsonMessage(message);
}

void KolvaLauncerView::postReopenProgress()
{
    postOperationProgress("保管庫を開いています", "前回開いた保管庫を開いています...");
}

void KolvaLauncerView::postOperationProgress(const std::string& title, const std::string& text)
{
    m_progressTitle = title;
    m_progressText = text;
    _postWebJsonMessage({{"type", "operation-progress"}, {"title", title}, {"text", text}});
}

void KolvaLauncerView::postClosingNotice(const std::string& notice)
{
    const std::string text = m_progressText.empty() ? notice : m_progressText + "\n\n" + notice;
    _postWebJsonMessage({{"type", "operation-progress"}, {"title", m_progressTitle}, {"text", text}});
}

void KolvaLauncerView::postOperationDone(const std::string& text)
{
    _postWebJsonMessage({{"type", "operation-done"}, {"text", text}});
}

void KolvaLauncerView::postOperationError(const std::string& text)
{
    _postWebJsonMessage({{"type", "operation-error"}, {"text", text}});
}

void KolvaLauncerView::_postSelectedFolder(const fs::path& folder, bool atStart)
{
    // At start the folder is only where the picker will open: nothing was chosen yet, and
    // the page must not say so.
    nlohmann::json message{{"type", "selected-folder"}, {"path", folder.string()}};
    if (atStart)
        message["atStart"] = true;
    _postWebJsonMessage(message);
}

void KolvaLauncerView::_postLauncherSettings()
{
    _postWebJsonMessage({{"type", "launcher:settings"}, {"openLastVaultOnStartup", m_app->openLastVaultOnStartup()}});
}

// ---- files ----

fs::path KolvaLauncerView::readRecentFolder() const
{
    const KolvaRecentFolder recent = s_loadRecentFolder(m_app->dataFolder());
    if (!recent.notice.empty())
        m_app->tellDamagedFile(recent.notice.text, recent.notice.error);
    if (recent.folder && s_isExistingDirectory(*recent.folder))
        return *recent.folder;
    return s_defaultFolder();
}

void KolvaLauncerView::writeRecentFolder(const fs::path& folder) const
{
    if (!s_isExistingDirectory(folder))
        throw std::runtime_error("存在しないフォルダーは記憶できません。");
    std::error_code ec;
    fs::create_directories(m_app->dataFolder(), ec);
    // A record the program cannot use is kept beside itself first; one that cannot be kept is
    // not written over.
    const KolvaRecentFolder recent = s_loadRecentFolder(m_app->dataFolder());
    if (!recent.notice.empty())
        m_app->tellDamagedFile(recent.notice.text, recent.notice.error);
    if (recent.notice.error)
        throw std::runtime_error("フォルダ選択の記録（recent-folder.json）を別の名前で残せないため、書き換えませんでした。");
    s_writeJson(s_recentFolderPath(m_app->dataFolder()), {{"path", folder.string()}});
}

void KolvaLauncerView::_storeRecentList(const nlohmann::json& items)
{
    std::error_code ec;
    fs::create_directories(m_app->dataFolder(), ec);
    // A list the program cannot read is kept beside the new one (never over an earlier copy)
    // rather than lost; one that cannot be kept is not written over.
    const KolvaFileNotice damaged = s_setDamagedRecentListAside(m_app->dataFolder());
    if (!damaged.empty())
        m_app->tellDamagedFile(damaged.text, damaged.error);
    if (damaged.error)
        throw std::runtime_error(kRecentListNotSavedText);
    s_writeJson(s_recentPath(m_app->dataFolder()), items);
    // The list's first vault is also kept in the settings, for a start whose list is damaged.
    try {
        s_rememberLastVault(m_app->settings(), items);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("last vault not kept in the settings: ") + e.what());
    }
}

// ---- page requests ----

bool KolvaLauncerView::onWebResourceRequested(QWebEngineUrlRequestJob* job)
{
    if (KolvaWebViewBase::onWebResourceRequested(job))
        return true;
    if (requestUrlText(job) != hostUrl() + "/favicon.png")
        return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (s_applicationImage().isNull() || !s_applicationImage().save(&buffer, "PNG"))
        return false;
    return respondWithBytes(job, png, "image/png");
}

// The page reports its own script errors as plain "web-error:" texts before its JSON
// messages can be read.
void KolvaLauncerView::onWebMessageReceived(const std::string& text)
{
    if (text.starts_with("web-error:")) {
        s_debugOutput("\nWEB ERROR!!\n" + text + "\n");
        return;
    }
    KolvaWebViewBase::onWebMessageReceived(text);
}

void KolvaLauncerView::_setOpenLastVaultOnStartup(const nlohmann::json& message)
{
    const auto enabled = message.find("enabled");
    if (enabled == message.end() || !enabled->is_boolean())
        throw std::runtime_error("ランチャー起動設定が不正です。");
    try {
        m_app->setOpenLastVaultOnStartup(enabled->get<bool>());
    } catch (const std::exception& e) {
        // The page ticked the box at the click: it shows again what the settings hold, and
        // the status line says why.
        _postLauncherSettings();
        throw std::runtime_error(s_failureText(kStartupSwitchNotSavedText, e));
    }
}

void KolvaLauncerView::_selectFolder()
{
    const std::optional<fs::path> folder = s_dialogs().pickFolder(this, readRecentFolder());
    if (!folder)
        return;
    // The choice holds whether or not it can be remembered as where the next pick starts.
    _postSelectedFolder(*folder);
    try {
        writeRecentFolder(*folder);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("picked folder not remembered: ") + e.what());
    }
}

void KolvaLauncerView::_createVault(const nlohmann::json& message)
{
    const std::string folder = readJsonString(message, "folder");
    const std::string name = readJsonString(message, "name");
    // Every refusal comes before any folder is touched, and its answer names no path:
    // nothing was made, so the page keeps no entry for it.
    if (folder.empty() || folder.front() != '/')
        throw std::runtime_error("先にフォルダを選択してください。");
    s_checkVaultName(name);
    if (m_app->isOpeningVault())
        throw std::runtime_error("すでに保管庫を開いています。");
    const fs::path path = s_joinVaultPath(folder, name);
    s_createVaultFolder(path);
    if (!_postWebJsonMessage({{"type", "open-progress"}, {"text", path.string()}}))
        return;
    m_app->openVault(path);
}

void KolvaLauncerView::_openVault(const nlohmann::json& message)
{
    const fs::path path = readJsonString(message, "path");
    if (!_postWebJsonMessage({{"type", "open-progress"}, {"text", path.string()}}))
        return;
    m_app->openVault(path);
}

void KolvaLauncerView::_onRecentList(const nlohmann::json& message)
{
    s_debugOutput("\nLAUNCHER MRU UPDATED!!\n");
    const auto items = message.find("items");
    if (items == message.end() || !items->is_array())
        throw std::runtime_error("invalid launcher mru.");
    try {
        _storeRecentList(*items);
    } catch (const std::exception& e) {
        // The page changed its list at the click: it shows again the list the file holds.
        const KolvaRecentList stored = s_loadRecentList(m_app->dataFolder(), m_app->settings());
        if (!stored.notice.empty())
            m_app->tellDamagedFile(stored.notice.text, stored.notice.error);
        _postWebJsonMessage({{"type", "set-mru"}, {"items", stored.items}});
        throw std::runtime_error(s_failureText(kRecentListNotSavedText, e));
    }
}

void KolvaLauncerView::_ready()
{
    s_debugOutput("\nLAUNCHER READY!!\n");
    // A damaged recent list reads as empty (start-up set it aside and rebuilt it already; one
    // damaged since is set aside here) and the page still gets everything else: the launcher
    // must come up. The damage is told by the application, once, in its own words.
    const KolvaRecentList recent = s_loadRecentList(m_app->dataFolder(), m_app->settings());
    if (!recent.notice.empty())
        m_app->tellDamagedFile(recent.notice.text, recent.notice.error);
    _postWebJsonMessage({{"type", "set-mru"}, {"items", recent.items}});

    // A damaged folder record is set aside and told the same way; the picker starts in the
    // default folder.
    _postSelectedFolder(readRecentFolder(), true);
    _postLauncherSettings();
    _postWebJsonMessage({{"type", "launcher:about"},
                        {"appName", KolvaApp::appTitle()},
                        {"version", s_formatExeVersion()},
                        {"iconUrl", hostUrl() + "/favicon.png"}});
    reportReady();
}

void KolvaLauncerView::_menuAction(const nlohmann::json& message)
{
    const std::string action = readJsonString(message, "action");
    if (action == "about") {
        m_app->showAboutModal();
        return;
    }
    if (action == "open-vault-in-explorer") {
        const fs::path path = s_target(message, "invalid launcher menu target.")["path"].get<std::string>();
        if (!s_dialogs().openLocalFolder(path))
            m_app->tellAfterEvent("エクスプローラーで開けませんでした。", KolvaMessageBoxStyle::Error);
        return;
    }
    if (action == "request-vault-backups") {
        const std::string path = s_target(message, "invalid launcher restore target.")["path"].get<std::string>();
        const std::vector<KolvaBackupEntry> backups = m_app->listBackups(path);
        const KolvaBrokenDatabaseSpace space = m_app->checkBrokenDatabasePreservation(path);
        nlohmann::json items = nlohmann::json::array();
        for (const KolvaBackupEntry& entry : backups) {
            items.push_back({{"createdAt", entry.createdAt},
                             {"dbFile", entry.dbFile},
                             {"comment", entry.comment},
                             {"label", s_formatBackupLabel(entry)}});
        }
        _postWebJsonMessage({{"type", "vault-backups"},
                            {"path", path},
                            {"items", items},
                            {"preserveBrokenDatabase",
                             {{"canPreserve", space.canPreserve},
                              {"requiredBytes", space.requiredBytes},
                              {"availableBytes", space.availableBytes},
                              {"databaseBytes", space.databaseBytes},
                              {"disabledReason", space.disabledReason}}}});
        return;
    }
    if (action == "restore-vault-from-backup") {
        const nlohmann::json& target = s_target(message, "invalid launcher restore target.");
        const auto dbFile = target.find("dbFile");
        if (dbFile == target.end() || !dbFile->is_string())
            throw std::runtime_error("invalid launcher restore target.");
        bool preserve = false;
        if (const auto flag = target.find("preserveBrokenDatabase"); flag != target.end())
            preserve = flag->get<bool>();
        m_app->restoreVaultFromBackup(fs::path(target["path"].get<std::string>()), dbFile->get<std::string>(),
                                      preserve);
        return;
    }
}
