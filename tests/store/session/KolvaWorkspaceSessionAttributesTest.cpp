// Node attributes through the workspace session on a real vault folder: journal-first reads
// with delete markers, the commit flush of each table, batch loads by node index, and the
// set operations with their checks and notices.
#include "store/session/KolvaWorkspaceSession.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/session/IOutlineObserver.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

// Runs fn and returns the what() text of a thrown std::exception, or "ok" when nothing is thrown.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

// Counts the notices; with no sink set they arrive at once on the calling thread.
class CountingObserver : public IOutlineObserver {
public:
    // Appends each notice's flags, so the count of entries is the number of notices and back() is
    // the latest one.
    void onOutlineChanged(uint32_t flags) override { m_flags.push_back(flags); }
    std::vector<uint32_t> m_flags;
};

class KolvaWorkspaceSessionAttributes : public ::testing::Test {
protected:
    // Builds one work under index 4: a system manuscripts root with two manuscripts, a system AI
    // memo folder holding four memos (even positions AgentsNote, odd AgentsTask) and a plain note.
    // The empty bulk's commit writes the nodes marked dirty, so attribute rows keyed by them can
    // be stored.
    void SetUp() override
    {
        m_session = openSession(m_dir.path());
        m_session->addOutlineObserver(&m_observer);
        m_work = append(4, K::Works, "作品");
        const uint32_t manuscripts = append(m_work, K::ManuscriptsRoot, "原稿", KolvaNodeType::System);
        m_manuscript = append(manuscripts, K::Manuscript, "第一話");
        m_manuscript2 = append(manuscripts, K::Manuscript, "第二話");
        const uint32_t folder = append(m_work, K::VirtualAgentMemoFolder, "AI", KolvaNodeType::System);
        for (uint32_t i = 0; i < 4; ++i)
            m_memos.push_back(append(folder, i % 2 ? K::AgentsTask : K::AgentsNote, "メモ" + std::to_string(i)));
        m_note = append(m_work, K::Note, "ノート");
        commitEmptyBulk();
    }
    // Detaches the observer while the session still exists, so the session never keeps a pointer
    // to it during teardown.
    void TearDown() override { m_session->removeOutlineObserver(&m_observer); }
    size_t notices() const { return m_observer.m_flags.size(); }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t type = KolvaNodeType::User)
    {
        const uint32_t index = s_appendTestNode(outline(), parent, kind, name, type);
        // Both parent and child are marked dirty so the next commit writes the new node and its
        // parent's change.
        outline().markDirty(parent);
        outline().markDirty(index);
        return index;
    }
    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID nodeId(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    // Runs SQL against the vault's database file, so only committed rows are seen; each row ends
    // in a newline with columns joined by "|", e.g. "reviewed|500\n".
    std::string vaultQuery(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    // Selects the given columns of the row whose key column equals the node's GUID written as a
    // blob literal.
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
    // An AI memo state or AI work mark: both are keyed by node with a status and a time.
    template <class Record>
    Record nodeKeyed(uint32_t index, const char* status, int64_t updatedAt)
    {
        Record r;
        r.nodeId = nodeId(index);
        r.status = status;
        r.updatedAt = updatedAt;
        return r;
    }
    KolvaAgentMemoAttribute memo(uint32_t index, const char* status, int64_t updatedAt = 10)
    {
        return nodeKeyed<KolvaAgentMemoAttribute>(index, status, updatedAt);
    }
    KolvaNodeAiWorkStatus aiWork(uint32_t index, const char* status, int64_t updatedAt = 10)
    {
        return nodeKeyed<KolvaNodeAiWorkStatus>(index, status, updatedAt);
    }

    KolvaTestTempDir m_dir;
    CountingObserver m_observer;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    uint32_t m_work = 0;
    uint32_t m_manuscript = 0;
    uint32_t m_manuscript2 = 0;
    std::vector<uint32_t> m_memos;
    uint32_t m_note = 0;
};

// Commits a "ready" row so the later delete marker has a vault row to hide.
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
        session().deleteManuscriptReviewStatus(nodeId(m_manuscript));
        // Reads check the open bulk first: the marker makes the fetch return the default, not
        // existing, status "writing", id still filled in.
        const KolvaManuscriptReviewStatus hidden = session().fetchManuscriptReviewStatus(nodeId(m_manuscript));
        EXPECT_FALSE(hidden.exists);
        EXPECT_EQ(hidden.status, "writing");
        EXPECT_EQ(hidden.manuscriptNodeId, nodeId(m_manuscript));
        // The vault keeps its row until the commit.
        EXPECT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript, "status"), "ready\n");
        // A store after the delete in the same bulk replaces the marker, so the fetch sees the new
        // pending row.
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
        // The delete after the commit removes the vault row, and the flush leaves no marker rows
        // behind.
        session().deleteManuscriptReviewStatus(nodeId(m_manuscript));
        bulk.commit();
    }
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_review_statuses;"), "0\n");
    EXPECT_EQ(session().dirtyVault()->countRows("deleteManuscriptReviewStatuses"), 0u);
    // Without any row the default comes back.
    EXPECT_FALSE(session().fetchManuscriptReviewStatus(nodeId(m_manuscript)).exists);
}

