// backup.json: listing, appending and deleting entries, and the checks on backup names that
// reach the native side from the pages.
#include "store/maintenance/KolvaBackupCatalog.h"

#include "store/maintenance/KolvaVaultLayout.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

class KolvaBackupCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(backups()); }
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

    // A damaged catalogue is rebuilt first, its bytes kept aside; the name is then not in it.
    writeIndex("[{\"dbFile\": 1}]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { s_deleteBackup(vault(), kTitle, kB1); }),
              "指定されたバックアップが backup.json に見つかりません。");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_readTextFile(index().string() + ".bad"), "[{\"dbFile\": 1}]");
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

} // namespace
