// The base of every view that shows one of the program's own web pages. Each view has
// a private origin of its own (the secure "sorvandel" scheme with one host per view);
// it serves exactly its page's three files from the program's resources, carries
// messages both ways through window.chrome.webview (a bridge over QWebChannel that
// exists only on the view's own origin), refuses every navigation away from that origin
// (http, https and mailto links open in the system browser after a click), re-posts the
// application's hot keys that the page would swallow, hands the mouse's back and forward
// buttons to the window that holds it (the pane's node history) before the page sees them,
// and enrols in the start-up ready gate. All views share one browser profile; nothing of
// the bridge is profile-wide.
//
// Threads: UI thread only. s_registerUrlScheme must run before QApplication exists.
#pragma once

#include "KolvaWindowBase.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class QKeyEvent;
class QLabel;
class QTimer;
class QWebEngineDownloadRequest;
class QWebChannel;
class QWebEngineProfile;
class QWebEngineUrlRequestJob;
class QWebEngineView;
class KolvaWebHostObject;
class KolvaWebPage;

class KolvaWebViewBase : public KolvaWindowBase {
    Q_OBJECT

public:
    // How a view's page speaks JSON to it: every message an object with a string "type",
    // handed to the handler of its type. A view hands its table to setMessageTable.
    struct MessageTable {
        using Handler = std::function<void(const nlohmann::json& message)>;
        // The view's name in its debug lines ("<label> READY!!", "<label> MESSAGE ERROR!!").
        std::string label{};
        // What a message that is not an object with a string "type" fails with.
        std::string invalidText = "invalid launcher message.";
        // The reply to a failed message: {"type": errorType, errorMember: errorText, or the
        // failure's own text when errorText is empty}. No reply when errorType is empty.
        std::string errorType{};
        std::string errorMember = "text";
        std::string errorText{};
        // Runs on the plain text "ready", for a page that announces itself that way.
        std::function<void()> ready{};
        // One handler a type; a type with an empty handler is ignored, a type with no entry
        // is written to the debugger as unhandled.
        std::map<std::string, Handler> handlers{};
    };

    // The scheme of every own page; registered as secure before the application starts.
    static constexpr const char* kScheme = "sorvandel";

    // host: this view's own host name (unique among live views); pageName: the folder of
    // its page in the resources (":/web/<pageName>/index.html", "main.js", "style.css").
    KolvaWebViewBase(KolvaApp* app, QWidget* parent, std::string host, std::string pageName);
    ~KolvaWebViewBase() override;

    // The base handles no window message of its own.
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Registers the scheme; call once in main() before QApplication. Later calls do nothing.
    static void s_registerUrlScheme();
    // How many renderer processes the browser engine may start before it puts further pages
    // into ones it has (kept apart by profile: a page never shares a process with a page of
    // another profile, so the posting-site browser's outside pages never share one with an
    // own page that has the bridge).
    static constexpr int kRendererProcessLimit = 2;
    // The engine's switches with the renderer limit added after the given ones; a limit the
    // user already gives is kept as it is.
    static std::string s_chromiumFlagsWithRendererLimit(std::string_view flags);
    // Puts s_chromiumFlagsWithRendererLimit of QTWEBENGINE_CHROMIUM_FLAGS back into the
    // environment; call before the engine starts (before QApplication).
    static void s_limitRendererProcesses();
    // The engine starts in Japanese (see the definition); before its first profile.
    static void s_startEngineInJapanese();
    // The one browser profile of the program's own pages (persistent storage under
    // $XDG_DATA_HOME/Sorvandel/WebView, cache under $XDG_CACHE_HOME/Sorvandel).
    static QWebEngineProfile* s_profile();

    // Creates the browser, installs the bridge, enrols in the ready gate and loads
    // index.html. Once per view, after the window exists.
    void setupWebView();

    // Window background to the theme colour (0xRRGGBB); with a page, posts
    // {"type":"ui:theme","themeKind":<current palette's name>}.
    void applyTheme(uint32_t rgb);
    // Keeps the browser over the whole window.
    void resizeWebView();

