// The one application object of the process: what is process-wide (settings folder, UI
// fonts, theme kind, the main frame and the splash window, the handles of its worker
// threads), the message loop with the application hot keys and accelerators, the
// start-up ready gate that decides when the main window may be shown, and shut-down.
//
// Threads: everything on the UI thread, except isOffUiThread, requestDispatch,
// postThreadMessage and startThread, which any thread may call (they only post or start).
// The font thread's result is the one field another thread writes, always under
// m_resolvedUiFontsMutex.
#pragma once

#include "KolvaMessageParam.h"
#include "KolvaThemePalette.h"
#include "KolvaUiFonts.h"
#include "KolvaWindowBase.h"

#include "platform/KolvaDialogs.h"
#include "platform/KolvaGuid.h"
#include "platform/KolvaThreadHandle.h"
#include "webview/KolvaModalRecords.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/session/IKolvaNotificationSink.h"
#include "store/maintenance/KolvaBrokenDatabase.h"
#include "store/maintenance/KolvaVaultSwap.h"

#include <QBasicTimer>
#include <QFont>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class KolvaEditorView;
struct KolvaConsultationSettings;
class KolvaSettingsFile;
class KolvaMainFrame;
class KolvaSplashWindow;
class KolvaWorkspaceSession;
struct KolvaConfirmDialogRequest;
struct KolvaSaveIfDirtyResult;

// What an application hot key asks for.
enum class KolvaHotKeyCommand {
    ShowConsultation, // F1
    ShowMetrics,      // F4
    PreviousSideTab,  // Ctrl+PageUp
    NextSideTab,      // Ctrl+PageDown
    FocusOutlineTree, // Ctrl+Shift+E
};

// The command of a key (a Qt::Key) with its modifiers; nothing for every other
// combination. Alt is never part of a hot key.
std::optional<KolvaHotKeyCommand> s_hotKeyCommand(int key, bool ctrl, bool shift, bool alt);

class KolvaApp : public QObject, public IKolvaNotificationSink {
    Q_OBJECT

public:
    // The object with its start time and UI thread; nothing is shown yet.
    static std::unique_ptr<KolvaApp> create();
    ~KolvaApp() override;

    KolvaApp(const KolvaApp&) = delete;
    KolvaApp& operator=(const KolvaApp&) = delete;

    // Start-up: settings folder, splash window, UI fonts, the hidden main frame and the
    // font thread. Exceptions propagate to the process entry.
    void initialize();
    // The message loop until the frame is destroyed; returns the exit code.
    int run();
    // Waits for the background threads and destroys the frame; may run more than once.
    void shutdown();

    // Ready gate. A page view registers once its page is being created and reports when
    // its page said "ready"; the main window is shown when every registered view is
    // ready, or with an error when the time limit passes first with no page becoming ready
    // meanwhile (pages that come slowly on a busy machine are not taken for stopped ones).
    void registerWebView(KolvaWindowHandle view);
    void onWebViewReady(KolvaWindowHandle view);
    void updateSplashProgress();
    // Shows the frame once; what start-up has to tell (the damaged files of the settings folder
    // in one box, then a notice kept from the last run: noteForNextStart) then comes up.
    void showMainWindow();
    // Tells the user of a file of the settings folder that could not be used (where it went),
    // once per run: before the main window shows, with the start's notices; after, at once in a
    // box. A text told already in this run is not told again.
    void tellDamagedFile(const std::string& text, bool error);
    // A notice the user could not be shown because the program was closing (a title being typed
    // that could not become the node's name): kept in the data folder
    // (notice-at-next-start.txt, UTF-8, notices one a paragraph) and shown once, in a box, when
    // the main window shows at the next start (shortened when long, KolvaAppSettings.h). A
    // failure to keep it goes to the debug output.
    void noteForNextStart(const std::string& text);
    static std::filesystem::path s_nextStartNoticePath(const std::filesystem::path& dataFolder);
    void setReadyGateTimeLimit(std::chrono::milliseconds limit) { m_readyGateTimeLimit = limit; }

