// The session's document, media and dictionary operations and the outline's writing metrics,
// on a real vault folder: the editor's save path end to end, pending attachment images, and
// dictionary bodies.
#include "store/session/KolvaWorkspaceSession.h"

#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaUnicode.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

using namespace kolva_test;

// Runs fn and returns the what() text of the std::exception it throws, or "(no exception)", so a
// test can check a message with one EXPECT_EQ; other thrown types propagate.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Records each flag word in arrival order, so a test sees both how many notifications came and
// which flags each one carried.
struct RecordingObserver : IOutlineObserver {
    std::vector<uint32_t> flags;
    void onOutlineChanged(uint32_t f) override { flags.push_back(f); }
};

class KolvaWorkspaceSessionDocuments : public ::testing::Test {
protected:
    // Opens a session on the temp folder and adds a test work with one manuscript and one note. It
    // then marks every node dirty and commits an empty bulk, so each node row is in the vault
    // before a test starts.
    void SetUp() override
    {
        m_session = openSession(m_dir.path());
        KolvaOutlineState& state = outline();
        m_work = s_appendTestWork(state, state.indexOf(state.worksRootNode().m_data.m_nodeId));
        m_manuscript = s_appendTestNode(state, m_work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第一話");
        m_note = s_appendTestNode(state, m_work.notebook, KolvaNodeKind::Note, "メモ");
        for (uint32_t index = 0; index < state.nodeCount(); ++index)
            state.markDirty(index);
        commitEmptyBulk();
    }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID nodeId(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    // Reads the database file directly; the tests expect rows ending in "\n" with columns joined
    // by '|'.
    std::string vaultQuery(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    // An empty bulk's commit flushes whatever edits are pending.
    void commitEmptyBulk()
    {
        auto bulk = session().beginBulk();
        bulk.commit();
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    KolvaTestWork m_work{};
    uint32_t m_manuscript = 0;
    uint32_t m_note = 0;
};

// A save whose commit fails leaves the node's count, every node's metrics and the metrics
// revision as they were: neither a later commit nor metrics.cache may carry a count that no
// stored document has.
TEST_F(KolvaWorkspaceSessionDocuments, FailedSaveLeavesCountMetricsAndRevisionAsTheyWere)
{
    const GUID id = nodeId(m_manuscript);
    session().saveDocument(id, "一二三", 3);
    // The session is closed first, so the triggers are created while no session holds the
    // database.
    m_session.reset();
    // A real failure inside the commit: the vault refuses the document row of the next save.
    const std::filesystem::path db = databaseOf(m_dir.path());
    // The triggers fire only for a charCount of 999; the count-3 save above and any other write
    // still pass.
    sqliteOut(db, "create trigger refuse_insert before insert on documents when new.charCount = 999 "
                  "begin select raise(abort, 'refused'); end;"
                  "create trigger refuse_update before update on documents when new.charCount = 999 "
                  "begin select raise(abort, 'refused'); end;");
    m_session = openSession(m_dir.path());
    // The snapshot and revision are taken after the reopen, so they are the baseline the failed
    // save must leave untouched.
    const std::vector<KolvaNodeMetrics> metrics = outline().snapshotMetrics();
    const uint64_t revision = outline().metricsRevision();
    ASSERT_EQ(outline().nodeMetrics(m_manuscript).ownCharCount, 3u);

    // 999 is the count the triggers refuse, so the failure happens inside the commit itself.
    EXPECT_ANY_THROW(session().saveDocument(id, "九百九十九", 999));
    // The failed save left no bulk open behind it.
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(outline().nodeMetrics(m_manuscript).ownCharCount, 3u);
    EXPECT_EQ(outline().snapshotMetrics(), metrics);
    EXPECT_EQ(outline().metricsRevision(), revision);
    EXPECT_EQ(session().loadDocument(m_manuscript).body, "一二三");

    // A later commit and the close (which writes metrics.cache) carry nothing of it.
    commitEmptyBulk();
    // Closing writes metrics.cache; the triggers are dropped only after that, so the query below
    // reads the vault as the close left it.
    m_session.reset();
    sqliteOut(db, "drop trigger refuse_insert; drop trigger refuse_update;");
    EXPECT_EQ(vaultQuery("select charCount from documents where nodeId = " + blobLiteral(id) + ";"), "3\n");
    m_session = openSession(m_dir.path());
    EXPECT_EQ(outline().nodeMetrics(m_manuscript).ownCharCount, 3u);
    EXPECT_EQ(outline().snapshotMetrics(), metrics);
    EXPECT_EQ(outline().metricsRevision(), revision);
}

TEST_F(KolvaWorkspaceSessionDocuments, SavingAManuscriptStoresCountMetricsSearchAndAncestorsThenTellsObserversOnce)
{
    RecordingObserver observer;
    session().addOutlineObserver(&observer);
    // The body mixes narration, a bracketed dialogue line and blank lines, so the parser has
    // several kinds of text to count.
    const std::string body = "吾輩は猫である。\n「名前はまだ無い」\n\n\nどこで生れたか頓と見当がつかぬ。";
    const GUID id = nodeId(m_manuscript);
    // The editor sends its own count; the session stores what it is given.
    session().saveDocument(id, body, 777);
    // Exactly one notification, carrying only the Attributes flag.
    EXPECT_EQ(observer.flags, (std::vector<uint32_t>{KolvaChangeFlags::Attributes}));

    const std::string where = " where nodeId = " + blobLiteral(id) + ";";
    EXPECT_EQ(vaultQuery("select charCount from documents" + where), "777\n");
    // Kept to compare with the second save: createdAt must stay the same and updatedAt must grow.
    const std::string firstStamps = vaultQuery("select createdAt, updatedAt from documents" + where);
    // The expected metrics come from the same parser run on the UTF-16 body with default options,
    // so the stored row must match that parse, not the 777 the editor sent.
    const KolvaManuscriptTextMetrics expected = s_computeManuscriptMetrics(s_u8ToWString(body), {});
    EXPECT_EQ(vaultQuery("select totalCharCount, dialogueCharCount, sceneCount, hardSceneChangeCount, "
                         "softSceneChangeCount, parserVersion from manuscript_writing_metrics" + where),
              std::to_string(expected.totalCharCount) + "|" + std::to_string(expected.dialogueCharCount) + "|" +
                  std::to_string(expected.sceneCount) + "|" + std::to_string(expected.hardSceneChangeCount) + "|" +
                  std::to_string(expected.softSceneChangeCount) + "|5\n");
    // Every ancestor up to the works root reports 777, because the manuscript is the only node
    // under them with a stored count.
    for (const uint32_t ancestor : {m_work.manuscriptsRoot, m_work.revision, m_work.draft, m_work.works})
        EXPECT_EQ(outline().nodeMetrics(ancestor).subtreeCharCount, 777u) << ancestor;

    uint64_t lastRowId = 0;
    bool complete = false;
    bool timedOut = false;
    // Searches the bodies under the works root for a substring of the saved text; only this
    // manuscript may match.
    const std::vector<GUID> hits = session().vault()->searchDocumentBodiesInFamily(
        "見当が", nodeId(m_work.works), 10, 0, 0, &lastRowId, &complete, 0, &timedOut, nullptr, std::nullopt);
    EXPECT_EQ(hits, (std::vector<GUID>{id}));

    // The second count is the real one: the next open recounts the documents of a vault whose
    // counting version was never stored, as a vault made by this program is.
    const uint64_t realCount = s_countManuscriptChars(s_u8ToWString(body + "了"));
    session().saveDocument(id, body + "了", realCount);
    const std::string secondStamps = vaultQuery("select createdAt, updatedAt from documents" + where);
    // The part before '|' is createdAt, the part after it updatedAt.
    EXPECT_EQ(secondStamps.substr(0, secondStamps.find('|')), firstStamps.substr(0, firstStamps.find('|')));
    EXPECT_GT(std::stoll(secondStamps.substr(secondStamps.find('|') + 1)),
              std::stoll(firstStamps.substr(firstStamps.find('|') + 1)));
    session().removeOutlineObserver(&observer);

    // Closing the session leaves the last body and count in the vault file for the query below.
    m_session.reset();
    EXPECT_EQ(vaultQuery("select charCount, body from documents" + where),
              std::to_string(realCount) + "|" + body + "了\n");

    // After the reopen, the loaded document and the outline's own count both equal realCount.
    m_session = openSession(m_dir.path());
    const uint32_t reopened = outline().indexOf(id);
    ASSERT_NE(reopened, kNoNodeIndex);
    EXPECT_EQ(session().loadDocument(reopened).charCount, realCount);
    EXPECT_EQ(outline().nodeMetrics(outline().indexOf(id)).ownCharCount, realCount);
}

// A save that its own commit flushes sends the body straight into the vault: the journal
// never stores it. Inside an enclosing bulk the body waits in the journal
// until that bulk commits. Either way the metrics are counted from the text saved.
// A text that may not go into its node's document is kept as a note beside the node: right
// after it where its parent takes notes, else inside it, else after the nearest ancestor whose
// parent takes them; note and document land together or not at all.
TEST_F(KolvaWorkspaceSessionDocuments, ATextKeptBesideItsNodeIsANoteOfItsOwnNextToIt)
{
    // A second manuscript placed right after m_manuscript, so the test can see the note land
    // between the two.
    const uint32_t second = s_appendTestNode(outline(), m_work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第二話");
    const uint32_t sharedDictionary = outline().indexOf(KolvaFixedNodeId::SharedDictionary);
    const uint32_t genericRoot = outline().indexOf(KolvaFixedNodeId::GenericRoot);
    commitEmptyBulk();
    // Returns a node's parent and its position among that parent's children.
    const auto placeOf = [&](uint32_t index) {
        const KolvaOutlineNodeData node = outline().getNode(index).m_data;
        const std::vector<uint32_t> siblings = outline().getNode(node.m_parent).children();
        return std::pair{node.m_parent, static_cast<uint32_t>(std::find(siblings.begin(), siblings.end(), index) - siblings.begin())};
    };
    struct Case {
        const char* what;
        uint32_t node;
        uint32_t parent;
        uint32_t position;
    };
    // Expected places are computed before any note is kept. The three cases put notes under three
    // different parents, so an earlier note does not shift a later case's position.
    const Case cases[] = {
        {"a manuscript: its next sibling", m_manuscript, m_work.manuscriptsRoot, placeOf(m_manuscript).second + 1},
        {"the work's dictionary, whose work takes no note: the work's notebook", m_work.dictionary, m_work.notebook,
         outline().childCount(m_work.notebook)},
        {"the shared dictionary: the vault's generic outline", sharedDictionary, genericRoot, outline().childCount(genericRoot)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count 6 is stored as given, as the query below shows.
        const uint32_t note = session().keepTextBeside(c.node, "「控え」", "競合した本文", 6);
        EXPECT_EQ(placeOf(note), (std::pair{c.parent, c.position}));
        EXPECT_EQ(outline().getNode(note).kind(), static_cast<uint32_t>(KolvaNodeKind::Note));
        EXPECT_EQ(vaultQuery("select charCount || '|' || body from documents where nodeId = " + blobLiteral(nodeId(note)) + ";"),
                  "6|競合した本文\n");
    }
    // The note took position +1, so the second manuscript moved from +1 to +2.
    EXPECT_EQ(placeOf(second).second, placeOf(m_manuscript).second + 2) << "the next manuscript follows the note";

    // The vault refuses the note's document: neither the note nor its text stays.
    m_session.reset();
    // The trigger refuses only the body '拒否', so earlier notes and other writes are unaffected.
    sqliteOut(databaseOf(m_dir.path()), "create trigger refuse_note before insert on documents when new.body = '拒否' "
                                        "begin select raise(abort, 'refused'); end;");
    m_session = openSession(m_dir.path());
    const uint32_t before = outline().childCount(m_work.manuscriptsRoot);
    // The refused save must also take back the note node it created, so the child count stays as
    // it was.
    EXPECT_ANY_THROW(session().keepTextBeside(m_manuscript, "「控え」", "拒否", 2));
    EXPECT_EQ(outline().childCount(m_work.manuscriptsRoot), before);
    EXPECT_EQ(session().bulkDepth(), 0u);
    m_session.reset();
    // Queried after closing, so no row refused in this session can still be waiting anywhere.
    EXPECT_EQ(vaultQuery("select count(*) from documents where body = '拒否';"), "0\n");
    m_session = openSession(m_dir.path());
    EXPECT_EQ(outline().childCount(m_work.manuscriptsRoot), before);
}

TEST_F(KolvaWorkspaceSessionDocuments, SaveFlushedAtOnceKeepsItsBodyOutOfTheJournal)
{
    struct Case {
        const char* name;
        bool enclosingBulk;
        const char* body;
    };
    const Case cases[] = {
        {"alone", false, "一の本文。\n「台詞」\n＊＊＊＊\n二"},
        {"in an enclosing bulk", true, "三の本文。\n\n\n「台詞です」"},
    };
    const GUID id = nodeId(m_manuscript);
    const std::string where = " where nodeId = " + blobLiteral(id) + ";";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t count = s_countManuscriptChars(s_u8ToWString(c.body));
        // Traces the statements run on the journal's connection, so the test can count inserts of
        // document rows there.
        SqlTrace journalTrace(session().dirtyVault()->connection());
        if (c.enclosingBulk) {
            auto outer = session().beginBulk();
            session().saveDocument(id, c.body, count);
            KolvaDirtyDocument pending;
            // While the outer bulk is open, the body is in the journal and the session's read
            // serves it from there.
            EXPECT_TRUE(session().dirtyVault()->fetchDocument(id, pending));
            EXPECT_EQ(session().fetchDocument(id).body, c.body);
            outer.commit();
        } else {
            session().saveDocument(id, c.body, count);
        }
        // Alone, the save goes straight to the vault with no journal insert; inside a bulk it
        // makes exactly one.
        EXPECT_EQ(journalTrace.countPrefix("insert into documents"), c.enclosingBulk ? 1u : 0u);
        // After the commit, nothing is left pending in the journal.
        EXPECT_EQ(session().dirtyVault()->countPendingRows(), 0u);
        EXPECT_EQ(vaultQuery("select charCount, body from documents" + where),
                  std::to_string(count) + "|" + c.body + "\n");
        const KolvaManuscriptTextMetrics expected = s_computeManuscriptMetrics(s_u8ToWString(c.body), {});
        EXPECT_EQ(vaultQuery("select totalCharCount, dialogueCharCount, sceneCount from manuscript_writing_metrics" +
                             where),
                  std::to_string(expected.totalCharCount) + "|" + std::to_string(expected.dialogueCharCount) + "|" +
                      std::to_string(expected.sceneCount) + "\n");
    }
}

TEST_F(KolvaWorkspaceSessionDocuments, SavingANoteStoresNoWritingMetrics)
{
    session().saveDocument(nodeId(m_note), "メモの本文", 5);
    // A note stores a document but gets no writing-metrics row at all.
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_writing_metrics;"), "0\n");
    EXPECT_EQ(session().loadDocument(m_note).body, "メモの本文");
}

TEST_F(KolvaWorkspaceSessionDocuments, UnknownOrNeverSavedNodes)
{
    // An identifier that names no node fails with "invalid node index".
    EXPECT_EQ(exceptionText([&] { session().saveDocument(testGuid(999), "x", 1); }), "invalid node index");
    // A written node row comes with an empty document row stamped with its creation only.
    const KolvaDocument empty = session().loadDocument(m_note);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.charCount, 0u);
    // The empty row carries only its creation stamp, so neither an update time nor a writing start
    // is set.
    EXPECT_FALSE(empty.updatedAt.has_value());
    EXPECT_FALSE(empty.writeBeginAt.has_value());
}

::testing::AssertionResult s_sameDocument(const KolvaDocument& batch, const KolvaDocument& single)
{
    if (batch.nodeId == single.nodeId && batch.body == single.body && batch.charCount == single.charCount &&
        batch.writeBeginAt == single.writeBeginAt && batch.writeEndAt == single.writeEndAt &&
        batch.createdAt == single.createdAt && batch.updatedAt == single.updatedAt)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "batch body \"" << batch.body << "\" count " << batch.charCount
                                         << ", single body \"" << single.body << "\" count " << single.charCount;
}

// The batch read answers each requested identifier, in order, as the single read does:
// committed bodies, bodies pending in the open bulk, documents never written, unknown
// identifiers and repeats, on both sides of every statement boundary.
TEST_F(KolvaWorkspaceSessionDocuments, BatchReadAnswersLikeSingleReadsInRequestOrder)
{
    // The batch read splits its identifiers at this size, so chunk + 1 nodes are enough to cross
    // one statement boundary.
    const size_t chunk = kOrderedTargetsChunk;
    std::vector<GUID> known;
    {
        auto bulk = session().beginBulk();
        for (size_t i = 0; i <= chunk; ++i) {
            const uint32_t index = session().appendChild(
                m_work.manuscriptsRoot, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Manuscript, s_newGuid(),
                                                             false, "話" + std::to_string(i)));
            known.push_back(nodeId(index));
            // The length 14 is given explicitly because the literal holds a NUL: 𠮷 is 4 bytes, 本文
            // 6, the NUL 1 and 後 3. Other even i get a body with write stamps 1000 + i and 2000 +
            // i, and odd i never get a document.
            if (i == 1) // a character outside the BMP, a NUL and what follows it
                session().saveImportedDocument(known.back(), std::string("𠮷本文\0後", 14), 3, 0, 0, 0, 0);
            else if (i % 2 == 0)
                session().saveImportedDocument(known.back(), "本文" + std::to_string(i), i, 0, 0,
                                               static_cast<int64_t>(1000 + i), static_cast<int64_t>(2000 + i));
        }
        bulk.commit();
    }
    // Left open during the reads, so the bodies of every third node (0, 3, 6, …) wait in the
    // journal while the rest come from the vault.
    auto pending = session().beginBulk();
    for (size_t i = 0; i <= chunk; i += 3)
        session().saveImportedDocument(known[i], "保留" + std::to_string(i), 7 * i, 0, 0, 0, 0);

    std::vector<GUID> ids;
    // Each known id is followed by a fresh unknown id when i is a multiple of 7, and all known ids
    // then repeat in reverse order.
    for (size_t i = 0; i <= chunk; ++i) {
        ids.push_back(known[i]);
        if (i % 7 == 0)
            ids.push_back(s_newGuid());
    }
    ids.insert(ids.end(), known.rbegin(), known.rend());
    // There are at least 2 × chunk + 2 identifiers (chunk + 1 known, the same again reversed, plus
    // the unknown ones), so every prefix size below fits.
    ASSERT_GT(ids.size(), 2 * chunk + 1);
    // The sizes cover empty, one, and each side of the first and second chunk boundaries, plus the
    // whole list.
    for (const size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 1, ids.size()}) {
        const std::vector<GUID> asked(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(size));
        const std::vector<KolvaDocument> batch = session().fetchDocuments(asked);
        ASSERT_EQ(batch.size(), size);
        for (size_t i = 0; i < size; ++i)
            ASSERT_TRUE(s_sameDocument(batch[i], session().fetchDocument(asked[i]))) << "size " << size << " at " << i;
        // The UTF-16 bodies are those bodies converted, from the journal and the vault alike.
        const std::vector<std::u16string> bodies = session().fetchDocumentBodiesUtf16(asked);
        ASSERT_EQ(bodies.size(), size);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(bodies[i], s_u8ToWString(batch[i].body)) << "size " << size << " at " << i;
    }
    // The pending bodies really came from the journal, the others from the vault.
    const std::vector<KolvaDocument> sample = session().fetchDocuments({known[3], known[2], known[1]});
    EXPECT_EQ(sample[0].body, "保留3");
    EXPECT_EQ(sample[1].body, "本文2");
    EXPECT_EQ(sample[2].body, std::string("𠮷本文\0後", 14));
    // The UTF-16 body of known[1] ends before the NUL, the same as s_u8ToWString's conversion
    // checked above.
    EXPECT_EQ(session().fetchDocumentBodiesUtf16({known[1], known[3]}), (std::vector<std::u16string>{u"𠮷本文", u"保留3"}));
    pending.commit();
}

TEST_F(KolvaWorkspaceSessionDocuments, ImportedDocumentsAndTimestampsGoIntoTheCallersBulk)
{
    const GUID id = nodeId(m_note);
    // Explicit stamps, which must be stored as given rather than replaced by the save time.
    constexpr int64_t created = 130000000000000000LL, updated = 130000000000000001LL;
    {
        auto bulk = session().beginBulk();
        session().saveImportedDocument(id, "取り込み", 4, created, updated, 0, 0);
        // Nothing reaches the vault until the caller's bulk commits.
        EXPECT_EQ(vaultQuery("select count(*) from documents where body = '取り込み';"), "0\n");
        bulk.commit();
    }
    const std::string where = " from documents where nodeId = " + blobLiteral(id) + ";";
    EXPECT_EQ(vaultQuery("select body, charCount, createdAt, updatedAt" + where),
              "取り込み|4|" + std::to_string(created) + "|" + std::to_string(updated) + "\n");
    EXPECT_EQ(outline().nodeMetrics(m_note).ownCharCount, 4u);

    // A creation stamp of 0 leaves createdAt as it was, while updatedAt takes the new value, as
    // the query below shows.
    session().setDocumentTimestamps(id, 0, updated + 5);
    commitEmptyBulk();
    EXPECT_EQ(vaultQuery("select createdAt, updatedAt" + where),
              std::to_string(created) + "|" + std::to_string(updated + 5) + "\n");
}

// ---- Writing metrics ----

TEST_F(KolvaWorkspaceSessionDocuments, UpdatingARevisionStoresCountedManuscriptsAndDeletesTheRest)
{
    const GUID stray = nodeId(m_work.binder);
    // A metrics row for the binder, which is not a counted manuscript; updating the revision must
    // delete it.
    session().storeWritingMetrics(1, stray, 1, 0, 1, 0, 0, 5, "＊＊＊＊", 2);
    // The marker line splits the text into 2 scenes with 1 hard change, as the expected row shows.
    session().saveDocument(nodeId(m_manuscript), "一\n＊＊＊＊\n二", 2);
    commitEmptyBulk();
    outline().updateWritingMetrics(m_work.revision);
    EXPECT_EQ(vaultQuery("select hex(nodeId), sceneCount, hardSceneChangeCount from manuscript_writing_metrics;"),
              hexOf(nodeId(m_manuscript)) + "|2|1\n");
}

TEST_F(KolvaWorkspaceSessionDocuments, StaleMetricsAreRecomputedWhenFetched)
{
    // With the owner's marker at first, ◆ does not split the text, so the text counts as one
    // scene.
    session().saveDocument(nodeId(m_manuscript), "一\n◆\n二", 2);
    bool recomputed = true;
    auto rows = session().loadManuscriptMetrics({m_manuscript}, &recomputed);
    EXPECT_FALSE(recomputed);
    EXPECT_EQ(rows.at(0).sceneCount, 1u);

    // The owner's marker changes: the stored counts were made with another marker.
    vaultQuery("insert or replace into owner (key, author, sceneChangeMarker, softSceneChangeLines) "
               "values (1, '', '◆', 2);");
    // The owner row now names ◆ as the marker. The stored row was counted with another marker, so
    // the fetch recounts it to 2 scenes and writes the result back.
    rows = session().loadManuscriptMetrics({m_manuscript}, &recomputed);
    EXPECT_TRUE(recomputed);
    EXPECT_EQ(rows.at(0).sceneCount, 2u);
    EXPECT_EQ(rows.at(0).sceneChangeMarker, "◆");
    EXPECT_EQ(vaultQuery("select sceneCount, sceneChangeMarker from manuscript_writing_metrics;"), "2|◆\n");

    // A note is refused by kind. nodeCount() is one past the last index, so it is refused as an
    // invalid node.
    EXPECT_EQ(exceptionText([&] { session().loadManuscriptMetrics({m_note}, nullptr); }),
              "原稿メトリクス一括取得対象外のノードです。");
    EXPECT_EQ(exceptionText([&] { session().loadManuscriptMetrics({outline().nodeCount()}, nullptr); }),
              "原稿メトリクス一括取得対象のノードが不正です。");
}

// ---- Pending attachment images ----

TEST_F(KolvaWorkspaceSessionDocuments, PendingImageLivesInTheTemporaryFolderUntilCommitted)
{
    const GUID mediaId = testGuid(5);
    const std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G'};
    session().saveTempImage(mediaId, "image/png", bytes);
    // The image is stored as two files, bytes and MIME type, under the vault's data folder in
    // tmp/images.
    const std::filesystem::path bin = s_tempImageBinPath(session().tempImagesFolder(), mediaId);
    const std::filesystem::path mime = s_tempImageMimePath(session().tempImagesFolder(), mediaId);
    EXPECT_EQ(bin.parent_path(), dataFolderOf(m_dir.path()) / "tmp" / "images");
    EXPECT_EQ(s_readTextFile(mime), "image/png");
    EXPECT_TRUE(session().fetchMedia(mediaId).found);

    {
        auto bulk = session().beginBulk();
        // Committing removes both temporary files and puts the image in the journal until the bulk
        // commits.
        session().commitTempImage(mediaId, "image/png", bytes);
        EXPECT_FALSE(std::filesystem::exists(bin));
        EXPECT_FALSE(std::filesystem::exists(mime));
        EXPECT_TRUE(session().dirtyVault()->fetchMedia(mediaId).found) << "waits in the journal";
        EXPECT_EQ(session().fetchMedia(mediaId).bytes, bytes);
        bulk.commit();
    }
    EXPECT_EQ(vaultQuery("select mimeType, hex(bytes) from media;"), "image/png|89504E47\n");
    EXPECT_EQ(session().fetchMedia(mediaId).bytes, bytes);

    // A second image is left uncommitted; reopening the vault clears the temporary folder, so it
    // is empty afterwards.
    session().saveTempImage(testGuid(6), "image/png", bytes);
    m_session.reset();
    openSession(m_dir.path());
    EXPECT_TRUE(std::filesystem::is_empty(dataFolderOf(m_dir.path()) / "tmp" / "images"));
}

TEST(KolvaWorkspaceSessionInMemory, PendingImagesNeedAVaultFolder)
{
    // A session opened with an empty path has no vault folder: saving a temporary image throws,
    // while the reads and paths come back empty or not found.
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    EXPECT_EQ(exceptionText([&] { session->saveTempImage(testGuid(1), "image/png", {1}); }),
              "添付画像の一時保存先が未初期化です。");
    EXPECT_FALSE(session->loadMedia(testGuid(1)).found);
    EXPECT_NO_THROW(session->clearTempImages());
    EXPECT_TRUE(session->exportDefaultPath().empty());
    EXPECT_TRUE(session->markdownExportTargetsPath().empty());
}

// ---- Dictionaries ----

TEST_F(KolvaWorkspaceSessionDocuments, DictionaryEntriesAreAppendedAsLinesAndCounted)
{
    const uint32_t dictionary = m_work.dictionary;
    // An entry is stored as word, memo, readings: here "東京,,とうきょう,トウキョウ", with an empty memo.
    session().addDictionaryItem(dictionary, "東京", "とうきょう,トウキョウ", "");
    EXPECT_EQ(session().loadDocument(dictionary).body, "東京,,とうきょう,トウキョウ\n");
    EXPECT_EQ(session().loadDictionaryEntries(dictionary), 1u);

    // Empty and space-or-tab lines are skipped, but a line holding only the ideographic space
    // counts: 甲, that line and 乙 make 3.
    session().saveDocument(nodeId(dictionary), "甲,,こう\n\n  \t\n\u3000\n乙,メモ,おつ", 0);
    EXPECT_EQ(session().loadDictionaryEntries(dictionary), 3u) << "the ideographic space line counts";
    // The body had no final newline, so the new line is appended after one is added, and it ends
    // with its own.
    session().addDictionaryItem(dictionary, "丙", "へい", "");
    EXPECT_EQ(session().loadDocument(dictionary).body, "甲,,こう\n\n  \t\n\u3000\n乙,メモ,おつ\n丙,,へい\n");
    EXPECT_EQ(session().loadDictionaryEntries(dictionary), 4u) << "the cached count was dropped";
}

struct DictionaryRefusal {
    const char* word;
    const char* readings;
    const char* memo;
    const char* message;
};

TEST_F(KolvaWorkspaceSessionDocuments, DictionaryItemsAreCheckedBeforeAnythingIsStored)
{
    // Each refusal comes with its own message. A comma or line break in any of word, readings or
    // memo is refused, even though readings are themselves comma-joined by the caller.
    const DictionaryRefusal cases[] = {
        {"", "よみ", "", "登録単語を入力してください"},
        {"語", "", "", "読みを入力してください"},
        {"東,京", "よみ", "", "辞書項目にカンマや改行は使用できません（読みはカンマ区切りで複数登録できます）"},
        {"語", "よ\nみ", "", "辞書項目にカンマや改行は使用できません（読みはカンマ区切りで複数登録できます）"},
        {"語", "よみ", "メ\rモ", "辞書項目にカンマや改行は使用できません（読みはカンマ区切りで複数登録できます）"},
    };
    for (const DictionaryRefusal& c : cases)
        EXPECT_EQ(exceptionText([&] { session().addDictionaryItem(m_work.dictionary, c.word, c.readings, c.memo); }),
                  c.message)
            << c.word << "/" << c.readings << "/" << c.memo;
    // Only dictionary nodes take items or report entry counts.
    EXPECT_EQ(exceptionText([&] { session().addDictionaryItem(m_note, "語", "よみ", ""); }), "辞書ではありません");
    EXPECT_EQ(exceptionText([&] { session().loadDictionaryEntries(m_note); }), "辞書ではありません");
    // No refused item reached the dictionary's document.
    EXPECT_EQ(session().loadDocument(m_work.dictionary).body, "");
}

} // namespace
