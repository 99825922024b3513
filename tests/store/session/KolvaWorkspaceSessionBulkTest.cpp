// Bulks over the vault and the journal, the persistence slots' journal-first rules, and the
// commit flush, on a real vault folder; SQLite's statement trace and the sqlite3 tool's dump
// are the oracles of what reached which database.
#include "store/session/KolvaWorkspaceSession.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaPersistenceLockWaits.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace kolva_test;

// Runs fn and returns what() of the std::exception it throws, or "(no exception)" when it returns
// normally; the tests compare this text exactly. Anything thrown that is not a std::exception
// escapes to the test.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Store kinds passed to storeDocument. The tests use only 1 through 6, and
// StoreKindOutsideTheTable shows that 0 and 7 are refused.
constexpr uint32_t kBody = 1;
constexpr uint32_t kBodyWithWritePeriod = 2;
constexpr uint32_t kWritePeriod = 3;
constexpr uint32_t kCloneInsert = 4;
constexpr uint32_t kImported = 5;
constexpr uint32_t kTimestamps = 6;

// Sets only body and charCount; every other field keeps its default unless a test fills it in, as
// the timestamp cases do.
KolvaDocument document(const std::string& body, uint64_t charCount)
{
    KolvaDocument d;
    d.body = body;
    d.charCount = charCount;
    return d;
}

