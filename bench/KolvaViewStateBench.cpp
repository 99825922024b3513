// The row models of the two trees over a fully expanded 100,000-node vault: a rebuild of
// the main pane's view state with the side pane's filtered state following it (the side
// shows the whole general outline, so both copy every row), and expanding or collapsing a
// folder of 20,000 children: the session's stored flag change and both rebuilds, the
// UI-thread part of the 50 ms budget that also holds one paint.
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaFilteredViewState.h"
#include "store/view/KolvaViewState.h"
#include "support/KolvaOutlineBuilder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using K = KolvaNodeKind::Value;

constexpr uint32_t kFolderChildren = 20000;
constexpr uint32_t kChapters = 80;
constexpr uint32_t kSectionsPerChapter = 1000;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A real vault whose general outline holds a folder of 20,000 leaves and 80 chapters of
// 1,000 sections each (100,081 nodes there), every node expanded, with both row models.
class LargeVault {
public:
    LargeVault() : m_folder(s_makeTempDir())
    {
        session = KolvaWorkspaceSession::open(m_folder, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t generic = outline.indexOf(KolvaFixedNodeId::GenericRoot);
        folder = s_appendTestNode(outline, generic, K::Generic, "二万");
        for (uint32_t i = 0; i < kFolderChildren; ++i)
            s_appendTestNode(outline, folder, K::Note, "葉" + std::to_string(i));
        for (uint32_t c = 0; c < kChapters; ++c) {
            const uint32_t chapter = s_appendTestNode(outline, generic, K::Generic, "章" + std::to_string(c));
            for (uint32_t s = 0; s < kSectionsPerChapter; ++s)
                s_appendTestNode(outline, chapter, K::Note, "節" + std::to_string(s));
        }
        {
            auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
            for (auto& slot : KolvaOutlineStateTestAccess(outline).nodes())
                slot.m_data.m_isExpand = 1;
        }
        // Records for the appended slots, as an open gives every node.
        outline.buildAllMetrics();
        main = KolvaViewState::create(session.get(), &outline, "main-view-state");
        side = KolvaFilteredViewState::create(main.get(), session.get(), "side-view-state");
        side->setContextNode(folder);
    }
    ~LargeVault()
    {
        side.reset();
        main.reset();
        session.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    std::filesystem::path m_folder;
    std::unique_ptr<KolvaWorkspaceSession> session;
    std::unique_ptr<KolvaViewState> main;
    std::unique_ptr<KolvaFilteredViewState> side;
    uint32_t folder = kNoNodeIndex;
};

void BM_RebuildFullyExpanded(benchmark::State& state)
{
    // Built per benchmark, not as a static: the outline's lock keeps per-thread state that is
    // gone by the time static objects are destroyed.
    LargeVault v;
    for (auto _ : state) {
        v.main->rebuild(); // the side state follows through its rebuild observer
        benchmark::DoNotOptimize(v.side->rowCount());
    }
    state.counters["mainRows"] = static_cast<double>(v.main->rowCount());
    state.counters["sideRows"] = static_cast<double>(v.side->rowCount());
}
BENCHMARK(BM_RebuildFullyExpanded)->Unit(benchmark::kMillisecond);

// One iteration collapses (or expands) the folder: the stored flag and both rebuilds.
void s_toggle(benchmark::State& state, bool collapse)
{
    LargeVault v;
    for (auto _ : state) {
        state.PauseTiming();
        v.session->setExpanded(v.folder, collapse);
        v.main->rebuild();
        state.ResumeTiming();
        v.session->setExpanded(v.folder, !collapse);
        v.main->rebuild();
        benchmark::DoNotOptimize(v.side->rowCount());
    }
    state.counters["mainRows"] = static_cast<double>(v.main->rowCount());
}

void BM_CollapseFolderOf20000(benchmark::State& state)
{
    s_toggle(state, true);
}
BENCHMARK(BM_CollapseFolderOf20000)->Unit(benchmark::kMillisecond);

void BM_ExpandFolderOf20000(benchmark::State& state)
{
    s_toggle(state, false);
}
BENCHMARK(BM_ExpandFolderOf20000)->Unit(benchmark::kMillisecond);

} // namespace
