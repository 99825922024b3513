// The payloads of the vault lifecycle's window messages. A vault opened on a worker travels
// to the UI thread inside WM_KOLVA_VAULT_OPENED, owned by the message, and is installed
// there; a message that is never handled frees its session on the UI thread when the frame
// goes away.
#pragma once

#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// WM_KOLVA_VAULT_OPENED: the open session, the folder it was opened from, and what the repair
// before the open did that the user should hear of. poster: the worker that made it (the
// payload is made on that thread), whose last act the post is.
struct KolvaVaultOpenedPayload {
    std::unique_ptr<KolvaWorkspaceSession> session;
    std::filesystem::path vaultFolder;
    KolvaOpenRepairs repairs;
    std::thread::id poster = std::this_thread::get_id();
};

// WM_KOLVA_VAULT_OPEN_FAILED: the folder, the text for the user (UTF-8), and what the repair
// before the failure did.
struct KolvaVaultOpenFailedPayload {
    std::filesystem::path vaultFolder;
    std::string text;
    KolvaOpenRepairs repairs;
    std::thread::id poster = std::this_thread::get_id();
};

// WM_KOLVA_REOPEN_VAULT: the folder to open again after a restore, and the text that ends the
// restore once the vault is open (where the replaced database was kept), or empty; refused: that
// text is the restore's refusal (nothing was replaced), shown as an error. ifSetAside: what is
// said instead when the open sets the restored database aside (its path follows).
// swappedIn: the copy the restore put in place, judged already.
struct KolvaVaultReopenPayload {
    std::filesystem::path vaultFolder;
    std::string notice;
    bool refused = false;
    std::string ifSetAside;
    std::optional<KolvaTrustedCopy> swappedIn;
};

// WM_KOLVA_OPERATION_DONE and WM_KOLVA_OPERATION_FAILED carry a std::string (the done or
// failure text), and in wParam what else the frame does with it.
enum : uintptr_t {
    // The launcher's status says the text.
    KOLVA_OPERATION_PLAIN = 0,
    // The inspection: it held the session's notices back (the frame lets them go) and its
    // report is shown in a box.
    KOLVA_OPERATION_HELD_SESSION = 1,
    // The text carries a notice the user must read (the backup list was rebuilt, a flush could
    // not be confirmed): shown in a box over the workspace.
    KOLVA_OPERATION_NOTICE = 2,
};
