// The files the vault lifecycle (open, close, compaction, backup, restore) keeps in a vault's
// data folder, and the small path, file, time-stamp and text helpers those operations share.
//
// Layout, with {vault} the folder the user chose and N the application title ("Sorvandel"):
//   {vault}/.N                       the data folder
//   {vault}/.N/N.db                  the vault database, with N.db-wal and N.db-shm beside it
//   {vault}/.N/sorvandel.tmp.db      target of a compaction or a restore copy; any leftover is
//                                    deleted (with its -wal and -shm) by the next open
//   {vault}/.N/metrics.cache(.running)  the metrics cache, dropped before the database is replaced
//   {vault}/.N/backups               the backups folder
//   backups/backup.json              the backup catalogue (KolvaBackupCatalog.h)
//   backups/backup-{stamp}.db        one online backup
//   backups/recovery.db              the previous database while a swap is under way
//   backups/broken-{stamp}.db        a database set aside by the open (with its -wal, -shm)
//   backups/broken/{stamp}[-NNN]/    a saved copy of a broken database with manifest.json
//   backups/replaced/{stamp}[-NNN]/  the database a restore of the open vault replaced, with
//                                    manifest.json
// {stamp} is the UTC time "YYYYMMDD-hhmmss-mmm".
//
// Stateless; every function may be called from any thread.
#pragma once

#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaIntegrityReport.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The product's text for a vault whose database is not one of ours or is damaged.
inline constexpr const char* kVaultDatabaseBrokenText =
    "データベースファイルが破損しているか、Sorvandelの保管庫ではありません。";
// The text for a vault folder the program may not write.
inline constexpr const char* kVaultNoWritePermissionText = "保管庫のフォルダーに書き込む権限がありません。";
// The head of an open that failed for a cause told after it.
inline constexpr const char* kVaultOpenFailedText = "保管庫を開けませんでした。";
// The text shown for an open that failed without a message of its own.
inline constexpr const char* kVaultDatabaseInvalidText = "データベースが正しくありません。";

// Paths of the layout above; they only compose, nothing touches the disk.
std::filesystem::path s_vaultDataFolder(const std::filesystem::path& vaultFolder, const std::string& appTitle);
std::filesystem::path s_vaultDatabasePath(const std::filesystem::path& vaultFolder, const std::string& appTitle);
std::filesystem::path s_vaultBackupsFolder(const std::filesystem::path& vaultFolder, const std::string& appTitle);
std::filesystem::path s_backupIndexPath(const std::filesystem::path& vaultFolder, const std::string& appTitle);
std::filesystem::path s_vacuumTempDatabasePath(const std::filesystem::path& vaultFolder, const std::string& appTitle);
std::filesystem::path s_recoveryDatabasePath(const std::filesystem::path& vaultFolder, const std::string& appTitle);

// "YYYYMMDD-hhmmss-mmm" of the given time (UTC), or of now.
std::string s_utcTimestampTextAt(const timespec& time);
std::string s_utcTimestampText();
// "backup-{stamp}.db" and "broken-{stamp}.db" of now.
std::string s_newBackupFileName();
std::string s_newBrokenDatabaseFileName();

// Refuses a name for a new vault folder with the user's text of its first fault: empty, "." or
// "..", a '/', a NUL, or more than 255 bytes of UTF-8 (the longest name a Linux file system
// keeps; about 85 kanji). Looks at nothing on disk.
void s_checkVaultName(std::string_view name);
// Creates the folder of a new vault (its name already checked) inside an existing folder. An
// existing folder of that name is taken as it is: it may hold a vault already. A refusal names
// its cause (no such parent folder, the parent is no folder, no permission to write, a file of
// that name, a path too long) and leaves everything as it was.
void s_createVaultFolder(const std::filesystem::path& vaultFolder);
// Checks that an existing vault folder can be opened, creating nothing: the folder is there, is
// a folder, and the program may write its data folder and database. Each cause has its own text;
// a missing folder is never created here, so a moved vault is reported, not replaced by an
// empty one.
void s_checkVaultFolderForOpen(const std::filesystem::path& vaultFolder, const std::string& appTitle);

