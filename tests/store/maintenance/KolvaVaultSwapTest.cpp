// Replacing a vault database (compaction, restore), the repair of an interrupted replacement at
// open, and the online backup — on real database files, with child processes killed between
// the steps of a swap.
#include "store/maintenance/KolvaVaultSwap.h"

#include "core/KolvaFailureCause.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaBrokenDatabase.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/vault/KolvaVault.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "support/KolvaChildRun.h"
#include "support/KolvaSwapKillRun.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using kolva_test::sqliteOut;
using kolva_test::testGuid;

constexpr const char* kTitle = "Sorvandel";

std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Writes a vault database at path with `count` user nodes under one root (identifiers from
// `first`), each with a document body of bodyBytes characters.
void s_writeVaultDatabase(const fs::path& path, uint32_t count, uint32_t first = 0, size_t bodyBytes = 0)
{
    fs::create_directories(path.parent_path());
    auto vault = KolvaVault::open(path);
    std::vector<KolvaOutlineState::NodeSlot> slots(count);
    for (uint32_t i = 0; i < count; ++i) {
        KolvaOutlineNodeData& d = slots[i].m_data;
        d = KolvaOutlineNodeData(2, 24, testGuid(first + i), false, "ノード" + std::to_string(i));
        d.m_index = i;
        d.m_familyRootNodeId = testGuid(first);
        if (i > 0) {
            d.m_parent = 0;
            slots[0].m_data.m_children.push_back(i);
        }
    }
    KolvaOutlineNodeRows::storeAll(*vault, slots);
    if (bodyBytes > 0) {
        const std::string body(bodyBytes, 'x');
        for (uint32_t i = 0; i < count; ++i)
            vault->storeDocumentBody(testGuid(first + i), body, body.size());
    }
}

// A vault database whose last change to its first page still sits in its log, while the file's
// own first page is spoiled (as a torn write of a checkpoint leaves it): SQLite reads the page
// from the log, so the database is whole.
void s_writeDatabaseWithFirstPageInLog(const fs::path& path, uint32_t count)
{
    s_writeVaultDatabase(path, count);
    const fs::path held = path.string() + ".held";
    {
        KolvaSqliteConnection writer;
        ASSERT_EQ(s_openSqliteReadWrite(path, KolvaSchemaTrust::Untrusted, writer), SQLITE_OK);
        s_execSql(writer.get(), "pragma wal_autocheckpoint = 0; create table extra(x);", nullptr);
        // Copied as they lie while the writer is open: its close checkpoints and deletes the log.
        fs::copy_file(path, held);
        fs::copy_file(path.string() + "-wal", held.string() + "-wal");
    }
    fs::rename(held, path);
    fs::rename(held.string() + "-wal", path.string() + "-wal");
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write("spoiled header!!", 16);
}

uint64_t s_nodeCount(const fs::path& db)
{
    return std::stoull(sqliteOut(db, "select count(*) from nodes;"));
}

std::vector<fs::path> s_filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (!fs::exists(folder))
        return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}


class KolvaVaultSwapTest : public ::testing::Test {
protected:
    fs::path vault() const { return m_dir.path(); }
    fs::path db() const { return s_vaultDatabasePath(vault(), kTitle); }
    fs::path backups() const { return s_vaultBackupsFolder(vault(), kTitle); }
    fs::path recovery() const { return s_recoveryDatabasePath(vault(), kTitle); }
    fs::path temporary() const { return s_vacuumTempDatabasePath(vault(), kTitle); }

    KolvaTestTempDir m_dir;
};

// The table of what an open finds and leaves: "old" content has 3 nodes, "new" 5.
TEST_F(KolvaVaultSwapTest, RecoveryTable)
{
    enum class Db { None, Usable, NoNodes, Text, Malformed, EmptyWithLog, FirstPageInLog };
    struct Case {
        const char* name;
        Db database;
        bool recoveryFile;
        bool staleTemporary;
        uint64_t nodesAfter; // 0: no database afterwards
        bool setAside;
    };
    const Case cases[] = {
        {"nothing pending", Db::Usable, false, false, 5, false},
        {"usable database beside recovery", Db::Usable, true, false, 5, false},
        {"text file beside recovery", Db::Text, true, false, 3, true},
        {"database without nodes beside recovery", Db::NoNodes, true, false, 3, true},
        {"malformed database beside recovery", Db::Malformed, true, false, 3, true},
        {"empty file with a log beside recovery", Db::EmptyWithLog, true, false, 3, true},
        // Only SQLite can say: the file's own first page is spoiled, the log holds a good one.
        {"database whose first page lives in its log", Db::FirstPageInLog, true, false, 5, false},
        {"recovery only", Db::None, true, false, 3, false},
        {"stale temporary only", Db::Usable, false, true, 5, false},
        {"stale temporary and recovery", Db::None, true, true, 3, false},
        {"no database at all", Db::None, false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaTestTempDir dir;
        const fs::path vaultFolder = dir.path();
        const fs::path database = s_vaultDatabasePath(vaultFolder, kTitle);
        const fs::path backupsFolder = s_vaultBackupsFolder(vaultFolder, kTitle);
        fs::create_directories(backupsFolder);
        switch (c.database) {
        case Db::None:
            break;
        case Db::Usable:
            s_writeVaultDatabase(database, 5);
            break;
        case Db::NoNodes:
            s_writeVaultDatabase(database, 0);
            break;
        case Db::Malformed: {
            // A real database whose schema page is damaged after the file header.
            s_writeVaultDatabase(database, 5);
            std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(100);
            const std::string garbage(400, '\xFF');
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
            break;
        }
        case Db::Text:
            s_writeTextFile(database, "just some text, not a database at all\n");
            s_writeTextFile(s_databaseFileSet(database)[1], "wal of the text");
            break;
        case Db::EmptyWithLog:
            s_writeTextFile(database, "");
            s_writeTextFile(s_databaseFileSet(database)[1], "wal of the empty file");
            break;
        case Db::FirstPageInLog:
            s_writeDatabaseWithFirstPageInLog(database, 5);
            break;
        }
        if (c.recoveryFile)
            s_writeVaultDatabase(s_recoveryDatabasePath(vaultFolder, kTitle), 3);
        if (c.staleTemporary) {
            for (const fs::path& file : s_databaseFileSet(s_vacuumTempDatabasePath(vaultFolder, kTitle)))
                s_writeTextFile(file, "partial");
        }

        s_recoverPendingSwap(vaultFolder, kTitle);

        for (const fs::path& file : s_databaseFileSet(s_vacuumTempDatabasePath(vaultFolder, kTitle)))
            EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(vaultFolder, kTitle)));
        if (c.nodesAfter == 0)
            EXPECT_FALSE(fs::exists(database));
        else
            EXPECT_EQ(s_nodeCount(database), c.nodesAfter);
        std::vector<std::string> setAside;
        for (const fs::path& name : s_filesIn(backupsFolder)) {
            if (name.string().rfind("broken-", 0) == 0)
                setAside.push_back(name.string());
        }
        if (!c.setAside) {
            EXPECT_TRUE(setAside.empty());
            continue;
        }
        // The broken database goes aside whole: its log and shared memory with it.
        ASSERT_FALSE(setAside.empty());
        const std::string& brokenDb = setAside.front();
        EXPECT_EQ(brokenDb.size(), std::string("broken-20240101-000000-000.db").size()) << brokenDb;
        if (c.database == Db::Text) {
            EXPECT_EQ(s_readTextFile(backupsFolder / brokenDb), "just some text, not a database at all\n");
            EXPECT_TRUE(fs::exists(backupsFolder / (brokenDb + "-wal")));
        }
        if (c.database == Db::EmptyWithLog) {
            EXPECT_EQ(s_readTextFile(backupsFolder / (brokenDb + "-wal")), "wal of the empty file");
        }
        EXPECT_FALSE(fs::exists(s_databaseFileSet(database)[1]));
    }
}

