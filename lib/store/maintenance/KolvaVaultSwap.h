// Replacing a vault's database file safely (compaction and restore), repairing a replacement
// that was interrupted, and the online backup copy.
//
// The swap protocol. A swap left pending by an earlier one is settled first
// (s_settlePendingSwap). The new database is then written completely to sorvandel.tmp.db and
// flushed; only then does anything move:
//   1. (a recovery.db there now is never deleted: the swap stops);
//   2. the database's -wal and -shm and the metrics cache are deleted (the database is closed,
//      so they hold nothing);
//   3. the live database is moved to backups/recovery.db;
//   4. sorvandel.tmp.db is moved to the database's name.
// Every move is a rename flushed to disk. The previous database stays as recovery.db until a
// session has opened the new one, so a process stopped at any point leaves files from which the
// repair before every open (s_repairBeforeOpen) rebuilds the old or the new database:
//   tmp only (crash while writing it)  -> tmp deleted, nothing else pending
//   recovery.db, no database           -> recovery.db moved back
//   database and recovery.db           -> the database kept when the probe finds it usable and
//                                         the session then opens it (recovery.db deleted), else
//                                         set aside as broken-{stamp}.db and recovery.db moved
//                                         back
// A database that someone else holds (busy, locked) is not broken: the repair raises SQLite's
// message and moves nothing.
//
// Every move between the data folder and the backups folder works when the backups folder is a
// link to another disk (s_moveFileWriteThrough), and every SQLite open of a file in it follows
// the links above the file and refuses one at the file itself.
//
// Threads: the caller makes sure no session has the vault open (it holds the vault's folder
// lock and has closed the session); the functions themselves keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

// Points between the steps of a swap, for tests that stop the process there.
enum class KolvaSwapStep {
    CopyWritten,      // the new database is complete in sorvandel.tmp.db
    RecoveryRemoved,  // step 1 done
    SideFilesRemoved, // step 2 done
    LiveMovedAside,   // step 3 done
    NewInPlace,       // step 4 done
};
using KolvaSwapStepHook = void (*)(KolvaSwapStep step);
// Test hook called at each point above; null (the default) calls nothing.
void s_setSwapStepHookForTesting(KolvaSwapStepHook hook);
// Points of the online backup, for the same kind of test.
enum class KolvaBackupStep {
    Copying,     // the unfinished copy exists, its pages are about to be copied
    CopyWritten, // the unfinished copy is whole and flushed, not yet renamed
};
using KolvaBackupStepHook = void (*)(KolvaBackupStep step);
void s_setBackupStepHookForTesting(KolvaBackupStepHook hook);

// What the open's probe found in a database file.
enum class KolvaDatabaseState {
    Usable, // opens as a vault database and holds node rows
    Broken, // does not open as a vault database (not a database, damaged, a schema this
            // program cannot read, unreadable), or holds no node rows
};
// A database file a swap put in place and flushed, copied from a source judged whole (a
// restore) or written by SQLite itself (a compaction), known by its device, inode, size and
// change time: the open right after the swap need not judge the same bytes again. Any change
// of the file (another size, another time, another file at the name) and it is judged again.
struct KolvaTrustedCopy {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    // The file at path now, when it is a regular file (links not followed).
    static std::optional<KolvaTrustedCopy> of(const std::filesystem::path& path);
    bool matches(const std::filesystem::path& path) const;
};
// Probes the file: SQLite's quick_check on it as it lies (its log replayed, nothing checkpointed
// or deleted; skipped for the trusted copy, when given and still the file at the name), then an
// open as a vault database (which brings its schema up to date) that must find node rows. An
// empty file is broken without asking SQLite, which would delete a log beside it. Only a busy
// or locked database raises (SQLite's message), and moves nothing: that says nothing of the
// file; every other failure makes it broken.
KolvaDatabaseState s_probeDatabase(const std::filesystem::path& databasePath, const KolvaTrustedCopy* trusted = nullptr);
// Whether an open's failure says only that someone else holds the database now (busy, locked,
// another session): never a reason to move it.
bool s_isBusyFailure(std::string_view message);

// Deletes db-wal, then db-shm; a folder at the name or a failed delete raises
// "データベースのWALファイルを削除できませんでした。" / "データベースの共有メモリファイルを削除できませんでした。".
void s_deleteDatabaseSideFiles(const std::filesystem::path& databasePath);
// Deletes metrics.cache and metrics.cache.running beside the database; errors ignored.
void s_deleteMetricsCacheFiles(const std::filesystem::path& databasePath);
// Puts recovery.db back after a failed replacement (only when it exists): a database at the
// name is deleted first ("復元に失敗したデータベースを削除できませんでした。" when that fails);
// the move back is not checked (a failure leaves recovery.db for the next open).
void s_restoreAfterFailedSwap(const std::filesystem::path& databasePath, const std::filesystem::path& recoveryPath);
// What the repair before an open did that the user should hear of. Filled in as the repair
// goes, so that a repair or an open that fails later still carries it.
struct KolvaOpenRepairs {
    // The database a swap had put in place, set aside as broken because it did not prove
    // usable (the previous one came back); empty when nothing was set aside.
    std::filesystem::path setAsideDatabase;
    // The backup list was rebuilt (s_tidyBackupsFolder's notice), or empty.
    std::string backupsNotice;
    // recovery.db still waits: the database a swap put in place passed the probe and proves
    // itself only by the session's open (s_keepSwappedInDatabase once it opened,
    // s_putBackReplacedDatabase when it did not).
    bool swapPending = false;
};
// The repair before an open, under the vault's lock: tidies the backups folder
// (s_tidyBackupsFolder), removes what an interrupted compaction or move left, and settles a swap
// left half done (table above) as far as the files can tell: recovery.db alone comes back; a
// database in place that the probe finds broken goes aside as broken-{stamp}.db and recovery.db
// comes back; one that passes the probe leaves recovery.db waiting (repairs.swapPending). A
// failure raises its text; repairs holds what was done up to it.
void s_repairBeforeOpen(const std::filesystem::path& vaultFolder, const std::string& appTitle, KolvaOpenRepairs& repairs,
                        const KolvaTrustedCopy* trusted = nullptr);
