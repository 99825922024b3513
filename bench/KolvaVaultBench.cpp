// Storing and loading the node rows of a large outline: 100,000 rows written in multi-row
// upserts (with their document rows) and read back in rowid pages. Target: under 2 s in all.
#include "store/vault/KolvaVault.h"
#include "model/outline/KolvaOutlineNodeRows.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Number of outline slots built and of rows the load must return; the store-and-load check
// compares the loaded count against it.
constexpr uint32_t kRows = 100000;

// Data1 = n + 1 differs for every n below kRows, so each id is distinct; Data2 keeps the low 16
// bits and Data4[7] bits 16 to 23, so n = 70000 gives Data1 70001, Data2 4464 and Data4[7] 1.
GUID s_guid(uint32_t n)
{
    GUID g;
    g.Data1 = n + 1;
    g.Data2 = static_cast<uint16_t>(n);
    g.Data3 = 0x4000;
    g.Data4[0] = 0x80;
    g.Data4[7] = static_cast<uint8_t>(n >> 16);
    return g;
}

std::vector<KolvaOutlineState::NodeSlot> s_makeOutline()
{
    std::vector<KolvaOutlineState::NodeSlot> slots(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
        KolvaOutlineNodeData& d = slots[i].m_data;
        slots[i].m_alive = 1;
        // The assignment replaces the whole node data, children included; this is harmless because
        // a slot's children all have larger indices and are pushed in later rounds.
        d = KolvaOutlineNodeData(2, 24, s_guid(i), false, "第" + std::to_string(i) + "話 ノード");
        d.m_index = i;
        // Every 1000 consecutive rows share a family root: i = 2500 gets s_guid(2).
        d.m_familyRootNodeId = s_guid(i / 1000);
        if (i > 0) {
            // Parent (i - 1) / 8 gives each node up to eight children: rows 1 to 8 hang under 0,
            // and rows 9 to 16 under 1.
            d.m_parent = (i - 1) / 8;
            slots[d.m_parent].m_data.m_children.push_back(i);
        }
    }
    return slots;
}

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    // mkdtemp fills the trailing XXXXXX in place and creates the folder, so the returned path is a
    // new, empty directory.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void BM_StoreAndLoadNodeRows(benchmark::State& state)
{
    const auto slots = s_makeOutline();
    const std::filesystem::path dir = s_makeTempDir();
    for (auto _ : state) {
        // Each round starts from an empty folder, so storeAll writes into a new database rather
        // than upserting over the previous round's rows.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        // The vault is local to the round, so it is closed at the round's end, before the next
        // remove_all deletes its file.
        auto vault = KolvaVault::open(dir / "Sorvandel.db");
        KolvaOutlineNodeRows::storeAll(*vault, slots);
        std::vector<KolvaOutlineState::NodeSlot> loaded;
        KolvaOutlineState::NodeIndexMap map;
        if (!KolvaOutlineNodeRows::load(*vault, loaded, map) || loaded.size() != kRows)
            state.SkipWithError("rows did not come back");
        benchmark::DoNotOptimize(loaded.data());
    }
    std::filesystem::remove_all(dir);
    // Items are rows, so the rate is reported per row: iterations times 100,000.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StoreAndLoadNodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadNodeRows(benchmark::State& state)
{
    const auto slots = s_makeOutline();
    const std::filesystem::path dir = s_makeTempDir();
    auto vault = KolvaVault::open(dir / "Sorvandel.db");
    // The store runs once before the loop, so only load is timed, always against the same
    // database.
    KolvaOutlineNodeRows::storeAll(*vault, slots);
    for (auto _ : state) {
        std::vector<KolvaOutlineState::NodeSlot> loaded;
        KolvaOutlineState::NodeIndexMap map;
        KolvaOutlineNodeRows::load(*vault, loaded, map);
        benchmark::DoNotOptimize(loaded.data());
    }
    // The database is closed before its folder is removed.
    vault.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadNodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
