// The payloads of the vault lifecycle's window messages. A vault opened on a worker travels
// to the UI thread inside WM_KOLVA_VAULT_OPENED, owned by the message, and is installed
// there; a message that is never handled frees its session on the UI thread when the frame
// goes away.
#pragma once

#include "store/session/KolvaWorkspaceSession.h"

#include <filesystem>
#include <memory>
#include <string>

// WM_KOLVA_VAULT_OPENED: the open session and the folder it was opened from.
struct KolvaVaultOpenedPayload {
    std::unique_ptr<KolvaWorkspaceSession> session;
    std::filesystem::path vaultFolder;
};

// WM_KOLVA_VAULT_OPEN_FAILED: the folder and the text for the user (UTF-8).
struct KolvaVaultOpenFailedPayload {
    std::filesystem::path vaultFolder;
    std::string text;
};

// WM_KOLVA_REOPEN_VAULT: the folder to open again after a restore, and the text that ends
// the restore once the vault is open (where the replaced database was kept), or empty.
struct KolvaVaultReopenPayload {
    std::filesystem::path vaultFolder;
    std::string notice;
};

// WM_KOLVA_OPERATION_DONE and WM_KOLVA_OPERATION_FAILED carry a std::string (the done or
// failure text).
