// Paths of a vault's data folder and the file helpers of the vault lifecycle, over POSIX calls.
#include "store/maintenance/KolvaVaultLayout.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaSystemTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Shares the data folder with the live database, so a rename from it onto the database name never
// crosses file systems; the next open deletes any leftover with its side files.
constexpr const char* kVacuumTempFileName = "sorvandel.tmp.db";
constexpr const char* kRecoveryFileName = "recovery.db";

// Turns an errno value into the thrown system failure and never returns, so callers can use it as
// the last statement of a failing branch.
[[noreturn]] void s_raiseErrno(int err)
{
    s_throwErrnoWin32Failure(err, __FILE__, __LINE__);
}

// An empty view counts as all digits; every caller checks the length first.
bool s_isDigits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The longest name of one folder entry on Linux file systems, in bytes.
constexpr size_t kLongestFileNameBytes = 255;
constexpr const char* kVaultMissingText = "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。";
constexpr const char* kParentNotAFolderText = "保管庫を作る場所がフォルダーではありません。";
constexpr const char* kCreateNoPermissionText = "このフォルダーに保管庫を作る権限がありません。";
constexpr const char* kCreateFailedText = "保管庫のフォルダーを作成できませんでした。";
constexpr const char* kPathTooLongText = "保管庫のパスが長すぎます。";

// True when the access check refuses for want of permission (a read-only file system too).
bool s_deniesWrite(const fs::path& path, int mode)
{
    // A zero result means the access is granted. A missing path fails with ENOENT, which is not
    // treated as a refusal, so callers decide for themselves what absence means.
    if (::access(path.c_str(), mode) == 0)
        return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

char s_asciiLower(char c)
{
    // Only A–Z change. Bytes of UTF-8 sequences are above 0x7F, so they are compared exactly and a
    // multi-byte character never matches a different one.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

fs::path s_vaultDataFolder(const fs::path& vaultFolder, const std::string& appTitle)
{
    return vaultFolder / ("." + appTitle);
}

fs::path s_vaultDatabasePath(const fs::path& vaultFolder, const std::string& appTitle)
{
    // A title that already has an extension is used as the file name unchanged. For example, title
    // "T" gives ".T/T.db" and title "a.b" gives ".a.b/a.b".
    fs::path name(appTitle);
    if (!name.has_extension())
        name += ".db";
    return s_vaultDataFolder(vaultFolder, appTitle) / name;
}

fs::path s_vaultBackupsFolder(const fs::path& vaultFolder, const std::string& appTitle)
{
    return s_vaultDataFolder(vaultFolder, appTitle) / "backups";
}

fs::path s_backupIndexPath(const fs::path& vaultFolder, const std::string& appTitle)
{
    return s_vaultBackupsFolder(vaultFolder, appTitle) / "backup.json";
}

fs::path s_vacuumTempDatabasePath(const fs::path& vaultFolder, const std::string& appTitle)
{
    return s_vaultDataFolder(vaultFolder, appTitle) / kVacuumTempFileName;
}

fs::path s_recoveryDatabasePath(const fs::path& vaultFolder, const std::string& appTitle)
{
    return s_vaultBackupsFolder(vaultFolder, appTitle) / kRecoveryFileName;
}

std::string s_utcTimestampTextAt(const timespec& time)
{
    // Zero-initialised so that every field snprintf reads is defined, even if gmtime_r cannot
    // convert the seconds.
    std::tm utc{};
    const time_t seconds = time.tv_sec;
    gmtime_r(&seconds, &utc);
    char text[48];
    // The last field is milliseconds truncated, not rounded: tv_nsec 123456789 becomes "123" and
    // 999999999 becomes "999", so the stamp always has 19 characters for four-digit years.
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u-%03u", static_cast<unsigned>(utc.tm_year + 1900),
                  static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday),
                  static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                  static_cast<unsigned>(utc.tm_sec), static_cast<unsigned>(time.tv_nsec / 1000000));
    return text;
}

std::string s_utcTimestampText()
{
    timespec now{};
    // CLOCK_REALTIME is wall-clock time, so two stamps taken across a clock change may go
    // backwards; callers that need distinct names check for a name that is already taken.
    clock_gettime(CLOCK_REALTIME, &now);
    return s_utcTimestampTextAt(now);
}

std::string s_newBackupFileName()
{
    return "backup-" + s_utcTimestampText() + ".db";
}

std::string s_newBrokenDatabaseFileName()
{
    return "broken-" + s_utcTimestampText() + ".db";
}

