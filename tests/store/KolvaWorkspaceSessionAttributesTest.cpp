// Node attributes through the workspace session on a real vault folder: journal-first reads
// with delete markers, the commit flush of each table, batch loads by node index, and the
// set operations with their checks and notices.
#include "store/KolvaWorkspaceSession.h"

#include "model/KolvaOutlineState.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

// Returns the exception's message, or "ok" when fn completes without throwing.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

// Every test starts from a fresh vault holding a work with two manuscripts, an AI memo folder with
// four memos and a note, all committed during SetUp.
class KolvaWorkspaceSessionAttributes : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_session = openSession(m_dir.path());
        m_work = append(4, K::Works, "作品");
        const uint32_t manuscripts = append(m_work, K::ManuscriptsRoot, "原稿", KolvaNodeType::System);
        m_manuscript = append(manuscripts, K::Manuscript, "第一話");
        m_manuscript2 = append(manuscripts, K::Manuscript, "第二話");
        const uint32_t folder = append(m_work, K::VirtualAgentMemoFolder, "AI", KolvaNodeType::System);
        // Even i gives an AgentsNote and odd i an AgentsTask, so m_memos[0] and [2] are notes and
        // [1] and [3] are tasks.
        for (uint32_t i = 0; i < 4; ++i)
            m_memos.push_back(append(folder, i % 2 ? K::AgentsTask : K::AgentsNote, "メモ" + std::to_string(i)));
        m_note = append(m_work, K::Note, "ノート");
        // The committed nodes give the attribute rows written later a node to refer to in the
        // vault.
        commitEmptyBulk();
    }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t type = KolvaNodeType::User)
    {
        const uint32_t index = s_appendTestNode(outline(), parent, kind, name, type);
        // Parent and child are both marked dirty so the commit writes the new node and its changed
        // parent.
        outline().markDirty(parent);
        outline().markDirty(index);
        return index;
    }
    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID nodeId(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    std::string vaultQuery(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    // Selects the given columns of the row whose key is the node's identifier, written as a blob
    // literal; sqlite3 prints one line per row with the columns joined by "|".
    std::string rowOf(const char* table, const char* key, uint32_t index, const char* columns)
    {
        return vaultQuery(std::string("select ") + columns + " from " + table + " where " + key + " = " +
                          blobLiteral(nodeId(index)) + ";");
    }
    void commitEmptyBulk()
    {
        auto bulk = session().beginBulk();
        bulk.commit();
    }
    KolvaManuscriptReviewStatus review(uint32_t index, const char* status, int64_t reviewedAt = 0)
    {
        KolvaManuscriptReviewStatus r;
        r.manuscriptNodeId = nodeId(index);
        r.status = status;
        r.reviewedAt = reviewedAt;
        return r;
    }
    KolvaAgentMemoAttribute memo(uint32_t index, const char* status, int64_t updatedAt = 10)
    {
        KolvaAgentMemoAttribute a;
        a.nodeId = nodeId(index);
        a.status = status;
        a.updatedAt = updatedAt;
        return a;
    }
    KolvaNodeAiWorkStatus aiWork(uint32_t index, const char* status, int64_t updatedAt = 10)
    {
        KolvaNodeAiWorkStatus s;
        s.nodeId = nodeId(index);
        s.status = status;
        s.updatedAt = updatedAt;
        return s;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    uint32_t m_work = 0;
    uint32_t m_manuscript = 0;
    uint32_t m_manuscript2 = 0;
    std::vector<uint32_t> m_memos;
    uint32_t m_note = 0;
};

TEST_F(KolvaWorkspaceSessionAttributes, MarkerHidesTheVaultRowUntilALaterStoreClearsIt)
{
    {
        auto bulk = session().beginBulk();
        session().storeManuscriptReviewStatus(review(m_manuscript, "ready"));
        bulk.commit();
    }
    ASSERT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript, "status"), "ready\n");
    {
        auto bulk = session().beginBulk();
        // The delete only writes a marker to the journal; the fetch below must obey it even though
        // the vault row still exists.
        session().deleteManuscriptReviewStatus(nodeId(m_manuscript));
        const KolvaManuscriptReviewStatus hidden = session().fetchManuscriptReviewStatus(nodeId(m_manuscript));
        EXPECT_FALSE(hidden.exists);
        // A hidden row reads back as the default: exists false, status "writing", and the
        // requested identifier.
        EXPECT_EQ(hidden.status, "writing");
        EXPECT_EQ(hidden.manuscriptNodeId, nodeId(m_manuscript));
        // The vault keeps its row until the commit.
        EXPECT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript, "status"), "ready\n");
        // A store later in the same bulk wins over the earlier marker.
        session().storeManuscriptReviewStatus(review(m_manuscript, "reviewed", 500));
        const KolvaManuscriptReviewStatus pending = session().fetchManuscriptReviewStatus(nodeId(m_manuscript));
        EXPECT_TRUE(pending.exists);
        EXPECT_EQ(pending.status, "reviewed");
        EXPECT_EQ(pending.reviewedAt, 500);
        bulk.commit();
    }
    EXPECT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript, "status, reviewedAt"),
              "reviewed|500\n");
    {
        auto bulk = session().beginBulk();
        // Committing a delete removes the vault row and empties the journal's marker table.
        session().deleteManuscriptReviewStatus(nodeId(m_manuscript));
        bulk.commit();
    }
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_review_statuses;"), "0\n");
    EXPECT_EQ(session().dirtyVault()->countRows("deleteManuscriptReviewStatuses"), 0u);
    // Without any row the default comes back.
    EXPECT_FALSE(session().fetchManuscriptReviewStatus(nodeId(m_manuscript)).exists);
}

