// The Markdown folder importer: a folder tree of ".md" files becomes a subtree of the general
// outline under one import root. Folders that hold Markdown files somewhere below become
// nodes carrying the folder's times, files become nodes whose document is their text (strict
// UTF-8), siblings in natural order with Roman numerals by value; a YAML-like front matter
// can give the write period and can be cut off the body. One bulk: the whole tree, or after
// any failure nothing (KolvaImportBulk).
//
// Front matter: a first line "---" (space, TAB, CR and LF trimmed), "key: value" lines (the
// first ':' splits; both sides trimmed, one pair of '"' or '\'' around the value removed;
// lines without ':' and empty keys ignored, a later key wins), closed by a line "---". Text
// that ends before the closing line has no front matter. Dates are
// "YYYY[-/]M[-/]D[( |T)h:m[:s]]" at the start of the value, local time; anything after them
// is ignored.
//
// Threads: the import job's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class IProgress;
class KolvaImportBulk;
class KolvaImportFolderWalk;
class KolvaWorkspaceSession;

struct KolvaMarkdownImportOptions {
    std::string writeBeginAtFrontMatterKey; // its date becomes writeBeginAt; empty: none
    std::string writeEndAtFrontMatterKey;   // its date becomes writeEndAt; empty: none
    bool removeFrontMatter = false;         // store the body without the front matter
};

// The scanned tree.
struct KolvaMarkdownImportEntry {
    // A file's path, and the top folder's; the folders between keep none (a deep tree would
    // hold its path once per level).
    std::filesystem::path path;
    std::string name; // a folder's own name; a file's name without ".md"
    bool isFolder = false;
    int64_t createdAt = 0; // FILETIME
    int64_t updatedAt = 0; // FILETIME
    std::vector<KolvaMarkdownImportEntry> children;
};

struct KolvaMarkdownFrontMatter {
    bool found = false;
    uint64_t bodyOffset = 0; // just after the closing line and its line end
    std::unordered_map<std::string, std::string> fields;
};

class KolvaMarkdownImporter {
public:
    // "保管庫が開かれていません。" without a session, "指定パスが無効です。" unless the folder
    // is one, "MarkdownファイルはUTF-8として読み込める必要があります。" for a bad file.
    static void importFolder(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                             const KolvaMarkdownImportOptions& options, IProgress* progress);

    // The folder's tree: sub-folders without Markdown files and ".obsidian" left out,
    // children sorted. A folder reached twice (through a link) counts as empty the second time.
    static KolvaMarkdownImportEntry scanFolder(const std::filesystem::path& folder);
    // The last component once trailing separators are cut; "Markdownフォルダ" when empty.
    static std::string folderDisplayName(const std::filesystem::path& folder);
    static uint64_t countFiles(const KolvaMarkdownImportEntry& entry);
    static uint64_t countEntries(const KolvaMarkdownImportEntry& entry);
    static std::string readUtf8File(const std::filesystem::path& path);
    static KolvaMarkdownFrontMatter parseFrontMatter(std::string_view text);
    // 0 when the key is empty or absent or its value is no date.
    static int64_t frontMatterDate(const KolvaMarkdownFrontMatter& frontMatter, const std::string& key);
    // FILETIME ticks in UTC of a local date; 0 when it is none.
    static int64_t parseFrontMatterDate(std::string_view value);

private:
    // Fills folder (whose path is path) with its children; path comes back as it went in.
    static void _scan(KolvaImportFolderWalk& walk, std::string& path, KolvaMarkdownImportEntry& folder);
    static uint32_t _createNodes(KolvaWorkspaceSession& session, uint32_t parent, const KolvaMarkdownImportEntry& entry,
                                 const KolvaMarkdownImportOptions& options, IProgress* progress, uint64_t& done);
};

// Space, TAB, CR and LF off both ends.
std::string_view s_trimAsciiSpace(std::string_view text);
// Trimmed, then one enclosing pair of '"' or '\'' removed.
std::string s_unquoteFrontMatterValue(std::string_view value);
