// Main frame: creation and placement, own resize border and splitter, close handling,
// fonts and theme, and the CSS font lists of the pages.
#include "KolvaMainFrame.h"

#include "KolvaApp.h"
#include "KolvaAppImage.h"
#include "KolvaMainCaptionView.h"
#include "KolvaNoticeBar.h"
#include "KolvaWindowMessages.h"
#include "KolvaVaultMessages.h"
#include "webview/KolvaLauncerView.h"
#include "webview/KolvaModalView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/sidebar/KolvaSidebarView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaDialogs.h"

#include <nlohmann/json.hpp>

#include <utility>

#include <QCloseEvent>
#include <QApplication>
#include <QTimer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <stdexcept>

namespace {

QColor s_rgb(uint32_t rgb)
{
    return QColor::fromRgb(rgb & 0xFFFFFFu);
}

// The program's own native windows (menus, message boxes, pickers) take the application's
// palette: a dark theme gives them its colours, a light one gives back the desktop's.
void s_applyNativePalette(const KolvaThemePalette& theme)
{
    static const QPalette desktop = QApplication::palette();
    if (!theme.isDark) {
        QApplication::setPalette(desktop);
        return;
    }
    QPalette pal(s_rgb(theme.color(26)), s_rgb(theme.color(25)));
    const QColor text = s_rgb(theme.color(23));
    const QColor dimmed = s_rgb(theme.color(24));
    pal.setColor(QPalette::Window, s_rgb(theme.color(25)));
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::Base, s_rgb(theme.color(9)));
    pal.setColor(QPalette::AlternateBase, s_rgb(theme.color(26)));
    pal.setColor(QPalette::Text, s_rgb(theme.color(8)));
    pal.setColor(QPalette::Button, s_rgb(theme.color(26)));
    pal.setColor(QPalette::ButtonText, text);
    pal.setColor(QPalette::BrightText, text);
    pal.setColor(QPalette::Highlight, s_rgb(theme.color(10)));
    pal.setColor(QPalette::HighlightedText, s_rgb(theme.color(8)));
    pal.setColor(QPalette::ToolTipBase, s_rgb(theme.color(25)));
    pal.setColor(QPalette::ToolTipText, text);
    pal.setColor(QPalette::PlaceholderText, dimmed);
    pal.setColor(QPalette::Link, s_rgb(theme.color(15)));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, dimmed);
    QApplication::setPalette(pal);
}

constexpr const char* kBoundsSettingKey = "main-frame.bounds";
constexpr const char* kSplitterSettingKey = "main-frame.splitter.pos";
// How often a quit that met work under way looks again.
constexpr int kQuitRetryMs = 200;
constexpr int kLeastSavedWidth = 640;
constexpr int kLeastSavedHeight = 480;
// Coordinates beyond this are no placement any screen could show.
constexpr int64_t kCoordinateLimit = 1 << 24;

const std::string kGothicProportional = "'BIZ UDPGothic', 'Yu Gothic', 'MS PGothic', 'Noto Sans CJK JP', sans-serif";
const std::string kMinchoProportional = "'BIZ UDPMincho', 'Yu Mincho', 'MS PMincho', 'Noto Serif CJK JP', serif";
const std::string kGothicFixed =
    "'BIZ UDGothic', 'UDEV Gothic 35JPDOC', 'MS Gothic', 'Noto Sans Mono CJK JP', monospace";
const std::string kMinchoFixed = "'BIZ UDMincho', 'Yu Mincho', 'MS Mincho', 'Noto Serif CJK JP', monospace";
const std::string kDefaultEditorBody = "'BIZ UDPGothic', 'Yu Gothic', 'MS PGothic', 'Noto Sans CJK JP', monospace";

QRect s_primaryWorkArea()
{
    if (QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return QRect(0, 0, KolvaMainFrame::kFirstWidth, KolvaMainFrame::kFirstHeight);
}

bool s_liesOnAScreen(const QRect& rect)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* screen) { return screen->availableGeometry().intersects(rect); });
}

// The work area of the screen that shows most of the rectangle; the primary one when none does.
QRect s_workAreaUnder(const QRect& rect)
{
    QRect best;
    int64_t bestArea = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect shared = screen->availableGeometry().intersected(rect);
        const int64_t area = int64_t{shared.width()} * shared.height();
        if (!shared.isEmpty() && area > bestArea) {
            best = screen->availableGeometry();
            bestArea = area;
        }
    }
    return bestArea > 0 ? best : s_primaryWorkArea();
}

// A QRect from the exclusive edges the layout works with (left <= right, top <= bottom).
QRect s_rectFromEdges(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QSize(std::max(right - left, 0), std::max(bottom - top, 0)));
}

} // namespace

KolvaMainFrame::KolvaMainFrame(KolvaApp* app)
    : KolvaWindowBase(app, nullptr, Qt::Window | Qt::FramelessWindowHint)
{
}

KolvaMainFrame::~KolvaMainFrame()
{
    // The quit's hold on the dialogs ends with the window it closed.
    if (m_quitRequested)
        s_endQuitDialogs();
    // Children go first, the caption before the others.
    m_captionView.reset();
    m_modalView.reset();
    m_sidebarView.reset();
    m_sideView.reset();
    m_mainView.reset();
    m_launcherView.reset();
}

std::unique_ptr<KolvaMainFrame> KolvaMainFrame::createInstance(KolvaApp* app)
{
    std::unique_ptr<KolvaMainFrame> frame(new KolvaMainFrame(app));
    frame->setWindowTitle(QString::fromStdString(KolvaApp::appTitle()));
    const QImage& image = s_applicationImage();
    if (!image.isNull())
        frame->setWindowIcon(QIcon(QPixmap::fromImage(image)));
    frame->setMouseTracking(true);
    frame->setBackgroundColor(app->currentThemePalette()->color(5));

    KolvaFileNotice damaged;
    const std::optional<QRect> saved = s_loadLauncherBounds(app->dataFolder(), &damaged);
    frame->m_launcherBoundsStayed = damaged.error;
    app->tellDamagedFile(damaged.text, damaged.error);
    const QRect workArea = saved ? s_workAreaUnder(*saved) : s_primaryWorkArea();
    // The minimum holds for the user's resizing; a screen smaller than it still gets a
    // window that fits.
    frame->setMinimumSize(std::min(kMinimumWidth, std::max(workArea.width(), 1)),
                          std::min(kMinimumHeight, std::max(workArea.height(), 1)));
    frame->setGeometry(saved ? *saved : s_firstPlacement(workArea));

    frame->m_captionView = KolvaMainCaptionView::createInstance(app, frame.get());
    // The modal view lies over the whole client area while a modal is up; its page
    // loads now and holds the start-up gate until it is ready.
    frame->m_modalView = std::make_unique<KolvaModalView>(app, frame.get());
    frame->m_modalView->setClosedHandler([raw = frame.get()](uint64_t token) {
        if (raw->m_currentModalToken == token)
            raw->m_currentModalToken = 0;
    });
    frame->m_modalView->placeOver(frame->rect(), false);
    frame->m_modalView->setupWebView();
    // The launcher fills the area below the caption until a vault is open.
    frame->m_launcherView = KolvaLauncerView::createInstance(app, frame.get());
    // The workspace panes wait hidden until a vault is open.
    frame->m_mainView = KolvaMainView::createInstance(app, frame.get(), frame->rect());
    frame->m_sideView = KolvaSideView::createInstance(app, frame.get(), frame->rect());
    frame->m_mainView->hide();
    frame->m_sideView->hide();
    frame->m_sidebarView = KolvaSidebarView::createInstance(app, frame.get());
    frame->m_sidebarView->hide();
    frame->layoutClient();
    frame->m_modalView->raise();
    return frame;
}

