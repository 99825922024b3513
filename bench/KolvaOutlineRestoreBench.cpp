// Restoring the outline of a 100,000-node vault whose metrics cache is valid (target: at
// most 1 s and 100 MB resident), and, for comparison, the same restore with a full metrics
// build from the documents' counts. Side by side in one run, the same restore against a
// prepared `select * from nodes` stepping every column of every row of the same file
// (target: the restore at most 1.5 times the select, peak resident at most 40 MB).
#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/vault/KolvaVault.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include "KolvaBenchMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <thread>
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

// A vault of works-like folders under the generic outline: 100,000 nodes up to five levels
// deep, Japanese names (22 bytes and more: none fits in a string's own buffer), one node in
// ten linked to another, every fourth with a document.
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

// The floor for any restore: one prepared statement reading every column of every node row.
double s_selectAllNodesSeconds(const std::filesystem::path& database)
{
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("open failed");
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select * from nodes;", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("prepare failed");
    }
    size_t bytes = 0;
    uint32_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(stmt);
        for (int column = 0; column < columns; ++column) {
            switch (sqlite3_column_type(stmt, column)) {
            case SQLITE_INTEGER:
                bytes += static_cast<size_t>(sqlite3_column_int64(stmt, column) & 1);
                break;
            case SQLITE_TEXT:
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, column));
                bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, column));
                break;
            case SQLITE_BLOB:
                benchmark::DoNotOptimize(sqlite3_column_blob(stmt, column));
                bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, column));
                break;
            default:
                break;
            }
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
    if (rows < kNodes)
        throw std::runtime_error("too few rows");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double s_threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each iteration times the select, then the restore with a valid cache (both from a warm page
// cache); the manual time is the restore's, the counters give both and their ratio, in wall
// time and in the thread's processor time (steadier on a busy machine).
void BM_RestoreAgainstSelectAll(benchmark::State& state)
{
    // The program always runs threads (the toolkit's, the engine's, the restore's own), and
    // once a process has started one the C library's locks, which SQLite takes in every call,
    // cost atomic operations. Both sides are timed in such a process, as in the program.
    std::thread([] {}).join();
    LargeVault& vault = s_vault();
    auto persistence = KolvaWorkspaceSession::open({}, "Sorvandel");
    double selectSeconds = 0;
    double restoreSeconds = 0;
    double peak = 0;
    double peakAdded = 0;
    double selectCpu = 0;
    double restoreCpu = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double selectCpuStart = s_threadCpuSeconds();
        const double select = s_selectAllNodesSeconds(vault.database);
        selectCpu += s_threadCpuSeconds() - selectCpuStart;
        malloc_trim(0);
        s_resetPeakResident();
        const double baseline = s_statusMegabytes("VmRSS");
        const double restoreCpuStart = s_threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto db = KolvaVault::open(vault.database);
        auto outline = KolvaOutlineState::create(db.get(), persistence.get(), persistence.get());
        const double restore = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        restoreCpu += s_threadCpuSeconds() - restoreCpuStart;
        state.SetIterationTime(restore);
        selectSeconds += select;
        restoreSeconds += restore;
        peak = std::max(peak, s_statusMegabytes("VmHWM"));
        peakAdded = std::max(peakAdded, s_statusMegabytes("VmHWM") - baseline);
        if (outline->nodeCount() < kNodes)
            state.SkipWithError("the vault was not restored");
        outline.reset();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["select_ms"] = selectSeconds * 1000 / iterations;
    state.counters["restore_ms"] = restoreSeconds * 1000 / iterations;
    state.counters["restore_per_select"] = selectSeconds > 0 ? restoreSeconds / selectSeconds : 0;
    state.counters["select_cpu_ms"] = selectCpu * 1000 / iterations;
    state.counters["restore_cpu_ms"] = restoreCpu * 1000 / iterations;
    state.counters["restore_per_select_cpu"] = selectCpu > 0 ? restoreCpu / selectCpu : 0;
    state.counters["peak_resident_MB"] = peak;
    state.counters["peak_added_MB"] = peakAdded;
}
BENCHMARK(BM_RestoreAgainstSelectAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
