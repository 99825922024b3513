// Folder listings of the importers over opendir and statx.
#include "io/import/KolvaImportFolderWalk.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaTime.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

int64_t s_fileTimeOf(const struct statx_timestamp& stamp)
{
    timespec ts{};
    ts.tv_sec = stamp.tv_sec;
    ts.tv_nsec = stamp.tv_nsec;
    return s_fileTimeFromTimespec(ts);
}

bool s_isGoneError(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

bool KolvaImportFolderWalk::stat(const std::filesystem::path& path, KolvaImportFolderEntry& out)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME | STATX_BTIME, &st) != 0) {
        if (s_isGoneError(errno))
            return false;
        KOLVA_THROW_LAST_ERRNO();
    }
    out.path = path;
    out.name = path.filename().string();
    out.isFolder = S_ISDIR(st.stx_mode);
    out.updatedAt = s_fileTimeOf(st.stx_mtime);
    out.createdAt = (st.stx_mask & STATX_BTIME) ? s_fileTimeOf(st.stx_btime) : out.updatedAt;
    return true;
}

KolvaImportFolderEntry KolvaImportFolderWalk::requireFolder(const std::filesystem::path& folder)
{
    KolvaImportFolderEntry entry;
    bool found = false;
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
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0)
                KOLVA_THROW_LAST_ERRNO();
            return entries;
        }
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        KolvaImportFolderEntry entry;
        if (!stat(folder / name, entry))
            continue;
        entries.push_back(std::move(entry));
    }
}

bool KolvaImportFolderWalk::enter(const std::filesystem::path& folder)
{
    struct ::stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    return m_entered.emplace(st.st_dev, st.st_ino).second;
}
