// The database swap of compaction and restore, its repair at open, and the online backup.
#include "store/maintenance/KolvaVaultSwap.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaDebugOutput.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaBrokenDatabase.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/vault/KolvaVault.h"
#include "store/vault/KolvaVaultCopyCheck.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::atomic<KolvaSwapStepHook> g_swapStepHook{nullptr};
std::atomic<KolvaBackupStepHook> g_backupStepHook{nullptr};

void s_reachStep(KolvaSwapStep step)
{
    if (const KolvaSwapStepHook hook = g_swapStepHook.load())
        hook(step);
}

void s_reachBackupStep(KolvaBackupStep step)
{
    if (const KolvaBackupStepHook hook = g_backupStepHook.load())
        hook(step);
}

bool s_exists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes a stale file at the name; a folder there or a failed delete raises message.
void s_removeStale(const fs::path& path, const char* message)
{
    s_removeFileOrThrow(path, message);
}

void s_removeDatabaseQuietly(const fs::path& databasePath)
{
    for (const fs::path& file : s_databaseFileSet(databasePath))
        s_removeFileQuietly(file);
}

// Moves a broken database and its side files to backups/broken-{stamp}.db(-wal, -shm); the
// name it now has.
fs::path s_setAsideBrokenDatabase(const fs::path& databasePath, const fs::path& backupsFolder)
{
    std::error_code ignored;
    fs::create_directories(backupsFolder, ignored);
    const fs::path target = backupsFolder / s_newBrokenDatabaseFileName();
    const auto targets = s_databaseFileSet(target);
    for (const fs::path& file : targets)
        s_removeStale(file, "既存の破損DB退避ファイルを削除できませんでした。");
    const auto sources = s_databaseFileSet(databasePath);
    if (!s_moveFileWriteThrough(sources[0], targets[0]))
        s_throwRuntimeError("破損したデータベースを退避できませんでした。");
    // The log and shared memory belong to the broken file: they go with it, so nothing of it
    // is lost and nothing of it is replayed into the database that comes back.
    for (size_t i = 1; i < sources.size(); ++i) {
        if (s_exists(sources[i]))
            s_moveFileWriteThrough(sources[i], targets[i]);
    }
    s_deleteDatabaseSideFiles(databasePath);
    return targets[0];
}

// "<text>\n\n<notice>", or text alone without a notice.
std::string s_withNotice(std::string text, const std::string& notice)
{
    if (!notice.empty())
        text += "\n\n" + notice;
    return text;
}

// Why a backup is refused, in the user's words.
std::string s_notWholeCause(const KolvaVaultCopyCheck::Verdict& verdict)
{
    using State = KolvaVaultCopyCheck::State;
    switch (verdict.state) {
    case State::Whole:
        break;
    case State::NotAFile:
        return "ファイルではなく、リンクまたはフォルダーです。";
    case State::LogBeside:
        return "横に書き込みのログ（-wal）があり、このファイルだけでは完全なデータベースになりません。";
    case State::HotJournalBeside:
        return "横に書き込み途中のジャーナル（-journal）があります。";
    case State::Damaged:
        return "データベースが壊れているか、データベースではありません。";
    case State::NotAVault:
        return verdict.message.empty() ? "Sorvandelの保管庫のデータベースではありません。"
                                       : "Sorvandelの保管庫のデータベースではありません（" + verdict.message + "）。";
    case State::NewerVersion:
        return "このバージョンのSorvandelでは読めない形式（" + verdict.message + "）で保存されています。";
    case State::Unreadable:
        if (verdict.resultCode != 0)
            return s_sqliteCauseText(verdict.resultCode, verdict.error);
        if (verdict.error != 0)
            return s_errnoCauseText(verdict.error);
        return "ファイルを読み込めませんでした。";
    }
    return {};
}

