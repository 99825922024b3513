// The session's outline edits over a real vault folder: what they leave in the vault (the
// sqlite3 tool's view and a reopen), and the one notice each wrapper sends.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaLinkAlivedError.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kolva_test;

namespace {

using K = KolvaNodeKind::Value;
// Fixed slot indices of the fresh outline that the tests use as parents and as a refused rename
// target: the universe root, the works root, the generic root and the trash.
constexpr uint32_t kUniverseRoot = 3;
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
constexpr uint32_t kTrash = 8;

// Records the flags of every delivery in order. The optional onCall runs inside a delivery so a
// test can edit the outline while the session is still notifying.
struct CountingObserver : IOutlineObserver {
    std::vector<uint32_t> flags;
    std::function<void()> onCall;
    void onOutlineChanged(uint32_t f) override
    {
        flags.push_back(f);
        if (onCall) {
            // The callback is moved into a local before it runs. The nested delivery its edit
            // causes then does not run it a second time, which the two-entry expectations after a
            // nested edit depend on.
            auto call = std::move(onCall);
            call();
        }
    }
};

// A user node with a fresh identifier, so every call gives a distinct node. linkTo stays
// kNoNodeIndex unless an alias target is passed.
KolvaOutlineNodeData s_record(uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
{
    KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
    record.m_linkTo = linkTo;
    return record;
}

class KolvaWorkspaceSessionEdits : public ::testing::Test {
protected:
    // Each test gets a new session over its own empty temporary folder. m_dir is declared before
    // m_session, so the session is destroyed before the folder goes.
    void SetUp() override { m_session = openSession(m_dir.path()); }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    // Returns a copy of the slot's data. A value taken before an edit does not follow later
    // changes, so tests call it again after each edit.
    KolvaOutlineNodeData at(uint32_t index) { return outline().getNode(index).m_data; }
    std::vector<uint32_t> childrenOf(uint32_t index) { return at(index).m_children; }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        return session().appendChild(parent, s_record(kind, name, linkTo));
    }
    // Runs the SQL through the sqlite3 tool on the vault's database file, so it sees only what the
    // session has committed.
    std::string vaultQuery(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    void reopen()
    {
        // The old session is destroyed before the new one opens, so the two are never open on the
        // same folder together.
        m_session.reset();
        m_session = openSession(m_dir.path());
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

TEST_F(KolvaWorkspaceSessionEdits, NewStructuresKeepTheirSlotsAcrossAReopen)
{
    // Appending a works lays out a fixed block of 17 consecutive slots from the returned index.
    // The tests address its parts by offset (+2, +3, +6, +7, +10, +11, +12, +15).
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t universe = append(kUniverseRoot, K::Universe, "世界");
    // works + 2 holds the revisions; position 1 puts the new revision after the first one, works +
    // 3, as checked below.
    const uint32_t revision = session().insertChild(works + 2, s_record(K::Revision, "第二稿"), 1);
    // 9 slots in a fresh outline plus 17 for the works, 10 for the universe and 12 for the
    // revision: 48, the same count the nodes table shows below.
    ASSERT_EQ(outline().nodeCount(), 9u + 17u + 10u + 12u);
    // Renders each slot of a block as "name kind type expanded childCount". Equal rows before and
    // after the reopen mean every slot came back at the same index with the same shape.
    auto structure = [&](uint32_t first, uint32_t count) {
        std::vector<std::string> rows;
        for (uint32_t i = 0; i < count; ++i) {
            const KolvaOutlineNodeData node = at(first + i);
            rows.push_back(node.m_name + " " + std::to_string(node.m_kind) + " " + std::to_string(node.m_type) + " " +
                           std::to_string(node.m_isExpand) + " " + std::to_string(node.m_children.size()));
        }
        return rows;
    };
    const auto worksRows = structure(works, 17);
    const auto universeRows = structure(universe, 10);
    const auto revisionRows = structure(revision, 12);
    // The new works head is expanded with four children, while the inserted revision is collapsed.
    EXPECT_EQ(worksRows.front(), "作品 7 2 1 4");
    EXPECT_EQ(universeRows.front(), "世界 5 2 1 3");
    EXPECT_EQ(revisionRows.front(), "第二稿 9 2 0 4");
    // Appending the works also opened the works root, and that expansion is stored too.
    EXPECT_EQ(at(kWorksRoot).m_isExpand, 1);
    EXPECT_EQ(vaultQuery("select count(*) from nodes;"), "48\n");

    reopen();
    ASSERT_EQ(outline().nodeCount(), 48u);
    // The restore rebuilds the same store: the same slots in the same order.
    EXPECT_EQ(structure(works, 17), worksRows);
    EXPECT_EQ(structure(universe, 10), universeRows);
    EXPECT_EQ(structure(revision, 12), revisionRows);
    EXPECT_EQ(childrenOf(works + 2), (std::vector<uint32_t>{works + 3, revision}));
    EXPECT_EQ(at(kWorksRoot).m_isExpand, 1);
}

TEST_F(KolvaWorkspaceSessionEdits, EachWrapperNotifiesOnce)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    // works + 7 is the parent ledger entities go under; works + 10 takes graph aliases and works +
    // 11 manuscripts.
    const uint32_t entry = append(works + 7, K::LedgerEntity, "主人公");
    const uint32_t rival = append(works + 7, K::LedgerEntity, "好敵手");
    const uint32_t alias = append(works + 10, K::GraphAlias, "主人公", entry);
    const uint32_t folder = append(works + 11, K::ManuscriptsFolder, "章");
    const uint32_t generic = append(kGenericRoot, K::Generic, "資料");
    const uint32_t other = append(kGenericRoot, K::Generic, "別");
    const uint32_t secondRevision = append(works + 2, K::Revision, "改稿");
    uint32_t published = kNoNodeIndex;
    CountingObserver observer;
    session().addOutlineObserver(&observer);

    // Cases run in order and build on each other. "publish" fills published for "republish",
    // "trash" moves other before "purge" removes it, and the second expand finds the value already
    // set, so no notice is expected.
    const struct {
        const char* what;
        std::function<void()> edit;
        size_t notices;
    } cases[] = {
        {"insert", [&] { session().insertChild(generic, s_record(K::Note, "n"), 0); }, 1},
        {"append", [&] { append(generic, K::Note, "m"); }, 1},
        {"duplicate", [&] { session().duplicateNode(generic, {}, nullptr); }, 1},
        {"clone", [&] { session().cloneNode(generic, other, 0, {}, nullptr); }, 1},
        {"expand", [&] { session().setExpanded(other, true); }, 1},
        {"expand to the same value", [&] { session().setExpanded(other, true); }, 0},
        {"move", [&] { session().moveNode(other, kGenericRoot, 0); }, 1},
        {"retarget", [&] { session().changeGraphAliasTarget(alias, rival); }, 1},
        {"convert", [&] { session().convertKind(folder, K::Note); }, 1},
        {"publish", [&] { published = session().addPublishedRevision(works + 15, works + 3, 0); }, 1},
        {"republish", [&] { session().changePublishedRevision(published, secondRevision); }, 1},
        {"trash", [&] { session().moveToTrash(other); }, 1},
        {"purge", [&] { session().purge(other); }, 1},
        {"empty the trash", [&] { session().emptyTrash(); }, 1},
        {"expand ancestors", [&] { session().expandAncestors(static_cast<int32_t>(entry)); }, 0},
        {"expand ancestors of none", [&] { session().expandAncestors(-1); }, 0},
    };
    for (const auto& c : cases) {
        // Cleared before each case so the count belongs to that edit alone. Every wrapper that
        // notifies sends All.
        observer.flags.clear();
        c.edit();
        EXPECT_EQ(observer.flags.size(), c.notices) << c.what;
        if (c.notices) {
            EXPECT_EQ(observer.flags[0], KolvaChangeFlags::All) << c.what;
        }
    }
    EXPECT_EQ(at(works + 6).m_isExpand, 1); // the ledger root, opened by expandAncestors
    EXPECT_EQ(at(published).m_linkTo, secondRevision);

    // Refusals notify nothing and leave the edit depth as it was.
    observer.flags.clear();
    EXPECT_THROW(
        {
            try {
                // Cloning a node into itself is refused. The inner catch checks the message and
                // rethrows so EXPECT_THROW still sees the exception type.
                session().cloneNode(generic, generic, 0, {}, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "can not clone.");
                throw;
            }
        },
        std::runtime_error);
    try {
        // Retargeting a ledger entry instead of a graph alias is refused with the alias selection
        // message, and the entry keeps no link.
        session().changeGraphAliasTarget(entry, rival);
        ADD_FAILURE() << "retargeted a ledger entry";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "関係図リンクノードを選択してください。");
    }
    EXPECT_EQ(at(entry).m_linkTo, kNoNodeIndex);
    EXPECT_TRUE(observer.flags.empty());

    // An edit made by an observer during the delivery brings exactly one more delivery.
    observer.onCall = [&] { append(generic, K::Note, "観察者から"); };
    session().moveNode(generic, kGenericRoot, 0);
    EXPECT_EQ(observer.flags, (std::vector<uint32_t>{KolvaChangeFlags::All, KolvaChangeFlags::All}));

    // Inserting a works opens the works root through the session: still one notice.
    observer.flags.clear();
    // The works root is collapsed first so the next append has to open it again. The flags are
    // cleared after it because setExpanded notifies on its own.
    session().setExpanded(kWorksRoot, false);
    observer.flags.clear();
    append(kWorksRoot, K::Works, "二作目");
    // Both the insert and the opening of the works root arrive as a single All notice.
    EXPECT_EQ(observer.flags, std::vector<uint32_t>{KolvaChangeFlags::All});
    session().removeOutlineObserver(&observer);
}

TEST_F(KolvaWorkspaceSessionEdits, RenameStoresTheNameAndNotifiesAttributesOnce)
{
    const uint32_t note = append(kGenericRoot, K::Note, "旧名");
    CountingObserver observer;
    session().addOutlineObserver(&observer);

    session().renameNode(note, "新しい名前");
    // A rename reports only Attributes, not All.
    EXPECT_EQ(observer.flags, std::vector<uint32_t>{KolvaChangeFlags::Attributes});
    EXPECT_EQ(vaultQuery("select count(*) from nodes where displayName = '新しい名前';"), "1\n");

    // A system node is refused: nothing stored, nothing told, the depth as it was.
    observer.flags.clear();
    try {
        // The trash is a system node, so its rename is refused; the later count of rows named ごみ
        // shows nothing was written.
        session().renameNode(kTrash, "ごみ");
        ADD_FAILURE() << "renamed the trash";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "このノードは名前を変更できません。");
    }
    EXPECT_TRUE(observer.flags.empty());
    EXPECT_EQ(vaultQuery("select count(*) from nodes where displayName = 'ごみ';"), "0\n");

    // Renamed by an observer during a delivery: one more delivery, of Attributes.
    observer.onCall = [&] { session().renameNode(note, "三度目"); };
    session().renameNode(note, "二度目");
    EXPECT_EQ(observer.flags, (std::vector<uint32_t>{KolvaChangeFlags::Attributes, KolvaChangeFlags::Attributes}));
    EXPECT_EQ(at(note).m_name, "三度目");
    session().removeOutlineObserver(&observer);

    reopen();
    EXPECT_EQ(at(note).m_name, "三度目");
}

TEST_F(KolvaWorkspaceSessionEdits, GraphAliasDropsStoreAndNotifyOnce)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t graph = works + 10;
    const uint32_t hero = append(works + 7, K::LedgerEntity, "主人公");
    const uint32_t rival = append(works + 7, K::LedgerEntity, "好敵手");
    const uint32_t generic = append(kGenericRoot, K::Generic, "資料");
    CountingObserver observer;
    session().addOutlineObserver(&observer);

