// The synchronisation of a Markdown export with its previous export: the management JSON,
// the plan, the backup archive and the removal of stale files. Formats are in the header.
#include "io/export/KolvaMarkdownExporter.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"
#include "model/outline/IProgress.h"
#include "platform/KolvaProcess.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The archiver: a fixed program, never looked up on PATH.
constexpr const char* kArchiver = "/usr/bin/bsdtar";

// Never returns; the error number is reported with this file's name and the caller's line, so each
// throw site below stays distinguishable.
[[noreturn]] void s_throwErrno(int err, int line)
{
    s_throwErrnoWin32Failure(err, __FILE__, line);
}

// Two-space indentation and a trailing newline; both the management record and the backup manifest
// are written through here.
std::string s_dumpJson(const nlohmann::json& json)
{
    // Paths from the file system need not be valid UTF-8; they must not stop the write.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Counts both kinds of separator, so "a\b/c" gives 2; collectParentFolders uses the count as a
// folder's depth.
size_t s_separatorCount(const std::string& path)
{
    return static_cast<size_t>(std::count_if(path.begin(), path.end(), [](char c) { return c == '\\' || c == '/'; }));
}

// Copies a regular file's bytes without following a link at its name.
void s_copyRegularFile(const fs::path& from, const fs::path& to)
{
    // Any failure from here on throws: the source must open, be a regular file and be switched to
    // blocking reads before anything is created at the destination.
    KolvaFile::Descriptor in;
    if (const int err = KolvaFile::openForRead(from, in))
        s_throwErrno(err, __LINE__);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        s_throwErrno(errno, __LINE__);
    // The file is checked through the open descriptor, so the check and the read apply to the same
    // file even if the name changes in between.
    if (!S_ISREG(st.st_mode))
        s_throwErrno(EINVAL, __LINE__);
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags == -1 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        s_throwErrno(errno, __LINE__);
    KolvaFile::Descriptor out;
    // Opened as a new file with mode 0644; staging names come from a fresh folder, so an existing
    // entry here fails instead of being overwritten.
    if (const int err = KolvaFile::openNew(to, 0644, out))
        s_throwErrno(err, __LINE__);
    // Copied in 1 MiB chunks, so memory use does not grow with the file's size.
    std::vector<uint8_t> buffer(1048576);
    while (true) {
        size_t got = 0;
        if (const int err = KolvaFile::readFully(in.get(), buffer.data(), buffer.size(), got))
            s_throwErrno(err, __LINE__);
        if (got == 0)
            break;
        if (const int err = KolvaFile::writeFully(out.get(), buffer.data(), got))
            s_throwErrno(err, __LINE__);
        // A chunk shorter than the buffer is taken as the end of the file, which saves one more
        // read that would return zero.
        if (got < buffer.size())
            break;
    }
    // Closed explicitly so that an error reported at close (a delayed write failure) throws
    // instead of being lost in the destructor.
    if (const int err = out.close())
        s_throwErrno(err, __LINE__);
}

} // namespace