    // A later start asked this instance to come forward.
    void activate();

    bool isOffUiThread() const;
    // The session's notification sink: the same answers, for the open vault's session.
    bool isOffUiThread() override { return std::as_const(*this).isOffUiThread(); }
    void requestDispatch(IKolvaNotificationSubject*) override { requestDispatch(); }
    // Asks the UI thread to dispatch pending session notifications (posts only; nothing
    // before the frame exists).
    void requestDispatch();
    // Posts a message to the UI thread itself (not to a window); false when the
    // application object is being destroyed.
    bool postThreadMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam lParam = {});

    // Progress windows of background jobs (through the frame; 0 and nothing without one).
    uint64_t beginProgressModal(const std::string& title, const std::string& text, KolvaWindowHandle owner);
    void endProgressModal(uint64_t token);
    // The about dialog, answering the window that has the keyboard focus; a failure is
    // shown in a message box.
    void showAboutModal();

    // ---- Modal dialogs (KolvaAppModals.cpp). UI thread. Each opens its kind through the
    // frame; a failure is shown in a message box, after the kind's cancel message (where
    // it has one) went to the notify window. Nothing without a frame. ----
    void showRegisterWordModal(uint32_t nodeIndex, KolvaWindowHandle notify, const std::string& initialWord);
    // The word dialog for the current node of the pane whose editor this is; nothing for
    // an editor of no pane.
    void showRegisterWordModalFromEditor(KolvaEditorView* editor, const std::string& word);
    void showChooseLinkedUniverseModal(uint32_t contextIndex, uint32_t linkedUniverseRoot, uint32_t position,
                                       KolvaWindowHandle notify);
    void showChooseGraphAliasTargetModal(uint32_t settingIndex, uint32_t aliasParent, uint32_t position,
                                         KolvaWindowHandle notify, uint32_t aliasIndex);
    void showChoosePublishedRevisionModal(uint32_t publishedIndex, uint32_t position, KolvaWindowHandle notify,
                                          uint32_t publishedRevisionIndex);
    // Gathers the vault's current settings first; needs an open vault.
    void showEditorSettingsModal(KolvaWindowHandle notify);
    // Only for a work ("作品設定は作品エンティティで開いてください。"); needs an open vault.
    void showWorkSettingsModal(uint32_t nodeIndex, KolvaWindowHandle notify);
    // The confirm dialog; on failure the notify window gets WM_KOLVA_MODAL_CONFIRM_CANCEL
    // with the request's kind (token 0).
    void showConfirmDialog(const KolvaConfirmDialogRequest& request, KolvaWindowHandle notify);
    // The copy options of a revision; the submit turns the dialog into the copy's progress window.
    void showCloneNodeOptionsModal(uint32_t revisionIndex, KolvaWindowHandle notify);
    void showImageCropModal(KolvaWindowHandle notify);
    void showImageCropModalForSource(const GUID& mediaId, KolvaWindowHandle notify);
    // Reloads the editors' dictionaries after a word was registered for the node; nothing
    // while no editor is there to reload.
    void refreshDictionaries(uint32_t nodeIndex);

    // The Markdown export and import options; on a failure the kind's cancel message goes to
    // notify first.
    void showMarkdownExportOptionsModal(bool createTimestampRoot, bool syncFolder, bool skipSyncBackup,
                                        const std::string& previousSyncTargetPath, KolvaWindowHandle notify);
    void showMarkdownImportOptionsModal(KolvaWindowHandle notify);

    // ---- Exports, pickers, settings and appearance (KolvaAppCommands.cpp). UI thread. ----
    // The tree's exports through the sidebar; failures are shown in a message box.
    void exportNodeAsMarkdown(uint32_t nodeIndex);
    void exportNodeAsOpml(uint32_t nodeIndex);
    void exportNodeAsOpmlWithoutBody(uint32_t nodeIndex);
    // The novel, universe and general-outline roots, in that order, each left out when a root
    // before it holds it already (the universe root lies under the novel root), so that a
    // whole export writes every node once; empty without a frame; raises
    // "保管庫が開かれていません。" without a vault.
    std::vector<uint32_t> wholeVaultExportRoots() const;
    // The pickers (through the dialog interface); nothing when the user cancels.
    std::optional<std::filesystem::path> pickFolder(QWidget* owner, const std::filesystem::path& initialFolder);
    std::optional<std::filesystem::path> pickOpenFile(QWidget* owner, const std::filesystem::path& initialFolder,
                                                      const std::vector<KolvaFileFilter>& filters,
                                                      const std::string& title);
    std::optional<std::filesystem::path> pickSaveFile(QWidget* owner, const std::filesystem::path& initialFolder,
                                                      const std::vector<KolvaFileFilter>& filters,
                                                      const std::string& title, const std::string& defaultExtension,
                                                      const std::string& defaultFileName);
    // The frame re-reads the fonts, or the palette, and pushes them to every view.
    void applyEditorFonts();
    void applyTheme();
    // Validates the UI font choice and stores it in the open vault in one bulk (joining the
    // caller's when one is open); the application takes the choice only once that bulk
    // committed (here, or through adoptUiAppearance by a caller with its own bulk).
    // Raises "保管庫が開かれていません。", "UIフォント設定が不正です。", "UIフォントを選択してください。".
    void setUiFont(const std::string& preset, const std::string& family);
    void storeUiFont(const std::string& preset, const std::string& family);
    // The UI font and theme kind the application shows from now on (after their commit).
    void adoptUiAppearance(const std::string& fontPreset, const std::string& fontFamily, KolvaThemeKind themeKind);
    // Writes the consultation keys of settings.json; raises for a provider that is not one.
    void saveConsultationSettings(const KolvaConsultationSettings& settings);

    // True when the key was an application hot key and was acted on.
    bool handleHotKey(int key, bool ctrl, bool shift, bool alt);

    // ---- Navigation and focus (KolvaAppNavigation.cpp). UI thread. ----
    // Failures are shown in a message box; nothing reaches the caller. Without a frame
    // each does nothing.
    // Selects in the side pane when the request came from inside it and the node shows
    // there, else in the main pane.
    void selectNode(uint32_t nodeIndex, QWidget* origin);
    void selectNodeAndFocusTitle(uint32_t nodeIndex, QWidget* origin);
    // Selects in the main pane and gives the focus to the page that shows the node.
    void openNode(uint32_t nodeIndex);
    // Shows the side pane's browser tab and opens the URL there (kept with the node, all
    // ones for none). Unlike the others this raises: a pane that cannot open (no vault, no
    // folder, not a web address) answers the page that asked, on its error line.
    void openPostingSiteBrowser(const std::string& url, uint32_t nodeIndex);
    // The side pane's pages (F1 consultation, F4 metrics); only with a vault open and no
    // modal up.
    void showConsultation();
    void showMetrics();
    void showSearch(const std::string& query);
    void showManuscriptOutput(uint32_t nodeIndex, const std::string& format);
    // The main tree shows its current row and takes the focus; only with a vault open and
    // no modal up.
    void focusOutlineTree();
    // Steps the side pane's tabs; only with a vault open.
    void cycleSideViewTab(int direction, QWidget* focus);
    // The main pane's current node, -1 without a frame or main pane.
    int32_t currentNodeIndex() const;

    // ---- Vaults (KolvaAppVault.cpp). UI thread. ----
    // The open vault; null when none. Sessions live on the UI thread only: a vault opened
    // on a worker reaches installSession through the frame's WM_KOLVA_VAULT_OPENED.
    KolvaWorkspaceSession* session() const { return m_session.get(); }
    // Starts opening the folder as a vault on the open worker (the folder and its vault are
    // made when missing); returns at once. A second open while one runs is refused with a
    // message box.
    void openVault(const std::filesystem::path& vaultFolder);
    // The same right after a swap (a restore's reopen): swappedIn is the copy the swap made
    // from a backup it judged whole, which the open does not judge a second time.
    void openVault(const std::filesystem::path& vaultFolder, std::optional<KolvaTrustedCopy> swappedIn);
    // Closes the open vault (a final commit of anything pending) and returns the frame to
    // the launcher.
    void closeVault();
    // Installs an opened session (closing any other first), registers itself as its
    // notification sink and applies the vault's UI settings.
    void installSession(std::unique_ptr<KolvaWorkspaceSession> session);
    // What to say once the next open has installed its session (a restore's end, or its
    // refusal: an error), and what to say instead when that open sets the restored database
    // aside (its path follows). Taking it back: the frame shows it over the workspace; an open
    // that failed adds it to its error.
    struct NoticeAfterOpen {
        std::string text;
        bool error = false;
        std::string ifSetAside;
    };
    void setNoticeAfterOpen(NoticeAfterOpen notice) { m_noticeAfterOpen = std::move(notice); }
    // Folds into that notice what the repair before the open did: a restored database set
    // aside (the restore failed), a rebuilt backup list.
    void noteOpenRepairs(const KolvaOpenRepairs& repairs);
    NoticeAfterOpen takeNoticeAfterOpen() { return std::exchange(m_noticeAfterOpen, NoticeAfterOpen{}); }
    // The UI font preset, custom family and theme of the open vault (moving the settings
    // older versions kept in settings.json into it once), or the defaults without a vault.
    void applyVaultSettings();
    const std::string& fontPreset() const { return m_fontPreset; }
    // Maintenance of the open vault on the maintenance worker; each raises its refusal
    // ("保管庫が開かれていません。", "保管庫のメンテナンス処理を実行中です。", ...).
    // Compaction and the restores first let the editors save (they are refused with the
    // editor's message when one cannot).
    // Asks first; then checks and repairs the open vault's outline on the maintenance worker
    // while the session holds its notices back.
    void inspectVaultIntegrity();
    void vacuumVault();
    void backupVault();
    void restoreVaultFromBackup(const std::string& dbFile);
    // The restore of a vault that failed to open (the launcher's recovery).
    void restoreVaultFromBackup(const std::filesystem::path& vaultFolder, const std::string& dbFile,
                                bool preserveBroken);
    KolvaBrokenDatabaseSpace checkBrokenDatabasePreservation(const std::filesystem::path& vaultFolder);
    void deleteBackup(const std::string& dbFile);
    std::vector<KolvaBackupEntry> listBackups(const std::filesystem::path& vaultFolder);
    // Whether the open worker or the maintenance worker still runs (a finished one is
    // forgotten first).
    bool isOpeningVault();
    bool isVaultOperationRunning();
    // The worker whose open result the frame is handling now has nothing left to do but
    // return: it is waited for here, so that an open or a restore chosen as soon as the
    // result shows is not refused as still opening.
    void settleOpenWorker(std::thread::id poster);
    // Waits for a running maintenance worker (tests; shut-down).
    void waitForVaultOperation();

    // ---- Editors' save gate. UI thread. ----
    // Asks every open editor to save with the request id; answers come to notify as
    // WM_KOLVA_SAVE_IF_DIRTY_RESULT. Returns how many were asked.
    uint64_t saveEditorsIfDirty(uint64_t requestId, KolvaWindowHandle notify);
    // Runs action once every editor has saved (at once when none was asked); when one
    // cannot save, action is dropped and refused gets the refusal once every asked editor has
    // answered (nothing is still being stored then): the first plain failure, else one answer
    // naming every page that did not answer or holds conflicting text (unanswered / conflict
    // set as any of them; their messages one a line). Its message is never empty. One gate at
    // a time: a second request while one waits is refused with "保存待ちの処理があります。".
    void runAfterEditorsSaved(std::function<void()> action,
                              std::function<void(const KolvaSaveIfDirtyResult&)> refused);
    // A job that takes the vault for writing (an import, a tree job, a backup, compaction, a
    // restore) starts through here: once the editors have saved, the form pages stored what
    // was typed and the titles being typed became their nodes' names (one that cannot drops
    // the start with its reason), so that nothing typed waits behind the job and a quit
    // during it has nothing left to store. A refusal drops the start with the editor's message (a message box), as does a
    // start that fails after the wait; either ends the progress window the job was handed
    // (progressToken: a dialog that became it; 0 for none). A start whose turn comes while the
    // program is closing is dropped silently: nobody is there for the job. Raises what
    // runAfterEditorsSaved raises, and a start's failure when the gate passed at once.
    void runJobAfterEditorsSaved(std::function<void()> start, uint64_t progressToken = 0);
    // Whether an action waits for the editors' answers.
    bool isSaveGatePending() const { return m_saveGate.has_value(); }
    // The desktop's session is ending (its commit-data request): what every view holds of its
    // page's unsaved text and the form pages' copies are stored, and what waits in the journal
    // is committed, while the pages still live and before any signal comes. Never asks the
    // user, never cancels the logout; when a job holds the vault it stores nothing rather than
    // wait (what was typed before the job was stored at its start).
    void commitSessionData();
    // The frame hands every save answer here.
    void onSaveIfDirtyResult(const KolvaSaveIfDirtyResult& result);
    // Who asks the open editors to save: the panes install it once they hold editors; it
    // returns how many editors it asked. Without one, no editor is open and the gate passes.
    void setEditorSaveRequester(std::function<uint64_t(uint64_t requestId, KolvaWindowHandle notify)> requester);

    // settings.json, read once per start (at initialize, or at the first use before it) and
    // shared by every reader; each change is one write of the whole file.
    KolvaSettingsFile& settings();
    // The start-up reopen switch (settings.json "kolva.launcher.openLastVaultOnStartup").
    bool openLastVaultOnStartup() const { return m_openLastVaultOnStartup; }
    // Whether the open whose outcome comes now is the start's reopen of the last vault: true
    // once, for the first outcome after a start that reopens.
    bool takeReopeningAtStart() { return std::exchange(m_reopeningAtStart, false); }
    void setOpenLastVaultOnStartup(bool enabled);
    // A message box owned by the frame, with the product name as caption. While the program
    // closes, a notice (Information) goes to the debug output instead, and during a quit from
    // outside every box does (a question answers No): nobody may be there to dismiss it, and
    // the close must not wait on it.
    KolvaMessageBoxAnswer messageBox(const std::string& text, KolvaMessageBoxStyle style);
    // The same box (OK only) told once the event being delivered is over (s_tellAfterEvent): for
    // what a focus change, an event filter, a timer, a page's message or an outline notice
    // (which may come from any of those) finds. A text already on screen or waiting is not told
    // again.
    void tellAfterEvent(const std::string& text, KolvaMessageBoxStyle style);

    static const std::string& appTitle();
    std::filesystem::path dataFolder() const { return m_dataFolder; }
    KolvaMainFrame* mainFrame() const { return m_mainFrame.get(); }
    KolvaSplashWindow* splashWindow() const { return m_splashWindow.get(); }
    bool mainWindowShown() const { return m_mainWindowShown; }

    // Themes and fonts.
    const KolvaThemePalette* currentThemePalette() const;
    KolvaThemeKind themeKind() const { return m_themeKind; }
    const std::string& resolveFontFamily(const std::string& preset) const;
    std::string pickInstalledUiFont() const;
    void onUiFontsResolved(const KolvaResolvedUiFonts& fonts);
    std::vector<std::string> listFontFamilies() const;
    const QFont& uiFont() const { return m_uiFont; }
    // Moves the font thread's result out (UI thread, when the thread has reported).
    std::optional<KolvaResolvedUiFonts> takeResolvedUiFonts();
    // Closes the font thread's handle once the thread has ended.
    void closeFinishedUiFontThread();

    // Runs job on a new thread; an empty handle when no thread could be made (job is
    // then destroyed unrun). A std::exception leaving the job is swallowed: jobs report
    // their own failures by posting.
    static KolvaThreadHandle startThread(std::function<void()> job);

