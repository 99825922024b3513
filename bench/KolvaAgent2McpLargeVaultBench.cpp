// The agent tools over a 100,000-node vault: guidance, a page of a 10,000-child parent
// (cache build included), a 5 MB body, a title search over the whole revision (its walk
// rate and slowest call reported), and how long a UI edit waits while tools run on the
// endpoint thread (reported as the counters maxEditMs and p99EditMs).
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "KolvaAgentBenchVault.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using K = KolvaNodeKind::Value;

struct HundredThousandNodeVault : KolvaAgentBenchVault {
    HundredThousandNodeVault()
    {
        const uint32_t manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        binder = firstOfKind(revision, K::Binder);
        auto bulk = session->beginBulk();
        chapter = append(manuscripts, K::ManuscriptsFolder, "大きな章");
        for (int i = 0; i < 10000; ++i)
            manuscriptsInChapter.push_back(append(chapter, K::Manuscript, "話" + std::to_string(i)));
        for (int f = 0; f < 890; ++f) {
            const uint32_t folder = append(binder, K::Generic, "資料" + std::to_string(f));
            for (int i = 0; i < 100; ++i)
                append(folder, K::Generic, "項目" + std::to_string(i));
        }
        // Committed, as every edit of a session is: a bulk left open would leave all the
        // rows dirty for the first measured edit to write.
        bulk.commit();
    }

    uint32_t binder = kNoNodeIndex, chapter = kNoNodeIndex;
    std::vector<uint32_t> manuscriptsInChapter;
};

// The agent core as the consultation view prepares it.
struct Tools {
    explicit Tools(HundredThousandNodeVault& v)
        : filter(v.session->outlineState(), KolvaAgent2McpScope::RevisionAll), tree(v.session.get()),
          mcp(v.session.get(), &rules, &filter, nullptr, &tree)
    {
        mcp.setCurrentNode(v.manuscriptsInChapter[0]);
    }
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter;
    KolvaAgent2VirtualAgentMemoTree tree;
    KolvaAgent2McpProvider mcp;
};

void BM_UserGuidanceIn100000NodeVault(benchmark::State& state)
{
    HundredThousandNodeVault v; // closed before exit: a session must not outlive the program's statics
    Tools t(v);
    state.counters["nodes"] = v.session->outlineState()->nodeCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(t.mcp.getUserGuidance());
}
BENCHMARK(BM_UserGuidanceIn100000NodeVault)->Unit(benchmark::kMillisecond);

void BM_ChildrenPageOf10000Children(benchmark::State& state)
{
    HundredThousandNodeVault v;
    Tools t(v);
    KolvaAgent2McpProvider::ChildrenRequest request;
    request.parent = v.idOf(v.chapter);
    request.refresh = state.range(0) != 0; // 1: the cache is rebuilt each time
    for (auto _ : state)
        benchmark::DoNotOptimize(t.mcp.getChildren(request));
}
BENCHMARK(BM_ChildrenPageOf10000Children)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_NodeContentOf5MBBody(benchmark::State& state)
{
    HundredThousandNodeVault v;
    Tools t(v);
    std::string body;
    while (body.size() < 5 * 1024 * 1024)
        body += "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。\n";
    const uint32_t target = v.manuscriptsInChapter[5];
    v.session->saveDocument(v.idOf(target), body, 0);
    KolvaAgent2McpProvider::NodeContentRequest request;
    request.nodeId = v.idOf(target);
    request.maxLines = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.mcp.getNodeContent(request));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_NodeContentOf5MBBody)->Unit(benchmark::kMillisecond);

uint64_t s_subtreeSize(const KolvaOutlineState& outline, uint32_t root)
{
    return outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        uint64_t count = 0;
        std::vector<uint32_t> stack{root};
        while (!stack.empty()) {
            const uint32_t index = stack.back();
            stack.pop_back();
            if (!nodes[index].m_alive)
                continue;
            ++count;
            stack.insert(stack.end(), nodes[index].m_data.m_children.begin(), nodes[index].m_data.m_children.end());
        }
        return count;
    });
}

// find_node_by_title over the whole revision with a title no node has: each call walks until
// its time budget runs out or the walk ends, and the cursor resumes it until it ends.
void BM_FindNodeByTitleWholeRevision(benchmark::State& state)
{
    HundredThousandNodeVault v;
    Tools t(v);
    const uint64_t nodes = s_subtreeSize(*v.session->outlineState(), v.revision);
    uint64_t calls = 0;
    double slowestCallMs = 0;
    for (auto _ : state) {
        KolvaAgent2McpProvider::NodeSearchRequest request;
        request.baseNodeId = v.idOf(v.revision);
        request.query = "どこにもない題名";
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            const KolvaAgent2McpProvider::NodeSearchPage page = t.mcp.findNodeByTitle(request);
            slowestCallMs = std::max(
                slowestCallMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ++calls;
            if (page.nextCursor.empty())
                break;
            request.cursor = page.nextCursor;
        }
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["callsPerWalk"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    state.counters["slowestCallMs"] = slowestCallMs;
    state.counters["walkRate"] =
        benchmark::Counter(static_cast<double>(nodes * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindNodeByTitleWholeRevision)->Unit(benchmark::kMillisecond)->Iterations(3);

// One UI edit (an insert committed in its own bulk) while the endpoint thread keeps the
// heaviest node tools running over the same outline (argument 1), and the same edits with
// no tool running (argument 0), the floor measured in the same run.
void BM_UiEditWhileToolsRun(benchmark::State& state)
{
    HundredThousandNodeVault v;
    Tools t(v);
    const bool toolsRun = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> toolCalls{0};
    std::thread endpoint([&] {
        KolvaAgent2McpProvider::ChildrenRequest children;
        children.parent = v.idOf(v.chapter);
        children.refresh = true;
        KolvaAgent2McpProvider::SubtreeRequest subtree;
        subtree.nodeId = v.idOf(v.binder);
        subtree.limit = 1000;
        while (toolsRun && !stop) {
            t.mcp.getChildren(children);
            t.mcp.getSubtree(subtree);
            t.mcp.getUserGuidance();
            toolCalls += 3;
        }
    });
    std::vector<double> waits;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        v.append(v.binder, K::Generic, "UI編集" + std::to_string(i++));
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    endpoint.join();
    std::sort(waits.begin(), waits.end());
    state.counters["maxEditMs"] = waits.empty() ? 0 : waits.back();
    state.counters["p99EditMs"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    state.counters["toolCalls"] = static_cast<double>(toolCalls.load());
}
BENCHMARK(BM_UiEditWhileToolsRun)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace
