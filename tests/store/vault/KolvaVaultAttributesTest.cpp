// The vault's node attribute tables on a real file: work settings over the owner row,
// default states as absent rows, batch reads, and the tables' own checks (the sqlite3 tool
// and the program both refused, nothing changed).
#include "store/vault/KolvaVault.h"

#include "store/vault/KolvaNodeAttributeRows.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

namespace {

using kolva_test::blobLiteral;
using kolva_test::runSqlite;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// Opens a vault file in a temporary folder and inserts four node rows, testGuid(1) to testGuid(4),
// with raw SQL, so attribute rows have nodes to belong to.
class KolvaVaultAttributes : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_vault = KolvaVault::open(dbPath());
        for (uint32_t n = 1; n <= 4; ++n)
            addNode(testGuid(n));
    }
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    // exec writes through the vault's own connection. tool reads the file from a separate sqlite3
    // run, so its answers show what actually reached the file.
    void exec(const std::string& sql) { s_execSql(m_vault->connection(), sql.c_str(), "exec failed"); }
    void addNode(const GUID& id)
    {
        exec("insert into nodes (nodeId, type, kind, displayName, children) values (" + blobLiteral(id) +
             ", 2, 19, 'n', x'');");
    }
    std::string tool(const std::string& sql) { return sqliteOut(dbPath(), sql); }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultAttributes, UnsavedWorkReadsTheOwnerRowAndSavedWorkItsOwnRow)
{
    // The owner row, key 1, holds the author, marker and line count that a work without its own
    // row takes on.
    exec("insert into owner (key, author, sceneChangeMarker, softSceneChangeLines) values (1, '山田', '◇◇', 5);");
    // No works row exists yet. The work's own fields read as false or zero, the three writing
    // fields come from the owner row, and the state reads as "draft".
    const KolvaWorkSettings unsaved = m_vault->fetchWorkSettings(testGuid(1));
    EXPECT_EQ(unsaved.workNodeId, testGuid(1));
    EXPECT_FALSE(unsaved.exists);
    EXPECT_FALSE(unsaved.allowAi);
    EXPECT_EQ(unsaved.goalChars, 0);
    EXPECT_EQ(unsaved.targetDeadlineAt, 0);
    EXPECT_EQ(unsaved.author, "山田");
    EXPECT_EQ(unsaved.sceneChangeMarker, "◇◇");
    EXPECT_EQ(unsaved.softSceneChangeLines, 5u);
    EXPECT_EQ(unsaved.manuscriptState, "draft");

    KolvaWorkSettings saved;
    saved.workNodeId = testGuid(1);
    saved.allowAi = true;
    saved.goalChars = 100000;
    saved.targetDeadlineAt = 133000000000000000;
    saved.author = ""; // an empty author is the work's own value, not the owner's
    saved.sceneChangeMarker = "＊";
    saved.softSceneChangeLines = 0;
    saved.manuscriptState = "complete";
    m_vault->storeWorkSettings(saved);
    // quote(author) prints '' rather than NULL, so the empty author was stored as a value.
    EXPECT_EQ(tool("select allowAi, goalChars, targetDeadlineAt, quote(author), sceneChangeMarker, softSceneChangeLines, "
                   "manuscriptState from works;"),
              "1|100000|133000000000000000|''|＊|0|complete\n");
    const KolvaWorkSettings read = m_vault->fetchWorkSettings(testGuid(1));
    EXPECT_TRUE(read.exists);
    EXPECT_TRUE(read.allowAi);
    EXPECT_EQ(read.goalChars, 100000);
    EXPECT_EQ(read.targetDeadlineAt, 133000000000000000);
    EXPECT_EQ(read.author, "");
    EXPECT_EQ(read.sceneChangeMarker, "＊");
    EXPECT_EQ(read.softSceneChangeLines, 0u);
    EXPECT_EQ(read.manuscriptState, "complete");

    // A second store replaces the row; an empty stored state reads as "draft".
    exec("update works set manuscriptState = '' where workNodeId = " + blobLiteral(testGuid(1)) + ";");
    // The stored state was set to '' by hand, and the read turns it into "draft".
    EXPECT_EQ(m_vault->fetchWorkSettings(testGuid(1)).manuscriptState, "draft");
    saved.allowAi = false;
    m_vault->storeWorkSettings(saved);
    // A count of 1 shows the second store replaced the row instead of adding another.
    EXPECT_EQ(tool("select count(*), allowAi from works;"), "1|0\n");
}

