// The agent tools' hot paths over a large vault: the memo tree of a 50,000-node revision
// with 1,000 memos, 1,000 security verdicts, and one guidance call.
#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "KolvaAgentBenchVault.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using K = KolvaNodeKind::Value;

struct LargeVault : KolvaAgentBenchVault {
    LargeVault()
    {
        const uint32_t manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        auto bulk = session->beginBulk();
        for (int i = 0; i < 49000; ++i) {
            const uint32_t manuscript = append(manuscripts, K::Manuscript, "話" + std::to_string(i));
            nodes.push_back(manuscript);
            if (i % 49 == 0)
                append(manuscript, K::AgentsNote, "メモ" + std::to_string(i));
        }
    }

    std::vector<uint32_t> nodes;
};


void BM_MemoTreeRebuildOf50000NodeRevision(benchmark::State& state)
{
    LargeVault v; // closed before exit: a session must not outlive the program's statics
    KolvaAgent2VirtualAgentMemoTree tree(v.session.get());
    for (auto _ : state) {
        tree.onOutlineChanged(0);
        benchmark::DoNotOptimize(tree.read(v.revision, [](const auto& view) { return view.entries->size(); }));
    }
}
BENCHMARK(BM_MemoTreeRebuildOf50000NodeRevision)->Unit(benchmark::kMillisecond);

void BM_ThousandVerdicts(benchmark::State& state)
{
    LargeVault v; // closed before exit: a session must not outlive the program's statics
    KolvaAgent2McpSecurityFilter filter(v.session->outlineState(), KolvaAgent2McpScope::Manuscripts);
    for (auto _ : state) {
        const KolvaAgent2McpFilterState snapshot = filter.snapshot();
        KolvaAgent2McpVaultFacts facts(v.session->outlineState()->persistence());
        for (size_t i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(
                s_judgeMcpNode(snapshot, v.session->outlineState(), v.nodes[0], v.nodes[i * 37], facts));
    }
}
BENCHMARK(BM_ThousandVerdicts)->Unit(benchmark::kMillisecond);

void BM_UserGuidance(benchmark::State& state)
{
    LargeVault v; // closed before exit: a session must not outlive the program's statics
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter(v.session->outlineState(), KolvaAgent2McpScope::RevisionAll);
    KolvaAgent2VirtualAgentMemoTree tree(v.session.get());
    KolvaAgent2McpProvider mcp(v.session.get(), &rules, &filter, nullptr, &tree);
    mcp.setCurrentNode(v.nodes[100]);
    for (auto _ : state)
        benchmark::DoNotOptimize(mcp.getUserGuidance());
}
BENCHMARK(BM_UserGuidance)->Unit(benchmark::kMillisecond);

} // namespace