bool s_isPlainFileName(std::string_view name)
{
    // ':' and '\\' are refused along with '/', so a name accepted here is also a single component
    // on file systems that use them as separators.
    return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos;
}

void s_checkVaultName(std::string_view name)
{
    // The checks run in this order and the first fault found is the one reported, so an empty name
    // is never described as too long.
    if (name.empty())
        s_throwRuntimeError("保管庫名を入力してください。");
    if (name == "." || name == "..")
        s_throwRuntimeError("「.」と「..」は保管庫名に使えません。");
    if (name.find('/') != std::string_view::npos)
        s_throwRuntimeError("保管庫名に「/」は使えません。");
    // A NUL inside the view would silently cut the name short once it reaches the C path calls, so
    // it is refused rather than passed on.
    if (name.find('\0') != std::string_view::npos)
        s_throwRuntimeError("保管庫名に使えない文字（NUL文字）が含まれています。");
    // The limit counts bytes, not characters: a name of 86 three-byte UTF-8 characters is 258
    // bytes and is refused.
    if (name.size() > kLongestFileNameBytes)
        s_throwRuntimeError("保管庫名が長すぎます。255バイト（全角でおよそ85文字）以内にしてください。");
}

void s_createVaultFolder(const fs::path& vaultFolder)
{
    // The parent first, so that a missing or unwritable choice is named as such rather than as
    // a failure to make the vault's own folder.
    struct stat st {};
    // Without this check, a missing or unreadable parent would surface only as a generic failure
    // of mkdir below.
    if (::stat(vaultFolder.parent_path().c_str(), &st) != 0) {
        switch (errno) {
        case ENOENT:
            s_throwRuntimeError("保管庫を作るフォルダーが見つかりません。フォルダーを選び直してください。");
        case ENOTDIR:
            s_throwRuntimeError(kParentNotAFolderText);
        case EACCES:
            s_throwRuntimeError(kCreateNoPermissionText);
        case ENAMETOOLONG:
            s_throwRuntimeError(kPathTooLongText);
        default:
            s_throwRuntimeError(kCreateFailedText);
        }
    }
    // The parent exists, but as a file or device; mkdir would report ENOTDIR only after this
    // point.
    if (!S_ISDIR(st.st_mode))
        s_throwRuntimeError(kParentNotAFolderText);
    // The process umask trims the 0777 mode, as it does for any folder the user creates.
    if (::mkdir(vaultFolder.c_str(), 0777) == 0)
        return;
    switch (errno) {
    case EEXIST:
        // An existing folder is accepted as it stands (it may already be a vault); anything else
        // at that name, including a file, is refused.
        if (::stat(vaultFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return;
        s_throwRuntimeError("同じ名前のファイルがあるため、保管庫を作成できません。");
    case EACCES:
    case EPERM:
    case EROFS:
        s_throwRuntimeError(kCreateNoPermissionText);
    case ENAMETOOLONG:
        s_throwRuntimeError(kPathTooLongText);
    case ENOSPC:
    case EDQUOT:
        s_throwRuntimeError("ディスクの空き容量が足りないため、保管庫を作成できません。");
    default:
        s_throwRuntimeError(kCreateFailedText);
    }
}

void s_checkVaultFolderForOpen(const fs::path& vaultFolder, const std::string& appTitle)
{
    struct stat st {};
    // Only the vault folder is stat'ed here; nothing is created, so a moved vault fails with the
    // missing-folder text.
    if (::stat(vaultFolder.c_str(), &st) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            s_throwRuntimeError(kVaultMissingText);
        case EACCES:
            s_throwRuntimeError("保管庫のフォルダーにアクセスする権限がありません。");
        case ENAMETOOLONG:
            s_throwRuntimeError(kPathTooLongText);
        default:
            s_throwRuntimeError("保管庫のフォルダーを確認できませんでした。");
        }
    }
    if (!S_ISDIR(st.st_mode))
        s_throwRuntimeError("保管庫として選んだものはフォルダーではありません。");
    // The open writes the data folder (lock, journal) and the database; without the right to do
    // so it would fail later under a less helpful text, or half way.
    const fs::path dataFolder = s_vaultDataFolder(vaultFolder, appTitle);
    // Before the first open the data folder does not exist yet and will be created inside the
    // vault folder. The write check therefore falls back to the vault folder: W_OK to add entries
    // and X_OK to reach them.
    const bool hasDataFolder = ::stat(dataFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (s_deniesWrite(hasDataFolder ? dataFolder : vaultFolder, W_OK | X_OK))
        s_throwRuntimeError(kVaultNoWritePermissionText);
    const fs::path database = s_vaultDatabasePath(vaultFolder, appTitle);
    // A database that is not there yet is not checked; it will be created inside a folder that has
    // already passed the check above.
    if (::stat(database.c_str(), &st) == 0 && s_deniesWrite(database, R_OK | W_OK))
        s_throwRuntimeError(kVaultNoWritePermissionText);
}

namespace {

constexpr std::string_view kBackupPrefix = "backup-";
// The stamp is 8 date digits, a dash, 6 time digits, a dash and 3 millisecond digits, 19
// characters in all.
constexpr size_t kStampSize = 8 + 1 + 6 + 1 + 3;

// YYYYMMDD-hhmmss-mmm
bool s_isStampText(std::string_view stamp)
{
    // The length is checked first, so the fixed offsets 8, 9, 15 and 16 are always inside the
    // view.
    return stamp.size() == kStampSize && s_isDigits(stamp.substr(0, 8)) && stamp[8] == '-' &&
           s_isDigits(stamp.substr(9, 6)) && stamp[15] == '-' && s_isDigits(stamp.substr(16, 3));
}

// Assumes every character is a digit and the value is small; this is only called on substrings
// that s_isStampText has already accepted.
int s_digitsValue(std::string_view digits)
{
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

} // namespace

bool s_isBackupFileName(std::string_view name)
{
    // backup-YYYYMMDD-hhmmss-mmm.db
    constexpr std::string_view suffix = ".db";
    // 7 + 19 + 3 = 29 characters. Any other length is refused before the pattern is examined.
    if (name.size() != kBackupPrefix.size() + kStampSize + suffix.size())
        return false;
    if (!name.starts_with(kBackupPrefix) || !name.ends_with(suffix))
        return false;
    return s_isStampText(name.substr(kBackupPrefix.size(), kStampSize));
}

bool s_isUnfinishedBackupName(std::string_view name)
{
    // At most one side-file suffix is stripped, so "<backup>.partial-wal" matches while
    // "<backup>.partial-wal-shm" does not.
    for (const std::string_view side : {"-journal", "-wal", "-shm"}) {
        if (name.ends_with(side)) {
            name.remove_suffix(side.size());
            break;
        }
    }
    const std::string_view unfinished = kUnfinishedSuffix;
    return name.ends_with(unfinished) && s_isBackupFileName(name.substr(0, name.size() - unfinished.size()));
}

bool s_isUnfinishedStampedFolderName(std::string_view name)
{
    const std::string_view unfinished = kUnfinishedSuffix;
    if (!name.ends_with(unfinished))
        return false;
    // What remains is the bare stamp (19 characters) or the stamp plus "-NNN" (23 characters),
    // which is cut back to the stamp before it is checked.
    name.remove_suffix(unfinished.size());
    // {stamp} or {stamp}-NNN
    if (name.size() == kStampSize + 4 && name[kStampSize] == '-' && s_isDigits(name.substr(kStampSize + 1)))
        name = name.substr(0, kStampSize);
    return s_isStampText(name);
}

std::optional<int64_t> s_backupFileNameTime(std::string_view name)
{
    if (!s_isBackupFileName(name))
        return std::nullopt;
    // The offsets below skip the dashes at positions 8 and 15 of the stamp: year 0–3, month 4–5,
    // day 6–7, hour 9–10, minute 11–12, second 13–14, milliseconds 16–18.
    const std::string_view stamp = name.substr(kBackupPrefix.size(), kStampSize);
    KolvaSystemTime time;
    time.year = s_digitsValue(stamp.substr(0, 4));
    time.month = s_digitsValue(stamp.substr(4, 2));
    time.day = s_digitsValue(stamp.substr(6, 2));
    time.hour = s_digitsValue(stamp.substr(9, 2));
    time.minute = s_digitsValue(stamp.substr(11, 2));
    time.second = s_digitsValue(stamp.substr(13, 2));
    time.milliseconds = s_digitsValue(stamp.substr(16, 3));
    return s_systemTimeToFileTime(time);
}

bool s_equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (s_asciiLower(a[i]) != s_asciiLower(b[i]))
            return false;
    }
    return true;
}

bool s_containsIgnoreCase(std::string_view text, std::string_view part)
{
    // An empty part is found in any text, including an empty one.
    if (part.empty())
        return true;
    if (part.size() > text.size())
        return false;
    // A naive scan: each possible start is compared over the full length of part, which is enough
    // for the short SQLite messages it searches.
    for (size_t start = 0; start + part.size() <= text.size(); ++start) {
        if (s_equalsIgnoreCase(text.substr(start, part.size()), part))
            return true;
    }
    return false;
}

uint64_t s_fileSizeOrZero(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Absence of the file or of a folder on the way counts as size 0; any other stat failure,
        // such as EACCES, is raised.
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        s_raiseErrno(errno);
    }
    // Folders, devices and sockets also report 0, so their st_size is never counted as file data.
    if (!S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::array<fs::path, 3> s_databaseFileSet(const fs::path& databasePath)
{
    // operator+= appends to the file name without a separator, giving "N.db-wal" beside "N.db"
    // rather than a child path.
    fs::path wal = databasePath;
    wal += "-wal";
    fs::path shm = databasePath;
    shm += "-shm";
    return {databasePath, wal, shm};
}

void s_ensureDirectory(const fs::path& folder, const char* message)
{
    if (::mkdir(folder.c_str(), 0777) == 0)
        return;
    struct stat st {};
    // errno is read before the stat call can change it. An existing folder is accepted, but a file
    // or a broken link at the name is raised with message.
    if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    s_throwRuntimeError(message);
}

void s_removeFileOrThrow(const fs::path& path, const char* message)
{
    struct stat st {};
    // lstat looks at a symlink itself, so the link is removed and its target is never touched.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        s_throwRuntimeError(message);
    }
    // unlink cannot remove folders; the folder case is caught here so that it raises message
    // instead.
    if (S_ISDIR(st.st_mode) || ::unlink(path.c_str()) != 0)
        s_throwRuntimeError(message);
}

void s_removeFileQuietly(const fs::path& path) noexcept
{
    ::unlink(path.c_str());
}

namespace {

// The move of a regular file to another file system: a flushed copy under a name of its own,
// renamed over the target, then the source removed. Every moment leaves the source whole.
int s_moveByCopy(const fs::path& from, const fs::path& to) noexcept
{
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno;
    // A source that is not a regular file is reported as EXDEV, so the caller reports the original
    // cross-device failure.
    if (!S_ISREG(st.st_mode))
        return EXDEV;
    // The copy goes into the target's folder, so the final rename happens within one file system.
    // A leftover from an earlier try is unlinked first because s_copyFileExclusive refuses an
    // existing target.
    fs::path moving = to;
    moving += kUnfinishedMoveSuffix;
    ::unlink(moving.c_str());
    try {
        s_copyFileExclusive(from, moving);
    } catch (const std::exception&) {
        ::unlink(moving.c_str());
        return EXDEV;
    }
    // The source is still intact at this point; if the rename fails, only the copy is discarded.
    if (const int err = KolvaFile::renameFile(moving, to)) {
        ::unlink(moving.c_str());
        return err;
    }
    // The target's new name is flushed before the source is removed, so a power loss never leaves
    // both names missing.
    KolvaFile::syncFolder(to.parent_path(), KolvaSyncPolicy::BestEffort);
    if (::unlink(from.c_str()) != 0)
        return errno;
    return 0;
}

} // namespace

bool s_moveFileWriteThrough(const fs::path& from, const fs::path& to) noexcept
{
    // A plain rename is tried first; only EXDEV, meaning the two paths are on different file
    // systems, leads to the copy.
    int err = KolvaFile::renameFile(from, to);
    if (err == EXDEV)
        err = s_moveByCopy(from, to);
    if (err != 0) {
        // errno is set from the saved error because the cleanup calls made on the copy path may
        // have overwritten it.
        errno = err;
        return false;
    }
    // The data of the moved file first, then the names in both folders. The move has
    // happened; a flush that fails is written as a debug line.
    KolvaFile::syncPath(to, KolvaSyncPolicy::BestEffort);
    KolvaFile::syncFolder(to.parent_path(), KolvaSyncPolicy::BestEffort);
    // A rename within one folder changes only that folder, so it is flushed once.
    if (from.parent_path() != to.parent_path())
        KolvaFile::syncFolder(from.parent_path(), KolvaSyncPolicy::BestEffort);
    return true;
}

void s_removeUnfinishedMoves(const fs::path& folder, std::string_view prefix) noexcept
{
    std::error_code ec;
    std::vector<fs::path> unfinished;
    // The error_code overloads end the loop on the first error instead of throwing, which keeps
    // the function noexcept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (name.size() > prefix.size() + std::strlen(kUnfinishedMoveSuffix) && name.starts_with(prefix) &&
            name.ends_with(kUnfinishedMoveSuffix) &&
            ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unfinished.push_back(it->path());
    }
    // Deletion waits until the listing is finished, so removing entries never disturbs the
    // directory iteration.
    for (const fs::path& file : unfinished)
        ::unlink(file.c_str());
}

