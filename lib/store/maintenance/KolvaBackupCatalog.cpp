// backup.json: listing, appending and deleting entries over whole-file reads and atomic writes.
#include "store/maintenance/KolvaBackupCatalog.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/vault/KolvaVaultCopyCheck.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogNotArray = "backup.json の形式が不正です。";
constexpr const char* kBadBackupName = "バックアップDBファイル名が不正です。";

bool s_exists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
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

// Where the JSON text begins: after a UTF-8 byte-order mark, if there is one.
size_t s_jsonTextStart(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
}

// ---- reading a catalogue that may be damaged ----

// One element as far as it reads: a time only when "createdAt" is a number in the 64-bit range.
struct ReadEntry {
    std::optional<int64_t> createdAt;
    std::string dbFile;
    std::string comment;
};

bool s_fitsInt64(double value)
{
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

std::optional<int64_t> s_timeOf(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? std::optional(value.get<int64_t>())
                                                                         : std::nullopt;
    if (value.is_number_integer())
        return value.get<int64_t>();
    // A number written with a fraction or an exponent is read as a double; one beyond the
    // 64-bit range has no time to convert to.
    if (value.is_number_float() && s_fitsInt64(value.get<double>()))
        return value.get<int64_t>();
    return std::nullopt;
}

// An element that names a file: its name and comment read even when its time does not.
std::optional<ReadEntry> s_readEntry(const nlohmann::json& element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto dbFile = element.find("dbFile");
    if (dbFile == element.end() || !dbFile->is_string())
        return std::nullopt;
    ReadEntry entry;
    entry.dbFile = dbFile->get<std::string>();
    if (const auto createdAt = element.find("createdAt"); createdAt != element.end())
        entry.createdAt = s_timeOf(*createdAt);
    if (const auto comment = element.find("comment"); comment != element.end() && comment->is_string())
        entry.comment = comment->get<std::string>();
    return entry;
}

// Collects the elements of a top-level array that were complete before the text broke off (a
// catalogue cut short keeps the entries before the cut). Anything but an array at the top
// gives nothing.
class CompleteElements : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<nlohmann::json> elements;

    bool null() override { return _value(nullptr); }
    bool boolean(bool value) override { return _value(value); }
    bool number_integer(number_integer_t value) override { return _value(value); }
    bool number_unsigned(number_unsigned_t value) override { return _value(value); }
    bool number_float(number_float_t value, const string_t&) override { return _value(value); }
    bool string(string_t& value) override { return _value(value); }
    bool binary(binary_t& value) override { return _value(nlohmann::json::binary(value)); }
    bool start_object(std::size_t) override { return _open(nlohmann::json::object()); }
    bool key(string_t& name) override
    {
        m_keys.back() = name;
        return true;
    }
    bool end_object() override { return _close(); }
    bool start_array(std::size_t) override
    {
        if (!m_inTopArray && m_open.empty()) {
            m_inTopArray = true;
            return true;
        }
        return _open(nlohmann::json::array());
    }
    bool end_array() override
    {
        if (m_open.empty()) {
            m_inTopArray = false;
            return true;
        }
        return _close();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool _value(nlohmann::json value)
    {
        if (!m_inTopArray)
            return false;
        if (m_open.empty()) {
            elements.push_back(std::move(value));
            return true;
        }
        nlohmann::json& parent = m_open.back();
        if (parent.is_object())
            parent[m_keys.back()] = std::move(value);
        else
            parent.push_back(std::move(value));
        return true;
    }
    bool _open(nlohmann::json container)
    {
        if (!m_inTopArray)
            return false;
        m_open.push_back(std::move(container));
        m_keys.emplace_back();
        return true;
    }
    bool _close()
    {
        nlohmann::json done = std::move(m_open.back());
        m_open.pop_back();
        m_keys.pop_back();
        return _value(std::move(done));
    }

    bool m_inTopArray = false;
    std::vector<nlohmann::json> m_open;
    std::vector<std::string> m_keys;
};

// What the catalogue holds. A sound one is a list whose every element reads whole; a damaged
// one keeps what still reads of it.
struct CatalogRead {
    bool damaged = false;
    std::vector<uint8_t> bytes;
    nlohmann::json elements = nlohmann::json::array(); // a sound catalogue's, as they are
    std::vector<ReadEntry> entries;                     // what reads, in the file's order
};

// A missing or empty file is an empty list; a file that cannot be read at all (no permission, a
// folder at the name) raises the file layer's failure.
CatalogRead s_readCatalog(const fs::path& indexPath)
{
    CatalogRead read;
    if (!s_exists(indexPath))
        return read;
    read.bytes = KolvaFile::readAll(indexPath);
    const auto first = read.bytes.begin() + static_cast<ptrdiff_t>(s_jsonTextStart(read.bytes));
    if (first == read.bytes.end())
        return read;
    nlohmann::json parsed = nlohmann::json::parse(first, read.bytes.end(), nullptr, false);
    std::vector<nlohmann::json> elements;
    if (parsed.is_discarded()) {
        read.damaged = true;
        CompleteElements complete;
        nlohmann::json::sax_parse(first, read.bytes.end(), &complete);
        elements = std::move(complete.elements);
    } else if (!parsed.is_array()) {
        read.damaged = true;
    } else {
        read.elements = std::move(parsed);
        elements.assign(read.elements.begin(), read.elements.end());
    }
    for (const nlohmann::json& element : elements) {
        std::optional<ReadEntry> entry = s_readEntry(element);
        if (!entry || !entry->createdAt)
            read.damaged = true;
        if (entry)
            read.entries.push_back(std::move(*entry));
    }
    if (read.damaged)
        read.elements = nlohmann::json::array();
    return read;
}

std::vector<KolvaBackupEntry> s_soundEntries(const CatalogRead& read)
{
    std::vector<KolvaBackupEntry> entries;
    for (const ReadEntry& entry : read.entries)
        entries.push_back({*entry.createdAt, entry.dbFile, entry.comment});
    return entries;
}

// When the backup was made: the stamp its name carries (the copy's start, one clock for every
// backup, whether its entry was written after the copy or made again from the name), else the
// entry's own time.
int64_t s_madeAt(const KolvaBackupEntry& entry)
{
    return s_backupFileNameTime(entry.dbFile).value_or(entry.createdAt);
}

// Oldest first; equal times keep their order.
void s_sortByTime(std::vector<KolvaBackupEntry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const KolvaBackupEntry& a, const KolvaBackupEntry& b) { return s_madeAt(a) < s_madeAt(b); });
}

