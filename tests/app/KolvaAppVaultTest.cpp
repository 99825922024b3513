// Backups and restores of the open vault through the whole program: on a file system that
// refuses the rename without replacing, with a backup that is not whole, with a restored copy
// that the reopen sets aside, and with a backup list that does not read.
#include "KolvaRunningAppTest.h"

#include "core/KolvaFile.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Sorvandel";
constexpr const char* kProbeKey = "test.probe";

// The database file a swap step hook spoils.
fs::path g_spoiledDatabase;

class KolvaAppVaultTest : public KolvaRunningAppTest {
protected:
    void TearDown() override
    {
        s_setSwapStepHookForTesting(nullptr);
        KolvaFile::clearRefusedForTesting();
        KolvaRunningAppTest::TearDown();
    }

    fs::path folder() const { return root() / "vaults" / "Live"; }
    fs::path db() const { return s_vaultDatabasePath(folder(), kTitle); }
    fs::path backups() const { return s_vaultBackupsFolder(folder(), kTitle); }

    bool waitWorkspace()
    {
        return s_waitFor([&] { return app->session() && frame->isWorkspaceMode() && !app->isVaultOperationRunning(); });
    }
    // A committed setting of the open vault, to tell one state of the vault from another.
    void setProbe(const std::string& value)
    {
        auto bulk = app->session()->beginBulk();
        app->session()->setSetting(kProbeKey, value);
        bulk.commit();
    }
    std::string probe() { return app->session() ? app->session()->getSetting(kProbeKey) : "(closed)"; }
    // Backs up with the comment and waits until the backup is listed.
    void backUp(const std::string& comment)
    {
        const size_t before = app->listBackups(folder()).size();
        dialogs.nameToType = comment;
        app->backupVault();
        ASSERT_TRUE(s_waitFor([&] { return app->listBackups(folder()).size() == before + 1; }));
        ASSERT_TRUE(waitWorkspace());
    }
    // The boxes shown since the last look.
    std::vector<KolvaRecordingDialogs::Shown> takeShown()
    {
        return std::exchange(dialogs.shown, {});
    }
    // Restores the open vault from the backup and waits for the reopened workspace; the boxes
    // shown on the way.
    std::vector<KolvaRecordingDialogs::Shown> restoreFrom(const std::string& dbFile)
    {
        takeShown();
        app->restoreVaultFromBackup(dbFile);
        EXPECT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
        EXPECT_TRUE(waitWorkspace());
        return takeShown();
    }
    size_t replacedCount() const
    {
        const fs::path replaced = backups() / "replaced";
        return fs::exists(replaced) ? std::distance(fs::directory_iterator(replaced), fs::directory_iterator()) : 0;
    }

    KolvaRecordingDialogs dialogs;
};

// On NFS or a FUSE mount the kernel refuses the rename without replacing; where hard links are
// refused too the checked rename under the vault's lock is the way. The user's backup and
// restore work all the same, and the restore keeps the database it replaced.
TEST_F(KolvaAppVaultTest, BackupAndRestoreWorkWhereTheFileSystemRefusesTheNoReplaceFlag)
{
    startWithVault(folder());
    for (const auto& fileSystem : {kolva_test::kFileSystemsWithoutNoReplace[0], kolva_test::kFileSystemsWithoutNoReplace[3]}) {
        SCOPED_TRACE(fileSystem.name);
        const kolva_test::RefusedFileCalls refusals(fileSystem);
        setProbe("backed up");
        ASSERT_NO_FATAL_FAILURE(backUp(fileSystem.name));
        const KolvaBackupEntry entry = app->listBackups(folder()).back();
        EXPECT_EQ(entry.comment, fileSystem.name);

        setProbe("after the backup");
        const size_t keptBefore = replacedCount();
        const auto shown = restoreFrom(entry.dbFile);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text.rfind("バックアップから復元しました。", 0), 0u) << shown[0].text;
        EXPECT_EQ(shown[0].style, KolvaMessageBoxStyle::Information);
        EXPECT_EQ(probe(), "backed up");
        EXPECT_EQ(replacedCount(), keptBefore + 1);
    }
}