// The database a swap put in place has opened: the previous one (recovery.db) goes.
void s_keepSwappedInDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle);
// The database a swap put in place did not open: it goes aside as backups/broken-{stamp}.db with
// its -wal and -shm, the metrics cache goes, and recovery.db comes back. Returns the name it
// was set aside under; raises "既存の破損DB退避ファイルを削除できませんでした。",
// "破損したデータベースを退避できませんでした。" or "復元退避ファイルを戻せませんでした。".
std::filesystem::path s_putBackReplacedDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle);
// The whole repair for a caller that opens no session: s_repairBeforeOpen, and a database that
// passed the probe is kept (recovery.db deleted).
KolvaOpenRepairs s_recoverPendingSwap(const std::filesystem::path& vaultFolder, const std::string& appTitle);

// What a swap about to start knows of the database in place.
enum class KolvaLiveDatabase {
    // Nothing says it opened since the last swap put it there (the launcher's restore of a vault
    // that failed to open): a recovery.db still there holds the last database that did.
    Unproven,
    // A session had it open until now (compaction, the open vault's restore): a recovery.db
    // still there is one whose removal after that open failed.
    Opened,
};
// Settles a swap left pending (recovery.db there) before a new one: never by deleting
// recovery.db while the database in place is unproven. Unproven: that database goes aside as
// broken-{stamp}.db and recovery.db comes back (s_putBackReplacedDatabase), and the name it went
// aside under is returned. Opened: recovery.db is removed ("既存の復元退避ファイルを削除できま
// せんでした。" when it cannot be). recovery.db alone comes back in either case. Empty when
// nothing was set aside.
std::filesystem::path s_settlePendingSwap(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                                          KolvaLiveDatabase live);

// Runs the swap: a pending one is settled first (s_settlePendingSwap with live); produce writes
// the new database to the temporary path it is given (which does not exist when it is called);
// then steps 1 to 4 (a recovery.db that appeared since the settling is never deleted: it
// raises "既存の復元退避ファイルを削除できませんでした。"). A failure of produce leaves the live
// database untouched (the partial temporary file is deleted); a failed final move puts
// recovery.db back and raises swapFailedText. A system or SQLite message on the way is never
// shown alone: it becomes "<swapFailedText>\n\n原因：<cause in Japanese>". swappedIn (when
// given) gets the file put in place, for the open after it.
void s_swapInDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                      const std::function<void(const std::filesystem::path& temporaryPath)>& produce,
                      const char* swapFailedText, KolvaLiveDatabase live = KolvaLiveDatabase::Unproven,
                      std::optional<KolvaTrustedCopy>* swappedIn = nullptr);
// Compaction: "vacuum into" of the (closed) vault database, swapped in (the database was open
// until now); a failed copy raises "データベースを圧縮できませんでした。\n\n原因：<cause in
// Japanese>".
void s_compactVaultDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                            std::optional<KolvaTrustedCopy>* swappedIn = nullptr);
// A restore refused before anything was moved or copied: its source is no whole backup. The
// text names the backup and says why.
class KolvaRestoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Restore: tidies the backups folder, then checks that the backup is whole, that is, this
// program can open it (KolvaVaultCopyCheck::judgeCopy), and raises KolvaRestoreRefused
// otherwise, with nothing moved; then settles a swap left pending (s_settlePendingSwap with
// live) — a database that brings back is the last one that opened, and is kept like a replaced
// one (s_saveReplacedDatabaseFiles) before anything replaces it —; then runs beforeSwap (saving
// the database about to be replaced), then a copy of the backup file, swapped in; a failed copy
// raises copyFailedText with its cause in Japanese. Returns the notices the user must read (the
// backup list was rebuilt; a pending swap was settled, and where its files are), else empty;
// a failure carries them at its end. swappedIn as for s_swapInDatabase.
std::string s_restoreVaultDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                                   const std::filesystem::path& backupFile, const char* copyFailedText,
                                   const std::function<void()>& beforeSwap = {},
                                   KolvaLiveDatabase live = KolvaLiveDatabase::Unproven,
                                   std::optional<KolvaTrustedCopy>* swappedIn = nullptr);

// The online backup: copies the committed content of the live database, through a read-only
// connection of its own, with SQLite's backup interface into backups/backup-{stamp}.db.partial,
// flushes it, renames it to backups/backup-{stamp}.db, then appends {createdAt, dbFile,
// comment} to backup.json. Returns the backup's file name. Any failure up to the catalogue's
// rename (the copy, the rename, the catalogue's read, write or flush) takes back what this
// backup made, leaving neither a file nor an entry, and raises
// "データベースのバックアップに失敗しました。\n\n原因：<cause in Japanese>". When only the
// folder flush after the catalogue's rename fails, the backup holds and notice (when given)
// says so; when the tidy-up before the copy rebuilt the backup list, notice says that too (a
// failure carries it at its end); it is cleared otherwise. The vault may stay open and in use
// meanwhile.
std::string s_backupVaultDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                                  const std::string& comment, std::string* notice = nullptr);
