// An owned SQLite connection and the settings every connection of the program gets.
// Every vault, journal and read connection is opened here so that the same limits apply to all.
#pragma once

#include <filesystem>
#include <memory>
#include <sqlite3.h>

class KolvaSqliteStatementCache;

// Owns one sqlite3 handle and closes it when destroyed. Move-only.
// A connection opened by the functions below also owns the cache of its idle prepared
// statements (KolvaSqliteStatementCache): a KolvaSqliteStatement made from the connection takes
// from it and gives back to it, and closing the connection finalizes what it kept. A connection
// made from a bare handle has no cache; its statements are prepared and finalized each time.
// Threads: whoever owns the object; SQLite's serialized mode guards the handle itself, and the
// cache guards itself, so statements of one connection may be used on several threads.
class KolvaSqliteConnection {
public:
    KolvaSqliteConnection() = default;
    explicit KolvaSqliteConnection(sqlite3* db) noexcept : m_db(db) {}
    ~KolvaSqliteConnection() { reset(); }

    KolvaSqliteConnection(const KolvaSqliteConnection&) = delete;
    KolvaSqliteConnection& operator=(const KolvaSqliteConnection&) = delete;
    KolvaSqliteConnection(KolvaSqliteConnection&& other) noexcept
        : m_db(other.m_db)
        , m_statements(std::move(other.m_statements))
    {
        other.m_db = nullptr;
    }
    KolvaSqliteConnection& operator=(KolvaSqliteConnection&& other) noexcept;

    sqlite3* get() const noexcept { return m_db; }
    explicit operator bool() const noexcept { return m_db != nullptr; }
    // The cache of idle statements; null for a connection made from a bare handle, and once
    // closed. Statements in use share it, so it may outlive the connection.
    const std::shared_ptr<KolvaSqliteStatementCache>& statementCache() const noexcept { return m_statements; }
    // Gives the open connection a statement cache (the openers below do), keeping one it has.
    void keepStatements();
    // Closes the connection (if any), with the statements its cache kept. Never throws.
    void reset() noexcept;

private:
    sqlite3* m_db = nullptr;
    std::shared_ptr<KolvaSqliteStatementCache> m_statements;
};

// How a connection treats the triggers and views stored in its file.
enum class KolvaSchemaTrust {
    // Stored triggers and views may not call non-innocuous functions or use virtual tables.
    Untrusted,
    // Needed where the file's own triggers maintain a full-text table (FTS5 is not innocuous).
    Trusted,
};

// The system's errno behind the calling thread's last failed open (0 when the open succeeded
// or SQLite reported none): the cause of a refused open (no folder, no permission, a full disk)
// after the handle that knew it was closed.
int s_lastOpenSystemError() noexcept;

// Opens `path` for reading and writing, creating the file when it is missing, in serialized
// threading mode, and applies the connection policy. Returns SQLite's result code; on failure
// `out` is left empty (a handle SQLite returned is closed) and the result is the extended code. Relative paths are made absolute
// first so that a name beginning with "file:" is never read as a URI.
int s_openSqliteReadWrite(const std::filesystem::path& path, KolvaSchemaTrust trust, KolvaSqliteConnection& out);
// Opens an existing database read-only (a WAL reader sees committed data only).
int s_openSqliteReadOnly(const std::filesystem::path& path, KolvaSqliteConnection& out);
// Opens an existing database for reading and writing, creating nothing, with the policy for an
// untrusted schema.
int s_openSqliteExisting(const std::filesystem::path& path, KolvaSqliteConnection& out);
// Opens an existing file read-only as immutable (SQLite's "immutable=1"): no lock is taken and
// nothing beside the file is read, created or changed, not even a -shm. A link at the name is
// refused; links in the folders above it are followed (s_pathInResolvedFolder). Only for files
// nobody writes (a copy lying in a backups folder).
int s_openSqliteImmutable(const std::filesystem::path& path, KolvaSqliteConnection& out);
// The absolute path of the same name in the folder it lies in with every link on the way
// resolved; the file's own name is kept as it is, whatever it is. SQLite's no-follow flag
// refuses a link anywhere in a path, while only a link at the file itself is to be refused: a
// vault may lie under linked folders (a linked Documents, /home -> /var/home) and its backups
// folder may be a link to another disk. A folder that cannot be resolved (missing, no access)
// leaves the path as it is, and the open then fails on its own account.
std::filesystem::path s_pathInResolvedFolder(const std::filesystem::path& path);
// Opens a private in-memory database with the same policy.
int s_openSqliteMemory(KolvaSchemaTrust trust, KolvaSqliteConnection& out);

// The policy of every connection: at most 32766 host parameters per statement (the store's
// batch sizes rely on it), defensive mode (no writes to shadow tables or the schema),
// no extension loading, and the given trust of the stored schema. Returns SQLite's result code.
int s_applyConnectionPolicy(sqlite3* db, KolvaSchemaTrust trust);

// Runs one or more statements without results; throws std::runtime_error with SQLite's
// message, or with `fallback` when SQLite gives none, followed by the cause its result code
// names (KolvaSqliteFailure.h).
void s_execSql(sqlite3* db, const char* sql, const char* fallback);