// Takes the list by value: callers either move a list in or, like recordSyncTarget, pass one that
// is copied and left unchanged.
std::vector<std::string> KolvaMarkdownExporter::sortUnique(std::vector<std::string> list)
{
    // Byte for byte: on this file system "Chapter" and "chapter" are two entries, so a
    // rename by letter case leaves a file of the old name to back up and remove.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

std::string KolvaMarkdownExporter::nowLocalTimestamp()
{
    // Every field is zero-padded to a fixed width, so comparing two stamps as text gives the same
    // order as comparing the times.
    return _localTimeText("%04u-%02u-%02uT%02u:%02u:%02u");
}

std::vector<KolvaMarkdownExportTarget> KolvaMarkdownExporter::loadManagementJson(const fs::path& path)
{
    std::vector<KolvaMarkdownExportTarget> targets;
    // No configured path, or no file yet, means no earlier exports: the caller gets an empty list,
    // not an error.
    if (path.empty())
        return targets;
    struct stat st {};
    // lstat only tests whether the name exists; any error other than "not found" (permissions, for
    // instance) throws instead of silently dropping the record.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return targets;
        s_throwErrno(errno, __LINE__);
    }
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    const nlohmann::json json = s_parseJsonText(bytes);
    // A file whose top level is not an object is rejected outright, whereas a missing or non-array
    // "targets" is read as an empty list.
    if (!json.is_object())
        s_throwRuntimeError("Markdown Export管理JSONが不正です。");
    const auto list = json.find("targets");
    if (list == json.end() || !list->is_array())
        return targets;
    for (const nlohmann::json& item : *list) {
        // Entries that are not objects are skipped, so one damaged entry does not discard the
        // others.
        if (!item.is_object())
            continue;
        KolvaMarkdownExportTarget target;
        // A member of the wrong type fails with the reader's type error.
        target.path = item.value("path", std::string());
        target.lastExportedAt = item.value("lastExportedAt", std::string());
        target.lastBackupPath = item.value("lastBackupPath", std::string());
        // Without an options object the target keeps its defaults; with one, each missing key
        // falls back to the same values used here (timestamp root on, sync and skip-backup off).
        if (const auto options = item.find("options"); options != item.end() && options->is_object()) {
            target.createTimestampRoot = options->value("createTimestampRoot", true);
            target.syncFolder = options->value("syncFolder", false);
            target.skipSyncBackup = options->value("skipSyncBackup", false);
        }
        if (const auto files = item.find("lastExportedFiles"); files != item.end() && files->is_array()) {
            for (const nlohmann::json& file : *files) {
                // Non-string entries in the file list are dropped, not turned into empty paths.
                if (file.is_string())
                    target.lastExportedFiles.push_back(file.get<std::string>());
            }
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

void KolvaMarkdownExporter::saveManagementJson(const fs::path& path,
                                               const std::vector<KolvaMarkdownExportTarget>& targets)
{
    if (path.empty())
        s_throwRuntimeError("Markdown Export管理JSONの保存先が未指定です。");
    // Keys are set in alphabetical order, matching the order in which the library's default object
    // type writes them, so the saved text is stable between runs.
    nlohmann::json list = nlohmann::json::array();
    for (const KolvaMarkdownExportTarget& target : targets) {
        nlohmann::json item;
        item["lastBackupPath"] = target.lastBackupPath.string();
        item["lastExportedAt"] = target.lastExportedAt;
        item["lastExportedFiles"] = target.lastExportedFiles;
        item["options"] = {{"createTimestampRoot", target.createTimestampRoot},
                           {"skipSyncBackup", target.skipSyncBackup},
                           {"syncFolder", target.syncFolder}};
        item["path"] = target.path.string();
        list.push_back(std::move(item));
    }
    // The whole list is rewritten each time, so records for other targets must be passed in again
    // or they are lost.
    const nlohmann::json json = {{"targets", std::move(list)}, {"version", 1}};
    // The parent folders are made first, so saving into a profile folder that does not exist yet
    // still succeeds.
    ensureFolderTree(path.parent_path());
    writeFileBytes(path, s_dumpJson(json), std::nullopt);
}

std::optional<fs::path> KolvaMarkdownExporter::findPreviousSyncTarget(const fs::path& managementJsonPath)
{
    const std::vector<KolvaMarkdownExportTarget> targets = loadManagementJson(managementJsonPath);
    const KolvaMarkdownExportTarget* best = nullptr;
    for (const KolvaMarkdownExportTarget& target : targets) {
        // Only a record of a plain sync folder (no timestamp root) whose folder still exists on
        // disk can be a candidate.
        if (target.createTimestampRoot || !target.syncFolder || target.path.empty())
            continue;
        std::error_code ec;
        if (!fs::is_directory(target.path, ec))
            continue;
        // The fixed-width stamps order as text; on equal stamps the later record wins.
        if (!best || target.lastExportedAt >= best->lastExportedAt)
            best = &target;
    }
    // No record qualified, including when the management file is missing or empty.
    if (!best)
        return std::nullopt;
    return best->path;
}

uint64_t KolvaMarkdownExporter::countBackupArchives(const fs::path& folder)
{
    // An empty path or a missing folder counts as zero archives, not as an error.
    if (folder.empty())
        return 0;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return 0;
    uint64_t count = 0;
    // A directory read error ends the count early and returns what was counted up to that point.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names ending in ".7z" count; e.g. "x.7z" counts while "x.7z.tmp" and ".7" do not.
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".7z") != 0)
            continue;
        std::error_code typeError;
        // An entry whose type cannot be read is counted, because the query then reports it as not
        // a directory.
        if (!it->is_directory(typeError))
            ++count;
    }
    return count;
}