// The batch read of review states answers each identifier, in order, as the single read does:
// committed rows, pending rows and delete markers of the open bulk, manuscripts without a
// state, unknown identifiers and repeats, on both sides of every statement boundary.
TEST_F(KolvaWorkspaceSessionAttributes, BatchReviewReadAnswersLikeSingleReadsInRequestOrder)
{
    // chunk + 1 manuscripts make every request length below cross or touch a statement boundary.
    const size_t chunk = kOrderedTargetsChunk;
    const uint32_t root = outline().getNode(m_manuscript).m_data.m_parent;
    std::vector<uint32_t> manuscripts;
    for (size_t i = 0; i <= chunk; ++i)
        manuscripts.push_back(append(root, K::Manuscript, "話" + std::to_string(i)));
    commitEmptyBulk();
    {
        auto bulk = session().beginBulk();
        // Even positions are committed: multiples of 4 as "reviewed" at 100 + i, the other even
        // ones as "ready"; odd positions have no row.
        for (size_t i = 0; i <= chunk; i += 2)
            session().storeManuscriptReviewStatus(i % 4 == 0 ? review(manuscripts[i], "reviewed", 100 + i)
                                                             : review(manuscripts[i], "ready"));
        bulk.commit();
    }
    // Left open so the batch reads see journal entries: markers at multiples of 3, then pending
    // "reviewed" rows at 900 + i at multiples of 5, which come later and so win over a marker at
    // multiples of 15.
    auto pending = session().beginBulk();
    for (size_t i = 0; i <= chunk; i += 3)
        session().deleteManuscriptReviewStatus(nodeId(manuscripts[i]));
    for (size_t i = 0; i <= chunk; i += 5)
        session().storeManuscriptReviewStatus(review(manuscripts[i], "reviewed", 900 + i));

    std::vector<GUID> ids;
    for (size_t i = 0; i <= chunk; ++i) {
        ids.push_back(nodeId(manuscripts[i]));
        // A fresh unknown GUID after every seventh manuscript, then the whole list again reversed,
        // puts unknown ids and repeats in the request.
        if (i % 7 == 0)
            ids.push_back(s_newGuid());
    }
    for (auto it = manuscripts.rbegin(); it != manuscripts.rend(); ++it)
        ids.push_back(nodeId(*it));
    // The full list must exceed 2 * chunk + 1 so every prefix length in the loop below is valid.
    ASSERT_GT(ids.size(), 2 * chunk + 1);
    // Prefix lengths of 0, 1 and either side of one and two chunks, plus everything, compared
    // entry by entry with the single read.
    for (const size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 1, ids.size()}) {
        const std::vector<GUID> asked(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(size));
        const std::vector<KolvaManuscriptReviewStatus> batch = session().fetchManuscriptReviewStatuses(asked);
        ASSERT_EQ(batch.size(), size);
        for (size_t i = 0; i < size; ++i) {
            const KolvaManuscriptReviewStatus single = session().fetchManuscriptReviewStatus(asked[i]);
            ASSERT_EQ(batch[i].manuscriptNodeId, asked[i]) << "size " << size << " at " << i;
            ASSERT_EQ(batch[i].exists, single.exists) << "size " << size << " at " << i;
            ASSERT_EQ(batch[i].status, single.status) << "size " << size << " at " << i;
            ASSERT_EQ(batch[i].reviewedAt, single.reviewedAt) << "size " << size << " at " << i;
        }
    }
    // Marker, pending row, committed row and no row, in the order asked.
    const std::vector<KolvaManuscriptReviewStatus> sample = session().fetchManuscriptReviewStatuses(
        {nodeId(manuscripts[6]), nodeId(manuscripts[10]), nodeId(manuscripts[4]), nodeId(manuscripts[1])});
    EXPECT_EQ(sample[0].status, "writing");
    EXPECT_FALSE(sample[0].exists);
    EXPECT_EQ(sample[1].reviewedAt, 910);
    EXPECT_EQ(sample[2].reviewedAt, 104);
    EXPECT_EQ(sample[3].status, "writing");
    pending.commit();
}

