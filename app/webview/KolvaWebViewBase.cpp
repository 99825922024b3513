// The web-view base: the shared profile and scheme handler, the per-view page with its
// navigation rules and bridge, resource serving, page messages and hot keys.
#include "webview/KolvaWebViewBase.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaNoticeBar.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaQuitSignals.h"

#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKnownFolders.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QLocale>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

// The resources of the page build live in the static app library; pull them in. (The
// macro declares its function in the enclosing namespace, so this stays global.)
static void s_initPageResources()
{
    Q_INIT_RESOURCE(pages);
}

namespace {

QByteArray s_readResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

// The one handler of the scheme: hands each request to the live view that owns the
// request's host; a request nobody answers fails.
class KolvaWebSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void add(const std::string& host, KolvaWebViewBase* view)
    {
        auto [it, inserted] = m_views.emplace(host, view);
        if (!inserted)
            throw std::logic_error("web view host is already in use: " + host);
    }
    void remove(const std::string& host, KolvaWebViewBase* view)
    {
        auto it = m_views.find(host);
        if (it != m_views.end() && it->second == view)
            m_views.erase(it);
    }

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        auto it = m_views.find(job->requestUrl().host().toStdString());
        if (it == m_views.end()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        it->second->_serve(job);
    }

private:
    std::map<std::string, KolvaWebViewBase*> m_views;
};

namespace {

KolvaWebSchemeHandler* s_schemeHandler = nullptr;

// Longer than any page's own work takes even on a loaded machine: a page that says nothing
// for this long while its renderer runs has stopped answering.
std::atomic<int64_t> s_silenceLimitMs{30000};

// Two ends of a page's renderer this close together are taken for a page that cannot run.
std::atomic<int64_t> s_repeatedEndWindowMs{KolvaWebViewBase::kRepeatedEndMs};

KolvaWebViewBase::PageRequestHook s_pageRequestHook;

// Tests' view of the pages' messages (UI thread only; see s_setPageMessageHookForTesting).
KolvaWebViewBase::PageMessageHook& s_pageMessageHook()
{
    static KolvaWebViewBase::PageMessageHook hook;
    return hook;
}

// Whether the process has ended: gone from /proc, or a zombie waiting to be reaped.
bool s_processEnded(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // "pid (comm) state …": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

// The object the page reaches as channel.objects.kolvaHost.
class KolvaWebHostObject : public QObject {
    Q_OBJECT

public:
    explicit KolvaWebHostObject(KolvaWebViewBase* view)
        : QObject(view)
        , m_view(view)
    {
    }

public slots:
    void postMessage(const QString& text) { m_view->_receiveFromPage(text); }

signals:
    void message(const QString& text);

private:
    KolvaWebViewBase* m_view;
};

// The page of one view: navigation stays on the view's own origin.
class KolvaWebPage : public QWebEnginePage {
public:
    KolvaWebPage(QWebEngineProfile* profile, KolvaWebViewBase* view)
        : QWebEnginePage(profile, view)
        , m_view(view)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        return m_view->_acceptNavigation(url, static_cast<int>(type), isMainFrame);
    }
    // A link that asks for a new window (target "_blank", or window.open on a click) is
    // a clicked link like any other: the stand-in page hands its address on and goes.
    QWebEnginePage* createWindow(WebWindowType) override;

public:
    KolvaWebViewBase* view() const { return m_view; }

private:
    KolvaWebViewBase* m_view;
};

// Stands for the window a link asked for: it shows nothing, and the first address it is
// sent to goes through the view's rule for clicked links (the user's click is still checked).
class KolvaNewWindowPage : public QWebEnginePage {
public:
    KolvaNewWindowPage(QWebEngineProfile* profile, KolvaWebViewBase* view, QObject* parent)
        : QWebEnginePage(profile, parent)
        , m_view(view)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame || m_done || url.isEmpty() || url.scheme() == QLatin1String("about"))
            return false;
        m_done = true;
        if (!m_view->_isOwnUrl(url))
            m_view->_acceptNavigation(url, QWebEnginePage::NavigationTypeLinkClicked, true);
        deleteLater();
        return false;
    }

private:
    KolvaWebViewBase* m_view;
    bool m_done = false;
};

QWebEnginePage* KolvaWebPage::createWindow(WebWindowType)
{
    return new KolvaNewWindowPage(profile(), m_view, this);
}