void s_syncFile(const fs::path& path)
{
    if (const int err = KolvaFile::syncPath(path, KolvaSyncPolicy::Strict))
        s_raiseErrno(err);
}

void s_copyFileExclusive(const fs::path& from, const fs::path& to)
{
    KolvaFile::Descriptor source;
    if (const int err = KolvaFile::openForRead(from, source))
        s_raiseErrno(err);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0)
        s_raiseErrno(errno);
    // A folder is reported as EISDIR; any other file that is not regular is reported as EACCES.
    if (!S_ISREG(st.st_mode))
        s_raiseErrno(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    ::fcntl(source.get(), F_SETFL, 0);

    // The source is opened and checked first, so a source that fails creates no target that would
    // then need removing.
    KolvaFile::Descriptor target;
    if (const int err = KolvaFile::openNew(to, 0644, target))
        s_raiseErrno(err);
    bool complete = false;
    // Declared after target, so it is destroyed first: on any throw the partial target is unlinked
    // even while its descriptor is still open.
    struct RemoveUnlessComplete {
        const fs::path& path;
        const bool& complete;
        ~RemoveUnlessComplete()
        {
            if (!complete)
                ::unlink(path.c_str());
        }
    } guard{to, complete};

    std::vector<char> buffer(1 << 20);
    for (;;) {
        size_t got = 0;
        if (const int err = KolvaFile::readFully(source.get(), buffer.data(), buffer.size(), got))
            s_raiseErrno(err);
        if (got == 0)
            break;
        if (const int err = KolvaFile::writeFully(target.get(), buffer.data(), got))
            s_raiseErrno(err);
        // A read shorter than the buffer is treated as the end of the file, which saves one extra
        // read that would return zero bytes.
        if (got < buffer.size())
            break;
    }
    if (const int err = KolvaFile::syncFile(target.get(), KolvaSyncPolicy::Strict))
        s_raiseErrno(err);
    if (const int err = target.close())
        s_raiseErrno(err);
    KolvaFile::syncFolder(to.parent_path(), KolvaSyncPolicy::BestEffort);
    // Set only after the data has been flushed, the descriptor closed and the folder synced; a
    // throw at any earlier step leaves no target behind.
    complete = true;
}