intptr_t KolvaMainFrame::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    switch (message) {
    case WM_KOLVA_VAULT_OPENED: {
        std::unique_ptr<KolvaVaultOpenedPayload> opened = lParam.take<KolvaVaultOpenedPayload>();
        if (!opened || !opened->session)
            return 0;
        m_app->settleOpenWorker(opened->poster);
        m_app->noteOpenRepairs(opened->repairs);
        m_app->installSession(std::move(opened->session));
        if (!m_allWebViewsReady) {
            m_pendingShowWorkspace = true;
            m_pendingOpenError = false;
            return 0;
        }
        showWorkspace();
        return 0;
    }
    case WM_KOLVA_VAULT_OPEN_FAILED: {
        std::string path;
        std::string text;
        if (auto* failed = lParam.payload<KolvaVaultOpenFailedPayload>()) {
            m_app->settleOpenWorker(failed->poster);
            path = failed->vaultFolder.string();
            text = failed->text;
            m_app->noteOpenRepairs(failed->repairs);
        }
        if (text.empty())
            text = kVaultDatabaseInvalidText;
        // A restore that ends in a failed open still says where the replaced database is.
        if (const KolvaApp::NoticeAfterOpen notice = m_app->takeNoticeAfterOpen(); !notice.text.empty())
            text += "\n\n" + notice.text;
        if (!m_allWebViewsReady) {
            m_pendingOpenError = true;
            m_pendingShowWorkspace = false;
            m_pendingErrorPath = path;
            m_pendingErrorText = text;
            return 0;
        }
        showLauncherWithError(path, text);
        return 0;
    }
    case WM_KOLVA_OPERATION_DONE: {
        // The inspection held the session's notices back; they go out now.
        if (wParam == KOLVA_OPERATION_HELD_SESSION && m_app->session())
            m_app->session()->setBusy(false);
        const std::string* text = lParam.payload<std::string>();
        if (m_launcherView)
            m_launcherView->postOperationDone(text ? *text : std::string());
        if (m_app->session())
            _setWorkspaceMode(true);
        // The inspection's report is its result, and a notice must be read: both come in a box.
        if (wParam != KOLVA_OPERATION_PLAIN && text && !text->empty())
            m_app->messageBox(*text, KolvaMessageBoxStyle::Information);
        return 0;
    }
    case WM_KOLVA_OPERATION_FAILED: {
        if (wParam == KOLVA_OPERATION_HELD_SESSION && m_app->session())
            m_app->session()->setBusy(false);
        const std::string* text = lParam.payload<std::string>();
        showOperationError(text ? *text : std::string());
        return 0;
    }
    case WM_KOLVA_REOPEN_VAULT:
        if (auto* reopen = lParam.payload<KolvaVaultReopenPayload>()) {
            m_app->setNoticeAfterOpen({reopen->notice, reopen->refused, reopen->ifSetAside});
            // The vault this window closed for the job comes back in the window as it is.
            m_keepPlacementAtOpen = !m_placementVault.empty() && reopen->vaultFolder == m_placementVault;
            m_app->openVault(reopen->vaultFolder, reopen->swappedIn);
        }
        return 0;
    case WM_KOLVA_RELEASE_VAULT:
        // The editors save first; one that cannot keeps the vault open with its message.
        m_app->runAfterEditorsSaved(
            [this] {
                try {
                    m_app->closeVault();
                } catch (const std::exception& e) {
                    m_app->messageBox(s_failureText("保管庫を閉じられませんでした。", e), KolvaMessageBoxStyle::Error);
                }
            },
            [this](const KolvaSaveIfDirtyResult& refusal) { m_app->messageBox(refusal.message, KolvaMessageBoxStyle::Error); });
        return 0;
    case WM_KOLVA_DISPATCH_NOTIFICATIONS:
        if (KolvaWorkspaceSession* session = m_app->session())
            session->dispatchPendingNotifications();
        return 0;
    case WM_KOLVA_SAVE_IF_DIRTY_RESULT:
        if (auto* result = lParam.payload<KolvaSaveIfDirtyResult>())
            m_app->onSaveIfDirtyResult(*result);
        return 0;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            postMessage(WM_KOLVA_CLOSE_REQUEST);
            return 1;
        case SC_MINIMIZE:
            showMinimized();
            return 0;
        case SC_MAXIMIZE:
            showMaximized();
            return 0;
        case SC_RESTORE:
            showNormal();
            return 0;
        default:
            return 0;
        }
    case WM_COMMAND:
        if (wParam == KOLVA_COMMAND_CLOSE)
            postMessage(WM_KOLVA_CLOSE_REQUEST);
        if (wParam == KOLVA_COMMAND_ABOUT)
            m_app->showAboutModal();
        return 0;
    case WM_KOLVA_RESTORE_FOCUS:
        if (m_focusBeforeDeactivation) {
            m_focusBeforeDeactivation->setFocus(Qt::ActiveWindowFocusReason);
            m_focusBeforeDeactivation = nullptr;
        }
        return 0;
    case WM_KOLVA_CLOSE_REQUEST:
        _closeRequest();
        return 0;
    case WM_KOLVA_UI_FONTS_RESOLVED:
        if (std::optional<KolvaResolvedUiFonts> fonts = m_app->takeResolvedUiFonts())
            m_app->onUiFontsResolved(*fonts);
        m_app->closeFinishedUiFontThread();
        return 0;
    default:
        return 0;
    }
}

void KolvaMainFrame::_closeRequest()
{
    m_app->closeFinishedUiFontThread();
    // A close or a quit already under way takes this one along.
    if (m_destroyed || isClosing())
        return;
    // A vault being opened, a maintenance job or a progress window means work is under
    // way: the program stays, and the user who asked is told so.
    if (_workUnderWay()) {
        s_dialogs().messageBox(this, "処理中のため、終了できません。", KolvaApp::appTitle(),
                               KolvaMessageBoxStyle::Information);
        return;
    }
    _saveEditorsThenClose();
}

void KolvaMainFrame::requestQuit()
{
    if (m_destroyed)
        return;
    const bool underWay = isClosing();
    const bool first = !m_quitRequested;
    m_quitRequested = true;
    if (first) {
        // A dialog's own loop keeps the pages' answers from their views: nobody may be there to
        // answer it, so it goes as if cancelled, and so does one of the modal page.
        s_cancelDialogsForQuit();
        if (m_modalView)
            m_modalView->cancelDialogs();
        _storeAtQuit();
    }
    if (!underWay)
        _continueQuit();
}

namespace {

std::function<void()> s_quitStoredHook;

} // namespace

