// The lock that keeps one vault to one open session: an exclusive flock on the file
// "session.lock" in the vault's data folder, held until the session closes. A second
// session, in this process or another, is refused before it touches any file, so it can
// never delete the journal of the session that holds the vault. The kernel drops the lock
// when the holder dies, so a crash leaves nothing to clean up.
// Threads: owned by one session; not shared.
#pragma once

#include <filesystem>

class KolvaVaultFolderLock {
public:
    // The lock file's name inside the data folder.
    static constexpr const char* kFileName = "session.lock";

    // Takes the lock on <dataFolder>/session.lock, creating the file when missing (never
    // through a symlink). Throws std::runtime_error "この保管庫は既に開かれています。" when
    // another session holds it, "保管庫をロックできません。" when the file cannot be opened or locked.
    explicit KolvaVaultFolderLock(const std::filesystem::path& dataFolder);
    ~KolvaVaultFolderLock();
    KolvaVaultFolderLock(const KolvaVaultFolderLock&) = delete;
    KolvaVaultFolderLock& operator=(const KolvaVaultFolderLock&) = delete;

private:
    int m_fd = -1;
};