// A database that someone else holds locked is not broken: the open fails and nothing moves.
TEST_F(KolvaVaultSwapTest, BusyDatabaseMovesNothing)
{
    s_writeVaultDatabase(db(), 5);
    s_writeVaultDatabase(recovery(), 3);
    KolvaSqliteConnection holder;
    ASSERT_EQ(s_openSqliteReadWrite(db(), KolvaSchemaTrust::Trusted, holder), SQLITE_OK);
    s_execSql(holder.get(), "pragma locking_mode = exclusive; begin exclusive; delete from settings; ", nullptr);

    const std::string error = errorOf([&] { s_recoverPendingSwap(vault(), kTitle); });
    EXPECT_EQ(error, std::string("database is locked") + kCauseLead + kCauseDatabaseBusy);
    EXPECT_TRUE(fs::exists(recovery()));
    EXPECT_TRUE(fs::exists(db()));
    for (const fs::path& name : s_filesIn(backups()))
        EXPECT_EQ(name.string().rfind("broken-", 0), std::string::npos) << name;

    holder.reset();
    s_recoverPendingSwap(vault(), kTitle);
    EXPECT_FALSE(fs::exists(recovery()));
    EXPECT_EQ(s_nodeCount(db()), 5u);
}

TEST_F(KolvaVaultSwapTest, CompactionShrinksAndKeepsEverything)
{
    s_writeVaultDatabase(db(), 400, 0, 4000);
    {
        auto vault = KolvaVault::open(db());
        std::vector<GUID> half;
        for (uint32_t i = 200; i < 400; ++i)
            half.push_back(testGuid(i));
        vault->deleteNodes(half);
    }
    const uint64_t before = fs::file_size(db());
    // A leftover of a crashed compaction is replaced.
    s_writeTextFile(temporary(), "stale");
    s_writeTextFile(vault() / ".Sorvandel" / "metrics.cache", "cache");

    s_compactVaultDatabase(vault(), kTitle);
    EXPECT_LT(fs::file_size(db()), before);
    EXPECT_EQ(s_nodeCount(db()), 200u);
    EXPECT_EQ(sqliteOut(db(), "pragma integrity_check;"), "ok\n");
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(vault() / ".Sorvandel" / "metrics.cache"));
    // The old file waits as recovery.db until an open has found the new one usable.
    EXPECT_EQ(s_nodeCount(recovery()), 200u);
    s_recoverPendingSwap(vault(), kTitle);
    EXPECT_FALSE(fs::exists(recovery()));

    // Twice in a row works.
    s_compactVaultDatabase(vault(), kTitle);
    s_recoverPendingSwap(vault(), kTitle);
    EXPECT_EQ(s_nodeCount(db()), 200u);
}

// Whatever step the process dies after, the next open finds the old or the new database.
TEST_F(KolvaVaultSwapTest, KilledAtEachSwapStepLeavesOldOrNew)
{
    struct Case {
        KolvaSwapStep step;
        uint64_t restoredNodes; // what a restore of a 5-node backup over a 3-node vault leaves
    };
    const Case cases[] = {
        {KolvaSwapStep::CopyWritten, 3},    {KolvaSwapStep::RecoveryRemoved, 3}, {KolvaSwapStep::SideFilesRemoved, 3},
        {KolvaSwapStep::LiveMovedAside, 3}, {KolvaSwapStep::NewInPlace, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // Compaction: both sides hold the same content, so the count never changes.
        {
            KolvaTestTempDir dir;
            const fs::path database = s_vaultDatabasePath(dir.path(), kTitle);
            s_writeVaultDatabase(database, 50, 0, 100);
            const int status = s_runKilledAt(c.step, [&] { s_compactVaultDatabase(dir.path(), kTitle); });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            s_recoverPendingSwap(dir.path(), kTitle);
            EXPECT_EQ(s_probeDatabase(database), KolvaDatabaseState::Usable);
            EXPECT_EQ(s_nodeCount(database), 50u);
            EXPECT_EQ(sqliteOut(database, "pragma integrity_check;"), "ok\n");
            EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(dir.path(), kTitle)));
        }
        // Restore: old and new differ, and the step decides which one the open keeps.
        {
            KolvaTestTempDir dir;
            const fs::path database = s_vaultDatabasePath(dir.path(), kTitle);
            const fs::path backup = s_vaultBackupsFolder(dir.path(), kTitle) / "backup-20240101-000000-000.db";
            s_writeVaultDatabase(database, 3);
            s_writeVaultDatabase(backup, 5, 100);
            // Listed, as every backup the program made: the open keeps what the catalogue lists.
            s_appendBackupCatalogEntry(s_backupIndexPath(dir.path(), kTitle), {1, backup.filename().string(), ""});
            const int status = s_runKilledAt(c.step, [&] {
                s_restoreVaultDatabase(dir.path(), kTitle, backup, "バックアップDBを復元できませんでした。");
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            s_recoverPendingSwap(dir.path(), kTitle);
            EXPECT_EQ(s_nodeCount(database), c.restoredNodes);
            EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(dir.path(), kTitle)));
            EXPECT_EQ(s_nodeCount(backup), 5u);
        }
    }
}

// A whole backup whose copy is no database once it lies at the vault's name (the disk spoiled it
// after the check): the next open sets it aside, brings the old one back and says so.
fs::path g_spoiledDatabase;

