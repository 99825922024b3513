// backup.json: listing, appending and deleting entries over whole-file reads and atomic writes.
#include "store/maintenance/KolvaBackupCatalog.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaDamagedFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaJsonText.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/vault/KolvaVaultCopyCheck.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>
#include <set>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogNotArray = "backup.json の形式が不正です。";
constexpr const char* kCatalogWriteFailed = "backup.json を書き込めませんでした。";
constexpr const char* kBadBackupName = "バックアップDBファイル名が不正です。";
constexpr const char* kBackupNotListed = "指定されたバックアップが backup.json に見つかりません。";
constexpr const char* kBackupNotDeleted = "バックアップDBを削除できませんでした。";
// A backup whose delete has begun: its file takes this name before its entry goes, so that a
// delete cut off half way is finished by the next tidy-up, never undone by it.
constexpr const char* kDeletingSuffix = ".deleting";

bool s_exists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder, reached through links or not: links above the files are the user's own layout.
bool s_isFolder(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

[[noreturn]] void s_throwCatalogWriteFailed(int error)
{
    s_throwRuntimeError(std::string(kCatalogWriteFailed) + "\n\n原因：" + s_errnoCauseText(error));
}

// The catalogue is replaced by a rename over its name: a link, a folder or anything else but a
// file there is refused, never replaced nor written through.
void s_refuseAnythingButAFileAt(const fs::path& indexPath, struct stat& st, bool& existed)
{
    existed = ::lstat(indexPath.c_str(), &st) == 0;
    if (!existed && errno != ENOENT)
        s_throwCatalogWriteFailed(errno);
    if (existed && !S_ISREG(st.st_mode))
        s_throwCatalogWriteFailed(S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
}

// Writes the catalogue whole through an atomic replace, keeping an existing file's permission
// bits. A failure up to the rename leaves the old catalogue and names its cause. Once renamed
// into place the new catalogue holds: the answer is then 0, or the errno value of the folder
// flush after the rename that failed.
int s_writeCatalog(const fs::path& indexPath, const nlohmann::json& catalog)
{
    struct stat st {};
    bool existed = false;
    s_refuseAnythingButAFileAt(indexPath, st, existed);
    const std::vector<uint8_t> bytes = s_jsonToFileBytes(catalog);
    KolvaAtomicFile file(indexPath, KolvaSyncPolicy::Strict);
    int error = file.open(0666);
    if (error == 0 && existed)
        ::fchmod(file.descriptor(), st.st_mode & 07777);
    if (error == 0)
        error = file.write(bytes.data(), bytes.size());
    if (error == 0) {
        error = file.commit();
        if (error != 0 && file.failedStep() == KolvaAtomicFile::Step::None) {
            s_debugOutput("backups: " + indexPath.string() + " written, its folder not flushed: " +
                          s_errnoCauseText(error));
            return error;
        }
    }
    if (error != 0)
        s_throwCatalogWriteFailed(error);
    return 0;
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

// Where the JSON text begins: after a UTF-8 byte-order mark, if there is one.
size_t s_jsonTextStart(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
}

// Collects the elements of a top-level array that were complete before the text broke off (a
// catalogue cut short keeps the entries before the cut). Anything but an array at the top
// gives nothing; so does whatever lies beyond the depth any JSON the program reads may have.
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
        // The top array is one level; an element deeper than the bound ends the reading there.
        if (!m_inTopArray || 1 + m_open.size() >= kKolvaJsonMaxDepth)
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
    bool link = false; // a symbolic link at the catalogue's name (never read through)
    std::vector<uint8_t> bytes;
    nlohmann::json elements = nlohmann::json::array(); // a sound catalogue's, as they are
    std::vector<ReadEntry> entries;                     // what reads, in the file's order
};

// A missing or empty file is an empty list; a link at the name is damaged, never followed; a
// file that cannot be read at all (no permission, a folder at the name) raises the file layer's
// failure. The text is parsed with the program's bound on nesting: a catalogue nested deeper
// is damaged like any other that does not parse.
CatalogRead s_readCatalog(const fs::path& indexPath)
{
    CatalogRead read;
    struct stat st {};
    if (::lstat(indexPath.c_str(), &st) != 0)
        return read;
    if (S_ISLNK(st.st_mode)) {
        read.damaged = true;
        read.link = true;
        return read;
    }
    read.bytes = KolvaFile::readAll(indexPath, KolvaFile::Links::Refuse);
    const size_t start = s_jsonTextStart(read.bytes);
    if (start == read.bytes.size())
        return read;
    const std::span<const uint8_t> text(read.bytes.data() + start, read.bytes.size() - start);
    nlohmann::json parsed = s_parseJsonTextOrDiscarded(text);
    std::vector<nlohmann::json> complete;
    if (parsed.is_discarded()) {
        read.damaged = true;
        CompleteElements reader;
        nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
        complete = std::move(reader.elements);
    } else if (!parsed.is_array()) {
        read.damaged = true;
    } else {
        read.elements = std::move(parsed);
    }
    for (const nlohmann::json& element : read.damaged ? complete : read.elements.get_ref<const nlohmann::json::array_t&>()) {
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

// ---- the backups in the folder ----

// Every backup file in the folder, as its name and the folder entry tell, without opening one:
// backup-named, its time in its name, a file itself (a link at a backup's name is no backup).
// Sorted by name, which is time order.
std::vector<std::string> s_backupFilesIn(const fs::path& backups, const std::set<std::string>& skip = {})
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        if (s_isBackupFileName(name) && !skip.contains(name) && s_backupFileNameTime(name) &&
            s_isRealFile(entry.path()))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a backup stays listed after SQLite has looked at it: only a file SQLite finds damaged
// or no vault, or one that is not the whole backup by itself (no file, a log or a hot journal
// beside it), is left out. A backup that cannot be read now (I/O, permission, busy, a path the
// open refused) says nothing of itself and keeps its entry; the restore judges it again.
bool s_staysListed(const KolvaVaultCopyCheck::Verdict& verdict)
{
    using State = KolvaVaultCopyCheck::State;
    switch (verdict.state) {
    case State::Damaged:
    case State::NotAVault:
    case State::NotAFile:
    case State::LogBeside:
    case State::HotJournalBeside:
        return false;
    default:
        // Gone since the folder was read: nothing is there to list.
        return !(verdict.state == State::Unreadable && verdict.error == ENOENT);
    }
}

// The backups of the folder that stay listed, each judged by SQLite (KolvaVaultCopyCheck).
// Sorted by name, which is time order. A backups folder reached through a link is judged at
// the folder the link leads to, so every open inside it takes a path without links.
std::vector<std::string> s_judgedBackupsIn(const fs::path& backups, const std::set<std::string>& skip = {})
{
    std::error_code ec;
    fs::path folder = fs::canonical(backups, ec);
    if (ec)
        folder = backups;
    std::vector<std::string> names;
    for (const std::string& name : s_backupFilesIn(folder, skip)) {
        const KolvaVaultCopyCheck::Verdict verdict = KolvaVaultCopyCheck::judgeCopy(folder / name);
        if (s_staysListed(verdict)) {
            if (!verdict.whole())
                s_debugOutput("backups: " + name + " could not be judged now and stays listed: " + verdict.message);
            names.push_back(name);
        } else {
            s_debugOutput("backups: " + name + " is not a whole backup and is not listed: " + verdict.message);
        }
    }
    return names;
}

// The entries for these backups: the time and comment of a catalogue entry where one still
// reads, else the time the name gives and no comment; in time order.
std::vector<KolvaBackupEntry> s_entriesFor(const std::vector<std::string>& names, const std::vector<ReadEntry>& readEntries)
{
    std::vector<KolvaBackupEntry> entries;
    for (const std::string& name : names) {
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

// ---- deletes cut off half way ----

// The backups whose delete has begun and not ended: "<name>.deleting" there, "<name>" not. (A
// "<name>" there as well is another file of that name; the stray ".deleting" is the old one.)
std::set<std::string> s_pendingDeletes(const fs::path& backups)
{
    std::error_code ec;
    std::set<std::string> names;
    const std::string_view suffix = kDeletingSuffix;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string backup = name.substr(0, name.size() - suffix.size());
        if (s_isBackupFileName(backup) && !s_exists(backups / backup))
            names.insert(backup);
    }
    return names;
}

// Ends the deletes the catalogue no longer lists: the renamed file and what SQLite may have
// left beside the backup go.
void s_removeDeletedFiles(const fs::path& backups)
{
    std::error_code ec;
    const std::string_view suffix = kDeletingSuffix;
    std::vector<std::string> leftovers;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            s_isBackupFileName(name.substr(0, name.size() - suffix.size())) && !s_isRealFolder(entry.path()))
            leftovers.push_back(name.substr(0, name.size() - suffix.size()));
    }
    for (const std::string& backup : leftovers) {
        fs::path deleting = backups / backup;
        deleting += kDeletingSuffix;
        if (::unlink(deleting.c_str()) != 0) {
            s_debugOutput("backups: cannot remove " + deleting.string() + ": " + s_errnoCauseText(errno));
            continue;
        }
        s_debugOutput("backups: finished the delete of " + backup);
        if (s_exists(backups / backup))
            continue;
        const auto files = s_databaseFileSet(backups / backup);
        s_removeFileQuietly(files[1]);
        s_removeFileQuietly(files[2]);
    }
}

// ---- a damaged catalogue ----

// Keeps the damaged catalogue as backup.json.bad, flushed, before anything replaces it: its
// bytes, or a link at its name moved there itself (what it points at is never touched). A .bad
// already there is never overwritten: one with the same bytes is that copy (a rebuild that
// stopped before its end), one with others is an earlier damage of its own and this one goes
// to backup.json.bad.2, .3, ...
fs::path s_keepDamagedCatalog(const fs::path& indexPath, const CatalogRead& read)
{
    const KolvaKeptDamagedFile kept =
        read.link ? s_moveDamagedFile(indexPath) : s_keepDamagedCopy(indexPath, read.bytes);
    if (kept.error == EEXIST)
        s_throwRuntimeError("backup.json.bad の名前を決められませんでした。");
    if (!kept.kept())
        s_throwRuntimeError("backup.json.bad を書き込めませんでした。\n\n原因：" + s_errnoCauseText(kept.error));
    return kept.path;
}

std::string s_rebuiltNotice(const fs::path& bad)
{
    return "バックアップの一覧（backup.json）を読み込めなかったため、バックアップフォルダーにあるバックアップから"
           "一覧を作り直しました。\n\n読み込めなかった一覧は次の場所に残しています。\n" +
           bad.string();
}

// Told at every tidy-up until a rebuild succeeds: the list stays the folder's own meanwhile.
std::string s_rebuildFailedNotice(const std::exception& failure)
{
    const std::string head = "バックアップの一覧（backup.json）を読み込めなかったため作り直そうとしましたが、"
                             "作り直せませんでした。";
    // The program's own texts name their cause already.
    if (s_isOwnFailure(failure))
        return head + "\n\n" + failure.what();
    return s_failureWithCause(head, failure);
}

// Sets a damaged catalogue aside and writes the rebuilt one; the user's notice.
std::string s_rebuildCatalog(const fs::path& indexPath, const fs::path& backups, const CatalogRead& read)
{
    const fs::path bad = s_keepDamagedCatalog(indexPath, read);
    s_writeCatalog(indexPath, s_catalogJson(s_entriesFor(s_judgedBackupsIn(backups), read.entries)));
    s_debugOutput("backups: the catalogue did not read; kept as " + bad.string() + " and rebuilt");
    return s_rebuiltNotice(bad);
}

// A sound catalogue made to hold what the folder holds: the entries of backups whose delete was
// cut off go, and every backup the catalogue lacks that stays listed once SQLite has judged it
// comes back (its time from its name, no comment). The elements stay as they are (members the
// program does not know included); with backups added, the catalogue is written in time order.
void s_settleSoundCatalog(const fs::path& indexPath, const fs::path& backups, const CatalogRead& read)
{
    const std::set<std::string> pending = s_pendingDeletes(backups);
    std::set<std::string> listed;
    for (const ReadEntry& entry : read.entries)
        listed.insert(entry.dbFile);
    const std::vector<std::string> unlisted = s_judgedBackupsIn(backups, listed);
    const bool dropsSome = std::any_of(read.entries.begin(), read.entries.end(),
                                       [&](const ReadEntry& entry) { return pending.contains(entry.dbFile); });
    if (unlisted.empty() && !dropsSome)
        return;
    std::vector<std::pair<int64_t, nlohmann::json>> timed;
    for (size_t i = 0; i < read.entries.size(); ++i) {
        if (!pending.contains(read.entries[i].dbFile))
            timed.emplace_back(s_madeAt({*read.entries[i].createdAt, read.entries[i].dbFile, ""}), read.elements[i]);
    }
    for (const std::string& name : unlisted) {
        const KolvaBackupEntry entry{*s_backupFileNameTime(name), name, ""};
        timed.emplace_back(s_madeAt(entry), s_catalogJson({entry})[0]);
    }
    if (!unlisted.empty())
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
    const size_t start = s_jsonTextStart(bytes);
    return s_parseJsonText(std::span<const uint8_t>(bytes.data() + start, bytes.size() - start));
}

std::vector<uint8_t> s_jsonToFileBytes(const nlohmann::json& json)
{
    const std::string text = json.dump(4);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<KolvaBackupEntry> s_listBackups(const fs::path& vaultFolder, const std::string& appTitle)
{
    const fs::path backups = s_vaultBackupsFolder(vaultFolder, appTitle);
    const CatalogRead read = s_readCatalog(s_backupIndexPath(vaultFolder, appTitle));
    if (read.damaged) {
        // The folder's own list, made without opening a backup: the window's thread asks for it
        // each time a menu opens. SQLite judges each backup when the tidy-up rebuilds the
        // catalogue and when a restore is chosen, both on a worker.
        return s_entriesFor(s_backupFilesIn(backups), read.entries);
    }
    std::vector<KolvaBackupEntry> entries = s_soundEntries(read);
    if (!entries.empty()) {
        const std::set<std::string> pending = s_pendingDeletes(backups);
        std::erase_if(entries, [&](const KolvaBackupEntry& entry) { return pending.contains(entry.dbFile); });
    }
    return entries;
}

int s_appendBackupCatalogEntry(const fs::path& indexPath, const KolvaBackupEntry& entry)
{
    return s_appendBackupCatalogEntries(indexPath, {entry});
}

int s_appendBackupCatalogEntries(const fs::path& indexPath, const std::vector<KolvaBackupEntry>& entries)
{
    struct stat st {};
    bool existed = false;
    s_refuseAnythingButAFileAt(indexPath, st, existed);
    // A damaged catalogue is the tidy-up's to set aside and rebuild, never to be written over.
    CatalogRead read = s_readCatalog(indexPath);
    if (read.damaged)
        s_throwRuntimeError(kCatalogNotArray);
    nlohmann::json catalog = std::move(read.elements);
    for (const KolvaBackupEntry& entry : entries)
        catalog.push_back({{"createdAt", entry.createdAt}, {"dbFile", entry.dbFile}, {"comment", entry.comment}});
    return s_writeCatalog(indexPath, catalog);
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
    const CatalogRead read = s_readCatalog(indexPath);
    const auto files = s_databaseFileSet(backups / dbFile);
    if (read.damaged) {
        // The list shown was the folder's own (s_listBackups): the backup goes from the folder,
        // and the rebuild, which judges every backup with SQLite and is no work for the window's
        // thread, is left to the next tidy-up. Its bytes stay where they are until then.
        if (!s_isRealFile(files[0]))
            s_throwRuntimeError(kBackupNotListed);
        s_removeFileOrThrow(files[0], kBackupNotDeleted);
        s_removeFileOrThrow(files[1], "バックアップDBのWALファイルを削除できませんでした。");
        s_removeFileOrThrow(files[2], "バックアップDBの共有メモリファイルを削除できませんでした。");
        return {};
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
        s_throwRuntimeError(kBackupNotListed);

    // The entry and the file go together: the file first takes a name that says its delete has
    // begun, then the catalogue is written without the entry, then the file goes. A catalogue
    // that cannot be written brings the file back under its name; a delete cut off after the
    // rename is finished by the next tidy-up, and the listing meanwhile shows no entry for it.
    fs::path deleting = files[0];
    deleting += kDeletingSuffix;
    struct stat st {};
    const bool hasFile = ::lstat(files[0].c_str(), &st) == 0;
    if (hasFile) {
        if (S_ISDIR(st.st_mode) || KolvaFile::renameFile(files[0], deleting) != 0)
            s_throwRuntimeError(kBackupNotDeleted);
        KolvaFile::syncFolder(backups, KolvaSyncPolicy::BestEffort);
    }
    int flushError = 0;
    try {
        flushError = s_writeCatalog(indexPath, kept);
    } catch (const std::exception&) {
        if (hasFile && KolvaFile::renameNoReplace(deleting, files[0]) != 0)
            s_debugOutput("backups: " + dbFile + " could not take its name back; the next tidy-up finishes its delete");
        throw;
    }
    if (hasFile)
        s_removeFileOrThrow(deleting, kBackupNotDeleted);
    s_removeFileOrThrow(files[1], "バックアップDBのWALファイルを削除できませんでした。");
    s_removeFileOrThrow(files[2], "バックアップDBの共有メモリファイルを削除できませんでした。");
    if (flushError != 0)
        return "バックアップを削除しましたが、一覧（backup.json）の保存先フォルダーをディスクに書き出せませんでした。\n\n原因：" +
               s_errnoCauseText(flushError);
    return {};
}

std::string s_tidyBackupsFolder(const fs::path& vaultFolder, const std::string& appTitle) noexcept
{
    try {
        const fs::path backups = s_vaultBackupsFolder(vaultFolder, appTitle);
        if (!s_isFolder(backups))
            return {};
        s_removeUnfinishedBackupFiles(backups);
        s_removeUnfinishedReplacedFolders(backups);
        const fs::path indexPath = s_backupIndexPath(vaultFolder, appTitle);
        const CatalogRead read = s_readCatalog(indexPath);
        std::string notice;
        if (read.damaged) {
            try {
                notice = s_rebuildCatalog(indexPath, backups, read);
            } catch (const std::exception& e) {
                s_debugOutput(std::string("backups: rebuilding the catalogue failed: ") + e.what());
                return s_rebuildFailedNotice(e);
            }
        } else {
            s_settleSoundCatalog(indexPath, backups, read);
        }
        s_removeDeletedFiles(backups);
        return notice;
    } catch (const std::exception& e) {
        s_debugOutput(std::string("backups: tidying the backups folder failed: ") + e.what());
    }
    return {};
}
