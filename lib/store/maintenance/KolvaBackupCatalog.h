// The backup catalogue of a vault (backups/backup.json): listing, appending and deleting
// entries, and the checks every backup name from outside must pass.
//
// backup.json: UTF-8 JSON (a leading byte-order mark is skipped when read, none is written),
// written whole and atomically with four-space indentation; the top level is an array, oldest
// first, one object per backup with its members in alphabetical order:
//   "comment"   string   the comment typed when the backup was started (may be empty)
//   "createdAt" integer  FILETIME ticks (100 ns since 1601-01-01 UTC) when the entry was written
//   "dbFile"    string   the backup's file name alone, "backup-{stamp}.db"
// A sound catalogue is a list whose every element is an object with a numeric "createdAt" (in
// the 64-bit range) and a string "dbFile" (a missing or non-string comment reads as empty). One
// that does not read so (not JSON, nested deeper than any JSON the program reads, cut short, NUL
// bytes, not a list, an entry of the wrong shape, a link at its name) is damaged: it is never
// written over, read through nor taken to list nothing. The next operation that holds the
// vault's lock keeps it as backup.json.bad (its bytes, or the link itself) and rebuilds it from
// the folder, with the time and comment of its entry where one still reads, and tells the user
// once; until then a listing shows every backup file in the folder.
//
// Which backups a rebuild lists: SQLite judges each (KolvaVaultCopyCheck::judgeCopy), and only
// one it finds damaged or no vault, or that is not the whole backup by itself (a link, a log or
// a hot journal beside it), is left out. One that cannot be read now (I/O, permission, busy, a
// path refused) keeps its entry and its comment. A listing never opens a backup; a restore
// judges the one chosen. A backups folder reached through a link is followed like any folder
// above it; a link at the catalogue's or a backup's own name never is.
//
// A delete removes the entry and the file together: the file first takes the name
// "<name>.deleting", then the catalogue is written without its entry, then the file goes. A
// catalogue that cannot be written puts the file back; a delete cut off half way is finished by
// the next tidy-up, and a listing meanwhile shows no entry for it.
//
// Who writes: only operations that hold the vault's folder lock (the open before its session,
// a backup and a delete with the session open, a restore's worker), so no other process ever
// writes the folder at the same time; within the process the maintenance slot and the UI thread
// keep them apart. A listing never writes: the launcher lists vaults that no lock of this
// process covers (another process may hold one), and the sidebar lists while a job may write.
//
// Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct KolvaBackupEntry {
    int64_t createdAt = 0;
    std::string dbFile;
    std::string comment;
};

// Parses a whole file's bytes (a leading UTF-8 byte-order mark skipped) with the program's bound
// on nesting (s_parseJsonText); a parse error propagates as the JSON library's exception.
nlohmann::json s_parseJsonFile(const std::vector<uint8_t>& bytes);
// The JSON dumped with four-space indentation, as bytes.
std::vector<uint8_t> s_jsonToFileBytes(const nlohmann::json& json);

// The vault's backups in the catalogue's order, leaving out those whose delete is under way;
// empty when there is no catalogue. Opens no backup, so it may run on the window's thread. A
// damaged catalogue fails nothing: the list is every backup file in the folder (by name, time
// and comment where its entry still reads), in time order. A catalogue that cannot be read at
// all (no permission, a folder at its name) raises the file layer's failure.
std::vector<KolvaBackupEntry> s_listBackups(const std::filesystem::path& vaultFolder, const std::string& appTitle);
// Appends one entry to the catalogue at indexPath (a missing or empty file counts as an empty
// list) and writes it back whole through an atomic replace; "backup.json の形式が不正です。" when
// the catalogue is damaged (the tidy-up rebuilds it first). A failure up to the rename throws
// "backup.json を書き込めませんでした。" with its cause and leaves the old catalogue. Once the new
// catalogue is in place the entry holds: the answer is then 0, or the errno value of the folder
// flush after the rename that failed (the entry is listed but may not survive a power loss).
int s_appendBackupCatalogEntry(const std::filesystem::path& indexPath, const KolvaBackupEntry& entry);
// The same for several entries at once, in their order.
int s_appendBackupCatalogEntries(const std::filesystem::path& indexPath, const std::vector<KolvaBackupEntry>& entries);
// Drops every catalogue entry of dbFile and deletes the file with its -wal and -shm, both or
// neither (above). Names are checked first (s_checkBackupFileName with the delete's recovery
// text). With a damaged catalogue the file alone goes (the list shown was the folder's) and the
// catalogue is left for the tidy-up to rebuild. Returns a warning for the user when the
// catalogue's folder could not be flushed after the delete, else empty.
std::string s_deleteBackup(const std::filesystem::path& vaultFolder, const std::string& appTitle,
                           const std::string& dbFile);

// Refuses a backup name from outside: "バックアップDBファイル名が不正です。" unless it is a
// plain name of a backup the program makes; recoveryText for "recovery.db" in any letter case.
void s_checkBackupFileName(const std::string& dbFile, const char* recoveryText);
// The backup file a restore may read: the name checked as above (with the restore's recovery
// text), "指定されたバックアップDBが見つかりません。" when the file is missing, and
// "バックアップDBファイル名が不正です。" when it does not lie in the backups folder once links
// are resolved.
std::filesystem::path s_resolveBackupSource(const std::filesystem::path& backupsFolder, const std::string& dbFile);

// Run under the vault's lock by the next backup, restore and open, so that the backups folder
// holds what it shows: removes what an interrupted backup or restore left unfinished, known by
// its own unfinished name alone (s_isUnfinishedBackupName, s_isUnfinishedStampedFolderName);
// finishes a delete cut off half way; sets a damaged catalogue aside as backup.json.bad and
// rebuilds it (above); and lists again every backup a sound catalogue lacks (a missing or
// emptied catalogue, a copy put back by hand) that SQLite does not leave out, with the time its
// name gives and no comment, the catalogue then in time order. A complete backup is never
// removed, listed or not; the damaged bytes are never lost (an earlier backup.json.bad with
// other bytes is kept and the new one takes the next free name, backup.json.bad.2, ...).
// Writes a debug line for each change; never throws. Returns the user's notice (Japanese) when
// the catalogue was rebuilt, naming where its damaged bytes are, or when it could not be
// rebuilt, naming the cause; else empty.
std::string s_tidyBackupsFolder(const std::filesystem::path& vaultFolder, const std::string& appTitle) noexcept;