TEST_F(KolvaVaultSwapTest, ACopyThatIsNoDatabaseOnceInPlaceBringsTheOldOneBack)
{
    s_writeVaultDatabase(db(), 3);
    const fs::path backup = backups() / "backup-20240101-000000-000.db";
    s_writeVaultDatabase(backup, 5, 100);
    g_spoiledDatabase = db();
    s_setSwapStepHookForTesting([](KolvaSwapStep step) {
        if (step == KolvaSwapStep::NewInPlace)
            s_writeTextFile(g_spoiledDatabase, "not a database");
    });
    testing::internal::CaptureStderr();
    s_restoreVaultDatabase(vault(), kTitle, backup, "バックアップDBを復元できませんでした。");
    s_setSwapStepHookForTesting(nullptr);
    EXPECT_EQ(s_readTextFile(db()), "not a database");

    const KolvaOpenRepairs repairs = s_recoverPendingSwap(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_nodeCount(db()), 3u);
    std::vector<std::string> setAside;
    for (const fs::path& name : s_filesIn(backups())) {
        if (name.string().rfind("broken-", 0) == 0)
            setAside.push_back(name.string());
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(repairs.setAsideDatabase, backups() / setAside[0]);
    EXPECT_EQ(s_readTextFile(repairs.setAsideDatabase), "not a database");
    EXPECT_EQ(s_nodeCount(backup), 5u);
}

TEST_F(KolvaVaultSwapTest, FailuresBeforeTheMoveLeaveTheLiveDatabase)
{
    s_writeVaultDatabase(db(), 3);
    const std::string error = errorOf([&] {
        s_swapInDatabase(
            vault(), kTitle,
            [](const fs::path& temporaryPath) {
                s_writeTextFile(temporaryPath, "half written");
                throw std::runtime_error("disk full");
            },
            "圧縮済みデータベースへ差し替えできませんでした。");
    });
    // An English reason reaches the user in Japanese words under the operation's text.
    EXPECT_EQ(error, "圧縮済みデータベースへ差し替えできませんでした。\n\n原因：ディスクの空き容量が足りません。");
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_FALSE(fs::exists(recovery()));
    EXPECT_EQ(s_nodeCount(db()), 3u);

    EXPECT_EQ(errorOf([&] {
                  s_restoreVaultDatabase(vault(), kTitle, backups() / "backup-20240101-000000-000.db",
                                         "バックアップDBを復旧できませんでした。");
              }),
              "バックアップ「backup-20240101-000000-000.db」を読み込めないため、復元できません。\n\n"
              "原因：ファイルまたはフォルダーが見つかりません。\n\n保管庫のファイルは変更していません。");
    EXPECT_EQ(s_nodeCount(db()), 3u);

    // Folders where the swap needs files stop it with their texts.
    fs::create_directories(recovery());
    EXPECT_EQ(errorOf([&] { s_compactVaultDatabase(vault(), kTitle); }), "既存の復元退避ファイルを削除できませんでした。");
    fs::remove(recovery());
    fs::create_directories(temporary());
    EXPECT_EQ(errorOf([&] { s_compactVaultDatabase(vault(), kTitle); }), "既存の一時データベースを削除できませんでした。");
    EXPECT_EQ(s_nodeCount(db()), 3u);
}

TEST_F(KolvaVaultSwapTest, RestoreAfterAFailedSwapPutsRecoveryBack)
{
    s_writeVaultDatabase(recovery(), 3);
    s_writeTextFile(db(), "half");
    s_restoreAfterFailedSwap(db(), recovery());
    EXPECT_EQ(s_nodeCount(db()), 3u);
    EXPECT_FALSE(fs::exists(recovery()));
    // Without recovery.db there is nothing to put back.
    s_restoreAfterFailedSwap(db(), recovery());
    EXPECT_EQ(s_nodeCount(db()), 3u);

    s_writeVaultDatabase(recovery(), 4, 50);
    fs::remove(db());
    fs::create_directory(db());
    EXPECT_EQ(errorOf([&] { s_restoreAfterFailedSwap(db(), recovery()); }),
              "復元に失敗したデータベースを削除できませんでした。");
}

TEST_F(KolvaVaultSwapTest, SideFilesAndMetricsCache)
{
    fs::create_directories(db().parent_path());
    const auto files = s_databaseFileSet(db());
    s_writeTextFile(files[1], "w");
    s_writeTextFile(files[2], "s");
    s_writeTextFile(db().parent_path() / "metrics.cache", "m");
    s_writeTextFile(db().parent_path() / "metrics.cache.running", "r");
    s_deleteDatabaseSideFiles(db());
    s_deleteMetricsCacheFiles(db());
    EXPECT_TRUE(s_filesIn(db().parent_path()).empty());
    s_deleteDatabaseSideFiles(db());

    fs::create_directory(files[2]);
    EXPECT_EQ(errorOf([&] { s_deleteDatabaseSideFiles(db()); }), "データベースの共有メモリファイルを削除できませんでした。");
    fs::create_directory(files[1]);
    EXPECT_EQ(errorOf([&] { s_deleteDatabaseSideFiles(db()); }), "データベースのWALファイルを削除できませんでした。");
}

TEST_F(KolvaVaultSwapTest, BackupCopiesCommittedDataWhileTheVaultIsOpen)
{
    s_writeVaultDatabase(db(), 7);
    auto live = KolvaVault::open(db());
    live->setSetting("committed", "yes");
    // A transaction still open on the vault's writer is not part of the backup.
    s_execSql(live->connection(), "begin immediate; insert into settings(key, value) values('pending', 'no');", nullptr);

    const std::string name = s_backupVaultDatabase(vault(), kTitle, "c1");
    s_execSql(live->connection(), "rollback;", nullptr);

    EXPECT_TRUE(s_isBackupFileName(name)) << name;
    const fs::path copy = backups() / name;
    EXPECT_EQ(sqliteOut(copy, "pragma integrity_check;"), "ok\n");
    EXPECT_EQ(s_nodeCount(copy), 7u);
    EXPECT_EQ(sqliteOut(copy, "select value from settings where key = 'committed';"), "yes\n");
    EXPECT_EQ(sqliteOut(copy, "select count(*) from settings where key = 'pending';"), "0\n");

    const auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dbFile, name);
    EXPECT_EQ(entries[0].comment, "c1");
    EXPECT_GT(entries[0].createdAt, 133000000000000000);

    // The next backup, at once, gets a name of its own and an entry after the first.
    const std::string second = s_backupVaultDatabase(vault(), kTitle, "");
    EXPECT_NE(second, name);
    ASSERT_EQ(s_listBackups(vault(), kTitle).size(), 2u);
    EXPECT_EQ(s_listBackups(vault(), kTitle)[1].comment, "");
}

