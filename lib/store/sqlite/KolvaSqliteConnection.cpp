// Opening SQLite connections with the program's fixed policy.
#include "store/sqlite/KolvaSqliteConnection.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatementCache.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kVariableNumberLimit = 32766;

// Falls back to the path as given when it cannot be made absolute.
std::string s_openName(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path.string() : absolute.string();
}

// The errno behind this thread's last failed open; the handle that knew it is closed.
thread_local int t_openSystemError = 0;

int s_open(const std::string& name, int flags, KolvaSchemaTrust trust, KolvaSqliteConnection& out)
{
    // out is emptied first, so every failure leaves it empty. The holder owns any handle at once,
    // so each return below closes it, including a handle SQLite returns with a failed open.
    out.reset();
    t_openSystemError = 0;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    KolvaSqliteConnection holder(db);
    if (rc != SQLITE_OK) {
        // The connection's extended code replaces rc only when its primary byte matches. The errno
        // is saved before the holder closes the handle that knows it.
        if (db && (sqlite3_extended_errcode(db) & 0xFF) == (rc & 0xFF)) {
            rc = sqlite3_extended_errcode(db);
            t_openSystemError = sqlite3_system_errno(db);
        }
        return rc;
    }
    // A policy failure returns here; t_openSystemError then stays 0.
    rc = s_applyConnectionPolicy(db, trust);
    if (rc != SQLITE_OK)
        return rc;
    // The statement cache is created only after the open and the policy have succeeded.
    holder.keepStatements();
    out = std::move(holder);
    return SQLITE_OK;
}

} // namespace

KolvaSqliteConnection& KolvaSqliteConnection::operator=(KolvaSqliteConnection&& other) noexcept
{
    // The self-check keeps reset from closing the handle that is about to be kept.
    if (this != &other) {
        reset();
        m_db = other.m_db;
        m_statements = std::move(other.m_statements);
        other.m_db = nullptr;
    }
    return *this;
}

void KolvaSqliteConnection::keepStatements()
{
    // Does nothing on a closed connection or one that already has a cache.
    if (m_db && !m_statements)
        m_statements = std::make_shared<KolvaSqliteStatementCache>();
}

void KolvaSqliteConnection::reset() noexcept
{
    if (!m_db)
        return;
    // Idle cached statements would keep the connection open; one still in use is finalized
    // when it is given back to the closed cache, and close_v2 defers the close until then
    // instead of failing.
    if (m_statements) {
        m_statements->close();
        m_statements.reset();
    }
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

int s_lastOpenSystemError() noexcept
{
    return t_openSystemError;
}

int s_applyConnectionPolicy(sqlite3* db, KolvaSchemaTrust trust)
{
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kVariableNumberLimit);
    int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_enable_load_extension(db, 0);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, trust == KolvaSchemaTrust::Trusted ? 1 : 0,
                               nullptr);
    return rc;
}

int s_openSqliteReadWrite(const std::filesystem::path& path, KolvaSchemaTrust trust, KolvaSqliteConnection& out)
{
    // READWRITE with CREATE: a missing file is created.
    return s_open(s_openName(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, trust, out);
}

int s_openSqliteReadOnly(const std::filesystem::path& path, KolvaSqliteConnection& out)
{
    return s_open(s_openName(path), SQLITE_OPEN_READONLY, KolvaSchemaTrust::Untrusted, out);
}

int s_openSqliteExisting(const std::filesystem::path& path, KolvaSqliteConnection& out)
{
    // Without CREATE, a missing file makes the open fail instead of creating an empty database.
    return s_open(s_openName(path), SQLITE_OPEN_READWRITE, KolvaSchemaTrust::Untrusted, out);
}

int s_openSqliteImmutable(const std::filesystem::path& path, KolvaSqliteConnection& out)
{
    // A URI's path takes every byte as it is but '%', '?' and '#', which are escaped; the empty
    // authority ("file://" before an absolute path) keeps a path that begins "//" a path.
    const std::string name = s_openName(s_pathInResolvedFolder(path));
    std::string uri = name.starts_with('/') ? "file://" : "file:";
    for (const char c : name) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    // NOFOLLOW refuses a link at the name; the folders above it were already resolved by
    // s_pathInResolvedFolder.
    return s_open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, KolvaSchemaTrust::Untrusted, out);
}

std::filesystem::path s_pathInResolvedFolder(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    const std::filesystem::path name = absolute.filename();
    // With an empty, "." or ".." name there is no file name to keep apart, so the absolute path is
    // returned unresolved.
    if (name.empty() || name == "." || name == "..")
        return absolute;
    // realpath allocates the result, and free releases it. Example: with /home linked to
    // /var/home, "/home/u/v/x.db" becomes "/var/home/u/v/x.db".
    const std::unique_ptr<char, decltype(&std::free)> folder(::realpath(absolute.parent_path().c_str(), nullptr),
                                                            &std::free);
    if (!folder)
        return absolute;
    return std::filesystem::path(folder.get()) / name;
}

int s_openSqliteMemory(KolvaSchemaTrust trust, KolvaSqliteConnection& out)
{
    // Each such connection gets its own database, gone when the connection closes.
    return s_open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY, trust, out);
}

void s_execSql(sqlite3* db, const char* sql, const char* fallback)
{
    // A null connection throws with the fallback, or a fixed text when there is none.
    if (!db)
        s_throwRuntimeError(fallback ? fallback : "no database connection");
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK)
        return;
    std::string message = error ? error : "";
    sqlite3_free(error);
    // Order of the message: SQLite's error text, then the fallback, then the connection's own
    // message. The error text is freed before the throw.
    if (message.empty()) {
        const char* connectionMessage = sqlite3_errmsg(db);
        message = fallback ? fallback : (connectionMessage ? connectionMessage : "");
    }
    s_throwSqliteFailure(message, db, rc);
}