nlohmann::json s_catalogJson(const std::vector<KolvaBackupEntry>& entries)
{
    nlohmann::json catalog = nlohmann::json::array();
    for (const KolvaBackupEntry& entry : entries)
        catalog.push_back({{"createdAt", entry.createdAt}, {"dbFile", entry.dbFile}, {"comment", entry.comment}});
    return catalog;
}

// Every whole backup in the folder: backup-named, its time in its name, and whole as SQLite
// judges it (KolvaVaultCopyCheck). Sorted by name, which is time order.
std::vector<std::string> s_wholeBackupsIn(const fs::path& backups, const std::set<std::string>& skip = {})
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        if (s_isBackupFileName(name) && !skip.contains(name) && s_backupFileNameTime(name) &&
            KolvaVaultCopyCheck::judgeCopy(entry.path()).whole())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The list a damaged catalogue is rebuilt to: every whole backup in the folder, with the time
// and comment of its entry where one still reads, else the time its name gives and no comment;
// in time order.
std::vector<KolvaBackupEntry> s_rebuiltEntries(const fs::path& backups, const std::vector<ReadEntry>& readEntries)
{
    std::vector<KolvaBackupEntry> entries;
    for (const std::string& name : s_wholeBackupsIn(backups)) {
        KolvaBackupEntry entry{*s_backupFileNameTime(name), name, ""};
        const auto read = std::find_if(readEntries.begin(), readEntries.end(),
                                       [&](const ReadEntry& candidate) { return candidate.dbFile == name; });
        if (read != readEntries.end()) {
            entry.createdAt = read->createdAt.value_or(entry.createdAt);
            entry.comment = read->comment;
        }
        entries.push_back(std::move(entry));
    }
    s_sortByTime(entries);
    return entries;
}

