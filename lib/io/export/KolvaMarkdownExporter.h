// KolvaMarkdownExporter: chosen subtrees of the open vault as a tree of folders and Markdown
// files, with the images of the bodies written once into an "assets" folder at the export
// root; and the synchronisation that keeps one destination folder in step with its previous
// export (KolvaMarkdownExporterSync.cpp).
//
// Layout of an export root:
//   assets/                    always made; assets/<media id><extension of its MIME type>
//   <name>.md                  a node of a document kind: its body exactly as UTF-8 (no BOM,
//                              no title line, no front matter), image tags turned into
//                              ![画像](../…/assets/<file>) links; a node with children
//                              gets one only when its body is not empty
//   <name>/                    a node with children (holding them), or a leaf of a kind
//                              without document
// Names are the node names made safe for a file system (sanitizeFileName) and unique in
// their folder by " 1", " 2" … before the extension; they are cut between characters so
// that name, suffix and ".md" fit the 255 bytes of a file name. Files are replaced
// atomically (a temporary file beside them, never through a symlink); only their
// modification time is set, from the document's write end or update time.
//
// Sync mode. A relative path joins its components with a backslash, as the management
// file stores it. The management JSON (two-space indentation, keys sorted, UTF-8 as is):
//   { "targets": [ {                       one object per export root ever synchronised
//       "lastBackupPath": "<archive made before the last export, or empty>",
//       "lastExportedAt": "YYYY-MM-DDThh:mm:ss",   local time, no zone
//       "lastExportedFiles": ["a.md", "ch\\b.md", "assets\\<id>.png", …],
//       "options": {"createTimestampRoot": false, "skipSyncBackup": false, "syncFolder": true},
//       "path": "<export root as passed>" } ],
//     "version": 1 }
// Its content is not trusted: a listed path is planned, copied or deleted only when it is
// relative with no root, drive, empty, "." or ".." component, and when every folder on the
// way inside the root is a real folder (no symlink followed); a record belongs to a root
// only when its path is exactly the root's.
// A sync export: one snapshot of the tree; a naming pass that writes nothing; the plan
// (files to overwrite, stale files of the previous export to delete); a backup of both
// into "<backupFolder>/YYYY-MM-DD hhmmss markdown export backup.7z" (the files under their
// relative paths plus manifest-before.json: createdAt, deleteFiles, overwriteFiles,
// targetPath), made by /usr/bin/bsdtar from a staging folder; deletion of the stale files
// and of the folders left empty; the writing pass; the record. No file of the target is
// changed before the archive exists.
//
// Threads: exportNodes and the sync steps run on the export worker; findPreviousSyncTarget
// and countBackupArchives on the UI thread. No state outlives a call.
#pragma once

#include "io/export/KolvaMarkdownExportOptions.h"
#include "platform/KolvaGuid.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class IProgress;
class KolvaExportTreeSnapshot;
class KolvaOutlineState;
class KolvaWorkspaceSession;
struct KolvaDocument;

// One record of the management JSON.
struct KolvaMarkdownExportTarget {
    std::filesystem::path path;
    bool createTimestampRoot = true; // the defaults of a record without usable options
    bool syncFolder = false;
    bool skipSyncBackup = false;
    std::string lastExportedAt;
    std::vector<std::string> lastExportedFiles; // relative paths, backslash-joined
    std::filesystem::path lastBackupPath;
};

// What a sync export will change, decided before anything is.
struct KolvaMarkdownSyncPlan {
    std::vector<std::string> overwriteFiles; // planned files that exist in the target
    std::vector<std::string> deleteFiles;    // files of the previous export not written again
    std::filesystem::path backupArchivePath; // empty when no archive was made
};

class KolvaMarkdownExporter {
public:
    // Exports the nodes in order, each with its subtree; returns the export root. Throws
    // std::runtime_error with the user's message: a file that could not be written is
    // "ファイル書き込みに失敗しました。" with the system's message as its cause, any other
    // system or store failure "Markdownエクスポートに失敗しました。" with its cause (the
    // diagnostic text with the source position goes to the debug output); what was written
    // before a failure stays.
    static std::filesystem::path exportNodes(KolvaWorkspaceSession* session, const std::vector<uint32_t>& nodes,
                                             const std::filesystem::path& folder,
                                             const KolvaMarkdownExportOptions& options, IProgress* progress);

    // ---- Names ----
    // Replaces characters no file name may hold, cuts the name between characters so that
    // it fits with a uniqueness suffix and ".md", strips trailing blanks and full stops,
    // "_" for nothing, and appends "_" to a reserved device name. UTF-8 in and out.
    static std::string sanitizeFileName(std::string_view name);
    static bool isReservedDeviceName(std::string_view upperName);
    // The first free "<base>[ n]<extension>" in the folder (nothing there, not even a link).
    static std::filesystem::path makeUniqueName(const std::filesystem::path& folder, const std::string& baseName,
                                                const std::string& extension);