KolvaWebViewBase::KolvaWebViewBase(KolvaApp* app, QWidget* parent, std::string host, std::string pageName)
    : KolvaWindowBase(app, parent)
    , m_host(std::move(host))
    , m_pageName(std::move(pageName))
    , m_hostUrl(std::string(kScheme) + "://" + m_host)
{
}

KolvaWebViewBase::~KolvaWebViewBase()
{
    // The derived view is gone already: the page's end is nothing to tell it any more.
    if (m_page)
        m_page->disconnect(this);
    if (s_schemeHandler && m_webView)
        s_schemeHandler->remove(m_host, this);
    // The browser and its page go first, while this object is still whole: the page
    // calls back into it during navigation and messages.
    delete m_webView;
    delete m_page;
}

intptr_t KolvaWebViewBase::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    return 0;
}

void KolvaWebViewBase::s_registerUrlScheme()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::string KolvaWebViewBase::s_chromiumFlagsWithRendererLimit(std::string_view flags)
{
    std::string result(flags);
    if (result.find("--renderer-process-limit") != std::string::npos)
        return result;
    if (!result.empty())
        result += ' ';
    result += "--renderer-process-limit=" + std::to_string(kRendererProcessLimit);
    return result;
}

void KolvaWebViewBase::s_limitRendererProcesses()
{
    // Every own page in a renderer of its own made some twenty processes at start-up, each
    // starting its engine and taking its memory, and the ready gate waited for all of them.
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", s_chromiumFlagsWithRendererLimit(flags ? flags : "").c_str(), 1);
}

void KolvaWebViewBase::s_startEngineInJapanese()
{
    // The engine takes its language from the application's locale when it starts: its own
    // controls (the date inputs and their calendars, number fields) then read and write
    // dates and numbers the Japanese way, as the pages do, whatever the desktop's language.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
}

QWebEngineProfile* KolvaWebViewBase::s_profile()
{
    static QWebEngineProfile* profile = nullptr;
    if (profile)
        return profile;
    s_startEngineInJapanese();
    s_initPageResources();
    profile = new QWebEngineProfile(QStringLiteral("Sorvandel"), QCoreApplication::instance());
    const auto storage = s_xdgDataHome() / "Sorvandel" / "WebView";
    const auto cache = s_xdgCacheHome() / "Sorvandel";
    profile->setPersistentStoragePath(QString::fromStdString(storage.string()));
    profile->setCachePath(QString::fromStdString(cache.string()));
    s_schemeHandler = new KolvaWebSchemeHandler(profile);
    profile->installUrlSchemeHandler(kScheme, s_schemeHandler);
    // Own pages download nothing, unless their view takes the download itself.
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, [](QWebEngineDownloadRequest* download) {
        auto* page = dynamic_cast<KolvaWebPage*>(download->page());
        if (page && page->view()->onDownloadRequested(download))
            return;
        download->cancel();
    });
    return profile;
}

void KolvaWebViewBase::setupWebView()
{
    if (m_webView)
        return;
    s_profile();
    s_schemeHandler->add(m_host, this);

    m_webView = new QWebEngineView(this);
    m_hostObject = new KolvaWebHostObject(this);
    _createPage();
    m_webView->setContextMenuPolicy(Qt::NoContextMenu);

    _watchForKeys(m_webView);
    resizeWebView();
    m_webView->show();

    m_app->registerWebView(handle());
    s_debugOutput("[WebEngine] base=" + m_hostUrl + " runtime=qtwebengine browserVersion=" +
                  std::string(qWebEngineChromiumVersion()) + " fixedFileVersion= fixedExe=");
    m_webView->load(QUrl(QString::fromStdString(m_hostUrl + "/index.html")));
}

