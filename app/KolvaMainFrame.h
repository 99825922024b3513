// The program's one top-level window: frameless, with its own caption bar, an invisible
// resize border along its edges, the splitter gap between the workspace panes, and a
// placement remembered in launcher_bounds.json outside any vault.
//
// launcher_bounds.json (UTF-8 JSON, indent 4, replaced atomically):
//   {"bounds": {"x": left, "y": top, "w": width, "h": height}, "isMaximized": bool}
// x, y, w, h are integers of the window's normal (not maximised) rectangle in logical
// pixels of the virtual desktop; isMaximized is whether the window was maximised.
// It is read only at creation, within the size bound of the settings folder's files, where a
// record smaller than 640 x 480 or lying on no screen is ignored. A file that is no such record
// (not JSON, larger than the bound, unreadable, members missing or of another type) is moved
// aside and told like any damaged file of the settings folder (KolvaAppSettings.h); one that
// cannot be moved is not written over.
//
// UI thread only.
#pragma once

#include "KolvaAppSettings.h"
#include "KolvaWindowBase.h"
#include "webview/KolvaModalRecords.h"

#include <QPoint>
#include <QPointer>
#include <QRect>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class KolvaMainCaptionView;
class KolvaLauncerView;
class KolvaModalView;
class KolvaMainView;
class KolvaSideView;
class KolvaSidebarView;
struct KolvaSaveIfDirtyResult;

class KolvaMainFrame : public KolvaWindowBase {
    Q_OBJECT

public:
    // Geometry, in logical pixels.
    static constexpr int kFirstWidth = 1280;
    static constexpr int kFirstHeight = 900;
    static constexpr int kMinimumWidth = 1200;
    static constexpr int kMinimumHeight = 900;
    static constexpr int kResizeBorder = 3;
    static constexpr int kCaptionHeight = 36;
    static constexpr int kSidebarWidth = 30;
    static constexpr int kSplitterGap = 3;
    static constexpr int kLeastSidePaneWidth = 500;
    static constexpr int kSplitterDragMargin = 250;