    // "sorvandel://<host>": the origin every page URL starts with.
    const std::string& hostUrl() const { return m_hostUrl; }
    const std::string& host() const { return m_host; }
    // The browser, null before setupWebView. Posts do nothing while it is null.
    QWebEngineView* webView() const { return m_webView; }
    // Whether the page has announced itself and the view reported it ready (false again
    // once its renderer has gone, until the page loaded again has announced itself).
    bool isPageReady() const { return m_pageReady; }

    // A page whose renderer ends while the program runs is loaded again after
    // kReloadDelayMs (the engine starts a renderer for it): it connects anew, the view
    // sends it what it sends at start, and once it is ready the main window says so
    // (kPageReloadedNotice). Never while a quit or a close is under way: a logout ends the
    // renderers beside the program, and the engine may report that before the quit's own
    // signal is read, which the delay leaves time for. A renderer that ends again within
    // kRepeatedEndMs of the last end is not followed: the page stays empty with
    // kPageStoppedText, and the main window says so once. A renderer that ends before the
    // page loaded again has announced itself is not the page's: it is loaded once more,
    // until it has been loaded kEndsBeforeReadyLimit times without announcing itself.
    static constexpr int kReloadDelayMs = 500;
    static constexpr int kRepeatedEndMs = 10000;
    static constexpr int kEndsBeforeReadyLimit = 3;
    // A page that finished loading without its bridge (the engine now and then leaves a page's
    // own scripts out of a document, mostly one placed in a renderer other pages already use)
    // could never announce itself: it is loaded again in a page of its own, and after
    // kEndsBeforeReadyLimit such loads given up as a stopped page is, so the start-up gate never
    // waits for it.
    static constexpr const char* kPageReloadedNotice =
        "ページの表示処理が停止したため、ページを読み込み直しました。";
    static constexpr const char* kPageStoppedText =
        "ページの表示処理が続けて停止したため、読み込み直しを中止しました。Sorvandelを起動し直してください。";
    // Whether the page was given up that way.
    bool isPageStopped() const { return m_pageStopped; }

    // Whether the page's renderer process still runs: false once the engine reported it gone
    // or its process has ended (a logout's signal ends it beside the program, before the
    // engine may have noticed). A page whose renderer has not started yet counts as running.
    bool isRendererAlive();
    // How long a page whose renderer runs may stay silent while its view waits for an answer
    // before the view stops waiting for it. A busy page is only slow: the limit is for one
    // that has stopped answering.
    static std::chrono::milliseconds s_pageSilenceLimit();
    static void s_setPageSilenceLimitForTesting(std::chrono::milliseconds limit);
    // kRepeatedEndMs, for tests whose busy machine reloads a page slower than that.
    static void s_setRepeatedEndWindowForTesting(std::chrono::milliseconds window);
    // Whether the view will load its page again (a renderer's end was followed, the delay runs).
    bool isReloadPlanned() const { return m_reloadPlanned; }
    // Called on the UI thread when a page asks its view for one of its files (url), before the
    // view answers. While its script is still being asked for, the page has run nothing in the
    // renderer it was given: a test can end that renderer at exactly this step.
    using PageRequestHook = std::function<void(KolvaWebViewBase& view, const QString& url)>;
    static void s_setPageRequestHookForTesting(PageRequestHook hook);
    // For tests: sees each message of a view's own page before the view does; a message it
    // answers true for goes no further. A test marks a moment with it: the bridge keeps the
    // page's messages in order, so once a marker the page posted has come here, everything the
    // page posted before it has been handled. Null (the default): every message goes on.
    using PageMessageHook = std::function<bool(KolvaWebViewBase* view, const std::string& text)>;
    static void s_setPageMessageHookForTesting(PageMessageHook hook);

