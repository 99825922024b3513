// The outline tree's frame costs at 1920 x 1080, over fully expanded outlines:
//   - one paint of a 100,000-node vault and of a 1,000-node vault, scrolled to the middle
//     (target: 8 ms or less per frame, the large vault within 1.1 times the small one);
//   - one wheel notch with its repaint in the large vault (target: 8 ms or less);
//   - expanding or collapsing a folder of 20,000 children: the view state's rebuild, the
//     tree's own work and one paint (target: 50 ms or less);
//   - one paint over 160 contest entries and over 160 posting-site registrations of a vault
//     on disk, against one over as many plain notes (target: 8 ms or less, and within 1.2
//     times the plain rows).
// Painting goes into an image, as the offscreen platform would; the cost is the tree's.
#include "KolvaApp.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "model/outline/KolvaFixedNodeId.h"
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
#include <stdexcept>
#include <string>
#include <vector>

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
    // The notice must reach the view state through the tree, or nothing is measured.
    const size_t before = fixture.state->rowCount();
    fixture.app->session()->setExpanded(fixture.big, false);
    if (fixture.state->rowCount() + 20000 != before) {
        state.SkipWithError("the collapse did not rebuild the rows");
        return;
    }
    fixture.app->session()->setExpanded(fixture.big, true);
    bool expanded = true;
    for (auto _ : state) {
        expanded = !expanded;
        // The session's notice rebuilds the view state through the tree, as a click does.
        fixture.app->session()->setExpanded(fixture.big, expanded);
        fixture.paint();
    }
}
BENCHMARK(BM_ToggleFolderOf20000Children)->Unit(benchmark::kMillisecond);

// A vault on disk with one work: 160 published revisions registered at one posting site,
// 160 more (of 160 revisions) entered in one contest, plus 320 plain notes; all expanded.
// The tree is scrolled to the first row of the kind measured.
struct ContestFixture {
    static constexpr uint32_t kCount = 160;

    explicit ContestFixture(uint32_t rowKind)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open(folder, "Sorvandel"));
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(KolvaFixedNodeId::WorksRoot));
        const uint32_t site =
            s_appendTestNode(outline, outline.indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイト");
        const uint32_t kobo = s_appendTestNode(outline, outline.indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
        // A contest takes one manuscript of a revision: each entry has a revision of its own.
        std::vector<uint32_t> revisions;
        for (uint32_t n = 0; n < kCount; ++n) {
            const uint32_t revision = s_appendTestNode(outline, work.draft, K::Revision, "稿 " + std::to_string(n));
            s_appendTestNode(outline, revision, K::Setting, "設定", KolvaNodeType::System);
            s_appendTestNode(outline, revision, K::ManuscriptsRoot, "原稿", KolvaNodeType::System);
            revisions.push_back(revision);
        }
        for (uint32_t n = 0; n < 2 * kCount; ++n)
            s_appendTestNode(outline, kGenericRoot, K::Note, "覚え書き " + std::to_string(n));
        for (uint32_t i = 0; i < outline.nodeCount(); ++i)
            outline.markDirty(i);
        {
            auto bulk = session.beginBulk();
            bulk.commit();
        }
        // The contest takes unpublished entries: manuscripts that no site carries.
        for (uint32_t n = 0; n < kCount; ++n) {
            outline.registerToPostingSite(site, session.addPublishedRevision(work.published, work.revision, 0));
            outline.applyToKobo(kobo, kNoNodeIndex, session.addPublishedRevision(work.published, revisions[n], 0));
        }
        for (uint32_t i = 0; i < outline.nodeCount(); ++i) {
            if (outline.isAlive(i))
                outline.setExpanded(i, true);
        }
        session.rebuildPostingSummary();
        session.rebuildKoboSummary();
        state = KolvaViewState::create(&session, &outline, "main-view-state");
        tree = KolvaMainTreeView::createInstance(app.get(), state.get(), nullptr, 0, 0, kWidth, kHeight);
        session.addOutlineObserver(tree.get());
        session.addPostingSummaryObserver(tree.get());
        session.addKoboSummaryObserver(tree.get());
        for (size_t r = 0; r < state->rowCount(); ++r) {
            if (outline.getNode(state->row(r).nodeIndex).kind() == rowKind) {
                tree->setScrollRow(static_cast<int>(r));
                break;
            }
        }
        size_t shown = 0;
        for (size_t r = static_cast<size_t>(tree->scrollRow()); r < state->rowCount() && shown < 30; ++r, ++shown) {
            if (outline.getNode(state->row(r).nodeIndex).kind() != rowKind)
                break;
        }
        rowsOfKind = shown;
    }
    ~ContestFixture()
    {
        tree.reset();
        state.reset();
        app.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    void paint()
    {
        QPainter painter(&image);
        tree->paintTree(painter);
    }

    std::filesystem::path folder;
    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<KolvaViewState> state;
    std::unique_ptr<KolvaMainTreeView> tree;
    QImage image{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
    size_t rowsOfKind = 0;
};

// Arg 0: plain notes; 1: contest entries; 2: posting-site registrations.
void BM_PaintContestAndRegistrationRows(benchmark::State& state)
{
    const uint32_t kinds[] = {K::Note, K::KoboEntry, K::PostingSitePublication};
    ContestFixture fixture(kinds[state.range(0)]);
    state.counters["rowsOfKind"] = static_cast<double>(fixture.rowsOfKind);
    if (fixture.rowsOfKind < 25) {
        state.SkipWithError("the frame does not show the rows to measure");
        return;
    }
    fixture.paint();
    for (auto _ : state)
        fixture.paint();
}
BENCHMARK(BM_PaintContestAndRegistrationRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A frame after each change notice: the labels' data is read again once, then kept.
void BM_PaintContestRowsAfterANotice(benchmark::State& state)
{
    ContestFixture fixture(K::KoboEntry);
    fixture.paint();
    for (auto _ : state) {
        fixture.tree->onKoboSummaryChanged();
        fixture.paint();
    }
}
BENCHMARK(BM_PaintContestRowsAfterANotice)->Unit(benchmark::kMillisecond);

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