void KolvaMainFrame::s_setQuitStoredHookForTesting(std::function<void()> hook)
{
    s_quitStoredHook = std::move(hook);
}

void KolvaMainFrame::_storeAtQuit()
{
    _storeViewsAtQuit();
    if (s_quitStoredHook)
        s_quitStoredHook();
}

void KolvaMainFrame::_storeViewsAtQuit()
{
    // What the views hold of their pages goes into the vault before any page is asked
    // anything: a page that hangs, or a session manager's kill a moment later, then loses
    // nothing the views had. The pages are asked afterwards only for what is newer.
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return;
    // A job holding the vault would hold the UI thread here until it ends; what was typed
    // before it started was stored then, and nothing can be typed under its window.
    if (session->isBusy()) {
        s_debugOutput("quit: a job holds the vault; what the views hold is stored once it has ended");
        return;
    }
    if (const std::string failure = storePageDrafts(); !failure.empty())
        s_debugOutput("quit: not everything the views hold was stored at once: " + failure);
}

void KolvaMainFrame::_continueQuit()
{
    m_quitRetryScheduled = false;
    if (m_destroyed || !m_quitRequested || m_closeStage == CloseStage::Saving)
        return;
    m_app->closeFinishedUiFontThread();
    // Another operation waiting for the editors (a compaction about to close the vault) goes
    // first as well: the save gate takes one action at a time.
    if (_workUnderWay() || m_app->isSaveGatePending()) {
        _announceQuitAfterWork();
        _waitAndRetryQuit();
        return;
    }
    _saveEditorsThenClose();
}

void KolvaMainFrame::_waitAndRetryQuit()
{
    m_closeStage = CloseStage::WaitingForWork;
    if (m_quitRetryScheduled)
        return;
    m_quitRetryScheduled = true;
    QTimer::singleShot(kQuitRetryMs, this, [this] { _continueQuit(); });
}

bool KolvaMainFrame::_workUnderWay()
{
    const bool progressOpen = m_modalView && m_modalView->progressToken() != 0;
    return m_app->isOpeningVault() || m_app->isVaultOperationRunning() || progressOpen;
}

void KolvaMainFrame::_announceQuitAfterWork()
{
    // A logout ends the pages' renderers with the program's own signal: a page that is gone
    // shows nothing more, so the window's own notice line says it instead (kept up while the
    // quit waits, as this runs again at every retry).
    const auto sayOverDeadPage = [this](KolvaWebViewBase* page) {
        if (!page || page->isRendererAlive())
            return;
        const QString notice = QString::fromUtf8(kQuitAfterWorkNotice);
        if (!std::exchange(m_quitNoticeOnBar, true))
            KolvaNoticeBar::s_show(this, notice);
        else
            KolvaNoticeBar::s_bar(this)->showText(notice);
    };
    const uint64_t progress = m_modalView ? m_modalView->progressToken() : 0;
    if (progress != 0) {
        if (progress != m_quitNoticeToken)
            m_modalView->setProgressNotice(progress, kQuitAfterWorkNotice);
        m_quitNoticeToken = progress;
        sayOverDeadPage(m_modalView.get());
        return;
    }
    // A vault job shows its progress on the launcher.
    if (m_launcherView && (m_app->isVaultOperationRunning() || m_app->isOpeningVault())) {
        if (!m_quitNoticeOnLauncher)
            m_launcherView->postClosingNotice(kQuitAfterWorkNotice);
        m_quitNoticeOnLauncher = true;
        sayOverDeadPage(m_launcherView.get());
    }
}

void KolvaMainFrame::_saveEditorsThenClose()
{
    // The editors and the form pages save first; one that cannot keeps the program open
    // with its message.
    m_closeStage = CloseStage::Saving;
    try {
        m_app->runAfterEditorsSaved([this] { _destroyFrame(); },
                                    [this](const KolvaSaveIfDirtyResult& refusal) { _closeRefused(refusal); });
    } catch (const std::exception& e) {
        // Another operation waits for the editors. A quit waits for it to pass and tries again.
        if (m_quitRequested) {
            s_debugOutput(std::string("quit: ") + e.what() + " (trying again)");
            _waitAndRetryQuit();
            return;
        }
        m_closeStage = CloseStage::Idle;
        s_dialogs().messageBox(this, s_failureText("ウィンドウを閉じられませんでした。", e), KolvaApp::appTitle(),
                               KolvaMessageBoxStyle::Error);
    }
}

