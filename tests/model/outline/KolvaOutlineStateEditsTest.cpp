/*
 * Tests the edits of KolvaOutlineState against a persistence that records its calls and can be
 * made to fail commits. Each edit runs in a persistence bulk: it begins, changes the node store,
 * marks dirty rows, adjusts the incremental metrics, and then commits. On a refusal or failure it
 * rolls back, leaving slots, links and marks as they were. The tests cover the 17-slot layout of a
 * new works, insert positions, links, rename and expansion, which parents accept children, moves
 * and their refusals, trash family roots, kind conversion, and metrics compared with a full
 * rebuild after every scripted step.
 */
#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaPlacementCases.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;
// Fixed slots: the works root, the generic outline and the trash.
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
constexpr uint32_t kTrash = 8;

// Builds an unattached record with a fresh GUID, of the User type unless another is given, for
// insertChild to place.
KolvaOutlineNodeData s_record(uint32_t kind, const std::string& name, uint32_t type = KolvaNodeType::User)
{
    return KolvaOutlineNodeData(type, kind, s_newGuid(), false, name);
}

// Tests set m_persistence.failCommits to make the following commits throw.
class KolvaOutlineStateEditsTest : public KolvaOutlineEditFixture<KolvaFailingPersistence> {};

// Inserting a works at the first free slot adds the works and its 16 fixed descendants in
// consecutive slots. Each slot is checked against the table in slot order.
TEST_F(KolvaOutlineStateEditsTest, NewWorksCostsSeventeenSlotsMarkedAndCommittedInOneBulk)
{
    const KolvaOutlineNodeData record = s_record(K::Works, "物語");
    const uint32_t works = m_state->insertChild(kWorksRoot, record, 0);
    // The 9 fixed slots come first, so the works lands at slot 9.
    ASSERT_EQ(works, 9u);
    ASSERT_EQ(m_state->nodeCount(), 9u + 17u);

    const struct {
        const char* name;
        uint32_t kind;
        uint32_t type;
        bool expanded;
    } expected[] = {
        {"物語", K::Works, KolvaNodeType::User, true},
        {"作品辞書", K::Dictionary, KolvaNodeType::System, false},
        {"草稿", K::Draft, KolvaNodeType::System, true},
        {"新しいリビジョン", K::Revision, KolvaNodeType::User, true},
        {"設定", K::Setting, KolvaNodeType::System, true},
        {"採用世界観", K::LinkedUniverseRoot, KolvaNodeType::System, true},
        {"台帳", K::LedgerRoot, KolvaNodeType::System, true},
        {"登場人物", K::LedgerCategory, KolvaNodeType::User, false},
        {"勢力／組織／国家／家門", K::LedgerCategory, KolvaNodeType::User, false},
        {"地名／地形", K::LedgerCategory, KolvaNodeType::User, false},
        {"関係図", K::GraphRoot, KolvaNodeType::System, false},
        {"原稿", K::ManuscriptsRoot, KolvaNodeType::System, false},
        {"バインダー", K::Binder, KolvaNodeType::System, false},
        {"AIメモ", K::VirtualAgentRoot, KolvaNodeType::System, false},
        {"AIメモ一覧", K::VirtualAgentMemoFolder, KolvaNodeType::System, false},
        {"公開原稿", K::Published, KolvaNodeType::System, false},
        {"雑記帳", K::GenericRoot, KolvaNodeType::System, false},
    };
    // Slots 3 through 14 of a new works form its revision's subtree, the revision included.
    const uint32_t revision = works + 3;
    for (uint32_t i = 0; i < 17; ++i) {
        const KolvaOutlineNodeData node = at(works + i);
        EXPECT_EQ(node.m_name, expected[i].name) << i;
        EXPECT_EQ(node.m_kind, expected[i].kind) << i;
        EXPECT_EQ(node.m_type, expected[i].type) << i;
        EXPECT_EQ(node.m_isExpand, expected[i].expanded ? 1 : 0) << i;
        // Every new node is found by its identifier and carries the works' family (the
        // notebook heads its own).
        EXPECT_EQ(m_state->indexOf(node.m_nodeId), works + i) << i;
        EXPECT_EQ(node.m_familyRootNodeId, i == 16 ? node.m_nodeId : record.m_nodeId) << i;
        const bool inRevision = i >= 3 && i <= 14;
        EXPECT_EQ(node.m_revisionRootNodeId, inRevision ? at(revision).m_nodeId : GUID_NULL) << i;
    }
    // Only the dictionary, draft, published and notebook slots hang directly under the works; the
    // others nest deeper.
    EXPECT_EQ(childrenOf(works), (std::vector<uint32_t>{works + 1, works + 2, works + 15, works + 16}));

    // The works root was opened through the session, in a bulk nested in the insert's.
    EXPECT_EQ(m_operator.expandCalls, std::vector<uint32_t>{kWorksRoot});
    EXPECT_EQ(at(kWorksRoot).m_isExpand, 1);
    // The inner begin and commit belong to the expansion's bulk, nested inside the insert's bulk.
    EXPECT_EQ(m_persistence.calls(), (std::vector<std::string>{"begin", "begin", "commit", "commit"}));

    // The parent is marked (by the expansion first), then every new slot in slot order.
    std::vector<uint32_t> dirty{kWorksRoot};
    for (uint32_t i = 0; i < 17; ++i)
        dirty.push_back(works + i);
    EXPECT_EQ(m_state->dirtyNodes(), dirty);
    // The works root gains all 17 new slots as descendants, while the works itself counts the
    // other 16.
    EXPECT_EQ(m_state->nodeMetrics(kWorksRoot).descendantCount, 17u);
    EXPECT_EQ(m_state->nodeMetrics(works).descendantCount, 16u);
}