// True when the name is not empty and holds none of '\\', '/' and ':'.
bool s_isPlainFileName(std::string_view name);
// True when the name is exactly "backup-" 8 digits "-" 6 digits "-" 3 digits ".db": the only
// names a backup made by the program can have.
bool s_isBackupFileName(std::string_view name);

// What a copy is named while it is being made: a backup is written as "<final name>.partial"
// (SQLite may add -journal, -wal or -shm to it) and a kept database as the folder
// "replaced/<stamp>[-NNN].partial", each renamed to its final name only once it is whole and
// flushed. Only such names prove a copy unfinished; nothing else is ever removed as half made.
inline constexpr const char* kUnfinishedSuffix = ".partial";
// A backup's unfinished name, or one of its side files.
bool s_isUnfinishedBackupName(std::string_view name);
// A kept database's unfinished folder name.
bool s_isUnfinishedStampedFolderName(std::string_view name);
// The time a backup's name gives (its UTC stamp) as FILETIME ticks; nothing for a name that is
// no backup name or whose stamp is no real date and time.
std::optional<int64_t> s_backupFileNameTime(std::string_view name);
// ASCII-only case-insensitive equality and containment.
bool s_equalsIgnoreCase(std::string_view a, std::string_view b);
bool s_containsIgnoreCase(std::string_view text, std::string_view part);

// Size of a regular file; 0 when it or a folder on the way is missing, or it is a folder.
// Other failures raise the system error.
uint64_t s_fileSizeOrZero(const std::filesystem::path& path);
// {db, db + "-wal", db + "-shm"}.
std::array<std::filesystem::path, 3> s_databaseFileSet(const std::filesystem::path& databasePath);
// Makes sure the folder exists (an existing folder is fine); anything else raises message.
void s_ensureDirectory(const std::filesystem::path& folder, const char* message);
// Removes the file (a symlink itself, never its target) when it exists; a folder at the name or
// a failed removal raises message. A missing file is fine.
void s_removeFileOrThrow(const std::filesystem::path& path, const char* message);
// Removes the file when it exists; errors ignored.
void s_removeFileQuietly(const std::filesystem::path& path) noexcept;
// Renames from over to (replacing it) and flushes the renamed file and both folders to disk, so
// the move survives a power loss. False (errno kept) when the rename fails. Across file systems
// (a backups folder that is a link to another disk) a regular file is moved by a copy: written
// and flushed as "<to>.moving" in to's folder, renamed over to, then from is removed; a
// process stopped on the way leaves from whole (and perhaps to as a second whole copy, or the
// unfinished "<to>.moving", which s_removeUnfinishedMoves takes away).
bool s_moveFileWriteThrough(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// The suffix of a move's unfinished copy across file systems.
inline constexpr const char* kUnfinishedMoveSuffix = ".moving";
// Removes the unfinished copies of moves into folder whose names begin with prefix (regular
// files "<prefix…>.moving"; links are never followed); errors ignored.
void s_removeUnfinishedMoves(const std::filesystem::path& folder, std::string_view prefix) noexcept;
// Copies a regular file to a new file (created exclusively, never through a symlink) and
// flushes it; raises the system error, leaving no partial target behind.
void s_copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a file's data to disk; raises the system error.
void s_syncFile(const std::filesystem::path& path);

// The user's text for a vault that could not be opened: the broken-vault text for SQLite's
// "file is not a database" or "database disk image is malformed", the invalid-database text for
// an empty message, the program's own Japanese text as it is (s_isOwnFailure); anything else
// (SQLite's English, the store's "commit failed" with its cause, a failed system call, a
// std::filesystem failure) is kVaultOpenFailedText with the cause in Japanese (s_failureCause),
// or the broken-vault text when that cause is a damaged database.
std::string s_mapOpenError(const std::exception& error);

// The text shown when an inspection has finished: a plain notice when nothing was found, else
// the repaired header and one line "- <label>: <count>" per non-zero counter.
std::string s_formatInspectionReport(const KolvaIntegrityReport& report);
