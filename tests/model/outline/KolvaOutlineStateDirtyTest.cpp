/*
 * Tests how KolvaOutlineState keeps dirty marks and family roots. Marks are deduplicated and kept
 * in first-marking order. Inserts, and moves into or out of the trash, give each node a family
 * root and a revision root. recomputeFamilyRoots repairs damaged rows and stores only what
 * changed, and s_isAncestorOrSelf returns false on parent loops. The fixture logs every
 * persistence call, so tests compare the state's answers with both the node store and the recorded
 * family-root rows. Some tests write the node store directly under the test-access exclusive lock
 * to produce rows that no edit makes.
 */
#include "model/outline/KolvaOutlineState.h"

#include "model/outline/IKolvaOutlineMutationSink.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;
// Indices of fixed slots that the tests build on.
constexpr uint32_t kUniverseRoot = 3;
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
constexpr uint32_t kTrash = 8;

// Where a new works' and a new universe's fixed nodes stand, counted from the new node.
constexpr uint32_t kWorksDictionary = 1, kWorksDraft = 2, kWorksRevision = 3, kWorksBinder = 12, kWorksNotebook = 16;
// A universe's ledger root sits 4 slots after the universe itself.
constexpr uint32_t kUniverseLedgerRoot = 4;

class KolvaOutlineStateDirtyTest : public KolvaOutlineEditFixture<KolvaRecordingPersistence> {
protected:
    // These helpers read a node's family root, revision root and own identifier, so cases can
    // compare GUIDs by slot index.
    GUID familyOf(uint32_t index) const { return m_state->getNode(index).m_data.m_familyRootNodeId; }
    GUID revisionOf(uint32_t index) const { return m_state->getNode(index).m_data.m_revisionRootNodeId; }
    GUID idOf(uint32_t index) const { return m_state->getNode(index).m_data.m_nodeId; }
};

TEST_F(KolvaOutlineStateDirtyTest, MarksAreListedOnceInFirstMarkingOrderUntilCleared)
{
    const uint32_t a = insert(kGenericRoot, K::Generic, "a");
    // The insert marked its own rows.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{kGenericRoot, a}));
    m_state->clearDirtyNodes();
    m_state->markDirty(a);
    m_state->markDirty(3);
    // Marking a again changes nothing: a keeps its first place ahead of 3.
    m_state->markDirty(a);
    m_state->markDirty(a);
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{a, 3}));
    try {
        // nodeCount() is one past the last slot, so it is the smallest refused index. The throw
        // leaves the list as it was.
        m_state->markDirty(m_state->nodeCount());
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "dirty node index is out of range.");
    }
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{a, 3}));
    // Marks stay until a commit clears them (a rollback does not).
    m_state->clearDirtyNodes();
    EXPECT_TRUE(m_state->dirtyNodes().empty());
    m_state->markDirty(a);
    EXPECT_EQ(m_state->dirtyNodes(), std::vector<uint32_t>{a});
}

// The collector is driven through the sink interface. Each event kind goes to its own list,
// appended in call order with repeats kept.
TEST_F(KolvaOutlineStateDirtyTest, CollectorKeepsDuplicatesInCallOrder)
{
    KolvaOutlineMutationCollector collector;
    IKolvaOutlineMutationSink& sink = collector;
    sink.onNodeChanged(4);
    sink.onWritingMetricsRemoved(9);
    sink.onNodeChanged(2);
    sink.onNodeChanged(4);
    EXPECT_EQ(collector.m_changed, (std::vector<uint32_t>{4, 2, 4}));
    EXPECT_EQ(collector.m_metricsRemoved, std::vector<uint32_t>{9});
}