    // Creates an alias of hero at position 0 under the graph. Creating the rival's alias at
    // position 1 follows, then the notices are cleared.
    const uint32_t heroAlias = session().createGraphAlias(hero, graph, 0);
    EXPECT_EQ(observer.flags, std::vector<uint32_t>{KolvaChangeFlags::All});
    const uint32_t rivalAlias = session().createGraphAlias(rival, graph, 1);
    observer.flags.clear();
    // Makes a new context under heroAlias and moves rivalAlias into it. The result carries the
    // moved alias's index and the new context's index, both checked just below.
    const KolvaGraphAutoContextResult moved = session().moveGraphAliasIntoAutoContext(rivalAlias, heroAlias, 0);
    EXPECT_EQ(observer.flags, std::vector<uint32_t>{KolvaChangeFlags::All});
    EXPECT_EQ(moved.aliasIndex, rivalAlias);
    EXPECT_EQ(at(moved.contextIndex).m_parent, heroAlias);
    EXPECT_EQ(childrenOf(moved.contextIndex), std::vector<uint32_t>{rivalAlias});

    // Refusals change and tell nothing.
    observer.flags.clear();
    const struct {
        const char* what;
        std::function<void()> edit;
        const char* message;
    } refusals[] = {
        {"alias of a note", [&] { session().createGraphAlias(generic, graph, 0); }, "関係図リンクノードを作成できません。"},
        {"move onto itself", [&] { session().moveGraphAliasIntoAutoContext(heroAlias, heroAlias, 0); },
         "リンクノードを自動文脈へ移動できません。"},
    };
    for (const auto& r : refusals) {
        try {
            r.edit();
            ADD_FAILURE() << r.what << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.message) << r.what;
        }
    }
    EXPECT_TRUE(observer.flags.empty());
    // After the move and the two refusals the graph lists only the hero alias.
    EXPECT_EQ(childrenOf(graph), std::vector<uint32_t>{heroAlias});
    session().removeOutlineObserver(&observer);

    // Committed: the sqlite3 tool sees the alias, the new context and the moved alias in it.
    const std::string heroAliasId = s_guidToString(at(heroAlias).m_nodeId);
    EXPECT_EQ(vaultQuery("select kind, displayName from nodes where nodeId = " + blobLiteral(at(moved.contextIndex).m_nodeId) + ";"),
              std::to_string(K::GraphContext) + "|新規文脈\n");
    reopen();
    const uint32_t context = outline().indexOf(s_guidFromString(heroAliasId));
    ASSERT_NE(context, kNoNodeIndex);
    const std::vector<uint32_t> contexts = childrenOf(context);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(at(contexts[0]).m_name, "新規文脈");
    ASSERT_EQ(childrenOf(contexts[0]).size(), 1u);
    // The moved alias still links to the rival, compared through the rival's identifier as
    // resolved in the reopened outline.
    EXPECT_EQ(at(childrenOf(contexts[0])[0]).m_linkTo, outline().indexOf(at(rival).m_nodeId));
}