// The refusal of a restore whose source is no whole backup; nothing has been moved yet.
std::string s_restoreRefusalText(const fs::path& backupFile, const KolvaVaultCopyCheck::Verdict& verdict)
{
    using State = KolvaVaultCopyCheck::State;
    const std::string name = backupFile.filename().string();
    std::string head;
    if (verdict.state == State::Unreadable)
        head = "バックアップ「" + name + "」を読み込めないため、復元できません。";
    else if (verdict.state == State::NewerVersion)
        head = "バックアップ「" + name + "」は新しいバージョンのSorvandelで作られているため、このバージョンでは復元できません。";
    else
        head = "バックアップ「" + name + "」は完全なデータベースではないため、復元できません。";
    return head + "\n\n原因：" + s_notWholeCause(verdict) + "\n\n保管庫のファイルは変更していません。";
}

struct SqliteBackupTarget {
    sqlite3* db = nullptr;
    ~SqliteBackupTarget()
    {
        if (db)
            sqlite3_close_v2(db);
    }
    std::string message(const char* fallback) const
    {
        const char* text = db ? sqlite3_errmsg(db) : nullptr;
        return text && *text ? text : fallback;
    }
};

} // namespace

void s_setSwapStepHookForTesting(KolvaSwapStepHook hook)
{
    g_swapStepHook = hook;
}

void s_setBackupStepHookForTesting(KolvaBackupStepHook hook)
{
    g_backupStepHook = hook;
}

std::optional<KolvaTrustedCopy> KolvaTrustedCopy::of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    KolvaTrustedCopy copy;
    copy.device = st.st_dev;
    copy.inode = st.st_ino;
    copy.size = st.st_size;
    copy.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    copy.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return copy;
}

bool KolvaTrustedCopy::matches(const fs::path& path) const
{
    const std::optional<KolvaTrustedCopy> now = of(path);
    return now && now->device == device && now->inode == inode && now->size == size &&
           now->modifiedNs == modifiedNs && now->changedNs == changedNs;
}

bool s_isBusyFailure(std::string_view message)
{
    return s_containsIgnoreCase(message, "database is locked") || s_containsIgnoreCase(message, "table is locked") ||
           s_carriedCause(message) == kCauseDatabaseBusy ||
           message.find("この保管庫は既に開かれています。") != std::string_view::npos;
}

