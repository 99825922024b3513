// backup.json: listing, appending and deleting entries, and the checks on backup names that
// reach the native side from the pages.
#include "store/maintenance/KolvaBackupCatalog.h"

#include "core/KolvaFile.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaSqliteFaultVfs.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Sorvandel";
constexpr const char* kB1 = "backup-20240101-000000-001.db";
constexpr const char* kB2 = "backup-20240102-000000-002.db";

std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The bytes of a whole backup: a vault database with its root node, as the backup writes it.
const std::string& s_wholeBackupBytes()
{
    static const std::string bytes = [] {
        KolvaTestTempDir dir;
        const fs::path path = dir / "whole.db";
        {
            auto vault = KolvaVault::open(path);
            std::vector<KolvaOutlineState::NodeSlot> slots(1);
            slots[0].m_data = KolvaOutlineNodeData(2, 24, kolva_test::testGuid(1), false, "ルート");
            slots[0].m_data.m_familyRootNodeId = kolva_test::testGuid(1);
            KolvaOutlineNodeRows::storeAll(*vault, slots);
        }
        return s_readTextFile(path);
    }();
    return bytes;
}

// Runs job in a child process: its exit code (3 when it throws), or 128 + the signal that
// ended it.
int s_runInChild(const std::function<void()>& job)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            job();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::pair<std::string, std::string>> s_namesAndComments(const std::vector<KolvaBackupEntry>& entries)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const KolvaBackupEntry& entry : entries)
        out.emplace_back(entry.dbFile, entry.comment);
    return out;
}

class KolvaBackupCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(backups()); }
    void TearDown() override
    {
        KolvaFile::clearFaultForTesting();
        KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    }
    fs::path vault() const { return m_dir.path(); }
    fs::path backups() const { return s_vaultBackupsFolder(vault(), kTitle); }
    fs::path index() const { return s_backupIndexPath(vault(), kTitle); }
    void writeIndex(const std::string& text) { s_writeTextFile(index(), text); }

    KolvaTestTempDir m_dir;
};

TEST_F(KolvaBackupCatalogTest, AppendWritesTheDocumentedFormat)
{
    s_appendBackupCatalogEntry(index(), {133500000000000000, kB1, "c1"});
    s_appendBackupCatalogEntry(index(), {133500000000000001, kB2, ""});
    EXPECT_EQ(s_readTextFile(index()), "[\n"
                                       "    {\n"
                                       "        \"comment\": \"c1\",\n"
                                       "        \"createdAt\": 133500000000000000,\n"
                                       "        \"dbFile\": \"backup-20240101-000000-001.db\"\n"
                                       "    },\n"
                                       "    {\n"
                                       "        \"comment\": \"\",\n"
                                       "        \"createdAt\": 133500000000000001,\n"
                                       "        \"dbFile\": \"backup-20240102-000000-002.db\"\n"
                                       "    }\n"
                                       "]");
    const auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].dbFile, kB1);
    EXPECT_EQ(entries[0].comment, "c1");
    EXPECT_EQ(entries[0].createdAt, 133500000000000000);
    EXPECT_EQ(entries[1].comment, "");

    writeIndex("{}");
    EXPECT_EQ(errorOf([&] { s_appendBackupCatalogEntry(index(), {1, kB1, ""}); }), "backup.json の形式が不正です。");
}

