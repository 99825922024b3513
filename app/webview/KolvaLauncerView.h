// The launcher: the start page that fills the frame below the caption while no vault is
// open. Its page keeps the list of recent vaults (stored verbatim in recent.json), lets the
// user pick a folder, create or open a vault, switch the start-up reopen, and restore a vault
// that failed to open from one of its backups. The view holds no state of its own: it
// forwards requests to the application object and posts outcomes back to the page.
//
// Files in the application's settings folder, each JSON indented by 4, written atomically,
// a leading byte-order mark accepted when read:
//   recent.json         the page's list, most recent first: [{"path", "name",
//                       "status"?: {"kind": "open-error", "message", "failedAt": ms since 1970}}]
//   recent-folder.json  {"path": the folder last chosen in the folder picker}
//   settings.json       "kolva.launcher.openLastVaultOnStartup": "true" | "false", and the
//                       list's first vault path as "kolva.launcher.lastVaultPath" (through the
//                       application's one KolvaSettingsFile)
// A recent list or folder record that cannot be used is never written over nor shown in a
// parser's words: it is moved aside and told by the application (KolvaAppSettings.h), and the
// launcher goes on without it (an empty list, the picker in its default folder).
//
// Threads: UI thread only.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "store/maintenance/KolvaBackupCatalog.h"

#include <filesystem>
#include <memory>
#include <string>

class KolvaLauncerView : public KolvaWebViewBase {
    Q_OBJECT

public:
    // Made by the frame, visible, filling the frame's content area; its page loads at once
    // and enrols in the start-up gate.
    static std::unique_ptr<KolvaLauncerView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaLauncerView() override;

    // Outcomes told to the page; each does nothing while the page does not exist.
    void postVaultClosed();
    void postOpenOk(const std::string& path);
    // An empty text is sent as "データベースが正しくありません。". For the start's reopen of the
    // last vault the status line names the vault before the text.
    void postOpenError(const std::string& path, const std::string& text);
    void postReopenProgress();
    void postOperationProgress(const std::string& title, const std::string& text);
    // The progress shown last, with the notice as a paragraph of its own below its text.
    void postClosingNotice(const std::string& notice);
    void postOperationDone(const std::string& text);
    void postOperationError(const std::string& text);

    // The folder the picker starts in: recent-folder.json's folder when it still exists,
    // else the documents folder, or the home folder without one. A damaged record is moved
    // aside and told once (KolvaApp::tellDamagedFile); the default folder then.
    std::filesystem::path readRecentFolder() const;
    // Remembers an existing folder; "存在しないフォルダーは記憶できません。" otherwise. A damaged
    // record is moved aside first; one that cannot be moved is not written over (raised).
    void writeRecentFolder(const std::filesystem::path& folder) const;

    static std::filesystem::path s_recentPath(const std::filesystem::path& dataFolder);
    static std::filesystem::path s_recentFolderPath(const std::filesystem::path& dataFolder);
    // "YYYY年MM月DD日 hh時mm分ss秒 作成 - " in local time, then the comment or
    // "（コメントなし）".
    static std::string s_formatBackupLabel(const KolvaBackupEntry& entry);
    // The folder with the name appended: one separator between them, whatever the folder
    // ends with or the name begins with.
    static std::filesystem::path s_joinVaultPath(const std::string& folder, const std::string& name);

protected:
    bool onWebResourceRequested(QWebEngineUrlRequestJob* job) override;
    void onWebMessageReceived(const std::string& text) override;

private:
    explicit KolvaLauncerView(KolvaApp* app, QWidget* parent);

    void _ready();
    void _setOpenLastVaultOnStartup(const nlohmann::json& message);
    void _selectFolder();
    void _createVault(const nlohmann::json& message);
    void _openVault(const nlohmann::json& message);
    void _onRecentList(const nlohmann::json& message);
    void _menuAction(const nlohmann::json& message);
    void _storeRecentList(const nlohmann::json& items);
    void _postSelectedFolder(const std::filesystem::path& folder, bool atStart = false);
    void _postLauncherSettings();

    // The progress display shown last (for a notice added to it).
    std::string m_progressTitle;
    std::string m_progressText;
};
