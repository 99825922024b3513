// backup.json: listing, appending and deleting entries over whole-file reads and atomic writes.
#include "store/maintenance/KolvaBackupCatalog.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogNotArray = "backup.json の形式が不正です。";
constexpr const char* kCatalogBadEntry = "backup.json のバックアップ項目が不正です。";
constexpr const char* kBadBackupName = "バックアップDBファイル名が不正です。";

bool s_exists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

nlohmann::json s_readCatalogArray(const fs::path& indexPath)
{
    nlohmann::json catalog = s_parseJsonFile(KolvaFile::readAll(indexPath));
    if (!catalog.is_array())
        s_throwRuntimeError(kCatalogNotArray);
    return catalog;
}

void s_writeCatalog(const fs::path& indexPath, const nlohmann::json& catalog)
{
    const std::vector<uint8_t> bytes = s_jsonToFileBytes(catalog);
    // Renamed into place, the new catalogue holds; an unflushed folder is only logged.
    KolvaFile::writeAllSaved(indexPath, bytes);
}

bool s_isRealFolder(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool s_isRealFile(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes what an interrupted backup left: files whose own name says they are unfinished.
void s_removeUnfinishedBackupFiles(const fs::path& backups)
{
    std::error_code ec;
    std::vector<fs::path> unfinished;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        if (s_isUnfinishedBackupName(entry.path().filename().string()) && s_isRealFile(entry.path()))
            unfinished.push_back(entry.path());
    }
    for (const fs::path& file : unfinished) {
        if (::unlink(file.c_str()) != 0)
            s_debugOutput("backups: cannot remove " + file.string() + ": " + s_errnoCauseText(errno));
        else
            s_debugOutput("backups: removed an unfinished copy: " + file.string());
    }
}

// Removes what an interrupted restore left of the database it was keeping: folders whose own
// name says they are unfinished (links are never followed into).
void s_removeUnfinishedReplacedFolders(const fs::path& backups)
{
    const fs::path replaced = backups / "replaced";
    if (!s_isRealFolder(replaced))
        return;
    std::error_code ec;
    std::vector<fs::path> unfinished;
    for (const fs::directory_entry& entry : fs::directory_iterator(replaced, ec)) {
        if (s_isUnfinishedStampedFolderName(entry.path().filename().string()) && s_isRealFolder(entry.path()))
            unfinished.push_back(entry.path());
    }
    for (const fs::path& folder : unfinished) {
        std::error_code removeError;
        fs::remove_all(folder, removeError);
        if (removeError)
            s_debugOutput("backups: cannot remove " + folder.string() + ": " + removeError.message());
        else
            s_debugOutput("backups: removed an unfinished copy of a replaced database: " + folder.string());
    }
}

// True when the file begins with a SQLite header and is as long as the header says the
// database is, with no hot rollback journal beside it: a whole database, not a copy cut short.
bool s_holdsWholeDatabase(const fs::path& path)
{
    KolvaFile::Descriptor file;
    if (KolvaFile::openForRead(path, file, KolvaFile::Links::Refuse) != 0)
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    uint8_t header[100] = {};
    size_t got = 0;
    if (KolvaFile::readFully(file.get(), header, sizeof header, got) != 0 || got != sizeof header ||
        std::memcmp(header, kSqliteFileHeader, sizeof kSqliteFileHeader) != 0)
        return false;
    const auto be32 = [&](size_t at) {
        return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) | (uint32_t{header[at + 2]} << 8) |
               uint32_t{header[at + 3]};
    };
    const uint32_t pageSizeField = (uint32_t{header[16]} << 8) | header[17];
    const uint64_t pageSize = pageSizeField == 1 ? 65536 : pageSizeField;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return false;
    // The page count in the header holds when the change counter matches its version stamp.
    if (be32(24) == be32(92) && static_cast<uint64_t>(st.st_size) < be32(28) * pageSize)
        return false;
    fs::path journal = path;
    journal += "-journal";
    struct stat journalStat {};
    return ::lstat(journal.c_str(), &journalStat) != 0 || journalStat.st_size == 0;
}

