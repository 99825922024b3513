/*
 * Exercises the trash of the outline state: moving a node or a whole revision into it, the nodes
 * that refuse this, emptying it and purging single nodes, and the link rules that can block each
 * of these. Nodes are built with the edit fixture's insert and read back through at(), while
 * access() gives raw store access under a lock for shapes the public edits cannot build. The tests
 * check the tree together with the recorded persistence calls, dirty nodes and metrics, and each
 * refused operation checks that nothing changed.
 */
#include "model/outline/KolvaOutlineState.h"

#include "model/outline/KolvaLinkAlivedError.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;
// Fixed slots of a new vault: the works root, the generic root and the trash.
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
constexpr uint32_t kTrash = 8;
// Expected message of KolvaLinkAlivedError, shared by the emptying and purge refusals.
const char* const kLinkAlivedText =
    "削除対象外のノードから削除対象ノードへのリンクが残っています。リンクを解除してからゴミ箱を空にしてください。";

class KolvaOutlineStateTrashTest : public KolvaOutlineEditFixture<KolvaFailingPersistence> {
protected:
    // Inserts a node named like target that links to it, so the target gains a link source in
    // m_linkedFrom.
    uint32_t insertLinked(uint32_t parent, uint32_t kind, uint32_t target)
    {
        return insert(parent, kind, at(target).m_name, target);
    }
    // The work's first revision and the places in it, by the fixed layout of a new works.
    struct Work {
        uint32_t works, revision, ledger, graph, manuscripts, binder;
    };
    // The offsets hold only while a new works node's fixed subtree is appended in consecutive
    // slots in one fixed order.
    Work newWork(const std::string& name)
    {
        const uint32_t works = insert(kWorksRoot, K::Works, name);
        return {works, works + 3, works + 6, works + 10, works + 11, works + 12};
    }
};

// Trashing a revision moves its whole subtree, and every node takes the trash as family root and
// loses its revision root. The two manuscripts stay counted, so the trash reports 2 and the work
// 0.
TEST_F(KolvaOutlineStateTrashTest, TrashedRevisionKeepsItsManuscriptsCounted)
{
    const Work w = newWork("作品");
    const uint32_t first = insert(w.manuscripts, K::Manuscript, "一");
    const uint32_t second = insert(w.manuscripts, K::Manuscript, "二");
    m_state->setNodeCharCount(first, 30);
    m_state->setNodeCharCount(second, 12);
    // Dirty marks are cleared and the call count and metrics revision recorded first, so only the
    // move's own effects are compared.
    m_state->clearDirtyNodes();
    const uint32_t draft = at(w.revision).m_parent;
    const size_t calls = m_persistence.calls().size();
    const uint64_t revision = m_state->metricsRevision();

    ASSERT_TRUE(m_state->canMoveToTrash(w.revision));
    m_state->moveToTrash(w.revision);
    EXPECT_EQ(at(w.revision).m_parent, kTrash);
    EXPECT_EQ(at(kTrash).m_children, std::vector<uint32_t>{w.revision});
    EXPECT_TRUE(at(draft).m_children.empty());
    std::vector<uint32_t> subtree;
    {
        auto lock = access().lockShared();
        access().collectSubtree(w.revision, subtree);
    }
    for (const uint32_t node : subtree) {
        EXPECT_EQ(at(node).m_familyRootNodeId, KolvaFixedNodeId::Trash) << node;
        EXPECT_EQ(at(node).m_revisionRootNodeId, GUID_NULL) << node;
    }
    EXPECT_TRUE(m_state->isCountedManuscript(first));
    EXPECT_EQ(m_state->nodeMetrics(kTrash).manuscriptCount, 2u);
    EXPECT_EQ(m_state->nodeMetrics(w.works).manuscriptCount, 0u);
    EXPECT_EQ(m_state->metricsRevision(), revision + 1);
    // The two manuscripts get fresh metrics, every other node of the revision a delete.
    EXPECT_EQ(s_callCount(m_persistence, "storeWritingMetrics"), 2u);
    EXPECT_EQ(s_callCount(m_persistence, "deleteWritingMetrics"), subtree.size() - 2);
    // Both the old parent, the draft, and the new parent, the trash, are marked dirty.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{draft, kTrash}));
    const auto calls2 = m_persistence.calls();
    // The move's writes open with begin at the first new call and close with commit, leaving no
    // open transaction.
    EXPECT_EQ(calls2[calls], "begin");
    EXPECT_EQ(calls2.back(), "commit");
    EXPECT_EQ(m_persistence.depth(), 0u);
}