void KolvaMainFrame::_closeRefused(const KolvaSaveIfDirtyResult& refusal)
{
    m_closeStage = CloseStage::Idle;
    // A quit from outside is never refused: a page that no longer answers, text that conflicts
    // with another editor's, or a save that failed leaves what the views hold of the pages
    // stored instead (the conflicting text beside its node), and the quit goes on. The user's
    // own close is asked.
    if (m_quitRequested) {
        // The frame's end stores what the views hold of the pages, as for every quit.
        s_debugOutput("quit: " + refusal.message + " (storing what the views hold of the pages)");
        _destroyFrame();
        return;
    }
    m_quitRequested = false;
    if (refusal.unanswered || refusal.conflict) {
        _offerCloseAnyway(refusal);
        return;
    }
    s_dialogs().messageBox(this, refusal.message, KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
}

void KolvaMainFrame::_offerCloseAnyway(const KolvaSaveIfDirtyResult& refusal)
{
    std::string question = refusal.message + "\n\n";
    if (refusal.unanswered)
        question += "応答しないページの入力内容は、そのページから最後に受け取った内容で保存します。\n";
    if (refusal.conflict)
        question += "競合している編集内容は、元のノードの隣にメモ「（ノード名）の競合した編集内容」として残します。\n";
    question += "このまま閉じますか？（「いいえ」を選ぶとウィンドウは開いたままです）";
    // While the user decides the close is still under way: a quit meanwhile joins it.
    m_closeStage = CloseStage::Saving;
    const KolvaMessageBoxAnswer answer =
        s_dialogs().messageBox(this, question, KolvaApp::appTitle(), KolvaMessageBoxStyle::WarningYesNo);
    m_closeStage = CloseStage::Idle;
    if (m_destroyed)
        return;
    if (answer != KolvaMessageBoxAnswer::Yes && !m_quitRequested)
        return;
    const std::string failure = storePageDrafts();
    if (!failure.empty() && !m_quitRequested) {
        s_dialogs().messageBox(this, "編集中の内容を保存できなかったため、閉じませんでした。\n" + failure, KolvaApp::appTitle(),
                               KolvaMessageBoxStyle::Error);
        return;
    }
    _destroyFrame();
}

std::string KolvaMainFrame::storeTitles()
{
    std::string failures;
    for (KolvaMainView* pane : {m_mainView.get(), static_cast<KolvaMainView*>(m_sideView.get())}) {
        if (!pane)
            continue;
        if (const std::string failure = pane->storeTitle(); !failure.empty())
            failures += (failures.empty() ? "" : "\n") + failure;
    }
    return failures;
}

std::string KolvaMainFrame::storePageDrafts()
{
    std::string first = storeTitles();
    for (KolvaMainView* pane : {m_mainView.get(), static_cast<KolvaMainView*>(m_sideView.get())}) {
        if (!pane)
            continue;
        if (std::string failure = pane->storePageDrafts(); first.empty())
            first = std::move(failure);
    }
    _storeEditorPositions();
    return first;
}

void KolvaMainFrame::_storeEditorPositions()
{
    for (KolvaMainView* pane : {m_mainView.get(), static_cast<KolvaMainView*>(m_sideView.get())}) {
        if (pane)
            pane->storeEditorPosition();
    }
}

// ---- modes ----

void KolvaMainFrame::_setWorkspaceMode(bool workspace)
{
    m_workspaceMode = workspace;
    // The panes take their place before they show, never shown first where they last were.
    if (workspace)
        layoutWorkspace();
    if (m_launcherView)
        m_launcherView->setVisible(!workspace);
    if (m_mainView)
        m_mainView->setVisible(workspace);
    if (m_sideView)
        m_sideView->setVisible(workspace);
    if (m_sidebarView)
        m_sidebarView->setVisible(workspace);
    layoutWorkspace();
    _updateCaption();
}

void KolvaMainFrame::_updateCaption()
{
    setWindowTitle(QString::fromStdString(captionText()));
    if (m_captionView)
        m_captionView->update();
}

std::string KolvaMainFrame::captionText() const
{
    return KolvaMainCaptionView::s_captionText(m_app->session() ? m_app->session()->vaultFolder().string()
                                                                 : std::string());
}

void KolvaMainFrame::refreshCaption()
{
    _updateCaption();
}

bool KolvaMainFrame::applyPendingOpenResult()
{
    if (m_pendingOpenError) {
        // Copies: showing the error clears the pending fields first.
        const std::string path = m_pendingErrorPath;
        const std::string text = m_pendingErrorText;
        showLauncherWithError(path, text);
        return true;
    }
    if (m_pendingShowWorkspace) {
        showWorkspace();
        return true;
    }
    return false;
}

void KolvaMainFrame::showReopenProgress()
{
    if (!m_launcherView)
        return;
    m_launcherView->show();
    m_launcherView->postReopenProgress();
}

void KolvaMainFrame::_clearPendingOpenResult()
{
    m_pendingShowWorkspace = false;
    m_pendingOpenError = false;
    m_pendingErrorPath.clear();
    m_pendingErrorText.clear();
}

void KolvaMainFrame::showWorkspace()
{
    _clearPendingOpenResult();
    try {
        saveLauncherPlacement();
    } catch (const std::exception& e) {
        s_debugOutput(std::string("launcher placement not saved: ") + e.what());
    }
    if (m_launcherView && m_app->session())
        m_launcherView->postOpenOk(m_app->session()->vaultFolder().string());
    // A vault reopened after a job that closed it (a restore) finds the window as the user
    // left it: the placement the restored database holds is an older one, or none. The
    // window's own is stored into the vault instead, for the next start.
    const bool keepPlacement = std::exchange(m_keepPlacementAtOpen, false) && m_app->session() &&
                               m_app->session()->vaultFolder() == m_placementVault;
    m_placementVault.clear();
    // Otherwise the window takes its stored size before the panes show: a page shown at one
    // size and resized at once is drawn shifted and clipped until it has drawn itself again,
    // which takes seconds while the pages are still starting. The stored splitter position
    // belongs to that size too.
    std::optional<StoredPlacement> placement;
    if (keepPlacement) {
        _storeWorkspacePlacement();
    } else {
        placement = _readWorkspacePlacement();
        _restoreWorkspacePlacement(placement);
        _readWorkspaceSplitter(placement);
    }
    _setWorkspaceMode(true);
    _attachWorkspaceViews();
    m_app->showMainWindow();
    if (placement && placement->maximized && isVisible() && !isMaximized())
        showMaximized();
    // A restore's closing word comes over the reopened workspace, once the launcher's
    // progress of the copy has gone.
    // The workspace shows from an open's message or from the last page's "ready": the box
    // opens once that is over.
    if (const KolvaApp::NoticeAfterOpen notice = m_app->takeNoticeAfterOpen(); !notice.text.empty())
        m_app->tellAfterEvent(notice.text, notice.error ? KolvaMessageBoxStyle::Error : KolvaMessageBoxStyle::Information);
}

void KolvaMainFrame::_readWorkspaceSplitter(const std::optional<StoredPlacement>& placement)
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return;
    m_splitterPos = 0;
    try {
        m_splitterPos = std::stoi(session->getSetting(kSplitterSettingKey));
    } catch (const std::exception&) {
        // Not a number: the splitter starts in the middle.
    }
    m_sidePaneWidth = s_sidePaneWidth(_contentWidthAt(placement), m_splitterPos);
}