// Lists again every whole backup in the folder that the catalogue lacks (its time from its
// name, no comment), oldest first after the entries there are. A catalogue that cannot be read
// is left as it is: it may be the user's to mend.
void s_relistUnlistedBackups(const fs::path& vaultFolder, const std::string& appTitle, const fs::path& backups)
{
    std::set<std::string> listed;
    try {
        for (const KolvaBackupEntry& entry : s_listBackups(vaultFolder, appTitle))
            listed.insert(entry.dbFile);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("backups: catalogue unreadable, nothing listed again: ") + e.what());
        return;
    }
    std::error_code ec;
    std::vector<std::string> unlisted;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        if (s_isBackupFileName(name) && !listed.contains(name) && s_backupFileNameTime(name) &&
            s_holdsWholeDatabase(entry.path()))
            unlisted.push_back(name);
    }
    if (unlisted.empty())
        return;
    // The stamp makes name order time order.
    std::sort(unlisted.begin(), unlisted.end());
    std::vector<KolvaBackupEntry> entries;
    for (const std::string& name : unlisted)
        entries.push_back({*s_backupFileNameTime(name), name, ""});
    s_appendBackupCatalogEntries(s_backupIndexPath(vaultFolder, appTitle), entries);
    for (const std::string& name : unlisted)
        s_debugOutput("backups: listed again a backup the catalogue lacked: " + name);
}

} // namespace

nlohmann::json s_parseJsonFile(const std::vector<uint8_t>& bytes)
{
    size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        start = 3;
    return nlohmann::json::parse(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end());
}

std::vector<uint8_t> s_jsonToFileBytes(const nlohmann::json& json)
{
    const std::string text = json.dump(4);
    return std::vector<uint8_t>(text.begin(), text.end());
}

