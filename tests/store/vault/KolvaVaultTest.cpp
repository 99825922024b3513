// The vault database as a file: connection settings, schema and migrations, transactions,
// maintenance and settings, checked through the sqlite3 tool where the file itself is the question.
#include "store/vault/KolvaVault.h"

#include "platform/KolvaUnicode.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <sqlite3.h>

namespace {

using kolva_test::blobLiteral;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// Records the SQL text of every statement the connection starts (triggers included).
struct StatementLog {
    // Each entry is the statement text as prepared, with `?` placeholders rather than bound
    // values, in the order the statements started; entries are never cleared, so counts cover
    // everything since `attach`.
    std::vector<std::string> statements;

    // Registers a statement-start trace on `db` with this log as its context pointer, so the log
    // has to stay alive for as long as that connection can still run statements.
    void attach(sqlite3* db)
    {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* p, void*) -> int {
                auto* self = static_cast<StatementLog*>(ctx);
                self->statements.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
                return 0;
            },
            this);
    }
    // Counts entries equal to `sql` character for character, case and trailing semicolon included:
    // `"BEGIN IMMEDIATE;"` matches only that exact spelling, and `"begin immediate"` would count
    // as a different statement.
    size_t count(const std::string& sql) const
    {
        size_t n = 0;
        for (const std::string& s : statements)
            n += s == sql ? 1 : 0;
        return n;
    }
};

// Each test gets its own temporary directory, and the vault always lives at the same file name
// inside it; `openVault` uses `open` with its default schema commit, so the schema steps are
// committed before it returns.
class KolvaVaultFile : public ::testing::Test {
protected:
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    std::unique_ptr<KolvaVault> openVault() { return KolvaVault::open(dbPath()); }
    KolvaTestTempDir m_dir;
};

TEST_F(KolvaVaultFile, NewVaultIsUtf16WalWithTheGoldenSchema)
{
    // The expected `.schema` output is read from the test data directory; the assert stops the
    // test before a missing or empty file could be compared against the schema.
    const std::string golden = s_readTextFile(std::filesystem::path(KolvaTestPaths::dataDir()) / "store/vault-schema.sql");
    ASSERT_FALSE(golden.empty());
    {
        auto vault = openVault();
        // The `sqlite3` tool reads the file while the vault still holds it open, which works
        // because a WAL database admits other readers.
        EXPECT_EQ(sqliteOut(dbPath(), "pragma encoding;"), "UTF-16le\n");
        EXPECT_EQ(sqliteOut(dbPath(), "pragma journal_mode;"), "wal\n");
        EXPECT_EQ(sqliteOut(dbPath(), ".schema"), golden);
        // `_` is a wildcard in LIKE, so it is escaped to count only names that really begin with
        // `idx_`.
        EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from sqlite_schema where type = 'index' and name like 'idx\\_%' escape '\\';"),
                  "14\n");
        EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from sqlite_schema where type = 'trigger';"), "3\n");
    }
    // A second open changes nothing: the triggers are made again with the same text (they only
    // move to the end of the schema table).
    const std::string canonical = "select type, name, tbl_name, sql from sqlite_schema order by type, name;";
    // Ordering by type and name makes the snapshot independent of where the recreated triggers sit
    // in the schema table, so only their text and targets are compared.
    const std::string before = sqliteOut(dbPath(), canonical);
    auto again = openVault();
    EXPECT_EQ(sqliteOut(dbPath(), canonical), before);
}

