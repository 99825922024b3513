// The workspace panes on a 100,000-node vault:
//   - open from the running program to both panes attached and painted (target: 2 s or less);
//   - a change of the main pane's current node: view state, breadcrumbs, the side pane's
//     context rebuild and the repaint of both panes, on the UI thread (target: 50 ms or less).
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaWorkspacePanesBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaWebViewBase.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

struct Fixture {
    fs::path root;
    fs::path vault;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;

    bool start()
    {
        root = s_makeBenchTempDir();
        vault = root / "Large";
        fs::create_directories(vault);
        s_buildLargeGenericVault(vault, KolvaApp::appTitle(), kNodes, kDocuments, kFolderSize);
        app = KolvaApp::create();
        app->initialize();
        if (!s_pumpUntil([&] { return app->mainWindowShown(); }, 60000))
            return false;
        frame = app->mainFrame();
        return true;
    }
    bool open()
    {
        app->openVault(vault);
        return s_pumpUntil([&] { return app->session() && frame->isWorkspaceMode(); }, 60000) &&
               frame->mainView()->viewState() && frame->sideView()->viewState();
    }
    ~Fixture()
    {
        app.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_OpenLargeVaultToBothPanesPainted(benchmark::State& state)
{
    Fixture fixture;
    if (!fixture.start()) {
        state.SkipWithError("the launcher was never shown");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        if (!fixture.open()) {
            state.SkipWithError("the workspace was never shown");
            return;
        }
        fixture.frame->mainView()->repaint();
        fixture.frame->sideView()->repaint();
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        fixture.app->closeVault(); // the close is not timed
    }
}
BENCHMARK(BM_OpenLargeVaultToBothPanesPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChangeMainCurrentNode(benchmark::State& state)
{
    Fixture fixture;
    if (!fixture.start() || !fixture.open()) {
        state.SkipWithError("the workspace was never shown");
        return;
    }
    KolvaOutlineState& outline = *fixture.app->session()->outlineState();
    const uint32_t genericRoot = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
    const std::vector<uint32_t> folders = outline.getNode(genericRoot).children();
    KolvaMainView* main = fixture.frame->mainView();
    size_t next = 0;
    for (auto _ : state) {
        // A node deep in a collapsed folder: its ancestors are expanded on the way.
        const uint32_t folder = folders[(next++ * 37) % folders.size()];
        const uint32_t target = outline.getNode(folder).children().back();
        QElapsedTimer clock;
        clock.start();
        if (!main->selectNode(target)) {
            state.SkipWithError("the node could not be selected");
            return;
        }
        main->repaint();
        fixture.frame->sideView()->repaint();
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_ChangeMainCurrentNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