KolvaDatabaseState s_probeDatabase(const fs::path& databasePath, const KolvaTrustedCopy* trusted)
{
    // An empty file holds no vault, and SQLite would delete a log beside it on the way (its
    // rule for an empty database): it goes aside with its log as it is.
    struct stat st {};
    if (::stat(databasePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return KolvaDatabaseState::Broken;
    std::unique_ptr<KolvaVault> vault;
    try {
        // SQLite judges the whole file first, before the vault's open writes anything into it;
        // a copy the swap itself made from a judged source, untouched since, is not judged twice.
        const bool trustedCopy = trusted && trusted->matches(databasePath);
        if (trustedCopy)
            s_debugOutput("swap: the copy put in place is trusted: its source was judged whole");
        else if (!KolvaVaultCopyCheck::passesQuickCheckInPlace(databasePath))
            return KolvaDatabaseState::Broken;
        vault = KolvaVault::open(databasePath);
        if (!vault->hasNodes())
            return KolvaDatabaseState::Broken;
    } catch (const std::exception& error) {
        // Someone else holding the file says nothing about it, and must not get it moved. Any
        // other failure (damage, a schema this program cannot read, an unreadable file) means
        // this database does not open: the previous one is the one to have.
        if (s_isBusyFailure(error.what()))
            throw;
        s_debugOutput(std::string("swap: the database in place does not open: ") + error.what());
        return KolvaDatabaseState::Broken;
    }
    return KolvaDatabaseState::Usable;
}

void s_deleteDatabaseSideFiles(const fs::path& databasePath)
{
    const auto files = s_databaseFileSet(databasePath);
    s_removeFileOrThrow(files[1], "データベースのWALファイルを削除できませんでした。");
    s_removeFileOrThrow(files[2], "データベースの共有メモリファイルを削除できませんでした。");
}

void s_deleteMetricsCacheFiles(const fs::path& databasePath)
{
    const fs::path folder = databasePath.parent_path();
    s_removeFileQuietly(folder / "metrics.cache");
    s_removeFileQuietly(folder / "metrics.cache.running");
}

void s_restoreAfterFailedSwap(const fs::path& databasePath, const fs::path& recoveryPath)
{
    if (!s_exists(recoveryPath))
        return;
    s_removeFileOrThrow(databasePath, "復元に失敗したデータベースを削除できませんでした。");
    s_moveFileWriteThrough(recoveryPath, databasePath);
}

namespace {

// Removes what an interrupted compaction or move left: sorvandel.tmp.db with its side files, and
// the unfinished copies of moves across file systems.
void s_removeLeftovers(const fs::path& vaultFolder, const std::string& appTitle)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    const fs::path backupsFolder = s_vaultBackupsFolder(vaultFolder, appTitle);
    s_removeDatabaseQuietly(s_vacuumTempDatabasePath(vaultFolder, appTitle));
    s_removeUnfinishedMoves(databasePath.parent_path(), databasePath.filename().string());
    s_removeUnfinishedMoves(backupsFolder, s_recoveryDatabasePath(vaultFolder, appTitle).filename().string());
    s_removeUnfinishedMoves(backupsFolder, "broken-");
}

// recovery.db back at the database's name, which is free.
void s_moveRecoveryBack(const fs::path& databasePath, const fs::path& recoveryPath)
{
    s_deleteDatabaseSideFiles(databasePath);
    if (!s_moveFileWriteThrough(recoveryPath, databasePath))
        s_throwRuntimeError("復元退避ファイルを戻せませんでした。");
}

} // namespace

void s_repairBeforeOpen(const fs::path& vaultFolder, const std::string& appTitle, KolvaOpenRepairs& repairs,
                        const KolvaTrustedCopy* trusted)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    const fs::path recoveryPath = s_recoveryDatabasePath(vaultFolder, appTitle);
    repairs.backupsNotice = s_tidyBackupsFolder(vaultFolder, appTitle);
    s_removeLeftovers(vaultFolder, appTitle);
    if (!s_exists(recoveryPath))
        return;
    if (!s_exists(databasePath)) {
        s_moveRecoveryBack(databasePath, recoveryPath);
        return;
    }
    if (s_probeDatabase(databasePath, trusted) == KolvaDatabaseState::Usable) {
        repairs.swapPending = true;
        return;
    }
    repairs.setAsideDatabase = s_putBackReplacedDatabase(vaultFolder, appTitle);
}

void s_keepSwappedInDatabase(const fs::path& vaultFolder, const std::string& appTitle)
{
    s_removeFileQuietly(s_recoveryDatabasePath(vaultFolder, appTitle));
}

fs::path s_putBackReplacedDatabase(const fs::path& vaultFolder, const std::string& appTitle)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    const fs::path setAside = s_setAsideBrokenDatabase(databasePath, s_vaultBackupsFolder(vaultFolder, appTitle));
    // What the cache knows belongs to the file that went aside.
    s_deleteMetricsCacheFiles(databasePath);
    s_moveRecoveryBack(databasePath, s_recoveryDatabasePath(vaultFolder, appTitle));
    s_debugOutput("swap: the database put in place did not open; set aside as " + setAside.string() +
                  ", the previous one is back");
    return setAside;
}

KolvaOpenRepairs s_recoverPendingSwap(const fs::path& vaultFolder, const std::string& appTitle)
{
    KolvaOpenRepairs repairs;
    s_repairBeforeOpen(vaultFolder, appTitle, repairs);
    if (repairs.swapPending) {
        s_keepSwappedInDatabase(vaultFolder, appTitle);
        repairs.swapPending = false;
    }
    return repairs;
}

fs::path s_settlePendingSwap(const fs::path& vaultFolder, const std::string& appTitle, KolvaLiveDatabase live)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    const fs::path recoveryPath = s_recoveryDatabasePath(vaultFolder, appTitle);
    s_removeLeftovers(vaultFolder, appTitle);
    if (!s_exists(recoveryPath))
        return {};
    if (!s_exists(databasePath)) {
        s_moveRecoveryBack(databasePath, recoveryPath);
        return {};
    }
    if (live == KolvaLiveDatabase::Opened) {
        // The database in place opened after the swap that left this; only its removal failed.
        s_removeStale(recoveryPath, "既存の復元退避ファイルを削除できませんでした。");
        s_debugOutput("swap: removed a recovery.db the last open left behind");
        return {};
    }
    return s_putBackReplacedDatabase(vaultFolder, appTitle);
}