bool s_holdsBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    try {
        return s_isRealFile(path) && KolvaFile::readAll(path) == bytes;
    } catch (const std::exception&) {
        return false;
    }
}

// Keeps the damaged catalogue's bytes as backup.json.bad, flushed, before anything replaces
// them. A .bad already there is never overwritten: one with the same bytes is that copy (a
// rebuild that stopped before its end), one with others is an earlier damage of its own and
// the bytes go to backup.json.bad.2, .3, ...
fs::path s_keepDamagedCatalog(const fs::path& indexPath, const std::vector<uint8_t>& bytes)
{
    constexpr int kAttempts = 100;
    for (int n = 1; n <= kAttempts; ++n) {
        fs::path bad = indexPath;
        bad += n == 1 ? ".bad" : ".bad." + std::to_string(n);
        if (s_holdsBytes(bad, bytes))
            return bad;
        int error = KolvaFile::writeNewFile(bad, bytes, 0666);
        if (error == EEXIST)
            continue;
        if (error == 0)
            error = KolvaFile::syncFolder(indexPath.parent_path(), KolvaSyncPolicy::Strict);
        if (error != 0)
            s_throwRuntimeError("backup.json.bad を書き込めませんでした。\n\n原因：" + s_errnoCauseText(error));
        return bad;
    }
    s_throwRuntimeError("backup.json.bad の名前を決められませんでした。");
}

std::string s_rebuiltNotice(const fs::path& bad)
{
    return "バックアップの一覧（backup.json）を読み込めなかったため、バックアップフォルダーにあるバックアップから"
           "一覧を作り直しました。\n\n読み込めなかった一覧は次の場所に残しています。\n" +
           bad.string();
}

// Sets a damaged catalogue aside and writes the rebuilt one; the user's notice.
std::string s_rebuildCatalog(const fs::path& indexPath, const fs::path& backups, const CatalogRead& read)
{
    const fs::path bad = s_keepDamagedCatalog(indexPath, read.bytes);
    s_writeCatalog(indexPath, s_catalogJson(s_rebuiltEntries(backups, read.entries)));
    s_debugOutput("backups: the catalogue did not read; kept as " + bad.string() + " and rebuilt");
    return s_rebuiltNotice(bad);
}

// Lists again every whole backup in the folder that a sound catalogue lacks (its time from its
// name, no comment); the catalogue is written back in time order.
void s_relistUnlistedBackups(const fs::path& indexPath, const fs::path& backups, const CatalogRead& read)
{
    std::set<std::string> listed;
    for (const ReadEntry& entry : read.entries)
        listed.insert(entry.dbFile);
    const std::vector<std::string> unlisted = s_wholeBackupsIn(backups, listed);
    if (unlisted.empty())
        return;
    std::vector<KolvaBackupEntry> entries = s_soundEntries(read);
    for (const std::string& name : unlisted)
        entries.push_back({*s_backupFileNameTime(name), name, ""});
    // The elements stay as they are (members the program does not know included), in time order.
    std::vector<std::pair<int64_t, nlohmann::json>> timed;
    for (size_t i = 0; i < read.elements.size(); ++i)
        timed.emplace_back(s_madeAt(entries[i]), read.elements[i]);
    for (size_t i = read.elements.size(); i < entries.size(); ++i)
        timed.emplace_back(s_madeAt(entries[i]), s_catalogJson({entries[i]})[0]);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::json catalog = nlohmann::json::array();
    for (auto& [time, element] : timed)
        catalog.push_back(std::move(element));
    s_writeCatalog(indexPath, catalog);
    for (const std::string& name : unlisted)
        s_debugOutput("backups: listed again a backup the catalogue lacked: " + name);
}

} // namespace

