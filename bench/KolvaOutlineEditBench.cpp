// Inserting 1,000 works (17,000 nodes: each works with its dictionary, draft, first revision
// and their fixed structure) through the session into one bulk, and the commit that writes
// them (target at most 1 s together). For comparison: the same works, each insert committed
// on its own.
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Each works brings 17 nodes, so 17,000 are expected per iteration.
constexpr uint32_t kWorks = 1000;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Only the works node is given; the check in s_run expects the session to add 16 further nodes of
// fixed structure.
uint32_t s_insertWorks(KolvaWorkspaceSession& session, uint32_t worksRoot, uint32_t n)
{
    const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Works, s_newGuid(), false,
                                      "作品" + std::to_string(n));
    return session.appendChild(worksRoot, record);
}

void s_run(benchmark::State& state, bool oneBulk)
{
    for (auto _ : state) {
        // A new folder each iteration keeps earlier inserts from growing the vault the next run
        // starts from.
        const std::filesystem::path folder = s_makeTempDir();
        {
            auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
            KolvaOutlineState& outline = *session->outlineState();
            const uint32_t worksRoot = outline.indexOf(KolvaFixedNodeId::WorksRoot);
            // The fixed nodes of a new vault are counted first, so the check sees only the
            // inserts.
            const uint32_t before = outline.nodeCount();
            const auto start = std::chrono::steady_clock::now();
            // With oneBulk all inserts are committed once at the end; otherwise each appendChild
            // is left to commit by itself.
            if (oneBulk) {
                auto bulk = session->beginBulk();
                for (uint32_t n = 0; n < kWorks; ++n)
                    s_insertWorks(*session, worksRoot, n);
                bulk.commit();
            } else {
                for (uint32_t n = 0; n < kWorks; ++n)
                    s_insertWorks(*session, worksRoot, n);
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // 1,000 works times 17 nodes gives 17,000.
            if (outline.nodeCount() - before != kWorks * 17)
                state.SkipWithError("wrong node count");
            // An empty dirty set shows that both paths wrote every inserted row.
            if (!outline.dirtyNodes().empty())
                state.SkipWithError("rows left unwritten");
        }
        // The error_code form keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

void BM_InsertThousandWorksAndCommit(benchmark::State& state)
{
    s_run(state, true);
}
BENCHMARK(BM_InsertThousandWorksAndCommit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertThousandWorksEachCommitted(benchmark::State& state)
{
    s_run(state, false);
}
// A single iteration, since committing each insert on its own is the slow path.
BENCHMARK(BM_InsertThousandWorksEachCommitted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
