// Holds a connection's own mutex across a stretch of calls made on one thread.
#pragma once

#include <sqlite3.h>

// In serialized mode SQLite takes the connection's mutex in every call: a step, and each
// column's type, bytes and value apart. Held here, each of those calls only re-enters the
// mutex this thread already owns, which costs no atomic operation; worth it for a read that
// makes millions of calls, like the outline's at open. Other threads wait for the
// connection until the hold ends, as they would between the calls. A null handle holds nothing.
class KolvaSqliteConnectionHold {
public:
    explicit KolvaSqliteConnectionHold(sqlite3* db) noexcept : m_mutex(db ? sqlite3_db_mutex(db) : nullptr)
    {
        sqlite3_mutex_enter(m_mutex);
    }
    ~KolvaSqliteConnectionHold() { sqlite3_mutex_leave(m_mutex); }

    KolvaSqliteConnectionHold(const KolvaSqliteConnectionHold&) = delete;
    KolvaSqliteConnectionHold& operator=(const KolvaSqliteConnectionHold&) = delete;

private:
    sqlite3_mutex* m_mutex;
};