nlohmann::json s_parseJsonFile(const std::vector<uint8_t>& bytes)
{
    return nlohmann::json::parse(bytes.begin() + static_cast<ptrdiff_t>(s_jsonTextStart(bytes)), bytes.end());
}

std::vector<uint8_t> s_jsonToFileBytes(const nlohmann::json& json)
{
    const std::string text = json.dump(4);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<KolvaBackupEntry> s_listBackups(const fs::path& vaultFolder, const std::string& appTitle)
{
    const CatalogRead read = s_readCatalog(s_backupIndexPath(vaultFolder, appTitle));
    if (!read.damaged)
        return s_soundEntries(read);
    // What the rebuild will write, made here in memory: a listing never writes.
    return s_rebuiltEntries(s_vaultBackupsFolder(vaultFolder, appTitle), read.entries);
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
        // A damaged catalogue is the tidy-up's to set aside and rebuild, never to be written over.
        CatalogRead read = s_readCatalog(indexPath);
        if (read.damaged)
            s_throwRuntimeError(kCatalogNotArray);
        catalog = std::move(read.elements);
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

std::string s_deleteBackup(const fs::path& vaultFolder, const std::string& appTitle, const std::string& dbFile)
{
    s_checkBackupFileName(dbFile, "復元退避ファイルは削除対象にできません。");
    const fs::path indexPath = s_backupIndexPath(vaultFolder, appTitle);
    const fs::path backups = s_vaultBackupsFolder(vaultFolder, appTitle);
    if (!s_exists(indexPath))
        s_throwRuntimeError("backup.json が見つかりません。");
    CatalogRead read = s_readCatalog(indexPath);
    std::string notice;
    if (read.damaged) {
        // The entry chosen came from the list the rebuild holds; the rebuild goes first.
        notice = s_rebuildCatalog(indexPath, backups, read);
        read = s_readCatalog(indexPath);
    }
    nlohmann::json kept = nlohmann::json::array();
    bool dropped = false;
    for (size_t i = 0; i < read.entries.size(); ++i) {
        if (read.entries[i].dbFile == dbFile) {
            dropped = true;
            continue;
        }
        kept.push_back(read.elements[i]);
    }
    if (!dropped)
        s_throwRuntimeError("指定されたバックアップが backup.json に見つかりません。");

    const auto files = s_databaseFileSet(backups / dbFile);
    s_removeFileOrThrow(files[0], "バックアップDBを削除できませんでした。");
    s_removeFileOrThrow(files[1], "バックアップDBのWALファイルを削除できませんでした。");
    s_removeFileOrThrow(files[2], "バックアップDBの共有メモリファイルを削除できませんでした。");
    s_writeCatalog(indexPath, kept);
    return notice;
}

std::string s_tidyBackupsFolder(const fs::path& vaultFolder, const std::string& appTitle) noexcept
{
    try {
        const fs::path backups = s_vaultBackupsFolder(vaultFolder, appTitle);
        if (!s_isRealFolder(backups))
            return {};
        s_removeUnfinishedBackupFiles(backups);
        s_removeUnfinishedReplacedFolders(backups);
        const fs::path indexPath = s_backupIndexPath(vaultFolder, appTitle);
        const CatalogRead read = s_readCatalog(indexPath);
        if (read.damaged)
            return s_rebuildCatalog(indexPath, backups, read);
        s_relistUnlistedBackups(indexPath, backups, read);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("backups: tidying the backups folder failed: ") + e.what());
    }
    return {};
}
