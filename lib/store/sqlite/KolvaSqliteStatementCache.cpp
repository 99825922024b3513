// Idle prepared statements per connection, kept between uses.
#include "store/sqlite/KolvaSqliteStatementCache.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<sqlite3*, KolvaSqliteStatementCache> caches;
};

// Never destroyed: connections held by static objects may close after main returns.
Table& s_table()
{
    static Table* const table = new Table;
    return *table;
}

} // namespace

void KolvaSqliteStatementCache::s_attach(sqlite3* db)
{
    if (!db)
        return;
    Table& table = s_table();
    const std::lock_guard lock(table.mutex);
    const auto [it, added] = table.caches.try_emplace(db);
    // Giving back never allocates: a full cache evicts before it keeps.
    if (added)
        it->second.m_idle.reserve(kMaxIdle);
}

void KolvaSqliteStatementCache::s_detach(sqlite3* db) noexcept
{
    if (!db)
        return;
    std::vector<Idle> idle;
    {
        Table& table = s_table();
        const std::lock_guard lock(table.mutex);
        const auto it = table.caches.find(db);
        if (it == table.caches.end())
            return;
        idle.swap(it->second.m_idle);
        table.caches.erase(it);
    }
    for (const Idle& entry : idle)
        sqlite3_finalize(entry.stmt);
}

sqlite3_stmt* KolvaSqliteStatementCache::s_take(sqlite3* db, std::string_view sql) noexcept
{
    sqlite3_stmt* found = nullptr;
    {
        Table& table = s_table();
        const std::lock_guard lock(table.mutex);
        const auto it = table.caches.find(db);
        if (it == table.caches.end())
            return nullptr;
        std::vector<Idle>& idle = it->second.m_idle;
        // Newest first: a text in a loop was given back a moment ago.
        for (size_t i = idle.size(); i-- > 0;) {
            if (idle[i].sql != sql)
                continue;
            found = idle[i].stmt;
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (found && sqlite3_expired(found)) {
        sqlite3_finalize(found);
        return nullptr;
    }
    return found;
}

int KolvaSqliteStatementCache::s_giveBack(sqlite3_stmt* stmt) noexcept
{
    if (!stmt)
        return SQLITE_OK;
    // Reset ends any read the statement still holds open and reports its last error; after it,
    // a finalize would report nothing more.
    const int rc = sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt* evicted = stmt;
    {
        Table& table = s_table();
        const std::lock_guard lock(table.mutex);
        const auto it = table.caches.find(sqlite3_db_handle(stmt));
        if (it != table.caches.end()) {
            std::vector<Idle>& idle = it->second.m_idle;
            evicted = nullptr;
            if (idle.size() >= kMaxIdle) {
                evicted = idle.front().stmt;
                idle.erase(idle.begin());
            }
            const char* text = sqlite3_sql(stmt);
            idle.push_back(Idle{text ? std::string_view(text) : std::string_view(), stmt});
        }
    }
    if (evicted)
        sqlite3_finalize(evicted);
    return rc;
}

size_t KolvaSqliteStatementCache::s_idleCount(sqlite3* db) noexcept
{
    Table& table = s_table();
    const std::lock_guard lock(table.mutex);
    const auto it = table.caches.find(db);
    return it == table.caches.end() ? 0 : it->second.m_idle.size();
}