void KolvaWebViewBase::_createPage()
{
    KolvaWebPage* const old = m_page;
    m_page = new KolvaWebPage(s_profile(), this);
    QWebEngineSettings* settings = m_page->settings();
    if (old) {
        // The page that takes over keeps what the view set on the one before.
        for (int attribute = QWebEngineSettings::AutoLoadImages; attribute <= QWebEngineSettings::NavigateOnDropEnabled; ++attribute) {
            const auto which = static_cast<QWebEngineSettings::WebAttribute>(attribute);
            settings->setAttribute(which, old->settings()->testAttribute(which));
        }
        m_page->setBackgroundColor(old->backgroundColor());
    } else {
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    }
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                s_debugOutput("[WebEngine] renderer ended: " + m_hostUrl + " status=" + std::to_string(static_cast<int>(status)) +
                              " exit=" + std::to_string(exitCode));
                _onRendererTerminated();
            });
    connect(m_page, &QWebEnginePage::loadFinished, this, &KolvaWebViewBase::_checkBridgeAfterLoad);

    m_channel = new QWebChannel(m_page);
    m_channel->registerObject(QStringLiteral("kolvaHost"), m_hostObject);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    // The bridge goes into this page's own script collection, never the profile's, and
    // checks the origin itself before it defines anything.
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("kolva-bridge"));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    bridge.setSourceCode(_bridgeScriptSource());
    m_page->scripts().insert(bridge);

    m_webView->setPage(m_page);
    if (old) {
        old->disconnect(this);
        old->deleteLater();
    }
}

QString KolvaWebViewBase::_bridgeScriptSource() const
{
    const QByteArray channel = s_readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    const QByteArray bridge = s_readResource(QStringLiteral(":/web/bridge.js"));
    const std::string origin = nlohmann::json(m_hostUrl).dump();
    return QStringLiteral("(function (expectedOrigin) {\n") + QString::fromUtf8(channel) + QStringLiteral("\n") +
           QString::fromUtf8(bridge) + QStringLiteral("\nkolvaInstallBridge(QWebChannel, expectedOrigin);\n})(") +
           QString::fromStdString(origin) + QStringLiteral(");\n");
}

void KolvaWebViewBase::applyTheme(uint32_t rgb)
{
    setBackgroundColor(rgb);
    if (!m_webView)
        return;
    m_page->setBackgroundColor(QColor::fromRgb(rgb & 0xFFFFFFu));
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    _postWebJsonMessage({{"type", "ui:theme"}, {"themeKind", palette ? palette->name : "light"}});
}

void KolvaWebViewBase::resizeWebView()
{
    if (m_webView)
        m_webView->setGeometry(rect());
    if (m_stoppedLabel)
        _placeStoppedLabel();
}

void KolvaWebViewBase::_placeStoppedLabel()
{
    // A strip too low for the whole message (a title, the metadata) stays plainly empty; the
    // notice and the larger pages say it.
    m_stoppedLabel->setGeometry(rect());
    m_stoppedLabel->setVisible(m_stoppedLabel->heightForWidth(width()) <= height());
}

void KolvaWebViewBase::resizeEvent(QResizeEvent* event)
{
    KolvaWindowBase::resizeEvent(event);
    resizeWebView();
}

bool KolvaWebViewBase::postWebMessage(const std::string& text)
{
    if (!m_webView)
        return false;
    emit m_hostObject->message(QString::fromStdString(text));
    return true;
}

bool KolvaWebViewBase::_postWebJsonMessage(const nlohmann::json& payload)
{
    return postWebMessage(toWebMessageString(payload));
}

bool KolvaWebViewBase::postReportedMessage(const std::string& text)
{
    if (!postWebMessage(text))
        return false;
    if (isSignalConnected(QMetaMethod::fromSignal(&KolvaWebViewBase::webMessagePosted)))
        emit webMessagePosted(QString::fromStdString(text));
    return true;
}

bool KolvaWebViewBase::postReportedJson(const nlohmann::json& payload)
{
    return postReportedMessage(toWebMessageString(payload));
}