TEST_F(KolvaWorkspaceSessionEdits, RefusedConversionAndMovesChangeNothingStored)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t binder = works + 12;
    const uint32_t generic = append(binder, K::Generic, "束");
    const uint32_t inner = append(generic, K::Generic, "下書き");
    const uint32_t entry = append(works + 7, K::LedgerEntity, "主人公");
    KolvaOutlineNodeData alias = s_record(K::GraphAlias, "主人公", entry);
    session().appendChild(works + 10, alias);
    // inner now links to the ledger entry, so the subtree under generic carries a link.
    s_linkTestNode(outline(), inner, entry);
    const std::string before = vaultDump(m_dir.path());

    try {
        // Moving into works + 11 would convert the subtree's kinds, and conversion is refused
        // while the subtree has a link. The parent and the kind of inner are unchanged.
        session().moveNode(generic, works + 11, 0);
        ADD_FAILURE() << "moved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "リンクを持つサブツリーは変換できません。");
    }
    EXPECT_EQ(at(generic).m_parent, binder);
    EXPECT_EQ(at(inner).m_kind, K::Generic);
    try {
        // The works cannot move into its own binder at works + 12.
        session().moveNode(works, works + 12, 0);
        ADD_FAILURE() << "moved into its own subtree";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can not move.");
    }
    // The whole vault dump matches the one taken before both refusals. The bulk depth is back to
    // zero, so neither refusal left a bulk open.
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    EXPECT_EQ(session().bulkDepth(), 0u);
}

