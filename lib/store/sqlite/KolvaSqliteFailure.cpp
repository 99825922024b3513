// SQLite failures with their cause in the user's words.
#include "store/sqlite/KolvaSqliteFailure.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"

#include <cerrno>

namespace {

// The cause of an I/O failure by the system's errno, when that says more than "I/O error".
const char* s_ioCause(int systemError)
{
    // EFBIG counts as a full disk like ENOSPC and EDQUOT. An errno not listed, including 0, gives
    // the generic disk I/O cause.
    switch (systemError) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kCauseDiskFull;
    case EROFS:
        return kCauseReadOnly;
    case EACCES:
    case EPERM:
        return kCauseNoAccess;
    case ENOMEM:
        return kCauseNoMemory;
    default:
        return kCauseDiskIo;
    }
}

bool s_isFailure(int code)
{
    // SQLITE_ROW and SQLITE_DONE are successful step results, so they never count as failures.
    return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE;
}

// SQLite's own words for the debug output (once, when the text is SQLite's message already).
void s_debugLine(std::string_view text, const char* sqliteMessage, int code)
{
    // Example: text "commit failed", message "disk I/O error" and code 10 give "SQLite: commit
    // failed: disk I/O error (10)". When the text is the message, it appears once.
    std::string line = "SQLite: " + std::string(text);
    if (sqliteMessage && text != sqliteMessage)
        line += std::string(": ") + sqliteMessage;
    s_debugOutput(line + " (" + std::to_string(code) + ")");
}

} // namespace

std::string s_sqliteCauseText(int resultCode, int systemError)
{
    // These extended codes are tested before masking; otherwise the primary switch would give them
    // its broader cause, for instance SQLITE_IOERR_NOMEM would fall to s_ioCause.
    switch (resultCode) {
    case SQLITE_IOERR_NOMEM:
        return kCauseNoMemory;
    case SQLITE_READONLY_DBMOVED:
        return "データベースファイルが移動または削除されました。";
    case SQLITE_CANTOPEN_ISDIR:
        return "データベースファイルの場所にフォルダーがあります。";
    default:
        break;
    }
    // The low byte is the primary code of any extended code.
    switch (resultCode & 0xFF) {
    case SQLITE_FULL:
        return kCauseDiskFull;
    case SQLITE_IOERR:
        return s_ioCause(systemError);
    case SQLITE_CANTOPEN:
        // A failed open with errno 0 gets the generic cause, a read-only file system the read-only
        // cause, and any other errno its own text.
        if (systemError == 0)
            return kCauseCannotOpen;
        if (systemError == EROFS)
            return kCauseReadOnly;
        return s_errnoCauseText(systemError);
    case SQLITE_READONLY:
        return kCauseReadOnly;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return kCauseNoAccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return kCauseDatabaseBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return kCauseDatabaseDamaged;
    case SQLITE_NOMEM:
        return kCauseNoMemory;
    case SQLITE_TOOBIG:
        return "データが大きすぎます。";
    case SQLITE_NOLFS:
        return "ファイルが大きすぎます。";
    case SQLITE_INTERRUPT:
        return "処理が中断されました。";
    case SQLITE_CONSTRAINT:
        return "保存する内容がデータベースの制約に合いません。";
    default:
        return "予期しないデータベースのエラーが発生しました（SQLite のエラー番号 " + std::to_string(resultCode) + "）。";
    }
}

std::string s_sqliteFailureText(std::string_view text, sqlite3* db, int resultCode)
{
    int code = resultCode;
    int systemError = 0;
    if (db) {
        // The connection's code belongs to this failure when it is the same failure in more
        // detail (or the caller has no code of its own).
        const int extended = sqlite3_extended_errcode(db);
        // Example: the caller passes SQLITE_IOERR (10) and the connection holds SQLITE_IOERR_WRITE
        // (778); 778 is used together with the errno. If the connection holds SQLITE_BUSY instead,
        // the caller's 10 stays with errno 0.
        if (s_isFailure(extended) && (!s_isFailure(code) || (extended & 0xFF) == (code & 0xFF))) {
            code = extended;
            systemError = sqlite3_system_errno(db);
        }
    }
    if (!s_isFailure(code))
        return std::string(text);
    return s_withCause(text, s_sqliteCauseText(code, systemError));
}

std::string s_sqliteFailureText(std::string_view text, int resultCode, int systemError)
{
    // No connection to refine from: the given code and errno are used as they are.
    if (!s_isFailure(resultCode))
        return std::string(text);
    return s_withCause(text, s_sqliteCauseText(resultCode, systemError));
}

void s_throwSqliteFailure(std::string_view text, sqlite3* db, int resultCode)
{
    std::string message = s_sqliteFailureText(text, db, resultCode);
    // With a connection, the debug line gets its last message and extended code; without one,
    // SQLite's fixed text for the result code.
    s_debugLine(text, db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode), db ? sqlite3_extended_errcode(db) : resultCode);
    s_throwRuntimeError(message);
}

void s_throwSqliteFailure(std::string_view text, int resultCode, int systemError)
{
    std::string message = s_sqliteFailureText(text, resultCode, systemError);
    // The debug line shows the result code passed in, since there is no connection to ask.
    s_debugLine(text, sqlite3_errstr(resultCode), resultCode);
    s_throwRuntimeError(message);
}
