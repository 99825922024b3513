// A restore of an 80 MB vault and the reopen after it, beside a plain copy and rename of the
// same file: the reopen trusts the copy the restore made from the backup it judged (one judgement
// of the bytes), or judges it again. Figures for the README; no target.
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaVaultOpening.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/vault/KolvaVault.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Title from which the database, backup and temporary paths of the vault are derived.
constexpr const char* kTitle = "Sorvandel";
constexpr uint32_t kDocuments = 2000;
// 2000 bodies of 40,000 bytes make the 80,000,000 bytes of the vault.
constexpr size_t kBodyBytes = 40000;

struct RestoreVault {
    fs::path folder;
    std::string backup;
};

// A vault with 80 MB of document bodies and one backup of it, made once.
const RestoreVault& s_vault()
{
    // A function-local static, so the vault and its backup are built once, on the first benchmark
    // that asks, and shared by all three.
    static const RestoreVault vault = [] {
        std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        RestoreVault made{pattern, {}};
        // The session is closed at once, before the database file is opened directly below.
        KolvaWorkspaceSession::open(made.folder, kTitle).reset();
        {
            auto database = KolvaVault::open(s_vaultDatabasePath(made.folder, kTitle));
            database->setSetting("system.metrics.documentCharCountVersion", "4");
            const std::string body(kBodyBytes, 'x');
            for (uint32_t i = 0; i < kDocuments; ++i) {
                // Zero-initialised, so only Data1 (i + 1, distinct per document) and Data4[0] are
                // set.
                GUID id{};
                id.Data1 = i + 1;
                id.Data4[0] = 0x80;
                database->storeDocumentBody(id, body, body.size());
            }
        }
        made.backup = s_backupVaultDatabase(made.folder, kTitle, "bench");
        // atexit takes a plain function, so the lambda cannot capture; it reads the folder through
        // this static instead.
        static const fs::path removeAtExit = made.folder;
        std::atexit([] {
            std::error_code ec;
            // The error_code overload keeps a failed removal at exit from throwing.
            fs::remove_all(removeAtExit, ec);
        });
        return made;
    }();
    return vault;
}

// The floor: the same backup bytes copied to the temporary path and moved to a separate ".plain"
// file, so the vault's own database is never touched.
void BM_PlainCopyAndRename(benchmark::State& state)
{
    const RestoreVault& vault = s_vault();
    const fs::path source = s_vaultBackupsFolder(vault.folder, kTitle) / vault.backup;
    const fs::path temporary = s_vacuumTempDatabasePath(vault.folder, kTitle);
    const fs::path target = s_vaultDatabasePath(vault.folder, kTitle).string() + ".plain";
    for (auto _ : state) {
        s_copyFileExclusive(source, temporary);
        if (!s_moveFileWriteThrough(temporary, target))
            state.SkipWithError("rename failed");
    }
    fs::remove(target);
}

// Each round restores the same backup over the live database, then locks the folder and opens a
// session; the trusted variant hands the copy the restore reported, and passes nullptr when the
// restore left swappedIn empty.
void s_restoreAndReopen(benchmark::State& state, bool trustTheCopy)
{
    const RestoreVault& vault = s_vault();
    const fs::path source = s_vaultBackupsFolder(vault.folder, kTitle) / vault.backup;
    for (auto _ : state) {
        std::optional<KolvaTrustedCopy> swappedIn;
        s_restoreVaultDatabase(vault.folder, kTitle, source, "restore failed", {}, KolvaLiveDatabase::Opened, &swappedIn);
        // Declared before the session, so the lock is released only after the session has gone.
        const auto lock = KolvaVaultFolderLock::lockVault(vault.folder, kTitle);
        KolvaOpenRepairs repairs;
        auto session = s_openVaultSession(vault.folder, kTitle, lock, repairs,
                                          trustTheCopy && swappedIn ? &*swappedIn : nullptr);
        // The session is closed explicitly, so its close falls inside the timed round.
        session.reset();
    }
}

void BM_RestoreAndReopen_Trusted(benchmark::State& state)
{
    s_restoreAndReopen(state, true);
}

void BM_RestoreAndReopen_JudgedAgain(benchmark::State& state)
{
    s_restoreAndReopen(state, false);
}

// Five rounds each, since every round copies the whole 80 MB file.
BENCHMARK(BM_PlainCopyAndRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RestoreAndReopen_Trusted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RestoreAndReopen_JudgedAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