// Positions run from 0 to the child count inclusive. Position n puts the new node before the
// current n-th child.
TEST_F(KolvaOutlineStateEditsTest, InsertPositions)
{
    const uint32_t a = insert(kGenericRoot, K::Generic, "a");
    const uint32_t b = insert(kGenericRoot, K::Generic, "b");
    const uint32_t first = m_state->insertChild(kGenericRoot, s_record(K::Note, "first"), 0);
    const uint32_t middle = m_state->insertChild(kGenericRoot, s_record(K::Note, "middle"), 2);
    const uint32_t last = m_state->insertChild(kGenericRoot, s_record(K::Note, "last"), 4);
    // Starting from a, b: position 0 gives first, a, b. Position 2 gives first, a, middle, b.
    // Position 4, equal to the count, appends.
    EXPECT_EQ(childrenOf(kGenericRoot), (std::vector<uint32_t>{first, a, middle, b, last}));

    const uint32_t before = m_state->nodeCount();
    const size_t callsBefore = m_persistence.calls().size();
    // 6 exceeds the child count of 5, and 500 is not a slot.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->insertChild(kGenericRoot, s_record(K::Note, "x"), 6); }),
              "insert position is out of range.");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->insertChild(500, s_record(K::Note, "x"), 0); }),
              "parent index is out of range.");
    EXPECT_EQ(m_state->nodeCount(), before);
    EXPECT_EQ(childrenOf(kGenericRoot).size(), 5u);
    // A refusal that needs no change begins no bulk, so it cannot doom the caller's.
    EXPECT_EQ(m_persistence.calls().size(), callsBefore);
}

// A universe is not an allowed child of the works root. The kind check runs inside a bulk, so the
// log shows begin then rollback.
TEST_F(KolvaOutlineStateEditsTest, RefusedInsertLeavesNoSlotAndRollsBack)
{
    const uint32_t before = m_state->nodeCount();
    const std::vector<uint32_t> children = childrenOf(kWorksRoot);
    const KolvaOutlineNodeData refused = s_record(K::Universe, "宇宙");
    EXPECT_EQ(s_editError<std::logic_error>([&] { m_state->insertChild(kWorksRoot, refused, 0); }), "invalid node kind!");
    EXPECT_EQ(m_state->nodeCount(), before);
    EXPECT_EQ(childrenOf(kWorksRoot), children);
    EXPECT_EQ(m_state->indexOf(refused.m_nodeId), kNoNodeIndex);
    EXPECT_EQ(m_persistence.calls(), (std::vector<std::string>{"begin", "rollback"}));
    EXPECT_EQ(m_persistence.depth(), 0u);
}

