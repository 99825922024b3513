// Saving a broken vault database before a restore, and the free-space check that allows it.
#include "store/maintenance/KolvaBrokenDatabase.h"

#include "core/KolvaFile.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// Checks s_brokenDatabaseSpace on its own, from a database size and the free bytes on the volume:
// the echoed inputs, the bytes required, whether the save may go ahead, and the reason shown when
// it may not.
TEST(KolvaBrokenDatabase, SpaceDecision)
{
    struct Case {
        uint64_t database;
        uint64_t available;
        uint64_t required;
        bool canPreserve;
        const char* reason;
    };
    // Used to show that the required amount stops at the top of uint64_t instead of wrapping past
    // it.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Traced: 1 GiB needs 1 GiB + 256 MiB, so exactly that much free passes and one byte less is
    // refused; 10 GiB needs 11 GiB; a zero-byte database is refused as missing even with unlimited
    // space; max - 1 needs max, not a wrapped small number.
    const Case cases[] = {
        {kGiB, kGiB + 256 * kMiB, kGiB + 256 * kMiB, true, ""},
        {kGiB, kGiB + 256 * kMiB - 1, kGiB + 256 * kMiB, false, "空き容量が不足しているため、破損DBファイルを保存できません。"},
        {10 * kGiB, 11 * kGiB, 11 * kGiB, true, ""},
        {0, max, 256 * kMiB, false, "保存対象のDBファイルが見つかりません。"},
        {max - 1, max, max, true, ""},
    };
    // Both inputs must come back unchanged in the result, since callers show them beside the
    // decision.
    for (const Case& c : cases) {
        const KolvaBrokenDatabaseSpace space = s_brokenDatabaseSpace(c.database, c.available);
        EXPECT_EQ(space.requiredBytes, c.required) << c.database;
        EXPECT_EQ(space.canPreserve, c.canPreserve) << c.database;
        EXPECT_EQ(space.disabledReason, c.reason) << c.database;
        EXPECT_EQ(space.databaseBytes, c.database);
        EXPECT_EQ(space.availableBytes, c.available);
    }
}

// The check sums every file of the database set on disk and asks the real volume how much is free;
// a path that does not exist makes the free-space query throw.
TEST(KolvaBrokenDatabase, CheckAddsTheDatabaseFilesAndAsksTheVolume)
{
    KolvaTestTempDir dir;
    const fs::path db = s_vaultDatabasePath(dir.path(), "Sorvandel");
    EXPECT_EQ(s_checkBrokenDatabasePreservation(dir.path(), "Sorvandel").disabledReason,
              "保存対象のDBファイルが見つかりません。");
    fs::create_directories(db.parent_path());
    s_writeTextFile(db, std::string(1000, 'x'));
    // Index 1 of the set is the -wal file, so the database size is 1000 + 24 = 1024 bytes and the
    // requirement is 1024 + 256 MiB.
    s_writeTextFile(s_databaseFileSet(db)[1], std::string(24, 'x'));
    const KolvaBrokenDatabaseSpace space = s_checkBrokenDatabasePreservation(dir.path(), "Sorvandel");
    EXPECT_EQ(space.databaseBytes, 1024u);
    EXPECT_EQ(space.requiredBytes, 1024u + 256 * kMiB);
    EXPECT_GT(space.availableBytes, 0u);
    EXPECT_THROW(s_availableDiskBytes(dir / "missing"), std::runtime_error);
}