TEST_F(KolvaWorkspaceSessionEdits, EmptyingTheTrashRemovesEverythingStoredButTheMedia)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t revision = works + 3;
    const uint32_t manuscript = append(works + 11, K::Manuscript, "第一話");
    const GUID media = testGuid(77);
    {
        // The media row is written in its own bulk that is committed before the document refers to
        // it.
        auto bulk = session().beginBulk();
        session().storeMedia(media, "image/png", {1, 2, 3});
        bulk.commit();
    }
    const GUID manuscriptId = at(manuscript).m_nodeId;
    // The body names the media identifier in an img tag, which is what puts a row in
    // document_media_refs. 12 is the character count passed with the body.
    session().saveDocument(manuscriptId, "唯一無二の語句が並ぶ本文。<img src=\"" + s_guidToString(media) + "\">", 12);
    const std::string where = " where nodeId = " + blobLiteral(manuscriptId) + ";";
    ASSERT_EQ(vaultQuery("select count(*) from documents" + where), "1\n");
    ASSERT_EQ(vaultQuery("select count(*) from manuscript_writing_metrics" + where), "1\n");
    ASSERT_EQ(vaultQuery("select count(*) from document_media_refs" + where), "1\n");

    // In the trash the revision's manuscripts stay counted, in the trash's family.
    session().moveToTrash(revision);
    EXPECT_TRUE(outline().isCountedManuscript(manuscript));
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_writing_metrics" + where), "1\n");
    // While trashed, the manuscript's family root is the trash and it has no revision root.
    EXPECT_EQ(vaultQuery("select hex(familyRootNodeId), revisionRootNodeId is null from nodes" + where),
              hexOf(KolvaFixedNodeId::Trash) + "|1\n");

    outline().emptyTrash();
    EXPECT_EQ(vaultQuery("select count(*) from nodes where nodeId in (" + blobLiteral(manuscriptId) + ", " +
                         blobLiteral(at(works).m_nodeId) + ");"),
              "1\n"); // the works stays, its revision is gone
    // Before emptying there were 27 rows (9 + 17 + the manuscript). The revision's 12 slots and
    // the manuscript go, leaving 14, which is the same as 9 + 17 - 12.
    EXPECT_EQ(vaultQuery("select count(*) from nodes;"), std::to_string(9 + 17 - 12) + "\n");
    EXPECT_EQ(vaultQuery("select count(*) from documents" + where), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from manuscript_writing_metrics" + where), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from document_media_refs" + where), "0\n");
    EXPECT_EQ(vaultQuery("select count(*) from document_body_fts where document_body_fts match '唯一無二';"), "0\n");
    // The media row stays even though its only referring document is gone.
    EXPECT_EQ(vaultQuery("select count(*) from media;"), "1\n");
    EXPECT_FALSE(outline().isAlive(manuscript));
    // The emptied slot is dead, yet its identifier still resolves to the same index.
    EXPECT_EQ(outline().indexOf(manuscriptId), manuscript);
}