std::string KolvaWebViewBase::toWebMessageString(const nlohmann::json& payload)
{
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string KolvaWebViewBase::readJsonString(const nlohmann::json& message, const char* key)
{
    if (!message.is_object())
        throw std::runtime_error("invalid launcher message.");
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        throw std::runtime_error("invalid launcher message.");
    return it->get<std::string>();
}

nlohmann::json KolvaWebViewBase::parseJsonText(std::string_view text)
{
    return s_parseJsonText(text);
}

bool KolvaWebViewBase::_isOwnUrl(const QUrl& url) const
{
    return url.scheme() == QLatin1String(kScheme) && url.host().toStdString() == m_host;
}

bool KolvaWebViewBase::_acceptNavigation(const QUrl& url, int navigationType, bool isMainFrame)
{
    if (_isOwnUrl(url)) {
        if (acceptOwnNavigation(url, isMainFrame))
            return true;
        s_debugOutput("[WebEngine] navigation refused: " + url.toDisplayString().left(200).toStdString());
        emit navigationRefused(url);
        return false;
    }
    // A link to the web or to mail that the user clicked (or pressed Return on) opens
    // outside; a script that navigates by itself opens nothing. Nothing else leaves.
    const QString scheme = url.scheme();
    const bool userActed = m_lastUserGesture.isValid() && m_lastUserGesture.elapsed() <= kUserGestureWindowMs;
    if (navigationType == QWebEnginePage::NavigationTypeLinkClicked && userActed &&
        (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")))
        s_dialogs().openExternalUrl(url.toString(QUrl::FullyEncoded).toStdString());
    s_debugOutput("[WebEngine] navigation refused: " + m_hostUrl + " -> " +
                  url.toDisplayString().left(200).toStdString());
    emit navigationRefused(url);
    return false;
}

bool KolvaWebViewBase::acceptOwnNavigation(const QUrl&, bool) const
{
    return true;
}

void KolvaWebViewBase::_receiveFromPage(const QString& text)
{
    m_pageSilence.restart();
    m_knownSilent = false;
    // Only the view's own page may speak to it: a document of any other origin that
    // somehow got the channel is ignored.
    if (!m_page || !_isOwnUrl(m_page->url())) {
        s_debugOutput("[WebEngine] message from a foreign origin ignored: " + m_hostUrl);
        return;
    }
    const std::string utf8 = text.toStdString();
    if (s_pageMessageHook() && s_pageMessageHook()(this, utf8))
        return;
    try {
        onWebMessageReceived(utf8);
    } catch (const std::exception& e) {
        s_debugOutput("\nWEB MESSAGE ERROR!!\n" + std::string(e.what()) + "\n");
    }
    emit webMessageReceived(text);
}

void KolvaWebViewBase::onWebMessageReceived(const std::string& text)
{
    if (m_messageTable) {
        _dispatchByTable(text);
        return;
    }
    s_debugOutput("[漏れ]\n" + text + "\n");
}

void KolvaWebViewBase::setMessageTable(MessageTable table)
{
    m_messageTable = std::make_unique<MessageTable>(std::move(table));
}

void KolvaWebViewBase::_dispatchByTable(const std::string& text)
{
    const MessageTable& table = *m_messageTable;
    try {
        if (table.ready && text == "ready") {
            s_debugOutput("\n" + table.label + " READY!!\n");
            table.ready();
            return;
        }
        const nlohmann::json message = parseJsonText(text);
        const auto type = message.is_object() ? message.find("type") : message.end();
        if (!message.is_object() || type == message.end() || !type->is_string())
            throw std::runtime_error(table.invalidText);
        const auto handler = table.handlers.find(type->get_ref<const std::string&>());
        if (handler == table.handlers.end()) {
            s_debugOutput("[漏れ]\n" + text + "\n");
            return;
        }
        if (handler->second)
            handler->second(message);
    } catch (const std::exception& e) {
        s_debugOutput("\n" + table.label + " MESSAGE ERROR!!\n" + e.what() + "\n");
        _replyFailure(s_withoutForeignText(kOperationFailedText, e));
    }
}

void KolvaWebViewBase::runAfterPageMessage(std::function<void()> action)
{
    QMetaObject::invokeMethod(
        this,
        [this, action = std::move(action)] {
            try {
                action();
            } catch (const std::exception& e) {
                s_debugOutput("\n[" + m_hostUrl + "] failed after a page's message: " + e.what() + "\n");
                if (m_messageTable)
                    _replyFailure(s_withoutForeignText(kOperationFailedText, e));
            }
        },
        Qt::QueuedConnection);
}

void KolvaWebViewBase::_replyFailure(const std::string& what)
{
    const MessageTable& table = *m_messageTable;
    if (table.errorType.empty())
        return;
    try {
        postReportedJson({{"type", table.errorType}, {table.errorMember, table.errorText.empty() ? what : table.errorText}});
    } catch (const std::exception& e) {
        // A failure's text the page cannot be sent (not UTF-8): the debug line is all it gets.
        s_debugOutput("\n" + table.label + " MESSAGE ERROR!!\n" + e.what() + "\n");
    }
}

void KolvaWebViewBase::reportReady()
{
    m_pageReady = true;
    m_endsBeforeReady = 0;
    m_loadsWithoutBridge = 0;
    m_app->onWebViewReady(handle());
    if (m_reloaded) {
        m_reloaded = false;
        KolvaNoticeBar::s_show(m_app->mainFrame(), QString::fromUtf8(kPageReloadedNotice));
    }
}

bool KolvaWebViewBase::isRendererAlive()
{
    if (m_rendererGone)
        return false;
    // The engine hands out no pid before the renderer runs; its end is then reported.
    const qint64 pid = m_page ? m_page->renderProcessPid() : 0;
    return pid <= 0 || !s_processEnded(pid);
}

std::chrono::milliseconds KolvaWebViewBase::s_pageSilenceLimit()
{
    return std::chrono::milliseconds(s_silenceLimitMs.load());
}

void KolvaWebViewBase::s_setPageSilenceLimitForTesting(std::chrono::milliseconds limit)
{
    s_silenceLimitMs.store(limit.count());
}

void KolvaWebViewBase::s_setRepeatedEndWindowForTesting(std::chrono::milliseconds window)
{
    s_repeatedEndWindowMs.store(window.count());
}

void KolvaWebViewBase::s_setPageRequestHookForTesting(PageRequestHook hook)
{
    s_pageRequestHook = std::move(hook);
}

void KolvaWebViewBase::s_setPageMessageHookForTesting(PageMessageHook hook)
{
    s_pageMessageHook() = std::move(hook);
}

void KolvaWebViewBase::watchForAnswers(bool waiting)
{
    if (!waiting) {
        if (m_answerWatch)
            m_answerWatch->stop();
        return;
    }
    if (!m_answerWatch) {
        m_answerWatch = new QTimer(this);
        m_answerWatch->setInterval(kAnswerWatchMs);
        connect(m_answerWatch, &QTimer::timeout, this, &KolvaWebViewBase::_checkAnswers);
    }
    if (m_answerWatch->isActive())
        return;
    m_pageSilence.restart();
    m_answerWatch->start();
}

bool KolvaWebViewBase::ensureRendererAlive()
{
    if (isRendererAlive())
        return true;
    _rendererGone();
    return false;
}

void KolvaWebViewBase::_checkAnswers()
{
    if (!ensureRendererAlive())
        return;
    qint64 limit = s_silenceLimitMs.load();
    if (m_knownSilent)
        limit = std::min<qint64>(kKnownSilentGraceMs, limit);
    // A quit from outside stored what the views hold before it asked: a page gets a moment to
    // send what is newer, and is not waited for beyond it (a session manager's kill follows).
    if (_quitFromOutside())
        limit = std::min<qint64>(kQuitAnswerLimitMs, limit);
    if (m_pageSilence.isValid() && m_pageSilence.elapsed() >= limit) {
        s_debugOutput("[WebEngine] page silent for " + std::to_string(m_pageSilence.elapsed()) + " ms: " + m_hostUrl);
        m_pageSilence.restart();
        m_knownSilent = true;
        onPageSilent();
    }
}

void KolvaWebViewBase::_rendererGone()
{
    if (m_rendererGone)
        return;
    m_rendererGone = true;
    m_pageReady = false;
    if (m_answerWatch)
        m_answerWatch->stop();
    _tellRendererGone();
}

void KolvaWebViewBase::_tellRendererGone()
{
    // A job that holds the vault (an import, a tree job) would hold the UI thread in the view's
    // store until the job ends, and with it a quit's notice and every page: the view hears of
    // the end once the job is done (a quit meanwhile stores the copy as it closes).
    if (KolvaWorkspaceSession* session = m_app ? m_app->session() : nullptr; session && session->isBusy()) {
        m_rendererGoneUntold = true;
        QTimer::singleShot(kAnswerWatchMs, this, &KolvaWebViewBase::_tellRendererGone);
        return;
    }
    m_rendererGoneUntold = false;
    // The view's own handling may show a failure; nothing of it may leave a Qt handler.
    try {
        onRendererGone();
    } catch (const std::exception& e) {
        s_debugOutput("[WebEngine] after the renderer's end: " + m_hostUrl + ": " + e.what());
    }
}

void KolvaWebViewBase::_onRendererTerminated()
{
    _rendererGone();
    if (m_reloadPlanned || m_pageStopped || _quitUnderWay())
        return;
    // A page loaded again that had not announced itself yet never ran in the renderer that
    // ended: the engine placed it in one that went with the first (ended beside it, its end
    // not yet seen) or one that ended as it started. That is no second end of the page, and
    // it is loaded once more, a few times at most.
    const bool ranThere = !m_reloaded;
    const bool endedAgain = ranThere ? m_lastRendererEnd.isValid() && m_lastRendererEnd.elapsed() < s_repeatedEndWindowMs.load()
                                     : ++m_endsBeforeReady >= kEndsBeforeReadyLimit;
    m_lastRendererEnd.start();
    if (endedAgain) {
        _stopPage();
        return;
    }
    m_reloadPlanned = true;
    QTimer::singleShot(kReloadDelayMs, this, &KolvaWebViewBase::_reloadPage);
}

void KolvaWebViewBase::_checkBridgeAfterLoad(bool ok)
{
    if (!ok || m_pageReady || m_pageStopped || m_reloadPlanned || _quitUnderWay())
        return;
    if (m_page->url() != QUrl(QString::fromStdString(m_hostUrl + "/index.html")))
        return;
    // Asked in the page's own world, where the bridge lives; a page that went meanwhile answers
    // nothing (an invalid value) and is left to what replaced it.
    const QPointer<KolvaWebViewBase> self(this);
    const QPointer<QWebEnginePage> page(m_page);
    m_page->runJavaScript(QStringLiteral("!!(window.chrome && window.chrome.webview)"), QWebEngineScript::MainWorld,
                          [self, page](const QVariant& hasBridge) {
                              if (!self || !page || page != self->m_page || !hasBridge.isValid() || hasBridge.toBool())
                                  return;
                              self->_loadAgainForTheBridge();
                          });
}

void KolvaWebViewBase::_loadAgainForTheBridge()
{
    if (m_pageReady || m_pageStopped || m_reloadPlanned || _quitUnderWay())
        return;
    if (++m_loadsWithoutBridge >= kEndsBeforeReadyLimit) {
        _stopPage();
        return;
    }
    s_debugOutput("[WebEngine] the page came without its bridge: loading it again: " + m_hostUrl);
    _createPage();
    m_webView->load(QUrl(QString::fromStdString(m_hostUrl + "/index.html")));
}

bool KolvaWebViewBase::_quitFromOutside() const
{
    const KolvaMainFrame* frame = m_app->mainFrame();
    return frame && frame->isQuitting();
}

bool KolvaWebViewBase::_quitUnderWay() const
{
    // The signal's flag is raised in its handler, before the loop has read the signal.
    const KolvaMainFrame* frame = m_app->mainFrame();
    return KolvaQuitSignals::s_quitRequested() || (frame && frame->isClosing()) || QCoreApplication::closingDown();
}

void KolvaWebViewBase::_reloadPage()
{
    m_reloadPlanned = false;
    if (!m_webView || _quitUnderWay())
        return;
    // The page comes back from what the view stored of it: not before the view has been told.
    if (m_rendererGoneUntold) {
        m_reloadPlanned = true;
        QTimer::singleShot(kAnswerWatchMs, this, &KolvaWebViewBase::_reloadPage);
        return;
    }
    s_debugOutput("[WebEngine] loading the page again: " + m_hostUrl);
    m_rendererGone = false;
    m_reloaded = true;
    try {
        onPageReloading();
    } catch (const std::exception& e) {
        s_debugOutput("[WebEngine] before loading the page again: " + m_hostUrl + ": " + e.what());
    }
    // A page of its own, as at start: the engine's page whose renderer ended does not always
    // get the bridge into the document it loads next.
    _createPage();
    m_webView->load(QUrl(QString::fromStdString(m_hostUrl + "/index.html")));
}

void KolvaWebViewBase::_stopPage()
{
    m_pageStopped = true;
    s_debugOutput("[WebEngine] the page is given up and not loaded again: " + m_hostUrl);
    if (!m_stoppedLabel) {
        m_stoppedLabel = new QLabel(QString::fromUtf8(kPageStoppedText), this);
        m_stoppedLabel->setAlignment(Qt::AlignCenter);
        m_stoppedLabel->setWordWrap(true);
        m_stoppedLabel->setMargin(16);
    }
    if (m_webView)
        m_webView->hide();
    _placeStoppedLabel();
    m_stoppedLabel->raise();
    KolvaNoticeBar::s_show(m_app->mainFrame(), QString::fromUtf8(kPageStoppedText));
    // The start-up gate waits for no page that will not come.
    m_app->onWebViewReady(handle());
}

void KolvaWebViewBase::applyPaletteTheme(uint32_t fallbackRgb)
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    applyTheme(palette ? palette->color(30) : fallbackRgb);
}

void KolvaWebViewBase::showPageReady()
{
    if (m_webView)
        m_webView->show();
    reportReady();
}

std::string KolvaWebViewBase::requestUrlText(QWebEngineUrlRequestJob* job)
{
    return job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
}

void KolvaWebViewBase::_serve(QWebEngineUrlRequestJob* job)
{
    if (s_pageRequestHook)
        s_pageRequestHook(*this, QString::fromStdString(requestUrlText(job)));
    bool answered = false;
    try {
        answered = job->requestMethod() == "GET" && onWebResourceRequested(job);
    } catch (const std::exception& e) {
        s_debugOutput("[WebEngine] resource failed: " + requestUrlText(job) + ": " + e.what());
        answered = false;
    }
    if (!answered)
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

bool KolvaWebViewBase::onWebResourceRequested(QWebEngineUrlRequestJob* job)
{
    const std::string url = requestUrlText(job);
    const QString folder = QStringLiteral(":/web/") + QString::fromStdString(m_pageName);
    if (url == m_hostUrl + "/index.html")
        return respondWithResource(job, folder + QStringLiteral("/index.html"), "text/html; charset=utf-8");
    if (url == m_hostUrl + "/main.js")
        return respondWithResource(job, folder + QStringLiteral("/main.js"), "application/javascript; charset=utf-8");
    if (url == m_hostUrl + "/style.css")
        return respondWithResource(job, folder + QStringLiteral("/style.css"), "text/css; charset=utf-8");
    return false;
}

bool KolvaWebViewBase::respondWithResource(QWebEngineUrlRequestJob* job, const QString& resourcePath,
                                           const QByteArray& contentType)
{
    QFile file(resourcePath);
    if (!file.exists())
        throw std::runtime_error("FindResource failed.");
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("LoadResource failed.");
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        throw std::runtime_error("SizeofResource failed.");
    return respondWithBytes(job, bytes, contentType);
}

bool KolvaWebViewBase::respondWithBytes(QWebEngineUrlRequestJob* job, const QByteArray& bytes,
                                        const QByteArray& contentType)
{
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    // What a view serves may change under the same address (a stored image replaced), so
    // the browser asks again each time.
    job->setAdditionalResponseHeaders({{QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}});
#endif
    // Before Qt 6.6 a scheme handler cannot add response headers at all.
    job->reply(contentType, buffer);
    return true;
}

void KolvaWebViewBase::_watchForKeys(QObject* object)
{
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType())
            _watchForKeys(child);
    }
}

bool KolvaWebViewBase::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ChildAdded: {
        // The browser makes its input widget (the focus proxy) after the page starts.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child && child->isWidgetType())
            _watchForKeys(child);
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
        if (s_takeSideButton(this, event))
            return true;
        if (event->type() == QEvent::MouseButtonRelease)
            m_lastUserGesture.start();
        break;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (onAcceleratorKeyPressed(key))
            return true;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space)
            m_lastUserGesture.start();
        break;
    }
    default:
        break;
    }
    return KolvaWindowBase::eventFilter(watched, event);
}