TEST_F(KolvaWorkspaceSessionAttributes, DefaultStatesDeleteTheVaultRowAtTheFlush)
{
    {
        auto bulk = session().beginBulk();
        // Two memo rows and two AI work rows are committed so the next bulk has vault rows to
        // remove.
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
        session().storeNodeAiWorkStatus(aiWork(m_note, ""));
        EXPECT_EQ(session().fetchAgentMemoAttribute(nodeId(m_memos[0])).status, "active");
        EXPECT_FALSE(session().fetchNodeAiWorkStatus(nodeId(m_note)).exists);
        // The manuscript's row was not touched in this bulk, so it still reads from the vault.
        EXPECT_EQ(session().fetchNodeAiWorkStatus(nodeId(m_manuscript)).status, "analyzed");
        bulk.commit();
    }
    // Both memo rows and the note's AI work row are deleted; only the manuscript's survives.
    EXPECT_EQ(vaultQuery("select count(*) from agent_memo_attributes;"), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from node_ai_work_statuses;"), "1\n");
    // After the flush none of the pending or delete tables keeps a row.
    for (const char* table : {"agentMemoAttributes", "deleteAgentMemoAttributes", "nodeAiWorkStatuses",
                              "deleteNodeAiWorkStatuses"})
        EXPECT_EQ(session().dirtyVault()->countRows(table), 0u) << table;
}

TEST_F(KolvaWorkspaceSessionAttributes, UnsavedWorkReadsTheOwnerRowAndTheRowAppearsAfterCommit)
{
    // The owner row is written straight into the vault so its author and scene settings are the
    // only source for an unsaved work.
    s_execSql(session().vault()->connection(),
              "insert into owner (key, author, sceneChangeMarker, softSceneChangeLines) values (1, '筆者', '◆', 4);",
              "exec failed");
    // A work with no row comes back not existing, with the owner's author, marker and line count
    // filled in and state "draft".
    const KolvaWorkSettings unsaved = session().loadWorkSettings(m_work);
    EXPECT_FALSE(unsaved.exists);
    EXPECT_EQ(unsaved.workNodeId, nodeId(m_work));
    EXPECT_EQ(unsaved.author, "筆者");
    EXPECT_EQ(unsaved.sceneChangeMarker, "◆");
    EXPECT_EQ(unsaved.softSceneChangeLines, 4u);
    EXPECT_EQ(unsaved.manuscriptState, "draft");
    EXPECT_EQ(exceptionText([&] { session().loadWorkSettings(m_manuscript); }),
              "作品設定は作品エンティティでのみ使用できます。");

    KolvaWorkSettings settings = unsaved;
    settings.goalChars = 120000;
    settings.allowAi = true;
    {
        auto bulk = session().beginBulk();
        session().storeWorkSettings(nodeId(m_work), settings);
        // Journal first: the pending row is read before the commit.
        EXPECT_TRUE(session().loadWorkSettings(m_work).exists);
        EXPECT_EQ(vaultQuery("select count(*) from works;"), "0\n");
        bulk.commit();
    }
    // The committed row keeps the owner values copied in, with allowAi stored as 1.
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
    auto bulk = session().beginBulk();
    // The request below has m_memos[3] with no row, m_memos[1] hidden by a marker, and repeats of
    // [2] and [0].
    session().deleteAgentMemoAttribute(nodeId(m_memos[1]));                    // marker over a vault row
    session().storeAgentMemoAttribute(memo(m_memos[2], "hiddenFromAi", 30)); // journal over a vault row
    const std::vector<uint32_t> request = {m_memos[3], m_memos[2], m_memos[0], m_memos[1], m_memos[2], m_memos[0]};
    const auto loaded = session().loadAgentMemoAttributes(request);
    // One entry per node that has a row, in order of first appearance: [2] from the journal, then
    // [0] from the vault.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].nodeId, nodeId(m_memos[2]));
    EXPECT_EQ(loaded[0].status, "hiddenFromAi");
    EXPECT_EQ(loaded[0].updatedAt, 30);
    EXPECT_EQ(loaded[1].nodeId, nodeId(m_memos[0]));
    EXPECT_EQ(loaded[1].status, "done");
    EXPECT_TRUE(session().loadAgentMemoAttributes({}).empty());
    // One node of the wrong kind refuses the whole call rather than being skipped.
    EXPECT_EQ(exceptionText([&] { session().loadAgentMemoAttributes({m_memos[0], m_note}); }),
              "AIメモ属性はAIメモ系ノードでのみ使用できます。");

    session().storeNodeAiWorkStatus(aiWork(m_note, "started"));
    // Only the note has a state here; its repeat collapses into one entry and the manuscript has
    // none.
    const auto statuses = session().loadNodeAiWorkStatuses({m_note, m_manuscript, m_note});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, "started");
    EXPECT_EQ(exceptionText([&] { session().loadNodeAiWorkStatuses({m_memos[0]}); }),
              "AI着手状態は通常ユーザー定義ノードでのみ使用できます。");
    bulk.commit();
}