TEST_F(KolvaBackupCatalogTest, ListingReadsWhatItCanAndNeverFailsOnADamagedCatalogue)
{
    EXPECT_TRUE(s_listBackups(vault(), kTitle).empty());
    writeIndex("");
    EXPECT_TRUE(s_listBackups(vault(), kTitle).empty());

    writeIndex("\xEF\xBB\xBF[{\"createdAt\": 5, \"dbFile\": \"x.db\", \"comment\": 7}, "
               "{\"createdAt\": 6, \"dbFile\": \"y.db\", \"comment\": \"日本語\"}]");
    auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].comment, "");
    EXPECT_EQ(entries[1].comment, "日本語");

    // Damaged: the listing shows what the rebuild will hold (here no backup, as the folder has
    // none) and writes nothing; the damaged bytes stay where they are for the tidy-up to keep.
    const char* damaged[] = {
        "{\"a\": 1}",
        "[1]",
        "[{\"dbFile\": \"x.db\"}]",
        "[{\"createdAt\": 1, \"dbFile\": 2}]",
        "[{\"createdAt\": 1335000000000000000000000, \"dbFile\": \"x.db\"}]",
        "[{\"createdAt\": 18446744073709551615, \"dbFile\": \"x.db\"}]",
        "[{\"createdAt\": -1e300, \"dbFile\": \"x.db\"}]",
        "[{\"createdAt\": \"x\", \"dbFile\": \"x.db\"}]",
        "[{\"createdAt\": true, \"dbFile\": \"x.db\"}]",
        "[",
        "not json",
    };
    for (const char* text : damaged) {
        writeIndex(text);
        EXPECT_EQ(errorOf([&] { EXPECT_TRUE(s_listBackups(vault(), kTitle).empty()) << text; }), "(no exception)")
            << text;
        EXPECT_EQ(s_readTextFile(index()), text);
        EXPECT_FALSE(fs::exists(index().string() + ".bad")) << text;
    }
}

// Damaged bytes are never lost: a backup.json.bad already there with other bytes (an earlier
// damage) is kept and the new ones go to the next free name; the same bytes again (a rebuild
// that stopped before its end) are not kept twice.
TEST_F(KolvaBackupCatalogTest, ADamagedCatalogueNeverLosesItsBytes)
{
    const fs::path bad = index().string() + ".bad";
    s_writeTextFile(bad, "earlier damage");
    writeIndex("[{\"createdAt\": \"x\"");
    testing::internal::CaptureStderr();
    const std::string notice = s_tidyBackupsFolder(vault(), kTitle);
    EXPECT_EQ(s_readTextFile(bad), "earlier damage");
    const fs::path second = index().string() + ".bad.2";
    EXPECT_EQ(s_readTextFile(second), "[{\"createdAt\": \"x\"");
    EXPECT_NE(notice.find(second.string()), std::string::npos) << notice;
    EXPECT_EQ(s_readTextFile(index()), "[]");
    EXPECT_EQ(s_tidyBackupsFolder(vault(), kTitle), "") << "told once";

    writeIndex("[{\"createdAt\": \"x\"");
    EXPECT_NE(s_tidyBackupsFolder(vault(), kTitle).find(second.string()), std::string::npos);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(index().string() + ".bad.3"));
    EXPECT_EQ(s_readTextFile(index()), "[]");
}

TEST_F(KolvaBackupCatalogTest, DeleteDropsEveryEntryOfTheNameAndItsFiles)
{
    s_appendBackupCatalogEntry(index(), {1, kB1, "a"});
    s_appendBackupCatalogEntry(index(), {2, kB2, "b"});
    s_appendBackupCatalogEntry(index(), {3, kB1, "c"});
    for (const fs::path& file : s_databaseFileSet(backups() / kB1))
        s_writeTextFile(file, "x");

    s_deleteBackup(vault(), kTitle, kB1);
    const auto entries = s_listBackups(vault(), kTitle);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dbFile, kB2);
    for (const fs::path& file : s_databaseFileSet(backups() / kB1))
        EXPECT_FALSE(fs::exists(file)) << file;

    // A file deleted by hand: the entry still goes.
    s_deleteBackup(vault(), kTitle, kB2);
    EXPECT_TRUE(s_listBackups(vault(), kTitle).empty());
    EXPECT_EQ(s_readTextFile(index()), "[]");
}

