// The page test environment: scheme, sandbox switch and waiting helpers.
#include "KolvaWebTestSupport.h"

#include "webview/KolvaWebViewBase.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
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
