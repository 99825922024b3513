// Saving the files of a vault database that cannot be opened before a restore replaces them,
// and the free-space check that decides whether such a copy fits on the disk.
//
// A saved folder is backups/broken/{stamp} (or {stamp}-NNN when that name is taken) holding
// copies of the database, its -wal and its -shm (those that exist) and manifest.json: a UTF-8
// JSON object, four-space indentation, members in alphabetical order:
//   "appName"   string   the application title
//   "createdAt" integer  FILETIME ticks when the manifest was built
//   "files"     array    per copied file, in the order database, -wal, -shm:
//                          {"bytes": size of the copy, "file": file name, "source": full source path}
//   "vaultPath" string   the vault folder
//
// Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

// The answer of the free-space check; the launcher sends these five values to its page.
struct KolvaBrokenDatabaseSpace {
    bool canPreserve = false;
    uint64_t requiredBytes = 0;  // databaseBytes + max(databaseBytes / 10, 256 MiB), saturating
    uint64_t availableBytes = 0; // free bytes available to the user on the vault's volume
    uint64_t databaseBytes = 0;  // sizes of the database, -wal and -shm added up, saturating
    std::string disabledReason;  // empty when canPreserve
};

// Creates a new saved folder under backupsFolder/broken and returns it.
std::filesystem::path s_createBrokenDatabaseFolder(const std::filesystem::path& backupsFolder);
// Copies source (when it is an existing file) into folder and appends its entry to files.
void s_preserveBrokenFile(const std::filesystem::path& source, const std::filesystem::path& folder,
                          nlohmann::json& files);
// Saves the database, its -wal and -shm with a manifest; returns the saved folder. A manifest
// renamed into place whose folder could not be flushed still completes the save: the text of
// that warning goes to flushWarning (when given; cleared otherwise).
std::filesystem::path s_saveBrokenDatabaseFiles(const std::filesystem::path& vaultFolder, const std::string& appName,
                                                const std::filesystem::path& databasePath,
                                                const std::filesystem::path& backupsFolder,
                                                std::string* flushWarning = nullptr);

// Keeps the database a restore is about to replace: copies the database, its -wal and its
// -shm (those that exist) with a manifest as above, byte for byte, into a new folder
// backups/replaced/{stamp}[-NNN].partial, renames it to backups/replaced/{stamp}[-NNN] once
// whole, and returns that folder. A failure removes the unfinished folder and raises
// "復元前のデータベースを保存できませんでした。" with its cause (or the folder's text); the
// caller then replaces nothing; a process stopped on the way leaves the unfinished name, which
// the next tidy-up removes (s_tidyBackupsFolder). Renamed into place, the copy holds even when
// a folder could not be flushed: the warning's text goes to flushWarning as above.
std::filesystem::path s_saveReplacedDatabaseFiles(const std::filesystem::path& vaultFolder, const std::string& appName,
                                                  const std::filesystem::path& databasePath,
                                                  const std::filesystem::path& backupsFolder,
                                                  std::string* flushWarning = nullptr);

// The decision from the two figures (no disk access).
KolvaBrokenDatabaseSpace s_brokenDatabaseSpace(uint64_t databaseBytes, uint64_t availableBytes);
// Free bytes available to the caller on the volume of path (statvfs); raises the system error.
uint64_t s_availableDiskBytes(const std::filesystem::path& path);
// The check for a vault folder (its database, -wal and -shm against the free space).
KolvaBrokenDatabaseSpace s_checkBrokenDatabasePreservation(const std::filesystem::path& vaultFolder,
                                                           const std::string& appTitle);
