// The page test environment: scheme, sandbox switch and waiting helpers.
#include "KolvaWebTestSupport.h"

#include "webview/KolvaWebViewBase.h"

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

void s_pumpEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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
    s_waitFor([&] { return *done; }, timeoutMs);
    return *value;
}

QImage s_screenshot(QWidget* widget)
{
    return widget->grab().toImage();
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