TEST_F(KolvaVaultSwapTest, FailedBackupLeavesNoFileAndNoEntry)
{
    s_writeVaultDatabase(db(), 2);
    fs::create_directories(backups().parent_path());
    // The backups folder cannot be made: a file stands at its name. SQLite's English reason
    // reaches the user in Japanese words.
    s_writeTextFile(backups(), "");
    EXPECT_EQ(errorOf([&] { s_backupVaultDatabase(vault(), kTitle, "x"); }),
              "データベースのバックアップに失敗しました。\n\n原因：ファイルまたはフォルダーが見つかりません。");
    EXPECT_EQ(s_readTextFile(backups()), "");

    fs::remove(backups());
    // A damaged catalogue whose bytes cannot be kept aside (the disk is full) is never written
    // over: the finished copy goes again, as it could never be listed nor deleted by the program.
    fs::create_directories(backups());
    s_writeTextFile(backups() / "backup.json", "{}");
    KolvaFile::setFaultForTesting(KolvaFileCall::Write, 1, ENOSPC);
    const std::string refused = errorOf([&] { s_backupVaultDatabase(vault(), kTitle, "x"); });
    EXPECT_EQ(refused.rfind("データベースのバックアップに失敗しました。\n\n原因：backup.json の形式が不正です。", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("原因：ディスクの空き容量が足りません。"), std::string::npos) << "why the list was not rebuilt";
    EXPECT_TRUE(KolvaFile::faultStruckForTesting());
    KolvaFile::clearFaultForTesting();
    EXPECT_EQ(s_readTextFile(backups() / "backup.json"), "{}");
    EXPECT_EQ(s_filesIn(backups()), std::vector<fs::path>{"backup.json"});

    // A folder where the catalogue belongs is refused before anything is replaced.
    fs::remove(backups() / "backup.json");
    fs::create_directory(backups() / "backup.json");
    EXPECT_EQ(errorOf([&] { s_backupVaultDatabase(vault(), kTitle, "x"); }).rfind("データベースのバックアップに失敗しました。", 0), 0u);
    EXPECT_EQ(s_filesIn(backups()), std::vector<fs::path>{"backup.json"});
}

// Every write, flush and rename of a backup's catalogue failed in turn: backup.json is the old
// one or the new one, every entry names a whole copy, no temporary file is left, and no copy
// lies in the folder that the catalogue does not list. Only a failed folder flush after the
// catalogue's rename lets the backup stand, and says so.
TEST_F(KolvaVaultSwapTest, BackupFailedAtEachFileCallLeavesOldOrNewCatalogue)
{
    s_writeVaultDatabase(db(), 4);
    const fs::path catalogue = s_backupIndexPath(vault(), kTitle);
    std::string before;
    std::string notice;
    kolva_test::forEachFileFault(
        [&] {
            fs::remove_all(backups());
            s_backupVaultDatabase(vault(), kTitle, "first");
            before = s_readTextFile(catalogue);
        },
        [&] { s_backupVaultDatabase(vault(), kTitle, "second", &notice); },
        [&](const kolva_test::FileFaultRun& run) {
            const auto entries = s_listBackups(vault(), kTitle);
            const bool flushAfterRename = run.struck && !run.threw;
            if (flushAfterRename) {
                EXPECT_EQ(run.call, KolvaFileCall::Sync);
                EXPECT_NE(notice.find("ディスクの読み書きに失敗しました。"), std::string::npos) << notice;
            } else {
                EXPECT_EQ(run.threw, run.struck);
                EXPECT_EQ(notice, "");
            }
            if (run.threw) {
                EXPECT_EQ(run.error.rfind("データベースのバックアップに失敗しました。\n\n原因：", 0), 0u) << run.error;
                EXPECT_EQ(run.error.find("KolvaFile.cpp"), std::string::npos) << run.error;
                EXPECT_EQ(entries.size(), 1u);
            } else {
                EXPECT_EQ(entries.size(), 2u);
            }
            if (entries.size() == 1) {
                EXPECT_EQ(s_readTextFile(catalogue), before);
            }
            ASSERT_TRUE(entries.size() == 1 || entries.size() == 2) << entries.size();
            EXPECT_EQ(entries.back().comment, entries.size() == 1 ? "first" : "second");
            for (const fs::path& name : s_filesIn(backups())) {
                if (name == "backup.json")
                    continue;
                EXPECT_TRUE(s_isBackupFileName(name.string())) << name;
                EXPECT_EQ(s_nodeCount(backups() / name), 4u) << name;
                EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                        [&](const KolvaBackupEntry& entry) { return entry.dbFile == name.string(); }))
                    << name << " is a copy the catalogue does not list";
            }
            for (const KolvaBackupEntry& entry : entries)
                EXPECT_TRUE(fs::exists(backups() / entry.dbFile)) << entry.dbFile;
        });
}

// A process killed while it makes a copy (a backup before or after its pages are copied, a
// restore's keeping of the replaced database before its manifest) leaves only a name that says
// the copy is unfinished; the next backup, restore or open removes it and nothing else.
TEST_F(KolvaVaultSwapTest, AKilledCopyLeavesOnlyAnUnfinishedNameThatTheNextOperationRemoves)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& vault)> killedJob;
    } kills[] = {
        {"backup as its pages are copied",
         [](const fs::path& vault) {
             s_setBackupStepHookForTesting([](KolvaBackupStep step) {
                 if (step == KolvaBackupStep::Copying)
                     ::raise(SIGKILL);
             });
             s_backupVaultDatabase(vault, kTitle, "killed");
         }},
        {"backup whole but not yet renamed",
         [](const fs::path& vault) {
             s_setBackupStepHookForTesting([](KolvaBackupStep step) {
                 if (step == KolvaBackupStep::CopyWritten)
                     ::raise(SIGKILL);
             });
             s_backupVaultDatabase(vault, kTitle, "killed");
         }},
        {"kept database before its manifest",
         [](const fs::path& vault) {
             KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) { ::raise(SIGKILL); });
             s_saveReplacedDatabaseFiles(vault, kTitle, s_vaultDatabasePath(vault, kTitle),
                                         s_vaultBackupsFolder(vault, kTitle));
         }},
    };
    const struct {
        const char* name;
        std::function<void(const fs::path& vault, const std::string& listed)> next;
    } nexts[] = {
        {"backup", [](const fs::path& vault, const std::string&) { s_backupVaultDatabase(vault, kTitle, "next"); }},
        {"restore",
         [](const fs::path& vault, const std::string& listed) {
             s_restoreVaultDatabase(vault, kTitle, s_vaultBackupsFolder(vault, kTitle) / listed, "復元できませんでした。");
         }},
        {"open", [](const fs::path& vault, const std::string&) { s_recoverPendingSwap(vault, kTitle); }},
    };
    const auto unfinished = [&] {
        std::vector<fs::path> found;
        for (const fs::path& name : s_filesIn(backups())) {
            if (name.string().find(".partial") != std::string::npos)
                found.push_back(backups() / name);
        }
        for (const fs::path& name : s_filesIn(backups() / "replaced")) {
            if (name.string().find(".partial") != std::string::npos)
                found.push_back(backups() / "replaced" / name);
        }
        return found;
    };
    for (const auto& kill : kills) {
        for (const auto& next : nexts) {
            SCOPED_TRACE(std::string(kill.name) + ", then " + next.name);
            fs::remove_all(vault());
            fs::create_directories(vault());
            s_writeVaultDatabase(db(), 3);
            const std::string listed = s_backupVaultDatabase(vault(), kTitle, "whole");
            const fs::path keptWhole = s_saveReplacedDatabaseFiles(vault(), kTitle, db(), backups());
            const std::vector<fs::path> before = s_filesIn(backups());
            const std::string catalogueBefore = s_readTextFile(s_backupIndexPath(vault(), kTitle));

            const int status = s_runInChildStatus([&] { kill.killedJob(vault()); });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

            // Nothing but the unfinished copy changed: no final name, no catalogue entry.
            ASSERT_FALSE(unfinished().empty()) << "the kill left its unfinished copy";
            EXPECT_EQ(s_readTextFile(s_backupIndexPath(vault(), kTitle)), catalogueBefore);
            for (const fs::path& name : s_filesIn(backups())) {
                if (name.string().find(".partial") == std::string::npos) {
                    EXPECT_TRUE(std::find(before.begin(), before.end(), name) != before.end()) << name;
                }
            }

            testing::internal::CaptureStderr();
            next.next(vault(), listed);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(unfinished().empty()) << unfinished().front();
            EXPECT_NE(log.find("backups: removed an unfinished copy"), std::string::npos) << log;
            EXPECT_EQ(s_nodeCount(backups() / listed), 3u);
            EXPECT_EQ(s_listBackups(vault(), kTitle).front().dbFile, listed);
            EXPECT_EQ(s_listBackups(vault(), kTitle).front().comment, "whole");
            EXPECT_TRUE(fs::exists(keptWhole / "manifest.json"));
            EXPECT_TRUE(fs::exists(keptWhole / "Sorvandel.db"));
        }
    }
}