TEST_F(KolvaBackupCatalogTest, DeleteRefusals)
{
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }), "backup.json が見つかりません。");
    writeIndex("[]");
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }),
              "指定されたバックアップが backup.json に見つかりません。");
    s_appendBackupCatalogEntry(index(), {1, kB2, ""});
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }),
              "指定されたバックアップが backup.json に見つかりません。");

    struct Case {
        std::string name;
        const char* error;
    };
    const Case cases[] = {
        {"", "バックアップDBファイル名が不正です。"},
        {"../Sorvandel.db", "バックアップDBファイル名が不正です。"},
        {"Recovery.DB", "復元退避ファイルは削除対象にできません。"},
        {"backup.json", "バックアップDBファイル名が不正です。"},
        {"Sorvandel.db", "バックアップDBファイル名が不正です。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, c.name); }), c.error) << c.name;

    // A folder where the file belongs stops the delete before the catalogue changes.
    fs::create_directory(backups() / kB2);
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB2); }), "バックアップDBを削除できませんでした。");
    EXPECT_EQ(s_listBackups(vault(), kTitle).size(), 1u);

    // A damaged catalogue: the list shown was the folder's own, so a backup without a file is
    // not in it; one with a file goes, and the catalogue waits as it is for the tidy-up, which
    // keeps its bytes and rebuilds it with SQLite's judgement of every backup.
    writeIndex("[{\"dbFile\": 1}]");
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }),
              "指定されたバックアップが backup.json に見つかりません。");
    s_writeTextFile(backups() / kB1, "x");
    EXPECT_EQ(s_deleteBackup(vault(), kTitle, kB1), "");
    EXPECT_FALSE(fs::exists(backups() / kB1));
    EXPECT_EQ(s_readTextFile(index()), "[{\"dbFile\": 1}]");
    EXPECT_FALSE(fs::exists(index().string() + ".bad"));
}

TEST_F(KolvaBackupCatalogTest, RestoreSourceMustBeABackupInsideTheFolder)
{
    s_writeTextFile(backups() / kB1, "db");
    EXPECT_EQ(s_resolveBackupSource(backups(), kB1), backups() / kB1);
    EXPECT_EQ(errorOf([&] { s_resolveBackupSource(backups(), "recovery.db"); }),
              "復元退避ファイルはバックアップとして選択できません。");
    EXPECT_EQ(errorOf([&] { s_resolveBackupSource(backups(), "x/../" + std::string(kB1)); }),
              "バックアップDBファイル名が不正です。");
    EXPECT_EQ(errorOf([&] { s_resolveBackupSource(backups(), kB2); }), "指定されたバックアップDBが見つかりません。");

    // A link that leads out of the backups folder is no backup.
    s_writeTextFile(vault() / "elsewhere.db", "secret");
    fs::create_symlink(vault() / "elsewhere.db", backups() / kB2);
    EXPECT_EQ(errorOf([&] { s_resolveBackupSource(backups(), kB2); }), "バックアップDBファイル名が不正です。");
}

