// The journal database: created empty over whatever an earlier run left, gone after close,
// counted transactions, and emptying.
#include "store/journal/KolvaDirtyVault.h"

#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

namespace {

using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;

// All journal tables. The schema check below expects this same count of 20.
const char* const kTables[] = {
    "documents", "media", "deleteNodes", "writingMetrics", "works", "manuscriptReviewStatuses",
    "deleteManuscriptReviewStatuses", "agentMemoAttributes", "deleteAgentMemoAttributes", "nodeAiWorkStatuses",
    "deleteNodeAiWorkStatuses", "postingSites", "postingSitePublications", "deletePostingSitePublications", "kobos",
    "koboEntries", "deleteKoboEntries", "koboEvents", "deleteKoboEvents", "nodeFamilyRoots",
};

class KolvaDirtyVaultFile : public ::testing::Test {
protected:
    std::filesystem::path journal() const { return m_dir / "dirty.db"; }
    // Tests for the journal path with a suffix appended: SQLite's "-journal", "-wal" and "-shm"
    // companion files.
    bool exists(const char* suffix) const { return std::filesystem::exists(journal().string() + suffix); }
    KolvaTestTempDir m_dir;
};

TEST_F(KolvaDirtyVaultFile, StaleFilesAreRemovedAtOpenAndNothingRemainsAfterClose)
{
    // An earlier run's journal with a pending row, and stray companion files.
    sqliteOut(journal(), "create table documents (nodeId blob primary key, kind integer not null, body blob);"
                         "insert into documents values (x'01', 1, x'41');");
    // Stray companion files are planted beside the stale database before open.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        s_writeTextFile(journal().string() + suffix, "stale");
    {
        auto dirty = KolvaDirtyVault::open(journal());
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            EXPECT_FALSE(exists(suffix)) << suffix;
        // Open starts from an empty journal: the earlier run's documents row is gone.
        for (const char* table : kTables)
            EXPECT_EQ(dirty->countRows(table), 0u) << table;
        EXPECT_EQ(sqliteOut(journal(), "pragma encoding; pragma journal_mode;"), "UTF-16le\ndelete\n");
        EXPECT_EQ(sqliteOut(journal(), "select count(*) from sqlite_schema where type = 'table';"), "20\n");
        // Passing -1 reads the variable limit without changing it.
        EXPECT_EQ(sqlite3_limit(dirty->connection(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
        int defensive = -1;
        // Passing -1 reads the current defensive setting into the out value.
        sqlite3_db_config(dirty->connection(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
        EXPECT_EQ(defensive, 1);
        KolvaDirtyVault::Transaction transaction(*dirty);
        dirty->exec("insert into deleteNodes values (x'02');");
        transaction.commit();
    }
    // After a committed write and the close at scope end, the database file and its companions are
    // all gone.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(exists(suffix)) << suffix;
}

TEST_F(KolvaDirtyVaultFile, InMemoryJournalMakesNoFile)
{
    {
        auto dirty = KolvaDirtyVault::open(":memory:");
        dirty->exec("insert into deleteNodes values (x'01');");
        EXPECT_EQ(dirty->countRows("deleteNodes"), 1u);
    }
    // Opening ":memory:" creates no file by that name in the working directory.
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST_F(KolvaDirtyVaultFile, OpenFailureLeavesNothing)
{
    // A missing folder gives a translated reason after the step name. An empty path gives the step
    // name alone.
    EXPECT_EQ(runtimeErrorText([&] { KolvaDirtyVault::open(m_dir / "no-folder" / "dirty.db"); }),
              "open dirty vault failed\n\n原因：ファイルまたはフォルダーが見つかりません。");
    EXPECT_EQ(runtimeErrorText([&] { KolvaDirtyVault::open(""); }), "open dirty vault failed");
    // Neither failure leaves files in the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
}

TEST_F(KolvaDirtyVaultFile, NestedTransactionsCommitOnce)
{
    auto dirty = KolvaDirtyVault::open(journal());
    {
        KolvaDirtyVault::Transaction outer(*dirty);
        {
            KolvaDirtyVault::Transaction inner(*dirty);
            dirty->exec("insert into deleteNodes values (x'01');");
            // The inner commit only lowers the depth. Autocommit 0 shows the SQLite transaction is
            // still open until the outer commit.
            inner.commit();
            EXPECT_EQ(dirty->transactionDepth(), 1u);
            EXPECT_EQ(sqlite3_get_autocommit(dirty->connection()), 0);
        }
        outer.commit();
    }
    EXPECT_EQ(dirty->transactionDepth(), 0u);
    // The separate connection sees the row only after the outer commit.
    EXPECT_EQ(sqliteOut(journal(), "select count(*) from deleteNodes;"), "1\n");
}

TEST_F(KolvaDirtyVaultFile, InnerRollbackMakesTheOuterCommitFail)
{
    auto dirty = KolvaDirtyVault::open(journal());
    {
        KolvaDirtyVault::Transaction outer(*dirty);
        dirty->exec("insert into deleteNodes values (x'01');");
        try {
            KolvaDirtyVault::Transaction inner(*dirty);
            dirty->exec("insert into deleteNodes values (x'02');");
            // The missing table throws, and inner is destroyed without committing during
            // unwinding. That rolls back everything, including the outer's insert.
            dirty->exec("insert into no_such_table values (1);");
            inner.commit();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(dirty->transactionDepth(), 0u);
        EXPECT_EQ(runtimeErrorText([&] { outer.commit(); }), "dirty transaction is not active");
    }
    EXPECT_EQ(dirty->countRows("deleteNodes"), 0u);
    // The journal works normally afterwards.
    KolvaDirtyVault::Transaction next(*dirty);
    dirty->exec("insert into deleteNodes values (x'03');");
    next.commit();
    EXPECT_EQ(dirty->countRows("deleteNodes"), 1u);
}

TEST_F(KolvaDirtyVaultFile, ClearAllEmptiesEveryTable)
{
    auto dirty = KolvaDirtyVault::open(journal());
    // One row per journal table, written directly so clearAll has something to remove everywhere.
    dirty->exec("insert into documents (nodeId, kind) values (x'01', 1);"
                "insert into media values (x'01', 'image/png', x'00');"
                "insert into deleteNodes values (x'01');"
                "insert into writingMetrics (nodeId, kind) values (x'01', 2);"
                "insert into works (workNodeId) values (x'01');"
                "insert into manuscriptReviewStatuses values (x'01', 'ready', null);"
                "insert into deleteManuscriptReviewStatuses values (x'02');"
                "insert into agentMemoAttributes values (x'01', 'done', 1);"
                "insert into deleteAgentMemoAttributes values (x'02');"
                "insert into nodeAiWorkStatuses values (x'01', 'started', 1);"
                "insert into deleteNodeAiWorkStatuses values (x'02');"
                "insert into postingSites (postingSiteNodeId) values (x'01');"
                "insert into postingSitePublications (postingSiteNodeId, publishedRevisionNodeId) values (x'01', x'02');"
                "insert into deletePostingSitePublications values (x'01', x'03');"
                "insert into kobos (koboNodeId) values (x'01');"
                "insert into koboEntries (koboNodeId, entryNodeId, revisionNodeId, publishedRevisionNodeId) "
                "values (x'01', x'02', x'03', x'04');"
                "insert into deleteKoboEntries values (x'01', x'05');"
                "insert into koboEvents (koboNodeId, eventId) values (x'01', x'02');"
                "insert into deleteKoboEvents values (x'01', x'03');"
                "insert into nodeFamilyRoots values (x'01', zeroblob(16), null);");
    for (const char* table : kTables)
        EXPECT_EQ(dirty->countRows(table), 1u) << table;
    dirty->clearAll();
    for (const char* table : kTables)
        EXPECT_EQ(dirty->countRows(table), 0u) << table;
    // Only the journal's own tables can be counted.
    EXPECT_EQ(runtimeErrorText([&] { dirty->countRows("sqlite_schema"); }), "prepare count dirty rows failed");
    // A name carrying a second statement is also refused at prepare, so nothing runs.
    EXPECT_EQ(runtimeErrorText([&] { dirty->countRows("documents; drop table media"); }), "prepare count dirty rows failed");
}

TEST_F(KolvaDirtyVaultFile, ChecksOfTheSchemaRefuseBadRows)
{
    auto dirty = KolvaDirtyVault::open(journal());
    // Each of these breaks a schema check: a reviewed state without a time, an unknown status, a
    // zero time, a 2-byte family root, and an unknown publication state.
    const char* refused[] = {
        "insert into manuscriptReviewStatuses values (x'01', 'reviewed', null);",
        "insert into manuscriptReviewStatuses values (x'01', 'finished', null);",
        "insert into agentMemoAttributes values (x'01', 'done', 0);",
        "insert into nodeFamilyRoots values (x'01', x'0102', null);",
        "insert into postingSitePublications (postingSiteNodeId, publishedRevisionNodeId, publicationState) "
        "values (x'01', x'02', 'paused');",
    };
    // Each insert must throw; "(no exception)" is what runtimeErrorText returns when it does not.
    for (const char* sql : refused)
        EXPECT_NE(runtimeErrorText([&] { dirty->exec(sql); }), "(no exception)") << sql;
}

} // namespace
