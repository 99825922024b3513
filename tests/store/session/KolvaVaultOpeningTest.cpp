// Opening a vault's session after a swap, on real vault folders: a restored database that does
// not open for a reason other than damage brings the previous one back, a swap left pending is
// settled by the next restore without losing the database the user had, the copy a swap just
// made is not judged twice, and the notices of the repair survive an open that fails.
#include "store/session/KolvaVaultOpening.h"

#include "core/KolvaFailureCause.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "support/KolvaChildRun.h"
#include "support/KolvaSwapKillRun.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;

constexpr const char* kTitle = "Sorvandel";
constexpr const char* kProbeKey = "test.probe";

// A setting the session reads at its open: one that does not parse fails the open, while the
// file is a sound vault by every look at its schema and pages.
constexpr const char* kUnreadableSetting =
    "insert or replace into settings(key, value) values('system.metrics.documentCharCountVersion', '4a');";


class KolvaVaultOpeningTest : public ::testing::Test {
protected:
    fs::path vault() const { return m_dir.path(); }
    fs::path db() const { return s_vaultDatabasePath(vault(), kTitle); }
    fs::path backups() const { return s_vaultBackupsFolder(vault(), kTitle); }
    fs::path recovery() const { return s_recoveryDatabasePath(vault(), kTitle); }

    // Opens the vault as the program does: its lock, the repair, the session.
    std::unique_ptr<KolvaWorkspaceSession> open(KolvaOpenRepairs& repairs, const KolvaTrustedCopy* trusted = nullptr)
    {
        const std::shared_ptr<KolvaVaultFolderLock> lock = KolvaVaultFolderLock::lockVault(vault(), kTitle);
        return s_openVaultSession(vault(), kTitle, lock, repairs, trusted);
    }
    // Opens the vault, stores the probe and closes it again.
    void setProbe(const std::string& value)
    {
        KolvaOpenRepairs repairs;
        auto session = open(repairs);
        auto bulk = session->beginBulk();
        session->setSetting(kProbeKey, value);
        bulk.commit();
    }
    static std::string probeOf(const fs::path& database)
    {
        return sqliteOut(database, "select value from settings where key = 'test.probe';");
    }
    // Every database file of the vault folder that holds the probe value.
    std::vector<fs::path> holding(const std::string& value) const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(vault())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.ends_with(".db") && kolva_test::runSqlite(entry.path(),
                    "select value from settings where key = 'test.probe';").out == value + "\n")
                found.push_back(entry.path());
        }
        return found;
    }

    KolvaTestTempDir m_dir;
};

// A backup whose tables are sound but whose open fails on a setting the session reads: the
// restore goes through, its open fails, the copy goes aside and the database the user had opens.
TEST_F(KolvaVaultOpeningTest, ARestoredDatabaseThatDoesNotOpenBringsThePreviousOneBack)
{
    setProbe("backed up");
    testing::internal::CaptureStderr();
    const std::string backup = s_backupVaultDatabase(vault(), kTitle, "開けない");
    sqliteOut(backups() / backup, kUnreadableSetting);
    setProbe("live");

    std::optional<KolvaTrustedCopy> swappedIn;
    s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "バックアップDBを復元できませんでした。", {},
                           KolvaLiveDatabase::Opened, &swappedIn);
    ASSERT_TRUE(swappedIn);
    KolvaOpenRepairs repairs;
    auto session = open(repairs, &*swappedIn);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getSetting(kProbeKey), "live");
    EXPECT_EQ(repairs.setAsideDatabase.parent_path(), backups());
    EXPECT_EQ(repairs.setAsideDatabase.filename().string().rfind("broken-", 0), 0u) << repairs.setAsideDatabase;
    EXPECT_EQ(probeOf(repairs.setAsideDatabase), "backed up\n");
    EXPECT_FALSE(repairs.swapPending);
    EXPECT_FALSE(fs::exists(recovery()));
}

