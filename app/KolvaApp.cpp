// Application object: start-up, the loop's hot keys and accelerators, the ready gate,
// themes and UI fonts, the thread runner and shut-down.
#include "KolvaApp.h"

#include "KolvaAppSettings.h"
#include "KolvaMainFrame.h"
#include "KolvaSplashWindow.h"
#include "KolvaWindowMessages.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaSettingsFile.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaKnownFolders.h"
#include "platform/KolvaSystemTheme.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSessionManager>
#include <QTimer>
#include <QTimerEvent>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

// The live application object, for posts from other threads: cleared (under the lock)
// before the object dies, so a late post fails instead of reaching freed memory.
std::mutex s_liveAppMutex;
KolvaApp* s_liveApp = nullptr;

const std::string kDefaultUiFamily = kDefaultUiFontFamily;
const std::string kDefaultMinchoFamily = kDefaultMinchoFontFamily;
const std::string kDefaultFixedGothicFamily = kDefaultFixedGothicFontFamily;
const std::string kDefaultFixedMinchoFamily = kDefaultFixedMinchoFontFamily;

const std::string& s_orDefault(const std::string& value, const std::string& fallback)
{
    return value.empty() ? fallback : value;
}

} // namespace

std::optional<KolvaHotKeyCommand> s_hotKeyCommand(int key, bool ctrl, bool shift, bool alt)
{
    if (alt)
        return std::nullopt;
    switch (key) {
    case Qt::Key_F1:
        if (!ctrl && !shift)
            return KolvaHotKeyCommand::ShowConsultation;
        break;
    case Qt::Key_F4:
        if (!ctrl && !shift)
            return KolvaHotKeyCommand::ShowMetrics;
        break;
    case Qt::Key_PageUp:
        if (ctrl && !shift)
            return KolvaHotKeyCommand::PreviousSideTab;
        break;
    case Qt::Key_PageDown:
        if (ctrl && !shift)
            return KolvaHotKeyCommand::NextSideTab;
        break;
    case Qt::Key_E:
        if (ctrl && shift)
            return KolvaHotKeyCommand::FocusOutlineTree;
        break;
    default:
        break;
    }
    return std::nullopt;
}

KolvaApp::KolvaApp()
    : m_uiThreadId(std::this_thread::get_id())
    , m_startCounter(s_queryPerformanceCounter())
{
    std::lock_guard lock(s_liveAppMutex);
    s_liveApp = this;
}

std::unique_ptr<KolvaApp> KolvaApp::create()
{
    return std::unique_ptr<KolvaApp>(new KolvaApp());
}

KolvaApp::~KolvaApp()
{
    {
        std::lock_guard lock(s_liveAppMutex);
        if (s_liveApp == this)
            s_liveApp = nullptr;
    }
    shutdown();
    m_splashWindow.reset();
    m_webViewReady.clear();
}

const std::string& KolvaApp::appTitle()
{
    static const std::string title = "Sorvandel";
    return title;
}

