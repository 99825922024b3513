// The page test environment: scheme, application, private folders and waiting helpers.
#include "KolvaWebTestSupport.h"

#include "webview/KolvaWebViewBase.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

// The scheme must be known before any application object exists.
const bool s_schemeRegistered = (KolvaWebViewBase::s_registerUrlScheme(), true);

std::filesystem::path s_privateFolder;

void s_removePrivateFolder()
{
    std::error_code error;
    if (!s_privateFolder.empty())
        std::filesystem::remove_all(s_privateFolder, error);
}

} // namespace

void s_ensureWebTestApplication()
{
    (void)s_schemeRegistered;
    if (QApplication::instance())
        return;
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-webtest-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
        s_privateFolder = pattern;
        std::atexit(s_removePrivateFolder);
        ::setenv("XDG_CONFIG_HOME", (s_privateFolder / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (s_privateFolder / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (s_privateFolder / "cache").c_str(), 1);
    }
    // The browser's sandbox cannot run as root; tests run as root on the build machines.
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    static int argc = 1;
    static char name[] = "sorvandel_app_tests";
    static char* argv[] = {name, nullptr};
    // Lives until the process ends: the browser engine cannot start twice in one process.
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
}

bool s_waitUntil(const std::function<bool()>& condition, int timeoutMs)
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
    s_waitUntil([&] { return *done; }, timeoutMs);
    return *value;
}

QImage s_screenshot(QWidget* widget)
{
    return widget->grab().toImage();
}

KolvaRecordingDialogs::KolvaRecordingDialogs()
{
    s_setDialogs(this);
}

KolvaRecordingDialogs::~KolvaRecordingDialogs()
{
    s_setDialogs(nullptr);
}

KolvaMessageBoxAnswer KolvaRecordingDialogs::messageBox(QWidget*, const std::string& text, const std::string&,
                                                        KolvaMessageBoxStyle)
{
    messages.push_back(text);
    return KolvaMessageBoxAnswer::Ok;
}

bool KolvaRecordingDialogs::openExternalUrl(const std::string& url)
{
    openedUrls.push_back(url);
    return true;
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
