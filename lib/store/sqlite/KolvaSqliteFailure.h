// The failures of the vault's and the journal's SQLite calls as the user reads them: the store's
// own words ("commit failed", "step store document failed") with the cause that SQLite's result
// code names, in Japanese (KolvaFailureCause.h). SQLite's English message never stands alone;
// it goes to the debug output.
//
// Stateless; any thread (the connection's last error is read at once, on the failing thread).
#pragma once

#include <sqlite3.h>
#include <string>
#include <string_view>

// The cause of a failed SQLite call: from its result code (primary or extended) and, for a
// failed open or an I/O error, the system's errno that SQLite reported (0 when unknown): a full
// disk, a read-only file or folder, no permission, a busy or locked database, a disk I/O error,
// a damaged file or no database, no memory.
std::string s_sqliteCauseText(int resultCode, int systemError);
// "<text>\n\n原因：<cause>" for a failure of the connection db: resultCode is what the failing
// call returned (SQLITE_OK when the caller has none; db's last error code is then taken). The
// connection's extended code and system errno refine it when they belong to the same failure.
// The text alone when no failure is known (no connection and no code).
std::string s_sqliteFailureText(std::string_view text, sqlite3* db, int resultCode);
// The same for a failure without a connection (a failed open: the errno SQLite reported).
std::string s_sqliteFailureText(std::string_view text, int resultCode, int systemError);
// Throws std::runtime_error with s_sqliteFailureText, after a debug line with SQLite's message.
[[noreturn]] void s_throwSqliteFailure(std::string_view text, sqlite3* db, int resultCode);
[[noreturn]] void s_throwSqliteFailure(std::string_view text, int resultCode, int systemError);