signals:
    // A hot key was acted on (the side pane and the outline tree take the commands).
    void hotKeyCommand(KolvaHotKeyCommand command);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    KolvaApp();

    void _createUiFont();
    void _startUiFontResolutionThread();
    void _checkReadyGate();
    void _openReadyGate(bool timedOut);
    void _showStartNotices();
    // True (with a debug line) for a box nobody may be there to answer: any box during a quit
    // from outside, a notice while the program closes.
    bool _nobodyToAnswer(const std::string& text, KolvaMessageBoxStyle style) const;
    // The frame while it shows, else none.
    QWidget* _boxOwner() const;
    bool _handleAccelerator(int key, Qt::KeyboardModifiers modifiers);
    void _ensureNoVaultOperation();
    // Switches the frame to the launcher's progress display with the title and text.
    void _showVaultOperationProgress(const std::string& title, const std::string& text);
    // Runs body on the maintenance worker; its end is posted to the frame as
    // WM_KOLVA_OPERATION_DONE (doneText, followed by what body returns when that is not
    // empty) or WM_KOLVA_OPERATION_FAILED.
    void _startVaultOperation(const std::string& title, const std::string& text, const std::string& doneText,
                              std::function<std::string()> body);
    void _startMaintenanceWorker(std::function<void()> body, const char* startFailure);
    void _restoreVaultFromBackup(std::filesystem::path vaultFolder, const std::string& dbFile,
                                 bool preserveBroken, bool vaultIsOpen);

    std::filesystem::path m_dataFolder;
    std::unique_ptr<KolvaSettingsFile> m_settings;
    // Damaged files told at start, one box once the main window shows (error: a copy could not
    // be kept), and every such text told in this run.
    std::string m_startFileNotices;
    bool m_startFileNoticesError = false;
    std::set<std::string> m_toldFileNotices;
    NoticeAfterOpen m_noticeAfterOpen;
    QFont m_uiFont;
    std::string m_uiFontFamily;
    std::string m_minchoFontFamily;
    std::string m_fixedGothicFontFamily;
    std::string m_fixedMinchoFontFamily;
    std::string m_customFontFamily;
    std::mutex m_resolvedUiFontsMutex;
    std::optional<KolvaResolvedUiFonts> m_resolvedUiFonts;
    std::thread::id m_uiThreadId;
    std::string m_fontPreset = "default";
    KolvaThemeKind m_themeKind = KolvaThemeKind::Light;
    KolvaThreadHandle m_uiFontThread;
    std::map<KolvaWindowHandle, bool> m_webViewReady;
    std::unique_ptr<KolvaMainFrame> m_mainFrame;
    // The frame's handle for posts from other threads; 0 while there is no frame.
    std::atomic<KolvaWindowHandle> m_mainFrameHandle{0};
    std::unique_ptr<KolvaSplashWindow> m_splashWindow;
    int64_t m_startCounter = 0;
    bool m_openLastVaultOnStartup = false;
    bool m_reopeningAtStart = false;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    KolvaThreadHandle m_openVaultThread;
    KolvaThreadHandle m_vaultOperationThread;
    // The save gate's waiting action.
    struct SaveGate {
        uint64_t requestId = 0;
        uint64_t awaited = 0;
        std::function<void()> action;
        std::function<void(const KolvaSaveIfDirtyResult&)> refused;
        std::vector<KolvaSaveIfDirtyResult> failures;
    };
    std::optional<SaveGate> m_saveGate;
    std::function<uint64_t(uint64_t, KolvaWindowHandle)> m_editorSaveRequester;
    uint64_t m_saveRequestCounter = 0;
    bool m_mainWindowShown = false;
    bool m_readyGateOpen = false;
    std::chrono::milliseconds m_readyGateTimeLimit{30000};
    QBasicTimer m_readyGateTimer;
    bool m_filterInstalled = false;
};