KolvaMarkdownSyncPlan KolvaMarkdownExporter::planSync(const fs::path& root, const KolvaMarkdownExportOptions& options,
                                                      const KolvaMarkdownExportTarget* previous,
                                                      const std::vector<std::string>& plannedFiles,
                                                      IProgress* progress)
{
    KolvaMarkdownSyncPlan plan;
    // The set lets each previously exported file be checked against the planned files in constant
    // time.
    const std::unordered_set<std::string> planned(plannedFiles.begin(), plannedFiles.end());
    fs::path full;
    for (const std::string& file : plannedFiles) {
        // A planned file counts as an overwrite only if something already sits at its place inside
        // the root; new files need no backup.
        const EntryType type = _entryInside(root, file, full);
        if (type == EntryType::File || type == EntryType::Other)
            plan.overwriteFiles.push_back(file);
    }
    if (previous) {
        for (const std::string& file : previous->lastExportedFiles) {
            // The record is read from a file: only paths that stay inside the root count.
            if (!isSafeRelativePath(file) || planned.count(file))
                continue;
            // Stale files are deleted only if they still exist as a file or other non-folder
            // entry; a missing one is already gone, and a folder is not touched.
            const EntryType type = _entryInside(root, file, full);
            if (type == EntryType::File || type == EntryType::Other)
                plan.deleteFiles.push_back(file);
        }
    }
    // Sorting also removes duplicates, so the backup, the manifest and the deletion each handle a
    // path once.
    plan.overwriteFiles = sortUnique(std::move(plan.overwriteFiles));
    plan.deleteFiles = sortUnique(std::move(plan.deleteFiles));
    // With the backup skipped, backupArchivePath stays empty; it is also empty when both lists are
    // empty.
    if (!options.skipSyncBackup)
        plan.backupArchivePath = backupSyncTarget(root, options.backupFolder, plan.overwriteFiles, plan.deleteFiles,
                                                  progress, options.cancel);
    return plan;
}

void KolvaMarkdownExporter::copyToStaging(std::unordered_set<std::string>& copied, const fs::path& root,
                                          const fs::path& staging, const std::string& relativePath)
{
    // The path is marked as seen before its type is checked, so a missing or folder entry is not
    // checked again either.
    if (!copied.insert(relativePath).second)
        return;
    fs::path source;
    const EntryType type = _entryInside(root, relativePath, source);
    if (type != EntryType::File && type != EntryType::Other)
        return;
    // The staging folder is ours: its sub-folders are made one level at a time, no link
    // followed.
    fs::path target = staging;
    // E.g. "a/b/c.md" makes staging/a, then staging/a/b, then copies to staging/a/b/c.md; both
    // separator kinds split the path.
    size_t start = 0;
    while (true) {
        const size_t end = relativePath.find_first_of("\\/", start);
        if (end == std::string::npos)
            break;
        target /= relativePath.substr(start, end - start);
        ensureFolder(target);
        start = end + 1;
    }
    target /= relativePath.substr(start);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
        s_throwErrno(errno, __LINE__);
    if (S_ISLNK(st.st_mode)) {
        // A link is archived as the link, never as what it points at.
        std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t length = ::readlink(source.c_str(), link.data(), link.size());
        if (length < 0)
            s_throwErrno(errno, __LINE__);
        link.resize(static_cast<size_t>(length));
        if (::symlink(link.c_str(), target.c_str()) != 0)
            s_throwErrno(errno, __LINE__);
        return;
    }
    // Only links and regular files reach the staging folder; everything else is left out of the
    // archive without error.
    if (!S_ISREG(st.st_mode))
        return; // a device or pipe is neither read nor archived
    s_copyRegularFile(source, target);
}

