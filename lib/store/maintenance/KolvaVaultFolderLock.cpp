// The one-session-per-vault lock: flock on a file in the data folder.
#include "store/maintenance/KolvaVaultFolderLock.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaDebugOutput.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <unistd.h>

KolvaVaultFolderLock::KolvaVaultFolderLock(const std::filesystem::path& dataFolder)
{
    const std::filesystem::path path = dataFolder / kFileName;
    // Close-on-exec: an agent process started later must not inherit the lock and keep the
    // vault locked after this program is gone.
    KolvaFile::Descriptor file;
    if (const int error = KolvaFile::openOrCreate(path, 0644, file)) {
        s_debugOutput("vault lock: open " + path.string() + ": " + std::strerror(error));
        if (error == EACCES || error == EPERM || error == EROFS)
            s_throwRuntimeError(kVaultNoWritePermissionText);
        s_throwRuntimeError("保管庫をロックできません。");
    }
    const int rc = KolvaFile::retryAfterSignal([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); });
    if (rc != 0) {
        const int error = errno;
        file.close();
        if (error == EWOULDBLOCK)
            s_throwRuntimeError("この保管庫は既に開かれています。");
        s_debugOutput("vault lock: flock " + path.string() + ": " + std::strerror(error));
        s_throwRuntimeError("保管庫をロックできません。");
    }
    m_fd = file.release();
}

KolvaVaultFolderLock::~KolvaVaultFolderLock()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}
