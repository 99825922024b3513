// A prepared SQLite statement that is finalized on every path, with the bind and column
// helpers the vault and the journal share. Values always travel as bound parameters.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

class KolvaSqliteConnection;
class KolvaSqliteStatementCache;

// One prepared statement. A failed prepare throws `prepareFailure`; a failed bind or a step
// result that the caller did not expect throws `stepFailure` (the statement is finalized as
// the exception leaves its scope); either is followed by the cause SQLite's result code names
// ("\n\n原因：…", KolvaSqliteFailure.h). Move-only.
// Made from a connection the store opened, the statement comes from and goes back to that
// connection's KolvaSqliteStatementCache, which it shares while in use (so it may end after the
// connection has closed): it starts reset with no bindings either way, and "finalize" then means
// giving it back. Made from a bare handle, it is prepared and finalized.
// Threads: the thread that made it; it is never shared.
class KolvaSqliteStatement {
public:
    KolvaSqliteStatement() = default;
    KolvaSqliteStatement(const KolvaSqliteConnection& db, std::string_view sql, const char* prepareFailure,
                         const char* stepFailure);
    KolvaSqliteStatement(sqlite3* db, std::string_view sql, const char* prepareFailure, const char* stepFailure);
    ~KolvaSqliteStatement() { finalize(); }

    KolvaSqliteStatement(const KolvaSqliteStatement&) = delete;
    KolvaSqliteStatement& operator=(const KolvaSqliteStatement&) = delete;
    KolvaSqliteStatement(KolvaSqliteStatement&& other) noexcept;
    KolvaSqliteStatement& operator=(KolvaSqliteStatement&& other) noexcept;

    sqlite3_stmt* get() const noexcept { return m_stmt; }
    explicit operator bool() const noexcept { return m_stmt != nullptr; }
    // Finalizes now (or gives the statement back to its connection's cache); returns the error of
    // the last step as the finalize reports it (SQLITE_OK when there was nothing).
    int finalize() noexcept;

    // Resets the statement and clears its bindings, ready for the next row.
    void rebind() noexcept;

    void bindNull(int index);
    void bindInt64(int index, int64_t value);
    void bindText(int index, std::string_view utf8);
    void bindBlob(int index, const void* data, size_t size);
    // 16 bytes, as the GUID lies in memory.
    void bindGuid(int index, const GUID& guid);
    // NULL for the all-zero GUID.
    void bindGuidOrNull(int index, const GUID& guid);
    // NULL when absent.
    void bindOptionalInt64(int index, const std::optional<int64_t>& value);

    // Steps once: true for a row, false at the end; any other result throws the step failure.
    bool stepRow();
    // Steps once and requires the end of the statement (a write).
    void stepDone();
    // The raw step result, for callers that tell results apart themselves.
    int step() noexcept { return sqlite3_step(m_stmt); }

    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    int64_t columnInt64(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // UTF-8 text with its byte length (embedded NULs kept); NULL gives the empty string.
    std::string columnText(int column) const { return std::string(columnTextView(column)); }
    // The same text where SQLite holds it, without a copy: valid until the statement steps,
    // resets or converts the column.
    std::string_view columnTextView(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        const int size = sqlite3_column_bytes(m_stmt, column);
        if (!text || size <= 0)
            return {};
        return {text, static_cast<size_t>(size)};
    }
    // What columnText gives, on a database whose stored text is UTF-16LE (`pragma encoding`):
    // text without any surrogate code unit has one UTF-8 form, made here from the stored code
    // units without SQLite's conversion and its allocation; any other value (surrogates, paired
    // or not, an odd byte count, a non-text value) goes through SQLite as columnText does.
    std::string columnTextStoredUtf16Le(int column) const;
    // The same text as UTF-16 code units: on a UTF-16 database SQLite hands over what it
    // stores, with no conversion on either side.
    std::u16string columnText16(int column) const;
    std::vector<uint8_t> columnBlob(int column) const;
    // The column's 16-byte blob; throws `message` unless it is exactly 16 bytes.
    GUID columnGuid(int column, const char* message) const;
    std::optional<int64_t> columnOptionalInt64(int column) const;

    // Throws the step failure with the cause that SQLite's result code names (the call's
    // result when the caller has it, else the connection's last error; KolvaSqliteFailure.h).
    [[noreturn]] void throwStepFailure(int resultCode = SQLITE_OK) const;

private:
    void _prepare(sqlite3* db, const std::shared_ptr<KolvaSqliteStatementCache>& cache, std::string_view sql,
                  const char* prepareFailure);
    void _checkBind(int rc) const;

    sqlite3_stmt* m_stmt = nullptr;
    const char* m_stepFailure = "";
    // Where the statement goes back to rather than being finalized; null when it is not kept.
    std::shared_ptr<KolvaSqliteStatementCache> m_cache;
};
