// Folder listings of the importers: the entries of one folder with their kind and times, and
// the set of folders a recursive walk has entered, so that a symlink or bind mount leading
// back into the walked tree is entered once and cannot loop.
//
// Links are followed (an import reads what the chosen folder shows); a link that leads
// nowhere is left out. Times are FILETIME ticks: the creation time is the birth time where
// the file system keeps one (statx), else the last-write time.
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
    // The folder's entries in listing order, "." and ".." left out. A folder that is gone
    // lists empty; any other failure is raised as a Win32 failure.
    static std::vector<KolvaImportFolderEntry> list(const std::filesystem::path& folder);

    // Marks the folder as entered: false when this walk entered the same folder (device
    // and inode) before, or when it is gone.
    bool enter(const std::filesystem::path& folder);

private:
    std::set<std::pair<dev_t, ino_t>> m_entered;
};