// The catalogue is not the only witness of a backup: removed (left out of a copy of the folder,
// deleted by hand) or emptied, it deletes nothing at the next open, and every whole backup in
// the folder is listed again with the time its name gives, the user's own backup-named copy
// among them. A file under a backup's name that holds no whole database is kept and not listed.
TEST_F(KolvaVaultSwapTest, BackupsTheCatalogueLacksAreKeptAndListedAgain)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& catalogue)> lose;
    } losses[] = {
        {"catalogue removed", [](const fs::path& catalogue) { fs::remove(catalogue); }},
        {"catalogue emptied", [](const fs::path& catalogue) { s_writeTextFile(catalogue, "[]"); }},
    };
    const std::string own = "backup-20200101-000000-000.db";
    const std::string notWhole = "backup-20200102-000000-000.db";
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss.name);
        fs::remove_all(vault());
        fs::create_directories(vault());
        s_writeVaultDatabase(db(), 4);
        const std::string first = s_backupVaultDatabase(vault(), kTitle, "一つ目");
        const std::string second = s_backupVaultDatabase(vault(), kTitle, "二つ目");
        s_writeVaultDatabase(backups() / own, 2, 50);
        s_writeTextFile(backups() / notWhole, "a note, not a database");
        loss.lose(s_backupIndexPath(vault(), kTitle));

        testing::internal::CaptureStderr();
        s_recoverPendingSwap(vault(), kTitle);
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(s_nodeCount(backups() / first), 4u);
        EXPECT_EQ(s_nodeCount(backups() / second), 4u);
        EXPECT_EQ(s_nodeCount(backups() / own), 2u);
        EXPECT_EQ(s_readTextFile(backups() / notWhole), "a note, not a database");
        const auto entries = s_listBackups(vault(), kTitle);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].dbFile, own);
        EXPECT_EQ(entries[0].createdAt, 132223104000000000) << "2020-01-01 00:00:00 UTC";
        EXPECT_EQ(entries[1].dbFile, first);
        EXPECT_EQ(entries[2].dbFile, second);
        EXPECT_EQ(entries[2].comment, "");
        EXPECT_EQ(entries[1].createdAt, *s_backupFileNameTime(first));

        // Listed again once: the next open finds nothing to add.
        testing::internal::CaptureStderr();
        s_recoverPendingSwap(vault(), kTitle);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_listBackups(vault(), kTitle).size(), 3u);
    }
}

// A restore from a backup the catalogue does not list keeps its source through the restore and
// the next open, which lists it again.
TEST_F(KolvaVaultSwapTest, ARestoreSourceTheCatalogueLacksSurvivesTheNextOpen)
{
    s_writeVaultDatabase(db(), 2);
    const std::string source = "backup-20240101-000000-000.db";
    s_writeVaultDatabase(backups() / source, 5, 100);

    testing::internal::CaptureStderr();
    s_restoreVaultDatabase(vault(), kTitle, backups() / source, "バックアップDBを復元できませんでした。");
    s_recoverPendingSwap(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_nodeCount(db()), 5u);
    EXPECT_EQ(s_nodeCount(backups() / source), 5u);
    const auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dbFile, source);
}

