// Prepared statements kept per connection between uses, so that a statement the store runs
// again and again (one tool call of an agent is a handful of them) is compiled once.
#pragma once

#include <mutex>
#include <sqlite3.h>
#include <string_view>
#include <vector>

// The idle statements of one connection, looked up by their exact SQL text.
//
// Each connection the store opens owns one (KolvaSqliteConnection holds it), and a
// KolvaSqliteStatement made from that connection shares it while the statement is in use, so
// that the statement can come back here even after the connection has closed or moved.
//
// A statement is either in use (owned by one KolvaSqliteStatement, outside the cache) or idle
// (here, reset and with its bindings cleared). Taking a statement removes it from the cache, so
// a text that is in use while the same text is asked for again (a row loop calling a routine
// that runs the same query) simply gets a second statement; both come back when done. At most
// kMaxIdle statements stay; the one given back longest ago is finalized first.
//
// Closing the connection calls `close`, which finalizes the idle statements; one still in use
// then is finalized when given back.
// Threads: any; one mutex guards the idle statements. SQLite is never called while it is held,
// so a thread inside SQLite's connection mutex can never wait for a thread holding this one.
class KolvaSqliteStatementCache {
public:
    static constexpr size_t kMaxIdle = 64;

    // Giving back never allocates: a full cache evicts before it keeps.
    KolvaSqliteStatementCache() { m_idle.reserve(kMaxIdle); }

    KolvaSqliteStatementCache(const KolvaSqliteStatementCache&) = delete;
    KolvaSqliteStatementCache& operator=(const KolvaSqliteStatementCache&) = delete;

    // An idle statement whose text is exactly `sql`, now owned by the caller; null when there is
    // none or the connection has closed. A statement SQLite has expired (an attach, a detach,
    // an authorizer change) is finalized instead, so that the caller prepares anew. Other schema
    // changes SQLite notices at the next step, where it recompiles the statement; a table that
    // is gone by then makes that step fail where a fresh statement would fail to prepare.
    sqlite3_stmt* take(std::string_view sql) noexcept;
    // Ends a use of `stmt`, a statement of this cache's connection: resets it, clears its
    // bindings and keeps it, or finalizes it once the connection has closed. Returns the result
    // of the reset or finalize (the error of the last step, if any).
    int giveBack(sqlite3_stmt* stmt) noexcept;
    // Finalizes the idle statements and keeps none from now on. The connection calls it before
    // it closes its handle.
    void close() noexcept;
    // How many idle statements are kept (for tests and diagnostics).
    size_t idleCount() const noexcept;

private:
    struct Idle {
        // The text as SQLite keeps it with the statement; valid while the statement lives.
        std::string_view sql;
        sqlite3_stmt* stmt;
    };

    mutable std::mutex m_mutex;
    // Oldest first.
    std::vector<Idle> m_idle;
    bool m_closed = false;
};
