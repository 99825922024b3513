// The SEP importer: a folder of SEP project files (".sep", XML written by the StoryEditor
// tool) becomes a subtree of the general outline under one import root, one node per SEP
// file and below it one node per element, named by its "title" attribute. An element whose
// "body" attribute names a text file beside the SEP file gets that file's text (CP932) as
// its document, created at the stamp in the body file's name and updated at its last write.
// One bulk: the whole folder, or after any failure nothing (KolvaImportBulk).
//
// The SEP format as read here: any XML document; its first element is the root of the
// tree and child elements are child nodes (element names, text and comments are ignored).
// Attributes: "title" (the name), "body" (a file name relative to the SEP file's folder),
// "isExpand" (exactly "true" expands). A body file name carries a stamp from its fifth
// character on: seventeen digits YYYYMMDDhhmmssfff of local time.
//
// Body paths come from the file and are confined: an absolute path, a root or drive name
// or a ".." component is refused, and the path, its links resolved, must be a regular file
// inside the SEP file's folder and outside any vault data folder (".Sorvandel"); anything else
// counts as a missing body file. A file of the open vault's databases stops the import with
// KolvaLiveFiles::Refused.
//
// Threads: the import job's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

class IProgress;
class KolvaImportFolderWalk;
class KolvaWorkspaceSession;

class KolvaSepImporter {
public:
    // One element of a SEP file. Texts are UTF-8 (malformed bytes of the file as U+FFFD).
    struct SepNode {
        std::string title;
        std::string bodyFileName;
        std::optional<std::string> bodyText; // present when the body file was found and read
        bool isExpand = false;
        int64_t createdAt = 0; // FILETIME, 0 = unset
        int64_t updatedAt = 0; // FILETIME, 0 = unset
        std::vector<SepNode> children;
    };
    struct SepFile {
        std::filesystem::path path;
        SepNode root;
    };

    // "保管庫が開かれていません。" without a session, "指定パスが無効です。" unless the folder is one.
    static void importFolder(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                             IProgress* progress);

    // Every ".sep" file below the folder ("loadBackup" entries skipped), parsed and sorted.
    static void collectSepFiles(KolvaImportFolderWalk& walk, const std::filesystem::path& folder,
                                std::vector<SepFile>& list);
    // Appends the parsed file; a file that does not parse (or holds no element) is skipped.
    static void readSepFile(const std::filesystem::path& path, std::vector<SepFile>& list);
    static SepNode readElement(const std::filesystem::path& sepPath, const tinyxml2::XMLElement& element);
    static void readElementTree(const std::filesystem::path& sepPath, const tinyxml2::XMLElement& element,
                                SepNode& parent);
    // Oldest earliest stamp first, files without a stamp last, ties by path without ASCII case.
    static void sortSepFiles(std::vector<SepFile>& list);
    static int64_t earliestCreatedAt(const SepNode& node);
    // The earliest non-zero createdAt and the latest updatedAt of the tree.
    static std::pair<int64_t, int64_t> timeRange(const SepNode& node);
    static void createNodes(KolvaWorkspaceSession& session, uint32_t parent, const SepNode& node);

    // The body file a "body" attribute names, confined as the header says; nothing when it
    // is refused or no regular file is there.
    static std::optional<std::filesystem::path> resolveBodyPath(const std::filesystem::path& sepPath,
                                                                std::string_view bodyFileName);
    // The stamp of a body file name in UTC ticks; 0 when there is none.
    static int64_t bodyFileStamp(std::string_view bodyFileName);
};