TEST_F(KolvaOutlineStateEditsTest, InsertWhoseCommitFailsLeavesNothingBehind)
{
    const uint32_t note = insert(kGenericRoot, K::Generic, "既存");
    m_state->clearDirtyNodes();
    const uint32_t before = m_state->nodeCount();
    const KolvaOutlineNodeData worksRootBefore = at(kWorksRoot);

    m_persistence.failCommits = true;
    const KolvaOutlineNodeData record = s_record(K::Works, "失敗");
    // failCommits is reset at once so the later checks and inserts commit normally.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->insertChild(kWorksRoot, record, 0); }), "commit failed");
    m_persistence.failCommits = false;

    EXPECT_EQ(m_state->nodeCount(), before);
    // The works root's child list and expansion flag are back to what they were before the insert,
    // undoing the nested expansion too.
    EXPECT_EQ(at(kWorksRoot).m_children, worksRootBefore.m_children);
    EXPECT_EQ(at(kWorksRoot).m_isExpand, worksRootBefore.m_isExpand);
    EXPECT_EQ(m_state->indexOf(record.m_nodeId), kNoNodeIndex);
    // No mark may name a slot that is gone: the next commit must still write.
    for (const uint32_t index : m_state->dirtyNodes())
        EXPECT_LT(index, before);
    // The failed commit still closed every bulk it opened.
    EXPECT_EQ(m_persistence.depth(), 0u);
    // The next insert reuses slot before, showing that the 17 slots were really released.
    EXPECT_EQ(insert(kGenericRoot, K::Note, "次"), before);
    EXPECT_TRUE(m_state->isAlive(note));
}

// Inserting a node with m_linkTo registers it in the target's m_linkedFrom list. The target is
// marked before the parent and the new node.
TEST_F(KolvaOutlineStateEditsTest, InsertedLinkIsEnteredInTheTargetsSources)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, kWorksRoot);
    const uint32_t entry = s_appendTestNode(*m_state, w.ledgerRoot, K::LedgerEntity, "主人公");
    KolvaOutlineNodeData alias = s_record(K::GraphAlias, "主人公");
    alias.m_linkTo = entry;
    m_state->clearDirtyNodes();
    const uint32_t index = m_state->insertChild(w.graphRoot, alias, 0);
    EXPECT_EQ(at(index).m_linkTo, entry);
    EXPECT_EQ(at(entry).m_linkedFrom, std::vector<uint32_t>{index});
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{entry, w.graphRoot, index}));

    // A missing target is refused and takes nothing along.
    const uint32_t before = m_state->nodeCount();
    alias = s_record(K::GraphAlias, "迷子");
    // 9999 names no slot, so the insert fails and keeps no slot.
    alias.m_linkTo = 9999;
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->insertChild(w.graphRoot, alias, 0); }),
              "リンク先ノードが見つかりません。");
    EXPECT_EQ(m_state->nodeCount(), before);
    EXPECT_EQ(childrenOf(w.graphRoot), std::vector<uint32_t>{index});
}

// rename and setExpanded each run in their own bulk. setExpanded returns whether the flag changed
// and writes nothing when it did not.
TEST_F(KolvaOutlineStateEditsTest, RenameAndExpand)
{
    const uint32_t node = insert(kGenericRoot, K::Generic, "旧名");
    m_state->clearDirtyNodes();
    const size_t calls = m_persistence.calls().size();

    m_state->rename(node, "新名");
    EXPECT_EQ(at(node).m_name, "新名");
    EXPECT_EQ(m_state->dirtyNodes(), std::vector<uint32_t>{node});
    // The trash refuses a rename, and its name stays as created.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->rename(kTrash, "x"); }), "このノードは名前を変更できません。");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->rename(999, "x"); }), "index is out of range.");
    EXPECT_EQ(at(kTrash).m_name, "ゴミ箱");

    // Returns false because the node is already collapsed.
    EXPECT_FALSE(m_state->setExpanded(node, false));
    EXPECT_TRUE(m_state->setExpanded(node, true));
    EXPECT_EQ(at(node).m_isExpand, 1);
    EXPECT_FALSE(m_state->setExpanded(node, true));
    // Two bulks: the rename and the one real change of the flag.
    EXPECT_EQ(m_persistence.calls().size(), calls + 4);
}

