// Prepared statements kept per connection between uses, so that a statement the store runs
// again and again (one tool call of an agent is a handful of them) is compiled once.
#pragma once

#include <sqlite3.h>
#include <string_view>
#include <vector>

// The idle statements of one connection, looked up by their exact SQL text.
//
// A statement is either in use (owned by one KolvaSqliteStatement, outside the cache) or idle
// (here, reset and with its bindings cleared). Taking a statement removes it from the cache, so
// a text that is in use while the same text is asked for again (a row loop calling a routine
// that runs the same query) simply gets a second statement; both come back when done. At most
// kMaxIdle statements stay per connection; the one given back longest ago is finalized first.
//
// Connections are found by their handle in a process-wide table, because every statement of the
// store is made from a bare sqlite3*. A connection has a cache from `s_attach` until `s_detach`,
// which finalizes its idle statements; one still in use then is finalized when given back.
// Threads: any; one mutex guards the table. SQLite is never called while it is held, so a
// thread inside SQLite's connection mutex can never wait for a thread holding this one.
class KolvaSqliteStatementCache {
public:
    static constexpr size_t kMaxIdle = 64;

    // Gives `db` a cache (opened connections get one; a second attach keeps the first).
    static void s_attach(sqlite3* db);
    // Removes the cache of `db` and finalizes its idle statements. Call before closing `db`.
    static void s_detach(sqlite3* db) noexcept;
    // An idle statement of `db` whose text is exactly `sql`, now owned by the caller; null when
    // there is none or `db` has no cache. A statement SQLite has expired (an attach, a detach,
    // an authorizer change) is finalized instead, so that the caller prepares anew. Other schema
    // changes SQLite notices at the next step, where it recompiles the statement; a table that
    // is gone by then makes that step fail where a fresh statement would fail to prepare.
    static sqlite3_stmt* s_take(sqlite3* db, std::string_view sql) noexcept;
    // Ends a use of `stmt`: resets it, clears its bindings and keeps it when its connection has a
    // cache, finalizes it otherwise. Returns the result of the reset or finalize (the error of the
    // last step, if any).
    static int s_giveBack(sqlite3_stmt* stmt) noexcept;
    // How many idle statements `db` holds (for tests and diagnostics).
    static size_t s_idleCount(sqlite3* db) noexcept;

private:
    struct Idle {
        // The text as SQLite keeps it with the statement; valid while the statement lives.
        std::string_view sql;
        sqlite3_stmt* stmt;
    };
    // Oldest first.
    std::vector<Idle> m_idle;
};
