// Prepared statements that finalize themselves.
#include "store/sqlite/KolvaSqliteStatement.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatementCache.h"
#include "store/sqlite/KolvaStoreRows.h"

#include <climits>

// Made from a store connection, the statement may come out of that connection's cache rather than
// being compiled. The step-failure message is kept for every later bind and step.
KolvaSqliteStatement::KolvaSqliteStatement(const KolvaSqliteConnection& db, std::string_view sql,
                                           const char* prepareFailure, const char* stepFailure)
    : m_stepFailure(stepFailure)
{
    _prepare(db.get(), db.statementCache(), sql, prepareFailure);
}

KolvaSqliteStatement::KolvaSqliteStatement(sqlite3* db, std::string_view sql, const char* prepareFailure,
                                           const char* stepFailure)
    : m_stepFailure(stepFailure)
{
    _prepare(db, nullptr, sql, prepareFailure);
}

void KolvaSqliteStatement::_prepare(sqlite3* db, const std::shared_ptr<KolvaSqliteStatementCache>& cache,
                                    std::string_view sql, const char* prepareFailure)
{
    // sqlite3_prepare_v2 takes the length as an int, so a longer text cannot be passed. A null
    // handle fails the same way, with the prepare message.
    if (!db || sql.size() > static_cast<size_t>(INT_MAX))
        s_throwRuntimeError(prepareFailure);
    if (cache) {
        // A hit is already reset and unbound by giveBack and is now owned here. Sharing the cache
        // makes finalize give it back. A miss, including a statement that take found expired,
        // falls through to a fresh prepare.
        m_stmt = cache->take(sql);
        if (m_stmt) {
            m_cache = cache;
            return;
        }
    }
    const char* tail = nullptr;
    // With the explicit byte length, SQLite stops at the end of the view. For "select 1; select
    // 2", tail points at " select 2", so only the first statement is compiled and it is not kept.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, &tail);
    // A text that is empty or only a comment prepares with SQLITE_OK but no statement, so it fails
    // too. m_cache is still null here, so finalize can only finalize.
    if (rc != SQLITE_OK || !m_stmt) {
        finalize();
        s_throwSqliteFailure(prepareFailure, db, rc);
    }
    // Only a text that is one whole statement can be found again by its text.
    if (cache && tail == sql.data() + sql.size())
        m_cache = cache;
}

// The source is left empty and its cache pointer null, so its destructor's finalize does nothing.
KolvaSqliteStatement::KolvaSqliteStatement(KolvaSqliteStatement&& other) noexcept
    : m_stmt(other.m_stmt)
    , m_stepFailure(other.m_stepFailure)
    , m_cache(std::move(other.m_cache))
{
    other.m_stmt = nullptr;
}

KolvaSqliteStatement& KolvaSqliteStatement::operator=(KolvaSqliteStatement&& other) noexcept
{
    if (this != &other) {
        // The statement held before is given back or finalized first; otherwise it would be lost
        // when m_stmt is overwritten.
        finalize();
        m_stmt = other.m_stmt;
        m_stepFailure = other.m_stepFailure;
        m_cache = std::move(other.m_cache);
        other.m_stmt = nullptr;
    }
    return *this;
}

int KolvaSqliteStatement::finalize() noexcept
{
    if (!m_stmt)
        return SQLITE_OK;
    const int rc = m_cache ? m_cache->giveBack(m_stmt) : sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_cache.reset();
    return rc;
}