// canAddChild refuses the trash, anything inside it, the shared dictionary and the setting. It
// accepts user nodes outside the trash and the listed containers.
TEST_F(KolvaOutlineStateEditsTest, CanAddChild)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, kWorksRoot);
    const uint32_t generic = s_appendTestNode(*m_state, kGenericRoot, K::Generic, "g");
    const uint32_t trashed = s_appendTestNode(*m_state, kTrash, K::Generic, "t");
    const uint32_t trashedChild = s_appendTestNode(*m_state, trashed, K::Note, "n");
    const struct {
        const char* what;
        uint32_t index;
        bool expected;
    } cases[] = {
        {"user node", generic, true},
        {"user node in the trash", trashed, false},
        {"below a trashed node", trashedChild, false},
        {"the trash", kTrash, false},
        {"the generic outline", kGenericRoot, true},
        {"works root", kWorksRoot, true},
        {"shared dictionary", 2, false},
        {"manuscripts root", w.manuscriptsRoot, true},
        {"setting", w.setting, false},
        {"draft", w.draft, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_state->canAddChild(c.index), c.expected) << c.what;
    // Unlike the answers above, an invalid index throws instead of returning false.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->canAddChild(999); }), "node index is out of range.");
}

// Positions count the sibling list before the node leaves it, so moving a node one place down
// needs its index plus 2.
TEST_F(KolvaOutlineStateEditsTest, ReorderAmongSiblings)
{
    std::vector<uint32_t> nodes;
    for (const char* name : {"a", "b", "c", "d"})
        nodes.push_back(insert(kGenericRoot, K::Generic, name));
    m_state->clearDirtyNodes();
    const uint64_t revision = m_state->metricsRevision();
    const size_t calls = m_persistence.calls().size();

    // One place down: destination its parent, position its index + 2.
    m_state->moveNode(nodes[1], kGenericRoot, 3);
    // b sat at index 1, so position 3 lands it before d, giving a, c, b, d.
    EXPECT_EQ(childrenOf(kGenericRoot), (std::vector<uint32_t>{nodes[0], nodes[2], nodes[1], nodes[3]}));
    // To the end and to the front.
    m_state->moveNode(nodes[0], kGenericRoot, 4);
    // Position 4, equal to the count, put a last; position 0 then puts d first.
    m_state->moveNode(nodes[3], kGenericRoot, 0);
    EXPECT_EQ(childrenOf(kGenericRoot), (std::vector<uint32_t>{nodes[3], nodes[2], nodes[1], nodes[0]}));
    // A plain reorder changes no metrics and no family; it writes only the parent's row.
    EXPECT_EQ(m_state->metricsRevision(), revision);
    EXPECT_EQ(m_state->dirtyNodes(), std::vector<uint32_t>{kGenericRoot});
    // Three moves, each one begin and commit pair.
    EXPECT_EQ(m_persistence.calls().size(), calls + 6);
}