void KolvaMainFrame::_attachWorkspaceViews()
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session || !m_mainView || !m_sideView)
        return;
    if (m_sideView)
        m_sideView->detachWorkspace();
    m_mainView->detachWorkspace();
    layoutWorkspace();
    // Each failure is told (once the event that showed the workspace is over) and the next step
    // still runs, so the workspace never stays without its panes.
    try {
        m_mainView->attachWorkspace();
    } catch (const std::exception& e) {
        m_app->tellAfterEvent(s_failureText("作業画面を表示できませんでした。", e), KolvaMessageBoxStyle::Error);
    }
    try {
        m_sideView->setContextNode(m_mainView->currentNodeIndex());
        m_sideView->setSourceViewState(m_mainView->viewState());
        m_sideView->attachWorkspace();
    } catch (const std::exception& e) {
        m_app->tellAfterEvent(s_failureText("作業画面を表示できませんでした。", e), KolvaMessageBoxStyle::Error);
    }
    try {
        applyFontSettings();
        applyTheme();
    } catch (const std::exception& e) {
        m_app->tellAfterEvent(s_failureText("表示の設定を適用できませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaMainFrame::_closeWorkspaceViews()
{
    if (m_sideView)
        m_sideView->closeWorkspace();
    if (m_mainView)
        m_mainView->closeWorkspace();
}

void KolvaMainFrame::cycleSideViewTab(int direction, QWidget* focus)
{
    if (m_currentModalToken != 0 || !m_sideView)
        return;
    const bool keepFocus = focus && m_mainView && (focus == m_mainView.get() || m_mainView->isAncestorOf(focus));
    KolvaSideViewHeader* strip = m_sideView->tabStrip();
    if (strip && direction != 0) {
        const auto& order = KolvaSideViewHeader::kTabOrder;
        const auto found = std::find(order.begin(), order.end(), strip->selectedTab());
        const int position = found == order.end() ? 0 : static_cast<int>(found - order.begin());
        const int count = static_cast<int>(order.size());
        const int next = ((position + direction) % count + count) % count;
        strip->selectTab(order[static_cast<size_t>(next)]);
    }
    if (keepFocus && focus)
        focus->setFocus(Qt::OtherFocusReason);
}

void KolvaMainFrame::updateProofreadingContext(uint32_t nodeIndex)
{
    if (m_sideView)
        m_sideView->updateProofreadingContext(nodeIndex);
}

void KolvaMainFrame::showLauncherWithError(const std::string& path, const std::string& text)
{
    _clearPendingOpenResult();
    m_keepPlacementAtOpen = false;
    m_placementVault.clear();
    _setWorkspaceMode(false);
    if (m_launcherView) {
        m_launcherView->postVaultClosed();
        m_launcherView->postOpenError(path, text);
    }
    _closeWorkspaceViews();
    m_app->showMainWindow();
}

void KolvaMainFrame::showOperationError(const std::string& text)
{
    if (m_launcherView)
        m_launcherView->postOperationError(text);
    _setWorkspaceMode(m_app->session() != nullptr);
    m_app->messageBox(text, KolvaMessageBoxStyle::Error);
}

void KolvaMainFrame::showVaultOperationProgress(const std::string& title, const std::string& text)
{
    // The workspace goes away while the vault's files are worked on; the launcher shows
    // the progress.
    m_workspaceMode = false;
    if (m_launcherView) {
        m_launcherView->show();
        m_launcherView->postOperationProgress(title, text);
    }
    layoutWorkspace();
}

void KolvaMainFrame::_storeWorkspacePlacement()
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return;
    try {
        QRect normal = normalGeometry();
        if (normal.isEmpty())
            normal = geometry();
        session->setSetting(kBoundsSettingKey, s_placementJson(normal, isMaximized(), -1));
        // With the size it belongs to: the window may have changed size since the last drag.
        if (m_splitterPos > 0)
            session->setSetting(kSplitterSettingKey, std::to_string(m_splitterPos));
    } catch (const std::exception& e) {
        // A placement that cannot be stored never keeps the vault from closing.
        s_debugOutput(std::string("workspace placement not stored: ") + e.what());
    }
}

std::optional<KolvaMainFrame::StoredPlacement> KolvaMainFrame::_readWorkspacePlacement() const
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return std::nullopt;
    try {
        const std::string text = session->getSetting(kBoundsSettingKey);
        if (text.empty())
            return std::nullopt;
        const nlohmann::json record = s_parseJsonText(text);
        const nlohmann::json bounds = record.is_object() && record.contains("bounds") && record["bounds"].is_object()
                                          ? record["bounds"]
                                          : nlohmann::json::object();
        const QRect rect(bounds.value("x", 0), bounds.value("y", 0), bounds.value("w", 100), bounds.value("h", 100));
        // A stored placement that no screen shows is ignored; the frame stays where it is.
        if (!s_liesOnAScreen(rect))
            return std::nullopt;
        return StoredPlacement{s_fitToWorkArea(rect, s_workAreaUnder(rect)),
                               record.is_object() && record.value("isMaximized", false)};
    } catch (const std::exception& e) {
        // A damaged stored placement is ignored: the workspace still shows.
        s_debugOutput(std::string("stored workspace placement ignored: ") + e.what());
        return std::nullopt;
    }
}

void KolvaMainFrame::_restoreWorkspacePlacement(const std::optional<StoredPlacement>& placement)
{
    if (!placement || !m_app->session())
        return;
    if (isMaximized() || isFullScreen()) {
        // A maximised window keeps its size whatever it is given: the panes would be laid
        // out at the normal size inside it. One that stays maximised keeps its own normal
        // rectangle; one that does not leaves the state first.
        if (placement->maximized)
            return;
        showNormal();
    }
    setGeometry(placement->rect);
    // A window still hidden (the last vault opened at start) is shown maximised at once
    // rather than at its normal size first.
    if (placement->maximized && !isVisible())
        setWindowState(windowState() | Qt::WindowMaximized);
}

int KolvaMainFrame::_contentWidthAt(const std::optional<StoredPlacement>& placement) const
{
    if (!placement)
        return std::max(width() - 2 * resizeBorderWidth(), 0);
    if (placement->maximized)
        return s_workAreaUnder(placement->rect).width();
    return std::max(placement->rect.width() - 2 * kResizeBorder, 0);
}

void KolvaMainFrame::saveWorkspacePlacement()
{
    _clearPendingOpenResult();
    _storeWorkspacePlacement();
    m_keepPlacementAtOpen = false;
    m_placementVault.clear();
    if (KolvaWorkspaceSession* session = m_app->session())
        m_placementVault = session->vaultFolder();
    _setWorkspaceMode(false);
    if (m_launcherView)
        m_launcherView->postVaultClosed();
    _closeWorkspaceViews();
}

uint64_t KolvaMainFrame::_prepareModal(bool show)
{
    m_currentModalToken = ++m_modalTokenCounter;
    m_modalView->setBackgroundBitmap(KolvaModalView::s_captureClientAreaBmp(this));
    m_modalView->placeOver(rect(), show);
    return m_currentModalToken;
}

template <class Open>
void KolvaMainFrame::_openModal(Open&& open)
{
    if (!m_modalView)
        return;
    const uint64_t token = _prepareModal(false);
    try {
        open(token);
    } catch (const std::exception&) {
        m_modalView->close();
        m_currentModalToken = 0;
        throw;
    }
}

void KolvaMainFrame::openCloneNodeOptionsModal(uint32_t revisionIndex, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openCloneNodeOptions(token, revisionIndex, notify); });
}

void KolvaMainFrame::openMarkdownExportOptionsModal(bool createTimestampRoot, bool syncFolder, bool skipSyncBackup,
                                                    const std::string& previousSyncTargetPath,
                                                    KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) {
        m_modalView->openMarkdownExportOptions(token, createTimestampRoot, syncFolder, skipSyncBackup,
                                               previousSyncTargetPath, notify);
    });
}

void KolvaMainFrame::openMarkdownImportOptionsModal(KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openMarkdownImportOptions(token, notify); });
}

void KolvaMainFrame::openConfirmDialog(const KolvaConfirmDialogRequest& request, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openConfirmDialog(token, request, notify); });
}

void KolvaMainFrame::openAboutModal(KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openAbout(token, notify); });
}

void KolvaMainFrame::openRegisterWordModal(uint32_t nodeIndex, KolvaWindowHandle notify, const std::string& initialWord)
{
    _openModal([&](uint64_t token) { m_modalView->openRegisterWord(token, nodeIndex, notify, initialWord); });
}

void KolvaMainFrame::openChooseLinkedUniverseModal(uint32_t contextIndex, uint32_t linkedUniverseRoot,
                                                   uint32_t position, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) {
        m_modalView->openChooseLinkedUniverse(token, contextIndex, linkedUniverseRoot, position, notify);
    });
}

void KolvaMainFrame::openChooseGraphAliasTargetModal(uint32_t settingIndex, uint32_t aliasParent, uint32_t position,
                                                     KolvaWindowHandle notify, uint32_t aliasIndex)
{
    _openModal([&](uint64_t token) {
        m_modalView->openChooseGraphAliasTarget(token, settingIndex, aliasParent, position, notify, aliasIndex);
    });
}

void KolvaMainFrame::openChoosePublishedRevisionModal(uint32_t publishedIndex, uint32_t position,
                                                      KolvaWindowHandle notify, uint32_t publishedRevisionIndex)
{
    _openModal([&](uint64_t token) {
        m_modalView->openChoosePublishedRevision(token, publishedIndex, position, notify, publishedRevisionIndex);
    });
}