void KolvaSqliteStatement::rebind() noexcept
{
    // Both results are ignored, so a failure of the last step goes unreported here.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

void KolvaSqliteStatement::_checkBind(int rc) const
{
    // A parameter that failed to bind would silently stay NULL: treat it as a failed step.
    if (rc != SQLITE_OK)
        throwStepFailure(rc);
}

void KolvaSqliteStatement::throwStepFailure(int resultCode) const
{
    s_throwSqliteFailure(m_stepFailure, m_stmt ? sqlite3_db_handle(m_stmt) : nullptr, resultCode);
}

void KolvaSqliteStatement::bindNull(int index)
{
    _checkBind(sqlite3_bind_null(m_stmt, index));
}

void KolvaSqliteStatement::bindInt64(int index, int64_t value)
{
    _checkBind(sqlite3_bind_int64(m_stmt, index, value));
}

void KolvaSqliteStatement::bindText(int index, std::string_view utf8)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    _checkBind(sqlite3_bind_text64(m_stmt, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void KolvaSqliteStatement::bindBlob(int index, const void* data, size_t size)
{
    // A zero-length blob, not NULL, when there are no bytes.
    if (size == 0) {
        // A null data pointer, as an empty vector's data() may be, would otherwise bind NULL.
        _checkBind(sqlite3_bind_zeroblob(m_stmt, index, 0));
        return;
    }
    _checkBind(sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT));
}

void KolvaSqliteStatement::bindGuid(int index, const GUID& guid)
{
    bindBlob(index, &guid, sizeof guid);
}

void KolvaSqliteStatement::bindGuidOrNull(int index, const GUID& guid)
{
    _checkBind(s_bindGuidOrNull(m_stmt, index, guid));
}

void KolvaSqliteStatement::bindOptionalInt64(int index, const std::optional<int64_t>& value)
{
    if (value)
        bindInt64(index, *value);
    else
        bindNull(index);
}

bool KolvaSqliteStatement::stepRow()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throwStepFailure(rc);
}

void KolvaSqliteStatement::stepDone()
{
    // A statement that yields a row fails here too, reported with SQLITE_ROW as its code.
    if (const int rc = sqlite3_step(m_stmt); rc != SQLITE_DONE)
        throwStepFailure(rc);
}

std::string KolvaSqliteStatement::columnTextStoredUtf16Le(int column) const
{
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT)
        return columnText(column);
    // Text read as a blob is the stored bytes, unconverted.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (!bytes || size <= 0)
        return {};
    if (size % 2 != 0)
        return columnText(column);
    // Each 2-byte unit becomes at most 3 UTF-8 bytes, so three units (6 bytes) reserve 9. The
    // string is shrunk to what was written at the end.
    std::string out(static_cast<size_t>(size) / 2 * 3, '\0');
    char* write = out.data();
    for (const unsigned char* read = bytes; read != bytes + size; read += 2) {
        // Little-endian: bytes E9 00 give unit 0xE9, which takes the two-byte branch and writes C3
        // A9.
        const unsigned unit = read[0] | (static_cast<unsigned>(read[1]) << 8);
        if (unit < 0x80) {
            *write++ = static_cast<char>(unit);
        } else if (unit < 0x800) {
            *write++ = static_cast<char>(0xC0 | (unit >> 6));
            *write++ = static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit >= 0xD800 && unit < 0xE000) {
            // A surrogate needs its pair to form a four-byte sequence, which this loop does not
            // build, so the whole value is read through SQLite.
            return columnText(column);
        } else {
            *write++ = static_cast<char>(0xE0 | (unit >> 12));
            *write++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            *write++ = static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    out.resize(static_cast<size_t>(write - out.data()));
    return out;
}

std::u16string KolvaSqliteStatement::columnText16(int column) const
{
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(m_stmt, column));
    // The length is asked for after the text and is in bytes: 6 bytes give 3 code units.
    const int size = sqlite3_column_bytes16(m_stmt, column);
    if (!text || size <= 0)
        return {};
    return std::u16string(text, static_cast<size_t>(size) / sizeof(char16_t));
}

std::vector<uint8_t> KolvaSqliteStatement::columnBlob(int column) const
{
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (!data || size <= 0)
        return {};
    return std::vector<uint8_t>(data, data + size);
}

GUID KolvaSqliteStatement::columnGuid(int column, const char* message) const
{
    return s_columnGuid(m_stmt, column, message);
}

std::optional<int64_t> KolvaSqliteStatement::columnOptionalInt64(int column) const
{
    // columnInt64 gives 0 for NULL, which could not be told apart from a stored 0.
    if (isNull(column))
        return std::nullopt;
    return columnInt64(column);
}
