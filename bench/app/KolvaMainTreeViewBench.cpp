// The outline tree's frame costs at 1920 x 1080, over fully expanded outlines:
//   - one paint of a 100,000-node vault and of a 1,000-node vault, scrolled to the middle
//     (target: 8 ms or less per frame, the large vault within 1.1 times the small one);
//   - one wheel notch with its repaint in the large vault (target: 8 ms or less);
//   - expanding or collapsing a folder of 20,000 children: the view state's rebuild, the
//     tree's own work and one paint (target: 50 ms or less).
// Painting goes into an image, as the offscreen platform would; the cost is the tree's.
#include "KolvaApp.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "views/tree/KolvaMainTreeView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <string>

namespace {

using K = KolvaNodeKind::Value;
constexpr uint32_t kGenericRoot = 7;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// An expanded node appended under parent through the outline's primitives.
uint32_t s_appendExpanded(KolvaOutlineState& outline, uint32_t parent, uint32_t kind, const std::string& name)
{
    KolvaOutlineStateTestAccess access(outline);
    auto lock = access.lockExclusive();
    const uint32_t index =
        access.appendNode(KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), true, name)));
    access.linkChild(parent, index);
    const auto& parentData = access.nodes()[parent].m_data;
    access.assignFamilyRoots(index, parentData.m_familyRootNodeId, parentData.m_revisionRootNodeId, nullptr);
    return index;
}

// One vault in memory with its tree at 1920 x 1080; folders x subfolders x notes nodes
// under the general outline, every node expanded; bigFolder children in one more folder.
struct TreeFixture {
    TreeFixture(uint32_t folders, uint32_t subfolders, uint32_t notes, uint32_t bigFolder = 0)
    {
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open({}, "Sorvandel"));
        KolvaOutlineState& outline = *app->session()->outlineState();
        const uint32_t first = outline.nodeCount();
        for (uint32_t f = 0; f < folders; ++f) {
            const uint32_t folder = s_appendExpanded(outline, kGenericRoot, K::Generic, "章 " + std::to_string(f));
            for (uint32_t s = 0; s < subfolders; ++s) {
                const uint32_t sub = s_appendExpanded(outline, folder, K::Generic, "節 " + std::to_string(s));
                for (uint32_t n = 0; n < notes; ++n)
                    s_appendExpanded(outline, sub, K::Note, "覚え書き " + std::to_string(n));
            }
        }
        if (bigFolder) {
            big = s_appendExpanded(outline, kGenericRoot, K::Generic, "大きなフォルダー");
            for (uint32_t n = 0; n < bigFolder; ++n)
                s_appendExpanded(outline, big, K::Note, "項目 " + std::to_string(n));
        }
        outline.setExpanded(kGenericRoot, true);
        outline.recomputeMetricsFrom(first, kGenericRoot);
        state = KolvaViewState::create(app->session(), &outline, "main-view-state");
        tree = KolvaMainTreeView::createInstance(app.get(), state.get(), nullptr, 0, 0, kWidth, kHeight);
        app->session()->addOutlineObserver(tree.get());
        tree->setScrollRow(static_cast<int>(state->rowCount() / 2));
    }
    ~TreeFixture()
    {
        tree.reset();
        state.reset();
        app.reset();
    }
    void paint()
    {
        QPainter painter(&image);
        tree->paintTree(painter);
    }

    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<KolvaViewState> state;
    std::unique_ptr<KolvaMainTreeView> tree;
    QImage image{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
    uint32_t big = kNoNodeIndex;
};

void BM_PaintFrame(benchmark::State& state)
{
    // 100 x 10 x 99 + 1,100 folders = 100,100 nodes; 10 x 1 x 98 + 20 = 1,000 nodes.
    const bool large = state.range(0) != 0;
    TreeFixture fixture = large ? TreeFixture(100, 10, 99) : TreeFixture(10, 1, 98);
    state.counters["rows"] = static_cast<double>(fixture.state->rowCount());
    fixture.paint(); // the palette's colours and icons are made once
    for (auto _ : state)
        fixture.paint();
}
BENCHMARK(BM_PaintFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WheelNotchWithRepaint(benchmark::State& state)
{
    TreeFixture fixture(100, 10, 99);
    fixture.paint();
    int direction = -120;
    for (auto _ : state) {
        QWheelEvent wheel(QPointF(200, 200), QPointF(200, 200), QPoint(), QPoint(0, direction), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(fixture.tree.get(), &wheel);
        fixture.paint();
        direction = -direction;
    }
}
BENCHMARK(BM_WheelNotchWithRepaint)->Unit(benchmark::kMillisecond);

void BM_ToggleFolderOf20000Children(benchmark::State& state)
{
    TreeFixture fixture(100, 10, 78, 20000);
    state.counters["rows"] = static_cast<double>(fixture.state->rowCount());
    fixture.paint();
    bool expanded = true;
    for (auto _ : state) {
        expanded = !expanded;
        // The session's notice rebuilds the view state through the tree, as a click does.
        fixture.app->session()->setExpanded(fixture.big, expanded);
        fixture.paint();
    }
}
BENCHMARK(BM_ToggleFolderOf20000Children)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The application object reads its settings folder: a fresh one, never the user's.
    std::string root = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (::mkdtemp(root.data()))
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
