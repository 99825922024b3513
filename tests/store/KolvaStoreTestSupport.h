// Helpers of the store tests: the sqlite3 command-line tool as an outside view of a database
// file, and identifiers made for tests.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kolva_test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `sqlite3 -batch [extra...] <db> <sql>` as a child process (arguments, no shell).
CliResult runSqlite(const std::filesystem::path& db, const std::string& sql, const std::vector<std::string>& extra = {});
// Same, and fails the calling test unless the tool exits 0; returns stdout.
std::string sqliteOut(const std::filesystem::path& db, const std::string& sql);

// Upper-case hex of the GUID's 16 memory bytes, as sqlite3's hex() prints a stored id.
std::string hexOf(const GUID& guid);
// The SQL blob literal of a GUID: x'…'.
std::string blobLiteral(const GUID& guid);
// A GUID whose bytes are a simple function of n (distinct for distinct n, never all zero).
GUID testGuid(uint32_t n);

} // namespace kolva_test