// Each case's canMove answer is checked, and each refused case with a valid node must also make
// moveNode throw.
TEST_F(KolvaOutlineStateEditsTest, MoveRefusals)
{
    const uint32_t parent = insert(kGenericRoot, K::Generic, "親");
    const uint32_t child = insert(parent, K::Generic, "子");
    const uint32_t grandchild = insert(child, K::Generic, "孫");
    // Two contests under slot 6 each have an entries folder. The first folder's two entries both
    // link to one published revision.
    const uint32_t kobo = s_appendTestNode(*m_state, 6, K::Kobo, "公募");
    const uint32_t entries = s_appendTestNode(*m_state, kobo, K::KoboEntriesFolder, "応募", KolvaNodeType::System);
    const uint32_t otherKobo = s_appendTestNode(*m_state, 6, K::Kobo, "別の公募");
    const uint32_t otherEntries = s_appendTestNode(*m_state, otherKobo, K::KoboEntriesFolder, "応募", KolvaNodeType::System);
    const uint32_t published = s_appendTestNode(*m_state, kGenericRoot, K::PublishedRevision, "公開");
    const uint32_t entry1 = s_appendTestNode(*m_state, entries, K::KoboEntry, "e1", KolvaNodeType::System);
    const uint32_t entry2 = s_appendTestNode(*m_state, entries, K::KoboEntry, "e2", KolvaNodeType::System);
    s_linkTestNode(*m_state, entry1, published);
    s_linkTestNode(*m_state, entry2, published);

    // The generic root holds parent and published, so position 2 is the end and 3 is past it.
    const KolvaPlacementCase cases[] = {
        {"into itself", parent, parent, 0, false},
        {"into its child", parent, child, 0, false},
        {"into its grandchild", parent, grandchild, 0, false},
        {"a fixed node", kTrash, kGenericRoot, 0, false},
        {"position past the end", grandchild, kGenericRoot, 3, false},
        {"to the end", grandchild, kGenericRoot, 2, true},
        {"refused by the destination", parent, kWorksRoot, 0, false},
        {"contest entry reordered", entry2, entries, 0, true},
        {"contest entry to another contest", entry2, otherEntries, 0, false},
        {"bad index", 999, kGenericRoot, 0, false},
    };
    for (const KolvaPlacementCase& c : cases) {
        EXPECT_EQ(m_state->canMove(c.node, c.dest, c.position, true), c.expected) << c.what;
        // The 999 case is not tried with moveNode because its node index is invalid.
        if (!c.expected && c.node < m_state->nodeCount()) {
            EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveNode(c.node, c.dest, c.position); }),
                      "can not move.")
                << c.what;
        }
    }
    // No refused move changed parent's place.
    EXPECT_EQ(at(parent).m_parent, kGenericRoot);
    m_state->moveNode(entry2, entries, 0);
    EXPECT_EQ(childrenOf(entries), (std::vector<uint32_t>{entry2, entry1}));
}

// Moving a folder with a manuscript into the trash gives both nodes the trash family and no
// revision. Their kinds are kept, and the manuscript's writing metrics are dropped.
TEST_F(KolvaOutlineStateEditsTest, MoveIntoTheTrashTakesTheTrashFamilyAndOutAgain)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t revision = works + 3;
    // Offset 11 of a new works is its manuscripts root, and offset 3 is its revision.
    const uint32_t manuscripts = works + 11;
    const uint32_t folder = insert(manuscripts, K::ManuscriptsFolder, "章");
    const uint32_t manuscript = insert(folder, K::Manuscript, "話");
    m_state->clearDirtyNodes();

    m_state->moveNode(folder, kTrash, 0);
    for (const uint32_t node : {folder, manuscript}) {
        EXPECT_EQ(at(node).m_familyRootNodeId, KolvaFixedNodeId::Trash);
        EXPECT_EQ(at(node).m_revisionRootNodeId, GUID_NULL);
    }
    const auto roots = m_persistence.familyRoots();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].nodeId, at(folder).m_nodeId);
    EXPECT_EQ(roots[1].familyRootNodeId, KolvaFixedNodeId::Trash);
    // The trash keeps kinds; its attach reports the manuscript, whose metrics are deleted.
    EXPECT_EQ(at(manuscript).m_kind, K::Manuscript);
    EXPECT_EQ(s_callCount(m_persistence, "deleteWritingMetricsBatch"), 1u);
    // Only the old and new parents are marked, not the moved nodes.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{manuscripts, kTrash}));

    // Out of the trash again, into another work's manuscripts: the new place's roots.
    const uint32_t other = insert(kWorksRoot, K::Works, "別作品");
    m_state->moveNode(folder, other + 11, 0);
    EXPECT_EQ(at(manuscript).m_familyRootNodeId, at(other).m_nodeId);
    EXPECT_EQ(at(manuscript).m_revisionRootNodeId, at(other + 3).m_nodeId);
    // The revision root is now the new work's, not the one the node held before the trash.
    EXPECT_NE(at(manuscript).m_revisionRootNodeId, at(revision).m_nodeId);
}

