// The vault lifecycle's names and helpers: paths of the data folder, time stamps, the name
// checks that guard names from the pages, the open-error texts and the small file helpers.
#include "store/maintenance/KolvaVaultLayout.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"

#include "store/maintenance/KolvaVaultFolderLock.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <utility>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The expectations fix the layout: the data folder is the vault folder joined with a dot and the
// title, and every other path hangs below it. The vacuum copy's name is lower-cased from the
// title, while the database keeps the title's case.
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
    // The set is positional: the database first, then its -wal and then its -shm companion. The
    // locks test takes index 1 as the log.
    const auto files = s_databaseFileSet("/d/Sorvandel.db");
    EXPECT_EQ(files[0], "/d/Sorvandel.db");
    EXPECT_EQ(files[1], "/d/Sorvandel.db-wal");
    EXPECT_EQ(files[2], "/d/Sorvandel.db-shm");
}

TEST(KolvaVaultLayout, TimestampIsUtcWithMilliseconds)
{
    // 2024-02-29 23:59:58.123456789 UTC, whatever the local zone says.
    KolvaScopedEnv tz("TZ", "Asia/Tokyo");
    // tzset makes the C library reread TZ after KolvaScopedEnv has changed it, so any use of local
    // time would show here as Tokyo time instead of the expected UTC text.
    tzset();
    const timespec time{1709251198, 123456789};
    // Only three digits of the nanosecond field reach the text: 123456789 ns appears as 123.
    EXPECT_EQ(s_utcTimestampTextAt(time), "20240229-235958-123");
    // The clock-based generator and the name check must agree, or a backup just written would not
    // be recognised as one.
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
    // Plain means a single non-empty name with no slash, backslash or drive colon. Backup also
    // needs the exact lower-case prefix, digits grouped eight, six and three, and a lower-case .db
    // with nothing after it. "backup-2024022-2359580-123.db" has the right length but the wrong
    // grouping, so it is plain only.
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
    // Both checks run on every name, so a name that is plain but not a backup shows up in either
    // function's failure.
    for (const Case& c : cases) {
        EXPECT_EQ(s_isPlainFileName(c.name), c.plain) << c.name;
        EXPECT_EQ(s_isBackupFileName(c.name), c.backup) << c.name;
    }
}

// Every entry below folder with its kind, mode, size, modification time and content: two equal
// snapshots mean nothing was created, removed or changed.
std::map<std::string, std::string> s_snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // lstat rather than stat, so a link records its own mode and size and not those of its
        // target.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The modification time is kept to the nanosecond, so a rewrite with identical content
        // still makes the snapshots differ.
        std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            line += " " + s_readTextFile(entry.path());
        entries[fs::relative(entry.path(), folder).string()] = line;
    }
    return entries;
}

// Runs body in a child process as an ordinary user ("nobody" when the tests run as root, whom
// no file mode stops) and returns what it reports: the text of the exception it raised, or "".
std::string s_runAsOrdinaryUser(const std::function<void()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    // A child process is used because setuid cannot be undone; dropping privileges in the test
    // process would affect every later test.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string report;
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            // Groups are cleared and the gid set before the uid: once the uid is no longer root,
            // the process may change neither.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                report = "could not become an ordinary user";
        }
        if (report.empty()) {
            // Any exception is caught in the child, so a refusal travels back as text instead of
            // ending the child.
            try {
                body();
            } catch (const std::exception& e) {
                report = e.what();
            }
        }
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent closed its write end first, so read returns 0 once the child exits and the loop
    // ends. With the write end still open, the loop would wait forever.
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that did not exit normally gets its own text, so it can never pass as an empty
    // report, which means accepted.
    return WIFEXITED(status) ? report : "the child did not finish";
}

