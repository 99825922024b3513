// The memo, history and contest tools at size: a memo tree page of a 50,000-node revision
// with 1,000 memos (rebuild included), the history tool over a 5,000-message log beside
// the bare read of that log, and the contest list of 100 contests with 50 entries each.
// Targets: 100 ms, 100 ms, 200 ms; each tool beside its floor (the tree rebuild, the log
// read) so the figures can be read as ratios on a loaded machine.
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "KolvaAgentBenchVault.h"
#include "model/outline/KolvaFixedNodeId.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

using K = KolvaNodeKind::Value;

struct MemoVault : KolvaAgentBenchVault {
    MemoVault()
    {
        const uint32_t manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        for (int i = 0; i < 49000; ++i) {
            const uint32_t manuscript = append(manuscripts, K::Manuscript, "話" + std::to_string(i));
            if (i % 49 == 0)
                append(manuscript, K::AgentsNote, "メモ" + std::to_string(i));
        }
        bulk.commit();
        firstManuscript = firstOfKind(manuscripts, K::Manuscript);
    }
    uint32_t firstManuscript = kNoNodeIndex;
};

// The agent core over a vault, as the consultation view prepares it.
struct Tools {
    explicit Tools(KolvaAgentBenchVault& v, uint32_t current)
        : filter(v.session->outlineState(), KolvaAgent2McpScope::RevisionAll), tree(v.session.get()),
          mcp(v.session.get(), &rules, &filter, history.get(), &tree)
    {
        mcp.setCurrentNode(current);
    }
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter;
    KolvaAgent2VirtualAgentMemoTree tree;
    KolvaAgent2McpProvider mcp;
};

void BM_MemoTreeRebuildFloor(benchmark::State& state)
{
    MemoVault v; // closed before exit: a session must not outlive the program's statics
    KolvaAgent2VirtualAgentMemoTree tree(v.session.get());
    for (auto _ : state) {
        tree.onOutlineChanged(0);
        benchmark::DoNotOptimize(tree.read(v.revision, [](const auto& view) { return view.entries->size(); }));
    }
}
BENCHMARK(BM_MemoTreeRebuildFloor)->Unit(benchmark::kMillisecond);

void BM_MemoTreePageWithRebuild(benchmark::State& state)
{
    MemoVault v;
    Tools tools(v, v.firstManuscript);
    KolvaAgent2McpProvider::AiMemoTreeRequest request;
    request.includePaths = true;
    for (auto _ : state) {
        tools.tree.onOutlineChanged(0);
        const auto page = tools.mcp.getAiMemoTree(request);
        if (page.entries.size() != 1000)
            state.SkipWithError("the page does not hold 1,000 memos");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_MemoTreePageWithRebuild)->Unit(benchmark::kMillisecond);

struct HistoryVault : KolvaAgentBenchVault {
    HistoryVault()
    {
        KolvaAgent2HistoryStore::open(history, dir.path());
        // Written whole in the log's format: 5,000 appends would each rewrite the file.
        nlohmann::json messages = nlohmann::json::array();
        for (int i = 0; i < 5000; ++i)
            messages.push_back({{"message", std::string(400, 'x') + std::to_string(i)},
                                {"role", i % 2 == 0 ? "user" : "assistant"},
                                {"utcTimestamp", 1000 + i}});
        const nlohmann::json log{{"messages", messages}, {"providerInternalId", ""}, {"providerType", "codex"},
                                 {"version", 2}};
        std::filesystem::create_directories(history->threadLogPath(s_threadLogFileName(conversation)).parent_path());
        std::ofstream(history->threadLogPath(s_threadLogFileName(conversation))) << log.dump(2);
        if (history->readThreadLogLocked(conversation).messages.size() != 5000)
            throw std::runtime_error("the log was not read back");
    }
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    GUID conversation = s_newGuid();
};

void BM_HistoryLogReadFloor(benchmark::State& state)
{
    HistoryVault v;
    for (auto _ : state)
        benchmark::DoNotOptimize(v.history->readThreadLogLocked(v.conversation));
}
BENCHMARK(BM_HistoryLogReadFloor)->Unit(benchmark::kMillisecond);

void BM_HistoryToolOf5000Messages(benchmark::State& state)
{
    HistoryVault v;
    Tools tools(v, v.revision);
    KolvaAgent2McpProvider mcp(v.session.get(), &tools.rules, &tools.filter, v.history.get(), &tools.tree);
    mcp.setConversationId(v.conversation);
    KolvaAgent2McpProvider::HistoryRequest request;
    request.includeFullLastAssistant = true;
    for (auto _ : state)
        benchmark::DoNotOptimize(mcp.getRecentConsultationHistory(request));
}
BENCHMARK(BM_HistoryToolOf5000Messages)->Unit(benchmark::kMillisecond);

struct KoboVault : KolvaAgentBenchVault {
    KoboVault()
    {
        KolvaOutlineState& o = *session->outlineState();
        const uint32_t root = o.indexOf(KolvaFixedNodeId::KoboRoot);
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        // A contest takes one entry per revision: fifty revisions, each published once.
        const uint32_t draft = firstOfKind(work, K::Draft);
        std::vector<uint32_t> published{o.addPublishedRevision(o.publishedRootOf(work), revision, 0)};
        for (int p = 1; p < 50; ++p) {
            const uint32_t another = session->insertChild(
                draft, KolvaOutlineNodeData(KolvaNodeType::User, K::Revision, s_newGuid(), false, "稿"), 0);
            published.push_back(o.addPublishedRevision(o.publishedRootOf(work), another, 0));
        }
        for (int k = 0; k < 100; ++k) {
            const uint32_t kobo = append(root, K::Kobo, "公募" + std::to_string(k));
            for (uint32_t p : published)
                o.applyToKobo(kobo, kNoNodeIndex, p);
        }
        bulk.commit();
    }
};

void BM_GetKobos100x50(benchmark::State& state)
{
    KoboVault v;
    Tools tools(v, v.revision);
    KolvaAgent2McpProvider::PageRequest request;
    for (auto _ : state) {
        const auto page = tools.mcp.getKobos(request);
        if (page.kobos.size() != 100 || page.kobos.front().entryCount != 50)
            state.SkipWithError("the contests are not all there");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_GetKobos100x50)->Unit(benchmark::kMillisecond);

} // namespace
