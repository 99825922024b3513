#include "model/outline/KolvaOutlineState.h"

#include "model/outline/IKolvaOutlineMutationSink.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaRecordingPersistence.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaOutlineStateDirtyTest : public testing::Test {
protected:
    GUID familyOf(uint32_t index) const { return m_state->getNode(index).m_data.m_familyRootNodeId; }
    GUID revisionOf(uint32_t index) const { return m_state->getNode(index).m_data.m_revisionRootNodeId; }
    GUID idOf(uint32_t index) const { return m_state->getNode(index).m_data.m_nodeId; }

    KolvaRecordingPersistence m_persistence;
    std::unique_ptr<KolvaOutlineState> m_state = KolvaOutlineState::create(nullptr, &m_persistence, nullptr);
};

TEST_F(KolvaOutlineStateDirtyTest, MarksAreListedOnceInFirstMarkingOrderUntilCleared)
{
    const uint32_t a = s_appendTestNode(*m_state, 7, K::Generic, "a");
    m_state->markDirty(a);
    m_state->markDirty(3);
    m_state->markDirty(a);
    m_state->markDirty(a);
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{a, 3}));
    try {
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

TEST_F(KolvaOutlineStateDirtyTest, FamilyRule)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    const KolvaTestUniverse u = s_appendTestUniverse(*m_state, 3);
    const uint32_t inWorkNotebook = s_appendTestNode(*m_state, w.notebook, K::Generic, "n");
    const uint32_t inGenericOutline = s_appendTestNode(*m_state, 7, K::Generic, "g");
    const uint32_t inRevision = s_appendTestNode(*m_state, w.binder, K::Generic, "b");
    const uint32_t worksInGeneric = s_appendTestNode(*m_state, inGenericOutline, K::Works, "w");
    const uint32_t inUniverseLedger = s_appendTestNode(*m_state, u.ledgerRoot, K::LedgerCategory, "c");
    const GUID none{};

    const struct {
        const char* what;
        uint32_t node;
        uint32_t family;
        uint32_t revision;  // kNoNodeIndex: none
    } cases[] = {
        {"works heads its family", w.works, w.works, kNoNodeIndex},
        {"works dictionary", w.dictionary, w.works, kNoNodeIndex},
        {"revision is its own revision root", w.revision, w.works, w.revision},
        {"inside a revision", inRevision, w.works, w.revision},
        {"work notebook heads a family", w.notebook, w.notebook, kNoNodeIndex},
        {"inside a work notebook", inWorkNotebook, w.notebook, kNoNodeIndex},
        {"inside the generic outline", inGenericOutline, 7, kNoNodeIndex},
        {"works wherever it stands", worksInGeneric, worksInGeneric, kNoNodeIndex},
        {"universe heads its family", u.universe, u.universe, kNoNodeIndex},
        {"inside a universe", inUniverseLedger, u.universe, kNoNodeIndex},
        {"fixed containers", 4, 0, kNoNodeIndex},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(familyOf(c.node), idOf(c.family)) << c.what;
        EXPECT_EQ(revisionOf(c.node), c.revision == kNoNodeIndex ? none : idOf(c.revision)) << c.what;
    }
}

TEST_F(KolvaOutlineStateDirtyTest, TrashTakesTheRevisionRootAndMovingOutRestoresIt)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    const uint32_t node = s_appendTestNode(*m_state, w.binder, K::Generic, "b");
    const uint32_t child = s_appendTestNode(*m_state, node, K::Generic, "c");
    std::vector<KolvaNodeFamilyRoot> changed;
    {
        auto lock = m_state->lockExclusive();
        m_state->_linkChild(8, node);
        m_state->_assignTrashFamilyRoots(node, GUID_NULL, &changed);
    }
    for (const uint32_t i : {node, child}) {
        EXPECT_EQ(familyOf(i), KolvaFixedNodeId::Trash);
        EXPECT_TRUE(revisionOf(i).isNull());
    }
    EXPECT_EQ(changed, (std::vector<KolvaNodeFamilyRoot>{{idOf(node), KolvaFixedNodeId::Trash, GUID_NULL},
                                                         {idOf(child), KolvaFixedNodeId::Trash, GUID_NULL}}));
    // Assigning again changes nothing and reports nothing.
    changed.clear();
    {
        auto lock = m_state->lockExclusive();
        m_state->_assignTrashFamilyRoots(node, GUID_NULL, &changed);
    }
    EXPECT_TRUE(changed.empty());

    // Out again: the pair comes from the new parent.
    {
        auto lock = m_state->lockExclusive();
        m_state->_linkChild(w.binder, node);
        const auto& parent = m_state->_nodes()[w.binder].m_data;
        m_state->_assignFamilyRoots(node, parent.m_familyRootNodeId, parent.m_revisionRootNodeId, &changed);
    }
    for (const uint32_t i : {node, child}) {
        EXPECT_EQ(familyOf(i), idOf(w.works));
        EXPECT_EQ(revisionOf(i), idOf(w.revision));
    }
    EXPECT_EQ(changed.size(), 2u);
}

TEST_F(KolvaOutlineStateDirtyTest, RecomputeStoresOnlyChangedAssignmentsInABulkOfItsOwn)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    // Nothing to change: no bulk at all.
    m_state->recomputeFamilyRoots(true);
    EXPECT_TRUE(m_persistence.calls().empty());

    // Rows of an older vault without family roots.
    {
        auto lock = m_state->lockExclusive();
        m_state->_nodes()[w.revision].m_data.m_familyRootNodeId = GUID_NULL;
        m_state->_nodes()[w.revision].m_data.m_revisionRootNodeId = GUID_NULL;
        m_state->_nodes()[w.notebook].m_data.m_familyRootNodeId = KolvaFixedNodeId::Root;
    }
    m_state->recomputeFamilyRoots(true);
    EXPECT_EQ(m_persistence.calls(), (std::vector<std::string>{"begin", "storeNodeFamilyRoots", "commit"}));
    EXPECT_EQ(m_persistence.familyRoots(),
              (std::vector<KolvaNodeFamilyRoot>{{idOf(w.revision), idOf(w.works), idOf(w.revision)},
                                                {idOf(w.notebook), idOf(w.notebook), GUID_NULL}}));
    EXPECT_EQ(m_persistence.depth(), 0u);

    // Without persist only memory changes.
    {
        auto lock = m_state->lockExclusive();
        m_state->_nodes()[w.draft].m_data.m_familyRootNodeId = GUID_NULL;
    }
    m_state->recomputeFamilyRoots(false);
    EXPECT_EQ(familyOf(w.draft), idOf(w.works));
    EXPECT_EQ(m_persistence.calls().size(), 3u);
}

TEST_F(KolvaOutlineStateDirtyTest, AncestorOrSelf)
{
    const uint32_t a = s_appendTestNode(*m_state, 7, K::Generic, "a");
    const uint32_t b = s_appendTestNode(*m_state, a, K::Generic, "b");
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
    {
        auto lock = m_state->lockExclusive();
        m_state->_nodes()[b].m_data.m_parent = b;
    }
    m_state->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, a, b));
        return 0;
    });
    {
        auto lock = m_state->lockExclusive();
        m_state->_nodes()[b].m_data.m_parent = a;
        m_state->_nodes()[a].m_data.m_parent = b;
    }
    m_state->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        EXPECT_FALSE(s_isAncestorOrSelf(nodes, 0, b));
        return 0;
    });
}

} // namespace