void KolvaApp::initialize()
{
    // Windows come and go (the splash closes before the frame shows); only the frame's
    // own close handling ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    m_dataFolder = s_appDataFolder();
    std::error_code error;
    std::filesystem::create_directories(m_dataFolder, error);
    // Without its folder the program could keep no setting at all: say so at start-up
    // instead of losing every later write.
    if (!std::filesystem::is_directory(m_dataFolder))
        throw std::runtime_error("アプリケーションデータフォルダーを作成できません: " + m_dataFolder.string());

    // settings.json is read once here; every later reader shares this read. A file that cannot
    // be used is moved aside and the defaults apply; the user hears of it once the window shows.
    m_settings = std::make_unique<KolvaSettingsFile>(s_settingsJsonPath(m_dataFolder));
    if (const KolvaFileNotice notice = s_setDamagedSettingsAside(*m_settings); !notice.empty())
        tellDamagedFile(notice.text, notice.error);
    m_openLastVaultOnStartup = s_loadOpenLastVaultOnStartup(*m_settings);
    // The recent list too, whether or not a vault is reopened: a damaged one is set aside and
    // told at this start, not found again by every later reader.
    const KolvaRecentList recent = s_loadRecentList(m_dataFolder, *m_settings);
    if (!recent.notice.empty())
        tellDamagedFile(recent.notice.text, recent.notice.error);
    try {
        s_rememberLastVault(*m_settings, recent.items);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("last vault not kept in the settings: ") + e.what());
    }

    m_splashWindow = KolvaSplashWindow::createInstance(this);

    m_uiFontFamily = pickInstalledUiFont();
    m_minchoFontFamily = kDefaultMinchoFamily;
    m_fixedGothicFontFamily = kDefaultFixedGothicFamily;
    m_fixedMinchoFontFamily = kDefaultFixedMinchoFamily;
    if (m_uiFontFamily.empty())
        m_uiFontFamily = kDefaultUiFamily;
    _createUiFont();

    m_mainFrame = KolvaMainFrame::createInstance(this);
    m_mainFrameHandle = m_mainFrame->handle();
    // The desktop's session is ending: store what the pages hold while they still live; the
    // logout itself goes on (nothing here cancels it), and its signal quits as any other.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { commitSessionData(); });

    if (!m_uiFontThread && m_mainFrame)
        _startUiFontResolutionThread();

    // The last vault opens alongside the pages; the gate then waits for its outcome. One that is
    // gone, or no folder, is tried all the same: the open says why it cannot be, and the launcher
    // shows it.
    if (m_openLastVaultOnStartup && m_mainFrame) {
        if (const std::optional<std::filesystem::path> last = s_firstRecentVault(recent.items)) {
            m_reopeningAtStart = true;
            openVault(*last);
        }
    }

    if (m_readyGateTimeLimit.count() > 0)
        m_readyGateTimer.start(static_cast<int>(m_readyGateTimeLimit.count()), this);
}

int KolvaApp::run()
{
    if (!m_filterInstalled) {
        qApp->installEventFilter(this);
        m_filterInstalled = true;
    }
    // With no page view registered the gate opens as soon as the loop runs.
    QTimer::singleShot(0, this, &KolvaApp::_checkReadyGate);
    const int exitCode = QApplication::exec();
    qApp->removeEventFilter(this);
    m_filterInstalled = false;
    return exitCode;
}

void KolvaApp::shutdown()
{
    if (m_uiFontThread)
        m_uiFontThread.join();
    // A maintenance job moves database files: it ends before anything else goes. The open
    // worker is not waited for; its session, posted to a frame that is gone, closes with
    // the undelivered message.
    if (m_vaultOperationThread)
        m_vaultOperationThread.join();
    if (m_session) {
        // Best effort on the way out: each runs even when the other failed.
        try {
            m_session->rescueUnreferencedMedia();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("unreferenced images not rescued on exit: ") + e.what());
        }
        try {
            m_session->clearTempImages();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("temporary images not cleared on exit: ") + e.what());
        }
    }
    m_readyGateTimer.stop();
    m_mainFrameHandle = 0;
    m_mainFrame.reset();
    m_session.reset();
    m_saveGate.reset();
    m_uiFont = QFont();
}

void KolvaApp::registerWebView(KolvaWindowHandle view)
{
    m_webViewReady[view] = false;
    updateSplashProgress();
}

void KolvaApp::onWebViewReady(KolvaWindowHandle view)
{
    m_webViewReady[view] = true;
    updateSplashProgress();
    // The limit is for pages that stopped coming, not for a busy machine on which they come
    // slowly: it counts from the last page that became ready.
    if (!m_readyGateOpen && m_readyGateTimer.isActive() && m_readyGateTimeLimit.count() > 0)
        m_readyGateTimer.start(static_cast<int>(m_readyGateTimeLimit.count()), this);
    _checkReadyGate();
}

void KolvaApp::updateSplashProgress()
{
    if (!m_splashWindow)
        return;
    size_t ready = 0;
    for (const auto& [view, isReady] : m_webViewReady) {
        if (isReady)
            ++ready;
    }
    m_splashWindow->setProgress(ready, m_webViewReady.size());
}

void KolvaApp::_checkReadyGate()
{
    if (m_readyGateOpen)
        return;
    for (const auto& [view, isReady] : m_webViewReady) {
        if (!isReady)
            return;
    }
    _openReadyGate(false);
}

