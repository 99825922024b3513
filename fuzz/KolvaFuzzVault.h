// One small vault per harness process, for readers that write into a session: it is
// created once in a private folder and kept open. Each input runs inside importInto(),
// which checks what every importer promises (a failed import leaves the general outline as
// it was) and then removes whatever a successful import appended, so inputs do not pile up.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"


#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class KolvaFuzzVault {
public:
    // The one vault of the process. It is never destroyed: a session closed from a static
    // destructor would run after the thread's own lock bookkeeping is gone. Only its folder
    // is removed at exit.
    static KolvaFuzzVault& instance()
    {
        static KolvaFuzzVault* vault = new KolvaFuzzVault;
        return *vault;
    }
    KolvaFuzzVault()
    {
        std::filesystem::path pattern = std::filesystem::temp_directory_path() / "sorvandel-fuzz-XXXXXX";
        std::string text = pattern.string();
        if (!::mkdtemp(text.data()))
            throw std::runtime_error("mkdtemp failed");
        m_folder = text;
        s_folderToRemove() = m_folder;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(s_folderToRemove(), ec);
        });
        const std::filesystem::path vault = m_folder / "vault";
        std::filesystem::create_directories(vault);
        m_session = KolvaWorkspaceSession::open(vault, "Sorvandel");
    }

    KolvaWorkspaceSession& session() { return *m_session; }
    const std::filesystem::path& folder() const { return m_folder; }

    // Runs an import. A refused import must leave the general outline's children as they
    // were; an accepted one has what it appended there moved to the trash and purged.
    void importInto(const std::function<void(KolvaWorkspaceSession&)>& import)
    {
        const std::vector<uint32_t> before = _genericChildren();
        bool failed = false;
        try {
            import(*m_session);
        } catch (const std::exception&) {
            failed = true;
        }
        const std::vector<uint32_t> after = _genericChildren();
        if (failed && after != before)
            __builtin_trap(); // a failed import left nodes behind
        for (size_t i = before.size(); i < after.size(); ++i)
            m_session->moveToTrash(after[i]);
        if (after.size() > before.size())
            m_session->emptyTrash();
    }

private:
    std::vector<uint32_t> _genericChildren()
    {
        return m_session->outlineState()->genericRootNode().children();
    }

    static std::filesystem::path& s_folderToRemove()
    {
        static std::filesystem::path path;
        return path;
    }

    std::filesystem::path m_folder;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};