// Only the files of the set that exist are copied: here the database and its -shm (index 2), not
// the absent -wal.
TEST(KolvaBrokenDatabase, SavesTheFilesThatExistWithAManifest)
{
    KolvaTestTempDir dir;
    const fs::path db = s_vaultDatabasePath(dir.path(), "Sorvandel");
    const fs::path backups = s_vaultBackupsFolder(dir.path(), "Sorvandel");
    fs::create_directories(db.parent_path());
    s_writeTextFile(db, "not a database");
    s_writeTextFile(s_databaseFileSet(db)[2], "shm!");

    const fs::path saved = s_saveBrokenDatabaseFiles(dir.path(), "Sorvandel", db, backups);
    EXPECT_EQ(saved.parent_path(), backups / "broken");
    EXPECT_EQ(s_readTextFile(saved / "Sorvandel.db"), "not a database");
    EXPECT_EQ(s_readTextFile(saved / "Sorvandel.db-shm"), "shm!");
    EXPECT_FALSE(fs::exists(saved / "Sorvandel.db-wal"));
    // The originals stay where they were.
    EXPECT_TRUE(fs::exists(db));

    // Files are listed in set order, each with its source path and size; 14 is the length of "not
    // a database".
    const nlohmann::json manifest = s_parseJsonFile(KolvaFile::readAll(saved / "manifest.json"));
    EXPECT_EQ(manifest["appName"], "Sorvandel");
    EXPECT_EQ(manifest["vaultPath"], dir.path().string());
    EXPECT_TRUE(manifest["createdAt"].is_number_integer());
    ASSERT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(manifest["files"][0]["file"], "Sorvandel.db");
    EXPECT_EQ(manifest["files"][0]["source"], db.string());
    EXPECT_EQ(manifest["files"][0]["bytes"], 14);
    EXPECT_EQ(manifest["files"][1]["file"], "Sorvandel.db-shm");
    // Key order in the text shows the manifest is written with its keys sorted.
    const std::string text = s_readTextFile(saved / "manifest.json");
    EXPECT_LT(text.find("\"appName\""), text.find("\"createdAt\""));
    EXPECT_LT(text.find("\"files\""), text.find("\"vaultPath\""));

    // A second save at once gets a folder of its own.
    const fs::path again = s_saveBrokenDatabaseFiles(dir.path(), "Sorvandel", db, backups);
    EXPECT_NE(again, saved);
    const std::string first = saved.filename().string();
    const std::string second = again.filename().string();
    // A save in the same second gets a "-001" suffix; one in the next second gets a new name of
    // the same length.
    EXPECT_TRUE(second == first + "-001" || second.size() == first.size()) << first << " " << second;
}

// The database a restore replaces is kept whole, byte for byte, in a folder of its own.
TEST(KolvaBrokenDatabase, ReplacedDatabaseIsKeptByteForByte)
{
    KolvaTestTempDir dir;
    const fs::path db = s_vaultDatabasePath(dir.path(), "Sorvandel");
    const fs::path backups = s_vaultBackupsFolder(dir.path(), "Sorvandel");
    fs::create_directories(db.parent_path());
    std::string bytes;
    // Every byte value from 0 to 250, NUL included, so any copy that stops at or changes certain
    // bytes shows up in the compare.
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7 % 251));
    s_writeTextFile(db, bytes);
    s_writeTextFile(s_databaseFileSet(db)[1], "wal");

    const fs::path kept = s_saveReplacedDatabaseFiles(dir.path(), "Sorvandel", db, backups);
    EXPECT_EQ(kept.parent_path(), backups / "replaced");
    EXPECT_EQ(s_readTextFile(kept / "Sorvandel.db"), bytes);
    EXPECT_EQ(s_readTextFile(kept / "Sorvandel.db-wal"), "wal");
    const nlohmann::json manifest = s_parseJsonFile(KolvaFile::readAll(kept / "manifest.json"));
    ASSERT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(manifest["files"][0]["bytes"], bytes.size());

    // Nothing to keep: refused, and no empty folder stays behind.
    fs::remove(db);
    // With no database and no -wal left, nothing of the set exists to keep.
    fs::remove(s_databaseFileSet(db)[1]);
    try {
        s_saveReplacedDatabaseFiles(dir.path(), "Sorvandel", db, backups);
        FAIL() << "nothing to keep";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "復元前のデータベースが見つかりません。");
    }
    // The single entry is the folder from the earlier successful save; the refused call leaves
    // none of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(backups / "replaced"), fs::directory_iterator()), 1);
}