    // For the event filter of a view's browser widgets: true for a press or release of the
    // mouse's back or forward button, which the browser must not see (the side buttons walk the
    // pane's node history, wherever the page is); its release goes to the view's parent window
    // as WM_APPCOMMAND with the browser back or forward command. False for any other event.
    static bool s_takeSideButton(KolvaWindowBase* view, QEvent* event);

    // Posts text to the page's "message" listeners; false when there is no page.
    bool postWebMessage(const std::string& text);
    // The payload serialised with toWebMessageString and posted.
    bool _postWebJsonMessage(const nlohmann::json& payload);

    // Compact JSON, non-ASCII written as itself; a string that is not valid UTF-8 throws.
    static std::string toWebMessageString(const nlohmann::json& payload);
    // The string member key of an object; anything else throws std::runtime_error
    // "invalid launcher message." (the one text every view reading this way uses).
    static std::string readJsonString(const nlohmann::json& message, const char* key);
    // Parses a page message; a malformed text throws the parser's error.
    static nlohmann::json parseJsonText(std::string_view text);

signals:
    // A message from the own page was handed to onWebMessageReceived (for tests and tools).
    void webMessageReceived(const QString& text);
    // A message went to the page through postReportedMessage (for tests and tools).
    void webMessagePosted(const QString& text);
    // A navigation of the page was refused (an address the page may not go to, or one that
    // opens outside instead), once the view has decided on it (for tests and tools).
    void navigationRefused(const QUrl& url);

protected:
    // Answers one request of the page; true when answered. The base answers exactly
    // hostUrl + "/index.html", "/main.js" and "/style.css"; a derived view calls it first
    // and then answers its own paths. An unanswered request fails.
    virtual bool onWebResourceRequested(QWebEngineUrlRequestJob* job);
    // One message from the own page. The base reads it by the view's message table; without
    // one it writes the message to the debugger as unhandled.
    virtual void onWebMessageReceived(const std::string& text);
    // The table onWebMessageReceived reads by; once, in the view's constructor.
    void setMessageTable(MessageTable table);
    // Runs action once the page's message handled now is over: a dialog or a menu runs a loop
    // of its own, which must not run inside the browser engine's delivery of a message. Nothing
    // when the view has gone by then; a failure is answered as a handler's failure is.
    void runAfterPageMessage(std::function<void()> action);
    // A key pressed in the page, before the page sees it; true when handled (the page
    // never gets it). The base re-posts the application's hot keys.
    virtual bool onAcceleratorKeyPressed(QKeyEvent* event);
    // A navigation inside the view's own origin; true lets it load. The base lets every
    // one through; a view that serves stored content on its origin keeps documents to its page.
    virtual bool acceptOwnNavigation(const QUrl& url, bool isMainFrame) const;
    // A download the view's page started; true when the view took it (accepted or
    // cancelled it). The base takes none, and a download nobody takes is cancelled.
    virtual bool onDownloadRequested(QWebEngineDownloadRequest*) { return false; }

    // Posts text like postWebMessage and, once posted, reports it through webMessagePosted.
    // The copy for the signal is made only when someone listens: posts may carry whole
    // manuscripts.
    bool postReportedMessage(const std::string& text);
    // The payload serialised with toWebMessageString, then postReportedMessage.
    bool postReportedJson(const nlohmann::json& payload);

    // The derived view's part of the ready handshake: marks the page ready and tells the
    // application's ready gate.
    void reportReady();

