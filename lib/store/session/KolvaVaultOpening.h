// Opening a vault's session after the repair of what an earlier swap, compaction or backup
// left: the one way the program opens a vault it holds the lock of (the open worker, and the
// reopen after a compaction).
//
// A swap leaves the previous database as backups/recovery.db until a session has opened the new
// one. The probe before the open (s_repairBeforeOpen) catches a file that is damaged, no vault,
// or of a schema this program cannot read; the session's own open is the last word (settings it
// reads, the outline it restores, the first commit). When that open fails, the database the
// swap put in place goes aside as broken-{stamp}.db, recovery.db comes back, and that one is
// opened instead: the database the user had is never lost to a restore.
//
// Threads: the calling worker, which holds the vault's lock; the session it returns belongs to
// the UI thread from then on.
#pragma once

#include "store/maintenance/KolvaVaultSwap.h"

#include <filesystem>
#include <memory>
#include <string>

class KolvaVaultFolderLock;
class KolvaWorkspaceSession;

// Repairs (s_repairBeforeOpen, under the folder the lock resolved) and opens the session of the
// vault named vaultFolder under the held lock. A swap left pending is kept when the session
// opens (recovery.db deleted), and put back when it does not for any reason but someone else
// holding the database (s_putBackReplacedDatabase; repairs.setAsideDatabase then names where
// the copy went), after which the previous database is opened. trusted: the copy the swap just
// made, which the repair need not judge again. repairs is filled in as it goes, so a failure
// (raised as the open's or the repair's own exception) still carries the notices of what was
// done. The lock is shared with the session and stays held by the caller's share.
std::unique_ptr<KolvaWorkspaceSession> s_openVaultSession(const std::filesystem::path& vaultFolder,
                                                          const std::string& appTitle,
                                                          const std::shared_ptr<KolvaVaultFolderLock>& lock,
                                                          KolvaOpenRepairs& repairs,
                                                          const KolvaTrustedCopy* trusted = nullptr);