// A vault's backups stay listed with their comments wherever its folders lie: under a linked
// parent folder (a home reached through a link) or with the backups folder itself a link to
// another disk. The listing reads them, and a damaged catalogue is rebuilt with every backup
// and the comments that still read. Links at the files themselves are never followed.
TEST_F(KolvaBackupCatalogTest, LinkedFoldersAboveTheFilesAreFollowed)
{
    const struct {
        const char* name;
        std::function<fs::path(const fs::path& root)> layout; // the vault folder as opened
    } layouts[] = {
        {"a linked parent folder",
         [](const fs::path& root) {
             fs::create_directories(root / "real" / "Documents");
             fs::create_directory_symlink(root / "real", root / "home");
             return root / "home" / "Documents" / "vault";
         }},
        {"a linked backups folder",
         [](const fs::path& root) {
             const fs::path vaultFolder = root / "vault";
             fs::create_directories(s_vaultDataFolder(vaultFolder, kTitle));
             fs::create_directories(root / "other-disk" / "backups");
             fs::create_directory_symlink(root / "other-disk" / "backups", s_vaultBackupsFolder(vaultFolder, kTitle));
             return vaultFolder;
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        KolvaTestTempDir root;
        const fs::path vaultFolder = layout.layout(root.path());
        const fs::path backupsFolder = s_vaultBackupsFolder(vaultFolder, kTitle);
        const fs::path catalogue = s_backupIndexPath(vaultFolder, kTitle);
        fs::create_directories(backupsFolder);
        for (const char* name : {kB1, kB2})
            s_writeTextFile(backupsFolder / name, s_wholeBackupBytes());
        s_appendBackupCatalogEntry(catalogue, {133500000000000001, kB1, "一つ目"});
        s_appendBackupCatalogEntry(catalogue, {133500000000000002, kB2, "二つ目"});
        const std::vector<std::pair<std::string, std::string>> expected = {{kB1, "一つ目"}, {kB2, "二つ目"}};
        EXPECT_EQ(s_namesAndComments(s_listBackups(vaultFolder, kTitle)), expected);

        // The first entry's time turned to text: the catalogue is damaged, both comments read.
        std::string damaged = s_readTextFile(catalogue);
        const size_t at = damaged.find("133500000000000001");
        damaged.replace(at, 18, "\"昨日\"");
        s_writeTextFile(catalogue, damaged);
        EXPECT_EQ(s_namesAndComments(s_listBackups(vaultFolder, kTitle)), expected);
        testing::internal::CaptureStderr();
        const std::string notice = s_tidyBackupsFolder(vaultFolder, kTitle);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(notice.find("一覧を作り直しました"), std::string::npos) << notice;
        EXPECT_TRUE(s_readTextFile(catalogue.string() + ".bad") == damaged);
        EXPECT_EQ(s_namesAndComments(s_listBackups(vaultFolder, kTitle)), expected);

        // A catalogue that lost its entries lists the backups again.
        s_writeTextFile(catalogue, "[]");
        testing::internal::CaptureStderr();
        EXPECT_EQ(s_tidyBackupsFolder(vaultFolder, kTitle), "");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_listBackups(vaultFolder, kTitle).size(), 2u);
    }
}

// A rebuild leaves out only what SQLite judged: a backup it cannot read now (here every read
// of the file fails, as a failing disk does) keeps its entry and its comment; a damaged copy
// and a database that is no vault are left out. A listing opens none of them.
TEST_F(KolvaBackupCatalogTest, ABackupThatCannotBeReadNowKeepsItsEntryAndComment)
{
    const std::string unreadable = "backup-20240103-000000-003.db";
    const std::string damagedCopy = "backup-20240104-000000-004.db";
    const std::string notAVault = "backup-20240105-000000-005.db";
    for (const std::string& name : {std::string(kB1), unreadable})
        s_writeTextFile(backups() / name, s_wholeBackupBytes());
    s_writeTextFile(backups() / damagedCopy, s_wholeBackupBytes().substr(0, 100) + std::string(8000, '\0'));
    kolva_test::sqliteOut(vault() / "plain.db", "create table t(x); insert into t values(1);");
    fs::copy_file(vault() / "plain.db", backups() / notAVault);
    s_appendBackupCatalogEntries(index(), {{1, kB1, "残す"}, {3, unreadable, "読めないが残す"}, {4, damagedCopy, "壊れ"}});
    writeIndex(s_readTextFile(index()) + "garbage");

    // The listing is the folder's own, every backup file by its name.
    EXPECT_EQ(s_listBackups(vault(), kTitle).size(), 4u);

    kolva_test::SqliteFaultVfs disk;
    disk.arm(unreadable, kolva_test::SqliteFaultCall::Read, 1, kolva_test::SqliteFaultMode::FromThenOn);
    testing::internal::CaptureStderr();
    const std::string notice = s_tidyBackupsFolder(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(disk.struck());
    disk.disarm();
    EXPECT_NE(notice, "");
    const std::vector<std::pair<std::string, std::string>> expected = {{kB1, "残す"}, {unreadable, "読めないが残す"}};
    EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), expected);
    for (const std::string& name : {damagedCopy, notAVault})
        EXPECT_TRUE(fs::exists(backups() / name)) << "never removed: " << name;
}

