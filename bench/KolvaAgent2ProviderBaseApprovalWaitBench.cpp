// The approval wait on the real clock: an out-of-scope read parks in its 50 ms slices,
// the user cancels the turn, and the time from cancelTurn to the agent's answer is
// measured (target: within 100 ms). "max_ms" is the slowest of the iterations.
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "core/KolvaGuidText.h"
#include "KolvaAgentBenchVault.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaAgent2ToolProvider.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Counts the permission notices, the sign that a call has parked.
class NoticeCallback : public KolvaAgent2QuietCallback {
public:
    // Only PermissionRequired notices are counted; the count is raised under the mutex, and
    // notify_all wakes any thread blocked in waitForNotices.
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification& n) override
    {
        if (n.kind != KolvaAgent2SystemNotificationKind::PermissionRequired)
            return;
        std::lock_guard lock(mutex);
        ++notices;
        condition.notify_all();
    }

    // The count is cumulative over the whole run, so the caller asks for a running total: in the
    // third iteration it waits for the third notice, and a notice left over from an earlier
    // iteration cannot satisfy it.
    void waitForNotices(uint64_t count)
    {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return notices >= count; });
    }

    std::mutex mutex;
    std::condition_variable condition;
    uint64_t notices = 0;
};

// The consultation over the first work; a manuscript of a second work is out of its scope.
struct Consultation {
    // The outline is grown first, and then the tools are built over the same session. The members
    // are destroyed in reverse order of declaration, so provider goes before callback and mcp, and
    // vault, holding the session, is destroyed last, after everything that points into it.
    Consultation()
    {
        using K = KolvaNodeKind::Value;
        KolvaOutlineState& outline = *vault.session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        const uint32_t other = vault.append(worksRoot, K::Works, "別の作品");
        KolvaWorkSettings settings = vault.session->loadWorkSettings(other);
        // The second work allows AI like the first, so the target lies outside the current node's
        // work but is not barred by its own settings.
        settings.allowAi = true;
        vault.session->saveWorkSettings(other, settings);
        outside = vault.append(vault.firstOfKind(other, K::ManuscriptsRoot), K::Manuscript, "範囲外の原稿");
        vault.session->saveDocument(vault.idOf(outside), "範囲外の本文", 6);

        KolvaAgent2HistoryStore::open(history, vault.dir.path());
        filter = std::make_unique<KolvaAgent2McpSecurityFilter>(&outline, KolvaAgent2McpScope::RevisionAll);
        tree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(vault.session.get());
        mcp = std::make_unique<KolvaAgent2McpProvider>(vault.session.get(), &rules, filter.get(), history.get(),
                                                       tree.get());
        mcp->setCurrentNode(vault.firstOfKind(vault.revision, K::ManuscriptsRoot));
        provider = std::make_unique<KolvaAgent2ToolProvider>(&callback, mcp.get(), history.get());
    }

    KolvaAgentBenchVault vault;
    uint32_t outside = kNoNodeIndex;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> filter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> tree;
    std::unique_ptr<KolvaAgent2McpProvider> mcp;
    NoticeCallback callback;
    std::unique_ptr<KolvaAgent2ToolProvider> provider;
};

// Each iteration starts the tool call on its own thread and waits until that call has parked. Only
// the span from cancelTurn to the call's returned JSON is timed.
void BM_CancelTurnEndsAParkedCall(benchmark::State& state)
{
    Consultation c; // closed before exit: a session must not outlive the program's statics
    const nlohmann::json arguments{{"nodeId", s_guidToString(c.vault.idOf(c.outside))}};
    uint64_t parked = 0;
    double slowest = 0;
    for (auto _ : state) {
        auto pending = std::async(std::launch::async,
                                  [&] { return c.provider->callMcpTool("get_node_content", arguments, nullptr); });
        c.callback.waitForNotices(++parked);
        // The turn is marked running only around the cancel and cleared after the answer, so each
        // iteration begins with no turn running.
        c.provider->setTurnRunning(true);
        const auto start = std::chrono::steady_clock::now();
        c.provider->cancelTurn();
        const nlohmann::json result = pending.get();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        c.provider->setTurnRunning(false);
        // value() yields an empty string when errorCode is absent, so a call that succeeded also
        // fails this check and stops the run.
        if (result.value("errorCode", "") != "permission_cancelled") {
            state.SkipWithError("the parked call did not end as cancelled");
            break;
        }
        // With UseManualTime the reported time is this span alone: spawning the thread and waiting
        // for the park are left out.
        state.SetIterationTime(seconds);
        slowest = std::max(slowest, seconds);
    }
    // For example, a slowest iteration of 0.042 s is reported as 42.
    state.counters["max_ms"] = slowest * 1000;
}
BENCHMARK(BM_CancelTurnEndsAParkedCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace
