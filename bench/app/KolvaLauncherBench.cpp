// Vaults from the launcher:
//   - cold start to the launcher shown: the real program started as a new process with fresh
//     settings folders, timed until it shows its main window (target: 5 s or less on 2 cores);
//   - open of a 100,000-node vault from the launcher to the workspace shown, in one running
//     program whose pages are ready (target: 2 s or less).
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaLauncherBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaWebViewBase.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

void BM_ColdStartToLauncherShown(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path home = s_makeBenchTempDir();
        for (const char* sub : {"config", "data", "cache", "runtime"})
            fs::create_directories(home / sub);
        fs::permissions(home / "runtime", fs::perms::owner_all);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / "cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "runtime").string()));
        environment.remove("QT_QPA_PLATFORM");
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        clock.start();
        program.start(QStringLiteral(SORVANDEL_APP_BINARY), {});
        QByteArray output;
        bool shown = false;
        while (!shown && clock.elapsed() < 60000 && program.state() != QProcess::NotRunning) {
            program.waitForReadyRead(20);
            output += program.readAll();
            shown = output.contains("WebView2 Ready!!");
        }
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        program.kill();
        program.waitForFinished(10000);
        std::error_code ec;
        fs::remove_all(home, ec);
        if (!shown) {
            state.SkipWithError("the launcher was never shown");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_ColdStartToLauncherShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenLargeVaultToWorkspaceShown(benchmark::State& state)
{
    const fs::path root = s_makeBenchTempDir();
    const fs::path vault = root / "Large";
    fs::create_directories(vault);
    s_buildLargeGenericVault(vault, KolvaApp::appTitle(), kNodes, kDocuments, kFolderSize);

    auto app = KolvaApp::create();
    app->initialize();
    if (!s_pumpUntil([&] { return app->mainWindowShown(); }, 60000)) {
        state.SkipWithError("the launcher was never shown");
        return;
    }
    KolvaMainFrame* frame = app->mainFrame();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        app->openVault(vault);
        if (!s_pumpUntil([&] { return app->session() && frame->isWorkspaceMode(); }, 60000)) {
            state.SkipWithError("the workspace was never shown");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        if (app->session()->outlineState()->nodeCount() < kNodes) {
            state.SkipWithError("the vault was not restored");
            return;
        }
        app->closeVault(); // the close is not timed
    }
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_OpenLargeVaultToWorkspaceShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
