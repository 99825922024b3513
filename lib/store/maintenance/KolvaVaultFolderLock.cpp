// The one-session-per-vault lock: flock on a file in the data folder and on the database.
#include "store/maintenance/KolvaVaultFolderLock.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaDebugOutput.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Takes an exclusive flock without waiting; closes fd and throws when it cannot.
void s_flockOrThrow(int fd, const std::filesystem::path& path)
{
    const int rc = KolvaFile::retryAfterSignal([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc == 0)
        return;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        s_throwRuntimeError("この保管庫は既に開かれています。");
    s_debugOutput("vault lock: flock " + path.string() + ": " + std::strerror(error));
    s_throwRuntimeError("保管庫をロックできません。");
}

std::filesystem::path s_databasePathOf(const std::filesystem::path& dataFolder)
{
    std::string name = dataFolder.filename().string();
    if (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    return dataFolder / (name + ".db");
}

// The database files this process holds a lock on, by device and inode. Closing any
// descriptor of a file drops every fcntl lock the process holds on it, SQLite's included, and
// SQLite then takes an outside reader for the last connection, which deletes the -wal the
// session is still writing into. So no descriptor is ever opened on a database this process
// already holds: a second lock here is refused from stat alone.
std::mutex g_heldMutex;
std::vector<std::pair<dev_t, ino_t>> g_heldDatabases;
// Descriptors opened on a held database because the name changed between stat and open:
// closing them would drop SQLite's locks, so they stay open until the process ends.
std::vector<int> g_parkedDescriptors;

bool s_isHeldLocked(dev_t device, ino_t inode)
{
    return std::find(g_heldDatabases.begin(), g_heldDatabases.end(), std::make_pair(device, inode)) !=
           g_heldDatabases.end();
}

} // namespace

std::shared_ptr<KolvaVaultFolderLock> KolvaVaultFolderLock::lockVault(const std::filesystem::path& vaultFolder,
                                                                      const std::string& appTitle)
{
    s_checkVaultFolderForOpen(vaultFolder, appTitle);
    std::error_code ec;
    const std::filesystem::path dataFolder = s_vaultDataFolder(vaultFolder, appTitle);
    std::filesystem::create_directory(dataFolder, ec);
    auto lock = std::make_shared<KolvaVaultFolderLock>(dataFolder);
    // Looked at under the held lock and the resolved folder: a swap, a restore or a recovery
    // would move the link itself and leave the file it leads to behind.
    const std::filesystem::path database = s_vaultDatabasePath(lock->vaultFolder(), appTitle);
    struct stat st {};
    if (::lstat(database.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        s_throwRuntimeError("保管庫のデータベース（" + database.filename().string() + "）がリンクになっているため、開けません。");
    return lock;
}

KolvaVaultFolderLock::KolvaVaultFolderLock(const std::filesystem::path& givenDataFolder)
{
    // Resolved once: everything below, and every file the holder reaches, is under this folder.
    m_vaultFolder = givenDataFolder.parent_path();
    if (m_vaultFolder.empty())
        m_vaultFolder = ".";
    std::error_code ec;
    if (std::filesystem::path resolved = std::filesystem::canonical(m_vaultFolder, ec); !ec)
        m_vaultFolder = std::move(resolved);
    else
        m_vaultFolder = givenDataFolder.parent_path();
    const std::filesystem::path dataFolder = m_vaultFolder.empty() ? givenDataFolder
                                                                   : m_vaultFolder / givenDataFolder.filename();
    // The database first: an opener refused there has created nothing, not even the lock
    // file of a data folder that only links to the database another session holds.
    followDatabase(s_databasePathOf(dataFolder));
    const std::filesystem::path path = dataFolder / kFileName;
    // Close-on-exec: an agent process started later must not inherit the lock and keep the
    // vault locked after this program is gone.
    KolvaFile::Descriptor file;
    try {
        if (const int error = KolvaFile::openOrCreate(path, 0644, file)) {
            s_debugOutput("vault lock: open " + path.string() + ": " + std::strerror(error));
            if (error == EACCES || error == EPERM || error == EROFS)
                s_throwRuntimeError(kVaultNoWritePermissionText);
            s_throwRuntimeError("保管庫をロックできません。");
        }
        const int fd = file.release();
        s_flockOrThrow(fd, path); // closes fd when it throws
        m_fd = fd;
    } catch (...) {
        _releaseDatabase();
        throw;
    }
}

KolvaVaultFolderLock::~KolvaVaultFolderLock()
{
    _releaseDatabase();
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

void KolvaVaultFolderLock::followDatabase(const std::filesystem::path& databasePath)
{
    // The database lock is a flock on the file's own open description: SQLite locks the
    // file with fcntl record locks, which flock neither sees nor disturbs. The descriptor is
    // opened before SQLite's (or, for a new vault, right after) and closed only after the
    // session's last connection: a descriptor opened and closed while SQLite has the file
    // open would drop SQLite's locks with it. So the file is looked at with stat first, and
    // one that is already held in this process is never opened again.
    struct stat named {};
    if (::stat(databasePath.c_str(), &named) != 0) {
        // No database yet (a new vault, or one a swap is about to put back): nothing to
        // share. The vault's open reports any other fault with its own message.
        if (errno != ENOENT)
            s_debugOutput("vault lock: stat " + databasePath.string() + ": " + std::strerror(errno));
        return;
    }
    if (!S_ISREG(named.st_mode))
        return;
    if (m_databaseFd >= 0 && named.st_dev == m_databaseDevice && named.st_ino == m_databaseInode)
        return;
    std::lock_guard held(g_heldMutex);
    if (s_isHeldLocked(named.st_dev, named.st_ino))
        s_throwRuntimeError("この保管庫は既に開かれています。");
    // Opened read-only and following links on purpose: the lock must land on the file that
    // is really opened, and nothing is ever written through this descriptor.
    const int fd = KolvaFile::retryAfterSignal(
        [&] { return ::open(databasePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0) {
        if (errno != ENOENT)
            s_debugOutput("vault lock: open " + databasePath.string() + ": " + std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const bool mine = m_databaseFd >= 0 && st.st_dev == m_databaseDevice && st.st_ino == m_databaseInode;
    if (mine || s_isHeldLocked(st.st_dev, st.st_ino)) {
        // The name moved between stat and open onto a file held here.
        g_parkedDescriptors.push_back(fd);
        if (mine)
            return;
        s_throwRuntimeError("この保管庫は既に開かれています。");
    }
    s_flockOrThrow(fd, databasePath);
    _releaseDatabaseLocked();
    m_databaseFd = fd;
    m_databaseDevice = st.st_dev;
    m_databaseInode = st.st_ino;
    g_heldDatabases.emplace_back(st.st_dev, st.st_ino);
}

void KolvaVaultFolderLock::_releaseDatabase()
{
    std::lock_guard held(g_heldMutex);
    _releaseDatabaseLocked();
}

void KolvaVaultFolderLock::_releaseDatabaseLocked()
{
    if (m_databaseFd < 0)
        return;
    const auto entry =
        std::find(g_heldDatabases.begin(), g_heldDatabases.end(), std::make_pair(m_databaseDevice, m_databaseInode));
    if (entry != g_heldDatabases.end())
        g_heldDatabases.erase(entry);
    ::flock(m_databaseFd, LOCK_UN);
    ::close(m_databaseFd);
    m_databaseFd = -1;
}