    // ---- File helpers ----
    // Creates one folder level; an existing entry must be a real folder (a symlink is not):
    // "同名のファイルが存在するため、フォルダーを作成できません。".
    static void ensureFolder(const std::filesystem::path& path);
    // Creates the missing folders of a path the user or the vault names (existing ones may
    // be reached through links; the same message for a file in the way).
    static void ensureFolderTree(const std::filesystem::path& path);
    // Replaces the file atomically with the bytes; with a time, sets its modification time
    // (FILETIME ticks) before the file appears under its name.
    static void writeFileBytes(const std::filesystem::path& path, std::string_view bytes,
                               std::optional<int64_t> lastWriteTime);
    // Removes the folder and everything in it; links are removed, never followed, and each
    // folder (device, inode) is entered once. A missing folder does nothing.
    static void removeFolderTree(const std::filesystem::path& path);
    static void removeFolderTreeQuietly(const std::filesystem::path& path) noexcept;

    // ---- Synchronisation (KolvaMarkdownExporterSync.cpp) ----
    static std::vector<KolvaMarkdownExportTarget> loadManagementJson(const std::filesystem::path& path);
    static void saveManagementJson(const std::filesystem::path& path,
                                   const std::vector<KolvaMarkdownExportTarget>& targets);
    static std::optional<std::filesystem::path> findPreviousSyncTarget(const std::filesystem::path& managementJsonPath);
    static uint64_t countBackupArchives(const std::filesystem::path& folder);
    static KolvaMarkdownSyncPlan planSync(const std::filesystem::path& root, const KolvaMarkdownExportOptions& options,
                                          const KolvaMarkdownExportTarget* previous,
                                          const std::vector<std::string>& plannedFiles, IProgress* progress);
    static std::filesystem::path backupSyncTarget(const std::filesystem::path& root,
                                                  const std::filesystem::path& backupFolder,
                                                  const std::vector<std::string>& overwriteFiles,
                                                  const std::vector<std::string>& deleteFiles, IProgress* progress,
                                                  const KolvaManualResetEvent* cancel = nullptr);
    // The archiver may run this long; a backup that takes longer fails like a broken one.
    static constexpr std::chrono::milliseconds kArchiveTimeLimit{std::chrono::minutes(10)};
    // Writes the folder's content as a .7z archive; a failure, the time limit or the cancel
    // removes what was written and raises "Markdown Exportバックアップの作成に失敗しました。".
    static void runTarArchive(const std::filesystem::path& archivePath, const std::filesystem::path& sourceFolder,
                              const KolvaManualResetEvent* cancel = nullptr,
                              std::chrono::milliseconds timeLimit = kArchiveTimeLimit);
    static void deleteStaleFiles(const std::filesystem::path& root, const std::vector<std::string>& deleteFiles);
    static std::vector<std::string> collectParentFolders(const std::vector<std::string>& files);
    static void recordSyncTarget(const std::filesystem::path& managementJsonPath, const std::filesystem::path& root,
                                 const KolvaMarkdownExportOptions& options,
                                 const std::vector<std::string>& exportedFiles,
                                 const std::filesystem::path& archivePath);
    static std::vector<std::string> sortUnique(std::vector<std::string> list);
    static std::string nowLocalTimestamp();
    // Whether a relative path read from the management file may be used at all.
    static bool isSafeRelativePath(std::string_view relativePath);

private:
    struct Context;
    // What lies at a relative path inside the root, seen with lstat: every folder on the way
    // must be a real folder, else the path counts as missing. Other: a link, a device, ….
    enum class EntryType { Missing, Folder, File, Other };
    static EntryType _entryInside(const std::filesystem::path& root, std::string_view relativePath,
                                  std::filesystem::path& fullPath);
    // The path of a relative path's components under a folder.
    static std::filesystem::path _joinRelative(const std::filesystem::path& folder, std::string_view relativePath);
    // ASCII letters folded to lower case; everything else as it is.
    static std::string _foldCase(std::string_view text);
    // The local time now, its year, month, day, hour, minute and second put into the
    // snprintf format in that order.
    static std::string _localTimeText(const char* format);
    static void exportPass(Context& context, IProgress* progress);
    static void writeNodeFile(Context& context, const std::filesystem::path& folder, const std::string& prefix,
                              const std::string& baseName, const KolvaDocument& document, uint32_t depth);
    static std::string rewriteImages(Context& context, std::string_view body, uint32_t depth);
    static std::string exportMediaAsset(Context& context, const GUID& mediaId);
    static std::filesystem::path makeUniqueEntry(Context& context, const std::filesystem::path& folder,
                                                 const std::string& prefix, const std::string& baseName,
                                                 const std::string& extension, std::string& relativePath);
    static void copyToStaging(std::unordered_set<std::string>& copied, const std::filesystem::path& root,
                              const std::filesystem::path& staging, const std::string& relativePath);
};