// An empty result means the action finished without throwing; the tables below use "" for
// accepted.
std::string s_refusal(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Builds names by bytes. "字" is three bytes of UTF-8, so 85 copies give 255 bytes, the longest
// name accepted.
std::string s_repeat(std::string_view piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(KolvaVaultLayout, VaultNamesThatCannotBeFolderNamesAreRefusedEachWithItsCause)
{
    struct Case {
        std::string name;
        const char* refusal; // "" = accepted
    };
    const Case cases[] = {
        {"", "保管庫名を入力してください。"},
        {".", "「.」と「..」は保管庫名に使えません。"},
        {"..", "「.」と「..」は保管庫名に使えません。"},
        {"a/b", "保管庫名に「/」は使えません。"},
        {"/", "保管庫名に「/」は使えません。"},
        {std::string("a\0b", 3), "保管庫名に使えない文字（NUL文字）が含まれています。"},
        // 86 kanji are 258 bytes of UTF-8; a name passes the file system's 255 bytes there.
        {s_repeat("字", 86), "保管庫名が長すぎます。255バイト（全角でおよそ85文字）以内にしてください。"},
        {std::string(300, 'a'), "保管庫名が長すぎます。255バイト（全角でおよそ85文字）以内にしてください。"},
        {std::string(256, 'a'), "保管庫名が長すぎます。255バイト（全角でおよそ85文字）以内にしてください。"},
        {s_repeat("字", 85), ""},
        {std::string(255, 'a'), ""},
        {"わたしの 小説　第一部 (改稿)", ""},
        {"...", ""},
        {".hidden", ""},
    };
    // chosen lies inside dir, so the snapshot of dir also covers the folders made for accepted
    // names.
    KolvaTestTempDir dir;
    const fs::path chosen = dir / "chosen";
    fs::create_directory(chosen);
    for (const Case& c : cases) {
        // The snapshot is retaken for each case because every accepted name adds a folder.
        const auto before = s_snapshot(dir.path());
        EXPECT_EQ(s_refusal([&] { s_checkVaultName(c.name); }), c.refusal) << c.name;
        // The check alone never touches the disk; an accepted name then makes its folder.
        EXPECT_EQ(s_snapshot(dir.path()), before) << c.name;
        // A non-empty refusal text ends the case. Only accepted names, among them "...", ".hidden"
        // and names with spaces, must then become real folders.
        if (*c.refusal)
            continue;
        s_createVaultFolder(chosen / c.name);
        EXPECT_TRUE(fs::is_directory(chosen / c.name)) << c.name;
    }
}

TEST(KolvaVaultLayout, CreatingAndOpeningNameTheCauseAndTouchNothing)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "file", "x");
    fs::create_directory(dir / "vault");
    // Each of the 20 components stays under the 255-byte name limit. Only the total, over 5000
    // bytes, exceeds the usual Linux path limit of 4096.
    const std::string longPath = (dir.path() / s_repeat(std::string(250, 'a') + "/", 20)).string() + "v";
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* refusal;
    };
    const Case cases[] = {
        {"create under a missing folder", [&] { s_createVaultFolder(dir / "missing" / "Book"); },
         "保管庫を作るフォルダーが見つかりません。フォルダーを選び直してください。"},
        {"create under a file", [&] { s_createVaultFolder(dir / "file" / "Book"); },
         "保管庫を作る場所がフォルダーではありません。"},
        {"create over a file", [&] { s_createVaultFolder(dir / "file"); },
         "同じ名前のファイルがあるため、保管庫を作成できません。"},
        {"create with a path too long", [&] { s_createVaultFolder(longPath); }, "保管庫のパスが長すぎます。"},
        {"create in an existing folder", [&] { s_createVaultFolder(dir / "vault"); }, ""},
        {"open a missing folder", [&] { s_checkVaultFolderForOpen(dir / "missing", "Sorvandel"); },
         "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"},
        {"open below a file", [&] { s_checkVaultFolderForOpen(dir / "file" / "x", "Sorvandel"); },
         "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"},
        {"open a file", [&] { s_checkVaultFolderForOpen(dir / "file", "Sorvandel"); },
         "保管庫として選んだものはフォルダーではありません。"},
        {"open with a path too long", [&] { s_checkVaultFolderForOpen(longPath, "Sorvandel"); },
         "保管庫のパスが長すぎます。"},
        {"open a folder", [&] { s_checkVaultFolderForOpen(dir / "vault", "Sorvandel"); }, ""},
    };
    for (const Case& c : cases) {
        const auto before = s_snapshot(dir.path());
        // Every case is checked against an unchanged snapshot, accepted ones too: creating in an
        // existing folder succeeds without altering it.
        EXPECT_EQ(s_refusal(c.action), c.refusal) << c.what;
        EXPECT_EQ(s_snapshot(dir.path()), before) << c.what;
    }
}

