// Helpers of the workspace-session tests: a statement trace of one connection, a snapshot of
// a folder tree to prove that nothing changed, the sqlite3 tool's dump as the oracle of a
// vault's content, and node edits made through the outline's own primitives.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kolva_test {

// The SQL text of every statement a connection starts (and a comment line for every trigger
// it fires), from any thread. Detached when destroyed.
class SqlTrace {
public:
    explicit SqlTrace(sqlite3* db) : m_db(db)
    {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void*, void* x) -> int {
                // x is the statement's text, or "-- TRIGGER <name>" when a trigger starts.
                auto* self = static_cast<SqlTrace*>(ctx);
                std::lock_guard lock(self->m_mutex);
                self->m_statements.emplace_back(static_cast<const char*>(x));
                return 0;
            },
            this);
    }
    SqlTrace(const SqlTrace&) = delete;
    SqlTrace& operator=(const SqlTrace&) = delete;
    ~SqlTrace() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }

    std::vector<std::string> statements() const
    {
        std::lock_guard lock(m_mutex);
        return m_statements;
    }
    size_t count(const std::string& sql) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_statements.begin(), m_statements.end(), sql));
    }
    // Statements that begin with the prefix.
    size_t countPrefix(const std::string& prefix) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_statements.begin(), m_statements.end(),
                                                 [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_statements.clear();
    }

private:
    sqlite3* m_db;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_statements;
};

// Every entry below root with its type, size and modification time: equal snapshots mean
// that nothing was created, deleted or written.
inline std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        entries[std::filesystem::relative(it->path(), root).string()] =
            std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
            "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
}

inline std::filesystem::path dataFolderOf(const std::filesystem::path& vault)
{
    return vault / ".Sorvandel";
}

inline std::filesystem::path databaseOf(const std::filesystem::path& vault)
{
    return dataFolderOf(vault) / "Sorvandel.db";
}

inline std::filesystem::path journalOf(const std::filesystem::path& vault)
{
    return dataFolderOf(vault) / "tmp" / "dirty.db";
}

// The vault's content as the sqlite3 tool dumps it.
inline std::string vaultDump(const std::filesystem::path& vault)
{
    return sqliteOut(databaseOf(vault), ".dump");
}

inline std::unique_ptr<KolvaWorkspaceSession> openSession(const std::filesystem::path& vault)
{
    return KolvaWorkspaceSession::open(vault, "Sorvandel");
}

// Marks a node's row dirty (which saves the slot for a rollback) and renames it in memory, in
// the order an edit takes.
inline void renameInMemory(KolvaOutlineState& outline, uint32_t index, const std::string& name)
{
    auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
    outline.markDirty(index);
    KolvaOutlineStateTestAccess(outline).nodes()[index].m_data.m_name = name;
}

} // namespace kolva_test