void s_swapInDatabase(const fs::path& vaultFolder, const std::string& appTitle,
                      const std::function<void(const fs::path& temporaryPath)>& produce, const char* swapFailedText,
                      KolvaLiveDatabase live, std::optional<KolvaTrustedCopy>* swappedIn)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    const fs::path temporaryPath = s_vacuumTempDatabasePath(vaultFolder, appTitle);
    const fs::path recoveryPath = s_recoveryDatabasePath(vaultFolder, appTitle);
    if (swappedIn)
        swappedIn->reset();
    std::error_code ignored;
    fs::create_directories(s_vaultBackupsFolder(vaultFolder, appTitle), ignored);
    // The database a pending swap left in place is judged before anything is copied from it
    // or moved: recovery.db is never deleted while it may be the only database that opens.
    s_settlePendingSwap(vaultFolder, appTitle, live);

    const auto temporaryFiles = s_databaseFileSet(temporaryPath);
    for (const fs::path& file : temporaryFiles)
        s_removeStale(file, "既存の一時データベースを削除できませんでした。");
    // Until the live database has moved, a failure leaves it as it was and takes the new copy away.
    try {
        produce(temporaryPath);
        s_syncFile(temporaryPath);
        s_reachStep(KolvaSwapStep::CopyWritten);

        // Settled above; one there now is no stale file to delete.
        if (s_exists(recoveryPath))
            s_throwRuntimeError("既存の復元退避ファイルを削除できませんでした。");
        s_reachStep(KolvaSwapStep::RecoveryRemoved);
        s_deleteDatabaseSideFiles(databasePath);
        s_deleteMetricsCacheFiles(databasePath);
        s_reachStep(KolvaSwapStep::SideFilesRemoved);
        if (s_exists(databasePath) && !s_moveFileWriteThrough(databasePath, recoveryPath))
            s_throwRuntimeError("現在のデータベースを退避できませんでした。");
    } catch (const std::exception& e) {
        s_removeDatabaseQuietly(temporaryPath);
        // The steps' own texts are the user's already; a system or SQLite message is not.
        if (s_isOwnFailure(e))
            throw;
        s_throwRuntimeError(s_failureWithCause(swapFailedText, e));
    } catch (...) {
        s_removeDatabaseQuietly(temporaryPath);
        throw;
    }
    s_reachStep(KolvaSwapStep::LiveMovedAside);
    if (!s_moveFileWriteThrough(temporaryPath, databasePath)) {
        s_restoreAfterFailedSwap(databasePath, recoveryPath);
        s_throwRuntimeError(swapFailedText);
    }
    if (swappedIn)
        *swappedIn = KolvaTrustedCopy::of(databasePath);
    s_reachStep(KolvaSwapStep::NewInPlace);
}

void s_compactVaultDatabase(const fs::path& vaultFolder, const std::string& appTitle,
                            std::optional<KolvaTrustedCopy>* swappedIn)
{
    const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
    if (!s_exists(databasePath))
        s_throwRuntimeError("保管庫が開かれていません。");
    s_swapInDatabase(
        vaultFolder, appTitle,
        [&](const fs::path& temporaryPath) {
            try {
                auto vault = KolvaVault::open(databasePath);
                vault->vacuumInto(temporaryPath);
                vault->checkpointWal();
            } catch (const std::exception& e) {
                s_throwRuntimeError(s_failureWithCause("データベースを圧縮できませんでした。", e));
            }
        },
        "圧縮済みデータベースへ差し替えできませんでした。", KolvaLiveDatabase::Opened, swappedIn);
}