// Each case names a node, the slot that should head its family, and the slot of its revision root,
// or kNoNodeIndex when the node is in no revision.
TEST_F(KolvaOutlineStateDirtyTest, FamilyRule)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t universe = insert(kUniverseRoot, K::Universe, "世界");
    const uint32_t inWorkNotebook = insert(works + kWorksNotebook, K::Generic, "n");
    const uint32_t inGenericOutline = insert(kGenericRoot, K::Generic, "g");
    const uint32_t inRevision = insert(works + kWorksBinder, K::Generic, "b");
    const uint32_t inUniverseLedger = insert(universe + kUniverseLedgerRoot, K::LedgerCategory, "c");
    // No edit puts a works there; a vault written elsewhere may.
    const uint32_t worksInGeneric = s_appendTestNode(*m_state, inGenericOutline, K::Works, "w");
    const uint32_t revision = works + kWorksRevision, notebook = works + kWorksNotebook;
    const GUID none{};

    const struct {
        const char* what;
        uint32_t node;
        uint32_t family;
        uint32_t revision;  // kNoNodeIndex: none
    } cases[] = {
        {"works heads its family", works, works, kNoNodeIndex},
        {"works dictionary", works + kWorksDictionary, works, kNoNodeIndex},
        {"revision is its own revision root", revision, works, revision},
        {"inside a revision", inRevision, works, revision},
        {"work notebook heads a family", notebook, notebook, kNoNodeIndex},
        {"inside a work notebook", inWorkNotebook, notebook, kNoNodeIndex},
        {"inside the generic outline", inGenericOutline, kGenericRoot, kNoNodeIndex},
        {"works wherever it stands", worksInGeneric, worksInGeneric, kNoNodeIndex},
        {"universe heads its family", universe, universe, kNoNodeIndex},
        {"inside a universe", inUniverseLedger, universe, kNoNodeIndex},
        {"fixed containers", kWorksRoot, 0, kNoNodeIndex},
    };
    for (const auto& c : cases) {
        // A family is compared by the GUID of the slot that heads it; for kWorksRoot that slot is
        // 0.
        EXPECT_EQ(familyOf(c.node), idOf(c.family)) << c.what;
        // No revision means the null GUID.
        EXPECT_EQ(revisionOf(c.node), c.revision == kNoNodeIndex ? none : idOf(c.revision)) << c.what;
    }
}

// Moving a subtree into the trash gives every node in it the trash's family and no revision root.
// Moving it back out takes both roots from the new parent, here the binder inside the works'
// revision.
TEST_F(KolvaOutlineStateDirtyTest, TrashTakesTheRevisionRootAndMovingOutRestoresIt)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t binder = works + kWorksBinder;
    const uint32_t node = insert(binder, K::Generic, "b");
    const uint32_t child = insert(node, K::Generic, "c");
    // Only the edits below store family roots.
    const size_t before = m_persistence.familyRoots().size();
    // Returns the family-root rows stored after the first from rows, in store order.
    auto storedSince = [&](size_t from) {
        const auto all = m_persistence.familyRoots();
        return std::vector<KolvaNodeFamilyRoot>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };

    m_state->moveToTrash(node);
    for (const uint32_t i : {node, child}) {
        EXPECT_EQ(familyOf(i), KolvaFixedNodeId::Trash);
        EXPECT_TRUE(revisionOf(i).isNull());
    }
    // One row per subtree node, parent before child.
    EXPECT_EQ(storedSince(before), (std::vector<KolvaNodeFamilyRoot>{{idOf(node), KolvaFixedNodeId::Trash, GUID_NULL},
                                                                     {idOf(child), KolvaFixedNodeId::Trash, GUID_NULL}}));
    // Moving within the trash changes nothing and stores nothing.
    const size_t stores = s_callCount(m_persistence, "storeNodeFamilyRoots");
    // The node is already in the trash, so this only changes its position there.
    m_state->moveNode(node, kTrash, 0);
    EXPECT_EQ(s_callCount(m_persistence, "storeNodeFamilyRoots"), stores);
    EXPECT_EQ(m_persistence.familyRoots().size(), before + 2);

    // Out again: the pair comes from the new parent.
    m_state->moveNode(node, binder, 0);
    for (const uint32_t i : {node, child}) {
        EXPECT_EQ(familyOf(i), idOf(works));
        EXPECT_EQ(revisionOf(i), idOf(works + kWorksRevision));
    }
    // The rows from the move out follow the first two, again with the node before its child.
    EXPECT_EQ(storedSince(before + 2),
              (std::vector<KolvaNodeFamilyRoot>{{idOf(node), idOf(works), idOf(works + kWorksRevision)},
                                                {idOf(child), idOf(works), idOf(works + kWorksRevision)}}));
}