// A catalogue nested tens of thousands of levels deep (an editor, a tool, a hand) is damaged
// like any other that does not read: kept as backup.json.bad, rebuilt, told once; never a crash
// at the open's tidy-up or at a listing. Each runs in a child process, so a crash is a failure.
TEST_F(KolvaBackupCatalogTest, DeeplyNestedCataloguesAreDamagedNotACrash)
{
    s_writeTextFile(backups() / kB1, s_wholeBackupBytes());
    const std::string firstEntry = R"({"comment": "前", "createdAt": 1, "dbFile": ")" + std::string(kB1) + "\"}";
    const struct {
        const char* name;
        std::string text;
        const char* comment; // of the whole backup once rebuilt
    } cases[] = {
        {"60,000 levels, closed", std::string(60000, '[') + std::string(60000, ']'), ""},
        {"100,000 levels, closed", std::string(100000, '[') + std::string(100000, ']'), ""},
        {"60,000 levels, unclosed", std::string(60000, '['), ""},
        {"100,000 levels, unclosed", std::string(100000, '['), ""},
        {"an entry after a sound one", "[" + firstEntry + ", {\"x\": " + std::string(60000, '[') +
                                           std::string(60000, ']') + "}]",
         "前"},
        {"objects inside objects", "[" + firstEntry + ", " + [] {
             std::string text;
             for (int i = 0; i < 60000; ++i)
                 text += "{\"a\":";
             return text + "1" + std::string(60000, '}');
         }() + "]",
         "前"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(index());
        fs::remove(index().string() + ".bad");
        writeIndex(c.text);
        const int listed = s_runInChild([&] {
            const auto entries = s_listBackups(vault(), kTitle);
            ::_exit(entries.size() == 1 && entries[0].dbFile == kB1 && entries[0].comment == c.comment ? 0 : 4);
        });
        EXPECT_EQ(listed, 0);
        EXPECT_TRUE(s_readTextFile(index()) == c.text) << "a listing writes nothing";

        const int tidied = s_runInChild([&] {
            testing::internal::CaptureStderr();
            ::_exit(s_tidyBackupsFolder(vault(), kTitle).find("一覧を作り直しました") != std::string::npos ? 0 : 4);
        });
        EXPECT_EQ(tidied, 0);
        EXPECT_TRUE(s_readTextFile(index().string() + ".bad") == c.text) << "the damaged bytes are kept";
        const std::vector<std::pair<std::string, std::string>> expected = {{kB1, c.comment}};
        EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), expected);
        testing::internal::CaptureStderr();
        EXPECT_EQ(s_tidyBackupsFolder(vault(), kTitle), "") << "told once";
        testing::internal::GetCapturedStderr();
    }
}

// A delete ends with the entry and the file both gone or both there, whichever write, flush or
// rename of it fails: a catalogue that cannot be written (a full disk) keeps the backup and
// says why; a failure after the new catalogue is in place finishes the delete.
TEST_F(KolvaBackupCatalogTest, ADeleteRemovesTheEntryAndTheFileTogether)
{
    const auto prepare = [&] {
        fs::remove_all(backups());
        fs::create_directories(backups());
        for (const char* name : {kB1, kB2})
            s_writeTextFile(backups() / name, s_wholeBackupBytes());
        s_writeTextFile(backups() / (std::string(kB1) + "-wal"), "");
        s_appendBackupCatalogEntries(index(), {{1, kB1, "消す"}, {2, kB2, "残す"}});
    };
    const auto listed = [&](const std::string& name) {
        const auto entries = s_listBackups(vault(), kTitle);
        return std::any_of(entries.begin(), entries.end(), [&](const KolvaBackupEntry& e) { return e.dbFile == name; });
    };

    prepare();
    KolvaFile::setFaultForTesting(KolvaFileCall::Write, 1, ENOSPC);
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }),
              "backup.json を書き込めませんでした。\n\n原因：ディスクの空き容量が足りません。");
    KolvaFile::clearFaultForTesting();
    EXPECT_TRUE(listed(kB1));
    EXPECT_EQ(s_readTextFile(backups() / kB1), s_wholeBackupBytes());

    kolva_test::forEachFileFault(
        prepare, [&] { s_deleteBackup(vault(), kTitle, kB1); },
        [&](const kolva_test::FileFaultRun& run) {
            testing::internal::CaptureStderr();
            const std::string notice = s_tidyBackupsFolder(vault(), kTitle);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(notice, "");
            const bool entry = listed(kB1);
            EXPECT_EQ(entry, fs::exists(backups() / kB1)) << run.error;
            EXPECT_EQ(entry, run.threw) << run.error;
            EXPECT_TRUE(listed(kB2));
            EXPECT_FALSE(fs::exists(backups() / (std::string(kB1) + ".deleting")));
            EXPECT_EQ(fs::exists(backups() / (std::string(kB1) + "-wal")), entry);
        });
}