TEST_F(KolvaOutlineStateTrashTest, WhatCannotGoToTheTrashOrBePurged)
{
    const uint32_t node = insert(kGenericRoot, K::Generic, "g");
    const uint32_t child = insert(node, K::Note, "n");
    const struct {
        const char* what;
        uint32_t index;
    } refused[] = {{"the trash", kTrash}, {"a fixed root", kWorksRoot}, {"the shared dictionary", 2}};
    for (const auto& c : refused) {
        EXPECT_FALSE(m_state->canMoveToTrash(c.index)) << c.what;
        EXPECT_FALSE(m_state->canPurge(c.index)) << c.what;
        EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->moveToTrash(c.index); }), "このノードは削除できません。")
            << c.what;
    }
    // Only what is already in the trash can be purged; once its parent is trashed, the child can
    // be purged but not trashed on its own.
    EXPECT_FALSE(m_state->canPurge(node));
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->purge(node); }), "このノードは完全削除できません。");
    m_state->moveToTrash(node);
    EXPECT_FALSE(m_state->canMoveToTrash(child));
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->moveToTrash(child); }), "このノードは削除できません。");
    EXPECT_TRUE(m_state->canPurge(child));
    // An index past the end makes canMoveToTrash throw instead of answering false.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->canMoveToTrash(999); }), "node index is out of range.");
}

// While a link node points at it, an entry is refused with std::runtime_error and stays in place.
// Once the link node is trashed first, the entry can follow, and the trash lists children in the
// order they arrived.
TEST_F(KolvaOutlineStateTrashTest, LinkedEntryCannotBeTrashedUntilItsLinkNodeIs)
{
    const Work w = newWork("作品");
    const uint32_t entry = insert(w.ledger + 1, K::LedgerEntity, "主人公");
    const uint32_t alias = insertLinked(w.graph, K::GraphAlias, entry);
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveToTrash(entry); }),
              "「主人公」は「主人公」にリンクされています。リンクを解除してから削除してください。");
    EXPECT_EQ(at(entry).m_parent, w.ledger + 1);
    m_state->moveToTrash(alias);
    m_state->moveToTrash(entry);
    EXPECT_EQ(at(kTrash).m_children, (std::vector<uint32_t>{alias, entry}));
}

// Emptying checks links before it writes. The refusal throws KolvaLinkAlivedError with no
// persistence call, the same slot count, the entry still in the trash and no dirty node.
TEST_F(KolvaOutlineStateTrashTest, EmptyingIsRefusedWhileALiveNodeLinksIn)
{
    const Work w = newWork("作品");
    const uint32_t entry = insert(w.ledger + 1, K::LedgerEntity, "主人公");
    const uint32_t alias = insertLinked(w.graph, K::GraphAlias, entry);
    m_state->moveToTrash(alias);
    m_state->moveToTrash(entry);
    m_state->moveNode(alias, w.graph, 0); // the link node comes back out; the entry stays
    m_state->clearDirtyNodes();
    const auto before = m_state->snapshotNodes();
    const size_t calls = m_persistence.calls().size();

    try {
        m_state->emptyTrash();
        FAIL() << "emptied";
    } catch (const KolvaLinkAlivedError& e) {
        EXPECT_STREQ(e.what(), kLinkAlivedText);
    }
    EXPECT_EQ(m_persistence.calls().size(), calls);
    EXPECT_TRUE(m_state->isAlive(entry));
    EXPECT_EQ(m_state->snapshotNodes().size(), before.size());
    EXPECT_EQ(at(kTrash).m_children, std::vector<uint32_t>{entry});
    EXPECT_TRUE(m_state->dirtyNodes().empty());
}

