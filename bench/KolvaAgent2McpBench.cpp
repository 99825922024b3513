// The agent tools' hot paths over a large vault: the memo tree of a 50,000-node revision
// with 1,000 memos, 1,000 security verdicts, and one guidance call.
#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaTestTempDir.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using K = KolvaNodeKind::Value;

struct LargeVault {
    LargeVault()
    {
        session = KolvaWorkspaceSession::open(dir.path(), "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        work = append(worksRoot, K::Works, "作品");
        revision = firstOfKind(work, K::Revision);
        const uint32_t manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        KolvaWorkSettings settings = session->loadWorkSettings(work);
        settings.allowAi = true;
        session->saveWorkSettings(work, settings);
        auto bulk = session->beginBulk();
        for (int i = 0; i < 49000; ++i) {
            const uint32_t manuscript = append(manuscripts, K::Manuscript, "話" + std::to_string(i));
            nodes.push_back(manuscript);
            if (i % 49 == 0)
                append(manuscript, K::AgentsNote, "メモ" + std::to_string(i));
        }
    }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session->appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    uint32_t firstOfKind(uint32_t root, uint32_t kind)
    {
        const KolvaOutlineNode node = session->outlineState()->getNode(root);
        for (uint32_t child : node.children()) {
            if (session->outlineState()->getNode(child).kind() == kind)
                return child;
            const uint32_t below = firstOfKind(child, kind);
            if (below != kNoNodeIndex)
                return below;
        }
        return kNoNodeIndex;
    }

    KolvaTestTempDir dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t work = kNoNodeIndex;
    uint32_t revision = kNoNodeIndex;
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