// A delete cut off between its steps (the process killed before the new catalogue takes its
// name) is never an entry without a file: the listing shows no entry for it, and the next
// tidy-up finishes it.
TEST_F(KolvaBackupCatalogTest, ADeleteCutOffHalfWayIsFinishedByTheNextTidy)
{
    for (const char* name : {kB1, kB2})
        s_writeTextFile(backups() / name, s_wholeBackupBytes());
    s_appendBackupCatalogEntries(index(), {{1, kB1, "消す"}, {2, kB2, "残す"}});
    const int status = s_runInChild([&] {
        KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) { ::raise(SIGKILL); });
        s_deleteBackup(vault(), kTitle, kB1);
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    const std::vector<std::pair<std::string, std::string>> rest = {{kB2, "残す"}};
    for (const KolvaBackupEntry& entry : s_listBackups(vault(), kTitle))
        EXPECT_TRUE(fs::exists(backups() / entry.dbFile)) << "an entry without its file: " << entry.dbFile;
    EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), rest);

    testing::internal::CaptureStderr();
    EXPECT_EQ(s_tidyBackupsFolder(vault(), kTitle), "");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), rest);
    EXPECT_EQ(s_readTextFile(index()).find(kB1), std::string::npos);
    EXPECT_FALSE(fs::exists(backups() / kB1));
    EXPECT_FALSE(fs::exists(backups() / (std::string(kB1) + ".deleting")));
    EXPECT_TRUE(fs::exists(backups() / kB2));
}

// backup.json as a link is damaged: never read nor written through. The next tidy-up moves the
// link itself aside as backup.json.bad (what it points at stays as it was) and rebuilds the list;
// an append before that is refused, naming why. A rebuild that cannot be written says why too.
TEST_F(KolvaBackupCatalogTest, ACatalogueThatIsALinkIsSetAsideAndRebuilt)
{
    s_writeTextFile(backups() / kB1, s_wholeBackupBytes());
    const fs::path elsewhere = vault() / "elsewhere.json";
    const std::string elsewhereText = R"([{"comment": "リンク先", "createdAt": 5, "dbFile": "backup-20991231-000000-000.db"}])";
    s_writeTextFile(elsewhere, elsewhereText);
    fs::create_symlink(elsewhere, index());

    const std::vector<std::pair<std::string, std::string>> folderOnly = {{kB1, ""}};
    EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), folderOnly);
    EXPECT_EQ(errorOf([&] { s_appendBackupCatalogEntry(index(), {1, kB1, ""}); }),
              "backup.json を書き込めませんでした。\n\n原因：同じ名前のリンクやフォルダーがあります。");

    testing::internal::CaptureStderr();
    const std::string notice = s_tidyBackupsFolder(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    const fs::path bad = index().string() + ".bad";
    EXPECT_NE(notice.find(bad.string()), std::string::npos) << notice;
    EXPECT_TRUE(fs::is_symlink(bad));
    EXPECT_EQ(fs::read_symlink(bad), elsewhere);
    EXPECT_EQ(s_readTextFile(elsewhere), elsewhereText);
    EXPECT_FALSE(fs::is_symlink(index()));
    EXPECT_EQ(s_namesAndComments(s_listBackups(vault(), kTitle)), folderOnly);
    s_appendBackupCatalogEntry(index(), {2, kB2, "次"});
    EXPECT_EQ(s_listBackups(vault(), kTitle).size(), 2u);
    EXPECT_EQ(s_readTextFile(elsewhere), elsewhereText);

    // A damaged catalogue whose rebuild cannot be written: told, with the cause, every time.
    writeIndex("not json");
    KolvaFile::setFaultForTesting(KolvaFileCall::Rename, 1, ENOSPC);
    testing::internal::CaptureStderr();
    const std::string failed = s_tidyBackupsFolder(vault(), kTitle);
    testing::internal::GetCapturedStderr();
    KolvaFile::clearFaultForTesting();
    EXPECT_NE(failed.find("作り直せませんでした"), std::string::npos) << failed;
    EXPECT_NE(failed.find("原因：ディスクの空き容量が足りません。"), std::string::npos) << failed;
    EXPECT_EQ(s_readTextFile(index()), "not json");
}

} // namespace