// Only a name that says so makes a copy unfinished: an unreadable catalogue deletes nothing (it
// is kept aside and the list rebuilt), other files and folders stay, links are never followed, and
// folders under replaced/ without a manifest (made before copies were named unfinished) stay.
TEST_F(KolvaVaultSwapTest, OnlyUnfinishedNamesAreRemoved)
{
    s_writeVaultDatabase(db(), 2);
    fs::create_directories(backups() / "replaced" / "20230101-000000-000");
    const std::string stray = "backup-20240101-000000-000.db";
    s_writeVaultDatabase(backups() / stray, 1, 10);
    s_writeTextFile(backups() / "backup.json", "not json");
    s_writeTextFile(backups() / "notes.db", "mine");
    s_writeTextFile(backups() / "notes.db.partial", "mine too");
    fs::create_directories(backups() / "broken" / "20240101-000000-000");
    const fs::path outside = vault() / "outside";
    fs::create_directories(outside);
    s_writeTextFile(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, backups() / "replaced" / "20240101-000000-000.partial");
    s_writeTextFile(outside / "target.db", "target");
    fs::create_symlink(outside / "target.db", backups() / "backup-20240102-000000-000.db.partial");
    s_writeTextFile(backups() / "backup-20240103-000000-000.db.partial", "cut short");
    s_writeTextFile(backups() / "backup-20240103-000000-000.db.partial-journal", "journal");
    fs::create_directories(backups() / "replaced" / "20240104-000000-000-001.partial");

    testing::internal::CaptureStderr();
    s_recoverPendingSwap(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_nodeCount(backups() / stray), 1u) << "an unreadable catalogue vouches for nothing";
    // It is kept as it was, and the list is rebuilt from what the folder holds.
    EXPECT_EQ(s_readTextFile(backups() / "backup.json.bad"), "not json");
    ASSERT_EQ(s_listBackups(vault(), kTitle).size(), 1u);
    EXPECT_EQ(s_listBackups(vault(), kTitle)[0].dbFile, stray);
    EXPECT_EQ(s_readTextFile(backups() / "notes.db"), "mine");
    EXPECT_EQ(s_readTextFile(backups() / "notes.db.partial"), "mine too");
    EXPECT_TRUE(fs::exists(backups() / "broken" / "20240101-000000-000"));
    EXPECT_TRUE(fs::exists(backups() / "replaced" / "20230101-000000-000"));
    EXPECT_EQ(s_readTextFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(s_readTextFile(outside / "target.db"), "target");
    EXPECT_TRUE(fs::is_symlink(backups() / "replaced" / "20240101-000000-000.partial"));
    EXPECT_TRUE(fs::is_symlink(backups() / "backup-20240102-000000-000.db.partial"));
    EXPECT_FALSE(fs::exists(backups() / "backup-20240103-000000-000.db.partial"));
    EXPECT_FALSE(fs::exists(backups() / "backup-20240103-000000-000.db.partial-journal"));
    EXPECT_FALSE(fs::exists(backups() / "replaced" / "20240104-000000-000-001.partial"));
}

// Where the file system refuses the kernel's rename without replacing (NFS, FUSE mounts), and
// where it keeps no hard links either: a backup, the keeping of the database a restore
// replaces, the restore itself and the tidy-up after a killed backup all work.
TEST_F(KolvaVaultSwapTest, BackupsAndRestoresWorkWhereTheFileSystemRefusesTheNoReplaceFlag)
{
    for (const auto& fileSystem : kolva_test::kFileSystemsWithoutNoReplace) {
        SCOPED_TRACE(fileSystem.name);
        fs::remove_all(vault());
        fs::create_directories(vault());
        s_writeVaultDatabase(db(), 3);
        const kolva_test::RefusedFileCalls refusals(fileSystem);
        testing::internal::CaptureStderr();

        const std::string first = s_backupVaultDatabase(vault(), kTitle, "一つ目");
        EXPECT_EQ(s_nodeCount(backups() / first), 3u);

        s_writeVaultDatabase(db(), 4, 100);
        const uint64_t liveCount = s_nodeCount(db());
        fs::path kept;
        s_restoreVaultDatabase(vault(), kTitle, backups() / first, "バックアップDBを復元できませんでした。", [&] {
            kept = s_saveReplacedDatabaseFiles(vault(), kTitle, db(), backups());
        });
        s_recoverPendingSwap(vault(), kTitle);
        EXPECT_EQ(s_nodeCount(db()), 3u);
        EXPECT_EQ(s_nodeCount(kept / "Sorvandel.db"), liveCount);
        EXPECT_TRUE(fs::exists(kept / "manifest.json"));
        EXPECT_EQ(s_filesIn(backups() / "replaced"), std::vector<fs::path>{kept.filename()});

        const int status = s_runInChildStatus([&] {
            s_setBackupStepHookForTesting([](KolvaBackupStep step) {
                if (step == KolvaBackupStep::CopyWritten)
                    ::raise(SIGKILL);
            });
            s_backupVaultDatabase(vault(), kTitle, "killed");
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string second = s_backupVaultDatabase(vault(), kTitle, "二つ目");
        testing::internal::GetCapturedStderr();

        for (const fs::path& name : s_filesIn(backups()))
            EXPECT_EQ(name.string().find(".partial"), std::string::npos) << name;
        const auto entries = s_listBackups(vault(), kTitle);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].dbFile, first);
        EXPECT_EQ(entries[0].comment, "一つ目");
        EXPECT_EQ(entries[1].dbFile, second);
        EXPECT_EQ(s_nodeCount(backups() / second), 3u);
    }
}

// A restore refused before anything moved, and its text.
std::string s_refusalOf(const std::function<void()>& restore)
{
    try {
        restore();
    } catch (const KolvaRestoreRefused& refusal) {
        return refusal.what();
    } catch (const std::exception& e) {
        return std::string("(not refused) ") + e.what();
    }
    return "(no exception)";
}

// Only what SQLite finds whole is listed again or restored. Copies that begin like a database
// but are not one (zeros after the first page, as a preallocated or unsynced copy leaves it; a
// first page padded with zeros; half a copy behind header counters that no longer vouch for
// its length) and a copy of a live vault with its log beside it stay on disk unlisted, and a
// restore of any of them is refused, naming it, with the live vault as it was.
TEST_F(KolvaVaultSwapTest, OnlyWhatSqliteFindsWholeIsListedAgainOrRestored)
{
    s_writeVaultDatabase(db(), 4);
    testing::internal::CaptureStderr();
    const std::string made = s_backupVaultDatabase(vault(), kTitle, "作成");
    testing::internal::GetCapturedStderr();
    const std::string whole = s_readTextFile(backups() / made);
    const size_t pageSize = (static_cast<uint8_t>(whole[16]) << 8) | static_cast<uint8_t>(whole[17]);
    ASSERT_GT(whole.size(), 2 * pageSize);

    const struct {
        const char* name;
        const char* file;
        bool listed;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a whole copy", "backup-20200101-000000-000.db", true,
         [&](const fs::path& path) { s_writeTextFile(path, whole); }},
        {"zeros after the first page", "backup-20200102-000000-000.db", false,
         [&](const fs::path& path) {
             s_writeTextFile(path, whole.substr(0, pageSize) + std::string(whole.size() - pageSize, '\0'));
         }},
        {"the header padded with zeros", "backup-20200103-000000-000.db", false,
         [&](const fs::path& path) { s_writeTextFile(path, whole.substr(0, 100) + std::string(whole.size() - 100, '\0')); }},
        {"half a copy behind changed header counters", "backup-20200104-000000-000.db", false,
         [&](const fs::path& path) {
             std::string half = whole.substr(0, whole.size() / 2);
             half[95] = static_cast<char>(half[95] ^ 0x5A); // version-valid-for no longer matches
             s_writeTextFile(path, half);
         }},
        {"a copy of a live vault with its log beside it", "backup-20200105-000000-000.db", false,
         [&](const fs::path& path) {
             const fs::path live = vault() / "live.db";
             s_writeVaultDatabase(live, 7, 200);
             KolvaSqliteConnection writer;
             ASSERT_EQ(s_openSqliteReadWrite(live, KolvaSchemaTrust::Untrusted, writer), SQLITE_OK);
             s_execSql(writer.get(), "pragma wal_autocheckpoint = 0; insert into settings(key, value) values('late', 'x');",
                       nullptr);
             fs::copy_file(live, path);
             fs::copy_file(live.string() + "-wal", path.string() + "-wal");
         }},
    };
    std::map<std::string, std::string> bytesBefore;
    for (const auto& c : cases) {
        c.make(backups() / c.file);
        bytesBefore[c.file] = s_readTextFile(backups() / c.file);
    }
    fs::remove(s_backupIndexPath(vault(), kTitle));

    testing::internal::CaptureStderr();
    s_recoverPendingSwap(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    const auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].dbFile, "backup-20200101-000000-000.db");
    EXPECT_EQ(entries[1].dbFile, made);

    const std::string liveBefore = s_readTextFile(db());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = backups() / c.file;
        EXPECT_EQ(s_readTextFile(file), bytesBefore[c.file]) << "kept on disk as it was";
        if (c.listed)
            continue;
        bool keptTheReplaced = false;
        const std::string refusal = s_refusalOf([&] {
            s_restoreVaultDatabase(vault(), kTitle, file, "バックアップDBを復元できませんでした。",
                                   [&] { keptTheReplaced = true; });
        });
        EXPECT_EQ(refusal.rfind(std::string("バックアップ「") + c.file + "」は完全なデータベースではないため、復元できません。", 0), 0u)
            << refusal;
        EXPECT_FALSE(keptTheReplaced);
        EXPECT_TRUE(s_readTextFile(db()) == liveBefore) << "the live vault as it was";
        EXPECT_FALSE(fs::exists(recovery()));
        EXPECT_FALSE(fs::exists(temporary()));
        EXPECT_EQ(s_readTextFile(file), bytesBefore[c.file]);
    }
    EXPECT_TRUE(fs::exists(backups() / "backup-20200105-000000-000.db-wal"));

    testing::internal::CaptureStderr();
    s_restoreVaultDatabase(vault(), kTitle, backups() / "backup-20200101-000000-000.db", "復元できませんでした。");
    s_recoverPendingSwap(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_nodeCount(db()), 4u);
}