TEST_F(KolvaVaultFile, EveryConnectionIsPinnedAndDefensive)
{
    auto vault = openVault();
    // The writing connection and the read connection are each checked for the same pinned limit
    // and flags.
    for (sqlite3* db : {vault->connection(), vault->readConnection()}) {
        ASSERT_NE(db, nullptr);
        // A new value of -1 makes `sqlite3_limit` only report the current limit without changing
        // it.
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
        int defensive = -1;
        // With -1 as the new value, `sqlite3_db_config` leaves the flag as it is and writes its
        // current state (0 or 1) into the out-pointer; the -1 start value shows if nothing was
        // written.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
        EXPECT_EQ(defensive, 1);
        int loadExtension = -1;
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &loadExtension);
        EXPECT_EQ(loadExtension, 0);
    }
    // The value is pinned as a number, alongside the variable limit checked above.
    EXPECT_EQ(vault->nodeRowsPerStatement(), 3640u);
    // The reader trusts no stored schema and cannot write.
    int trusted = -1;
    sqlite3_db_config(vault->readConnection(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(trusted, 0);
    // `sqlite3_db_readonly` returns 1 for read-only, 0 for read-write and -1 when no database has
    // that name, so only 1 passes.
    EXPECT_EQ(sqlite3_db_readonly(vault->readConnection(), "main"), 1);
    // Any result other than `SQLITE_OK` passes; the test does not depend on which error the
    // read-only connection reports.
    EXPECT_NE(sqlite3_exec(vault->readConnection(), "insert into settings values ('a', 'b');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Defensive mode refuses direct writes to the full-text shadow tables.
    EXPECT_NE(sqlite3_exec(vault->connection(), "delete from document_body_fts_data;", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// One migration scenario: the fixture shapes an empty file like an older vault, and `check` is run
// through the `sqlite3` tool once the vault has opened it.
struct MigrationCase {
    const char* name;
    const char* fixture; // SQL run on an empty file before the vault opens it
    const char* check;   // a query whose output after the open must be `expected`
    const char* expected;
};

// Four older shapes: nodes with neither root column, nodes with only the family column (its
// values, even the random non-null one, must become NULL, hence `2|0|0`), works without the
// deadline column (both rows get 0 and the goals still sum to 300), and a document trigger with a
// foreign body that must be replaced by one writing `document_body_fts(rowid, body)`.
const MigrationCase kMigrations[] = {
    {"nodes without both family columns gain them as NULL",
     "create table nodes (nodeId blob primary key, type integer not null, kind integer not null, "
     "isExpand integer not null default 0, displayName text not null, linkTo blob not null default x'', "
     "children blob not null);"
     "insert into nodes (nodeId, type, kind, displayName, children) values (x'01', 1, 1, 'root', x'');",
     "select count(*), count(familyRootNodeId), count(revisionRootNodeId) from nodes;", "1|0|0\n"},
    {"nodes with only the family column lose their stored family roots",
     "create table nodes (nodeId blob primary key, familyRootNodeId blob, type integer not null, "
     "kind integer not null, isExpand integer not null default 0, displayName text not null, "
     "linkTo blob not null default x'', children blob not null);"
     "insert into nodes (nodeId, familyRootNodeId, type, kind, displayName, children) "
     "values (x'01', zeroblob(16), 1, 1, 'root', x''), (x'02', randomblob(16), 2, 7, 'work', x'');",
     "select count(*), count(familyRootNodeId), count(revisionRootNodeId) from nodes;", "2|0|0\n"},
    {"works without the deadline column gain it with 0",
     "create table works (workNodeId blob primary key, allowAi integer not null default 0, "
     "goalChars integer not null default 0, author text not null default '', "
     "sceneChangeMarker text not null default '＊＊＊＊', softSceneChangeLines integer not null default 2, "
     "manuscriptState text not null default 'draft');"
     "insert into works (workNodeId, goalChars) values (x'01', 100), (x'02', 200);",
     "select count(*), sum(targetDeadlineAt = 0), sum(goalChars) from works;", "2|2|300\n"},
    {"triggers with other definitions are replaced",
     "create table documents (nodeId blob primary key, writeBeginAt integer, writeEndAt integer, "
     "createdAt integer, updatedAt integer, charCount integer not null default 0, body text not null default '');"
     "create table log (x); create trigger documents_ai_document_body_fts after insert on documents "
     "begin insert into log values (1); end;",
     "select count(*) from sqlite_schema where type = 'trigger' and sql like '%document_body_fts(rowid, body)%';",
     "2\n"},
};

class KolvaVaultMigration : public ::testing::TestWithParam<MigrationCase> {};

// Whatever the fixture lacked, after the open all three columns exist and the full index set is
// present; the index count here uses an unescaped `idx%`, so any name with that prefix counts.
TEST_P(KolvaVaultMigration, BringsAnOlderFileUpToDate)
{
    KolvaTestTempDir dir;
    const auto db = dir / "Sorvandel.db";
    // Running the fixture through the tool creates the file, so the vault always opens an existing
    // database.
    sqliteOut(db, GetParam().fixture);
    {
        auto vault = KolvaVault::open(db);
        EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "nodes", "familyRootNodeId"));
        EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "nodes", "revisionRootNodeId"));
        EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "works", "targetDeadlineAt"));
    }
    EXPECT_EQ(sqliteOut(db, GetParam().check), GetParam().expected);
    EXPECT_EQ(sqliteOut(db, "select count(*) from sqlite_schema where type = 'index' and name like 'idx%';"), "14\n");
    EXPECT_EQ(sqliteOut(db, "pragma integrity_check;"), "ok\n");
}