// A restore from a file that is no whole backup is refused before anything is saved, copied or
// moved: the vault opens again as it was, and the refusal names the file.
TEST_F(KolvaAppVaultTest, ARestoreOfABackupThatIsNotWholeIsRefusedAndTheVaultOpensAsItWas)
{
    startWithVault(folder());
    setProbe("backed up");
    ASSERT_NO_FATAL_FAILURE(backUp("whole"));
    const std::string whole = s_readTextFile(backups() / app->listBackups(folder()).back().dbFile);
    const std::string cut = "backup-20200101-000000-000.db";
    s_writeTextFile(backups() / cut, whole.substr(0, 4096) + std::string(whole.size() - 4096, '\0'));
    setProbe("live");

    const auto shown = restoreFrom(cut);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(shown[0].text.rfind("バックアップ「" + cut + "」は完全なデータベースではないため、復元できません。", 0), 0u)
        << shown[0].text;
    EXPECT_EQ(shown[0].text.find("復元しました"), std::string::npos);
    EXPECT_EQ(app->session()->vaultFolder(), folder());
    EXPECT_EQ(probe(), "live");
    EXPECT_EQ(replacedCount(), 0u) << "nothing was kept: nothing was replaced";
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(folder(), kTitle)));

    // The launcher's restore of a vault that failed to open refuses it the same way, before the
    // broken database is saved, and leaves the vault's files as they were.
    app->closeVault();
    s_writeTextFile(db(), "a vault that does not open");
    app->restoreVaultFromBackup(folder(), cut, true);
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty() && !app->isVaultOperationRunning(); }));
    const auto refused = takeShown();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(refused[0].text.rfind("バックアップ「" + cut + "」は完全なデータベースではないため、復元できません。", 0), 0u)
        << refused[0].text;
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_EQ(s_readTextFile(db()), "a vault that does not open");
    EXPECT_FALSE(fs::exists(backups() / "broken"));
}

// A whole backup whose copy the disk spoils once it lies at the vault's name: the reopen sets it
// aside and brings the previous database back, and the window says the restore failed.
TEST_F(KolvaAppVaultTest, ARestoredCopyTheReopenSetsAsideEndsWithTheRestoreFailed)
{
    startWithVault(folder());
    setProbe("backed up");
    ASSERT_NO_FATAL_FAILURE(backUp("whole"));
    const std::string name = app->listBackups(folder()).back().dbFile;
    setProbe("live");
    g_spoiledDatabase = db();
    s_setSwapStepHookForTesting([](KolvaSwapStep step) {
        if (step == KolvaSwapStep::NewInPlace)
            s_writeTextFile(g_spoiledDatabase, "spoiled on the way");
    });

    const auto shown = restoreFrom(name);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(shown[0].text.rfind("バックアップ「" + name + "」から復元できませんでした。", 0), 0u) << shown[0].text;
    EXPECT_EQ(shown[0].text.find("復元しました"), std::string::npos) << shown[0].text;
    EXPECT_EQ(probe(), "live") << "the previous vault is open";
    const std::string setAside = shown[0].text.substr(shown[0].text.rfind('\n') + 1);
    EXPECT_EQ(fs::path(setAside).parent_path(), backups());
    EXPECT_EQ(s_readTextFile(setAside), "spoiled on the way");
}

// A backup list that no longer reads blocks nothing: the restore menu still lists every whole
// backup, the next backup keeps the damaged file as backup.json.bad and rebuilds the list, and
// the user hears of it once, with the place of the damaged file. A list damaged while the vault
// was closed is rebuilt by the open, which says so over the workspace.
TEST_F(KolvaAppVaultTest, ADamagedBackupListIsRebuiltAndTheUserIsToldOnce)
{
    startWithVault(folder());
    ASSERT_NO_FATAL_FAILURE(backUp("一つ目"));
    const fs::path catalogue = s_backupIndexPath(folder(), kTitle);
    const fs::path bad = catalogue.string() + ".bad";
    const std::string power(64, '\0');
    s_writeTextFile(catalogue, power);
    ASSERT_EQ(app->listBackups(folder()).size(), 1u);
    takeShown();

    ASSERT_NO_FATAL_FAILURE(backUp("二つ目"));
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    auto shown = takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style, KolvaMessageBoxStyle::Information);
    EXPECT_EQ(shown[0].text.rfind("データベースのバックアップが完了しました。\n\nバックアップの一覧（backup.json）を読み込めなかったため", 0), 0u)
        << shown[0].text;
    EXPECT_NE(shown[0].text.find(bad.string()), std::string::npos) << shown[0].text;
    EXPECT_TRUE(s_readTextFile(bad) == power);
    auto entries = app->listBackups(folder());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].comment, "二つ目");

    ASSERT_NO_FATAL_FAILURE(backUp("三つ目"));
    EXPECT_TRUE(takeShown().empty()) << "told once";

    app->closeVault();
    s_writeTextFile(catalogue, "[{\"createdAt\": \"昨日\", \"dbFile\": \"" + entries[0].dbFile + "\"}]");
    app->openVault(folder());
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    ASSERT_TRUE(waitWorkspace());
    shown = takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text.rfind("バックアップの一覧（backup.json）を読み込めなかったため", 0), 0u) << shown[0].text;
    EXPECT_NE(shown[0].text.find(bad.string() + ".2"), std::string::npos) << shown[0].text;
    entries = app->listBackups(folder());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.dbFile < b.dbFile; }));
}


