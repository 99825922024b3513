// Folder listings of the importers: the entries of one folder with their kind and times, and
// the rule by which a recursive walk enters folders.
//
// Links are followed (an import reads what the chosen folder shows); a link that leads
// nowhere is left out. Times are FILETIME ticks: the creation time is the birth time where
// the file system keeps one (statx), else the last-write time.
//
// Which folders a walk enters must not hang on the order a listing names things, which
// differs between file systems and machines:
// - The first folder a walk enters is the top of the walked tree.
// - A real folder (not reached through a link) is entered at its own place.
// - A link whose target lies in the walked tree (the top or anything below it) is skipped:
//   what it leads to is imported at its own place, never in its stead.
// - A link leading out of the walked tree is followed; every folder (device and inode) is
//   entered once per walk, so a loop of links, or a bind mount of a folder above itself,
//   ends at the folder entered before.
// - Listings come sorted by name, so that when two ways lead to one folder outside the
//   walked tree, the same one wins on every machine.
//
// Threads: any; a walk object belongs to one walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct KolvaImportFolderEntry {
    std::filesystem::path path; // the listed folder joined with name
    std::string name;           // the entry's own name as the file system stores it
    bool isFolder = false;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
};

class KolvaImportFolderWalk {
public:
    // The folder's own entry; "指定パスが無効です。" unless the path names a folder.
    static KolvaImportFolderEntry requireFolder(const std::filesystem::path& folder);
    // The entry of one path; false when nothing is there (a dangling link included). Other
    // failures are raised as Win32 failures.
    static bool stat(const std::filesystem::path& path, KolvaImportFolderEntry& out);
    // The folder's entries sorted by name (bytes), "." and ".." left out. A folder that is
    // gone lists empty; any other failure is raised as a Win32 failure.
    static std::vector<KolvaImportFolderEntry> list(const std::filesystem::path& folder);

    // Marks the folder as entered by the rule above: false when it is a link into the walked
    // tree, when this walk entered the same folder (device and inode) before, or when it is
    // gone or no folder.
    bool enter(const std::filesystem::path& folder);

private:
    // The top of the walked tree with every link resolved; empty until the first enter.
    std::string m_top;
    std::set<std::pair<dev_t, ino_t>> m_entered;
};