TEST_F(KolvaWorkspaceSessionEdits, EmptyingRefusedWhileAnOutsideAliasLinksIn)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t entry = append(works + 7, K::LedgerEntity, "主人公");
    const uint32_t alias = append(works + 10, K::GraphAlias, "主人公", entry);
    // Trashing the alias, then its target, then moving the alias back out of the trash leaves a
    // live alias outside the trash that links into it.
    session().moveToTrash(alias);
    session().moveToTrash(entry);
    session().moveNode(alias, works + 10, 0);
    const std::string before = vaultDump(m_dir.path());
    try {
        outline().emptyTrash();
        ADD_FAILURE() << "emptied";
    } catch (const KolvaLinkAlivedError& e) {
        EXPECT_STREQ(e.what(), "削除対象外のノードから削除対象ノードへのリンクが残っています。"
                               "リンクを解除してからゴミ箱を空にしてください。");
    }
    // The refusal leaves the vault and the outline as they were: the entry stays alive and is the
    // trash's only child.
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    EXPECT_TRUE(outline().isAlive(entry));
    EXPECT_EQ(childrenOf(kTrash), std::vector<uint32_t>{entry});
}

TEST_F(KolvaWorkspaceSessionEdits, ClonesCarryDocumentsIntoTheVault)
{
    const uint32_t generic = append(kGenericRoot, K::Generic, "資料");
    const uint32_t note = append(generic, K::Note, "メモ");
    session().saveDocument(at(note).m_nodeId, "覚え書きの本文", 7);
    // The duplicate of generic copies its child note along with the note's stored document body
    // and character count.
    const uint32_t copy = session().duplicateNode(generic, {}, nullptr);
    const uint32_t noteCopy = childrenOf(copy).at(0);
    const GUID copyId = at(noteCopy).m_nodeId;
    EXPECT_EQ(vaultQuery("select body, charCount from documents where nodeId = " + blobLiteral(copyId) + ";"),
              "覚え書きの本文|7\n");
    EXPECT_EQ(outline().nodeMetrics(copy).subtreeCharCount, 0u); // notes keep no subtree count
    reopen();
    const uint32_t reopened = outline().indexOf(copyId);
    ASSERT_NE(reopened, kNoNodeIndex);
    // The copy's name is the original's name with のコピー appended.
    EXPECT_EQ(at(at(reopened).m_parent).m_name, "資料のコピー");
    EXPECT_EQ(session().loadDocument(reopened).body, "覚え書きの本文");
}