fs::path KolvaMarkdownExporter::backupSyncTarget(const fs::path& root, const fs::path& backupFolder,
                                                 const std::vector<std::string>& overwriteFiles,
                                                 const std::vector<std::string>& deleteFiles, IProgress* progress,
                                                 const KolvaManualResetEvent* cancel)
{
    // With nothing to overwrite or delete, no archive is made and an empty path is returned.
    if (overwriteFiles.empty() && deleteFiles.empty())
        return fs::path();
    if (backupFolder.empty())
        s_throwRuntimeError("Markdown Exportバックアップ先が未指定です。");
    if (progress)
        progress->setDescription("同期先をバックアップしています...");
    ensureFolderTree(backupFolder);
    // A new GUID in the name keeps simultaneous or earlier, unremoved stagings apart.
    const fs::path staging = makeUniqueName(backupFolder, "staging-" + s_newGuidString(), "");
    ensureFolder(staging);
    fs::path archive;
    try {
        std::unordered_set<std::string> copied;
        for (const std::string& file : overwriteFiles)
            copyToStaging(copied, root, staging, file);
        for (const std::string& file : deleteFiles)
            copyToStaging(copied, root, staging, file);
        // The manifest records which files were about to be overwritten or deleted and where, so
        // an archive can be matched to its target.
        const nlohmann::json manifest = {{"createdAt", nowLocalTimestamp()},
                                         {"deleteFiles", deleteFiles},
                                         {"overwriteFiles", overwriteFiles},
                                         {"targetPath", root.string()}};
        writeFileBytes(staging / "manifest-before.json", s_dumpJson(manifest), std::nullopt);
        // The archive is named after the local time; makeUniqueName keeps two backups taken within
        // the same second apart.
        archive = makeUniqueName(backupFolder, _localTimeText("%04u-%02u-%02u %02u%02u%02u markdown export backup"),
                                 ".7z");
        runTarArchive(archive, staging, cancel);
    } catch (...) {
        removeFolderTreeQuietly(staging);
        throw;
    }
    // Staging is removed on success too: only the archive is kept.
    removeFolderTreeQuietly(staging);
    return archive;
}

void KolvaMarkdownExporter::runTarArchive(const fs::path& archivePath, const fs::path& sourceFolder,
                                          const KolvaManualResetEvent* cancel, std::chrono::milliseconds timeLimit)
{
    // An argument vector: paths with blanks or quotes reach the archiver as they are.
    const std::vector<std::string> argv = {kArchiver, "-a", "-cf", archivePath.string(), "-C", sourceFolder.string(),
                                           "."};
    int exitCode = 0;
    // The archiver's own exit code is separate from err, which reports launching, waiting, the
    // time limit or cancellation.
    const int err = s_runAndWait(argv, timeLimit, cancel, exitCode);
    // A timeout or cancellation falls through to the cleanup below; any other launch or wait error
    // throws directly.
    if (err != 0 && err != ETIMEDOUT && err != ECANCELED)
        s_throwErrno(err, __LINE__);
    if (err != 0 || exitCode != 0) {
        // A half-written archive is no backup; it must not be counted or offered as one.
        ::unlink(archivePath.c_str());
        s_throwRuntimeError("Markdown Exportバックアップの作成に失敗しました。");
    }
}