// Moving a manuscript out of the manuscripts root converts it to Generic. Its 120 moves from the
// works' figures to the generic root's.
TEST_F(KolvaOutlineStateEditsTest, MoveConvertsForTheNewAreaAndUpdatesMetrics)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t manuscripts = works + 11;
    const uint32_t manuscript = insert(manuscripts, K::Manuscript, "話");
    // The 120 stored on the manuscript shows in the works' subtree count, and the manuscript in
    // its manuscript count.
    m_state->setNodeCharCount(manuscript, 120);
    EXPECT_EQ(m_state->nodeMetrics(works).subtreeCharCount, 120u);
    EXPECT_EQ(m_state->nodeMetrics(works).manuscriptCount, 1u);
    m_state->clearDirtyNodes();
    const uint64_t revision = m_state->metricsRevision();

    m_state->moveNode(manuscript, kGenericRoot, 0);
    EXPECT_EQ(at(manuscript).m_kind, K::Generic);
    EXPECT_EQ(m_state->nodeMetrics(works).subtreeCharCount, 0u);
    EXPECT_EQ(m_state->nodeMetrics(works).manuscriptCount, 0u);
    EXPECT_EQ(m_state->nodeMetrics(kGenericRoot).subtreeCharCount, 120u);
    // One move bumps metricsRevision exactly once.
    EXPECT_EQ(m_state->metricsRevision(), revision + 1);
    // The node itself is marked here, where its kind changed, after both parents.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{manuscripts, kGenericRoot, manuscript}));
    EXPECT_EQ(s_callCount(m_persistence, "deleteWritingMetricsBatch"), 1u);
    // The incremental figures equal what a full build gives.
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
}