// Left uncommitted, the steps of an open leave the file as it was; committed, they reach it
// together with what was written after them.
TEST_P(KolvaVaultMigration, WaitsForTheOpensCommit)
{
    KolvaTestTempDir dir;
    const auto db = dir / "Sorvandel.db";
    // Already in WAL mode, so that the open's steps are the only change it could make.
    sqliteOut(db, std::string("pragma journal_mode = wal;") + GetParam().fixture);
    // A byte snapshot of the main file, compared after the first vault is gone to prove that
    // nothing reached it.
    const std::string before = s_readTextFile(db);
    {
        // With `WithFirstCommit` the schema steps stay in an open transaction, so the vault's own
        // `Transaction` is nested inside it, and its `commit` does not make anything durable.
        auto vault = KolvaVault::open(db, KolvaVault::SchemaCommit::WithFirstCommit);
        EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "nodes", "revisionRootNodeId"));
        EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "works", "targetDeadlineAt"));
        KolvaVault::Transaction transaction(*vault);
        vault->setSetting("written", "1");
        transaction.commit();
    }
    EXPECT_EQ(s_readTextFile(db), before);
    // Destroying the vault without `commitOpen` rolls back the open's steps and the setting
    // together, and closing removes the WAL file.
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
    {
        auto vault = KolvaVault::open(db, KolvaVault::SchemaCommit::WithFirstCommit);
        KolvaVault::Transaction transaction(*vault);
        vault->setSetting("written", "1");
        transaction.commit();
        // `commitOpen` comes after the nested commit; it is what makes the open's steps and the
        // setting reach the file together.
        vault->commitOpen();
    }
    EXPECT_EQ(sqliteOut(db, GetParam().check), GetParam().expected);
    EXPECT_EQ(sqliteOut(db, "select value from settings where key = 'written';"), "1\n");
    EXPECT_EQ(sqliteOut(db, "pragma integrity_check;"), "ok\n");
}

// gtest uses this overload to print a parameter, so a failure shows the case's description rather
// than its raw bytes.
void PrintTo(const MigrationCase& c, std::ostream* os)
{
    *os << c.name;
}