TEST_F(KolvaWorkspaceSessionAttributes, DefaultStatesDeleteTheVaultRowAtTheFlush)
{
    {
        auto bulk = session().beginBulk();
        session().storeAgentMemoAttribute(memo(m_memos[0], "done"));
        session().storeAgentMemoAttribute(memo(m_memos[1], "rejected"));
        session().storeNodeAiWorkStatus(aiWork(m_note, "started"));
        session().storeNodeAiWorkStatus(aiWork(m_manuscript, "analyzed"));
        bulk.commit();
    }
    EXPECT_EQ(vaultQuery("select count(*) from agent_memo_attributes;"), "2\n");
    EXPECT_EQ(vaultQuery("select count(*) from node_ai_work_statuses;"), "2\n");
    {
        auto bulk = session().beginBulk();
        // A pending row replaced by the default state within one bulk, and a plain default.
        session().storeAgentMemoAttribute(memo(m_memos[0], "corrected"));
        session().storeAgentMemoAttribute(memo(m_memos[0], "active"));
        session().storeAgentMemoAttribute(memo(m_memos[1], "active"));
        // An empty status counts as the default for the AI work table, so the fetch below reports
        // no row.
        session().storeNodeAiWorkStatus(aiWork(m_note, ""));
        EXPECT_EQ(session().fetchAgentMemoAttribute(nodeId(m_memos[0])).status, "active");
        EXPECT_FALSE(session().fetchNodeAiWorkStatus(nodeId(m_note)).exists);
        // The manuscript is untouched in this bulk, so its committed "analyzed" row is still read
        // from the vault.
        EXPECT_EQ(session().fetchNodeAiWorkStatus(nodeId(m_manuscript)).status, "analyzed");
        bulk.commit();
    }
    // The default states delete the vault rows at the flush: both memo rows go, and of the AI work
    // rows only the manuscript's is left.
    EXPECT_EQ(vaultQuery("select count(*) from agent_memo_attributes;"), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from node_ai_work_statuses;"), "1\n");
    for (const char* table : {"agentMemoAttributes", "deleteAgentMemoAttributes", "nodeAiWorkStatuses",
                              "deleteNodeAiWorkStatuses"})
        EXPECT_EQ(session().dirtyVault()->countRows(table), 0u) << table;
}

TEST_F(KolvaWorkspaceSessionAttributes, UnsavedWorkReadsTheOwnerRowAndTheRowAppearsAfterCommit)
{
    // The owner row is written straight into the vault, bypassing the journal, to serve as the
    // source of the defaults.
    s_execSql(session().vault()->connection(),
              "insert into owner (key, author, sceneChangeMarker, softSceneChangeLines) values (1, '筆者', '◆', 4);",
              "exec failed");
    // With no works row, the settings come from the owner row with exists false and
    // manuscriptState "draft".
    const KolvaWorkSettings unsaved = session().loadWorkSettings(m_work);
    EXPECT_FALSE(unsaved.exists);
    EXPECT_EQ(unsaved.workNodeId, nodeId(m_work));
    EXPECT_EQ(unsaved.author, "筆者");
    EXPECT_EQ(unsaved.sceneChangeMarker, "◆");
    EXPECT_EQ(unsaved.softSceneChangeLines, 4u);
    EXPECT_EQ(unsaved.manuscriptState, "draft");
    // Work settings of a node that is not a work are refused with this message.
    EXPECT_EQ(exceptionText([&] { session().loadWorkSettings(m_manuscript); }),
              "作品設定は作品エンティティでのみ使用できます。");

    // A copy of the unsaved settings, so the stored row also carries the author, the marker and
    // the line count taken from the owner row.
    KolvaWorkSettings settings = unsaved;
    settings.goalChars = 120000;
    settings.allowAi = true;
    {
        auto bulk = session().beginBulk();
        session().storeWorkSettings(nodeId(m_work), settings);
        // Journal first: the pending row is read before the commit.
        EXPECT_TRUE(session().loadWorkSettings(m_work).exists);
        // Before the commit the vault has no works row; the pending row lives only in the journal.
        EXPECT_EQ(vaultQuery("select count(*) from works;"), "0\n");
        bulk.commit();
    }
    EXPECT_EQ(rowOf("works", "workNodeId", m_work, "allowAi, goalChars, author, sceneChangeMarker, softSceneChangeLines"),
              "1|120000|筆者|◆|4\n");
    EXPECT_EQ(session().loadWorkSettings(m_work).goalChars, 120000);
}

TEST_F(KolvaWorkspaceSessionAttributes, BatchLoadsReturnEachNodeOnceJournalFirst)
{
    {
        auto bulk = session().beginBulk();
        session().storeAgentMemoAttribute(memo(m_memos[0], "done", 1));
        session().storeAgentMemoAttribute(memo(m_memos[1], "rejected", 2));
        session().storeAgentMemoAttribute(memo(m_memos[2], "corrected", 3));
        bulk.commit();
    }
    // This bulk stays open until the end of the test, so every load below sees the journal over
    // the vault.
    auto bulk = session().beginBulk();
    session().deleteAgentMemoAttribute(nodeId(m_memos[1]));                    // marker over a vault row
    session().storeAgentMemoAttribute(memo(m_memos[2], "hiddenFromAi", 30)); // journal over a vault row
    // The request holds duplicates, memos[3] with no row at all and memos[1] with a marker; the
    // result holds one entry per node that has a visible row, in order of first appearance:
    // memos[2], then memos[0].
    const std::vector<uint32_t> request = {m_memos[3], m_memos[2], m_memos[0], m_memos[1], m_memos[2], m_memos[0]};
    const auto loaded = session().loadAgentMemoAttributes(request);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].nodeId, nodeId(m_memos[2]));
    EXPECT_EQ(loaded[0].status, "hiddenFromAi");
    EXPECT_EQ(loaded[0].updatedAt, 30);
    EXPECT_EQ(loaded[1].nodeId, nodeId(m_memos[0]));
    EXPECT_EQ(loaded[1].status, "done");
    EXPECT_TRUE(session().loadAgentMemoAttributes({}).empty());
    // A node outside the AI memo kinds anywhere in the batch makes the whole call throw.
    EXPECT_EQ(exceptionText([&] { session().loadAgentMemoAttributes({m_memos[0], m_note}); }),
              "AIメモ属性はAIメモ系ノードでのみ使用できます。");

    session().storeNodeAiWorkStatus(aiWork(m_note, "started"));
    // The note appears twice in the request but once in the result; the manuscript has no AI work
    // row in this test.
    const auto statuses = session().loadNodeAiWorkStatuses({m_note, m_manuscript, m_note});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, "started");
    // An AI memo node is refused for the AI work status.
    EXPECT_EQ(exceptionText([&] { session().loadNodeAiWorkStatuses({m_memos[0]}); }),
              "AI着手状態は通常ユーザー定義ノードでのみ使用できます。");
    bulk.commit();
}

} // namespace