// Each edit moves the figures on its path by what it changed; after every step of a mixed
// script they must equal what a full build gives from the same own counts.
TEST_F(KolvaOutlineStateEditsTest, FiguresAfterEveryEditEqualAFullBuild)
{
    // FailedInsert turns commit failure on around one insertChild and checks that the parent's
    // children did not change.
    enum class Op { Append, InsertFirst, FailedInsert, Store, Move, Trash, Purge };
    // A node is named by the step that made it (0, 1, ...) or by one of these.
    constexpr int kGeneric = -1;
    constexpr int kWorks = -2;
    constexpr int kTrashed = -3;
    // The manuscripts root of the work made by step n.
    auto manuscriptsOf = [](int n) { return 1000 + n; };
    struct Step {
        Op op;
        int node;           // Append, InsertFirst, FailedInsert: the parent
        int target = 0;     // Move: the new parent
        uint64_t value = 0; // Append, InsertFirst: the kind; Store: the count; Move: the position
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // All three scripts run on the same state one after another, so later scripts meet the earlier
    // ones' nodes. For example, in the first script step 8 inserts at the front of the generic
    // outline, step 9 stores 11 on that node, and step 12 moves it to position 2.
    const Case cases[] = {
        {"siblings under one parent, stores up, down and unchanged",
         {{Op::Append, kGeneric, 0, K::Generic}, {Op::Append, kGeneric, 0, K::Generic}, {Op::Store, 0, 0, 40},
          {Op::Append, kGeneric, 0, K::Note}, {Op::Store, 3, 0, 9}, {Op::Store, 1, 0, 7}, {Op::Store, 0, 0, 3},
          {Op::Store, 0, 0, 3}, {Op::InsertFirst, kGeneric, 0, K::Generic}, {Op::Store, 8, 0, 11},
          {Op::FailedInsert, kGeneric, 0, K::Generic}, {Op::Store, 1, 0, 0}, {Op::Move, 8, kGeneric, 2}, {Op::Move, 8, kTrashed, 0}}},
        {"a chain moved, trashed and purged",
         {{Op::Append, kGeneric, 0, K::Generic}, {Op::Append, 0, 0, K::Generic}, {Op::Append, 1, 0, K::Generic},
          {Op::Append, 2, 0, K::Note}, {Op::Store, 2, 0, 100}, {Op::Store, 1, 0, 10}, {Op::Append, 1, 0, K::Generic},
          {Op::Store, 6, 0, 5}, {Op::Move, 1, kGeneric, 0}, {Op::Store, 2, 0, 60}, {Op::Move, 2, 0, 0},
          {Op::Trash, 1}, {Op::Store, 6, 0, 8}, {Op::Purge, 1}, {Op::Store, 6, 0, 9}, {Op::Store, 0, 0, 1}}},
        {"manuscripts in a work, converted on the way out and trashed",
         {{Op::Append, kWorks, 0, K::Works}, {Op::Append, manuscriptsOf(0), 0, K::ManuscriptsFolder},
          {Op::Append, 1, 0, K::Manuscript}, {Op::Append, 1, 0, K::Manuscript},
          {Op::Append, manuscriptsOf(0), 0, K::Manuscript}, {Op::Store, 2, 0, 120}, {Op::Store, 3, 0, 30},
          {Op::Store, 4, 0, 7}, {Op::FailedInsert, 1, 0, K::Manuscript}, {Op::Move, 3, kGeneric, 0},
          {Op::Store, 3, 0, 31}, {Op::Move, 3, 1, 0}, {Op::InsertFirst, 1, 0, K::ManuscriptsFolder},
          {Op::Append, 12, 0, K::Manuscript}, {Op::Store, 13, 0, 2}, {Op::Move, 4, 12, 1}, {Op::Trash, 1},
          {Op::Store, 2, 0, 121}, {Op::Move, 1, manuscriptsOf(0), 0}, {Op::Trash, 12}, {Op::Store, 13, 0, 4}, {Op::Purge, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds one entry per step, with kNoNodeIndex for steps that make no node, so a step's
        // position in the script is the name later steps use.
        std::vector<uint32_t> made;
        auto resolve = [&](int node) -> uint32_t {
            if (node == kGeneric)
                return kGenericRoot;
            if (node == kWorks)
                return kWorksRoot;
            if (node == kTrashed)
                return kTrash;
            // Decodes the manuscriptsOf encoding.
            if (node >= 1000)
                return made.at(static_cast<size_t>(node - 1000)) + 11;
            // made.at throws on a name that no earlier step made.
            return made.at(static_cast<size_t>(node));
        };
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            const uint32_t node = resolve(step.node);
            uint32_t result = kNoNodeIndex;
            switch (step.op) {
            case Op::Append:
                // The fixture's insert places the node after the existing children.
                result = insert(node, static_cast<uint32_t>(step.value), "n");
                break;
            case Op::InsertFirst:
                result = m_state->insertChild(node, s_record(static_cast<uint32_t>(step.value), "n"), 0);
                break;
            case Op::FailedInsert: {
                const std::vector<uint32_t> children = childrenOf(node);
                m_persistence.failCommits = true;
                EXPECT_THROW(m_state->insertChild(node, s_record(static_cast<uint32_t>(step.value), "n"), 0),
                             std::runtime_error);
                m_persistence.failCommits = false;
                EXPECT_EQ(childrenOf(node), children);
                break;
            }
            case Op::Store:
                // Store sets the node's own count; the incremental figures must follow from it.
                m_state->setNodeCharCount(node, step.value);
                break;
            case Op::Move:
                m_state->moveNode(node, resolve(step.target), static_cast<uint32_t>(step.value));
                break;
            case Op::Trash:
                m_state->moveToTrash(node);
                break;
            case Op::Purge:
                m_state->purge(node);
                break;
            }
            made.push_back(result);
            // ASSERT stops the case at the first step whose incremental figures differ from a full
            // rebuild.
            ASSERT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
        }
    }
    // The scripts reached what they are about: figures that moved and a node that went.
    EXPECT_GT(m_state->nodeMetrics(kGenericRoot).subtreeCharCount, 0u);
    EXPECT_GT(m_state->nodeMetrics(kWorksRoot).manuscriptCount, 0u);
}

// A subtree that would change kind on a move is refused while a node in it takes part in a link. A
// ledger entry linked from the graph may move only within its ledger.
TEST_F(KolvaOutlineStateEditsTest, LinkedSubtreeIsNotConvertedAndNothingMoves)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    // Offsets within a new works: 6 is the ledger root, 10 the graph root and 12 the binder.
    const uint32_t ledger = works + 6;
    const uint32_t graph = works + 10;
    const uint32_t binder = works + 12;
    const uint32_t entry = insert(ledger, K::LedgerEntity, "主人公");
    KolvaOutlineNodeData alias = s_record(K::GraphAlias, "主人公");
    alias.m_linkTo = entry;
    const uint32_t aliasIndex = m_state->insertChild(graph, alias, 0);
    const uint32_t generic = insert(binder, K::Generic, "メモ束");
    const uint32_t inner = insert(generic, K::Generic, "下書き");
    const uint32_t plain = insert(binder, K::Generic, "素材");
    s_linkTestNode(*m_state, inner, plain);
    const std::vector<uint32_t> binderChildren = childrenOf(binder);
    const size_t calls = m_persistence.calls().size();

    // Into the manuscripts the subtree would change kind, but it links: refused.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveNode(generic, works + 11, 0); }),
              "リンクを持つサブツリーは変換できません。");
    EXPECT_EQ(childrenOf(binder), binderChildren);
    EXPECT_EQ(at(generic).m_parent, binder);
    EXPECT_EQ(at(generic).m_kind, K::Generic);
    EXPECT_TRUE(childrenOf(works + 11).empty());
    // The refusal happens inside a bulk, which is rolled back.
    EXPECT_EQ(m_persistence.calls().size(), calls + 2); // begin, rollback
    EXPECT_EQ(m_persistence.depth(), 0u);

    // An entry linked from the graph may move inside its ledger but not leave it.
    const uint32_t category = childrenOf(ledger)[0];
    EXPECT_TRUE(m_state->canMove(entry, category, 0, true));
    m_state->moveNode(entry, category, 0);
    EXPECT_FALSE(m_state->canMove(entry, binder, 0, true));
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveNode(entry, kGenericRoot, 0); }),
              "「主人公」は「主人公」にリンクされています。リンクを解除してから削除してください。");
    EXPECT_EQ(at(entry).m_parent, category);
    // The alias still points at the entry after the refused move.
    EXPECT_EQ(at(aliasIndex).m_linkTo, entry);
}

