// Replacing a vault's database file safely (compaction and restore), repairing a replacement
// that was interrupted, and the online backup copy.
//
// The swap protocol. The new database is first written completely to sorvandel.tmp.db and
// flushed; only then does anything move:
//   1. a stale backups/recovery.db is deleted;
//   2. the database's -wal and -shm and the metrics cache are deleted (the database is closed,
//      so they hold nothing);
//   3. the live database is moved to backups/recovery.db;
//   4. sorvandel.tmp.db is moved to the database's name.
// Every move is a rename flushed to disk. The previous database stays as recovery.db until an
// open has found the new one usable, so a process stopped at any point leaves files from which
// s_recoverPendingSwap, run before every open, rebuilds the old or the new database:
//   tmp only (crash while writing it)  -> tmp deleted, nothing else pending
//   recovery.db, no database           -> recovery.db moved back
//   database and recovery.db           -> the database kept when usable (recovery.db deleted),
//                                         else set aside as broken-{stamp}.db and recovery.db
//                                         moved back
// A database that merely cannot be read now (busy, locked, unreadable) is not broken: the
// recovery raises SQLite's message and moves nothing.
//
// Threads: the caller makes sure no session has the vault open (it holds the vault's folder
// lock and has closed the session); the functions themselves keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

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
    Broken, // not a database, damaged, or without node rows
};
// Probes the file: SQLite's quick_check on it as it lies (its log replayed, nothing checkpointed
// or deleted), then an open as a vault database (which brings its schema up to date) that must
// find node rows. An empty file is broken without asking SQLite, which would delete a log
// beside it. Any other failure (busy, locked, unreadable) is raised with SQLite's message.
KolvaDatabaseState s_probeDatabase(const std::filesystem::path& databasePath);

// Deletes db-wal, then db-shm; a folder at the name or a failed delete raises
// "データベースのWALファイルを削除できませんでした。" / "データベースの共有メモリファイルを削除できませんでした。".
void s_deleteDatabaseSideFiles(const std::filesystem::path& databasePath);
// Deletes metrics.cache and metrics.cache.running beside the database; errors ignored.
void s_deleteMetricsCacheFiles(const std::filesystem::path& databasePath);
// Puts recovery.db back after a failed replacement (only when it exists): a database at the
// name is deleted first ("復元に失敗したデータベースを削除できませんでした。" when that fails);
// the move back is not checked (a failure leaves recovery.db for the next open).
void s_restoreAfterFailedSwap(const std::filesystem::path& databasePath, const std::filesystem::path& recoveryPath);
// What the repair before an open did that the user should hear of.
struct KolvaOpenRepairs {
    // The database a swap had put in place, set aside as broken because it did not prove
    // usable (the previous one came back); empty when nothing was set aside.
    std::filesystem::path setAsideDatabase;
    // The backup list was rebuilt (s_tidyBackupsFolder's notice), or empty.
    std::string backupsNotice;
};
// Resolves a swap left half done (table above) and tidies the backups folder
// (s_tidyBackupsFolder); run before every open, under the vault's lock.
KolvaOpenRepairs s_recoverPendingSwap(const std::filesystem::path& vaultFolder, const std::string& appTitle);

// Runs the swap: produce writes the new database to the temporary path it is given (which
// does not exist when it is called); then steps 1 to 4. A failure of produce leaves the live
// database untouched (the partial temporary file is deleted); a failed final move puts
// recovery.db back and raises swapFailedText. A system or SQLite message on the way is never
// shown alone: it becomes "<swapFailedText>\n\n原因：<cause in Japanese>".
void s_swapInDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                      const std::function<void(const std::filesystem::path& temporaryPath)>& produce,
                      const char* swapFailedText);
// Compaction: "vacuum into" of the (closed) vault database, swapped in; a failed copy raises
// "データベースを圧縮できませんでした。\n\n原因：<cause in Japanese>".
void s_compactVaultDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle);
// A restore refused before anything was moved or copied: its source is no whole backup. The
// text names the backup and says why.
class KolvaRestoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Restore: tidies the backups folder, then checks that the backup is whole as SQLite judges it
// (KolvaVaultCopyCheck::judgeCopy) and raises KolvaRestoreRefused otherwise, with nothing moved;
// then runs beforeSwap (saving the database about to be replaced), then a copy of the backup
// file, swapped in; a failed copy raises copyFailedText with its cause in Japanese. Returns the
// tidy-up's notice (the backup list was rebuilt), else empty; a failure carries it at its end.
std::string s_restoreVaultDatabase(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                                   const std::filesystem::path& backupFile, const char* copyFailedText,
                                   const std::function<void()>& beforeSwap = {});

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
