// Saved copies of a broken vault database and the free-space check for them.
#include "store/maintenance/KolvaBrokenDatabase.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaTime.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

// The least margin added to the database size for a saved copy; below 2560 MiB of database the
// tenth is smaller, so e.g. a 100 MiB database needs 100 + 256 MiB free.
constexpr uint64_t kLeastMargin = 268435456; // 256 MiB
// Names tried per stamp: n = 0 gives the bare {stamp}, n = 1 to 999 give {stamp}-001 to
// {stamp}-999.
constexpr int kFolderNameAttempts = 1000;

// Clamps to the largest uint64_t instead of wrapping: a > max - b catches every overflowing pair,
// so a required size can never wrap to a small number that seems to fit.
uint64_t s_saturatingAdd(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

} // namespace

namespace {

// A new folder backupsFolder/<kind>/{stamp}[-NNN]{suffix}, whose name without the suffix is
// free too; the texts name what failed.
fs::path s_createStampedFolder(const fs::path& backupsFolder, const char* kind, const char* createFailed,
                               const char* nameFailed, const char* suffix = "")
{
    // Both levels are ensured first, so the mkdir in the loop creates only the stamped folder
    // itself.
    s_ensureDirectory(backupsFolder, "バックアップフォルダーを作成できませんでした。");
    const fs::path kindFolder = backupsFolder / kind;
    s_ensureDirectory(kindFolder, createFailed);
    // One stamp for all attempts: a taken name is resolved by the -NNN number, not by reading the
    // clock again.
    const std::string stamp = s_utcTimestampText();
    for (int n = 0; n < kFolderNameAttempts; ++n) {
        std::string name = stamp;
        if (n > 0) {
            // n stays below 1000, so "-%03d" needs at most four characters plus the terminator and
            // is never cut short; n = 7 gives "-007".
            char number[8];
            std::snprintf(number, sizeof number, "-%03d", n);
            name += number;
        }
        struct stat st {};
        // With a suffix the bare name must be free too, because the folder is later renamed to it;
        // lstat counts a link or file at that name as taken.
        if (*suffix && ::lstat((kindFolder / name).c_str(), &st) == 0)
            continue;
        const fs::path folder = kindFolder / (name + suffix);
        // mkdir is what claims the name: EEXIST moves on to the next number, while any other errno
        // ends the search with createFailed.
        if (::mkdir(folder.c_str(), 0777) == 0)
            return folder;
        if (errno != EEXIST)
            s_throwRuntimeError(createFailed);
    }
    // Reached only when all 1000 names were taken.
    s_throwRuntimeError(nameFailed);
}

// Copies the database, its -wal and its -shm (those that exist) into folder with manifest.json.
std::string s_saveDatabaseFilesInto(const fs::path& folder, const fs::path& vaultFolder, const std::string& appName,
                                    const fs::path& databasePath, const char* copyFailed, const char* nothingFound)
{
    nlohmann::json files = nlohmann::json::array();
    // A file that is missing or a directory at its name is skipped; stat follows links, so a
    // linked file's contents are copied.
    for (const fs::path& source : s_databaseFileSet(databasePath)) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        const fs::path target = folder / source.filename();
        try {
            s_copyFileExclusive(source, target);
        } catch (const std::exception& e) {
            // The copy's cause is attached to copyFailed rather than dropped.
            s_throwRuntimeError(s_failureWithCause(copyFailed, e));
        }
        // "bytes" is the size of the copy in the folder, not of the source.
        files.push_back({{"source", source.string()}, {"file", source.filename().string()},
                         {"bytes", s_fileSizeOrZero(target)}});
    }
    // Finding no file is a failure, not a folder with an empty manifest.
    if (files.empty())
        s_throwRuntimeError(nothingFound);
    const nlohmann::json manifest = {
        {"createdAt", s_fileTimeNow()},
        {"vaultPath", vaultFolder.string()},
        {"appName", appName},
        {"files", files},
    };
    // The manifest comes last: once it is renamed into place the folder is complete.
    return KolvaFile::writeAllSaved(folder / "manifest.json", s_jsonToFileBytes(manifest));
}

// A null out means the caller does not want the warning.
void s_setWarning(std::string* out, std::string text)
{
    if (out)
        *out = std::move(text);
}

} // namespace

fs::path s_createBrokenDatabaseFolder(const fs::path& backupsFolder)
{
    return s_createStampedFolder(backupsFolder, "broken", "破損DB保存フォルダーを作成できませんでした。",
                                 "破損DB保存フォルダー名を決定できませんでした。");
}