std::string s_restoreVaultDatabase(const fs::path& vaultFolder, const std::string& appTitle, const fs::path& backupFile,
                                   const char* copyFailedText, const std::function<void()>& beforeSwap,
                                   KolvaLiveDatabase live, std::optional<KolvaTrustedCopy>* swappedIn)
{
    std::string notice = s_tidyBackupsFolder(vaultFolder, appTitle);
    // Judged before anything is copied or moved: a file that is no whole database would only be
    // set aside by the next open, and a copy with its log beside it would come back without it.
    const KolvaVaultCopyCheck::Verdict verdict = KolvaVaultCopyCheck::judgeCopy(backupFile);
    if (!verdict.whole())
        throw KolvaRestoreRefused(s_withNotice(s_restoreRefusalText(backupFile, verdict), notice));
    try {
        const fs::path databasePath = s_vaultDatabasePath(vaultFolder, appTitle);
        const fs::path backupsFolder = s_vaultBackupsFolder(vaultFolder, appTitle);
        if (const fs::path setAside = s_settlePendingSwap(vaultFolder, appTitle, live); !setAside.empty()) {
            // The database that came back is the last one that opened; the restore replaces it
            // by choice, never by losing it.
            const fs::path kept = s_saveReplacedDatabaseFiles(vaultFolder, appTitle, databasePath, backupsFolder);
            notice = s_withNotice("前回の復元または圧縮で置き換えたデータベースは、開けることをまだ確かめていなかったため、"
                                  "次の場所に退避して元のデータベースに戻しました。\n" +
                                      setAside.string() +
                                      "\n\n元のデータベースは、この復元で置き換える前に次のフォルダーに保存しました。\n" +
                                      kept.string(),
                                  notice);
        }
        if (beforeSwap)
            beforeSwap();
        s_swapInDatabase(
            vaultFolder, appTitle,
            [&](const fs::path& temporaryPath) {
                try {
                    s_copyFileExclusive(backupFile, temporaryPath);
                } catch (const std::exception& e) {
                    s_throwRuntimeError(s_failureWithCause(copyFailedText, e));
                }
            },
            copyFailedText, live, swappedIn);
    } catch (const std::exception& e) {
        if (notice.empty())
            throw;
        s_throwRuntimeError(s_withNotice(s_failureText(copyFailedText, e), notice));
    }
    return notice;
}

