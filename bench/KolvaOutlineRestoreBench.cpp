// Restoring the outline of a 100,000-node vault whose metrics cache is valid (target: at
// most 1 s and 100 MB resident), and, for comparison, the same restore with a full metrics
// build from the documents' counts.
#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/vault/KolvaVault.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kNodes = 100000;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double s_statusMegabytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return -1;
}

// Lets the peak resident size start again from the current size.
void s_resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A vault of works-like folders under the generic outline: 100,000 nodes up to five levels
// deep, Japanese names, one node in ten linked to another, every fourth with a document.
// Closing the session writes the metrics cache.
void s_buildVault(const std::filesystem::path& folder)
{
    auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
    KolvaOutlineState& outline = *session->outlineState();
    const uint32_t genericRoot = outline.indexOf(KolvaFixedNodeId::GenericRoot);
    const uint32_t first = outline.nodeCount();
    std::mt19937 rng(42);
    const uint32_t kinds[] = {KolvaNodeKind::Generic, KolvaNodeKind::Note, KolvaNodeKind::Generic, KolvaNodeKind::Generic};
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        std::vector<uint32_t> level{genericRoot};
        for (uint32_t n = 0; n < kNodes; ++n) {
            KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
            const uint32_t parent = level[rng() % level.size()];
            const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
                KolvaNodeType::User, kinds[n % 4], s_newGuid(), n % 3 == 0, "第" + std::to_string(n) + "章の覚え書き")));
            KolvaOutlineStateTestAccess(outline).linkChild(parent, index);
            if (level.size() < 2000 && n % 7 == 0)
                level.push_back(index);
            if (n % 10 == 9) {
                const uint32_t target = first + rng() % (n + 1);
                if (target != index) {
                    KolvaOutlineStateTestAccess(outline).nodes()[index].m_data.m_linkTo = target;
                    KolvaOutlineStateTestAccess(outline).nodes()[target].m_data.m_linkedFrom.push_back(index);
                }
            }
        }
    }
    outline.recomputeFamilyRoots(false);
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        auto bulk = session->beginBulk();
        for (uint32_t n = 0; n < kNodes; n += 4) {
            KolvaDocument document;
            document.body = "吾輩は猫である。名前はまだ無い。";
            document.charCount = 16;
            session->storeDocument(1, document, outline.getNode(first + n).m_data.m_nodeId, 0, 0);
            outline.setNodeCharCount(first + n, 16);
        }
        bulk.commit();
    }
}

struct LargeVault {
    std::filesystem::path folder = s_makeTempDir();
    std::filesystem::path database = folder / ".Sorvandel" / "Sorvandel.db";
    LargeVault()
    {
        s_buildVault(folder);
        // One open and close more, so that the cache matches what an ordinary open restores.
        KolvaWorkspaceSession::open(folder, "Sorvandel");
        malloc_trim(0);
    }
    ~LargeVault()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

LargeVault& s_vault()
{
    static LargeVault vault;
    return vault;
}

// The restore of a consistent vault repairs nothing and so never calls its persistence; an
// in-memory session stands in for the vault's own.
void s_runRestore(benchmark::State& state, bool withCache)
{
    LargeVault& vault = s_vault();
    auto persistence = KolvaWorkspaceSession::open({}, "Sorvandel");
    double peak = 0;
    double resident = 0;
    for (auto _ : state) {
        if (!withCache)
            std::filesystem::remove(s_metricsCachePath(vault.database));
        malloc_trim(0);
        s_resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        auto db = KolvaVault::open(vault.database);
        auto outline = KolvaOutlineState::create(db.get(), persistence.get(), persistence.get());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, s_statusMegabytes("VmHWM"));
        resident = std::max(resident, s_statusMegabytes("VmRSS"));
        if (outline->nodeCount() < kNodes || outline->nodeMetrics(outline->indexOf(KolvaFixedNodeId::GenericRoot)).descendantCount != kNodes)
            state.SkipWithError("the vault was not restored");
        const bool cacheUsed = std::filesystem::exists(s_metricsCachePath(vault.database));
        if (cacheUsed != withCache)
            state.SkipWithError("the cache was not used as intended");
        outline.reset(); // the close, which saves the cache again, is not timed
    }
    state.counters["peak_resident_MB"] = peak;
    state.counters["resident_MB"] = resident;
}

void BM_RestoreWithValidCache(benchmark::State& state)
{
    s_runRestore(state, true);
}
BENCHMARK(BM_RestoreWithValidCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RestoreWithFullMetricsBuild(benchmark::State& state)
{
    s_runRestore(state, false);
}
BENCHMARK(BM_RestoreWithFullMetricsBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