void KolvaMainFrame::openEditorSettingsModal(const KolvaEditorSettingsValues& values, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openEditorSettings(token, values, notify); });
}

void KolvaMainFrame::openWorkSettingsModal(uint32_t workIndex, const std::string& workTitle,
                                           const KolvaWorkSettings& settings, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openWorkSettings(token, workIndex, workTitle, settings, notify); });
}

void KolvaMainFrame::openImageCropModal(KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openImageCrop(token, notify); });
}

void KolvaMainFrame::openImageCropSourceModal(const GUID& mediaId, KolvaWindowHandle notify)
{
    _openModal([&](uint64_t token) { m_modalView->openImageCropWithSource(token, mediaId, notify); });
}

uint64_t KolvaMainFrame::beginProgressModal(const std::string& title, const std::string& text,
                                            KolvaWindowHandle owner)
{
    if (!m_modalView)
        return 0;
    const uint64_t token = _prepareModal(true);
    m_modalView->openProgress(token, title, text, owner);
    m_modalView->setFocus(Qt::OtherFocusReason);
    return token;
}

void KolvaMainFrame::endProgressModal(uint64_t token)
{
    if (!m_modalView || token == 0 || token != m_currentModalToken)
        return;
    m_modalView->close();
    m_currentModalToken = 0;
}

void KolvaMainFrame::_destroyFrame()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    _endResizeAndDrag();
    // A quit stores what the views still hold of their pages: a page that did not answer, a
    // save that failed, a renderer that ended while a job held the vault (what was saved or
    // stored already leaves nothing to store). Every close keeps a title being typed; one that
    // cannot be the node's name is told at the next start, nobody being here to read it now.
    // The carets too, as a vault's close stores them: the next start puts them there.
    if (m_quitRequested) {
        storePageDrafts();
    } else {
        storeTitles();
        _storeEditorPositions();
    }
    std::string titles;
    for (KolvaMainView* pane : {m_mainView.get(), static_cast<KolvaMainView*>(m_sideView.get())}) {
        if (pane && !pane->titleNotStored().empty())
            titles += (titles.empty() ? "" : "\n") + pane->titleNotStored();
    }
    if (!titles.empty())
        m_app->noteForNextStart(titles);
    try {
        // Each mode keeps its own placement: the launcher's in its file, the workspace's in
        // the open vault.
        if (m_app->session())
            _storeWorkspacePlacement();
        else
            saveLauncherPlacement();
    } catch (const std::exception& e) {
        // A placement that cannot be saved never keeps the program from closing.
        s_debugOutput(std::string("window placement not saved on exit: ") + e.what());
    } catch (...) {
        s_debugOutput("window placement not saved on exit: unknown failure");
    }
    hide();
    QCoreApplication::exit(0);
}

void KolvaMainFrame::closeEvent(QCloseEvent* event)
{
    // A close from the window manager takes the same road as the caption's close button.
    if (m_destroyed) {
        event->accept();
        return;
    }
    event->ignore();
    postMessage(WM_SYSCOMMAND, SC_CLOSE);
}

std::filesystem::path KolvaMainFrame::s_launcherBoundsPath(const std::filesystem::path& dataFolder)
{
    return dataFolder / "launcher_bounds.json";
}

std::optional<QRect> KolvaMainFrame::s_loadLauncherBounds(const std::filesystem::path& dataFolder,
                                                          KolvaFileNotice* notice)
{
    // The record as saveLauncherPlacement writes it; values it could not have written (a
    // rectangle too small, on no screen) are ignored, but the file is sound.
    const auto isRecord = [](const nlohmann::json& root) {
        if (!root.is_object())
            return false;
        const auto bounds = root.find("bounds");
        if (bounds == root.end() || !bounds->is_object())
            return false;
        for (const char* member : {"x", "y", "w", "h"}) {
            const auto value = bounds->find(member);
            if (value == bounds->end() || !value->is_number_integer())
                return false;
        }
        const auto maximized = root.find("isMaximized");
        return maximized == root.end() || maximized->is_boolean();
    };
    KolvaSettingsFolderJson read = s_readSettingsFolderJson(s_launcherBoundsPath(dataFolder),
                                                            "ウィンドウの位置と大きさの記録（launcher_bounds.json）",
                                                            "ウィンドウを既定の位置と大きさで表示しました。", isRecord);
    if (notice)
        *notice = std::move(read.notice);
    if (!read.value.is_object())
        return std::nullopt;
    const nlohmann::json& bounds = read.value["bounds"];
    const int64_t x = bounds["x"].get<int64_t>();
    const int64_t y = bounds["y"].get<int64_t>();
    const int64_t w = bounds["w"].get<int64_t>();
    const int64_t h = bounds["h"].get<int64_t>();
    if (w < kLeastSavedWidth || h < kLeastSavedHeight)
        return std::nullopt;
    if (std::abs(x) > kCoordinateLimit || std::abs(y) > kCoordinateLimit || w > kCoordinateLimit ||
        h > kCoordinateLimit)
        return std::nullopt;
    const QRect rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    if (!s_liesOnAScreen(rect))
        return std::nullopt;
    return s_fitToWorkArea(rect, s_workAreaUnder(rect));
}

std::string KolvaMainFrame::s_placementJson(const QRect& normalRect, bool maximized, int indent)
{
    nlohmann::json record = {
        {"bounds", {{"x", normalRect.x()}, {"y", normalRect.y()}, {"w", normalRect.width()}, {"h", normalRect.height()}}},
        {"isMaximized", maximized},
    };
    return record.dump(indent);
}