// Storing a record's default state removes its row, and reading an absent row gives that default
// with exists false.
TEST_F(KolvaVaultAttributes, DefaultStatesAreAbsentRows)
{
    KolvaManuscriptReviewStatus review;
    review.manuscriptNodeId = testGuid(1);
    review.status = "ready";
    review.reviewedAt = 42; // only "reviewed" keeps its time
    m_vault->storeManuscriptReviewStatus(review);
    // Status "ready" is stored with a NULL time even though 42 was given.
    EXPECT_EQ(tool("select status, quote(reviewedAt) from manuscript_review_statuses;"), "ready|NULL\n");
    review.status = "reviewed";
    m_vault->storeManuscriptReviewStatus(review);
    EXPECT_EQ(tool("select status, reviewedAt from manuscript_review_statuses;"), "reviewed|42\n");
    const KolvaManuscriptReviewStatus read = m_vault->fetchManuscriptReviewStatus(testGuid(1));
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read.status, "reviewed");
    EXPECT_EQ(read.reviewedAt, 42);
    review.status = "writing";
    m_vault->storeManuscriptReviewStatus(review);
    // "writing" deletes the row, and the read then answers with "writing" and time 0, so "writing"
    // is the review default.
    EXPECT_EQ(tool("select count(*) from manuscript_review_statuses;"), "0\n");
    const KolvaManuscriptReviewStatus none = m_vault->fetchManuscriptReviewStatus(testGuid(1));
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.manuscriptNodeId, testGuid(1));
    EXPECT_EQ(none.status, "writing");
    EXPECT_EQ(none.reviewedAt, 0);

    KolvaAgentMemoAttribute memo;
    memo.nodeId = testGuid(2);
    memo.status = "hiddenFromAi";
    memo.updatedAt = 7;
    m_vault->storeAgentMemoAttribute(memo);
    EXPECT_EQ(m_vault->fetchAgentMemoAttribute(testGuid(2)).status, "hiddenFromAi");
    memo.status = "active";
    // "active" removes the memo row; the read still answers "active".
    m_vault->storeAgentMemoAttribute(memo);
    EXPECT_EQ(tool("select count(*) from agent_memo_attributes;"), "0\n");
    EXPECT_EQ(m_vault->fetchAgentMemoAttribute(testGuid(2)).status, "active");

    KolvaNodeAiWorkStatus work;
    work.nodeId = testGuid(3);
    work.status = "analyzed";
    work.updatedAt = 9;
    m_vault->storeNodeAiWorkStatus(work);
    EXPECT_EQ(tool("select status, updatedAt from node_ai_work_statuses;"), "analyzed|9\n");
    // An empty AI work status removes the row; the read gives an empty status with exists false.
    work.status = "";
    m_vault->storeNodeAiWorkStatus(work);
    EXPECT_EQ(tool("select count(*) from node_ai_work_statuses;"), "0\n");
    const KolvaNodeAiWorkStatus noWork = m_vault->fetchNodeAiWorkStatus(testGuid(3));
    EXPECT_FALSE(noWork.exists);
    EXPECT_EQ(noWork.status, "");

    // Deleting what is not there is no failure.
    m_vault->deleteManuscriptReviewStatus(testGuid(4));
    m_vault->deleteAgentMemoAttribute(testGuid(4));
    m_vault->deleteNodeAiWorkStatus(testGuid(4));
}

