// The open of a vault's session, with the settling of a swap its open decides.
#include "store/session/KolvaVaultOpening.h"

#include "platform/KolvaDebugOutput.h"
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

std::unique_ptr<KolvaWorkspaceSession> s_openVaultSession(const std::filesystem::path& vaultFolder,
                                                          const std::string& appTitle,
                                                          const std::shared_ptr<KolvaVaultFolderLock>& lock,
                                                          KolvaOpenRepairs& repairs, const KolvaTrustedCopy* trusted)
{
    const std::filesystem::path& filesFolder = lock->vaultFolder();
    s_repairBeforeOpen(filesFolder, appTitle, repairs, trusted);
    std::unique_ptr<KolvaWorkspaceSession> session;
    try {
        session = KolvaWorkspaceSession::open(vaultFolder, appTitle, lock);
    } catch (const std::exception& error) {
        // Without a swap waiting there is nothing to go back to; and a database someone else
        // holds is not this open's to move.
        if (!repairs.swapPending || s_isBusyFailure(error.what()))
            throw;
        s_debugOutput(std::string("open: the database a swap put in place does not open: ") + error.what());
        repairs.swapPending = false;
        repairs.setAsideDatabase = s_putBackReplacedDatabase(filesFolder, appTitle);
        session = KolvaWorkspaceSession::open(vaultFolder, appTitle, lock);
        return session;
    }
    if (repairs.swapPending) {
        s_keepSwappedInDatabase(filesFolder, appTitle);
        repairs.swapPending = false;
    }
    return session;
}