TEST(KolvaVaultLayout, FoldersTheUserMayNotWriteGiveThePermissionTextAndStayAsTheyWere)
{
    KolvaTestTempDir dir;
    // The ordinary user of the child must reach the folders.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path parent = dir / "locked";
    fs::create_directory(parent);
    const fs::path vault = dir / "vault";
    const fs::path data = s_vaultDataFolder(vault, "Sorvandel");
    fs::create_directories(data / "backups");
    s_writeTextFile(s_vaultDatabasePath(vault, "Sorvandel"), "the database");
    s_writeTextFile(data / "backups" / "backup.json", "[]");
    fs::create_directory(vault / "images");
    // Read-only for everybody, as a user makes a vault read-only.
    const fs::perms readOnlyFolder = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    // Files are made read-only separately because readOnlyFolder keeps execute bits that files
    // must not get.
    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (!entry.is_directory())
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    for (const fs::path& folder : {data / "backups", data, vault / "images", vault, parent})
        fs::permissions(folder, readOnlyFolder);
    // The baseline is taken after the mode changes, so only what the refused calls might do is
    // compared.
    const auto before = s_snapshot(dir.path());

    EXPECT_EQ(s_runAsOrdinaryUser([&] {
                  s_checkVaultName("Book");
                  s_createVaultFolder(parent / "Book");
              }),
              "このフォルダーに保管庫を作る権限がありません。");
    // The open check reports a read-only vault with the same text the lock gives below.
    EXPECT_EQ(s_runAsOrdinaryUser([&] { s_checkVaultFolderForOpen(vault, "Sorvandel"); }),
              kVaultNoWritePermissionText);
    // The lock, the first file an open would make, says the same when reached directly.
    EXPECT_EQ(s_runAsOrdinaryUser([&] { KolvaVaultFolderLock lock(data); }), kVaultNoWritePermissionText);
    // None of the three refusals left a file, a folder or a changed mode or time behind.
    EXPECT_EQ(s_snapshot(dir.path()), before);

    // A data folder anyone may write, holding a read-only database, is refused as well.
    fs::permissions(data, fs::perms::all);
    EXPECT_EQ(s_runAsOrdinaryUser([&] { s_checkVaultFolderForOpen(vault, "Sorvandel"); }),
              kVaultNoWritePermissionText);

    // Owner write is given back because a folder without write permission keeps a non-root owner
    // from deleting its entries.
    for (const fs::path& folder : {parent, vault, vault / "images", data, data / "backups"})
        fs::permissions(folder, fs::perms::owner_all);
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
        // SQLite's words and the store's own English ones are told by their cause.
        {"disk I/O error", "保管庫を開けませんでした。\n\n原因：ディスクの読み書きに失敗しました。"},
        {"database is locked", "保管庫を開けませんでした。\n\n原因：データベースが他の処理で使用中です。"},
        {"database or disk is full\n\n原因：ディスクの空き容量が足りません。",
         "保管庫を開けませんでした。\n\n原因：ディスクの空き容量が足りません。"},
        {"commit failed\n\n原因：ディスクの空き容量が足りません。",
         "保管庫を開けませんでした。\n\n原因：ディスクの空き容量が足りません。"},
        {"step select nodes failed\n\n原因：データベースファイルが破損しています。", kVaultDatabaseBrokenText},
        {"x.cpp(12): \nアクセスが拒否されました。", "保管庫を開けませんでした。\n\n原因：アクセスが拒否されました。"},
        // The program's own texts, with their cause or without, are shown as they are.
        {"この保管庫は既に開かれています。", "この保管庫は既に開かれています。"},
        {"復元退避ファイルを戻せませんでした。\n\n原因：メモリが足りません。",
         "復元退避ファイルを戻せませんでした。\n\n原因：メモリが足りません。"},
    };
    // The English SQLite phrases are matched without regard to case and anywhere in the message. A
    // message carrying a cause keeps only the cause, behind the common open-failed lead, while the
    // program's own texts pass through unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(s_mapOpenError(std::runtime_error(c.message)), c.shown) << c.message;
    // A failed system call and std::filesystem's failure are told by their number, never by
    // their text (a source position, a path whatever it holds).
    try {
        // stderr is captured so whatever the thrower prints stays out of the test output.
        testing::internal::CaptureStderr();
        s_throwErrnoWin32Failure(EACCES, "x.cpp", 12);
    } catch (const std::exception& e) {
        testing::internal::GetCapturedStderr();
        // EACCES alone decides the cause; the file name and line passed to the thrower never reach
        // the shown text.
        EXPECT_EQ(s_mapOpenError(e), std::string(kVaultOpenFailedText) + kCauseLead + kCauseNoAccess);
    }
    // The path holds non-ASCII text to show that only the error code, read-only file system,
    // chooses the cause.
    const fs::filesystem_error folderFailure("cannot create directory", fs::path("/home/u/小説"),
                                             std::make_error_code(std::errc::read_only_file_system));
    EXPECT_EQ(s_mapOpenError(folderFailure), std::string(kVaultOpenFailedText) + kCauseLead + kCauseReadOnly);
    // An empty needle is found in any text; a needle longer than the text never is.
    EXPECT_TRUE(s_containsIgnoreCase("abc", ""));
    EXPECT_FALSE(s_containsIgnoreCase("ab", "abc"));
    EXPECT_TRUE(s_equalsIgnoreCase("ReCoVeRy.DB", "recovery.db"));
}