// Emptying kills every node of the trashed subtrees (here alias, folder and its note) in one
// markNodesDeleted call. Dead slots keep their identifier but lose parent and link, and the entry
// left in the tree loses the alias from its link sources.
TEST_F(KolvaOutlineStateTrashTest, EmptyingDeletesForGoodAndUnlinksWhatStays)
{
    const Work w = newWork("作品");
    const uint32_t entry = insert(w.ledger + 1, K::LedgerEntity, "主人公");
    const uint32_t alias = insertLinked(w.graph, K::GraphAlias, entry);
    const uint32_t folder = insert(kGenericRoot, K::Generic, "束");
    const uint32_t note = insert(folder, K::Note, "メモ");
    // The folder is given a character count so the trash has metrics that emptying must clear.
    m_state->setNodeCharCount(folder, 50);
    m_state->moveToTrash(alias);
    m_state->moveToTrash(folder);
    m_state->clearDirtyNodes();
    const GUID aliasId = at(alias).m_nodeId;

    m_state->emptyTrash();
    for (const uint32_t gone : {alias, folder, note}) {
        EXPECT_FALSE(m_state->isAlive(gone));
        EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->getNode(gone); }), "node has been deleted.");
    }
    EXPECT_EQ(m_state->indexOf(aliasId), alias);
    EXPECT_TRUE(at(kTrash).m_children.empty());
    EXPECT_TRUE(at(entry).m_linkedFrom.empty());
    EXPECT_EQ(m_state->nodeMetrics(kTrash).descendantCount, 0u);
    // Afterwards only the trash itself is marked dirty.
    EXPECT_EQ(m_state->dirtyNodes(), std::vector<uint32_t>{kTrash});
    EXPECT_EQ(s_callCount(m_persistence, "markNodesDeleted"), 1u);
    {
        auto lock = access().lockShared();
        const auto& slot = access().nodes()[alias];
        EXPECT_EQ(slot.m_data.m_linkTo, kNoNodeIndex);
        EXPECT_EQ(slot.m_data.m_parent, kNoNodeIndex);
    }

    // An empty trash writes nothing.
    const size_t calls = m_persistence.calls().size();
    m_state->emptyTrash();
    EXPECT_EQ(m_persistence.calls().size(), calls);
}

// Purging a link node also kills its link target when that target hangs outside the tree, along
// with the target's children. A target still in the tree survives and only loses the purged
// source.
TEST_F(KolvaOutlineStateTrashTest, PurgeTakesDetachedLinkTargetsAlong)
{
    const Work w = newWork("作品");
    const uint32_t kept = insert(w.ledger + 1, K::LedgerEntity, "残る原本");
    const uint32_t keptAlias = insertLinked(w.graph, K::GraphAlias, kept);
    // A ledger entry (with a memo) that hangs outside the tree, and a link node to it.
    uint32_t detached = 0;
    uint32_t detachedMemo = 0;
    {
        // Raw primitives build an entry that is never linked under any tree node, with its memo as
        // its only child.
        auto lock = access().lockExclusive();
        detached = access().appendNode(
            KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, K::LedgerEntity, s_newGuid(), false, "迷子")));
        detachedMemo = access().appendNode(
            KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "メモ")));
        access().linkChild(detached, detachedMemo);
    }
    const uint32_t lostAlias = s_appendTestNode(*m_state, w.graph, K::GraphAlias, "迷子");
    s_linkTestNode(*m_state, lostAlias, detached);
    m_state->moveToTrash(lostAlias);
    m_state->moveToTrash(keptAlias);

    m_state->purge(lostAlias);
    EXPECT_FALSE(m_state->isAlive(lostAlias));
    EXPECT_FALSE(m_state->isAlive(detached));
    EXPECT_FALSE(m_state->isAlive(detachedMemo));
    EXPECT_EQ(at(kTrash).m_children, std::vector<uint32_t>{keptAlias});

    // A target still in the tree stays; only its link sources lose the purged node.
    m_state->purge(keptAlias);
    EXPECT_TRUE(m_state->isAlive(kept));
    EXPECT_TRUE(at(kept).m_linkedFrom.empty());
    EXPECT_TRUE(at(kTrash).m_children.empty());
}

// purge applies the same live-link rule as emptying and throws the same error, leaving the entry
// alive with its link source in place.
TEST_F(KolvaOutlineStateTrashTest, PurgeIsRefusedWhileALiveNodeLinksIn)
{
    const Work w = newWork("作品");
    const uint32_t entry = insert(w.ledger + 1, K::LedgerEntity, "主人公");
    const uint32_t alias = insertLinked(w.graph, K::GraphAlias, entry);
    m_state->moveToTrash(alias);
    m_state->moveToTrash(entry);
    m_state->moveNode(alias, w.graph, 0);
    try {
        m_state->purge(entry);
        FAIL() << "purged";
    } catch (const KolvaLinkAlivedError& e) {
        EXPECT_STREQ(e.what(), kLinkAlivedText);
    }
    EXPECT_TRUE(m_state->isAlive(entry));
    EXPECT_EQ(at(entry).m_linkedFrom, std::vector<uint32_t>{alias});
}

} // namespace