std::vector<std::string> KolvaMarkdownExporter::collectParentFolders(const std::vector<std::string>& files)
{
    std::vector<std::string> folders;
    for (const std::string& file : files) {
        std::string path = file;
        while (true) {
            // Walks up one folder at a time: "a/b/c.md" yields "a/b", then "a"; a separator at
            // position 0 stops the walk, so "/x" adds nothing.
            const size_t cut = path.find_last_of("\\/");
            if (cut == std::string::npos || cut == 0)
                break;
            path.resize(cut);
            if (!path.empty())
                folders.push_back(path);
        }
    }
    // The parents of several files overlap; duplicates are removed first, then the list is
    // reordered.
    folders = sortUnique(std::move(folders));
    // Deepest first, so a child folder is removed before its parent; e.g. "a/b" (1 separator)
    // comes before "a" (0), and equal depths stay in byte order.
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        const size_t depthA = s_separatorCount(a);
        const size_t depthB = s_separatorCount(b);
        if (depthA != depthB)
            return depthA > depthB;
        return a < b;
    });
    return folders;
}

void KolvaMarkdownExporter::deleteStaleFiles(const fs::path& root, const std::vector<std::string>& deleteFiles)
{
    fs::path full;
    for (const std::string& file : deleteFiles) {
        const EntryType type = _entryInside(root, file, full);
        // A file already gone is skipped, so running the deletion twice does not fail.
        if (type == EntryType::Missing)
            continue;
        if (type == EntryType::Folder)
            s_throwRuntimeError("同期削除対象がファイルではありません。");
        // A link is removed itself; what it points at is untouched.
        if (::unlink(full.c_str()) != 0)
            s_throwErrno(errno, __LINE__);
    }
    // Only folders that held deleted files are candidates; folders elsewhere in the root are left
    // alone.
    for (const std::string& folder : collectParentFolders(deleteFiles)) {
        const EntryType type = _entryInside(root, folder, full);
        // A link in a folder's place is not ours to remove.
        if (type == EntryType::Missing || type == EntryType::Other)
            continue;
        if (type != EntryType::Folder)
            s_throwRuntimeError("同期削除後の空フォルダー掃除対象がフォルダーではありません。");
        // A folder that still holds something (a file of the user's) stays.
        if (::rmdir(full.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
            s_throwErrno(errno, __LINE__);
    }
}

void KolvaMarkdownExporter::recordSyncTarget(const fs::path& managementJsonPath, const fs::path& root,
                                             const KolvaMarkdownExportOptions& options,
                                             const std::vector<std::string>& exportedFiles,
                                             const fs::path& archivePath)
{
    std::vector<KolvaMarkdownExportTarget> targets = loadManagementJson(managementJsonPath);
    KolvaMarkdownExportTarget* record = nullptr;
    for (KolvaMarkdownExportTarget& target : targets) {
        // Records match by exact path equality, so differently written paths to the same folder
        // become two records.
        if (target.path == root) {
            record = &target;
            break;
        }
    }
    if (!record) {
        // A root with no record yet is added at the end of the list.
        targets.emplace_back();
        record = &targets.back();
    }
    record->path = root;
    record->createTimestampRoot = options.createTimestampRoot;
    record->syncFolder = options.syncFolder;
    record->skipSyncBackup = options.skipSyncBackup;
    record->lastExportedAt = nowLocalTimestamp();
    // Sorted and deduplicated, so the next planSync compares against a clean list.
    record->lastExportedFiles = sortUnique(exportedFiles);
    // An empty archive path, as when the backup was skipped or had nothing to save, is stored as
    // such.
    record->lastBackupPath = archivePath;
    saveManagementJson(managementJsonPath, targets);
}