// Test names must be identifiers, so cases are named by index (`case0`…`case3`); the description
// appears through `PrintTo`.
INSTANTIATE_TEST_SUITE_P(Fixtures, KolvaVaultMigration, ::testing::ValuesIn(kMigrations),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A file whose schema this program cannot read is refused by name before the open writes
// anything into it: a later version's (its user_version above ours), and one whose tables lack
// a column the program reads (the open would otherwise fail half way on a statement of its own).
TEST(KolvaVaultSchema, AFileThisProgramCannotReadIsRefusedAsItLies)
{
    // Each case pairs a fixture with the full refusal text; foreign-schema refusals add the
    // specific reason to `kVaultSchemaForeignText`, while a newer version's refusal is
    // `kVaultSchemaNewerText` alone.
    const struct {
        const char* name;
        const char* fixture;
        std::string refusal;
    } cases[] = {
        {"a later version's schema", "create table nodes (nodeId blob primary key); pragma user_version = 3;",
         kVaultSchemaNewerText},
        {"tables that only share the vault's names",
         "create table nodes(x); insert into nodes values(1); create table documents(y);",
         std::string(kVaultSchemaForeignText) + "（表「nodes」に列「nodeId」がありません）。"},
        {"the full-text table as an ordinary one",
         "create table document_body_fts(body text);",
         std::string(kVaultSchemaForeignText) + "（表「document_body_fts」の種類が違います）。"},
        {"an index's name taken by a table", "create table idx_documents_charCount(x);",
         std::string(kVaultSchemaForeignText) + "（索引の名前「idx_documents_charCount」が別のものに使われています）。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaTestTempDir dir;
        const auto db = dir / "Sorvandel.db";
        sqliteOut(db, c.fixture);
        const std::string before = s_readTextFile(db);
        // `runtimeErrorText` yields the thrown message; `WithFirstCommit` is used so the refusal
        // has to come before any of the open's steps could have been committed.
        EXPECT_EQ(runtimeErrorText([&] { KolvaVault::open(db, KolvaVault::SchemaCommit::WithFirstCommit); }), c.refusal);
        // Comparing with `==` inside `EXPECT_TRUE` keeps gtest from printing the file's bytes on
        // failure; the streamed text says what differed.
        EXPECT_TRUE(s_readTextFile(db) == before) << "the file as it lay";
        EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
    }
    // The names compare as SQLite compares them; a vault of ours in either case opens.
    KolvaTestTempDir dir;
    const auto db = dir / "Sorvandel.db";
    // SQLite matches ASCII identifiers without regard to case, so an upper-case copy of the node
    // table must count as the vault's own and be migrated rather than refused.
    sqliteOut(db, "create table NODES (NODEID blob primary key, TYPE integer not null, KIND integer not null, "
                  "ISEXPAND integer not null default 0, DISPLAYNAME text not null, LINKTO blob not null default x'', "
                  "CHILDREN blob not null);");
    EXPECT_NO_THROW(KolvaVault::open(db));
}

// Unlike SQLite's own name lookup, `hasColumn` is case-sensitive and does not match prefixes; an
// unknown table yields false instead of throwing.
TEST_F(KolvaVaultFile, HasColumnComparesNamesExactly)
{
    auto vault = openVault();
    EXPECT_TRUE(KolvaVault::hasColumn(vault->connection(), "nodes", "displayName"));
    EXPECT_FALSE(KolvaVault::hasColumn(vault->connection(), "nodes", "displayname"));
    EXPECT_FALSE(KolvaVault::hasColumn(vault->connection(), "nodes", "display"));
    EXPECT_FALSE(KolvaVault::hasColumn(vault->connection(), "no_such_table", "nodeId"));
}

TEST_F(KolvaVaultFile, FullTextIndexFollowsInsertUpdateEmptyBodyAndDelete)
{
    auto vault = openVault();
    sqlite3* db = vault->connection();
    const std::string a = blobLiteral(testGuid(1));
    const std::string b = blobLiteral(testGuid(2));
    // A fatal assertion inside this void lambda returns only from the lambda, so a failed
    // statement is reported and the loop goes on with the next step.
    auto exec = [&](const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    };
    // FTS5's `integrity-check` command compares the index with its content table; it is run
    // through the tool so that a mismatch shows as a nonzero exit code and text on stderr.
    auto integrity = [&] {
        const auto r = kolva_test::runSqlite(dbPath(), "insert into document_body_fts(document_body_fts) values('integrity-check');");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    };
    // Double quotes make the text a single FTS5 phrase query, and the result is the number of
    // matching documents as printed by the tool.
    auto matches = [&](const std::string& text) {
        return sqliteOut(dbPath(), "select count(*) from document_body_fts where document_body_fts match '\"" + text + "\"';");
    };
    struct Step {
        std::string sql;
        const char* query;
        const char* hits;
    };
    // Each step runs its statement, then counts hits for one phrase. The empty body inserted for
    // `b` must leave `a`'s hit at 1. The same update runs twice: first to show the old text is
    // gone (0), then the new one found (1). Blanking `a` drops its hit, and deleting `a` after
    // that must still leave the index consistent.
    const Step steps[] = {
        {"insert into documents (nodeId, body) values (" + a + ", '吾輩は猫である');", "猫である", "1\n"},
        {"insert into documents (nodeId, body) values (" + b + ", '');", "猫である", "1\n"},
        {"update documents set body = '名前はまだ無い' where nodeId = " + a + ";", "猫である", "0\n"},
        {"update documents set body = '名前はまだ無い' where nodeId = " + a + ";", "名前はまだ", "1\n"},
        {"update documents set body = '' where nodeId = " + a + ";", "名前はまだ", "0\n"},
        {"update documents set body = 'どこで生れたか' where nodeId = " + b + ";", "生れたか", "1\n"},
        {"delete from documents where nodeId = " + b + ";", "生れたか", "0\n"},
        {"delete from documents where nodeId = " + a + ";", "名前はまだ", "0\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sql);
        exec(step.sql);
        EXPECT_EQ(matches(step.query), step.hits);
        integrity();
    }
}

// Two nested scopes must open exactly one SQLite transaction: only the outermost scope issues
// `BEGIN IMMEDIATE;` and `COMMIT;`, and the inner `commit` only lowers the depth from 2 to 1.
TEST_F(KolvaVaultFile, NestedTransactionsTalkToSqliteOnce)
{
    auto vault = openVault();
    StatementLog log;
    log.attach(vault->connection());
    {
        KolvaVault::Transaction outer(*vault);
        KolvaVault::Transaction inner(*vault);
        EXPECT_EQ(vault->transactionDepth(), 2u);
        vault->setSetting("k", "v");
        inner.commit();
        EXPECT_EQ(vault->transactionDepth(), 1u);
        outer.commit();
    }
    EXPECT_EQ(log.count("BEGIN IMMEDIATE;"), 1u);
    EXPECT_EQ(log.count("COMMIT;"), 1u);
    EXPECT_EQ(vault->transactionDepth(), 0u);
    EXPECT_EQ(sqliteOut(dbPath(), "select value from settings where key = 'k';"), "v\n");
}

// Leaving the inner scope without `commit` rolls back the whole transaction at once: the depth
// drops straight to 0, the outer `commit` throws, and the outer scope's own write is lost too.
TEST_F(KolvaVaultFile, InnerRollbackMakesTheOuterCommitFail)
{
    auto vault = openVault();
    StatementLog log;
    log.attach(vault->connection());
    {
        KolvaVault::Transaction outer(*vault);
        vault->setSetting("before", "1");
        {
            KolvaVault::Transaction inner(*vault);
            vault->setSetting("inner", "1");
        }
        // Depth is 0 while the outer scope object still exists; its later destruction must issue
        // no second rollback, as the count of one below shows.
        EXPECT_EQ(vault->transactionDepth(), 0u);
        EXPECT_EQ(runtimeErrorText([&] { outer.commit(); }), "transaction is not active");
    }
    EXPECT_EQ(log.count("ROLLBACK;"), 1u);
    EXPECT_EQ(log.count("COMMIT;"), 0u);
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from settings;"), "0\n");
}

TEST_F(KolvaVaultFile, DestroyingTheVaultRollsBackAnOpenTransaction)
{
    // Declared before the vault so that it outlives the connection, whose destruction is what logs
    // the rollback.
    StatementLog log;
    {
        auto vault = openVault();
        log.attach(vault->connection());
        // Two scopes left open when the vault goes (never destroyed: they would outlive it).
        alignas(KolvaVault::Transaction) unsigned char outer[sizeof(KolvaVault::Transaction)];
        alignas(KolvaVault::Transaction) unsigned char inner[sizeof(KolvaVault::Transaction)];
        new (outer) KolvaVault::Transaction(*vault);
        new (inner) KolvaVault::Transaction(*vault);
        vault->setSetting("lost", "1");
        EXPECT_EQ(vault->transactionDepth(), 2u);
    }
    // One rollback for two open scopes, the write lost, and no WAL file left after closing.
    EXPECT_EQ(log.count("ROLLBACK;"), 1u);
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from settings;"), "0\n");
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-wal"));
}

TEST_F(KolvaVaultFile, InnerRollbackLosesTheOpensTransaction)
{
    // The first open creates and commits the schema, so the second open meets a current file and
    // keeps only its open transaction pending.
    openVault().reset();
    auto vault = KolvaVault::open(dbPath(), KolvaVault::SchemaCommit::WithFirstCommit);
    {
        KolvaVault::Transaction inner(*vault);
        vault->setSetting("inner", "1");
    }
    // Nothing written after the loss may be committed without the open's steps.
    EXPECT_EQ(runtimeErrorText([&] { KolvaVault::Transaction again(*vault); }), "transaction is not active");
    EXPECT_EQ(runtimeErrorText([&] { vault->commitOpen(); }), "transaction is not active");
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from settings;"), "0\n");
}

TEST_F(KolvaVaultFile, SettingsReadAndReplaceOneRowPerKey)
{
    auto vault = openVault();
    // A missing key reads as an empty string, just like a key stored with an empty value.
    EXPECT_EQ(vault->getSetting("kolva.ui.themeMode"), "");
    vault->setSetting("kolva.ui.themeMode", "dark");
    vault->setSetting("kolva.ui.themeMode", "ダーク");
    vault->setSetting("cleared", "");
    EXPECT_EQ(vault->getSetting("kolva.ui.themeMode"), "ダーク");
    EXPECT_EQ(vault->getSetting("cleared"), "");
    // Two rows: the second `setSetting` on the theme key replaced the first, and the empty value
    // for `cleared` is still a row.
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from settings;"), "2\n");
    // Keys and values are bound, never part of the statement.
    const std::string hostile = "x'); drop table settings; --";
    vault->setSetting(hostile, hostile);
    EXPECT_EQ(vault->getSetting(hostile), hostile);
    // An empty key is rejected by both the read and the write; the final count of 3 shows that
    // neither call, nor the hostile key, created or dropped any row.
    EXPECT_EQ(runtimeErrorText([&] { vault->getSetting(""); }), "設定キーが空です。");
    EXPECT_EQ(runtimeErrorText([&] { vault->setSetting("", "v"); }), "設定キーが空です。");
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from settings;"), "3\n");
}

struct OwnerCase {
    // `row` is spliced after the id 1 into an insert on `owner`; each case gives what the fetches
    // must report.
    const char* row; // values for (author, sceneChangeMarker, softSceneChangeLines); null: no row
    const char* author;
    const char* marker;
    uint32_t softLines;
};

// Cases: a missing row and NULL fields fall back to the default marker and two lines; an empty
// author or empty marker is kept as stored; a 0 for lines is kept, while -1 falls back to 2.
TEST_F(KolvaVaultFile, OwnerRowFallsBackToDefaults)
{
    const OwnerCase cases[] = {
        {nullptr, "", "＊＊＊＊", 2},
        {"null, null, null", "", "＊＊＊＊", 2},
        {"'夏目', '◇', 0", "夏目", "◇", 0},
        {"'', '', -1", "", "", 2},
        {"'a', null, 7", "a", "＊＊＊＊", 7},
    };
    auto vault = openVault();
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.row ? c.row : "no row");
        // The row is changed through the tool while the vault is open, so each fetch has to read
        // the current row and cannot rely on an earlier result.
        sqliteOut(dbPath(), "delete from owner;");
        if (c.row)
            sqliteOut(dbPath(), std::string("insert into owner values (1, ") + c.row + ");");
        const KolvaOwnerSettings owner = vault->fetchOwnerSettings();
        EXPECT_EQ(owner.author, c.author);
        EXPECT_EQ(owner.sceneChangeMarker, c.marker);
        EXPECT_EQ(owner.softSceneChangeLines, c.softLines);
        const KolvaSceneChangeSettings scene = vault->fetchSceneChangeSettings();
        // The scene-change settings carry the marker as a wide string, so the UTF-8 expectation is
        // converted before comparing.
        EXPECT_EQ(scene.sceneChangeMarker, s_u8ToWString(c.marker));
        EXPECT_EQ(scene.softSceneChangeLines, c.softLines);
        EXPECT_FALSE(scene.preserveBlankLines);
    }
}

TEST_F(KolvaVaultFile, VacuumCopyIsCompleteAndNeverOverwrites)
{
    auto vault = openVault();
    vault->setSetting("k", "v");
    // Neither another database nor any other file is ever overwritten.
    const auto otherDb = m_dir / "other.db";
    sqliteOut(otherDb, "create table keep (x); insert into keep values (42);");
    const std::string otherBytes = s_readTextFile(otherDb);
    // `"(no exception)"` is what `runtimeErrorText` returns when nothing is thrown, so any thrown
    // error passes here.
    EXPECT_NE(runtimeErrorText([&] { vault->vacuumInto(otherDb); }), "(no exception)");
    EXPECT_EQ(s_readTextFile(otherDb), otherBytes);
    const auto occupied = m_dir / "occupied.txt";
    s_writeTextFile(occupied, "precious bytes");
    EXPECT_NE(runtimeErrorText([&] { vault->vacuumInto(occupied); }), "(no exception)");
    EXPECT_EQ(s_readTextFile(occupied), "precious bytes");

    const auto copy = m_dir / "copy.db";
    // An existing but empty file is accepted as a target, unlike a file that has content.
    s_writeTextFile(copy, ""); // an empty file may be the target
    vault->vacuumInto(copy);
    EXPECT_EQ(sqliteOut(copy, "pragma integrity_check;"), "ok\n");
    EXPECT_EQ(sqliteOut(copy, "select value from settings;"), "v\n");
    const std::string canonical = "select type, name, tbl_name, sql from sqlite_schema order by type, name;";
    // The copy has the same schema entries and keeps the source's UTF-16 encoding.
    EXPECT_EQ(sqliteOut(copy, canonical), sqliteOut(dbPath(), canonical));
    EXPECT_EQ(sqliteOut(copy, "pragma encoding;"), "UTF-16le\n");
}

TEST_F(KolvaVaultFile, CheckpointEmptiesTheWriteAheadLog)
{
    auto vault = openVault();
    // A 100000-byte value guarantees that the WAL file has content before the checkpoint.
    vault->setSetting("k", std::string(100000, 'x'));
    const auto wal = std::filesystem::path(dbPath().string() + "-wal");
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    vault->checkpointWal();
    // The checkpoint must truncate the WAL file to zero length, not merely copy its pages back
    // into the database.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST_F(KolvaVaultFile, NonDatabaseFileIsRefusedAndLeftAlone)
{
    const std::string bytes = "This is a manuscript, not a database.\n" + std::string(5000, 'z');
    s_writeTextFile(dbPath(), bytes);
    const std::string message = runtimeErrorText([&] { openVault(); });
    // The message is SQLite's error text, a blank line, then a cause line chosen for that error.
    EXPECT_EQ(message, "file is not a database\n\n原因：データベースファイルが破損しています。");
    EXPECT_EQ(s_readTextFile(dbPath()), bytes);
    // A refused open creates neither the WAL file nor the shared-memory file beside the foreign
    // file.
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-shm"));
}

TEST_F(KolvaVaultFile, LockedDatabaseIsRefusedAndLeftAlone)
{
    // Another connection holds an exclusive lock on a plain rollback-journal database.
    sqliteOut(dbPath(), "create table t (x); insert into t values (1);");
    const std::string before = s_readTextFile(dbPath());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
    // In rollback-journal mode an exclusive lock with a pending write keeps every other connection
    // from reading the file.
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive; insert into t values (2);", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string message = runtimeErrorText([&] { openVault(); });
    EXPECT_EQ(message, "database is locked\n\n原因：データベースが他の処理で使用中です。");
    // The lock is released before the file is read back, so the comparison sees the committed
    // state.
    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(s_readTextFile(dbPath()), before);
    // The open must not have switched the journal mode or created tables: the schema still has
    // only the table `t`.
    EXPECT_EQ(sqliteOut(dbPath(), "pragma journal_mode;"), "delete\n");
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from sqlite_schema;"), "1\n");
}

TEST_F(KolvaVaultFile, OpenFailures)
{
    // A missing folder gives the path message plus a cause line; an empty path gives the message
    // alone, and the folder is never created.
    EXPECT_EQ(runtimeErrorText([&] { KolvaVault::open(m_dir / "missing-folder" / "Sorvandel.db"); }),
              "invalid DB path!!\n\n原因：ファイルまたはフォルダーが見つかりません。");
    EXPECT_EQ(runtimeErrorText([&] { KolvaVault::open(""); }), "invalid DB path!!");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing-folder"));
    // A vault whose open failed refuses reads and writes; it never passes for an empty vault,
    // which would have its roots overwritten by a new initial tree.
    KolvaVault closed(m_dir / "missing-folder" / "x.db");
    EXPECT_EQ(runtimeErrorText([&] { closed.hasNodes(); }), "count nodes failed");
    EXPECT_EQ(runtimeErrorText([&] { closed.getSetting("k"); }), "prepare fetch setting failed");
    EXPECT_EQ(runtimeErrorText([&] { KolvaVault::Transaction t(closed); }), "transaction failed");
}

// A file made with UTF-8 text keeps it, and its posting records read back as they were
// written, as those of a new UTF-16 file do: the text reads follow the file's encoding.
TEST_F(KolvaVaultFile, PublicationTextsReadBackFromEitherEncoding)
{
    for (const bool utf8File : {false, true}) {
        SCOPED_TRACE(utf8File);
        std::filesystem::remove(dbPath());
        if (utf8File)
            sqliteOut(dbPath(), "pragma encoding = 'UTF-8'; create table earlier (a);");
        auto vault = openVault();
        EXPECT_EQ(sqliteOut(dbPath(), "pragma encoding;"), utf8File ? "UTF-8\n" : "UTF-16le\n");
        // The records alone are the question here, without the nodes they belong to.
        ASSERT_EQ(sqlite3_exec(vault->connection(), "pragma foreign_keys = off;", nullptr, nullptr, nullptr), SQLITE_OK);
        KolvaPostingSitePublication publication;
        publication.postingSiteNodeId = testGuid(1);
        publication.publishedRevisionNodeId = testGuid(2);
        // The text includes a character outside the basic plane, which UTF-16 stores as a
        // surrogate pair, and an accented letter.
        publication.synopsis = "王都の物語 \U0001F600 café";
        publication.tags = R"(["ファンタジー","長編"])";
        publication.publicationState = "serializing";
        publication.managementUrl = "https://example.com/manage?a=1";
        publication.readerUrl = "https://example.com/読む";
        vault->storePostingSitePublication(publication);
        // `other` shares the revision but has its own site and an ASCII-only synopsis.
        KolvaPostingSitePublication other = publication;
        other.postingSiteNodeId = testGuid(3);
        other.synopsis = "ascii only";
        vault->storePostingSitePublication(other);

        const auto expectSame = [](const KolvaPostingSitePublication& read, const KolvaPostingSitePublication& written) {
            EXPECT_TRUE(read.found);
            EXPECT_EQ(read.synopsis, written.synopsis);
            EXPECT_EQ(read.tags, written.tags);
            EXPECT_EQ(read.publicationState, written.publicationState);
            EXPECT_EQ(read.managementUrl, written.managementUrl);
            EXPECT_EQ(read.readerUrl, written.readerUrl);
        };
        expectSame(vault->fetchPostingSitePublication(testGuid(1), testGuid(2)), publication);
        // Listing by site 1 must return only its record, even though the other record has the same
        // revision.
        const std::vector<KolvaPostingSitePublication> list = vault->fetchPostingSitePublications(testGuid(1));
        ASSERT_EQ(list.size(), 1u);
        expectSame(list[0], publication);
        // The batch result follows the order of the ids given, so site 3's record comes first.
        const auto batch = vault->fetchPostingSitePublicationsBatch({testGuid(3), testGuid(1)});
        ASSERT_EQ(batch.size(), 2u);
        ASSERT_EQ(batch[0].size(), 1u);
        ASSERT_EQ(batch[1].size(), 1u);
        expectSame(batch[0][0], other);
        expectSame(batch[1][0], publication);
    }
}

TEST_F(KolvaVaultFile, ClosingLeavesNoCompanionFiles)
{
    {
        // A write while the vault is open leaves a WAL file; closing the vault must remove it and
        // the shared-memory file.
        auto vault = openVault();
        vault->setSetting("k", "v");
        EXPECT_TRUE(std::filesystem::exists(dbPath().string() + "-wal"));
    }
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-shm"));
}

} // namespace