// A catalogue that does not read (power loss, an editor, a tool) blocks nothing: the listing
// shows what the folder holds and writes nothing; the next backup or restore keeps the damaged
// bytes as backup.json.bad, rebuilds the list from every whole backup (with the comments that
// still read, in time order), tells the user once where the damaged file is, and goes on.
TEST_F(KolvaVaultSwapTest, ADamagedCatalogueIsKeptAsideAndRebuiltByTheNextBackupOrRestore)
{
    const struct {
        const char* name;
        std::function<std::string(const std::string& sound)> damage;
        const char* firstComment;
        const char* secondComment;
    } damages[] = {
        {"not JSON", [](const std::string&) { return std::string("バックアップの一覧ではありません"); }, "", ""},
        {"cut short",
         [](const std::string& sound) {
             const size_t secondEntry = sound.find("\"comment\"", sound.find("\"comment\"") + 1);
             return sound.substr(0, secondEntry + 5);
         },
         "一つ目", ""},
        {"NUL bytes", [](const std::string&) { return std::string(64, '\0'); }, "", ""},
        {"not a list", [](const std::string&) { return std::string("{}"); }, "", ""},
        {"text for a number",
         [](const std::string& sound) {
             std::string text = sound;
             const size_t at = text.find("\"createdAt\": ") + 13;
             return text.replace(at, text.find(',', at) - at, "\"昨日\"");
         },
         "一つ目", "二つ目"},
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string& first)> run;
    } nexts[] = {
        {"backup",
         [&](const std::string&) {
             std::string notice;
             s_backupVaultDatabase(vault(), kTitle, "三つ目", &notice);
             return notice;
         }},
        {"restore",
         [&](const std::string& first) {
             const std::string notice =
                 s_restoreVaultDatabase(vault(), kTitle, backups() / first, "バックアップDBを復元できませんでした。");
             s_recoverPendingSwap(vault(), kTitle);
             return notice;
         }},
    };
    const std::string own = "backup-20200101-000000-000.db";
    for (const auto& damage : damages) {
        for (const auto& next : nexts) {
            SCOPED_TRACE(std::string(damage.name) + ", then a " + next.name);
            fs::remove_all(vault());
            fs::create_directories(vault());
            s_writeVaultDatabase(db(), 4);
            testing::internal::CaptureStderr();
            const std::string first = s_backupVaultDatabase(vault(), kTitle, "一つ目");
            const std::string second = s_backupVaultDatabase(vault(), kTitle, "二つ目");
            s_writeVaultDatabase(backups() / own, 2, 50);
            const fs::path catalogue = s_backupIndexPath(vault(), kTitle);
            const std::string damaged = damage.damage(s_readTextFile(catalogue));
            s_writeTextFile(catalogue, damaged);

            const auto expectListed = [&](const std::vector<KolvaBackupEntry>& entries) {
                ASSERT_GE(entries.size(), 3u);
                EXPECT_EQ(entries[0].dbFile, own);
                EXPECT_EQ(entries[0].comment, "");
                EXPECT_EQ(entries[1].dbFile, first);
                EXPECT_EQ(entries[1].comment, damage.firstComment);
                EXPECT_EQ(entries[2].dbFile, second);
                EXPECT_EQ(entries[2].comment, damage.secondComment);
                // Backup names carry the time each was made.
                EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                    return a.dbFile < b.dbFile;
                }));
            };
            expectListed(s_listBackups(vault(), kTitle));
            EXPECT_TRUE(s_readTextFile(catalogue) == damaged) << "a listing writes nothing";
            EXPECT_FALSE(fs::exists(catalogue.string() + ".bad"));

            const std::string notice = next.run(first);
            const fs::path bad = catalogue.string() + ".bad";
            EXPECT_EQ(notice, "バックアップの一覧（backup.json）を読み込めなかったため、バックアップフォルダーにあるバックアップから"
                              "一覧を作り直しました。\n\n読み込めなかった一覧は次の場所に残しています。\n" +
                                  bad.string());
            EXPECT_TRUE(s_readTextFile(bad) == damaged) << "the damaged bytes are kept";
            const auto entries = s_listBackups(vault(), kTitle);
            expectListed(entries);
            EXPECT_EQ(entries.size(), next.name == std::string("backup") ? 4u : 3u);
            EXPECT_EQ(entries.back().comment, next.name == std::string("backup") ? "三つ目" : damage.secondComment);

            // Told once: the list reads again.
            std::string later;
            s_backupVaultDatabase(vault(), kTitle, "四つ目", &later);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(later, "");
            EXPECT_TRUE(s_readTextFile(bad) == damaged);
            EXPECT_EQ(s_listBackups(vault(), kTitle).back().comment, "四つ目");
        }
    }
}


// A folder on another file system where the machine has one (/dev/shm), else beside the test's
// own: where backups kept on another disk through a link land.
class OtherDiskFolder {
public:
    OtherDiskFolder()
    {
        struct stat here {};
        struct stat shm {};
        std::string pattern = "/dev/shm/sorvandel-test-XXXXXX";
        if (::stat(fs::temp_directory_path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
            here.st_dev != shm.st_dev && ::mkdtemp(pattern.data())) {
            m_path = pattern;
            m_otherDisk = true;
        } else {
            m_path = m_fallback.path();
        }
    }
    ~OtherDiskFolder()
    {
        std::error_code ec;
        if (m_otherDisk)
            fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    KolvaTestTempDir m_fallback;
    fs::path m_path;
    bool m_otherDisk = false;
};

// Links above the vault are the user's own layout: a vault reached through a linked folder (a
// linked Documents, /home -> /var/home) and one whose backups folder is a link to another disk
// back up, list and restore; a link at a backup itself is no backup and its restore is refused.
TEST_F(KolvaVaultSwapTest, AVaultUnderLinkedFoldersBacksUpListsAndRestores)
{
    const struct {
        const char* name;
        bool linkedParent;
        bool linkedBackups;
    } layouts[] = {
        {"a linked parent folder", true, false},
        {"a backups folder that is a link to another disk", false, true},
        {"both", true, true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        KolvaTestTempDir dir;
        OtherDiskFolder otherDisk;
        const fs::path realVault = dir.path() / "disk" / "Documents" / "Novel";
        fs::create_directories(realVault);
        fs::path vaultFolder = realVault;
        if (layout.linkedParent) {
            fs::create_directories(dir.path() / "home");
            fs::create_directory_symlink(dir.path() / "disk" / "Documents", dir.path() / "home" / "Documents");
            vaultFolder = dir.path() / "home" / "Documents" / "Novel";
        }
        const fs::path database = s_vaultDatabasePath(vaultFolder, kTitle);
        const fs::path backupsFolder = s_vaultBackupsFolder(vaultFolder, kTitle);
        s_writeVaultDatabase(database, 3);
        if (layout.linkedBackups)
            fs::create_directory_symlink(otherDisk.path(), backupsFolder);

        testing::internal::CaptureStderr();
        const std::string made = s_backupVaultDatabase(vaultFolder, kTitle, "リンクの先");
        const auto entries = s_listBackups(vaultFolder, kTitle);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].dbFile, made);
        EXPECT_EQ(entries[0].comment, "リンクの先");
        if (layout.linkedBackups) {
            EXPECT_EQ(s_nodeCount(otherDisk.path() / made), 3u) << "the backup lies where the link leads";
        }

        s_writeVaultDatabase(database, 4, 100);
        ASSERT_EQ(s_nodeCount(database), 7u);
        s_restoreVaultDatabase(vaultFolder, kTitle, backupsFolder / made, "バックアップDBを復元できませんでした。");
        s_recoverPendingSwap(vaultFolder, kTitle);
        EXPECT_EQ(s_nodeCount(database), 3u);
        EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(vaultFolder, kTitle)));
        for (const fs::path& name : s_filesIn(backupsFolder))
            EXPECT_EQ(name.extension(), name == "backup.json" ? ".json" : ".db") << name << " was left on the way";