// Converting a manuscripts folder to a manuscript turns its manuscript children into notes and
// drops their writing metrics in one batch.
TEST_F(KolvaOutlineStateEditsTest, ConvertKindMarksWhatChangedAndDropsWritingMetrics)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t manuscripts = works + 11;
    const uint32_t folder = insert(manuscripts, K::ManuscriptsFolder, "章");
    const uint32_t first = insert(folder, K::Manuscript, "一");
    const uint32_t second = insert(folder, K::Manuscript, "二");
    m_state->setNodeCharCount(first, 10);
    m_state->setNodeCharCount(second, 20);
    // A manuscripts folder may become a manuscript or a note.
    EXPECT_EQ(m_state->conversionTargetKinds(folder), (std::vector<uint32_t>{K::Manuscript, K::Note}));
    m_state->clearDirtyNodes();
    const uint64_t revision = m_state->metricsRevision();

    m_state->convertKind(folder, K::Manuscript);
    EXPECT_EQ(at(folder).m_kind, K::Manuscript);
    EXPECT_EQ(at(first).m_kind, K::Note);
    EXPECT_EQ(at(second).m_kind, K::Note);
    // The folder is marked first, then its children from the last to the first.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{folder, second, first}));
    // The 10 and 20 stored on the former manuscripts no longer count, and the folder is now the
    // one manuscript.
    EXPECT_EQ(m_state->nodeMetrics(manuscripts).subtreeCharCount, 0u);
    EXPECT_EQ(m_state->nodeMetrics(manuscripts).manuscriptCount, 1u);
    EXPECT_EQ(m_state->metricsRevision(), revision + 1);
    EXPECT_EQ(s_callCount(m_persistence, "deleteWritingMetricsBatch"), 1u);
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());

    // The generic root cannot be converted to a note.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->convertKind(kGenericRoot, K::Note); }),
              "このノードはメモに変換できません。");
    // An invalid index reports the parent-index message.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->convertKind(999, K::Note); }),
              "parent index is out of range.");
    // The manuscripts root accepts folders, manuscripts and notes as children.
    EXPECT_EQ(m_state->allowedChildKinds(manuscripts),
              (std::vector<uint32_t>{K::ManuscriptsFolder, K::Manuscript, K::Note}));
}

} // namespace