TEST(KolvaVaultLayout, InspectionReport)
{
    KolvaIntegrityReport report;
    // A default report has every count at zero and gives the short no-problems text.
    EXPECT_EQ(s_formatInspectionReport(report), "保管庫の点検が完了しました。\n\n問題は見つかりませんでした。");
    report.orphansEvacuated = 2;
    report.cyclesBroken = 1;
    // Each non-zero count becomes one line with its number, and the text ends with a newline.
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
    // Only a regular file yields a size. A missing path, a folder, or a path running through a
    // file all yield 0 instead of throwing.
    EXPECT_EQ(s_fileSizeOrZero(dir / "f"), 5u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "missing"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "missing" / "x"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "d"), 0u);
    EXPECT_EQ(s_fileSizeOrZero(dir / "f" / "x"), 0u);

    s_ensureDirectory(dir / "d", "no");
    s_ensureDirectory(dir / "new", "no");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_THROW(s_ensureDirectory(dir / "f", "a file is there"), std::runtime_error);

    // Removing a missing file is not an error, while a folder in its place throws.
    s_removeFileOrThrow(dir / "missing", "no");
    EXPECT_THROW(s_removeFileOrThrow(dir / "d", "a folder"), std::runtime_error);
    // A link is removed itself; its target stays.
    fs::create_symlink(dir / "f", dir / "link");
    s_removeFileOrThrow(dir / "link", "no");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "f"));

    // Exclusive copy refuses any existing target, so a second copy to the same name throws.
    s_copyFileExclusive(dir / "f", dir / "copy");
    EXPECT_EQ(s_readTextFile(dir / "copy"), "12345");
    EXPECT_THROW(s_copyFileExclusive(dir / "f", dir / "copy"), std::runtime_error);
    // A copy never writes through a link standing at the target.
    fs::create_symlink(dir / "f", dir / "trap");
    // The target is a link to f; the copy is refused and f keeps its content.
    EXPECT_THROW(s_copyFileExclusive(dir / "copy", dir / "trap"), std::runtime_error);
    EXPECT_EQ(s_readTextFile(dir / "f"), "12345");

    ASSERT_TRUE(s_moveFileWriteThrough(dir / "copy", dir / "new" / "moved"));
    EXPECT_EQ(s_readTextFile(dir / "new" / "moved"), "12345");
    // The source was moved by the previous call, so moving it again returns false instead of
    // throwing.
    EXPECT_FALSE(s_moveFileWriteThrough(dir / "copy", dir / "again"));
}

} // namespace
