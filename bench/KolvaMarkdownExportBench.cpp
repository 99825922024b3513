// A sync Markdown export against a plain export of the same 5,000-node tree; target: the sync
// export takes at most twice the plain one. The sync runs into a fresh folder (its naming pass
// and record are the extra work) and, separately, over its own previous export, where every
// file is overwritten and so archived first.
#include "io/export/KolvaMarkdownExporter.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Counts every node built under the tree's top, folders included: the top node, 100 folders and
// 4,899 stories make 5,000.
constexpr uint32_t kNodes = 5000;
// Each run of 50 indices starting at 1, 51, 101 and so on opens a folder, which takes the first
// index; the stories take the other 49, and the last folder gets 48 because the loop stops before
// 5,000.
constexpr uint32_t kFolderSize = 50;

// mkdtemp replaces the trailing XXXXXX in place, so the pattern string itself becomes the new
// folder's path; failure throws before any vault is made.
std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

struct Vault {
    std::filesystem::path dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t top = kNoNodeIndex;

    Vault()
    {
        dir = s_makeTempDir();
        // The vault sits in its own subfolder so the "plain" and "sync" export folders land beside
        // it under dir, and removing dir clears both.
        std::filesystem::create_directories(dir / "vault");
        session = KolvaWorkspaceSession::open(dir / "vault", "Sorvandel");
        const uint32_t genericRoot = session->outlineState()->genericRootNode().m_data.m_index;
        // All the appends and document saves below go into one bulk, committed only after the
        // whole tree is built.
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        top = session->appendChild(genericRoot, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic,
                                                                     s_newGuid(), false, "作品"));
        uint32_t folder = kNoNodeIndex;
        const std::string body(2000, 'x');
        for (uint32_t i = 1; i < kNodes; ++i) {
            // Example: at i = 1 the folder "章1" is made and i steps to 2, so the first story is "話
            // 2"; at i = 51 the folder "章51" is made and its first story is "話 52".
            if (i % kFolderSize == 1) {
                folder = session->appendChild(top, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic,
                                                                        s_newGuid(), false, "章" + std::to_string(i)));
                ++i;
            }
            const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                              "話 " + std::to_string(i));
            session->appendChild(folder, record);
            session->saveImportedDocument(record.m_nodeId, body, body.size(), 0, 0, 0, 0);
        }
        bulk.commit();
    }
    ~Vault()
    {
        // The session is dropped before its folder is removed.
        session.reset();
        std::filesystem::remove_all(dir);
    }
    // The backup folder and the target record both sit under vault/exports, which the fresh
    // benchmark deletes to start each sync with no record.
    KolvaMarkdownExportOptions syncOptions() const
    {
        KolvaMarkdownExportOptions options;
        options.syncFolder = true;
        options.backupFolder = dir / "vault" / "exports" / "backups";
        options.managementJsonPath = dir / "vault" / "exports" / "markdown-export-targets.json";
        return options;
    }
};

void BM_PlainExport5000(benchmark::State& state)
{
    Vault vault;
    const std::filesystem::path out = vault.dir / "plain";
    for (auto _ : state) {
        // Removing the last run's output is left out of the timing, so each timed export writes
        // into a missing folder.
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
        KolvaMarkdownExporter::exportNodes(vault.session.get(), {vault.top}, out, {}, nullptr);
    }
}
BENCHMARK(BM_PlainExport5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncExportFresh5000(benchmark::State& state)
{
    Vault vault;
    const std::filesystem::path out = vault.dir / "sync";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        // Deleting exports too drops the backups and the target record, so the sync cannot see the
        // previous run as its own.
        std::filesystem::remove_all(vault.dir / "vault" / "exports");
        state.ResumeTiming();
        KolvaMarkdownExporter::exportNodes(vault.session.get(), {vault.top}, out, vault.syncOptions(), nullptr);
    }
}
BENCHMARK(BM_SyncExportFresh5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncExportOverPrevious5000(benchmark::State& state)
{
    Vault vault;
    const std::filesystem::path out = vault.dir / "sync";
    // An untimed first sync makes the previous export, so every timed run overwrites files it
    // wrote itself.
    KolvaMarkdownExporter::exportNodes(vault.session.get(), {vault.top}, out, vault.syncOptions(), nullptr);
    for (auto _ : state)
        KolvaMarkdownExporter::exportNodes(vault.session.get(), {vault.top}, out, vault.syncOptions(), nullptr);
}
BENCHMARK(BM_SyncExportOverPrevious5000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
