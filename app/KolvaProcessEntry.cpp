// Process entry: installer switches, single instance, browser runtime check and the
// three phases of the application object.
#include "KolvaProcessEntry.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "webview/KolvaWebViewBase.h"

#include "core/KolvaFailureCause.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "core/KolvaCoreHelpers.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaKnownFolders.h"
#include "platform/KolvaQuitSignals.h"
#include "platform/KolvaSingleInstance.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kStartFailedText = "プログラムを開始できませんでした。";

// How long a later start keeps trying to reach a running instance that is still coming up.
constexpr std::chrono::milliseconds kActivationTimeLimit{1500};
// How often a quit signal that met work under way looks again.
constexpr std::chrono::milliseconds kQuitSignalRetry{200};

void (*s_startHook)() = nullptr;

std::string s_asciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

void s_printError(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", KolvaApp::appTitle().c_str(), text.c_str());
}

// Installs one agent tool synchronously into its tools folder below the local
// application-data folder, with no display. The factory's source takes the registry's
// address from the environment (a mirror), as every managed install does; the pins are
// always this build's.
int s_installAgentTool(bool codex)
{
    const std::filesystem::path toolsFolder =
        s_localAppDataPath() / "Sorvandel" / "tools" / (codex ? "codex-cli" : "claude");
    const std::filesystem::path localAppData = s_localAppDataFromEnvironment();
    std::unique_ptr<IKolvaAgent2Factory> factory =
        codex ? createCodexAgent2Factory(toolsFolder) : createClaudeCodeAgent2Factory(toolsFolder);
    factory->installBinaryToLocalAppDataPath(localAppData, {});
    return 0;
}

} // namespace

bool s_hasCommandLineSwitch(const std::vector<std::string>& args, std::string_view name)
{
    const std::string wanted = s_asciiLower(name);
    for (size_t i = 1; i < args.size(); ++i) {
        if (s_asciiLower(args[i]) == wanted)
            return true;
    }
    return false;
}

std::filesystem::path s_localAppDataFromEnvironment()
{
    try {
        return s_xdgDataHome();
    } catch (const std::exception& e) {
        s_debugOutput(std::string("data folder not found: ") + e.what());
        throw std::runtime_error("LOCALAPPDATAが取得できません。");
    }
}

std::optional<int> s_runInstallerSwitches(const std::vector<std::string>& args)
{
    bool codex = true;
    if (s_hasCommandLineSwitch(args, "--install-codex"))
        codex = true;
    else if (s_hasCommandLineSwitch(args, "--install-claude-code"))
        codex = false;
    else
        return std::nullopt;
    try {
        return s_installAgentTool(codex);
    } catch (const std::exception& e) {
        s_printError(s_failureText("インストールに失敗しました。", e));
        return -1;
    } catch (...) {
        s_printError("プログラムでエラーが発生しました。");
        return -1;
    }
}

bool s_isBrowserRuntimePresent()
{
    QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (helper.isEmpty())
        helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
    const QFileInfo info(helper);
    return info.isFile() && info.isExecutable();
}

std::optional<std::string> s_rootStartRefusal(bool runAsRoot, const char* disableSandbox, const char* chromiumFlags)
{
    if (!runAsRoot)
        return std::nullopt;
    if (disableSandbox && *disableSandbox && std::string_view(disableSandbox) != "0")
        return std::nullopt;
    if (chromiumFlags && std::string_view(chromiumFlags).find("--no-sandbox") != std::string_view::npos)
        return std::nullopt;
    return std::string(
        "root では起動できません。ページを表示するブラウザーエンジンが、サンドボックスを有効にしたままの "
        "root での実行を拒否するためです。一般ユーザーで起動してください。\n"
        "root のまま起動するには、サンドボックスを無効にすることを承知のうえで、環境変数 "
        "QTWEBENGINE_DISABLE_SANDBOX=1 を付けて起動してください。\n"
        "例: QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a -s \"-screen 0 1920x1080x24\" build/sorvandel");
}

bool s_installQtTranslations()
{
    // Owned by the application object, so it lives exactly as long as the translations are used.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        && QCoreApplication::installTranslator(translator))
        return true;
    s_debugOutput("Qt's Japanese translations (qtbase_ja) are missing: Qt's own dialogs stay in English\n");
    delete translator;
    return false;
}

