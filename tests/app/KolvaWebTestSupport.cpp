// The page test environment: scheme, sandbox switch and waiting helpers.
#include "KolvaWebTestSupport.h"

#include "webview/KolvaWebViewBase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <set>
#include <unistd.h>

namespace {

// The scheme must be known before the application object exists, and the browser's
// sandbox cannot run as root (the build machines run the tests as root).
[[maybe_unused]] const bool s_pageEnvironmentReady = [] {
    KolvaWebViewBase::s_registerUrlScheme();
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    // Pages share renderer processes as they do in the program.
    KolvaWebViewBase::s_limitRendererProcesses();
    return true;
}();

} // namespace

bool s_waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

bool s_settlePage(KolvaWebViewBase* view)
{
    static int s_probes = 0;
    const QString probe = QStringLiteral("test:settle:%1").arg(++s_probes);
    bool back = false;
    const QMetaObject::Connection seen =
        QObject::connect(view, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) { back = back || text.contains(probe); });
    s_runJavaScript(view->webView()->page(),
                    QStringLiteral("window.chrome.webview.postMessage(JSON.stringify({type: '%1'})); 1").arg(probe));
    const bool settled = s_waitFor([&] { return back; });
    QObject::disconnect(seen);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return settled;
}

void s_markKeys(KolvaWebViewBase* view)
{
    // Seen first, noted once the whole dispatch is over: the page's own handlers ran by then,
    // even one that stops the key from going further.
    s_runJavaScript(view->webView()->page(),
                    "window.__settledKeys = []; if (!window.__keyMarker) { window.__keyMarker = true;"
                    " window.addEventListener('keydown', (e) => setTimeout(() => window.__settledKeys.push(e.key)), true); } 1");
}

bool s_settleKeys(KolvaWebViewBase* view, const QString& key)
{
    const QString script = QStringLiteral("String((window.__settledKeys || []).includes(%1))")
                               .arg(QString::fromStdString(nlohmann::json(key.toStdString()).dump()));
    return s_waitFor([&] { return s_runJavaScript(view->webView()->page(), script).toString() == "true"; }) && s_settlePage(view);
}

QVariant s_runJavaScript(QWebEnginePage* page, const QString& script, int timeoutMs)
{
    auto done = std::make_shared<bool>(false);
    auto value = std::make_shared<QVariant>();
    page->runJavaScript(script, [done, value](const QVariant& result) {
        *value = result;
        *done = true;
    });
    if (!s_waitFor([&] { return *done; }, timeoutMs))
        ADD_FAILURE() << "the page never answered the script: " << script.left(500).toStdString();
    return *value;
}

QImage s_screenshot(QWidget* widget)
{
    return widget->grab().toImage();
}

bool s_postedEventsDelivered(int depth, int timeoutMs)
{
    // Each marker is posted when the one before is delivered: behind whatever the events
    // delivered meanwhile posted in turn.
    auto left = std::make_shared<int>(depth);
    auto post = std::make_shared<std::function<void()>>();
    *post = [left, weak = std::weak_ptr<std::function<void()>>(post)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [left, weak] {
                if (--*left > 0)
                    if (const auto next = weak.lock())
                        (*next)();
            },
            Qt::QueuedConnection);
    };
    (*post)();
    return s_waitFor([&] { return *left <= 0; }, timeoutMs);
}

bool s_uiTimersPassed(int ms, int depth, int timeoutMs)
{
    // Each step lets the events posted before it arm their timers first.
    for (int step = 0; step < depth; ++step) {
        if (!s_postedEventsDelivered(3, timeoutMs))
            return false;
        auto fired = std::make_shared<bool>(false);
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), [fired] { *fired = true; });
        if (!s_waitFor([&] { return *fired; }, timeoutMs))
            return false;
    }
    return s_postedEventsDelivered(3, timeoutMs);
}

namespace {

constexpr const char* kRoundTripPrefix = "kolva-test-round-trip:";

// The markers that have come back, by number; the hook is installed on first use.
std::set<uint64_t>& s_markersSeen()
{
    static std::set<uint64_t> seen;
    static const bool installed = [] {
        KolvaWebViewBase::s_setPageMessageHookForTesting([](KolvaWebViewBase*, const std::string& text) {
            if (text.rfind(kRoundTripPrefix, 0) != 0)
                return false;
            seen.insert(std::stoull(text.substr(std::string(kRoundTripPrefix).size())));
            return true;
        });
        return true;
    }();
    (void)installed;
    return seen;
}

// The script that runs body with "post()" posting the marker.
QString s_withMarker(uint64_t marker, const QString& body)
{
    const QString post = QStringLiteral("window.chrome.webview.postMessage('%1%2')").arg(kRoundTripPrefix).arg(marker);
    return QStringLiteral("(() => { const post = () => %1; %2 })(); 1").arg(post, body);
}

uint64_t s_nextMarker()
{
    static uint64_t next = 0;
    s_markersSeen();
    return ++next;
}

// Waits for the marker, then for what the handling before it posted.
bool s_markerCame(uint64_t marker, int timeoutMs)
{
    std::set<uint64_t>& seen = s_markersSeen();
    const bool came = s_waitFor([&] { return seen.count(marker) != 0; }, timeoutMs);
    seen.erase(marker);
    return came && s_postedEventsDelivered(3, timeoutMs);
}

// Runs script in the page with "post()" posting a fresh marker, and waits for the marker.
bool s_roundTripAfter(QWebEnginePage* page, const QString& script, int timeoutMs)
{
    const uint64_t marker = s_nextMarker();
    page->runJavaScript(s_withMarker(marker, script));
    return s_markerCame(marker, timeoutMs);
}

} // namespace

bool s_pageRoundTrip(QWebEnginePage* page, int timeoutMs)
{
    return s_roundTripAfter(page, QStringLiteral("post();"), timeoutMs);
}

bool s_pageTimersPassed(QWebEnginePage* page, int ms, int depth, int timeoutMs)
{
    return s_roundTripAfter(page,
                            QStringLiteral("const step = (left) => (left > 0 ? setTimeout(() => step(left - 1), %1) : post()); step(%2);")
                                .arg(ms)
                                .arg(depth),
                            timeoutMs);
}

bool s_postToPageAndSettle(KolvaWebViewBase* view, const std::string& text, int timeoutMs)
{
    if (!view->webView())
        return false;
    const uint64_t marker = s_nextMarker();
    const QString listen = QStringLiteral("const text = %1; window.chrome.webview.addEventListener('message', function once(e) {"
                                          " if (e.data !== text) return; window.chrome.webview.removeEventListener('message', once);"
                                          " post(); });")
                               .arg(QString::fromStdString(nlohmann::json(text).dump()));
    // Listening before the text is posted: the listener runs after the page's own, which
    // were added when the page started.
    s_runJavaScript(view->webView()->page(), s_withMarker(marker, listen), timeoutMs);
    return view->postWebMessage(text) && s_markerCame(marker, timeoutMs);
}

bool s_pageFramesPassed(QWebEnginePage* page, int frames, int timeoutMs)
{
    return s_roundTripAfter(
        page, QStringLiteral("const step = (left) => (left > 0 ? requestAnimationFrame(() => step(left - 1)) : post()); step(%1);").arg(frames),
        timeoutMs);
}

KolvaRecordingWindow::KolvaRecordingWindow(KolvaApp* app)
    : KolvaWindowBase(app)
{
}

intptr_t KolvaRecordingWindow::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    received.push_back({message, wParam, std::move(lParam)});
    return 0;
}
