// Vaults of the application object: opening on the open worker (the vault's lock first, then
// the repair of an interrupted swap, then the session, which travels to the UI thread inside
// WM_KOLVA_VAULT_OPENED), closing, the single maintenance slot with compaction, backup and the
// two restores, the backup catalogue operations, and the editors' save gate.
//
// Workers never touch the application object: they get copies of what they need and report
// by posting to the frame's handle, so a frame that is gone only makes their posts fail.
#include "KolvaApp.h"

#include "KolvaAppSettings.h"
#include "KolvaMainFrame.h"
#include "KolvaVaultMessages.h"
#include "KolvaWindowMessages.h"

#include "core/KolvaCoreHelpers.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "model/outline/KolvaIntegrityReport.h"
#include "core/KolvaSettingsFile.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKeepAwake.h"
#include "views/sidebar/KolvaSidebarView.h"
#include "platform/KolvaTime.h"
#include "store/maintenance/KolvaBrokenDatabase.h"
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaVaultOpening.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoVault = "保管庫が開かれていません。";

// The vault folder without trailing separators, so its last component is its name.
fs::path s_normalVaultFolder(const fs::path& folder)
{
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The vault's lock, taken before any of its files is repaired, replaced or opened, so that
// a vault another session holds is never touched; it resolves the links above the vault once,
// and every file the worker then touches is under lock->vaultFolder().
std::shared_ptr<KolvaVaultFolderLock> s_lockVault(const fs::path& vaultFolder)
{
    return KolvaVaultFolderLock::lockVault(vaultFolder, KolvaApp::appTitle());
}

// Repairs what an earlier swap or backup left and opens the session under the held lock (a
// swapped-in database that does not open goes aside and the previous one opens), and times it.
std::unique_ptr<KolvaWorkspaceSession> s_openSession(const fs::path& vaultFolder,
                                                     const std::shared_ptr<KolvaVaultFolderLock>& lock,
                                                     KolvaOpenRepairs& repairs,
                                                     const std::optional<KolvaTrustedCopy>& swappedIn = std::nullopt)
{
    const int64_t start = s_queryPerformanceCounter();
    std::unique_ptr<KolvaWorkspaceSession> session =
        s_openVaultSession(vaultFolder, KolvaApp::appTitle(), lock, repairs, swappedIn ? &*swappedIn : nullptr);
    char line[64];
    std::snprintf(line, sizeof line, "復元時間：%.3f(ms)\n", s_elapsedMilliseconds(start, s_queryPerformanceCounter()));
    s_debugOutput(line);
    return session;
}

// Hands an opened session to the UI thread. Should the frame be gone, the message's payload
// closes the session right here; nobody else ever saw it.
void s_postOpened(KolvaWindowHandle frame, std::unique_ptr<KolvaWorkspaceSession> session, const fs::path& vaultFolder,
                  KolvaOpenRepairs repairs = {})
{
    auto payload = std::make_unique<KolvaVaultOpenedPayload>();
    payload->session = std::move(session);
    payload->vaultFolder = vaultFolder;
    payload->repairs = std::move(repairs);
    KolvaWindowBase::s_postMessage(frame, WM_KOLVA_VAULT_OPENED, 0, KolvaMessageParam::fromPayload(std::move(payload)));
}

void s_postText(KolvaWindowHandle frame, uint32_t message, uintptr_t wParam, const std::string& text)
{
    KolvaWindowBase::s_postMessage(frame, message, wParam, KolvaMessageParam::make<std::string>(text));
}

// The user's text of a failed maintenance job: the program's own Japanese text as it is, an
// open's verdict on the database in its words, and anything else (SQLite's or the system's
// English) under the operation's own text with its cause in Japanese.
std::string s_maintenanceFailureText(const char* head, const std::exception& error)
{
    if (s_isOwnFailure(error))
        return error.what();
    const std::string verdict = s_mapOpenError(error);
    if (verdict == kVaultDatabaseBrokenText || verdict == kVaultDatabaseInvalidText)
        return verdict;
    return s_failureWithCause(head, error);
}

void s_runOpenWorker(KolvaWindowHandle frame, const fs::path& vaultFolder, const std::optional<KolvaTrustedCopy>& swappedIn)
{
    // Filled in as the repair goes: an open that fails still tells what was done on the way.
    KolvaOpenRepairs repairs;
    try {
        std::shared_ptr<KolvaVaultFolderLock> lock = s_lockVault(vaultFolder);
        std::unique_ptr<KolvaWorkspaceSession> session = s_openSession(vaultFolder, lock, repairs, swappedIn);
        // The session holds the lock from here; it goes with the session.
        lock.reset();
        s_postOpened(frame, std::move(session), vaultFolder, std::move(repairs));
    } catch (const std::exception& e) {
        auto payload = std::make_unique<KolvaVaultOpenFailedPayload>();
        payload->vaultFolder = vaultFolder;
        payload->text = s_mapOpenError(e);
        // SQLite's own words stay in the debug output; the user reads the cause in Japanese.
        if (payload->text != e.what())
            s_debugOutput(std::string("open failed: ") + e.what());
        payload->repairs = std::move(repairs);
        KolvaWindowBase::s_postMessage(frame, WM_KOLVA_VAULT_OPEN_FAILED, 0,
                                       KolvaMessageParam::fromPayload(std::move(payload)));
    }
}

} // namespace