// Each test opens a fresh session on its own temporary vault folder, so no database state carries
// over from one test to the next.
class KolvaWorkspaceSessionBulk : public ::testing::Test {
protected:
    void SetUp() override { m_session = openSession(m_dir.path()); }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    // The id comes from the in-memory outline by index; the tests rely on indexes 2 to 5 existing
    // in a newly opened vault.
    GUID nodeId(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    std::filesystem::path db() const { return databaseOf(m_dir.path()); }
    // Output comes from the sqlite3 tool: one line per row, with columns joined by '|' and a
    // trailing newline, which is why every expectation ends in "\n".
    std::string vaultQuery(const std::string& sql) { return sqliteOut(db(), sql); }
    std::string documentColumns(const GUID& id, const char* columns)
    {
        // The id is spliced in as a blob literal so that it matches the stored binary key.
        return vaultQuery(std::string("select ") + columns + " from documents where nodeId = " + blobLiteral(id) + ";");
    }
    // begin and end default to 0; only the write-period cases pass other values.
    void store(uint32_t kind, const GUID& id, const KolvaDocument& d, int64_t begin = 0, int64_t end = 0)
    {
        session().storeDocument(kind, d, id, begin, end);
    }
    // A bulk with no work of its own still flushes whatever waits in the journal to the vault,
    // which is how the tests commit stores made outside a bulk.
    void commitEmptyBulk()
    {
        auto bulk = session().beginBulk();
        bulk.commit();
    }
    // Setting done keeps the guard's destructor from ending the bulk, so the depth stays raised
    // until commitBulk or rollbackBulk is called by hand.
    void beginWithoutGuard()
    {
        KolvaBulkPersistenceGuard guard = session().beginBulk();
        guard.done = true;
    }
    // Counts rows still pending in the journal database; zero after a commit or rollback means
    // those rows were removed.
    uint64_t journalRows(const char* table) { return session().dirtyVault()->countRows(table); }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

// ---- The bulk protocol ----

TEST_F(KolvaWorkspaceSessionBulk, NestedBulkCommitsEachDatabaseExactlyOnce)
{
    // The vault's transaction statements are traced in upper case and the journal's in lower case,
    // so each count below targets exactly one database.
    SqlTrace vaultTrace(session().vault()->connection());
    SqlTrace journalTrace(session().dirtyVault()->connection());
    {
        // The rename exists only in memory and reaches the vault's nodes table at the outermost
        // commit.
        auto outer = session().beginBulk();
        renameInMemory(outline(), 2, "共通辞書（改）");
        {
            auto inner = session().beginBulk();
            store(kBody, nodeId(2), document("本文", 2));
            EXPECT_EQ(session().bulkDepth(), 2u);
            // The inner commit only lowers the depth from 2 to 1; the checks that follow prove
            // that neither database committed yet.
            inner.commit();
        }
        EXPECT_EQ(vaultTrace.count("COMMIT;"), 0u);
        EXPECT_EQ(journalTrace.count("commit;"), 0u);
        outer.commit();
    }
    // One begin and one commit on each database across both levels: the nested begin opened no
    // second transaction on either.
    EXPECT_EQ(vaultTrace.count("BEGIN IMMEDIATE;"), 1u);
    EXPECT_EQ(vaultTrace.count("COMMIT;"), 1u);
    EXPECT_EQ(journalTrace.count("begin immediate;"), 1u);
    EXPECT_EQ(journalTrace.count("commit;"), 1u);
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(documentColumns(nodeId(2), "body"), "本文\n");
    EXPECT_EQ(vaultQuery("select displayName from nodes where nodeId = " + blobLiteral(nodeId(2)) + ";"),
              "共通辞書（改）\n");
    // After the flush, the journal's pending documents are gone.
    EXPECT_EQ(journalRows("documents"), 0u);
}

TEST_F(KolvaWorkspaceSessionBulk, EndingABulkThatWasNeverBegunIsRefused)
{
    // The two refusals carry different messages and leave the depth at 0; the empty bulk that
    // follows shows the session still works.
    EXPECT_EQ(exceptionText([&] { session().commitBulk(); }), "bulk persistence has not begun.");
    EXPECT_EQ(exceptionText([&] { session().rollbackBulk(); }), "transaction has not begun.");
    EXPECT_EQ(session().bulkDepth(), 0u);
    commitEmptyBulk();
}

TEST_F(KolvaWorkspaceSessionBulk, EmptyBulkWritesNothingAndClearsNothing)
{
    SqlTrace vaultTrace(session().vault()->connection());
    SqlTrace journalTrace(session().dirtyVault()->connection());
    commitEmptyBulk();
    // Even an empty bulk opens and commits a vault transaction, but runs nothing between the two
    // statements and touches no journal rows.
    EXPECT_EQ(vaultTrace.statements(), (std::vector<std::string>{"BEGIN IMMEDIATE;", "COMMIT;"}));
    EXPECT_EQ(journalTrace.countPrefix("delete from"), 0u);
    EXPECT_EQ(journalTrace.countPrefix("insert"), 0u);
}

// An inner scope that rolled back dooms the bulk: the outermost commit rolls both databases
// back and says so, while inner commits after the rollback only step down.
struct DoomedCase {
    // Also becomes the suffix of the instantiated test's name.
    const char* name;
    std::vector<const char*> steps; // after the outer begin and a store: "begin", "commit", "rollback"
};

class KolvaWorkspaceSessionDoomedBulk : public KolvaWorkspaceSessionBulk,
                                        public ::testing::WithParamInterface<DoomedCase> {};

TEST_P(KolvaWorkspaceSessionDoomedBulk, OutermostCommitRollsBackAndThrows)
{
    // A dump of the whole vault, used to show that the doomed bulk leaves it textually unchanged.
    const std::string before = vaultDump(m_dir.path());
    beginWithoutGuard(); // the protocol is driven by hand below
    store(kBody, nodeId(2), document("消える本文", 5));
    for (const char* step : GetParam().steps) {
        const std::string s = step;
        if (s == "begin")
            beginWithoutGuard();
        else if (s == "commit")
            session().commitBulk();
        else
            session().rollbackBulk();
    }
    // Every listed sequence ends one level above idle; for example, DeepRollback goes 1→2→3→2→1,
    // because a rollback also steps the depth down by one.
    ASSERT_EQ(session().bulkDepth(), 1u);
    // The rollback itself wrote nothing; it is the outermost commit that rolls both databases
    // back, and it throws so the caller learns the work was lost.
    EXPECT_EQ(exceptionText([&] { session().commitBulk(); }), "bulk persistence has been rolled back.");
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    EXPECT_EQ(journalRows("documents"), 0u);
    // The store was removed from the journal as well, so the read falls back to the vault, whose
    // body is empty.
    EXPECT_EQ(session().fetchDocument(nodeId(2)).body, "");
    // The session is idle again and takes the next bulk normally.
    store(kBody, nodeId(2), document("残る本文", 4));
    commitEmptyBulk();
    EXPECT_EQ(documentColumns(nodeId(2), "body"), "残る本文\n");
}

INSTANTIATE_TEST_SUITE_P(Nesting, KolvaWorkspaceSessionDoomedBulk,
                         ::testing::Values(DoomedCase{"InnerRollback", {"begin", "rollback"}},
                                           DoomedCase{"InnerRollbackThenInnerCommit",
                                                      {"begin", "rollback", "begin", "commit"}},
                                           DoomedCase{"DeepRollback", {"begin", "begin", "rollback", "commit"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unwinding runs the guard's destructor, which rolls back: the depth returns to 0 and the journal
// row written inside is removed.
TEST_F(KolvaWorkspaceSessionBulk, GuardRollsBackWhenTheWorkThrows)
{
    try {
        auto bulk = session().beginBulk();
        store(kBody, nodeId(2), document("途中", 2));
        throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(journalRows("documents"), 0u);
    EXPECT_EQ(exceptionText([&] { session().commitBulk(); }), "bulk persistence has not begun.");
}

TEST_F(KolvaWorkspaceSessionBulk, AnotherThreadWaitsUntilTheBulkEnds)
{
    // Gives the vault an earlier committed body for the node before the bulk opens.
    store(kBody, nodeId(2), document("前", 1));
    commitEmptyBulk();

    auto bulk = session().beginBulk();
    store(kBody, nodeId(2), document("後", 1));
    // Created before the reader thread starts, so the reader's wait on the bulk's lock is counted.
    const KolvaPersistenceLockWaits waits;
    // Atomic because the main thread reads the flag while the reader thread sets it.
    std::atomic<bool> readDone{false};
    std::string seen;
    std::thread reader([&] {
        // Blocks on the open bulk's lock until bulk.commit() below releases it.
        seen = session().fetchDocument(nodeId(2)).body;
        readDone = true;
    });
    // The reader has met the bulk's lock and waits for it: the bulk ends only then.
    EXPECT_TRUE(waits.waitFor(1)) << "the read did not wait for the open bulk";
    EXPECT_FALSE(readDone.load()) << "the read did not wait for the open bulk";
    bulk.commit();
    reader.join();
    EXPECT_TRUE(readDone.load());
    // The waiting reader sees the body stored inside the bulk, not the earlier one.
    EXPECT_EQ(seen, "後");
}

TEST_F(KolvaWorkspaceSessionBulk, ClosingCommitsWhatWaitsOutsideABulk)
{
    const GUID id = nodeId(2);
    store(kBody, id, document("外で保存", 4));
    renameInMemory(outline(), 3, "世界観");
    const GUID renamed = nodeId(3);
    // Destroying the session writes both the pending journal document and the dirty outline node
    // to the vault; the queries below run after the session is gone.
    m_session.reset();
    EXPECT_EQ(documentColumns(id, "body"), "外で保存\n");
    EXPECT_EQ(vaultQuery("select displayName from nodes where nodeId = " + blobLiteral(renamed) + ";"), "世界観\n");
}

TEST_F(KolvaWorkspaceSessionBulk, ClosingInsideAnOpenBulkLosesThatBulk)
{
    const GUID id = nodeId(2);
    auto bulk = session().beginBulk();
    bulk.done = true; // the session goes before the guard could end the bulk
    store(kBody, id, document("未確定", 3));
    // The bulk is still open when the session is destroyed, so the store made inside it never
    // reaches the vault.
    m_session.reset();
    // The node keeps the empty document a new vault gives it.
    EXPECT_EQ(documentColumns(id, "body"), "\n");
}

// ---- Pending documents ----

struct MergeCase {
    const char* name;
    uint32_t firstKind;
    uint32_t secondKind;
    uint32_t pendingKind; // what the journal holds after both stores
    // Empty fields mean a NULL column, as in the cases with no write period.
    const char* vaultRow; // body|charCount|writeBeginAt|writeEndAt after the commit
};

class KolvaWorkspaceSessionMerge : public KolvaWorkspaceSessionBulk, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(KolvaWorkspaceSessionMerge, PendingRowsOfOneNodeMergeByKind)
{
    // Each case stores two documents to node 2 inside one bulk: "一" (count 1, period 100–200)
    // first, then "二番" (count 2, period 300–400).
    const MergeCase& c = GetParam();
    const GUID id = nodeId(2);
    SqlTrace vaultTrace(session().vault()->connection());
    {
        auto bulk = session().beginBulk();
        const auto storeKind = [&](uint32_t kind, const char* body, uint64_t count, int64_t begin, int64_t end) {
            KolvaDocument d = document(body, count);
            // Only the imported and timestamp kinds carry created and updated stamps here.
            if (kind == kImported || kind == kTimestamps) {
                d.createdAt = 116444736000000000LL + 5;
                d.updatedAt = 116444736000000000LL + 6;
            }
            store(kind, id, d, begin, end);
        };
        storeKind(c.firstKind, "一", 1, 100, 200);
        storeKind(c.secondKind, "二番", 2, 300, 400);
        KolvaDirtyDocument pending;
        // The journal keeps a single row for the node, and the row's kind is the merge of both
        // stores.
        ASSERT_TRUE(session().dirtyVault()->fetchDocument(id, pending));
        EXPECT_EQ(static_cast<uint32_t>(pending.kind), c.pendingKind);
        bulk.commit();
    }
    // However the two stores merge, the vault receives one insert for the node.
    EXPECT_EQ(vaultTrace.countPrefix("insert into documents"), 1u) << "one vault write per node";
    EXPECT_EQ(documentColumns(id, "body, charCount, writeBeginAt, writeEndAt"), std::string(c.vaultRow) + "\n");
}

// The cases trace as follows. BodyThenWritePeriod takes the body from the first store and the
// period from the second, giving "一|1|300|400". WritePeriodThenBody is the reverse, giving
// "二番|2|100|200". BodyThenBody keeps the later body with no period. TimestampsThenBody becomes a
// plain body. BodyThenImported takes everything from the import.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KolvaWorkspaceSessionMerge,
    ::testing::Values(MergeCase{"BodyThenWritePeriod", kBody, kWritePeriod, kBodyWithWritePeriod, "一|1|300|400"},
                      MergeCase{"WritePeriodThenBody", kWritePeriod, kBody, kBodyWithWritePeriod, "二番|2|100|200"},
                      MergeCase{"BodyWithWritePeriodThenBody", kBodyWithWritePeriod, kBody, kBodyWithWritePeriod,
                                "二番|2|100|200"},
                      MergeCase{"BodyThenBody", kBody, kBody, kBody, "二番|2||"},
                      MergeCase{"TimestampsThenBody", kTimestamps, kBody, kBody, "二番|2||"},
                      MergeCase{"BodyThenImported", kBody, kImported, kImported, "二番|2|300|400"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KolvaWorkspaceSessionBulk, StoreKindOutsideTheTableIsRefusedBeforeAnythingIsWritten)
{
    // 0 and 7 lie just outside kinds 1 to 6. For writing metrics, kind 3 is already out of range,
    // so the metrics call uses 0 and 3.
    for (uint32_t kind : {0u, 7u}) {
        EXPECT_EQ(exceptionText([&] { store(kind, nodeId(2), document("x", 1)); }), "bad kind!!");
        EXPECT_EQ(exceptionText([&] {
                      session().storeWritingMetrics(kind == 0 ? 0 : 3, nodeId(2), 1, 0, 1, 0, 0, 5, "＊＊＊＊", 2);
                  }),
                  "bad kind!!");
    }
    // Both refusals happen before anything is written to the journal.
    EXPECT_EQ(journalRows("documents"), 0u);
    EXPECT_EQ(journalRows("writingMetrics"), 0u);
}

TEST_F(KolvaWorkspaceSessionBulk, ReadsSeeTheJournalFirstAndDroppedChangesFallBackToTheVault)
{
    const GUID id = nodeId(2);
    store(kBody, id, document("保管済み", 4));
    commitEmptyBulk();
    store(kBody, id, document("保留中", 3));
    // The pending journal row shadows the committed body.
    EXPECT_EQ(session().fetchDocument(id).body, "保留中");
    // Dropping the pending row makes reads fall back to the vault, and the next flush has nothing
    // to write over it.
    session().deleteDirtyDocument(id);
    EXPECT_EQ(session().fetchDocument(id).body, "保管済み");
    commitEmptyBulk();
    EXPECT_EQ(documentColumns(id, "body"), "保管済み\n");
}

// ---- The flush ----

TEST_F(KolvaWorkspaceSessionBulk, CloneInsertsGoInBatchesOfAThousandInJournalOrder)
{
    std::vector<GUID> ids;
    {
        auto bulk = session().beginBulk();
        // 2500 rows in batches of 1000 give batch sizes of 1000, 1000 and 500.
        for (uint32_t i = 0; i < 2500; ++i) {
            // The ids descend from 12499 to 10000, so rowid order can only match if the inserts
            // follow the journal, not the keys.
            ids.push_back(testGuid(10000 + 2499 - i)); // journal order differs from key order
            store(kCloneInsert, ids.back(), document("複製", 7));
        }
        bulk.commit();
    }
    // Each batch takes one time stamp for its rows, so the stamps show the batches.
    EXPECT_EQ(vaultQuery("select count(*) from documents where charCount = 7 group by createdAt order by min(rowid);"),
              "1000\n1000\n500\n");
    const std::string stored = vaultQuery("select hex(nodeId) from documents where charCount = 7 order by rowid;");
    std::string expected;
    for (const GUID& id : ids)
        expected += hexOf(id) + "\n";
    EXPECT_EQ(stored, expected);
}

TEST_F(KolvaWorkspaceSessionBulk, DocumentsOfMixedKindsReachTheVaultInJournalOrder)
{
    const GUID a = testGuid(1), b = testGuid(2), c = testGuid(3), d = testGuid(4);
    {
        auto bulk = session().beginBulk();
        store(kBody, a, document("A", 1));
        store(kCloneInsert, b, document("B", 1));
        store(kCloneInsert, c, document("C", 1));
        KolvaDocument stamps;
        stamps.createdAt = 116444736000000000LL + 1;
        stamps.updatedAt = 116444736000000000LL + 2;
        store(kTimestamps, d, stamps);
        bulk.commit();
    }
    // The rowids follow the store order a, b, c, d, whatever the kind of each store.
    EXPECT_EQ(vaultQuery("select hex(nodeId) from documents where nodeId in (" + blobLiteral(a) + "," + blobLiteral(b) +
                         "," + blobLiteral(c) + "," + blobLiteral(d) + ") order by rowid;"),
              hexOf(a) + "\n" + hexOf(b) + "\n" + hexOf(c) + "\n" + hexOf(d) + "\n");
}

TEST_F(KolvaWorkspaceSessionBulk, FailedFlushLeavesTheVaultAndTheOutlineAsTheyWere)
{
    const GUID existing = nodeId(2);
    const std::string name = outline().getNode(3).name();
    store(kBody, existing, document("元の本文", 4));
    commitEmptyBulk();
    // Taken after the first body is committed, so the failed bulk is measured against a vault that
    // has real content.
    const std::string before = vaultDump(m_dir.path());

    const GUID renamed = nodeId(3);
    {
        auto bulk = session().beginBulk();
        renameInMemory(outline(), 3, "改名済み");
        session().storeMedia(testGuid(50), "image/png", {1, 2, 3});
        store(kBody, nodeId(4), document("新しい本文", 5));
        // A cloned document may not land on a node that has one: the flush fails midway,
        // after it wrote media, node rows and a document.
        store(kCloneInsert, existing, document("複製", 2));
        // The message names the failing step and appends a reason text; it is matched exactly.
        EXPECT_EQ(exceptionText([&] { bulk.commit(); }), "step clone document insert failed\n\n原因：保存する内容がデータベースの制約に合いません。");
        // The failed commit leaves the depth at 1; the bulk only ends when the guard leaves scope.
        EXPECT_EQ(session().bulkDepth(), 1u);
    }
    EXPECT_EQ(session().bulkDepth(), 0u);
    // The media, the node rows and node 4's document that the flush wrote before failing are all
    // gone from the vault.
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    EXPECT_EQ(journalRows("media") + journalRows("documents"), 0u);

    // The rows of the failed bulk are gone, and so is its rename in the outline: the next
    // successful commit has nothing of it to write.
    EXPECT_EQ(outline().getNode(3).name(), name);
    // The rollback also discards the outline's dirty marks, so the rename cannot come back later.
    EXPECT_TRUE(outline().dirtyNodes().empty());
    commitEmptyBulk();
    EXPECT_EQ(vaultQuery("select displayName from nodes where nodeId = " + blobLiteral(renamed) + ";"), name + "\n");
    EXPECT_EQ(documentColumns(nodeId(4), "body"), "\n");
    EXPECT_EQ(vaultQuery("select count(*) from media;"), "0\n");
}

TEST_F(KolvaWorkspaceSessionBulk, FailureInALateStepRollsBackEveryEarlierStep)
{
    // The trigger aborts any insert into the metrics table, so the flush fails at a step that runs
    // after the rename and the body were written.
    sqliteOut(db(), "create trigger injected_failure before insert on manuscript_writing_metrics "
                    "begin select raise(abort, 'injected'); end;");
    const std::string before = vaultDump(m_dir.path());
    const std::string name = outline().getNode(3).name();
    {
        auto bulk = session().beginBulk();
        renameInMemory(outline(), 3, "改名済み");
        store(kBody, nodeId(4), document("本文", 2));
        session().storeWritingMetrics(1, nodeId(4), 2, 0, 1, 0, 0, 5, "＊＊＊＊", 2);
        // Only the fact that an exception is thrown is checked, not its text.
        EXPECT_NE(exceptionText([&] { bulk.commit(); }), "(no exception)");
    }
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    // The trigger is dropped before the next commit so that this commit can succeed.
    sqliteOut(db(), "drop trigger injected_failure;");
    EXPECT_EQ(outline().getNode(3).name(), name) << "the rollback puts the outline back too";
    commitEmptyBulk();
    EXPECT_EQ(vaultQuery("select displayName from nodes where nodeId = " + blobLiteral(nodeId(3)) + ";"), name + "\n");
}

TEST_F(KolvaWorkspaceSessionBulk, WritingMetricsAreStoredAndDeletedAtTheFlush)
{
    const GUID kept = testGuid(1), dropped = testGuid(2);
    session().storeWritingMetrics(1, kept, 10, 4, 2, 1, 0, 5, "＊＊＊＊", 2);
    session().storeWritingMetrics(1, dropped, 20, 0, 1, 0, 0, 5, "◇", 3);
    commitEmptyBulk();
    // Both rows land in the vault. The delete below is itself journaled and only applied at the
    // next flush.
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_writing_metrics;"), "2\n");
    session().deleteWritingMetrics(dropped);
    commitEmptyBulk();
    // The first three numbers after the id in the kept call (10, 4, 2) come back as the total,
    // dialogue and scene counts.
    EXPECT_EQ(vaultQuery("select hex(nodeId), totalCharCount, dialogueCharCount, sceneCount from "
                         "manuscript_writing_metrics;"),
              hexOf(kept) + "|10|4|2\n");
}

TEST_F(KolvaWorkspaceSessionBulk, NodeEditedThenDeletedBetweenCommitsEndsDeletedWithItsPayloads)
{
    // The rename marks node 5 dirty, so the first commit writes its row.
    renameInMemory(outline(), 5, "投稿");
    const GUID id = nodeId(5);
    commitEmptyBulk();
    {
        auto bulk = session().beginBulk();
        renameInMemory(outline(), 5, "投稿（改）");
        store(kBody, id, document("消える", 3));
        session().storeWritingMetrics(1, id, 3, 0, 1, 0, 0, 5, "＊＊＊＊", 2);
        // The id is listed twice; a repeated id in the delete list must not make the flush fail.
        session().markNodesDeleted({id, id});
        // The deletion removes the node row together with the document and metrics stored in the
        // same bulk.
        bulk.commit();
    }
    for (const char* table : {"nodes", "documents", "manuscript_writing_metrics"})
        EXPECT_EQ(vaultQuery(std::string("select count(*) from ") + table + " where nodeId = " + blobLiteral(id) + ";"),
                  "0\n")
            << table;
}

TEST_F(KolvaWorkspaceSessionBulk, FamilyRootsFromTheJournalReachTheNodeRows)
{
    // Committing the rename first puts node 4's row in the vault before the family roots are
    // stored.
    renameInMemory(outline(), 4, "作品管理");
    commitEmptyBulk();
    const GUID family = testGuid(77), revision = testGuid(78);
    // The roots wait in the journal and are written into the node row's columns at the next flush.
    session().storeNodeFamilyRoots({{nodeId(4), family, revision}});
    commitEmptyBulk();
    EXPECT_EQ(vaultQuery("select hex(familyRootNodeId), hex(revisionRootNodeId) from nodes where nodeId = " +
                         blobLiteral(nodeId(4)) + ";"),
              hexOf(family) + "|" + hexOf(revision) + "\n");
}

TEST_F(KolvaWorkspaceSessionBulk, MediaIsReadFromTheJournalThenTheVaultThenThePendingFiles)
{
    const GUID pendingId = testGuid(1), storedId = testGuid(2), missing = testGuid(3);
    session().storeMedia(storedId, "image/png", {1, 2});
    // Before any commit, the media is found in the journal.
    EXPECT_TRUE(session().fetchMedia(storedId).found);
    commitEmptyBulk();
    // After the commit, the media is read from the vault with its type and bytes intact.
    const KolvaMedia stored = session().fetchMedia(storedId);
    EXPECT_TRUE(stored.found);
    EXPECT_EQ(stored.mimeType, "image/png");
    EXPECT_EQ(stored.bytes, (std::vector<uint8_t>{1, 2}));

    const std::filesystem::path folder = session().tempImagesFolder();
    s_writeTextFile(s_tempImageBinPath(folder, pendingId), "PNG");
    // A pending image needs both its data file and its type file.
    EXPECT_FALSE(session().fetchMedia(pendingId).found) << "a pending image needs both files";
    s_writeTextFile(s_tempImageMimePath(folder, pendingId), "image/jpeg");
    const KolvaMedia pending = session().fetchMedia(pendingId);
    EXPECT_TRUE(pending.found);
    EXPECT_EQ(pending.mimeType, "image/jpeg");
    // The bytes are the raw contents of the pending data file.
    EXPECT_EQ(pending.bytes, (std::vector<uint8_t>{'P', 'N', 'G'}));

    const KolvaMedia none = session().fetchMedia(missing);
    EXPECT_FALSE(none.found);
    // A miss still reports the id that was asked for.
    EXPECT_EQ(none.mediaId, missing);
}

TEST_F(KolvaWorkspaceSessionBulk, ManuscriptMetricsOverlayThePendingRowsOnTheStoredOnes)
{
    const GUID a = testGuid(1), b = testGuid(2), c = testGuid(3);
    // Node a commits a body with period 100–200, and node b commits metrics.
    store(kBodyWithWritePeriod, a, document("保管", 2), 100, 200);
    session().storeWritingMetrics(1, a, 2, 0, 1, 0, 0, 5, "＊＊＊＊", 2);
    session().storeWritingMetrics(1, b, 9, 1, 1, 0, 0, 5, "＊＊＊＊", 2);
    commitEmptyBulk();

    // A pending body for a with no write period of its own.
    store(kBody, a, document("保留の本文", 5));
    session().deleteWritingMetrics(a);
    // Pending metrics for b replace the stored ones when read.
    session().storeWritingMetrics(1, b, 11, 2, 3, 1, 1, 5, "◆", 3);
    // One row comes back per requested id, in request order, including c, which has nothing
    // stored.
    const auto rows = session().fetchManuscriptMetricsBatch({b, a, c});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].nodeId, b);
    EXPECT_TRUE(rows[0].hasMetrics);
    EXPECT_EQ(rows[0].totalCharCount, 11u);
    EXPECT_EQ(rows[0].sceneChangeMarker, "◆");
    EXPECT_EQ(rows[1].nodeId, a);
    EXPECT_TRUE(rows[1].hasDocument);
    EXPECT_EQ(rows[1].charCount, 5u);
    EXPECT_EQ(rows[1].writeBeginAt, std::optional<int64_t>(100)) << "a body store keeps the stored write period";
    EXPECT_FALSE(rows[1].hasMetrics);
    // The pending delete hides a's stored metrics, so the counts read as zero.
    EXPECT_EQ(rows[1].totalCharCount, 0u);
    EXPECT_EQ(rows[2].nodeId, c);
    EXPECT_FALSE(rows[2].hasDocument);
    // An empty id list gives an empty result.
    EXPECT_TRUE(session().fetchManuscriptMetricsBatch({}).empty());
}

} // namespace
