// Idle prepared statements of one connection, kept between uses.
#include "store/sqlite/KolvaSqliteStatementCache.h"

sqlite3_stmt* KolvaSqliteStatementCache::take(std::string_view sql) noexcept
{
    sqlite3_stmt* found = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        // Newest first: a text in a loop was given back a moment ago.
        for (size_t i = m_idle.size(); i-- > 0;) {
            if (m_idle[i].sql != sql)
                continue;
            found = m_idle[i].stmt;
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (found && sqlite3_expired(found)) {
        sqlite3_finalize(found);
        return nullptr;
    }
    return found;
}

int KolvaSqliteStatementCache::giveBack(sqlite3_stmt* stmt) noexcept
{
    if (!stmt)
        return SQLITE_OK;
    // Reset ends any read the statement still holds open and reports its last error; after it,
    // a finalize would report nothing more.
    const int rc = sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt* evicted = stmt;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_closed) {
            evicted = nullptr;
            if (m_idle.size() >= kMaxIdle) {
                evicted = m_idle.front().stmt;
                m_idle.erase(m_idle.begin());
            }
            const char* text = sqlite3_sql(stmt);
            m_idle.push_back(Idle{text ? std::string_view(text) : std::string_view(), stmt});
        }
    }
    if (evicted)
        sqlite3_finalize(evicted);
    return rc;
}

void KolvaSqliteStatementCache::close() noexcept
{
    std::vector<Idle> idle;
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        idle.swap(m_idle);
    }
    for (const Idle& entry : idle)
        sqlite3_finalize(entry.stmt);
}

size_t KolvaSqliteStatementCache::idleCount() const noexcept
{
    const std::lock_guard lock(m_mutex);
    return m_idle.size();
}
