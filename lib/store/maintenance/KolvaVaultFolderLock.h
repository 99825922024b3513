// The lock that keeps one vault to one open session: an exclusive flock on the file
// "session.lock" in the vault's data folder, held until the session closes, and a second
// flock on the database file itself. A second session, in this process or another, is
// refused before it touches any file, so it can never delete the journal of the session
// that holds the vault. The lock on the database file follows the real file: a data folder
// whose database is a symbolic or hard link to another vault's database shares that
// vault's lock, so two folders never give two sessions on one database. The kernel drops
// the locks when the holder dies, so a crash leaves nothing to clean up.
// The descriptor that carries the database's flock is opened before SQLite's (for a new
// vault, right after the open made the file) and closed only after the session's last
// connection; no other descriptor on a database held here is ever opened: on POSIX, closing
// any descriptor of a file drops every fcntl lock the process holds on it, SQLite's among
// them, and an outside reader would then take itself for the last connection and delete the
// log the session still writes into.
// The lock also fixes where the vault is: links above the vault folder are the user's own
// layout (a linked Documents, /home -> /var/home) and are followed, once, here; every file of the
// vault is then reached under the resolved folder (vaultFolder()), so that a link changed later
// can never turn an operation under this lock onto another folder's files.
// Threads: owned by one session (or by a maintenance worker, which may share it with the session
// it opens); not used from two threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

class KolvaVaultFolderLock {
public:
    // The lock file's name inside the data folder.
    static constexpr const char* kFileName = "session.lock";

    // Locks the existing vault folder for one session: checks that it can be opened
    // (s_checkVaultFolderForOpen: it is never made here, so a moved vault is reported rather
    // than replaced by an empty one), makes its data folder when missing (a folder chosen to
    // become a vault has none yet), and takes the lock under the resolved folder. A link where
    // the database belongs is refused ("保管庫のデータベース（<name>）がリンクになっているため、
    // 開けません。"): the program creates and replaces that file itself. Throws the folder's
    // text, or as the constructor.
    static std::shared_ptr<KolvaVaultFolderLock> lockVault(const std::filesystem::path& vaultFolder,
                                                           const std::string& appTitle);

    // Takes the lock on the database file the data folder holds (<dataFolder>/<name
    // without the leading dot>.db, ".Sorvandel" -> "Sorvandel.db") when it exists, then the
    // lock on <dataFolder>/session.lock, creating the file when missing (never through a
    // symlink). Throws std::runtime_error "この保管庫は既に開かれています。" when another
    // session holds either, "保管庫をロックできません。" when a file cannot be opened or locked.
    // The data folder is taken in its vault folder with the links to it resolved (vaultFolder()).
    explicit KolvaVaultFolderLock(const std::filesystem::path& dataFolder);
    ~KolvaVaultFolderLock();

    // The vault folder the lock holds, every link on the way resolved (as given when it cannot
    // be resolved).
    const std::filesystem::path& vaultFolder() const { return m_vaultFolder; }
    KolvaVaultFolderLock(const KolvaVaultFolderLock&) = delete;
    KolvaVaultFolderLock& operator=(const KolvaVaultFolderLock&) = delete;

    // Moves the database lock to the file the path names now (links followed; nothing is
    // created). A swap or a recovery replaces the database file under a held lock, so the
    // session calls this before it opens the database. Throws as the constructor; on a
    // throw the lock held before is kept.
    void followDatabase(const std::filesystem::path& databasePath);

private:
    void _releaseDatabase();
    void _releaseDatabaseLocked();

    std::filesystem::path m_vaultFolder;
    int m_fd = -1;
    int m_databaseFd = -1;
    dev_t m_databaseDevice = 0;
    ino_t m_databaseInode = 0;
};
