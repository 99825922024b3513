// SQLite's verdict on a copy of a vault database, and on the database a swap put in place.
#include "store/vault/KolvaVaultCopyCheck.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaLiveFiles.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/vault/KolvaVault.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using State = KolvaVaultCopyCheck::State;
using Verdict = KolvaVaultCopyCheck::Verdict;

fs::path s_besideName(const fs::path& path, const char* suffix)
{
    fs::path side = path;
    side += suffix;
    return side;
}

// SQLite's own test of a hot journal: there, not empty, and its header not zeroed (a journal
// kept with a zeroed header holds no unfinished transaction).
bool s_hotJournalBeside(const fs::path& path)
{
    const fs::path journal = s_besideName(path, "-journal");
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    if (st.st_size == 0)
        return false;
    KolvaFile::Descriptor file;
    if (KolvaFile::openForRead(journal, file, KolvaFile::Links::Refuse) != 0)
        return true;
    ::fcntl(file.get(), F_SETFL, 0);
    uint8_t first = 0;
    size_t got = 0;
    return KolvaFile::readFully(file.get(), &first, 1, got) != 0 || got != 1 || first != 0;
}

bool s_logBeside(const fs::path& path)
{
    struct stat st {};
    const fs::path wal = s_besideName(path, "-wal");
    return ::lstat(wal.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

// SQLite's verdict as a state: the file's content is at fault only for "not a database" and
// "malformed"; everything else (I/O, permission, busy, no memory) says nothing of the file.
State s_stateOfError(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? State::Damaged : State::Unreadable;
}

Verdict s_errorVerdict(sqlite3* db, int rc)
{
    if (!db)
        return {s_stateOfError(rc), sqlite3_errstr(rc), 0, rc};
    // The connection's code is this failure's in more detail when their primary codes agree;
    // only then is the errno SQLite saw this failure's too.
    const int extended = sqlite3_extended_errcode(db);
    if ((extended & 0xFF) != (rc & 0xFF))
        return {s_stateOfError(rc), sqlite3_errmsg(db), 0, rc};
    return {s_stateOfError(rc), sqlite3_errmsg(db), sqlite3_system_errno(db), extended};
}

// Runs sql and hands each row's first column to row; SQLite's result code at the end.
template <typename Row>
int s_eachRow(sqlite3* db, const char* sql, Row row)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return rc;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        row(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// quick_check answers the single row "ok" for a sound file, else one row per problem found.
Verdict s_quickCheck(sqlite3* db)
{
    int rows = 0;
    std::string first;
    const int rc = s_eachRow(db, "pragma quick_check;", [&](const char* text) {
        if (rows++ == 0)
            first = text;
    });
    if (rc != SQLITE_OK)
        return s_errorVerdict(db, rc);
    if (rows != 1 || first != "ok")
        return {State::Damaged, first};
    return {State::Whole, {}};
}

// What the vault's own open would refuse: a later version's schema, or tables without the
// columns the program reads.
Verdict s_schemaFit(sqlite3* db)
{
    KolvaVault::SchemaFit fit;
    if (const int rc = KolvaVault::judgeSchema(db, fit); rc != SQLITE_OK)
        return s_errorVerdict(db, rc);
    switch (fit.kind) {
    case KolvaVault::SchemaFit::Kind::Fits:
        break;
    case KolvaVault::SchemaFit::Kind::Newer:
        return {State::NewerVersion, fit.detail};
    case KolvaVault::SchemaFit::Kind::Foreign:
        return {State::NotAVault, fit.detail};
    }
    return {State::Whole, {}};
}

// The vault's own tables, with the node rows every vault has (its roots).
Verdict s_vaultTables(sqlite3* db)
{
    std::string tables;
    int rc = s_eachRow(db, "select count(*) from sqlite_master where type = 'table' and name in ('nodes', 'documents');",
                       [&](const char* text) { tables = text; });
    if (rc != SQLITE_OK)
        return s_errorVerdict(db, rc);
    if (tables != "2")
        return {State::NotAVault, {}};
    bool hasNode = false;
    rc = s_eachRow(db, "select 1 from nodes limit 1;", [&](const char*) { hasNode = true; });
    if (rc != SQLITE_OK)
        return s_errorVerdict(db, rc);
    if (!hasNode)
        return {State::NotAVault, {}};
    return {State::Whole, {}};
}

} // namespace

KolvaVaultCopyCheck::Verdict KolvaVaultCopyCheck::judgeCopy(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {State::Unreadable, {}, errno};
    if (!S_ISREG(st.st_mode))
        return {State::NotAFile, {}};
    // The vault's own database reached under another name is no copy, and its locks must stay.
    if (KolvaLiveFiles::isLive(st))
        return {State::Unreadable, {}};
    if (s_logBeside(path))
        return {State::LogBeside, {}};
    if (s_hotJournalBeside(path))
        return {State::HotJournalBeside, {}};

    KolvaSqliteConnection connection;
    if (const int rc = s_openSqliteImmutable(path, connection); rc != SQLITE_OK)
        return {s_stateOfError(rc), sqlite3_errstr(rc), s_lastOpenSystemError(), rc};
    // The cheap looks at the schema first: a file that is no vault, or one this program cannot
    // open, needs no full scan.
    if (const Verdict fit = s_schemaFit(connection.get()); !fit.whole())
        return fit;
    if (const Verdict tables = s_vaultTables(connection.get()); !tables.whole())
        return tables;
    return s_quickCheck(connection.get());
}

bool KolvaVaultCopyCheck::passesQuickCheckInPlace(const fs::path& path)
{
    KolvaSqliteConnection connection;
    if (const int rc = s_openSqliteExisting(path, connection); rc != SQLITE_OK)
        s_throwSqliteFailure(sqlite3_errstr(rc), rc, s_lastOpenSystemError());
    // Closing must leave the log where it is: a damaged file goes aside with it.
    sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const Verdict verdict = s_quickCheck(connection.get());
    if (verdict.state == State::Unreadable)
        s_throwSqliteFailure(verdict.message, verdict.resultCode, verdict.error);
    return verdict.whole();
}