// ---- opening and closing ----

void KolvaApp::openVault(const fs::path& requestedFolder)
{
    openVault(requestedFolder, std::nullopt);
}

void KolvaApp::openVault(const fs::path& requestedFolder, std::optional<KolvaTrustedCopy> swappedIn)
{
    const fs::path vaultFolder = s_normalVaultFolder(requestedFolder);
    if (m_mainWindowShown && !m_session && m_mainFrame) {
        try {
            m_mainFrame->saveLauncherPlacement();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("launcher placement not saved: ") + e.what());
        }
    }
    if (m_openVaultThread) {
        if (!m_openVaultThread.isFinished()) {
            // Asked for by the launcher's page, among others.
            tellAfterEvent("すでに保管庫を開いています。", KolvaMessageBoxStyle::Error);
            return;
        }
        m_openVaultThread.join();
    }
    const KolvaWindowHandle frame = m_mainFrameHandle.load();
    m_openVaultThread = startThread([frame, vaultFolder, swappedIn] { s_runOpenWorker(frame, vaultFolder, swappedIn); });
}

void KolvaApp::installSession(std::unique_ptr<KolvaWorkspaceSession> session)
{
    if (session)
        session->setNotificationSink(this);
    // The session it replaces closes here, on the UI thread that owned it.
    m_session = std::move(session);
    try {
        applyVaultSettings();
    } catch (const std::exception& e) {
        // The vault stays open with the default look; the failure is shown.
        messageBox(s_failureText("保管庫の設定を適用できませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::closeVault()
{
    if (!m_session)
        return;
    // A job that holds the session (the inspection, an import or export) ends before the session goes.
    waitForVaultOperation();
    // A tree or import job holds the session busy until its end is finished on this
    // thread; the session must outlive it.
    if (m_session->isBusy())
        throw std::runtime_error("処理中のため、保管庫を閉じられません。");
    if (m_mainFrame && m_mainFrame->sidebarView())
        m_mainFrame->sidebarView()->waitForJobs();
    if (m_mainFrame)
        m_mainFrame->saveWorkspacePlacement();
    // Failures here leave the vault open and reach the caller. A session whose writes stopped
    // refuses the rescue; it closes all the same, so that the vault can be opened again.
    if (!m_session->writesStopped())
        m_session->rescueUnreferencedMedia();
    m_session->clearTempImages();
    // The session's close commits what is still pending before the files close.
    m_session.reset();
    applyVaultSettings();
    if (m_mainFrame)
        m_mainFrame->refreshCaption();
}

void KolvaApp::noteOpenRepairs(const KolvaOpenRepairs& repairs)
{
    // A restored database that did not prove usable was set aside and the previous one came
    // back: the restore failed, whatever its end said before the open.
    if (!repairs.setAsideDatabase.empty()) {
        // Without a restore's own words (a compaction, an open after a swap that was cut off),
        // the user still hears that the new database did not open and where it went.
        const std::string head = !m_noticeAfterOpen.ifSetAside.empty()
                                     ? m_noticeAfterOpen.ifSetAside
                                     : "差し替えたデータベース（復元または圧縮したもの）を開けなかったため、元のデータベースに戻しました。"
                                       "開けなかったデータベースは次の場所に退避しました。";
        m_noticeAfterOpen.text = head + "\n" + repairs.setAsideDatabase.string();
        m_noticeAfterOpen.error = true;
    }
    m_noticeAfterOpen.ifSetAside.clear();
    if (repairs.backupsNotice.empty())
        return;
    if (!m_noticeAfterOpen.text.empty())
        m_noticeAfterOpen.text += "\n\n";
    m_noticeAfterOpen.text += repairs.backupsNotice;
}

void KolvaApp::applyVaultSettings()
{
    if (!m_session) {
        m_fontPreset = "default";
        m_customFontFamily.clear();
        m_themeKind = KolvaThemeKind::Light;
    } else {
        // The UI settings older versions kept in settings.json move into the vault once,
        // in one bulk; settings.json itself keeps them.
        {
            auto bulk = m_session->beginBulk();
            if (m_session->getSetting(KOLVA_KEY_UI_FONT_PRESET).empty()) {
                const std::string preset = s_loadLegacyFontPreset(settings());
                if (preset != "default")
                    m_session->setSetting(KOLVA_KEY_UI_FONT_PRESET, preset);
            }
            if (m_session->getSetting(KOLVA_KEY_UI_FONT_FAMILY).empty()) {
                const std::string family = s_loadLegacyFontFamily(settings());
                if (!family.empty())
                    m_session->setUiFontFamily(family);
            }
            if (m_session->getSetting(KOLVA_KEY_UI_THEME_MODE).empty()) {
                const KolvaThemeKind legacy = s_loadLegacyThemeKind(settings());
                if (legacy != KolvaThemeKind::Light)
                    m_session->setUiThemeMode(s_themeNameFromKind(legacy));
            }
            bulk.commit();
        }
        const std::string preset = m_session->uiFontPreset();
        m_fontPreset = s_isFontPresetName(preset) ? preset : "default";
        m_customFontFamily = m_session->getSetting(KOLVA_KEY_UI_FONT_FAMILY);
        const std::string theme = m_session->uiThemeMode();
        m_themeKind = s_isThemeName(theme) ? s_themeKindFromName(theme) : KolvaThemeKind::Light;
    }
    if (m_mainFrame) {
        m_mainFrame->applyFontSettings();
        m_mainFrame->applyTheme();
    }
}

bool KolvaApp::isOpeningVault()
{
    if (m_openVaultThread && m_openVaultThread.isFinished())
        m_openVaultThread.join();
    return static_cast<bool>(m_openVaultThread);
}

bool KolvaApp::isVaultOperationRunning()
{
    if (m_vaultOperationThread && m_vaultOperationThread.isFinished())
        m_vaultOperationThread.join();
    return static_cast<bool>(m_vaultOperationThread);
}

void KolvaApp::settleOpenWorker(std::thread::id poster)
{
    for (KolvaThreadHandle* worker : {&m_openVaultThread, &m_vaultOperationThread}) {
        if (*worker && worker->threadId() == poster)
            worker->join();
    }
}

void KolvaApp::waitForVaultOperation()
{
    if (m_vaultOperationThread)
        m_vaultOperationThread.join();
}

// ---- the maintenance slot ----

void KolvaApp::_ensureNoVaultOperation()
{
    if (isVaultOperationRunning())
        throw std::runtime_error("保管庫のメンテナンス処理を実行中です。");
}

void KolvaApp::_showVaultOperationProgress(const std::string& title, const std::string& text)
{
    if (m_mainFrame)
        m_mainFrame->showVaultOperationProgress(title, text);
}

void KolvaApp::_startMaintenanceWorker(std::function<void()> body, const char* startFailure)
{
    m_vaultOperationThread = startThread(std::move(body));
    if (m_vaultOperationThread)
        return;
    if (m_mainFrame)
        m_mainFrame->showOperationError(startFailure);
    throw std::runtime_error(startFailure);
}

void KolvaApp::_startVaultOperation(const std::string& title, const std::string& text, const std::string& doneText,
                                    std::function<std::string()> body)
{
    _ensureNoVaultOperation();
    if (!m_mainFrame)
        throw std::runtime_error("メインウィンドウがありません。");
    _showVaultOperationProgress(title, text);
    const KolvaWindowHandle frame = m_mainFrameHandle.load();
    _startMaintenanceWorker(
        [frame, doneText, body = std::move(body)] {
            KolvaKeepAwake awake;
            try {
                // What body adds is a notice the user must read, not a status line.
                const std::string more = body();
                if (more.empty())
                    s_postText(frame, WM_KOLVA_OPERATION_DONE, KOLVA_OPERATION_PLAIN, doneText);
                else
                    s_postText(frame, WM_KOLVA_OPERATION_DONE, KOLVA_OPERATION_NOTICE, doneText + "\n\n" + more);
            } catch (const std::exception& e) {
                s_postText(frame, WM_KOLVA_OPERATION_FAILED, KOLVA_OPERATION_PLAIN,
                           s_withoutForeignText(kOperationFailedText, e));
            }
        },
        "メンテナンス処理の開始に失敗しました。");
}

// ---- inspection ----

void KolvaApp::inspectVaultIntegrity()
{
    _ensureNoVaultOperation();
    if (!m_session)
        throw std::runtime_error(kNoVault);
    if (!m_mainFrame)
        throw std::runtime_error("メインウィンドウがありません。");
    if (messageBox("保管庫の内部情報を点検し、安全に整理できる問題を修正します。\n\n本文は変更しません。実行しますか？",
                   KolvaMessageBoxStyle::WarningYesNo) != KolvaMessageBoxAnswer::Yes)
        return;
    // Observers hear nothing until the frame clears the flag on the UI thread.
    m_session->setBusy(true);
    _showVaultOperationProgress("保管庫を点検しています...", "ノードとリンクの整合性を確認しています...");
    const KolvaWindowHandle frame = m_mainFrameHandle.load();
    KolvaWorkspaceSession* session = m_session.get();
    try {
        // The session stays installed while this runs: closing waits for the job first.
        _startMaintenanceWorker(
            [frame, session] {
                KolvaKeepAwake awake;
                try {
                    const KolvaIntegrityReport report = session->outlineState()->checkIntegrity();
                    if (report != KolvaIntegrityReport{})
                        session->notifyOutlineChanged(KolvaChangeFlags::All);
                    s_postText(frame, WM_KOLVA_OPERATION_DONE, KOLVA_OPERATION_HELD_SESSION,
                               s_formatInspectionReport(report));
                } catch (const std::exception& e) {
                    s_postText(frame, WM_KOLVA_OPERATION_FAILED, KOLVA_OPERATION_HELD_SESSION,
                               s_failureText("保管庫を点検できませんでした。", e));
                }
            },
            "保管庫の点検を開始できませんでした。");
    } catch (const std::exception&) {
        m_session->setBusy(false);
        throw;
    }
}

// ---- compaction ----

void KolvaApp::vacuumVault()
{
    _ensureNoVaultOperation();
    if (!m_session)
        throw std::runtime_error(kNoVault);
    runJobAfterEditorsSaved(
        [this] {
            _ensureNoVaultOperation();
            if (!m_session)
                throw std::runtime_error(kNoVault);
            const fs::path vaultFolder = m_session->vaultFolder();
            // The vault closes before the copy: no write can land in the old file after the
            // copy was taken, so the compacted file holds everything committed.
            closeVault();
            _showVaultOperationProgress("データベースを圧縮しています...", "一時データベースを作成しています...");
            const KolvaWindowHandle frame = m_mainFrameHandle.load();
            _startMaintenanceWorker(
                [frame, vaultFolder] {
                    KolvaKeepAwake awake;
                    try {
                        std::shared_ptr<KolvaVaultFolderLock> lock = s_lockVault(vaultFolder);
                        std::optional<KolvaTrustedCopy> compacted;
                        s_compactVaultDatabase(lock->vaultFolder(), appTitle(), &compacted);
                        // A compacted copy that does not open goes aside and the vault opens as
                        // it was.
                        KolvaOpenRepairs repairs;
                        std::unique_ptr<KolvaWorkspaceSession> session = s_openSession(vaultFolder, lock, repairs, compacted);
                        lock.reset();
                        s_postOpened(frame, std::move(session), vaultFolder, std::move(repairs));
                    } catch (const std::exception& e) {
                        s_postText(frame, WM_KOLVA_OPERATION_FAILED, KOLVA_OPERATION_PLAIN,
                                   s_maintenanceFailureText("データベースを圧縮できませんでした。", e));
                    }
                },
                "データベースの圧縮を開始できませんでした。");
        });
}

// ---- backup ----

void KolvaApp::backupVault()
{
    if (!m_session)
        throw std::runtime_error(kNoVault);
    const std::optional<std::string> comment = s_dialogs().inputName(m_mainFrame.get(), "");
    if (!comment)
        return;
    // The backup copies what the vault holds: the text being typed is stored first.
    runJobAfterEditorsSaved([this, comment = *comment] {
        if (!m_session)
            throw std::runtime_error(kNoVault);
        const fs::path vaultFolder = m_session->vaultFolder();
        _startVaultOperation("データベースをバックアップしています...", "アプリケーションを閉じずにお待ちください。",
                             "データベースのバックアップが完了しました。", [vaultFolder, comment] {
                                 std::string notice;
                                 s_backupVaultDatabase(vaultFolder, appTitle(), comment, &notice);
                                 return notice;
                             });
    });
}

// ---- restores ----

void KolvaApp::restoreVaultFromBackup(const std::string& dbFile)
{
    _ensureNoVaultOperation();
    if (!m_session)
        throw std::runtime_error(kNoVault);
    s_resolveBackupSource(s_vaultBackupsFolder(m_session->vaultFolder(), appTitle()), dbFile);
    runJobAfterEditorsSaved([this, dbFile] {
        if (!m_session)
            throw std::runtime_error(kNoVault);
        _restoreVaultFromBackup(m_session->vaultFolder(), dbFile, false, true);
    });
}

void KolvaApp::restoreVaultFromBackup(const fs::path& vaultFolder, const std::string& dbFile, bool preserveBroken)
{
    _ensureNoVaultOperation();
    if (isOpeningVault())
        throw std::runtime_error("保管庫を開いている途中です。");
    // The folder comes from the page: it must be an existing folder the restore can work in.
    std::error_code ec;
    if (vaultFolder.empty() || !fs::is_directory(vaultFolder, ec))
        throw std::runtime_error("指定されたバックアップDBが見つかりません。");
    s_resolveBackupSource(s_vaultBackupsFolder(vaultFolder, appTitle()), dbFile);
    if (preserveBroken) {
        const KolvaBrokenDatabaseSpace space = s_checkBrokenDatabasePreservation(vaultFolder, appTitle());
        if (!space.canPreserve)
            throw std::runtime_error(space.disabledReason.empty() ? "破損DBファイルを保存できません。"
                                                                   : space.disabledReason);
    }
    const fs::path folder = s_normalVaultFolder(vaultFolder);
    runJobAfterEditorsSaved([this, folder, dbFile, preserveBroken] { _restoreVaultFromBackup(folder, dbFile, preserveBroken, false); });
}

void KolvaApp::_restoreVaultFromBackup(fs::path vaultFolder, const std::string& dbFile, bool preserveBroken,
                                       bool vaultIsOpen)
{
    _ensureNoVaultOperation();
    const fs::path source = s_resolveBackupSource(s_vaultBackupsFolder(vaultFolder, appTitle()), dbFile);
    if (vaultIsOpen) {
        closeVault();
        _showVaultOperationProgress("バックアップから復元しています", "現在のデータベースを退避しています...");
    } else {
        _showVaultOperationProgress("バックアップから復旧しています",
                                    preserveBroken ? "破損したDBファイルを保存しています..."
                                                   : "現在のデータベースを退避しています...");
    }
    const char* copyFailure = vaultIsOpen ? "バックアップDBを復元できませんでした。" : "バックアップDBを復旧できませんでした。";
    const KolvaWindowHandle frame = m_mainFrameHandle.load();
    _startMaintenanceWorker(
        [frame, vaultFolder, dbFile, source, preserveBroken, copyFailure, vaultIsOpen] {
            KolvaKeepAwake awake;
            auto reopen = std::make_unique<KolvaVaultReopenPayload>();
            reopen->vaultFolder = vaultFolder;
            const std::string backupName = source.filename().string();
            try {
                std::shared_ptr<KolvaVaultFolderLock> lock = s_lockVault(vaultFolder);
                // Every file from here on is reached under the folder the lock resolved.
                const fs::path files = lock->vaultFolder();
                const fs::path backups = s_vaultBackupsFolder(files, appTitle());
                const fs::path database = s_vaultDatabasePath(files, appTitle());
                std::error_code ec;
                fs::create_directories(backups, ec);
                // A copy whose manifest only missed its folder flush is complete: the restore
                // goes on and the warning follows its result.
                std::string brokenWarning;
                std::string keptWarning;
                fs::path kept;
                // Only once the backup has proved whole is anything saved, copied or moved.
                // The database in place was open until now, or failed to open: a swap left
                // pending is settled accordingly, never by deleting the previous database.
                const std::string listNotice = s_restoreVaultDatabase(
                    files, appTitle(), s_resolveBackupSource(backups, dbFile), copyFailure,
                    [&] {
                        if (preserveBroken)
                            s_saveBrokenDatabaseFiles(vaultFolder, appTitle(), database, backups, &brokenWarning);
                        // The vault the user had open is replaced by choice, not lost: a copy of
                        // it stays where the user can find it, and the end of the restore says
                        // where.
                        if (vaultIsOpen)
                            kept = s_saveReplacedDatabaseFiles(vaultFolder, appTitle(), database, backups, &keptWarning);
                    },
                    vaultIsOpen ? KolvaLiveDatabase::Opened : KolvaLiveDatabase::Unproven, &reopen->swappedIn);
                if (vaultIsOpen) {
                    reopen->notice = "バックアップから復元しました。\n\n復元前のデータベースは次のフォルダーに保存しました。\n" +
                                     kept.string();
                    reopen->ifSetAside = "バックアップ「" + backupName +
                                         "」から復元できませんでした。\n\n復元したデータベースを開けなかったため、"
                                         "復元前のデータベースに戻して保管庫を開きました。開けなかったデータベースは次の場所に退避しました。";
                } else {
                    reopen->ifSetAside = "バックアップ「" + backupName +
                                         "」から復旧できませんでした。\n\n復旧したデータベースを開けなかったため、"
                                         "元のデータベースに戻しました。開けなかったデータベースは次の場所に退避しました。";
                }
                const std::pair<const char*, const std::string*> warnings[] = {
                    {"破損DBファイルの保存", &brokenWarning}, {"復元前のデータベースの保存", &keptWarning}};
                for (const auto& [what, warning] : warnings) {
                    if (warning->empty())
                        continue;
                    if (!reopen->notice.empty())
                        reopen->notice += "\n\n";
                    reopen->notice += std::string("注意（") + what + "）：" + *warning;
                }
                if (!listNotice.empty()) {
                    for (std::string* text : {&reopen->notice, &reopen->ifSetAside})
                        *text += (text->empty() ? "" : "\n\n") + listNotice;
                }
            } catch (const KolvaRestoreRefused& refusal) {
                // Nothing was replaced: a vault that was open opens again as it was, and the
                // refusal is said over it.
                if (!vaultIsOpen) {
                    s_postText(frame, WM_KOLVA_OPERATION_FAILED, KOLVA_OPERATION_PLAIN, refusal.what());
                    return;
                }
                reopen->notice = refusal.what();
                reopen->refused = true;
                reopen->ifSetAside.clear();
            } catch (const std::exception& e) {
                s_postText(frame, WM_KOLVA_OPERATION_FAILED, KOLVA_OPERATION_PLAIN, s_maintenanceFailureText(copyFailure, e));
                return;
            }
            // The ordinary open takes it from here (the lock is let go): it finds the restored
            // database usable and lets recovery.db go, or sets the copy aside and brings the old
            // one back.
            KolvaWindowBase::s_postMessage(frame, WM_KOLVA_REOPEN_VAULT, 0, KolvaMessageParam::fromPayload(std::move(reopen)));
        },
        vaultIsOpen ? "バックアップからの復元を開始できませんでした。" : "バックアップからの復旧を開始できませんでした。");
}

// ---- catalogue and free space ----

KolvaBrokenDatabaseSpace KolvaApp::checkBrokenDatabasePreservation(const fs::path& vaultFolder)
{
    return s_checkBrokenDatabasePreservation(vaultFolder, appTitle());
}

void KolvaApp::deleteBackup(const std::string& dbFile)
{
    if (!m_session)
        throw std::runtime_error(kNoVault);
    // A damaged list is rebuilt before the delete (the open session holds the vault's lock).
    if (const std::string notice = s_deleteBackup(m_session->vaultFolder(), appTitle(), dbFile); !notice.empty())
        messageBox(notice, KolvaMessageBoxStyle::Information);
}

std::vector<KolvaBackupEntry> KolvaApp::listBackups(const fs::path& vaultFolder)
{
    return s_listBackups(vaultFolder, appTitle());
}

// ---- the editors' save gate ----

namespace {

// One refusal for the asker: a page that failed to store comes first; otherwise every page
// that did not answer or holds conflicting text, each by its own message.
KolvaSaveIfDirtyResult s_gateRefusal(const std::vector<KolvaSaveIfDirtyResult>& failures)
{
    const auto plain = std::find_if(failures.begin(), failures.end(),
                                    [](const KolvaSaveIfDirtyResult& f) { return !f.unanswered && !f.conflict; });
    KolvaSaveIfDirtyResult refusal;
    if (plain != failures.end()) {
        refusal = *plain;
    } else {
        refusal.requestId = failures.front().requestId;
        for (const KolvaSaveIfDirtyResult& failure : failures) {
            refusal.unanswered = refusal.unanswered || failure.unanswered;
            refusal.conflict = refusal.conflict || failure.conflict;
            if (!failure.message.empty() && refusal.message.find(failure.message) == std::string::npos)
                refusal.message += (refusal.message.empty() ? "" : "\n") + failure.message;
        }
    }
    if (refusal.message.empty())
        refusal.message = "編集中の本文を保存できませんでした。";
    return refusal;
}

} // namespace

void KolvaApp::setEditorSaveRequester(std::function<uint64_t(uint64_t, KolvaWindowHandle)> requester)
{
    m_editorSaveRequester = std::move(requester);
}

uint64_t KolvaApp::saveEditorsIfDirty(uint64_t requestId, KolvaWindowHandle notify)
{
    if (!m_mainFrame || !m_editorSaveRequester)
        return 0;
    return m_editorSaveRequester(requestId, notify);
}

void KolvaApp::runAfterEditorsSaved(std::function<void()> action,
                                    std::function<void(const KolvaSaveIfDirtyResult&)> refused)
{
    if (m_saveGate)
        throw std::runtime_error("保存待ちの処理があります。");
    const uint64_t requestId = ++m_saveRequestCounter;
    const uint64_t asked = m_mainFrame ? saveEditorsIfDirty(requestId, m_mainFrame->handle()) : 0;
    if (asked == 0) {
        action();
        return;
    }
    m_saveGate = SaveGate{requestId, asked, std::move(action), std::move(refused), {}};
}

void KolvaApp::runJobAfterEditorsSaved(std::function<void()> start, uint64_t progressToken)
{
    const auto endWindow = [this, progressToken] {
        if (progressToken != 0)
            endProgressModal(progressToken);
    };
    try {
        runAfterEditorsSaved(
            [this, start = std::move(start), endWindow] {
                if (m_mainFrame && m_mainFrame->isClosing()) {
                    s_debugOutput("a job's start was dropped: the program is closing");
                    endWindow();
                    return;
                }
                // A title being typed is the node's name before the job takes the vault, as the
                // editors' text is its body; one that cannot be stops the job with its reason.
                const std::string titles = m_mainFrame ? m_mainFrame->storeTitles() : std::string();
                if (!titles.empty()) {
                    endWindow();
                    messageBox(titles, KolvaMessageBoxStyle::Error);
                    return;
                }
                try {
                    start();
                } catch (...) {
                    endWindow();
                    throw;
                }
            },
            [this, endWindow](const KolvaSaveIfDirtyResult& refusal) {
                endWindow();
                messageBox(refusal.message, KolvaMessageBoxStyle::Error);
            });
    } catch (...) {
        endWindow();
        throw;
    }
}

void KolvaApp::commitSessionData()
{
    KolvaWorkspaceSession* session = m_session.get();
    if (!session || !m_mainFrame)
        return;
    // A job holding the vault would hold this answer to the desktop until it ends; what was
    // typed before it started was stored then, and nothing can be typed under its window.
    if (session->isBusy()) {
        s_debugOutput("session ending: a job holds the vault; nothing stored now");
        return;
    }
    m_mainFrame->storePageDrafts();
    try {
        auto bulk = session->beginBulk();
        bulk.commit();
    } catch (const std::exception& e) {
        s_debugOutput(std::string("session ending: the pending changes were not committed: ") + e.what());
    }
    s_debugOutput("session ending: what the pages hold was stored");
}

void KolvaApp::onSaveIfDirtyResult(const KolvaSaveIfDirtyResult& result)
{
    if (!m_saveGate || result.requestId != m_saveGate->requestId)
        return;
    if (!result.succeeded)
        m_saveGate->failures.push_back(result);
    // A refusal waits for the other answers too: a close the user then lets go on must not
    // cut off a page that is still storing.
    if (--m_saveGate->awaited > 0)
        return;
    SaveGate gate = std::move(*m_saveGate);
    m_saveGate.reset();
    if (!gate.failures.empty()) {
        if (gate.refused)
            gate.refused(s_gateRefusal(gate.failures));
        return;
    }
    std::function<void()> action = std::move(gate.action);
    try {
        action();
    } catch (const std::exception& e) {
        messageBox(s_withoutForeignText(kOperationFailedText, e), KolvaMessageBoxStyle::Error);
    }
}

// ---- small services ----

void KolvaApp::setOpenLastVaultOnStartup(bool enabled)
{
    std::error_code ec;
    fs::create_directories(m_dataFolder, ec);
    // The switch the program acts on is the one the file holds.
    try {
        settings().setString(KOLVA_KEY_OPEN_LAST_VAULT_ON_STARTUP, enabled ? "true" : "false");
    } catch (const KolvaFile::SavedButNotFlushed&) {
        // The file holds the new value; only its folder's flush failed.
        m_openLastVaultOnStartup = enabled;
        throw;
    }
    m_openLastVaultOnStartup = enabled;
}

bool KolvaApp::_nobodyToAnswer(const std::string& text, KolvaMessageBoxStyle style) const
{
    const bool quitting = (m_mainFrame && m_mainFrame->isQuitting()) || s_dialogsCancelledForQuit();
    if (!quitting && !(style == KolvaMessageBoxStyle::Information && m_mainFrame && m_mainFrame->isClosing()))
        return false;
    s_debugOutput((quitting ? "message while quitting: " : "notice while closing: ") + text);
    return true;
}

QWidget* KolvaApp::_boxOwner() const
{
    return m_mainFrame && m_mainFrame->isVisible() ? m_mainFrame.get() : nullptr;
}

KolvaMessageBoxAnswer KolvaApp::messageBox(const std::string& text, KolvaMessageBoxStyle style)
{
    if (_nobodyToAnswer(text, style))
        return style == KolvaMessageBoxStyle::WarningYesNo ? KolvaMessageBoxAnswer::No : KolvaMessageBoxAnswer::Ok;
    return s_dialogs().messageBox(_boxOwner(), text, appTitle(), style);
}

void KolvaApp::tellAfterEvent(const std::string& text, KolvaMessageBoxStyle style)
{
    if (!_nobodyToAnswer(text, style))
        s_tellAfterEvent(_boxOwner(), text, appTitle(), style);
}