    // Builds the frame and its children, hidden, at the saved launcher placement or the
    // first placement.
    static std::unique_ptr<KolvaMainFrame> createInstance(KolvaApp* app);
    ~KolvaMainFrame() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Writes launcher_bounds.json; throws on failure ("ランチャーのウィンドウ位置が不正です。"
    // for an empty rectangle, the file layer's text for a failed write).
    void saveLauncherPlacement();
    // Pushes the fonts and the colours of the current palette to the children.
    void applyFontSettings();
    void applyTheme();

    void setAllWebViewsReady(bool ready) { m_allWebViewsReady = ready; }
    bool allWebViewsReady() const { return m_allWebViewsReady; }
    KolvaMainCaptionView* captionView() const { return m_captionView.get(); }
    KolvaModalView* modalView() const { return m_modalView.get(); }
    KolvaLauncerView* launcherView() const { return m_launcherView.get(); }
    // The workspace panes (hidden outside the workspace).
    KolvaMainView* mainView() const { return m_mainView.get(); }
    KolvaSideView* sideView() const { return m_sideView.get(); }
    // The tool strip at the workspace's left edge (hidden outside the workspace).
    KolvaSidebarView* sidebarView() const { return m_sidebarView.get(); }
    // Steps the side pane's tab strip in its order (direction -1 or +1); nothing while a
    // modal is up. The focus stays in the main pane when it was there.
    void cycleSideViewTab(int direction, QWidget* focus);
    // While the side pane shows its proofreading page: the node and its ManuscriptsRoot
    // become the page's context (the main pane's new current node, or a node just saved).
    void updateProofreadingContext(uint32_t nodeIndex);

    // Modes. The workspace shows the open vault (launcher hidden); the launcher shows the
    // outcome of an open or a vault job.
    bool isWorkspaceMode() const { return m_workspaceMode; }
    void showWorkspace();
    void showLauncherWithError(const std::string& path, const std::string& text);
    // Tells the launcher, returns to the workspace when a vault is open, and shows the text
    // in a message box.
    void showOperationError(const std::string& text);
    // The launcher's progress display of a vault job (the workspace hidden meanwhile).
    void showVaultOperationProgress(const std::string& title, const std::string& text);
    // Called when the vault closes: back to the launcher, which is told the vault closed.
    void saveWorkspacePlacement();
    // The ready gate's part: shows an open result that arrived before every page was
    // ready; false when there was none.
    bool applyPendingOpenResult();
    // The launcher shows that the last vault is still being opened.
    void showReopenProgress();
    // "Sorvandel", and " - <vault folder name>" with a vault open (also the window title).
    std::string captionText() const;

    // A quit from outside the window (a termination signal, a logout): never refused, never a
    // box. What the views hold of their pages (the editors' copies, the forms' fields, the
    // titles being typed) is stored at once, unless a job holds the vault. Open dialogs, message
    // boxes and menus close as if cancelled (their loops would keep the pages' answers from the
    // views), and so does a dialog of the modal page. Work under way (a vault being opened, a
    // maintenance job, a job's progress window, another operation waiting for the editors) is let
    // finish while its window says the program will close; then the editors save what is newer
    // and the frame closes as the user's close does. A page that stays silent for a moment
    // (KolvaWebViewBase::kQuitAnswerLimitMs), or a save that fails, holds it no longer: what the
    // views hold of their pages is stored and the failure goes to the debug output. A second
    // quit, or a close while this one is under way, joins it silently.
    void requestQuit();
    // Whether a quit or a close is under way (notices are then not shown in boxes).
    bool isClosing() const { return m_closeStage != CloseStage::Idle || m_quitRequested; }
    // Whether a quit from outside is under way: no box is shown at all, no failure refuses it,
    // and nobody may be there to answer a question.
    bool isQuitting() const { return m_quitRequested; }
    // Stores what every page view holds of its page's unsaved text, the titles being typed and
    // the panes' carets (best effort; failures go to the debug output); the first failure, ""
    // when all was stored.
    std::string storePageDrafts();
    // The titles being typed in the panes' strips become their nodes' names; the failures for
    // the user, one a line ("" when all were stored or none was typed).
    std::string storeTitles();
    // Called the moment a quit from outside has stored what the views hold, before any page is
    // asked anything, so a test can look at the vault at exactly that step.
    static void s_setQuitStoredHookForTesting(std::function<void()> hook);
    // What a progress window or the launcher says while a quit waits for its work.
    static constexpr const char* kQuitAfterWorkNotice = "終了の要求を受け付けました。処理が終わると終了します。";
    // Redraws the caption after the open vault changed.
    void refreshCaption();

    // The modal token: the number of the modal now up, 0 for none. Numbers are never
    // reused within the process.
    uint64_t currentModalToken() const { return m_currentModalToken; }
    // Modal openers. Each takes a fresh token, puts the frame's picture behind the modal
    // view, lays the view over the client area (not shown yet: it shows itself once its
    // page has drawn the dialog) and opens the kind; when the open throws, the modal is
    // closed and the token cleared before the exception goes on to the caller.
    void openCloneNodeOptionsModal(uint32_t revisionIndex, KolvaWindowHandle notify);
    void openMarkdownExportOptionsModal(bool createTimestampRoot, bool syncFolder, bool skipSyncBackup,
                                        const std::string& previousSyncTargetPath, KolvaWindowHandle notify);
    void openMarkdownImportOptionsModal(KolvaWindowHandle notify);
    void openConfirmDialog(const KolvaConfirmDialogRequest& request, KolvaWindowHandle notify);
    void openAboutModal(KolvaWindowHandle notify);
    void openRegisterWordModal(uint32_t nodeIndex, KolvaWindowHandle notify, const std::string& initialWord);
    void openChooseLinkedUniverseModal(uint32_t contextIndex, uint32_t linkedUniverseRoot, uint32_t position,
                                       KolvaWindowHandle notify);
    void openChooseGraphAliasTargetModal(uint32_t settingIndex, uint32_t aliasParent, uint32_t position,
                                         KolvaWindowHandle notify, uint32_t aliasIndex);
    void openChoosePublishedRevisionModal(uint32_t publishedIndex, uint32_t position, KolvaWindowHandle notify,
                                          uint32_t publishedRevisionIndex);
    void openEditorSettingsModal(const KolvaEditorSettingsValues& values, KolvaWindowHandle notify);
    void openWorkSettingsModal(uint32_t workIndex, const std::string& workTitle, const KolvaWorkSettings& settings,
                               KolvaWindowHandle notify);
    void openImageCropModal(KolvaWindowHandle notify);
    void openImageCropSourceModal(const GUID& mediaId, KolvaWindowHandle notify);
    // A progress window, shown at once; returns its token. Failures propagate with the
    // token left current.
    uint64_t beginProgressModal(const std::string& title, const std::string& text, KolvaWindowHandle owner);
    // Closes the progress window only while token is the current one, so a job that ends
    // after its window was replaced cannot close the newer one.
    void endProgressModal(uint64_t token);

    // The invisible border along the edges; 0 while maximised.
    int resizeBorderWidth() const;
    // Places the caption and returns the content rectangle below it.
    QRect layoutClient();
    // Lays out the client and, in workspace mode, the sidebar, panes and splitter gap. The
    // side pane keeps its width when the window changes size: the main pane, and with it
    // the editor, takes what the window gains or loses.
    void layoutWorkspace();
    // The main pane's width.
    int splitterPos() const { return m_splitterPos; }

    static std::filesystem::path s_launcherBoundsPath(const std::filesystem::path& dataFolder);
    // The saved launcher rectangle, fitted to the work area of the screen it lies on;
    // nothing when the file is missing or damaged, the rectangle is smaller than 640 x 480,
    // or it lies on no screen. A damaged file is moved aside; what to tell of it goes to
    // notice (when given).
    static std::optional<QRect> s_loadLauncherBounds(const std::filesystem::path& dataFolder,
                                                     KolvaFileNotice* notice = nullptr);
    // A saved rectangle made to fit a work area: no larger than it, then moved inside it, so
    // the caption and its buttons are always on screen.
    static QRect s_fitToWorkArea(const QRect& rect, const QRect& workArea);
    // The placement record as JSON text (indent < 0: compact).
    static std::string s_placementJson(const QRect& normalRect, bool maximized, int indent);
    // The first placement: the work area, at most 1280 x 900, centred in it.
    static QRect s_firstPlacement(const QRect& workArea);
    // The window rectangle after dragging the given edges by delta from start; an edge
    // that would make the window smaller than the minimum stops there, the opposite edge
    // staying where it was.
    static QRect s_resizedRect(const QRect& start, Qt::Edges edges, const QPoint& delta);
    // Which edges of a client area of that size a point lies on, with a border that wide.
    static Qt::Edges s_hitTestBorder(const QPoint& pos, const QSize& clientSize, int border);

    struct WorkspaceGeometry {
        QRect sidebar;
        QRect mainPane;
        QRect sidePane;
        int splitterPos = 0;
    };
    // Sidebar, main pane and side pane in a content rectangle for a splitter position (0
    // or less: not set yet); the side pane keeps at least 500 pixels.
    static WorkspaceGeometry s_workspaceGeometry(const QRect& content, int splitterPos);
    // The splitter position for a drag to client x in a client area that wide.
    static int s_splitterPosForDrag(int x, int clientWidth);
    // The side pane's width when the splitter stands at that position (0 or less: not set
    // yet) in a content area that wide.
    static int s_sidePaneWidth(int contentWidth, int splitterPos);

    // CSS font-family lists for the pages. An unknown preset throws its message.
    static std::string s_cssFontFamilyList(const std::string& family, const std::string& fallback);
    static std::string s_editorCssFontFamily(const std::string& preset, const std::string& family);
    static std::string s_fixedCssFontFamily(const std::string& preset, const std::string& family);
    static std::string s_verticalPreviewCssFontFamily(const std::string& preset, const std::string& family);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    explicit KolvaMainFrame(KolvaApp* app);

    // The close road. Stages: Idle -> (a quit only: WaitingForWork, polled until the work
    // under way has ended) -> Saving (the editors' save gate runs for the close) -> the frame
    // is destroyed; a refused save returns to Idle with its message.
    enum class CloseStage { Idle, WaitingForWork, Saving };
    // The user's close (caption button, window manager): refused while work is under way.
    void _closeRequest();
    // At a quit from outside, before anything else: stores what the views hold of their pages.
    void _storeAtQuit();
    void _storeViewsAtQuit();
    void _continueQuit();
    bool _workUnderWay();
    void _announceQuitAfterWork();
    // The quit waits (WaitingForWork) and looks again after kQuitRetryMs; one look at a time.
    void _waitAndRetryQuit();
    void _saveEditorsThenClose();
    void _closeRefused(const KolvaSaveIfDirtyResult& result);
    // The user's close met pages that did not answer or text that conflicts with another
    // editor's: asks whether to close with what the views hold (stored, the conflicting text
    // beside its node); No leaves the window open.
    void _offerCloseAnyway(const KolvaSaveIfDirtyResult& refusal);
    void _setWorkspaceMode(bool workspace);
    void _updateCaption();
    void _clearPendingOpenResult();
    // The workspace's placement, kept in the open vault ("main-frame.bounds").
    void _storeWorkspacePlacement();
    // The stored workspace placement fitted to its work area, and whether it was maximised;
    // nothing when none is stored, it is damaged or no screen shows it.
    struct StoredPlacement {
        QRect rect;
        bool maximized = false;
    };
    std::optional<StoredPlacement> _readWorkspacePlacement() const;
    void _restoreWorkspacePlacement(const std::optional<StoredPlacement>& placement);
    // The content width the frame will have at that placement (the present one for none).
    int _contentWidthAt(const std::optional<StoredPlacement>& placement) const;
    uint64_t _prepareModal(bool show);
    template <class Open>
    void _openModal(Open&& open);
    void _destroyFrame();
    // Reads the stored splitter position, which belongs to the stored placement's size (a
    // value that is not a number: the splitter in the middle), and the side pane's width
    // it gives there.
    void _readWorkspaceSplitter(const std::optional<StoredPlacement>& placement);
    // Attaches both panes. Every failure is shown and the next step still runs.
    void _attachWorkspaceViews();
    void _closeWorkspaceViews();
    // Each pane's caret as its editor last reported it (see KolvaMainView::storeEditorPosition).
    void _storeEditorPositions();
    void _endResizeAndDrag();
    QRect _splitterGapRect() const;
    void _updateCursor(const QPoint& pos);

    std::unique_ptr<KolvaMainCaptionView> m_captionView;
    std::unique_ptr<KolvaModalView> m_modalView;
    std::unique_ptr<KolvaLauncerView> m_launcherView;
    std::unique_ptr<KolvaMainView> m_mainView;
    std::unique_ptr<KolvaSideView> m_sideView;
    std::unique_ptr<KolvaSidebarView> m_sidebarView;
    // An open result that arrived before every page was ready, applied by the gate.
    bool m_pendingShowWorkspace = false;
    bool m_pendingOpenError = false;
    std::string m_pendingErrorPath;
    std::string m_pendingErrorText;
    // The vault whose workspace closed last, and whether its reopen after a job (a restore)
    // keeps the window's placement instead of reading the stored one.
    std::filesystem::path m_placementVault;
    bool m_keepPlacementAtOpen = false;
    // launcher_bounds.json was found damaged at creation and could not be moved aside: it is
    // not written over until it has been.
    bool m_launcherBoundsStayed = false;
    uint64_t m_currentModalToken = 0;
    uint64_t m_modalTokenCounter = 0;
    QPointer<QWidget> m_focusBeforeDeactivation;
    bool m_workspaceMode = false;
    bool m_splitterDragging = false;
    int m_splitterPos = 0;
    // The side pane's width the layout keeps (0: not set; the position then rules).
    int m_sidePaneWidth = 0;
    bool m_resizing = false;
    Qt::Edges m_resizeEdges;
    QPoint m_resizeStartCursor;
    QRect m_resizeStartRect;
    bool m_allWebViewsReady = false;
    bool m_destroyed = false;
    CloseStage m_closeStage = CloseStage::Idle;
    bool m_quitRequested = false;
    bool m_quitRetryScheduled = false;
    // The progress window (token) or launcher display already told that the program will close.
    uint64_t m_quitNoticeToken = 0;
    bool m_quitNoticeOnLauncher = false;
    // The window's notice line says it, the page that would have gone with its renderer.
    bool m_quitNoticeOnBar = false;
};