namespace {

constexpr const char* kBackupFailedText = "データベースのバックアップに失敗しました。";

std::string s_makeBackup(const fs::path& vaultFolder, const std::string& appTitle, const std::string& comment,
                         std::string* notice)
{
    // What an earlier backup or restore left unfinished goes before a new copy exists.
    const std::string tidyNotice = s_tidyBackupsFolder(vaultFolder, appTitle);
    if (notice)
        *notice = tidyNotice;
    std::error_code ignored;
    fs::create_directories(s_vaultBackupsFolder(vaultFolder, appTitle), ignored);
    // The folder as it lies with every link on the way resolved, once: a backups folder kept on
    // another disk through a link is followed, and the copy's own name is opened without
    // following a link (SQLite's no-follow refuses a link anywhere in a path).
    std::error_code resolveError;
    fs::path backupsFolder = fs::canonical(s_vaultBackupsFolder(vaultFolder, appTitle), resolveError);
    if (resolveError)
        backupsFolder = s_pathInResolvedFolder(s_vaultBackupsFolder(vaultFolder, appTitle));

    // A new name for every backup, free in its final and its unfinished form: two within one
    // millisecond wait for the next.
    const auto taken = [&](const std::string& name) {
        return s_exists(backupsFolder / name) || s_exists(backupsFolder / (name + kUnfinishedSuffix));
    };
    std::string dbFile = s_newBackupFileName();
    while (taken(dbFile)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dbFile = s_newBackupFileName();
    }
    const fs::path finalPath = backupsFolder / dbFile;
    fs::path partialPath = finalPath;
    partialPath += kUnfinishedSuffix;

    // Its own read-only connection: a WAL reader sees committed transactions only, and the
    // session's connections are neither used nor blocked.
    KolvaSqliteConnection source;
    if (const int rc = s_openSqliteReadOnly(s_vaultDatabasePath(vaultFolder, appTitle), source); rc != SQLITE_OK)
        s_throwSqliteFailure(std::string("backup source open failed: ") + sqlite3_errstr(rc), rc, s_lastOpenSystemError());

    // The copy is made under its unfinished name and takes its final name only once it is
    // whole and flushed, so a process stopped on the way leaves nothing a later tidy-up could
    // mistake for a backup. A failure of this backup takes back what it made.
    enum class Made { Nothing, Unfinished, Final, Listed } made = Made::Nothing;
    struct TakeBackUnlessListed {
        const fs::path& partialPath;
        const fs::path& finalPath;
        const Made& made;
        ~TakeBackUnlessListed()
        {
            if (made == Made::Unfinished) {
                s_removeDatabaseQuietly(partialPath);
                fs::path journal = partialPath;
                journal += "-journal";
                s_removeFileQuietly(journal);
            } else if (made == Made::Final) {
                s_removeFileQuietly(finalPath);
            }
        }
    } takeBack{partialPath, finalPath, made};

    SqliteBackupTarget target;
    made = Made::Unfinished;
    const int openResult = sqlite3_open_v2(partialPath.c_str(), &target.db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                                           nullptr);
    if (openResult != SQLITE_OK)
        s_throwSqliteFailure(target.message("backup destination open failed"), target.db, openResult);
    s_applyConnectionPolicy(target.db, KolvaSchemaTrust::Untrusted);

    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.get(), "main");
    if (!backup)
        s_throwSqliteFailure(target.message("backup destination open failed"), target.db, SQLITE_OK);
    s_reachBackupStep(KolvaBackupStep::Copying);
    const int stepResult = sqlite3_backup_step(backup, -1);
    const int finishResult = sqlite3_backup_finish(backup);
    if (stepResult != SQLITE_DONE || finishResult != SQLITE_OK) {
        // The failing side may be the source: its result code says what went wrong.
        const int rc = stepResult != SQLITE_DONE ? stepResult : finishResult;
        s_throwSqliteFailure(target.message("backup failed") + ": " + sqlite3_errstr(rc), target.db, rc);
    }
    sqlite3* closing = target.db;
    target.db = nullptr;
    if (sqlite3_close(closing) != SQLITE_OK) {
        sqlite3_close_v2(closing);
        s_throwRuntimeError("backup destination close failed");
    }
    s_syncFile(partialPath);
    s_reachBackupStep(KolvaBackupStep::CopyWritten);

    if (const int error = KolvaFile::renameNoReplace(partialPath, finalPath); error != 0)
        s_throwErrnoHrFailure(error, "KolvaFile::renameNoReplace(partialPath, finalPath)", __FILE__, __LINE__);
    made = Made::Final;
    if (const int error = KolvaFile::syncFolder(backupsFolder, KolvaSyncPolicy::Strict); error != 0)
        s_throwErrnoHrFailure(error, "KolvaFile::syncFolder(backupsFolder, KolvaSyncPolicy::Strict)", __FILE__, __LINE__);

    // The restore dialog shows the catalogue: the backup is done once it is listed there with
    // its comment.
    KolvaBackupEntry entry;
    entry.createdAt = s_fileTimeNow();
    entry.dbFile = dbFile;
    entry.comment = comment;
    const int flushError = s_appendBackupCatalogEntry(backupsFolder / s_backupIndexPath(vaultFolder, appTitle).filename(), entry);
    made = Made::Listed;
    if (flushError != 0 && notice) {
        *notice = s_withNotice("バックアップは作成され、一覧にも登録されましたが、一覧の変更をディスクへ確実に書き込めたかを確認できませんでした。\n\n原因：" +
                                   s_errnoCauseText(flushError),
                               tidyNotice);
    }
    return dbFile;
}

} // namespace

std::string s_backupVaultDatabase(const fs::path& vaultFolder, const std::string& appTitle, const std::string& comment,
                                  std::string* notice)
{
    std::string made;
    try {
        return s_makeBackup(vaultFolder, appTitle, comment, notice ? notice : &made);
    } catch (const std::exception& e) {
        // A list rebuilt on the way is told with the failure: nothing else will tell it.
        s_throwRuntimeError(s_withNotice(s_failureWithCause(kBackupFailedText, e), notice ? *notice : made));
    }
}