bool KolvaWebViewBase::s_takeSideButton(KolvaWindowBase* view, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
        return false;
    const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
    if (button != Qt::BackButton && button != Qt::ForwardButton)
        return false;
    // Once per press, on its release, as the browser back and forward commands: the window
    // that holds the view (a pane) decides what they walk; any other window ignores them.
    if (type == QEvent::MouseButtonRelease) {
        if (auto* parent = dynamic_cast<KolvaWindowBase*>(view->parentWidget())) {
            const intptr_t command = button == Qt::BackButton ? APPCOMMAND_BROWSER_BACKWARD : APPCOMMAND_BROWSER_FORWARD;
            parent->postMessage(WM_APPCOMMAND, view->handle(), KolvaMessageParam::fromValue(command | (FAPPCOMMAND_MOUSE << 16)));
        }
    }
    return true;
}

bool KolvaWebViewBase::onAcceleratorKeyPressed(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool alt = modifiers & Qt::AltModifier;
    if (!s_hotKeyCommand(event->key(), ctrl, shift, alt))
        return false;
    const intptr_t bits = (ctrl ? KOLVA_HOTKEY_CTRL : 0) | (shift ? KOLVA_HOTKEY_SHIFT : 0);
    m_app->postThreadMessage(WM_KOLVA_HOTKEY, static_cast<uintptr_t>(event->key()), KolvaMessageParam::fromValue(bits));
    return true;
}

#include "KolvaWebViewBase.moc"
