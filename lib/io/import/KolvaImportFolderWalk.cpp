// Folder listings of the importers over opendir and statx.
#include "io/import/KolvaImportFolderWalk.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

int64_t s_fileTimeOf(const struct statx_timestamp& stamp)
{
    // statx keeps its own timestamp layout; copying seconds and nanoseconds into a timespec lets
    // the shared FILETIME conversion do the rest.
    timespec ts{};
    ts.tv_sec = stamp.tv_sec;
    ts.tv_nsec = stamp.tv_nsec;
    return s_fileTimeFromTimespec(ts);
}

bool s_isGoneError(int err)
{
    // These errors mean nothing can be reached at the path, a dangling link or a component that is
    // no folder included, so callers treat them as absence rather than failure.
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

struct DirCloser {
    // Lets unique_ptr close the directory on every way out of list, a throw from readdir or stat
    // included.
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The path with every link resolved; empty when it cannot be resolved.
std::string s_resolved(const std::filesystem::path& path)
{
    // realpath with a null buffer allocates the result, and the unique_ptr hands it back to free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Whether the resolved path is top or lies below it.
bool s_liesIn(std::string_view path, std::string_view top)
{
    if (!path.starts_with(top))
        return false;
    // A bare prefix match is not enough: with top "/a/b", "/a/bc" starts with it but the next byte
    // is 'c', so it lies outside, while "/a/b/c" passes on the '/'. A top of "/" ends with '/', so
    // every path lies in it.
    return path.size() == top.size() || top.ends_with('/') || path[top.size()] == '/';
}

} // namespace

bool KolvaImportFolderWalk::stat(const std::filesystem::path& path, KolvaImportFolderEntry& out)
{
    struct statx st {};
    // Birth time is requested, but a file system may not supply it; stx_mask tells below whether
    // it did.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME | STATX_BTIME, &st) != 0) {
        if (s_isGoneError(errno))
            return false;
        KOLVA_THROW_LAST_ERRNO();
    }
    out.path = path;
    out.name = path.filename().string();
    out.isFolder = S_ISDIR(st.stx_mode);
    out.updatedAt = s_fileTimeOf(st.stx_mtime);
    // Without a birth time, the creation time falls back to the last-write time.
    out.createdAt = (st.stx_mask & STATX_BTIME) ? s_fileTimeOf(st.stx_btime) : out.updatedAt;
    return true;
}

KolvaImportFolderEntry KolvaImportFolderWalk::requireFolder(const std::filesystem::path& folder)
{
    KolvaImportFolderEntry entry;
    bool found = false;
    // Any failure of stat, not only absence, ends in the one invalid-path message.
    try {
        found = stat(folder, entry);
    } catch (const std::exception&) {
        found = false;
    }
    if (!found || !entry.isFolder || folder.empty())
        s_throwRuntimeError("指定パスが無効です。");
    return entry;
}

std::vector<KolvaImportFolderEntry> KolvaImportFolderWalk::list(const std::filesystem::path& folder)
{
    std::vector<KolvaImportFolderEntry> entries;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        if (s_isGoneError(errno))
            return entries;
        KOLVA_THROW_LAST_ERRNO();
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // and checked after a null.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0)
                KOLVA_THROW_LAST_ERRNO();
            break;
        }
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        KolvaImportFolderEntry entry;
        // An entry removed between readdir and stat is skipped instead of failing the listing.
        if (!stat(folder / name, entry))
            continue;
        entries.push_back(std::move(entry));
    }
    // Sorting by raw name bytes makes the result independent of the order in which the file system
    // lists entries.
    std::sort(entries.begin(), entries.end(),
              [](const KolvaImportFolderEntry& a, const KolvaImportFolderEntry& b) { return a.name < b.name; });
    return entries;
}

bool KolvaImportFolderWalk::enter(const std::filesystem::path& folder)
{
    struct ::stat st {};
    // stat follows links, so both the folder test and the device and inode used below belong to
    // the target.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // The first folder entered fixes the top, fully resolved, against which later links are
    // checked.
    if (m_top.empty()) {
        m_top = s_resolved(folder);
        if (m_top.empty())
            return false;
    } else {
        struct ::stat link {};
        if (::lstat(folder.c_str(), &link) != 0)
            return false;
        // Only a link is checked against the top; a real folder below the top is entered where it
        // stands.
        if (S_ISLNK(link.st_mode)) {
            const std::string target = s_resolved(folder);
            if (target.empty() || s_liesIn(target, m_top))
                return false;
        }
    }
    // The insertion reports false for a device and inode already entered, which ends loops of
    // links and repeated ways to one folder.
    return m_entered.emplace(st.st_dev, st.st_ino).second;
}