// The road: a restore left pending (the process stopped after the copy was in place),
// whose copy does not open, then a restore from the launcher. The database the user had is never
// lost: the settling brings it back and keeps it, the new copy that does not open goes aside in
// turn, and the user's database opens.
TEST_F(KolvaVaultOpeningTest, ALauncherRestoreOverASwapLeftPendingNeverLosesTheUsersDatabase)
{
    setProbe("backed up");
    testing::internal::CaptureStderr();
    const std::string backup = s_backupVaultDatabase(vault(), kTitle, "開けない");
    sqliteOut(backups() / backup, kUnreadableSetting);
    setProbe("live");

    const int status = s_runKilledAt(KolvaSwapStep::NewInPlace, [&] {
        s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "バックアップDBを復元できませんでした。");
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(probeOf(recovery()), "live\n");
    EXPECT_FALSE(holding("live").empty());

    // The open of that copy fails on the setting: it goes aside and the user's database opens.
    {
        KolvaOpenRepairs repairs;
        auto session = open(repairs);
        EXPECT_EQ(session->getSetting(kProbeKey), "live");
        EXPECT_FALSE(repairs.setAsideDatabase.empty());
    }
    // Pending once more, then the launcher's restore of the same backup.
    ASSERT_TRUE(WIFSIGNALED(s_runKilledAt(KolvaSwapStep::NewInPlace, [&] {
        s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "バックアップDBを復元できませんでした。");
    })));
    const std::string notice =
        s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "バックアップDBを復旧できませんでした。");
    EXPECT_NE(notice.find("元のデータベースは、この復元で置き換える前に次のフォルダーに保存しました。"), std::string::npos)
        << notice;
    EXPECT_EQ(probeOf(recovery()), "live\n") << "never deleted as stale";
    KolvaOpenRepairs repairs;
    auto session = open(repairs);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(session->getSetting(kProbeKey), "live");
    EXPECT_FALSE(repairs.setAsideDatabase.empty());
    session.reset();
    EXPECT_GE(holding("live").size(), 2u) << "the database and the copy kept before the restore";
}

// The copy a restore put in place from a backup it judged is not judged again by the open after
// it; a copy changed since is judged like any other, and one that does not open goes aside.
TEST_F(KolvaVaultOpeningTest, TheCopyASwapJustMadeIsTrustedUntilItChanges)
{
    setProbe("backed up");
    testing::internal::CaptureStderr();
    const std::string backup = s_backupVaultDatabase(vault(), kTitle, "");
    setProbe("live");

    std::optional<KolvaTrustedCopy> swappedIn;
    s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "復元できませんでした。", {}, KolvaLiveDatabase::Opened,
                           &swappedIn);
    ASSERT_TRUE(swappedIn && swappedIn->matches(db()));
    {
        KolvaOpenRepairs repairs;
        auto session = open(repairs, &*swappedIn);
        EXPECT_EQ(session->getSetting(kProbeKey), "backed up");
        EXPECT_TRUE(repairs.setAsideDatabase.empty());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("swap: the copy put in place is trusted"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(recovery()));

    // Changed behind the swap's back: no longer the copy it made.
    setProbe("live");
    testing::internal::CaptureStderr();
    s_restoreVaultDatabase(vault(), kTitle, backups() / backup, "復元できませんでした。", {}, KolvaLiveDatabase::Opened,
                           &swappedIn);
    ASSERT_TRUE(swappedIn);
    s_writeTextFile(db(), "spoiled after the swap");
    EXPECT_FALSE(swappedIn->matches(db()));
    KolvaOpenRepairs repairs;
    auto session = open(repairs, &*swappedIn);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.find("swap: the copy put in place is trusted"), std::string::npos) << second;
    EXPECT_EQ(session->getSetting(kProbeKey), "live");
    EXPECT_EQ(s_readTextFile(repairs.setAsideDatabase), "spoiled after the swap");
}

// What the repair did is told even when the open after it fails: here the catalogue was rebuilt
// and the database in place is held by someone else, which moves nothing and fails the open.
TEST_F(KolvaVaultOpeningTest, TheRepairsNoticeSurvivesAnOpenThatFails)
{
    setProbe("live");
    testing::internal::CaptureStderr();
    s_backupVaultDatabase(vault(), kTitle, "一つ目");
    s_writeTextFile(backups() / "backup.json", "not json");
    fs::copy_file(db(), recovery());
    KolvaSqliteConnection holder;
    ASSERT_EQ(s_openSqliteReadWrite(db(), KolvaSchemaTrust::Trusted, holder), SQLITE_OK);
    s_execSql(holder.get(), "pragma locking_mode = exclusive; begin exclusive; delete from settings;", nullptr);

    KolvaOpenRepairs repairs;
    EXPECT_EQ(runtimeErrorText([&] { open(repairs); }), std::string("database is locked") + kCauseLead + kCauseDatabaseBusy);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(repairs.backupsNotice.find("バックアップの一覧（backup.json）を読み込めなかったため"), std::string::npos)
        << repairs.backupsNotice;
    EXPECT_TRUE(fs::exists(recovery())) << "a held database moves nothing";
}

} // namespace