        // A link where a backup belongs leads elsewhere: judged as a link, never followed.
        const std::string linked = "backup-20200101-000000-000.db";
        fs::create_symlink(backupsFolder / made, backupsFolder / linked);
        const std::string refusal = s_refusalOf(
            [&] { s_restoreVaultDatabase(vaultFolder, kTitle, backupsFolder / linked, "バックアップDBを復元できませんでした。"); });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(refusal, "バックアップ「" + linked + "」は完全なデータベースではないため、復元できません。\n\n"
                           "原因：ファイルではなく、リンクまたはフォルダーです。\n\n保管庫のファイルは変更していません。");
        EXPECT_EQ(s_nodeCount(database), 3u);
    }
}

// Whole means this program can open it: a file whose tables only share the vault's names, a
// vault a later version wrote with another schema, and vaults missing a column the program
// reads or holding something else under a table's name are refused by name before anything is
// saved, copied or moved. A vault of an older version, which the open brings up to date, restores.
TEST_F(KolvaVaultSwapTest, ABackupThisProgramCannotOpenIsRefusedByNameBeforeAnythingMoves)
{
    s_writeVaultDatabase(db(), 3);
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> make;
        std::string refusal; // empty: restored
    } cases[] = {
        {"tables that only share the vault's names", "backup-20200101-000000-000.db",
         [](const fs::path& path) {
             sqliteOut(path, "create table nodes(x); insert into nodes values(1); create table documents(y);");
         },
         "は完全なデータベースではないため、復元できません。\n\n原因：Sorvandelの保管庫のデータベースではありません"
         "（表「nodes」に列「nodeId」がありません）。"},
        {"a later version's schema", "backup-20200102-000000-000.db",
         [](const fs::path& path) {
             s_writeVaultDatabase(path, 2, 50);
             sqliteOut(path, "pragma user_version = 7;");
         },
         "は新しいバージョンのSorvandelで作られているため、このバージョンでは復元できません。\n\n"
         "原因：このバージョンのSorvandelでは読めない形式（スキーマのバージョン 7）で保存されています。"},
        {"a table without a column the program reads", "backup-20200103-000000-000.db",
         [](const fs::path& path) {
             s_writeVaultDatabase(path, 2, 50);
             sqliteOut(path, "drop index idx_documents_charCount; alter table documents drop column charCount;");
         },
         "は完全なデータベースではないため、復元できません。\n\n原因：Sorvandelの保管庫のデータベースではありません"
         "（表「documents」に列「charCount」がありません）。"},
        {"a view under a table's name", "backup-20200104-000000-000.db",
         [](const fs::path& path) {
             s_writeVaultDatabase(path, 2, 50);
             sqliteOut(path, "drop table kobo_events; create view kobo_events as select 1 as koboNodeId;");
         },
         "は完全なデータベースではないため、復元できません。\n\n原因：Sorvandelの保管庫のデータベースではありません"
         "（「kobo_events」が表ではありません）。"},
        {"an older version's vault", "backup-20200105-000000-000.db",
         [](const fs::path& path) {
             sqliteOut(path, "create table nodes (nodeId blob primary key, type integer not null, kind integer not null, "
                             "isExpand integer not null default 0, displayName text not null, linkTo blob not null default x'', "
                             "children blob not null);"
                             "insert into nodes (nodeId, type, kind, displayName, children) values (x'01', 1, 1, 'root', x'');"
                             "create table works (workNodeId blob primary key, allowAi integer not null default 0, "
                             "goalChars integer not null default 0, author text not null default '', "
                             "sceneChangeMarker text not null default '＊＊＊＊', softSceneChangeLines integer not null default 2, "
                             "manuscriptState text not null default 'draft');"
                             "create table documents (nodeId blob primary key, writeBeginAt integer, writeEndAt integer, "
                             "createdAt integer, updatedAt integer, charCount integer not null default 0, body text not null default '');");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = backups() / c.file;
        fs::create_directories(backups());
        c.make(file);
        const std::string fileBefore = s_readTextFile(file);
        const std::string liveBefore = s_readTextFile(db());
        bool keptTheReplaced = false;
        testing::internal::CaptureStderr();
        const std::string refusal = s_refusalOf([&] {
            s_restoreVaultDatabase(vault(), kTitle, file, "バックアップDBを復元できませんでした。", [&] { keptTheReplaced = true; });
        });
        testing::internal::GetCapturedStderr();
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "(no exception)");
            s_recoverPendingSwap(vault(), kTitle);
            EXPECT_EQ(s_nodeCount(db()), 1u);
            continue;
        }
        EXPECT_EQ(refusal, "バックアップ「" + std::string(c.file) + "」" + c.refusal + "\n\n保管庫のファイルは変更していません。");
        EXPECT_FALSE(keptTheReplaced);
        EXPECT_TRUE(s_readTextFile(db()) == liveBefore) << "the live vault as it was";
        EXPECT_FALSE(fs::exists(recovery()));
        EXPECT_FALSE(fs::exists(temporary()));
        EXPECT_TRUE(s_readTextFile(file) == fileBefore);
    }
}

// A swap left pending (recovery.db there: a restore stopped after its copy was in place) is
// settled by the next restore before anything else, never deleted as stale: the copy that never
// opened goes aside, the previous database comes back and is kept before the restore replaces
// it, and the restore goes on.
TEST_F(KolvaVaultSwapTest, ARestoreSettlesASwapLeftPendingAndKeepsTheDatabaseThatCameBack)
{
    s_writeVaultDatabase(db(), 3);
    const fs::path first = backups() / "backup-20240101-000000-000.db";
    const fs::path second = backups() / "backup-20240102-000000-000.db";
    s_writeVaultDatabase(first, 5, 100);
    s_writeVaultDatabase(second, 6, 200);
    const int status = s_runKilledAt(KolvaSwapStep::NewInPlace, [&] {
        s_restoreVaultDatabase(vault(), kTitle, first, "バックアップDBを復旧できませんでした。");
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(s_nodeCount(recovery()), 3u);

    testing::internal::CaptureStderr();
    const std::string notice = s_restoreVaultDatabase(vault(), kTitle, second, "バックアップDBを復旧できませんでした。");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_nodeCount(db()), 6u);
    EXPECT_EQ(s_nodeCount(recovery()), 3u) << "the previous database waits for the open";
    std::vector<fs::path> setAside;
    for (const fs::path& name : s_filesIn(backups())) {
        if (name.string().rfind("broken-", 0) == 0)
            setAside.push_back(backups() / name);
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(s_nodeCount(setAside[0]), 5u);
    const std::vector<fs::path> kept = s_filesIn(backups() / "replaced");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(s_nodeCount(backups() / "replaced" / kept[0] / "Sorvandel.db"), 3u);
    EXPECT_NE(notice.find(setAside[0].string()), std::string::npos) << notice;
    EXPECT_NE(notice.find((backups() / "replaced" / kept[0]).string()), std::string::npos) << notice;
}

} // namespace