void KolvaApp::_openReadyGate(bool timedOut)
{
    m_readyGateOpen = true;
    m_readyGateTimer.stop();
    if (m_mainFrame) {
        m_mainFrame->setAllWebViewsReady(true);
        // An open that ended while the pages loaded is shown now; one still running shows
        // its progress on the launcher.
        if (!m_mainFrame->applyPendingOpenResult() && isOpeningVault())
            m_mainFrame->showReopenProgress();
    }
    // With the last vault still opening the window waits for its outcome (unless the
    // pages took too long, when it shows at once).
    if (m_openLastVaultOnStartup && isOpeningVault() && !timedOut)
        return;
    showMainWindow();
    // Opened by the gate's timer or by a page's "ready": told once that is over.
    if (timedOut)
        tellAfterEvent("画面の準備が時間内に完了しませんでした。一部の画面が表示されない場合があります。", KolvaMessageBoxStyle::Error);
}

void KolvaApp::showMainWindow()
{
    if (m_mainWindowShown || !m_mainFrame)
        return;
    if (m_splashWindow) {
        m_splashWindow->hide();
        m_splashWindow.reset();
    }
    m_mainWindowShown = true;
    s_debugOutput("WebView2 Ready!!\n");
    m_mainFrame->show();
    m_mainFrame->raise();
    m_mainFrame->activateWindow();
    // Over the shown window, once the loop runs.
    QTimer::singleShot(0, this, &KolvaApp::_showStartNotices);
}

KolvaSettingsFile& KolvaApp::settings()
{
    if (!m_settings)
        m_settings = std::make_unique<KolvaSettingsFile>(s_settingsJsonPath(m_dataFolder));
    return *m_settings;
}

void KolvaApp::tellDamagedFile(const std::string& text, bool error)
{
    if (text.empty() || !m_toldFileNotices.insert(text).second)
        return;
    s_debugOutput("damaged settings file: " + text);
    // Found while the launcher's page asks for its lists: told once its message is handled.
    if (m_mainWindowShown) {
        tellAfterEvent(text, error ? KolvaMessageBoxStyle::Error : KolvaMessageBoxStyle::Information);
        return;
    }
    if (!m_startFileNotices.empty())
        m_startFileNotices += "\n\n";
    m_startFileNotices += text;
    m_startFileNoticesError = m_startFileNoticesError || error;
}

std::filesystem::path KolvaApp::s_nextStartNoticePath(const std::filesystem::path& dataFolder)
{
    return s_noticeAtNextStartPath(dataFolder);
}

void KolvaApp::noteForNextStart(const std::string& text)
{
    try {
        s_keepNoticeForNextStart(m_dataFolder, text);
    } catch (const std::exception& e) {
        s_debugOutput("notice for the next start not kept: " + std::string(e.what()) + "\n" + text);
    }
}

void KolvaApp::_showStartNotices()
{
    // Every damaged file of this start in one box.
    if (const std::string notices = std::exchange(m_startFileNotices, {}); !notices.empty())
        messageBox(notices, std::exchange(m_startFileNoticesError, false) ? KolvaMessageBoxStyle::Error
                                                                           : KolvaMessageBoxStyle::Information);
    const KolvaFileNotice notice = s_takeNextStartNotice(m_dataFolder);
    if (notice.empty())
        return;
    s_debugOutput("notice of the last run shown\n");
    messageBox(notice.text, notice.error ? KolvaMessageBoxStyle::Error : KolvaMessageBoxStyle::Information);
}

void KolvaApp::activate()
{
    if (!m_mainFrame || !m_mainFrame->isVisible())
        return;
    if (m_mainFrame->isMinimized())
        m_mainFrame->setWindowState(m_mainFrame->windowState() & ~Qt::WindowMinimized);
    m_mainFrame->raise();
    m_mainFrame->activateWindow();
}

bool KolvaApp::isOffUiThread() const
{
    return std::this_thread::get_id() != m_uiThreadId;
}

void KolvaApp::requestDispatch()
{
    if (const KolvaWindowHandle frame = m_mainFrameHandle.load())
        KolvaWindowBase::s_postMessage(frame, WM_KOLVA_DISPATCH_NOTIFICATIONS);
}