void s_prepareQtBeforeApplication()
{
    // The page views share one GL context with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The private scheme of the program's own pages must be known before the application.
    KolvaWebViewBase::s_registerUrlScheme();
    KolvaWebViewBase::s_limitRendererProcesses();
    KolvaWebViewBase::s_startEngineInJapanese();
}

void s_quitOnSignal(KolvaApp& app)
{
    KolvaMainFrame* const frame = app.mainFrame();
    if (frame && app.mainWindowShown()) {
        frame->requestQuit();
        return;
    }
    // Before the window nothing can have been typed: the loop ends at once, unless a vault is
    // being opened, whose session must still arrive and close on this thread.
    if (app.isOpeningVault()) {
        QTimer::singleShot(kQuitSignalRetry, &app, [&app] { s_quitOnSignal(app); });
        return;
    }
    QCoreApplication::exit(0);
}

int s_runApplication(KolvaSingleInstance& instance)
{
    std::unique_ptr<KolvaApp> app;
    try {
        app = KolvaApp::create();
        QObject::connect(&instance, &KolvaSingleInstance::activationRequested, app.get(), &KolvaApp::activate);
        int exitCode = 0;
        {
            // From here a kill, Ctrl+C or a logout closes the program as its window's close
            // does; one that came during start-up is handled as soon as the loop runs.
            KolvaApp* const appObject = app.get();
            KolvaQuitSignals quitSignals([appObject](int) { s_quitOnSignal(*appObject); });
            instance.listen();
            if (!s_isBrowserRuntimePresent()) {
                s_dialogs().messageBox(nullptr, "WebView2 ランタイムがインストールされていません。", KolvaApp::appTitle(),
                                       KolvaMessageBoxStyle::Error);
                return -1;
            }
            // Nothing was shown yet, so nothing is lost by stopping before the engine starts.
            if (KolvaQuitSignals::s_quitRequested())
                return 0;
            app->initialize();
            if (KolvaQuitSignals::s_quitRequested())
                QTimer::singleShot(0, appObject, [appObject] { s_quitOnSignal(*appObject); });
            exitCode = app->run();
        }
        // The signals have their default action again: one sent while the shut-down below
        // hangs ends the process.
        app->shutdown();
        app.reset();
        return exitCode;
    } catch (const std::exception& e) {
        app.reset();
        s_dialogs().messageBox(nullptr, s_failureText(kStartFailedText, e), "Sorvandel", KolvaMessageBoxStyle::Error);
        return -1;
    }
}

void s_setStartHookForTesting(void (*hook)())
{
    s_startHook = hook;
}

int s_processEntry(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (const std::optional<int> exitCode = s_runInstallerSwitches(args))
        return *exitCode;
    // The program's own start: a quit signal from here on ends it with status 0 (nothing is
    // shown yet, so nothing is lost), never by the signal. An install above keeps the default:
    // one cut short has failed.
    KolvaQuitSignals::s_installAtStart();
    if (s_startHook)
        s_startHook();

    // One instance per user, decided before anything is shown or any vault touched; a
    // later start only wakes the running one and never opens the display.
    KolvaSingleInstance instance;
    std::string instanceError;
    try {
        if (!instance.tryAcquire()) {
            if (!instance.signalRunningInstance(kActivationTimeLimit))
                s_debugOutput("the running instance did not answer the activation request\n");
            return 0;
        }
    } catch (const std::exception& e) {
        instanceError = s_failureText(kStartFailedText, e);
    }

    if (const std::optional<std::string> refusal = s_rootStartRefusal(
            ::geteuid() == 0, std::getenv("QTWEBENGINE_DISABLE_SANDBOX"), std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))) {
        s_printError(*refusal);
        return 1;
    }

    if (KolvaQuitSignals::s_quitRequested())
        return 0;
    s_prepareQtBeforeApplication();
    QApplication qtApplication(argc, argv);
    if (KolvaQuitSignals::s_quitRequested())
        return 0;
    s_installQtTranslations();
    // The activation socket lives on the Qt application's loop and must close before it.
    struct StopListening {
        KolvaSingleInstance& instance;
        ~StopListening() { instance.stopListening(); }
    } stopListening{instance};
    try {
        if (!instanceError.empty()) {
            s_dialogs().messageBox(nullptr, instanceError, "Sorvandel", KolvaMessageBoxStyle::Error);
            return -1;
        }
        return s_runApplication(instance);
    } catch (...) {
        s_dialogs().messageBox(nullptr, "プログラムでエラーが発生しました。", "Kolva", KolvaMessageBoxStyle::Error);
        return -1;
    }
}
