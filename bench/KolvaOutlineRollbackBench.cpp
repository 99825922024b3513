// What a refused bulk costs at 100,000 nodes against its floor, a committed bulk with the same
// edits, measured in the same run: k renames (k = 0, 1, 100) then a rollback, or then a commit,
// interleaved iteration by iteration so both sides meet the same machine load. Target: the
// refused bulk costs at most 1.2 times the committed one (the "ratio" counter), as its rollback
// touches only what the bulk changed. Figures are for a loaded shared machine: read the ratio.
#include "KolvaBenchLargeVault.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 2000;
constexpr uint32_t kFolderSize = 100;

// User nodes to rename: the first `count` live user nodes in slot order.
std::vector<uint32_t> s_userNodes(KolvaOutlineState& outline, size_t count)
{
    std::vector<uint32_t> nodes;
    outline.readNodes([&](const KolvaOutlineState::NodeStore& store) {
        for (uint32_t index = 0; index < store.size() && nodes.size() < count; ++index) {
            if (store[index].m_alive && store[index].m_data.m_type == KolvaNodeType::User)
                nodes.push_back(index);
        }
    });
    return nodes;
}

// One bulk with a rename of each node, then its commit or its rollback; the time of the whole.
double s_bulkSeconds(KolvaWorkspaceSession& session, const std::vector<uint32_t>& nodes, const std::string& name,
                     bool commit)
{
    const auto start = std::chrono::steady_clock::now();
    {
        KolvaBulkPersistenceGuard bulk = session.beginBulk();
        for (const uint32_t node : nodes)
            session.outlineState()->rename(node, name);
        if (commit)
            bulk.commit();
        // Otherwise the guard rolls the bulk back, as a tool that refuses inside its bulk does.
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RefusedBulkAgainstCommittedBulk(benchmark::State& state)
{
    static KolvaBenchLargeVault vault(kNodes, kDocuments, kFolderSize);
    auto session = KolvaWorkspaceSession::open(vault.folder, "Sorvandel");
    const std::vector<uint32_t> nodes = s_userNodes(*session->outlineState(), static_cast<size_t>(state.range(0)));
    double committed = 0;
    double refused = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        // Alternating names, so that every committed rename changes its row.
        const std::string name = "名前" + std::to_string(round++ % 2);
        if (round % 2 == 0) {
            committed += s_bulkSeconds(*session, nodes, name, true);
            refused += s_bulkSeconds(*session, nodes, name + "x", false);
        } else {
            refused += s_bulkSeconds(*session, nodes, name + "x", false);
            committed += s_bulkSeconds(*session, nodes, name, true);
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["committed_us"] = committed / iterations * 1e6;
    state.counters["refused_us"] = refused / iterations * 1e6;
    state.counters["ratio"] = committed > 0 ? refused / committed : 0;
}
BENCHMARK(BM_RefusedBulkAgainstCommittedBulk)->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