TEST_F(KolvaWorkspaceSessionAttributes, SaveWorkSettingsChecksBeforeAnythingIsWritten)
{
    const struct {
        const char* name;
        uint32_t node;
        std::function<void(KolvaWorkSettings&)> change;
        const char* result;
    } cases[] = {
        {"soft lines 20", 0, [](KolvaWorkSettings& s) { s.softSceneChangeLines = 20; }, "ok"},
        {"soft lines 21", 0, [](KolvaWorkSettings& s) { s.softSceneChangeLines = 21; },
         "ソフトシーンチェンジ空行数設定が不正です。"},
        {"goal 0", 0, [](KolvaWorkSettings& s) { s.goalChars = 0; }, "ok"},
        {"goal -1", 0, [](KolvaWorkSettings& s) { s.goalChars = -1; }, "目標文字数設定が不正です。"},
        {"deadline -1", 0, [](KolvaWorkSettings& s) { s.targetDeadlineAt = -1; }, "目標締切設定が不正です。"},
        {"unknown state", 0, [](KolvaWorkSettings& s) { s.manuscriptState = "Draft"; }, "作品状態設定が不正です。"},
        // The kind comes first, even before a bad value.
        {"on a manuscript", 1, [](KolvaWorkSettings& s) { s.goalChars = -1; },
         "作品設定は作品エンティティでのみ使用できます。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the valid base state "review" with goal 5000, then changes one
        // field.
        KolvaWorkSettings settings;
        settings.manuscriptState = "review";
        settings.goalChars = 5000;
        c.change(settings);
        // The whole works table and the notice count are taken before each call, so a refusal can
        // be shown to change neither.
        const std::string before = vaultQuery("select * from works;");
        const size_t noticesBefore = notices();
        const std::string result =
            exceptionText([&] { session().saveWorkSettings(c.node == 0 ? m_work : m_manuscript, settings); });
        EXPECT_EQ(result, c.result);
        if (result == "ok") {
            EXPECT_EQ(notices(), noticesBefore + 1);
            EXPECT_EQ(m_observer.m_flags.back(), KolvaChangeFlags::Attributes);
            EXPECT_EQ(rowOf("works", "workNodeId", m_work, "manuscriptState"), "review\n");
        } else {
            EXPECT_EQ(notices(), noticesBefore);
            EXPECT_EQ(vaultQuery("select * from works;"), before);
        }
    }
}

TEST_F(KolvaWorkspaceSessionAttributes, ReviewStatusForManyManuscripts)
{
    // An empty node list, an unknown status and "reviewed" without a time are each refused before
    // any write.
    EXPECT_EQ(exceptionText([&] { session().setManuscriptReviewStatus({}, review(m_manuscript, "ready")); }),
              "原稿レビュー状態の変更対象がありません。");
    EXPECT_EQ(exceptionText([&] { session().setManuscriptReviewStatus({m_manuscript}, review(m_manuscript, "done")); }),
              "原稿レビュー状態設定が不正です。");
    EXPECT_EQ(exceptionText([&] { session().setManuscriptReviewStatus({m_manuscript}, review(m_manuscript, "reviewed")); }),
              "確認済み状態には確認日時が必要です。");
    // The work fails the check, and the manuscript before it is not written either.
    EXPECT_EQ(exceptionText([&] {
                  session().setManuscriptReviewStatus({m_manuscript, m_work}, review(m_manuscript, "ready"));
              }),
              "原稿レビュー状態は原稿ノードでのみ使用できます。");
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_review_statuses;"), "0\n");
    EXPECT_EQ(notices(), 0u);

    // "writing" without a row leaves none.
    session().setManuscriptReviewStatus({m_manuscript}, review(m_manuscript, "writing"));
    const KolvaManuscriptReviewStatus writing = session().loadManuscriptReviewStatus(m_manuscript);
    EXPECT_FALSE(writing.exists);
    EXPECT_EQ(writing.status, "writing");
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_review_statuses;"), "0\n");

    // One notice for the whole list; "ready" keeps no time.
    const size_t before = notices();
    // The status is applied to each listed node, not to the record's own id; "ready" stores NULL
    // even when given 900.
    session().setManuscriptReviewStatus({m_manuscript, m_manuscript2}, review(m_manuscript, "ready", 900));
    EXPECT_EQ(notices(), before + 1);
    EXPECT_EQ(vaultQuery("select status, quote(reviewedAt) from manuscript_review_statuses;"), "ready|NULL\nready|NULL\n");
    // The record names m_manuscript, yet the row written is m_manuscript2's, the listed node, and
    // "reviewed" keeps its time.
    session().setManuscriptReviewStatus({m_manuscript2}, review(m_manuscript, "reviewed", 900));
    EXPECT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript2, "status, reviewedAt"),
              "reviewed|900\n");
    EXPECT_EQ(session().loadManuscriptReviewStatus(m_manuscript2).reviewedAt, 900);
    EXPECT_EQ(exceptionText([&] { session().loadManuscriptReviewStatus(m_work); }),
              "原稿レビュー状態は原稿ノードでのみ使用できます。");
}