TEST_F(KolvaWorkspaceSessionEdits, IntegrityRepairsOfAStoredVaultAreThereAfterAReopen)
{
    const uint32_t a = append(kGenericRoot, K::Generic, "a");
    const uint32_t b = append(a, K::Generic, "b");
    const uint32_t x = append(a, K::Generic, "x");
    const uint32_t c = append(kGenericRoot, K::Generic, "c");
    const uint32_t d = append(kGenericRoot, K::Generic, "d");
    const uint32_t e = append(kGenericRoot, K::Generic, "e");
    EXPECT_EQ(outline().checkIntegrity(), KolvaIntegrityReport{});
    const GUID bId = at(b).m_nodeId, xId = at(x).m_nodeId, cId = at(c).m_nodeId;
    const GUID dId = at(d).m_nodeId, eId = at(e).m_nodeId;

    // Damaged rows, written as they are and read back by a new session: the generic
    // outline lists c twice, b is listed by nobody, x is listed by a and by c, d and e link
    // to each other.
    {
        // The damage is written into the outline's slots directly, under its exclusive lock,
        // without going through the session, so no repair runs before it is stored.
        auto lock = KolvaOutlineStateTestAccess(outline()).lockExclusive();
        auto& nodes = KolvaOutlineStateTestAccess(outline()).nodes();
        nodes[kGenericRoot].m_data.m_children.push_back(c);
        std::erase(nodes[a].m_data.m_children, b);
        nodes[c].m_data.m_children.push_back(x);
        nodes[d].m_data.m_linkTo = e;
        nodes[e].m_data.m_linkTo = d;
    }
    // Marks every node whose row was changed so the empty bulk commit below writes the damaged
    // rows to the vault.
    for (const uint32_t node : {uint32_t(kGenericRoot), a, c, d, e})
        outline().markDirty(node);
    {
        auto bulk = session().beginBulk();
        bulk.commit();
    }
    reopen();

    // The reopened vault reports one evacuation folder for the orphan b, two child lists repaired
    // (the duplicate c and the doubly listed x), and for the d–e cycle one cycle broken, one link
    // cleared and one link source rebuilt.
    KolvaIntegrityReport expected;
    expected.evacuationFoldersCreated = 1;
    expected.orphansEvacuated = 1;
    expected.childRefsRepaired = 2;
    expected.linksCleared = 1;
    expected.linkSourcesRebuilt = 1;
    expected.cyclesBroken = 1;
    EXPECT_EQ(outline().checkIntegrity(), expected);
    EXPECT_EQ(session().bulkDepth(), 0u);

    // A second reopen shows the repairs were stored. b sits in an evacuation folder under the
    // generic root, c is listed once, x stays under c, and only d's link was cleared.
    reopen();
    const uint32_t folder = at(outline().indexOf(bId)).m_parent;
    ASSERT_NE(folder, kNoNodeIndex);
    EXPECT_EQ(at(folder).m_name.rfind("整合性チェック退避 ", 0), 0u);
    EXPECT_EQ(at(folder).m_parent, kGenericRoot);
    const auto generic = childrenOf(kGenericRoot);
    EXPECT_EQ(std::count(generic.begin(), generic.end(), outline().indexOf(cId)), 1);
    EXPECT_EQ(at(outline().indexOf(xId)).m_parent, outline().indexOf(cId));
    EXPECT_EQ(at(outline().indexOf(dId)).m_linkTo, kNoNodeIndex);
    EXPECT_EQ(at(outline().indexOf(eId)).m_linkTo, outline().indexOf(dId));
    EXPECT_EQ(outline().checkIntegrity(), KolvaIntegrityReport{});
}