static bool s_fitsInt64(double value)
{
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

std::vector<KolvaBackupEntry> s_listBackups(const fs::path& vaultFolder, const std::string& appTitle)
{
    const fs::path indexPath = s_backupIndexPath(vaultFolder, appTitle);
    std::vector<KolvaBackupEntry> entries;
    if (!s_exists(indexPath))
        return entries;
    const nlohmann::json catalog = s_readCatalogArray(indexPath);
    for (const nlohmann::json& element : catalog) {
        if (!element.is_object() || !element.contains("createdAt") || !element.contains("dbFile") ||
            !element["dbFile"].is_string())
            s_throwRuntimeError(kCatalogBadEntry);
        // A number written with a fraction or an exponent is read as a double; one beyond
        // the 64-bit range has no time to convert to.
        const nlohmann::json& createdAt = element["createdAt"];
        if (createdAt.is_number_float() && !s_fitsInt64(createdAt.get<double>()))
            s_throwRuntimeError(kCatalogBadEntry);
        KolvaBackupEntry entry;
        entry.createdAt = createdAt.get<int64_t>();
        entry.dbFile = element["dbFile"].get<std::string>();
        const auto comment = element.find("comment");
        if (comment != element.end() && comment->is_string())
            entry.comment = comment->get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

int s_appendBackupCatalogEntry(const fs::path& indexPath, const KolvaBackupEntry& entry)
{
    return s_appendBackupCatalogEntries(indexPath, {entry});
}

int s_appendBackupCatalogEntries(const fs::path& indexPath, const std::vector<KolvaBackupEntry>& entries)
{
    nlohmann::json catalog = nlohmann::json::array();
    struct stat st {};
    const bool existed = ::lstat(indexPath.c_str(), &st) == 0;
    if (existed) {
        // The replace renames over the name: a link or a folder there is refused, never replaced.
        if (!S_ISREG(st.st_mode))
            s_throwRuntimeError("backup.json を書き込めませんでした。");
        catalog = s_readCatalogArray(indexPath);
    }
    for (const KolvaBackupEntry& entry : entries)
        catalog.push_back({{"createdAt", entry.createdAt}, {"dbFile", entry.dbFile}, {"comment", entry.comment}});
    const std::vector<uint8_t> bytes = s_jsonToFileBytes(catalog);

    // The replace step by step: a failure before the rename leaves the old catalogue and no
    // temporary file; after it, the new catalogue holds, and only the folder flush is at stake.
    KolvaAtomicFile file(indexPath, KolvaSyncPolicy::Strict);
    int error = file.open(0666);
    if (error == 0 && existed)
        ::fchmod(file.descriptor(), st.st_mode & 07777);
    if (error == 0)
        error = file.write(bytes.data(), bytes.size());
    if (error == 0) {
        error = file.commit();
        if (error != 0 && file.failedStep() == KolvaAtomicFile::Step::None)
            return error;
    }
    if (error != 0)
        s_throwRuntimeError("backup.json を書き込めませんでした。\n\n原因：" + s_errnoCauseText(error));
    return 0;
}

void s_checkBackupFileName(const std::string& dbFile, const char* recoveryText)
{
    if (!s_isPlainFileName(dbFile))
        s_throwRuntimeError(kBadBackupName);
    if (s_equalsIgnoreCase(dbFile, "recovery.db"))
        s_throwRuntimeError(recoveryText);
    // Names come from the pages; only a name the backup itself could have made is accepted.
    if (!s_isBackupFileName(dbFile))
        s_throwRuntimeError(kBadBackupName);
}

fs::path s_resolveBackupSource(const fs::path& backupsFolder, const std::string& dbFile)
{
    s_checkBackupFileName(dbFile, "復元退避ファイルはバックアップとして選択できません。");
    const fs::path source = backupsFolder / dbFile;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        s_throwRuntimeError("指定されたバックアップDBが見つかりません。");
    std::error_code ec;
    const fs::path resolvedSource = fs::canonical(source, ec);
    if (ec || !S_ISREG(st.st_mode))
        s_throwRuntimeError(kBadBackupName);
    const fs::path resolvedFolder = fs::canonical(backupsFolder, ec);
    if (ec || resolvedSource.parent_path() != resolvedFolder)
        s_throwRuntimeError(kBadBackupName);
    return source;
}

void s_deleteBackup(const fs::path& vaultFolder, const std::string& appTitle, const std::string& dbFile)
{
    s_checkBackupFileName(dbFile, "復元退避ファイルは削除対象にできません。");
    const fs::path indexPath = s_backupIndexPath(vaultFolder, appTitle);
    if (!s_exists(indexPath))
        s_throwRuntimeError("backup.json が見つかりません。");
    const nlohmann::json catalog = s_readCatalogArray(indexPath);
    if (catalog.empty())
        s_throwRuntimeError("指定されたバックアップが backup.json に見つかりません。");

    nlohmann::json kept = nlohmann::json::array();
    bool dropped = false;
    for (const nlohmann::json& element : catalog) {
        if (!element.is_object() || !element.contains("dbFile") || !element["dbFile"].is_string())
            s_throwRuntimeError(kCatalogBadEntry);
        if (element["dbFile"].get_ref<const std::string&>() == dbFile) {
            dropped = true;
            continue;
        }
        kept.push_back(element);
    }
    if (!dropped)
        s_throwRuntimeError("指定されたバックアップが backup.json に見つかりません。");

    const auto files = s_databaseFileSet(s_vaultBackupsFolder(vaultFolder, appTitle) / dbFile);
    s_removeFileOrThrow(files[0], "バックアップDBを削除できませんでした。");
    s_removeFileOrThrow(files[1], "バックアップDBのWALファイルを削除できませんでした。");
    s_removeFileOrThrow(files[2], "バックアップDBの共有メモリファイルを削除できませんでした。");
    s_writeCatalog(indexPath, kept);
}

void s_tidyBackupsFolder(const fs::path& vaultFolder, const std::string& appTitle) noexcept
{
    try {
        const fs::path backups = s_vaultBackupsFolder(vaultFolder, appTitle);
        if (!s_isRealFolder(backups))
            return;
        s_removeUnfinishedBackupFiles(backups);
        s_removeUnfinishedReplacedFolders(backups);
        s_relistUnlistedBackups(vaultFolder, appTitle, backups);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("backups: tidying the backups folder failed: ") + e.what());
    }
}