// Recompute stores only rows whose computed pair differs from memory, all in one begin, store,
// commit sequence. With persist false it updates memory alone.
TEST_F(KolvaOutlineStateDirtyTest, RecomputeStoresOnlyChangedAssignmentsInABulkOfItsOwn)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t revision = works + kWorksRevision, notebook = works + kWorksNotebook, draft = works + kWorksDraft;
    auto callsSince = [&](size_t from) {
        const auto all = m_persistence.calls();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    const size_t before = m_persistence.calls().size();
    const size_t rootsBefore = m_persistence.familyRoots().size();
    // Nothing to change: no bulk at all.
    m_state->recomputeFamilyRoots(true);
    EXPECT_TRUE(callsSince(before).empty());

    // Rows of an older vault without family roots (no edit leaves a node so).
    {
        const KolvaOutlineStateTestAccess access(*m_state);
        auto lock = access.lockExclusive();
        // The revision loses both roots and the notebook gets the root node as its family, so both
        // rows now break the family rule.
        access.nodes()[revision].m_data.m_familyRootNodeId = GUID_NULL;
        access.nodes()[revision].m_data.m_revisionRootNodeId = GUID_NULL;
        access.nodes()[notebook].m_data.m_familyRootNodeId = KolvaFixedNodeId::Root;
    }
    m_state->recomputeFamilyRoots(true);
    // One bulk with a single store call holds both repairs.
    EXPECT_EQ(callsSince(before), (std::vector<std::string>{"begin", "storeNodeFamilyRoots", "commit"}));
    const auto roots = m_persistence.familyRoots();
    // Rows are stored in slot order. The revision is its own revision root under the works; the
    // notebook is its own family with no revision.
    EXPECT_EQ(std::vector<KolvaNodeFamilyRoot>(roots.begin() + static_cast<std::ptrdiff_t>(rootsBefore), roots.end()),
              (std::vector<KolvaNodeFamilyRoot>{{idOf(revision), idOf(works), idOf(revision)},
                                                {idOf(notebook), idOf(notebook), GUID_NULL}}));
    // Every begin was matched by a commit, so no bulk is left open.
    EXPECT_EQ(m_persistence.depth(), 0u);

    // Without persist only memory changes.
    {
        const KolvaOutlineStateTestAccess access(*m_state);
        auto lock = access.lockExclusive();
        access.nodes()[draft].m_data.m_familyRootNodeId = GUID_NULL;
    }
    m_state->recomputeFamilyRoots(false);
    EXPECT_EQ(familyOf(draft), idOf(works));
    // Memory was repaired, but the log still holds only the three calls of the earlier bulk.
    EXPECT_EQ(callsSince(before).size(), 3u);
}

// The first node argument is the ancestor and the second the descendant. An invalid descendant,
// kNoNodeIndex or past the end, gives false.
TEST_F(KolvaOutlineStateDirtyTest, AncestorOrSelf)
{
    const uint32_t a = insert(kGenericRoot, K::Generic, "a");
    const uint32_t b = insert(a, K::Generic, "b");
    m_state->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        EXPECT_TRUE(s_isAncestorOrSelf(nodes, b, b));
        EXPECT_TRUE(s_isAncestorOrSelf(nodes, a, b));
        EXPECT_TRUE(s_isAncestorOrSelf(nodes, 0, b));
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, b, a));
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, a, kNoNodeIndex));
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, a, 5000));
        return 0;
    });
    // A parent loop (only a damaged vault has one) ends in false.
    const KolvaOutlineStateTestAccess access(*m_state);
    {
        auto lock = access.lockExclusive();
        // b is now its own parent, so the walk up from b never reaches a.
        access.nodes()[b].m_data.m_parent = b;
    }
    m_state->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, a, b));
        return 0;
    });
    {
        auto lock = access.lockExclusive();
        access.nodes()[b].m_data.m_parent = a;
        // a and b now point at each other, so the walk from b cycles between them without reaching
        // slot 0.
        access.nodes()[a].m_data.m_parent = b;
    }
    m_state->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, 0, b));
        return 0;
    });
}

} // namespace