bool KolvaApp::postThreadMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam lParam)
{
    std::lock_guard lock(s_liveAppMutex);
    if (s_liveApp != this)
        return false;
    QCoreApplication::postEvent(this, new KolvaMessageEvent(message, wParam, std::move(lParam)));
    return true;
}

uint64_t KolvaApp::beginProgressModal(const std::string& title, const std::string& text, KolvaWindowHandle owner)
{
    return m_mainFrame ? m_mainFrame->beginProgressModal(title, text, owner) : 0;
}

void KolvaApp::endProgressModal(uint64_t token)
{
    if (m_mainFrame)
        m_mainFrame->endProgressModal(token);
}

void KolvaApp::showAboutModal()
{
    if (!m_mainFrame)
        return;
    KolvaWindowHandle notify = 0;
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (auto* window = qobject_cast<KolvaWindowBase*>(w)) {
            notify = window->handle();
            break;
        }
    }
    // Asked for by a hot key in the application's event filter or by the launcher's page.
    try {
        m_mainFrame->openAboutModal(notify);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("ダイアログを開けませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

bool KolvaApp::handleHotKey(int key, bool ctrl, bool shift, bool alt)
{
    const std::optional<KolvaHotKeyCommand> command = s_hotKeyCommand(key, ctrl, shift, alt);
    if (!command)
        return false;
    switch (*command) {
    case KolvaHotKeyCommand::ShowConsultation:
        showConsultation();
        break;
    case KolvaHotKeyCommand::ShowMetrics:
        showMetrics();
        break;
    case KolvaHotKeyCommand::PreviousSideTab:
        cycleSideViewTab(-1, QApplication::focusWidget());
        break;
    case KolvaHotKeyCommand::NextSideTab:
        cycleSideViewTab(+1, QApplication::focusWidget());
        break;
    case KolvaHotKeyCommand::FocusOutlineTree:
        focusOutlineTree();
        break;
    }
    emit hotKeyCommand(*command);
    return true;
}

bool KolvaApp::_handleAccelerator(int key, Qt::KeyboardModifiers modifiers)
{
    // Alt+"?" and Alt+"/" open the about dialog, whichever shift state gives the character.
    if (!(modifiers & Qt::AltModifier) || (modifiers & Qt::ControlModifier))
        return false;
    if (key != Qt::Key_Question && key != Qt::Key_Slash)
        return false;
    if (!m_mainFrame)
        return false;
    KolvaMessageParam none;
    m_mainFrame->handleMessage(WM_COMMAND, KOLVA_COMMAND_ABOUT, none);
    return true;
}

bool KolvaApp::event(QEvent* event)
{
    if (event->type() != KolvaMessageEvent::s_type())
        return QObject::event(event);
    auto* message = static_cast<KolvaMessageEvent*>(event);
    if (message->message() == WM_KOLVA_HOTKEY) {
        const intptr_t bits = message->lParam().value();
        // Senders never set Alt; a message that has it is not a hot key.
        if (!(bits & KOLVA_HOTKEY_ALT))
            handleHotKey(static_cast<int>(message->wParam()), bits & KOLVA_HOTKEY_CTRL, bits & KOLVA_HOTKEY_SHIFT, false);
    }
    return true;
}

bool KolvaApp::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Offered once per widget the key travels through; the first offer (the focus
        // widget) consumes a hot key, so it acts once.
        if (!watched->isWidgetType())
            break;
        // A dialog or menu runs its own loop, where the application keys do not apply.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
            break;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers();
        if (handleHotKey(key->key(), modifiers & Qt::ControlModifier, modifiers & Qt::ShiftModifier,
                         modifiers & Qt::AltModifier)) {
            key->accept();
            return true;
        }
        if (_handleAccelerator(key->key(), modifiers)) {
            key->accept();
            return true;
        }
        break;
    }
    case QEvent::ThemeChange:
    case QEvent::ApplicationPaletteChange:
        if (watched == qApp) {
            KolvaSystemTheme::invalidate();
            if (m_themeKind == KolvaThemeKind::System && m_mainFrame)
                m_mainFrame->applyTheme();
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void KolvaApp::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_readyGateTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_readyGateTimer.stop();
    if (!m_readyGateOpen) {
        s_debugOutput("ready gate: time limit passed before every page view was ready\n");
        _openReadyGate(true);
    }
}

const KolvaThemePalette* KolvaApp::currentThemePalette() const
{
    const bool systemDark = m_themeKind == KolvaThemeKind::System && KolvaSystemTheme::prefersDark();
    return s_themePaletteFor(m_themeKind, systemDark);
}

const std::string& KolvaApp::resolveFontFamily(const std::string& preset) const
{
    if (preset == "custom" && !m_customFontFamily.empty())
        return m_customFontFamily;
    if (preset == "mincho")
        return s_orDefault(m_minchoFontFamily, kDefaultMinchoFamily);
    if (preset == "mono-gothic")
        return s_orDefault(m_fixedGothicFontFamily, kDefaultFixedGothicFamily);
    if (preset == "mono-mincho")
        return s_orDefault(m_fixedMinchoFontFamily, kDefaultFixedMinchoFamily);
    return s_orDefault(m_uiFontFamily, kDefaultUiFamily);
}

std::string KolvaApp::pickInstalledUiFont() const
{
    return s_firstInstalledFamily(s_uiFontCandidates());
}

void KolvaApp::onUiFontsResolved(const KolvaResolvedUiFonts& fonts)
{
    const bool changed = fonts.uiFamily != m_uiFontFamily || fonts.minchoFamily != m_minchoFontFamily ||
                         fonts.fixedGothicFamily != m_fixedGothicFontFamily ||
                         fonts.fixedMinchoFamily != m_fixedMinchoFontFamily;
    m_uiFontFamily = s_orDefault(fonts.uiFamily, kDefaultUiFamily);
    m_minchoFontFamily = s_orDefault(fonts.minchoFamily, kDefaultMinchoFamily);
    m_fixedGothicFontFamily = s_orDefault(fonts.fixedGothicFamily, kDefaultFixedGothicFamily);
    m_fixedMinchoFontFamily = s_orDefault(fonts.fixedMinchoFamily, kDefaultFixedMinchoFamily);
    _createUiFont();
    if (changed && m_mainFrame) {
        m_mainFrame->applyFontSettings();
        m_mainFrame->applyTheme();
    }
}

std::vector<std::string> KolvaApp::listFontFamilies() const
{
    return s_listFontFamilies();
}

std::optional<KolvaResolvedUiFonts> KolvaApp::takeResolvedUiFonts()
{
    std::lock_guard lock(m_resolvedUiFontsMutex);
    std::optional<KolvaResolvedUiFonts> fonts = std::move(m_resolvedUiFonts);
    m_resolvedUiFonts.reset();
    return fonts;
}

void KolvaApp::closeFinishedUiFontThread()
{
    if (m_uiFontThread && m_uiFontThread.isFinished())
        m_uiFontThread.join();
}

void KolvaApp::_createUiFont()
{
    // The desktop's message font with the UI family; Qt's own dialogs and menus use it.
    QFont font = QApplication::font();
    font.setFamilies({QString::fromStdString(m_uiFontFamily), QStringLiteral("Noto Sans CJK JP")});
    m_uiFont = font;
    QApplication::setFont(m_uiFont);
}

void KolvaApp::_startUiFontResolutionThread()
{
    const KolvaWindowHandle frame = m_mainFrame->handle();
    m_uiFontThread = startThread([this, frame] {
        KolvaResolvedUiFonts fonts = s_resolveUiFonts();
        {
            std::lock_guard lock(m_resolvedUiFontsMutex);
            m_resolvedUiFonts = std::move(fonts);
        }
        KolvaWindowBase::s_postMessage(frame, WM_KOLVA_UI_FONTS_RESOLVED);
    });
}

KolvaThreadHandle KolvaApp::startThread(std::function<void()> job)
{
    return s_beginThread([job = std::move(job)]() mutable {
        try {
            job();
        } catch (const std::exception& e) {
            // Jobs post their own failure messages; what still escapes ends the job here.
            s_debugOutput(std::string("background job ended by an exception: ") + e.what());
        }
    });
}