// Nodes 1 and 3 get memo and AI work rows, while node 2 gets none. A batch read returns only
// stored rows, in the order they were requested, so node 2 is dropped and node 3 comes first.
TEST_F(KolvaVaultAttributes, BatchReadsReturnStoredRowsInRequestOrder)
{
    for (uint32_t n : {1u, 3u}) {
        KolvaAgentMemoAttribute memo;
        memo.nodeId = testGuid(n);
        memo.status = n == 1 ? "done" : "rejected";
        memo.updatedAt = n;
        m_vault->storeAgentMemoAttribute(memo);
        KolvaNodeAiWorkStatus work;
        work.nodeId = testGuid(n);
        work.status = n == 1 ? "started" : "analyzed";
        work.updatedAt = n;
        m_vault->storeNodeAiWorkStatus(work);
    }
    const std::vector<GUID> request = {testGuid(3), testGuid(2), testGuid(1)};
    const auto memos = m_vault->fetchAgentMemoAttributes(request);
    ASSERT_EQ(memos.size(), 2u);
    EXPECT_EQ(memos[0].nodeId, testGuid(3));
    EXPECT_EQ(memos[0].status, "rejected");
    EXPECT_TRUE(memos[0].exists);
    EXPECT_EQ(memos[1].nodeId, testGuid(1));
    EXPECT_EQ(memos[1].updatedAt, 1);
    const auto works = m_vault->fetchNodeAiWorkStatuses(request);
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(works[0].status, "analyzed");
    EXPECT_EQ(works[1].status, "started");

    // An empty request prepares no statement at all.
    int statements = 0;
    // The trace callback counts each statement that starts running on the vault's connection. A
    // count of zero after both empty requests shows they never reached the database.
    sqlite3_trace_v2(
        m_vault->connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) -> int {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &statements);
    EXPECT_TRUE(m_vault->fetchAgentMemoAttributes({}).empty());
    EXPECT_TRUE(m_vault->fetchNodeAiWorkStatuses({}).empty());
    // Tracing is switched off while `statements` is still alive, because the connection outlives
    // this test body and would otherwise write to a variable that no longer exists.
    sqlite3_trace_v2(m_vault->connection(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0);
}

TEST_F(KolvaVaultAttributes, RowReadersRequireSixteenByteIdentifiers)
{
    // Foreign keys are switched off so that rows with a two-byte key, which matches no node, can
    // be inserted.
    exec("pragma foreign_keys = off;");
    exec("insert into manuscript_review_statuses values (x'0102', 'ready', null);");
    exec("insert into agent_memo_attributes values (x'0102', 'done', 1);");
    exec("insert into node_ai_work_statuses values (x'0102', 'started', 1);");
    const struct {
        const char* sql;
        std::function<void(const KolvaSqliteStatement&)> read;
        const char* message;
    } cases[] = {
        {"select manuscriptNodeId, status, reviewedAt from manuscript_review_statuses;",
         [](const KolvaSqliteStatement& s) { s_readManuscriptReviewStatusRow(s); },
         "bad manuscript review status manuscriptNodeId"},
        {"select nodeId, status, updatedAt from agent_memo_attributes;",
         [](const KolvaSqliteStatement& s) { s_readAgentMemoAttributeRow(s); }, "bad agent memo attribute nodeId"},
        {"select nodeId, status, updatedAt from node_ai_work_statuses;",
         [](const KolvaSqliteStatement& s) { s_readNodeAiWorkStatusRow(s); }, "bad node AI work status nodeId"},
    };
    for (const auto& c : cases) {
        KolvaSqliteStatement stmt(m_vault->connection(), c.sql, "prepare failed", "step failed");
        ASSERT_TRUE(stmt.stepRow());
        // Each row reader must reject the two-byte identifier with its own record's message.
        EXPECT_EQ(runtimeErrorText([&] { c.read(stmt); }), c.message);
    }
}

// The batch read of review states answers as the single read does whether the table holds fewer
// rows than were asked for (read whole) or more (read by identifier), and a damaged row nobody
// asked for never fails the read.
TEST_F(KolvaVaultAttributes, ReviewBatchReadAnswersLikeSingleReadsWhateverTheTableHolds)
{
    // Node 1 is stored as reviewed at 42 and node 3 as ready; nodes 2, 4 and 9 have no row.
    KolvaManuscriptReviewStatus review;
    review.manuscriptNodeId = testGuid(1);
    review.status = "reviewed";
    review.reviewedAt = 42;
    m_vault->storeManuscriptReviewStatus(review);
    review.manuscriptNodeId = testGuid(3);
    review.status = "ready";
    review.reviewedAt = 0;
    m_vault->storeManuscriptReviewStatus(review);
    // Every asked identifier gets one batch entry in place, repeats and absent ones included, and
    // each entry must match a single read of that identifier.
    auto expectLikeSingleReads = [&](const std::vector<GUID>& asked) {
        const std::vector<KolvaManuscriptReviewStatus> batch = m_vault->fetchManuscriptReviewStatuses(asked);
        ASSERT_EQ(batch.size(), asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            const KolvaManuscriptReviewStatus single = m_vault->fetchManuscriptReviewStatus(asked[i]);
            EXPECT_EQ(batch[i].manuscriptNodeId, asked[i]) << i;
            EXPECT_EQ(batch[i].exists, single.exists) << i;
            EXPECT_EQ(batch[i].status, single.status) << i;
            EXPECT_EQ(batch[i].reviewedAt, single.reviewedAt) << i;
        }
    };
    // Fewer identifiers than rows, as many, more with a repeat, and none with a row.
    const std::vector<std::vector<GUID>> requests = {
        {testGuid(1)},
        {testGuid(3), testGuid(1)},
        {testGuid(4), testGuid(3), testGuid(1), testGuid(1), testGuid(2)},
        {testGuid(9), testGuid(2)},
    };
    for (const auto& asked : requests)
        expectLikeSingleReads(asked);
    // Index 2 of the third request is testGuid(1), whose stored time of 42 must survive the
    // repeat.
    EXPECT_EQ(m_vault->fetchManuscriptReviewStatuses(requests[2])[2].reviewedAt, 42);

    exec("pragma foreign_keys = off;");
    // A damaged row that no request names is added, and every request above must still answer the
    // same.
    exec("insert into manuscript_review_statuses values (x'0102', 'ready', null);");
    for (const auto& asked : requests)
        expectLikeSingleReads(asked);
}

enum class CheckedRecord { Review, Memo, AiWork };

// One refused row, described twice: as SQL for the sqlite3 tool, with ID standing for the key, and
// as a record for the program's own store.
struct CheckCase {
    const char* name;
    const char* toolInsert; // refused by the sqlite3 tool
    // The row the program is refused: which record, its status and its time.
    CheckedRecord record;
    const char* status;
    int64_t time;
    const char* message;
    const char* table;
};

// The case's row as a record of node 1: its key, its status and its time.
template <class Record>
Record checkedRow(const CheckCase& c, GUID Record::*key, int64_t Record::*time)
{
    // Pointers to members let one builder fill the key and time fields, which are named
    // differently in each of the three record types.
    Record r;
    r.*key = testGuid(1);
    r.status = c.status;
    r.*time = c.time;
    return r;
}

// Stores the case's row through the vault's own write of that record.
void storeCheckedRow(KolvaVault& vault, const CheckCase& c)
{
    using Review = KolvaManuscriptReviewStatus;
    using Memo = KolvaAgentMemoAttribute;
    using AiWork = KolvaNodeAiWorkStatus;
    // Dispatches to the vault's store for the case's record type; each store returns void, so
    // `return` passes it straight through.
    switch (c.record) {
    case CheckedRecord::Review:
        return vault.storeManuscriptReviewStatus(checkedRow(c, &Review::manuscriptNodeId, &Review::reviewedAt));
    case CheckedRecord::Memo:
        return vault.storeAgentMemoAttribute(checkedRow(c, &Memo::nodeId, &Memo::updatedAt));
    case CheckedRecord::AiWork:
        return vault.storeNodeAiWorkStatus(checkedRow(c, &AiWork::nodeId, &AiWork::updatedAt));
    }
}

TEST_F(KolvaVaultAttributes, TableChecksRefuseBadRowsFromTheToolAndFromTheProgram)
{
    const std::string id = blobLiteral(testGuid(1));
    const CheckCase cases[] = {
        {"review status", "insert into manuscript_review_statuses values (ID, 'finished', null);",
         CheckedRecord::Review, "finished", 0, "step store manuscript review status failed\n\n原因：保存する内容がデータベースの制約に合いません。", "manuscript_review_statuses"},
        {"reviewed without time", "insert into manuscript_review_statuses values (ID, 'reviewed', 0);",
         CheckedRecord::Review, "reviewed", 0, "step store manuscript review status failed\n\n原因：保存する内容がデータベースの制約に合いません。", "manuscript_review_statuses"},
        {"memo status", "insert into agent_memo_attributes values (ID, 'Done', 1);", CheckedRecord::Memo, "Done", 1,
         "step store agent memo attribute failed\n\n原因：保存する内容がデータベースの制約に合いません。", "agent_memo_attributes"},
        {"memo time", "insert into agent_memo_attributes values (ID, 'done', 0);", CheckedRecord::Memo, "done", 0,
         "step store agent memo attribute failed\n\n原因：保存する内容がデータベースの制約に合いません。", "agent_memo_attributes"},
        {"AI work status", "insert into node_ai_work_statuses values (ID, 'done', 1);", CheckedRecord::AiWork, "done", 1,
         "step store node AI work status failed\n\n原因：保存する内容がデータベースの制約に合いません。", "node_ai_work_statuses"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string insert = c.toolInsert;
        // Replaces the first ID, which is the only one in each case's SQL, with node 1's blob
        // literal.
        insert.replace(insert.find("ID"), 2, id);
        // The tool must fail with a CHECK constraint message, which shows the rule lives in the
        // table itself and holds for any writer.
        const kolva_test::CliResult refused = runSqlite(dbPath(), insert);
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.err.find("CHECK constraint failed"), std::string::npos) << refused.err;

        const std::string countSql = std::string("select count(*) from ") + c.table + ";";
        // The dump taken before is compared with the one taken after the refused store, so a
        // failed write must leave the whole file unchanged, not just this table.
        const std::string before = tool(".dump");
        // The message keeps the store's own step words and is followed by the constraint cause.
        // The cases cover a status outside the allowed set, "reviewed" with no time, a memo status
        // with a different letter case, a memo time of 0, and "done" as an AI work status.
        EXPECT_EQ(runtimeErrorText([&] { storeCheckedRow(*m_vault, c); }), c.message);
        EXPECT_EQ(tool(".dump"), before);
        EXPECT_EQ(tool(countSql), "0\n");
    }
}

} // namespace
