// The UI thread while the tree duplicates a 20,000-node subtree of a vault on disk: the job
// runs on its worker while the UI thread keeps handling its messages and painting the tree
// at 1920 x 1080. Reported: the longest gap between two turns of the UI thread's loop
// (target: never over 100 ms, so painting never waits for the job's bulk), the job's
// wall time, and how many frames were painted meanwhile.
#include "KolvaApp.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"
#include "views/tree/KolvaMainTreeView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

using K = KolvaNodeKind::Value;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kGenericRoot = 7;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

void BM_UiThreadDuringDuplicateOf20000Nodes(benchmark::State& state)
{
    const std::filesystem::path folder = s_makeTempDir();
    std::filesystem::create_directories(folder / "vault");
    auto app = KolvaApp::create();
    app->installSession(KolvaWorkspaceSession::open(folder / "vault", "Sorvandel"));
    KolvaWorkspaceSession& session = *app->session();
    // 200 chapters of 99 notes under one folder, stored in the vault, the folder expanded.
    uint32_t big = kNoNodeIndex;
    {
        auto bulk = session.beginBulk();
        big = session.appendChild(kGenericRoot,
                                  KolvaOutlineNodeData(KolvaNodeType::User, K::Generic, s_newGuid(), true, "大きな束"));
        for (int c = 0; c < 200; ++c) {
            const uint32_t chapter = session.appendChild(
                big, KolvaOutlineNodeData(KolvaNodeType::User, K::Generic, s_newGuid(), false, "章 " + std::to_string(c)));
            for (int n = 0; n < 99; ++n)
                session.appendChild(chapter, KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false,
                                                                  "覚え書き " + std::to_string(n)));
        }
        session.setExpanded(kGenericRoot, true);
        bulk.commit();
    }
    auto viewState = KolvaViewState::create(&session, session.outlineState(), "main-view-state");
    auto tree = KolvaMainTreeView::createInstance(app.get(), viewState.get(), nullptr, 0, 0, kWidth, kHeight);
    session.addOutlineObserver(tree.get());
    viewState->rebuild();
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    tree->render(&image);

    double maxGapMs = 0;
    double maxGapWhileRunningMs = 0;
    double finishTurnMs = 0;
    double jobMs = 0;
    double frames = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        tree->runContextCommand(big, KolvaTreeCommand::Duplicate);
        if (!tree->hasRunningJob()) {
            state.SkipWithError("the duplicate did not start as a job");
            break;
        }
        auto last = Clock::now();
        while (tree->hasRunningJob()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            tree->render(&image);
            ++frames;
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            maxGapMs = std::max(maxGapMs, gap);
            // The turn that finished the job (rebuilding the rows of the copy) apart.
            if (tree->hasRunningJob())
                maxGapWhileRunningMs = std::max(maxGapWhileRunningMs, gap);
            else
                finishTurnMs = gap;
            last = now;
        }
        jobMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(jobMs / 1000.0);
    }
    state.counters["maxUiGapMs"] = maxGapMs;
    state.counters["maxGapWhileRunningMs"] = maxGapWhileRunningMs;
    state.counters["finishTurnMs"] = finishTurnMs;
    state.counters["jobMs"] = jobMs;
    state.counters["frames"] = frames;
    state.counters["nodes"] = static_cast<double>(session.outlineState()->nodeCount());
    session.removeOutlineObserver(tree.get());
    tree.reset();
    viewState.reset();
    app.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}
BENCHMARK(BM_UiThreadDuringDuplicateOf20000Nodes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The application object reads its settings folder: a fresh one, never the user's.
    std::string root = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (::mkdtemp(root.data())) {
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