    // The page's renderer has ended (once per renderer; the page is no longer ready): the view
    // stores what it holds of the page and answers whatever it waited for, as nothing more
    // will come from that page.
    virtual void onRendererGone() {}
    // The page loads again after its renderer ended (see kReloadDelayMs): what the view shows
    // its page on ready is to be sent again, as at start. The view stored its copy of the
    // page at onRendererGone already.
    virtual void onPageReloading() {}
    // The page has said nothing for s_pageSilenceLimit while its renderer runs and the view
    // waits (again after each further limit while it still waits). A page that went silent
    // once and has said nothing since is given only kKnownSilentGraceMs the next time: nobody
    // waits the whole limit twice for the same silent page.
    virtual void onPageSilent() {}
    // While the view waits for answers of its page (waiting true), the renderer's life and the
    // page's silence are looked at every kAnswerWatchMs; false stops looking.
    void watchForAnswers(bool waiting);
    static constexpr int kAnswerWatchMs = 250;
    static constexpr int kKnownSilentGraceMs = 1000;
    // How long a page may stay silent while a quit from outside (a signal, a logout) waits for
    // it: the views' copies were stored when the quit came, and the page only adds what is newer.
    static constexpr int kQuitAnswerLimitMs = 2000;
    // True while the renderer runs; once it has ended, the view is told (onRendererGone,
    // unless it was already) and false.
    bool ensureRendererAlive();
    // The theme of the current palette's page colour, fallbackRgb when there is no palette.
    void applyPaletteTheme(uint32_t fallbackRgb);
    // Shows the browser (hidden until its page ran) and then reportReady.
    void showPageReady();

    bool respondWithResource(QWebEngineUrlRequestJob* job, const QString& resourcePath, const QByteArray& contentType);
    bool respondWithBytes(QWebEngineUrlRequestJob* job, const QByteArray& bytes, const QByteArray& contentType);
    // The full request URL as text, the form the exact-match rules compare.
    static std::string requestUrlText(QWebEngineUrlRequestJob* job);

    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class KolvaWebPage;
    friend class KolvaNewWindowPage;
    friend class KolvaWebHostObject;
    friend class KolvaWebSchemeHandler;

    bool _isOwnUrl(const QUrl& url) const;
    bool _acceptNavigation(const QUrl& url, int navigationType, bool isMainFrame);
    void _receiveFromPage(const QString& text);
    void _serve(QWebEngineUrlRequestJob* job);
    void _watchForKeys(QObject* object);
    void _dispatchByTable(const std::string& text);
    void _replyFailure(const std::string& what);
    QString _bridgeScriptSource() const;
    // Makes the view's page with its bridge and channel, taking over the settings of the
    // page it replaces (if any), and shows it in the browser.
    void _createPage();
    void _checkAnswers();
    void _rendererGone();
    void _tellRendererGone();
    void _onRendererTerminated();
    void _checkBridgeAfterLoad(bool ok);
    void _loadAgainForTheBridge();
    void _reloadPage();
    void _stopPage();
    void _placeStoppedLabel();
    bool _quitUnderWay() const;
    bool _quitFromOutside() const;

    std::string m_host;
    std::string m_pageName;
    std::string m_hostUrl;
    QWebEngineView* m_webView = nullptr;
    KolvaWebPage* m_page = nullptr;
    QWebChannel* m_channel = nullptr;
    KolvaWebHostObject* m_hostObject = nullptr;
    bool m_pageReady = false;
    std::unique_ptr<MessageTable> m_messageTable;
    // The renderer's end was seen and told to the view.
    bool m_rendererGone = false;
    // The end was seen but the view not told yet (it waits until no job holds the vault).
    bool m_rendererGoneUntold = false;
    // The engine's last report of the renderer's end; a reload waits for its delay; the page
    // loaded again and not yet ready (the notice is due); the page given up.
    QElapsedTimer m_lastRendererEnd;
    bool m_reloadPlanned = false;
    bool m_reloaded = false;
    // Renderer ends since the page was loaded again, none of which it announced itself in.
    int m_endsBeforeReady = 0;
    // Loads that finished without the bridge since the page last announced itself.
    int m_loadsWithoutBridge = 0;
    bool m_pageStopped = false;
    QLabel* m_stoppedLabel = nullptr;
    // Restarted when the view starts waiting and at every message of the page.
    QElapsedTimer m_pageSilence;
    // The page went silent past the limit and has said nothing since.
    bool m_knownSilent = false;
    QTimer* m_answerWatch = nullptr;
    // When the user last clicked in the page or pressed a key that follows a link.
    QElapsedTimer m_lastUserGesture;
    static constexpr qint64 kUserGestureWindowMs = 1000;
};