void KolvaMainFrame::saveLauncherPlacement()
{
    QRect normal = normalGeometry();
    if (normal.isEmpty())
        normal = geometry();
    if (normal.width() < 1 || normal.height() < 1)
        throw std::runtime_error("ランチャーのウィンドウ位置が不正です。");
    // A damaged record that could not be kept aside at creation is tried again, never
    // written over.
    if (m_launcherBoundsStayed) {
        KolvaFileNotice damaged;
        s_loadLauncherBounds(m_app->dataFolder(), &damaged);
        if (damaged.error)
            throw std::runtime_error("ウィンドウの位置と大きさの記録（launcher_bounds.json）を別の名前で残せないため、書き換えませんでした。");
        m_launcherBoundsStayed = false;
    }
    const std::string text = s_placementJson(normal, isMaximized(), 4);
    KolvaFile::writeAllSaved(s_launcherBoundsPath(m_app->dataFolder()),
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

QRect KolvaMainFrame::s_firstPlacement(const QRect& workArea)
{
    const int workWidth = std::max(workArea.width(), 1);
    const int workHeight = std::max(workArea.height(), 1);
    const int width = std::min(workWidth, kFirstWidth);
    const int height = std::min(workHeight, kFirstHeight);
    return QRect(workArea.left() + (workWidth - width) / 2, workArea.top() + (workHeight - height) / 2, width, height);
}

QRect KolvaMainFrame::s_fitToWorkArea(const QRect& rect, const QRect& workArea)
{
    const int workWidth = std::max(workArea.width(), 1);
    const int workHeight = std::max(workArea.height(), 1);
    const int width = std::min(rect.width(), workWidth);
    const int height = std::min(rect.height(), workHeight);
    const int left = std::clamp(rect.left(), workArea.left(), workArea.left() + workWidth - width);
    const int top = std::clamp(rect.top(), workArea.top(), workArea.top() + workHeight - height);
    return QRect(left, top, width, height);
}

QRect KolvaMainFrame::s_resizedRect(const QRect& start, Qt::Edges edges, const QPoint& delta)
{
    // Exclusive edges, as the drag moves them.
    int left = start.left();
    int top = start.top();
    int right = start.left() + start.width();
    int bottom = start.top() + start.height();
    if (edges & Qt::LeftEdge)
        left += delta.x();
    if (edges & Qt::RightEdge)
        right += delta.x();
    if (edges & Qt::TopEdge)
        top += delta.y();
    if (edges & Qt::BottomEdge)
        bottom += delta.y();
    if (right - left < kMinimumWidth) {
        if (edges & Qt::LeftEdge)
            left = right - kMinimumWidth;
        else
            right = left + kMinimumWidth;
    }
    if (bottom - top < kMinimumHeight) {
        if (edges & Qt::TopEdge)
            top = bottom - kMinimumHeight;
        else
            bottom = top + kMinimumHeight;
    }
    return s_rectFromEdges(left, top, right, bottom);
}

Qt::Edges KolvaMainFrame::s_hitTestBorder(const QPoint& pos, const QSize& clientSize, int border)
{
    Qt::Edges edges;
    if (border < 1)
        return edges;
    if (pos.x() >= 0 && pos.x() < border)
        edges |= Qt::LeftEdge;
    if (pos.x() >= clientSize.width() - border && pos.x() < clientSize.width())
        edges |= Qt::RightEdge;
    if (pos.y() >= 0 && pos.y() < border)
        edges |= Qt::TopEdge;
    if (pos.y() >= clientSize.height() - border && pos.y() < clientSize.height())
        edges |= Qt::BottomEdge;
    // A point in both side bands of a tiny window counts for the left one, as the
    // corner tests run left first.
    if ((edges & Qt::LeftEdge) && (edges & Qt::RightEdge))
        edges &= ~Qt::Edges(Qt::RightEdge);
    if ((edges & Qt::TopEdge) && (edges & Qt::BottomEdge))
        edges &= ~Qt::Edges(Qt::BottomEdge);
    return edges;
}

KolvaMainFrame::WorkspaceGeometry KolvaMainFrame::s_workspaceGeometry(const QRect& content, int splitterPos)
{
    WorkspaceGeometry geometry;
    const int width = content.width();
    if (splitterPos < 1)
        splitterPos = std::max(width - (kSidebarWidth + kSplitterGap), 0) / 2;
    if (width < splitterPos + kLeastSidePaneWidth)
        splitterPos = std::max(width - kLeastSidePaneWidth, 0);
    geometry.splitterPos = splitterPos;
    geometry.sidebar = QRect(content.left(), content.top(), kSidebarWidth, content.height());
    geometry.mainPane = QRect(content.left() + kSidebarWidth, content.top(), splitterPos, content.height());
    const int sideLeft = content.left() + kSidebarWidth + kSplitterGap + splitterPos;
    geometry.sidePane = s_rectFromEdges(sideLeft, content.top(), std::max(content.left() + width, sideLeft),
                                        content.top() + content.height());
    return geometry;
}

int KolvaMainFrame::s_sidePaneWidth(int contentWidth, int splitterPos)
{
    const QRect content(0, 0, contentWidth, 1);
    return s_workspaceGeometry(content, splitterPos).sidePane.width();
}

int KolvaMainFrame::s_splitterPosForDrag(int x, int clientWidth)
{
    // The lower bound wins in a window too narrow for both.
    return std::max(std::min(x, clientWidth - kSplitterDragMargin), kSplitterDragMargin);
}

int KolvaMainFrame::resizeBorderWidth() const
{
    return isMaximized() ? 0 : kResizeBorder;
}

QRect KolvaMainFrame::layoutClient()
{
    const int b = resizeBorderWidth();
    const int clientWidth = width();
    const int clientHeight = height();
    const int contentLeft = b;
    int contentTop = b;
    const int contentRight = std::max(clientWidth - b, contentLeft);
    const int contentBottom = std::max(clientHeight - b, contentTop);
    if (m_captionView) {
        const int captionLeft = std::min(clientWidth - b, b);
        const int captionTop = std::min(b, clientHeight - b);
        const int captionRight = clientWidth - b;
        const int captionBottom = std::min(captionTop + kCaptionHeight, clientHeight - b);
        m_captionView->setGeometry(s_rectFromEdges(captionLeft, captionTop, captionRight, captionBottom));
        contentTop = std::min(contentTop + kCaptionHeight, contentBottom);
    }
    const QRect content = s_rectFromEdges(contentLeft, contentTop, contentRight, contentBottom);
    if (m_launcherView)
        m_launcherView->setGeometry(content);
    return content;
}

void KolvaMainFrame::layoutWorkspace()
{
    const QRect content = layoutClient();
    // The sidebar and the panes are placed here once the workspace views exist; the
    // splitter position is kept in range for them meanwhile.
    if (!m_workspaceMode)
        return;
    // The main pane takes what the side pane's kept width leaves, down to the least a drag
    // leaves it; in a narrow window the side pane gives way, and the kept width comes back
    // when the window widens again.
    if (m_sidePaneWidth > 0)
        m_splitterPos = std::max(content.width() - (kSidebarWidth + kSplitterGap) - m_sidePaneWidth,
                                 kSplitterDragMargin);
    const WorkspaceGeometry geometry = s_workspaceGeometry(content, m_splitterPos);
    m_splitterPos = geometry.splitterPos;
    if (m_mainView)
        m_mainView->setGeometry(geometry.mainPane);
    if (m_sideView)
        m_sideView->setGeometry(geometry.sidePane);
    if (m_sidebarView)
        m_sidebarView->setGeometry(geometry.sidebar);
}

QRect KolvaMainFrame::_splitterGapRect() const
{
    if (!m_workspaceMode)
        return {};
    const int b = resizeBorderWidth();
    const QRect content = s_rectFromEdges(b, std::min(b + kCaptionHeight, height() - b), width() - b, height() - b);
    const WorkspaceGeometry geometry = s_workspaceGeometry(content, m_splitterPos);
    return QRect(geometry.mainPane.left() + geometry.mainPane.width(), content.top(), kSplitterGap, content.height());
}

void KolvaMainFrame::_updateCursor(const QPoint& pos)
{
    const Qt::Edges edges = s_hitTestBorder(pos, size(), resizeBorderWidth());
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
        setCursor(Qt::SizeFDiagCursor);
    else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge))
        setCursor(Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges & (Qt::TopEdge | Qt::BottomEdge))
        setCursor(Qt::SizeVerCursor);
    else if (_splitterGapRect().contains(pos))
        setCursor(Qt::SizeHorCursor);
    else
        unsetCursor();
}

