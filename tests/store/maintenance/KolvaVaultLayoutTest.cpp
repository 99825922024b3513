// The vault lifecycle's names and helpers: paths of the data folder, time stamps, the name
// checks that guard names from the pages, the open-error texts and the small file helpers.
#include "store/maintenance/KolvaVaultLayout.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(KolvaVaultLayout, PathsOfTheDataFolder)
{
    const fs::path vault = "/v/Novels";
    EXPECT_EQ(s_vaultDataFolder(vault, "Sorvandel"), "/v/Novels/.Sorvandel");
    EXPECT_EQ(s_vaultDatabasePath(vault, "Sorvandel"), "/v/Novels/.Sorvandel/Sorvandel.db");
    EXPECT_EQ(s_vaultBackupsFolder(vault, "Sorvandel"), "/v/Novels/.Sorvandel/backups");
    EXPECT_EQ(s_backupIndexPath(vault, "Sorvandel"), "/v/Novels/.Sorvandel/backups/backup.json");
    EXPECT_EQ(s_vacuumTempDatabasePath(vault, "Sorvandel"), "/v/Novels/.Sorvandel/sorvandel.tmp.db");
    EXPECT_EQ(s_recoveryDatabasePath(vault, "Sorvandel"), "/v/Novels/.Sorvandel/backups/recovery.db");
    // The extension is added only to a title that has none.
    EXPECT_EQ(s_vaultDatabasePath(vault, "App.sqlite"), "/v/Novels/.App.sqlite/App.sqlite");
    const auto files = s_databaseFileSet("/d/Sorvandel.db");
    EXPECT_EQ(files[0], "/d/Sorvandel.db");
    EXPECT_EQ(files[1], "/d/Sorvandel.db-wal");
    EXPECT_EQ(files[2], "/d/Sorvandel.db-shm");
}

TEST(KolvaVaultLayout, TimestampIsUtcWithMilliseconds)
{
    // 2024-02-29 23:59:58.123456789 UTC, whatever the local zone says.
    KolvaScopedEnv tz("TZ", "Asia/Tokyo");
    tzset();
    const timespec time{1709251198, 123456789};
    EXPECT_EQ(s_utcTimestampTextAt(time), "20240229-235958-123");
    const std::string name = s_newBackupFileName();
    EXPECT_TRUE(s_isBackupFileName(name)) << name;
    EXPECT_EQ(s_newBrokenDatabaseFileName().substr(0, 7), "broken-");
}

TEST(KolvaVaultLayout, NameChecks)
{
    struct Case {
        const char* name;
        bool plain;
        bool backup;
    };
    const Case cases[] = {
        {"backup-20240229-235958-123.db", true, true},
        {"recovery.db", true, false},
        {"", false, false},
        {"a/b.db", false, false},
        {"..\\x.db", false, false},
        {"c:x.db", false, false},
        {"../backup-20240229-235958-123.db", false, false},
        {"backup-20240229-235958-123.db-wal", true, false},
        {"backup-2024022-2359580-123.db", true, false},
        {"backup-2024022x-235958-123.db", true, false},
        {"Backup-20240229-235958-123.db", true, false},
        {"backup-20240229-235958-123.DB", true, false},
        {"broken-20240229-235958-123.db", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_isPlainFileName(c.name), c.plain) << c.name;
        EXPECT_EQ(s_isBackupFileName(c.name), c.backup) << c.name;
    }
}

TEST(KolvaVaultLayout, OpenErrorTexts)
{
    struct Case {
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"", "データベースが正しくありません。"},
        {"file is not a database", kVaultDatabaseBrokenText},
        {"FILE IS NOT A DATABASE", kVaultDatabaseBrokenText},
        {"step failed: database disk image is malformed", kVaultDatabaseBrokenText},
        {"disk I/O error", "disk I/O error"},
        {"database is locked", "database is locked"},
        {"この保管庫は既に開かれています。", "この保管庫は既に開かれています。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_mapOpenErrorText(c.message), c.shown) << c.message;
        EXPECT_EQ(s_mapOpenError(std::runtime_error(c.message)), c.shown) << c.message;
    }
    EXPECT_TRUE(s_containsIgnoreCase("abc", ""));
    EXPECT_FALSE(s_containsIgnoreCase("ab", "abc"));
    EXPECT_TRUE(s_equalsIgnoreCase("ReCoVeRy.DB", "recovery.db"));
}

TEST(KolvaVaultLayout, InspectionReport)
{
    KolvaIntegrityReport report;
    EXPECT_EQ(s_formatInspectionReport(report), "保管庫の点検が完了しました。\n\n問題は見つかりませんでした。");
    report.orphansEvacuated = 2;
    report.cyclesBroken = 1;
    EXPECT_EQ(s_formatInspectionReport(report),
              "保管庫の点検が完了しました。\n\n安全に整理できる不整合を修正しました。本文は変更していません。\n\n"
              "- 孤立サブツリーの退避: 2\n"
              "- 循環参照の解除: 1\n");
}

TEST(KolvaVaultLayout, FileHelpers)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "f", "12345");
    fs::create_directory(dir / "d");
    EXPECT_EQ(s_fileSizeOrZero(dir / "f"), 5u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "missing"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "missing" / "x"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "d"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "f" / "x"), 0u);

    s_ensureDirectory(dir / "d", "no");
    s_ensureDirectory(dir / "new", "no");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_THROW(s_ensureDirectory(dir / "f", "a file is there"), std::runtime_error);

    s_removeFileOrThrow(dir / "missing", "no");
    EXPECT_THROW(s_removeFileOrThrow(dir / "d", "a folder"), std::runtime_error);
    // A link is removed itself; its target stays.
    fs::create_symlink(dir / "f", dir / "link");
    s_removeFileOrThrow(dir / "link", "no");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "f"));

    s_copyFileExclusive(dir / "f", dir / "copy");
    EXPECT_EQ(s_readTextFile(dir / "copy"), "12345");
    EXPECT_THROW(s_copyFileExclusive(dir / "f", dir / "copy"), std::runtime_error);
    // A copy never writes through a link standing at the target.
    fs::create_symlink(dir / "f", dir / "trap");
    EXPECT_THROW(s_copyFileExclusive(dir / "copy", dir / "trap"), std::runtime_error);
    EXPECT_EQ(s_readTextFile(dir / "f"), "12345");

    ASSERT_TRUE(s_moveFileWriteThrough(dir / "copy", dir / "new" / "moved"));
    EXPECT_EQ(s_readTextFile(dir / "new" / "moved"), "12345");
    EXPECT_FALSE(s_moveFileWriteThrough(dir / "copy", dir / "again"));
}

} // namespace