fs::path s_saveReplacedDatabaseFiles(const fs::path& vaultFolder, const std::string& appName, const fs::path& databasePath,
                                     const fs::path& backupsFolder, std::string* flushWarning)
{
    // Cleared first, so a throw leaves the caller with no stale text.
    s_setWarning(flushWarning, {});
    constexpr const char* kSaveFailed = "復元前のデータベースを保存できませんでした。";
    // Made under its unfinished name and renamed once whole: a process stopped on the way
    // leaves a folder the next tidy-up knows by its name alone.
    const fs::path unfinished = s_createStampedFolder(backupsFolder, "replaced",
                                                      "復元前のデータベースの保存フォルダーを作成できませんでした。",
                                                      "復元前のデータベースの保存フォルダー名を決定できませんでした。",
                                                      kUnfinishedSuffix);
    fs::path folder = unfinished;
    // Drops the suffix: {stamp}-001 plus the suffix becomes {stamp}-001, the bare name
    // s_createStampedFolder found free.
    folder.replace_extension();
    try {
        std::string warning = s_saveDatabaseFilesInto(unfinished, vaultFolder, appName, databasePath, kSaveFailed,
                                                      "復元前のデータベースが見つかりません。");
        // A name taken since that check makes the save fail instead of being replaced.
        if (const int error = KolvaFile::renameNoReplace(unfinished, folder); error != 0)
            s_throwRuntimeError(s_withCause(kSaveFailed, s_errnoCauseText(error)));
        // Renamed, the copy is whole and kept; only a power loss could still undo the name.
        if (const int error = KolvaFile::syncFolder(folder.parent_path(), KolvaSyncPolicy::Strict);
            error != 0 && warning.empty())
            warning = KolvaFile::SavedButNotFlushed(error).what();
        s_setWarning(flushWarning, std::move(warning));
    } catch (...) {
        // Nothing half saved stays behind: the restore stops before anything is replaced.
        std::error_code ignored;
        // After a successful rename the unfinished name no longer exists, so this can only remove
        // a copy that was never completed.
        fs::remove_all(unfinished, ignored);
        throw;
    }
    return folder;
}

// A missing source or a directory is skipped silently; a copy failure loses its cause and raises
// the fixed text.
void s_preserveBrokenFile(const fs::path& source, const fs::path& folder, nlohmann::json& files)
{
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return;
    const fs::path target = folder / source.filename();
    try {
        s_copyFileExclusive(source, target);
    } catch (const std::exception&) {
        s_throwRuntimeError("破損DBファイルを保存できませんでした。");
    }
    files.push_back({{"source", source.string()}, {"file", source.filename().string()},
                     {"bytes", s_fileSizeOrZero(target)}});
}

fs::path s_saveBrokenDatabaseFiles(const fs::path& vaultFolder, const std::string& appName, const fs::path& databasePath,
                                   const fs::path& backupsFolder, std::string* flushWarning)
{
    s_setWarning(flushWarning, {});
    // Made directly under its final name, with no unfinished suffix and no rename step.
    const fs::path folder = s_createBrokenDatabaseFolder(backupsFolder);
    nlohmann::json files = nlohmann::json::array();
    for (const fs::path& file : s_databaseFileSet(databasePath))
        s_preserveBrokenFile(file, folder, files);
    if (files.empty())
        s_throwRuntimeError("保存対象の破損DBファイルが見つかりません。");
    const nlohmann::json manifest = {
        {"createdAt", s_fileTimeNow()},
        {"vaultPath", vaultFolder.string()},
        {"appName", appName},
        {"files", files},
    };
    // The manifest is written after every copy; its flush warning, or empty, goes to the caller.
    s_setWarning(flushWarning, KolvaFile::writeAllSaved(folder / "manifest.json", s_jsonToFileBytes(manifest)));
    return folder;
}

KolvaBrokenDatabaseSpace s_brokenDatabaseSpace(uint64_t databaseBytes, uint64_t availableBytes)
{
    KolvaBrokenDatabaseSpace space;
    space.databaseBytes = databaseBytes;
    space.availableBytes = availableBytes;
    // A 5 GiB database gives a 512 MiB tenth, so 5.5 GiB; a 1 GiB one gives 1 GiB + 256 MiB; zero
    // still yields 256 MiB.
    space.requiredBytes = s_saturatingAdd(databaseBytes, std::max(databaseBytes / 10, kLeastMargin));
    // Checked before the space test, so no files found is reported even on a full disk.
    if (databaseBytes == 0) {
        space.disabledReason = "保存対象のDBファイルが見つかりません。";
        return space;
    }
    // Equal to the requirement counts as enough.
    if (availableBytes >= space.requiredBytes) {
        space.canPreserve = true;
        return space;
    }
    space.disabledReason = "空き容量が不足しているため、破損DBファイルを保存できません。";
    return space;
}

uint64_t s_availableDiskBytes(const fs::path& path)
{
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        s_throwErrnoWin32Failure(errno, __FILE__, __LINE__);
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
    const uint64_t blocks = vfs.f_bavail;
    const uint64_t size = vfs.f_frsize;
    // The product is clamped like the saturating sum; a zero fragment size gives 0.
    if (size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size)
        return std::numeric_limits<uint64_t>::max();
    return blocks * size;
}

KolvaBrokenDatabaseSpace s_checkBrokenDatabasePreservation(const fs::path& vaultFolder, const std::string& appTitle)
{
    uint64_t databaseBytes = 0;
    // The database, -wal and -shm sizes are added with saturation, so the sum never wraps.
    for (const fs::path& file : s_databaseFileSet(s_vaultDatabasePath(vaultFolder, appTitle)))
        databaseBytes = s_saturatingAdd(databaseBytes, s_fileSizeOrZero(file));
    // Free space is measured on the vault folder's volume.
    return s_brokenDatabaseSpace(databaseBytes, s_availableDiskBytes(vaultFolder));
}