void KolvaMainFrame::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        KolvaWindowBase::mousePressEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    const Qt::Edges edges = s_hitTestBorder(pos, size(), resizeBorderWidth());
    if (edges && !isMaximized()) {
        // The window manager resizes when it can; otherwise the frame follows the mouse.
        if (windowHandle() && windowHandle()->startSystemResize(edges))
            return;
        m_resizing = true;
        m_resizeEdges = edges;
        m_resizeStartCursor = event->globalPosition().toPoint();
        m_resizeStartRect = geometry();
        return;
    }
    if (_splitterGapRect().contains(pos)) {
        m_splitterDragging = true;
        return;
    }
    KolvaWindowBase::mousePressEvent(event);
}

void KolvaMainFrame::mouseMoveEvent(QMouseEvent* event)
{
    if (m_resizing) {
        setGeometry(s_resizedRect(m_resizeStartRect, m_resizeEdges, event->globalPosition().toPoint() - m_resizeStartCursor));
        return;
    }
    if (m_splitterDragging) {
        m_splitterPos = s_splitterPosForDrag(event->position().toPoint().x(), width());
        m_sidePaneWidth = s_sidePaneWidth(std::max(width() - 2 * resizeBorderWidth(), 0), m_splitterPos);
        layoutWorkspace();
        return;
    }
    _updateCursor(event->position().toPoint());
    KolvaWindowBase::mouseMoveEvent(event);
}

void KolvaMainFrame::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && (m_resizing || m_splitterDragging)) {
        const bool dragged = m_splitterDragging;
        _endResizeAndDrag();
        if (dragged && m_app->session()) {
            try {
                m_app->session()->setSetting(kSplitterSettingKey, std::to_string(m_splitterPos));
            } catch (const std::exception& e) {
                s_debugOutput(std::string("splitter position not stored: ") + e.what());
            }
        }
        return;
    }
    KolvaWindowBase::mouseReleaseEvent(event);
}

void KolvaMainFrame::_endResizeAndDrag()
{
    m_resizing = false;
    m_resizeEdges = {};
    m_splitterDragging = false;
}

bool KolvaMainFrame::event(QEvent* event)
{
    // Losing the mouse (a popup, another window taking it) ends a drag unsaved.
    if (event->type() == QEvent::UngrabMouse || event->type() == QEvent::WindowDeactivate)
        _endResizeAndDrag();
    return KolvaWindowBase::event(event);
}

void KolvaMainFrame::resizeEvent(QResizeEvent* event)
{
    layoutWorkspace();
    if (m_modalView)
        m_modalView->setArea(rect());
    KolvaWindowBase::resizeEvent(event);
}

void KolvaMainFrame::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        layoutWorkspace();
        if (m_captionView)
            m_captionView->update();
    }
    if (event->type() == QEvent::ActivationChange) {
        // Coming back, the focus returns where it was when the frame lost it.
        if (isActiveWindow()) {
            postMessage(WM_KOLVA_RESTORE_FOCUS);
        } else {
            QWidget* focus = QApplication::focusWidget();
            m_focusBeforeDeactivation = focus && isAncestorOf(focus) ? focus : nullptr;
        }
    }
    KolvaWindowBase::changeEvent(event);
}

void KolvaMainFrame::applyFontSettings()
{
    // The fonts are the open vault's settings; with no vault open there is nothing to apply.
    if (!m_app->session())
        return;
    KolvaWorkspaceSession* session = m_app->session();
    const std::string editorPreset = session->editorFontPreset();
    const std::string bodyList = s_editorCssFontFamily(editorPreset, session->getSetting("kolva.editor.fontFamily"));
    const std::string fixedList = s_fixedCssFontFamily(editorPreset, session->getSetting("kolva.editor.fixedFontFamily"));
    const uint32_t editorSize = static_cast<uint32_t>(session->editorFontSizePx());
    const std::string previewList = s_verticalPreviewCssFontFamily(session->verticalPreviewFontPreset(),
                                                                   session->getSetting("kolva.verticalPreview.fontFamily"));
    const uint32_t previewSize = static_cast<uint32_t>(session->verticalPreviewFontSizePx());
    const std::string uiFamily = m_app->resolveFontFamily(m_app->fontPreset());
    if (!uiFamily.empty() && m_captionView && m_captionView->fontFamily() != uiFamily)
        m_captionView->applyFont(uiFamily);
    if (m_mainView)
        m_mainView->applyFonts(bodyList, uiFamily, fixedList, editorSize);
    if (m_sideView) {
        m_sideView->applyFonts(bodyList, uiFamily, fixedList, editorSize);
        if (KolvaVerticalPreviewView* preview = m_sideView->verticalPreviewView()) {
            preview->m_fontFamily = previewList;
            preview->m_fontSizePx = previewSize;
            preview->postFont();
        }
    }
}

void KolvaMainFrame::applyTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    s_applyNativePalette(*palette);
    setBackgroundColor(palette->color(5));
    if (m_captionView)
        m_captionView->applyTheme();
    if (m_mainView)
        m_mainView->applyTheme();
    if (m_sideView)
        m_sideView->applyTheme();
    if (m_modalView)
        m_modalView->applyTheme();
    // The strip makes its icons and colours again from the new palette.
    if (m_sidebarView)
        m_sidebarView->discardDeviceResources();
    update();
}

std::string KolvaMainFrame::s_cssFontFamilyList(const std::string& family, const std::string& fallback)
{
    if (family.empty())
        return fallback;
    std::string list = "'";
    for (char c : family) {
        if (c == '\\' || c == '\'')
            list += '\\';
        list += c;
    }
    list += "', ";
    list += fallback;
    return list;
}

std::string KolvaMainFrame::s_editorCssFontFamily(const std::string& preset, const std::string& family)
{
    if (preset == "custom")
        return s_cssFontFamilyList(family, "serif");
    if (preset == "gothic")
        return kGothicProportional;
    if (preset == "mincho")
        return kMinchoProportional;
    if (preset == "mono-gothic")
        return kGothicFixed;
    if (preset == "mono-mincho")
        return kMinchoFixed;
    if (preset == "default" || preset.empty())
        return kDefaultEditorBody;
    throw std::runtime_error("本文フォント設定が不正です。");
}

std::string KolvaMainFrame::s_fixedCssFontFamily(const std::string& preset, const std::string& family)
{
    if (preset == "custom")
        return s_cssFontFamilyList(family, "monospace");
    if (preset == "gothic" || preset == "mono-gothic" || preset == "default" || preset.empty())
        return kGothicFixed;
    if (preset == "mincho" || preset == "mono-mincho")
        return kMinchoFixed;
    throw std::runtime_error("本文フォント設定が不正です。");
}

std::string KolvaMainFrame::s_verticalPreviewCssFontFamily(const std::string& preset, const std::string& family)
{
    if (preset == "custom")
        return s_cssFontFamilyList(family, "serif");
    if (preset == "gothic")
        return kGothicProportional;
    if (preset == "mincho" || preset == "default" || preset.empty())
        return kMinchoProportional;
    if (preset == "mono-gothic")
        return kGothicFixed;
    if (preset == "mono-mincho")
        return kMinchoFixed;
    throw std::runtime_error("縦書きプレビューフォント設定が不正です。");
}