TEST_F(KolvaWorkspaceSessionAttributes, FailureAtALaterManuscriptKeepsAndAnnouncesTheEarlierOnes)
{
    // A manuscript that exists in memory only: its review row cannot reach the vault.
    const uint32_t unsaved = s_appendTestNode(outline(), m_manuscript, K::Manuscript, "未保存");
    EXPECT_EQ(exceptionText([&] {
                  session().setManuscriptReviewStatus({m_manuscript2, unsaved}, review(m_manuscript, "ready"));
              }),
              "step store manuscript review status failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    // The earlier manuscript's row is committed and announced once, the journal is empty and no
    // bulk is left open after the failure.
    EXPECT_EQ(rowOf("manuscript_review_statuses", "manuscriptNodeId", m_manuscript2, "status"), "ready\n");
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_review_statuses;"), "1\n");
    EXPECT_EQ(notices(), 1u);
    EXPECT_EQ(session().dirtyVault()->countRows("manuscriptReviewStatuses"), 0u);
    EXPECT_EQ(session().bulkDepth(), 0u);
}

TEST_F(KolvaWorkspaceSessionAttributes, MemoAndAiWorkStates)
{
    const struct {
        const char* name;
        std::function<void()> call;
        const char* result;
    } refused[] = {
        {"memo state on a note", [&] { session().setAgentMemoAttribute(m_note, memo(m_note, "done")); },
         "AIメモ属性はAIメモ系ノードでのみ使用できます。"},
        {"unknown memo state", [&] { session().setAgentMemoAttribute(m_memos[0], memo(m_memos[0], "hidden")); },
         "AIメモ属性状態設定が不正です。"},
        {"AI work on a system node", [&] { session().setNodeAiWorkStatus(4, aiWork(4, "started")); },
         "AI着手状態は通常ユーザー定義ノードでのみ使用できます。"},
        {"AI work on an AI memo", [&] { session().setNodeAiWorkStatus(m_memos[1], aiWork(m_memos[1], "started")); },
         "AI着手状態は通常ユーザー定義ノードでのみ使用できます。"},
        {"AI work done", [&] { session().setNodeAiWorkStatus(m_note, aiWork(m_note, "done")); },
         "AI着手状態設定が不正です。"},
    };
    // Each refusal is checked by its label; none of them may send a notice.
    for (const auto& c : refused)
        EXPECT_EQ(exceptionText(c.call), c.result) << c.name;
    EXPECT_EQ(notices(), 0u);

    // The caller's time is not used: a stored state is stamped now.
    session().setAgentMemoAttribute(m_memos[0], memo(m_memos[0], "hiddenFromAi", 1));
    session().setNodeAiWorkStatus(m_note, aiWork(m_note, "analyzed", 1));
    EXPECT_EQ(notices(), 2u);
    const auto memos = session().loadAgentMemoAttributes({m_memos[0]});
    ASSERT_EQ(memos.size(), 1u);
    EXPECT_EQ(memos[0].status, "hiddenFromAi");
    EXPECT_GT(memos[0].updatedAt, 1);
    EXPECT_EQ(rowOf("node_ai_work_statuses", "nodeId", m_note, "status"), "analyzed\n");

    // The default states remove the rows; a later load leaves the memo out.
    session().setAgentMemoAttribute(m_memos[0], memo(m_memos[0], "active"));
    session().setNodeAiWorkStatus(m_note, aiWork(m_note, ""));
    EXPECT_TRUE(session().loadAgentMemoAttributes({m_memos[0]}).empty());
    EXPECT_TRUE(session().loadNodeAiWorkStatuses({m_note}).empty());
    EXPECT_EQ(vaultQuery("select count(*) from agent_memo_attributes;"), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from node_ai_work_statuses;"), "0\n");
}

TEST_F(KolvaWorkspaceSessionAttributes, SetInsideAnOuterBulkReachesTheVaultWithTheOuterCommit)
{
    // A set inside an open bulk joins it: the row waits in the journal, readable through the
    // session, until the outer commit.
    auto outer = session().beginBulk();
    session().setAgentMemoAttribute(m_memos[2], memo(m_memos[2], "done"));
    EXPECT_EQ(vaultQuery("select count(*) from agent_memo_attributes;"), "0\n");
    EXPECT_EQ(session().loadAgentMemoAttributes({m_memos[2]}).size(), 1u);
    outer.commit();
    EXPECT_EQ(rowOf("agent_memo_attributes", "nodeId", m_memos[2], "status"), "done\n");
}

} // namespace