// A manifest renamed into place completes the copy even when the folder flush after it fails:
// nothing is deleted, nothing is refused, and the caller learns of the flush for its warning.
TEST(KolvaBrokenDatabase, UnflushedManifestFolderIsACompletedSave)
{
    using Save = fs::path (*)(const fs::path&, const std::string&, const fs::path&, const fs::path&, std::string*);
    const struct {
        const char* name;
        Save save;
    } cases[] = {
        {"replaced", s_saveReplacedDatabaseFiles},
        {"broken", s_saveBrokenDatabaseFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaTestTempDir dir;
        const fs::path db = s_vaultDatabasePath(dir.path(), "Sorvandel");
        const fs::path backups = s_vaultBackupsFolder(dir.path(), "Sorvandel");
        fs::create_directories(db.parent_path());
        s_writeTextFile(db, "database");
        s_writeTextFile(s_databaseFileSet(db)[1], "wal");
        bool warned = false;
        // Every folder flush of the save in turn, until one run goes by without the fault.
        for (uint32_t nth = 1;; ++nth) {
            // Bound so a save that kept flushing could not loop forever.
            ASSERT_LT(nth, 50u);
            KolvaFile::setFaultForTesting(KolvaFileCall::SyncFolder, nth, EIO);
            // The sentinel proves the save always writes the warning, even to clear it.
            std::string warning = "stale";
            fs::path kept;
            testing::internal::CaptureStderr();
            try {
                kept = c.save(dir.path(), "Sorvandel", db, backups, &warning);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "folder flush #" << nth << ": " << e.what();
            }
            testing::internal::GetCapturedStderr();
            const bool struck = KolvaFile::faultStruckForTesting();
            KolvaFile::clearFaultForTesting();
            // kept stays empty when the save threw, which is already recorded as a failure.
            if (!kept.empty()) {
                EXPECT_EQ(s_readTextFile(kept / "Sorvandel.db"), "database") << nth;
                EXPECT_EQ(s_readTextFile(kept / "Sorvandel.db-wal"), "wal") << nth;
                EXPECT_EQ(s_parseJsonFile(KolvaFile::readAll(kept / "manifest.json"))["files"].size(), 2u) << nth;
            }
            EXPECT_NE(warning, "stale");
            if (!warning.empty()) {
                warned = true;
                EXPECT_NE(warning.find("保存は完了しました"), std::string::npos) << warning;
            }
            if (!struck)
                break;
        }
        // At least one of the failed flushes came after the manifest was in place and was turned
        // into a warning, not an error.
        EXPECT_TRUE(warned) << "the manifest's own folder flush failed once and was reported";
    }
}

// A refused broken save throws, but the folder it made under backups/broken stays, unlike the
// replaced save.
TEST(KolvaBrokenDatabase, RefusalsLeaveWhatWasMadeSoFar)
{
    KolvaTestTempDir dir;
    const fs::path db = s_vaultDatabasePath(dir.path(), "Sorvandel");
    const fs::path backups = s_vaultBackupsFolder(dir.path(), "Sorvandel");
    fs::create_directories(backups);
    try {
        s_saveBrokenDatabaseFiles(dir.path(), "Sorvandel", db, backups);
        FAIL() << "no files, no save";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "保存対象の破損DBファイルが見つかりません。");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(backups / "broken"), fs::directory_iterator()), 1);

    // A plain file where the folder should be makes creation fail with the folder error, not a
    // file error.
    s_writeTextFile(backups / "broken2", "");
    try {
        s_createBrokenDatabaseFolder(backups / "broken2");
        FAIL() << "a file where the backups folder belongs";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "バックアップフォルダーを作成できませんでした。");
    }
}

} // namespace