std::string s_mapOpenError(const std::exception& error)
{
    // A null what() is treated like an empty message.
    const std::string_view message = error.what() ? std::string_view(error.what()) : std::string_view();
    if (message.empty())
        return kVaultDatabaseInvalidText;
    // These SQLite texts are checked before the program's own failures, so a damaged file always
    // gets the broken-vault text.
    if (s_containsIgnoreCase(message, "file is not a database") ||
        s_containsIgnoreCase(message, "database disk image is malformed"))
        return kVaultDatabaseBrokenText;
    if (s_isOwnFailure(error))
        return std::string(message);
    // SQLite's words, the store's own English ones with the cause their result code gave, or a
    // system call's failure with its number.
    const std::string cause = s_failureCause(error);
    if (cause == kCauseDatabaseDamaged)
        return kVaultDatabaseBrokenText;
    return s_withCause(kVaultOpenFailedText, cause);
}

std::string s_formatInspectionReport(const KolvaIntegrityReport& report)
{
    const std::pair<const char*, uint64_t> counters[] = {
        {"退避先ノードの作成", report.evacuationFoldersCreated},
        {"孤立サブツリーの退避", report.orphansEvacuated},
        {"親子参照の修正", report.childRefsRepaired},
        {"関係図リンクノードの文脈化", report.aliasesContextualized},
        {"壊れたリンクの解除", report.linksCleared},
        {"逆リンク情報の再構築", report.linkSourcesRebuilt},
        {"リンクノードの退避", report.linkNodesEvacuated},
        {"循環参照の解除", report.cyclesBroken},
    };
    std::string lines;
    // Counters that are zero produce no line, and the lines keep the order of the table.
    for (const auto& [label, count] : counters) {
        if (count != 0)
            lines += std::string("- ") + label + ": " + std::to_string(count) + "\n";
    }
    // When every counter is zero, no lines are built and the plain notice is returned.
    if (lines.empty())
        return "保管庫の点検が完了しました。\n\n問題は見つかりませんでした。";
    return "保管庫の点検が完了しました。\n\n安全に整理できる不整合を修正しました。本文は変更していません。\n\n" + lines;
}