TEST_F(KolvaWorkspaceSessionEdits, TheRegistryLivesWithTheSession)
{
    struct Silent : IKolvaNodeEditor {
        void onNodeLocked(uint32_t) override {}
        void onNodeUpdated(uint32_t, const std::string&) override {}
        void onNodeUnlocked(uint32_t) override {}
    } editor;
    // The session owns the edit registry. A claim on slot 7 by a new editor succeeds and makes it
    // the owner.
    EXPECT_TRUE(session().nodeEditRegistry().claim(&editor, 7));
    EXPECT_TRUE(session().nodeEditRegistry().isOwner(&editor, 7));
}

} // namespace

namespace {

// Edits from a job thread and from the test's thread at once, with readers taking snapshots:
// the persistence lock comes before the outline lock everywhere, so nothing deadlocks, and
// the tree ends consistent and stored.
TEST_F(KolvaWorkspaceSessionEdits, EditsFromTwoThreadsKeepTheTreeConsistent)
{
    const uint32_t works = append(kWorksRoot, K::Works, "作品");
    const uint32_t manuscripts = works + 11;
    // done is set after the try block, so the main loop ends even when the job fails. failures is
    // atomic because both threads increment it.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread job([&] {
        try {
            for (int i = 0; i < 60; ++i) {
                const uint32_t folder = append(manuscripts, K::ManuscriptsFolder, "章" + std::to_string(i));
                const uint32_t manuscript = append(folder, K::Manuscript, "話");
                // The job cycles through three edits: trash the new folder, move the manuscript
                // out to the manuscripts root, or duplicate the folder.
                if (i % 3 == 0)
                    session().moveToTrash(folder);
                else if (i % 3 == 1)
                    session().moveNode(manuscript, manuscripts, 0);
                else
                    session().duplicateNode(folder, {}, nullptr);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        done = true;
    });
    while (!done) {
        const uint32_t generic = append(kGenericRoot, K::Generic, "並行");
        session().setExpanded(generic, true);
        session().moveNode(generic, kGenericRoot, 0);
        // Each snapshot must be consistent on its own: every live slot with a parent has to be
        // listed among that parent's children.
        const auto snapshot = outline().snapshotNodes();
        for (const auto& slot : snapshot) {
            if (slot.m_alive && slot.m_data.m_parent != kNoNodeIndex &&
                std::find(snapshot[slot.m_data.m_parent].m_data.m_children.begin(),
                          snapshot[slot.m_data.m_parent].m_data.m_children.end(),
                          slot.m_data.m_index) == snapshot[slot.m_data.m_parent].m_data.m_children.end())
                ++failures;
        }
    }
    job.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(outline().checkIntegrity(), KolvaIntegrityReport{});
    // The metrics kept up edit by edit must equal a full recount from each node's own counts.
    EXPECT_EQ(outline().snapshotMetrics(), outline().fullMetricsFromOwnCounts());
    const uint32_t count = outline().nodeCount();
    reopen();
    // The reopened vault has the same slot count and needs no repair, so every edit from both
    // threads was stored.
    EXPECT_EQ(outline().nodeCount(), count);
    EXPECT_EQ(outline().checkIntegrity(), KolvaIntegrityReport{});
}

} // namespace