// Links above the vault are the user's own layout: a vault opened through a linked folder (a
// linked Documents, a home reached through /home -> /var/home) whose backups folder is itself a
// link to another disk backs up, lists its backup with the comment, and restores it.
TEST_F(KolvaAppVaultTest, AVaultOpenedThroughLinkedFoldersBacksUpAndRestores)
{
    const fs::path disk = root() / "disk" / "Documents";
    fs::create_directories(disk);
    fs::create_directories(root() / "home");
    fs::create_directory_symlink(disk, root() / "home" / "Documents");
    const fs::path named = root() / "home" / "Documents" / "Novel";
    // Backups on another file system where the machine has one.
    KolvaTestTempDir beside;
    fs::path elsewhere = beside.path();
    struct stat here {};
    struct stat shm {};
    std::string pattern = "/dev/shm/sorvandel-test-XXXXXX";
    const bool otherDisk = ::stat(root().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                           here.st_dev != shm.st_dev && ::mkdtemp(pattern.data());
    if (otherDisk)
        elsewhere = pattern;
    struct RemoveElsewhere {
        fs::path path;
        bool active;
        ~RemoveElsewhere()
        {
            std::error_code ec;
            if (active)
                fs::remove_all(path, ec);
        }
    } removeElsewhere{elsewhere, otherDisk};

    startWithVault(named);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->session()->vaultFolder(), named) << "the folder as the user named it";
    const fs::path linkedBackups = s_vaultBackupsFolder(named, kTitle);
    std::error_code ec;
    fs::remove_all(linkedBackups, ec);
    fs::create_directory_symlink(elsewhere, linkedBackups);

    setProbe("backed up");
    takeShown();
    dialogs.nameToType = "リンクの先";
    app->backupVault();
    // A failed backup says so in a box; a finished one is listed.
    ASSERT_TRUE(s_waitFor([&] { return app->listBackups(named).size() == 1 || !dialogs.shown.empty(); }));
    ASSERT_TRUE(waitWorkspace());
    const auto shown = takeShown();
    ASSERT_EQ(app->listBackups(named).size(), 1u) << (shown.empty() ? std::string() : shown[0].text);
    const KolvaBackupEntry entry = app->listBackups(named)[0];
    EXPECT_EQ(entry.comment, "リンクの先");
    EXPECT_TRUE(fs::is_regular_file(elsewhere / entry.dbFile));

    setProbe("live");
    const auto restored = restoreFrom(entry.dbFile);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].text.rfind("バックアップから復元しました。", 0), 0u) << restored[0].text;
    EXPECT_EQ(probe(), "backed up");
    EXPECT_EQ(app->session()->vaultFolder(), named);
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(named, kTitle)));
}

// A backup whose open fails for a reason other than damage (a setting the open reads does not
// parse): its restore goes through, the reopen sets the copy aside and opens the database the
// user had, and says the restore failed. A restore of it from the launcher later ends the same:
// the user's database is never lost.
TEST_F(KolvaAppVaultTest, ARestoredDatabaseThatDoesNotOpenNeverLosesTheUsersDatabase)
{
    startWithVault(folder());
    setProbe("backed up");
    ASSERT_NO_FATAL_FAILURE(backUp("開けない"));
    const std::string name = app->listBackups(folder()).back().dbFile;
    {
        auto copy = KolvaVault::open(backups() / name);
        copy->setSetting("system.metrics.documentCharCountVersion", "4a");
    }
    setProbe("live");

    const auto shown = restoreFrom(name);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(shown[0].text.rfind("バックアップ「" + name + "」から復元できませんでした。", 0), 0u) << shown[0].text;
    EXPECT_EQ(probe(), "live") << "the previous vault is open";
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(folder(), kTitle)));

    // The launcher's restore of the same backup (a vault that is not open).
    app->closeVault();
    app->restoreVaultFromBackup(folder(), name, false);
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    ASSERT_TRUE(waitWorkspace());
    const auto again = takeShown();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text.rfind("バックアップ「" + name + "」から復旧できませんでした。", 0), 0u) << again[0].text;
    EXPECT_EQ(probe(), "live");
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(folder(), kTitle)));
}

} // namespace
