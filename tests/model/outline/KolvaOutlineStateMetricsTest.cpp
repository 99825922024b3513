// Node metrics: the kind rules, the incremental updates along the changed path against a
// full build, the revision, and readers on one thread while another edits.
#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using K = KolvaNodeKind::Value;

constexpr uint32_t kNovelRoot = 1;
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;

class KolvaOutlineStateMetricsTest : public KolvaOutlineStateFixture {
protected:
    void SetUp() override
    {
        // Records for every slot of the initial tree (the root's stays zero).
        m_state->recomputeMetricsFrom(1, 0);
    }

    // Inserts as an edit does: append and attach, then the new slots and the ancestors.
    uint32_t insert(uint32_t parent, uint32_t kind)
    {
        const uint32_t first = m_state->nodeCount();
        const uint32_t index = s_appendTestNode(*m_state, parent, kind, "n");
        m_state->recomputeMetricsFrom(first, parent);
        return index;
    }
};

TEST_F(KolvaOutlineStateMetricsTest, KindsDecideWhatIsCountedAndAggregated)
{
    const KolvaTestWork work = s_appendTestWork(*m_state, kWorksRoot);
    m_state->recomputeMetricsFrom(9, kWorksRoot);
    const uint32_t folder = insert(work.manuscriptsRoot, K::ManuscriptsFolder);
    const uint32_t manuscript = insert(folder, K::Manuscript);
    const uint32_t note = insert(work.revision, K::Note);

    m_state->setNodeCharCount(note, 100);
    EXPECT_EQ(m_state->nodeMetrics(note), (KolvaNodeMetrics{100, 0, 0, 0}));
    EXPECT_EQ(m_state->nodeMetrics(work.revision).subtreeCharCount, 0u);

    m_state->setNodeCharCount(manuscript, 100);
    // Every aggregating kind on the way up carries the manuscript's count and one manuscript.
    for (const uint32_t index : {folder, work.manuscriptsRoot, work.revision, work.draft, work.works, kWorksRoot, kNovelRoot}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(m_state->nodeMetrics(index).subtreeCharCount, 100u);
        EXPECT_EQ(m_state->nodeMetrics(index).manuscriptCount, 1u);
    }
    EXPECT_EQ(m_state->nodeMetrics(manuscript), (KolvaNodeMetrics{100, 100, 0, 0}));
    EXPECT_EQ(m_state->nodeMetrics(folder).descendantCount, 1u);
    // A container with an own count adds it to its subtree count.
    m_state->setNodeCharCount(work.manuscriptsRoot, 5);
    EXPECT_EQ(m_state->nodeMetrics(work.manuscriptsRoot).subtreeCharCount, 105u);
    EXPECT_EQ(m_state->nodeMetrics(kWorksRoot).subtreeCharCount, 105u);
    // A setting aggregates but keeps no own count; a ledger does neither.
    m_state->setNodeCharCount(work.setting, 7);
    EXPECT_EQ(m_state->nodeMetrics(work.setting).subtreeCharCount, 0u);
    EXPECT_EQ(m_state->nodeMetrics(work.revision).subtreeCharCount, 105u);
    // The descendants of the work: its fixed structure plus the three inserted nodes.
    EXPECT_EQ(m_state->nodeMetrics(work.works).descendantCount, 11u + 3u);
    // The invisible root is never recomputed.
    EXPECT_EQ(m_state->nodeMetrics(0), KolvaNodeMetrics{});
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
}

TEST_F(KolvaOutlineStateMetricsTest, RevisionAdvancesOncePerRealChange)
{
    const uint32_t generic = insert(kGenericRoot, K::Generic);
    const uint64_t start = m_state->metricsRevision();
    m_state->setNodeCharCount(generic, 12);
    EXPECT_EQ(m_state->metricsRevision(), start + 1);
    m_state->setNodeCharCount(generic, 12);
    EXPECT_EQ(m_state->metricsRevision(), start + 1);
    m_state->setNodeCharCount(0, 99);
    EXPECT_EQ(m_state->metricsRevision(), start + 1);
    EXPECT_EQ(m_state->nodeMetrics(0), KolvaNodeMetrics{});
    EXPECT_EQ(m_state->nodeMetrics(kGenericRoot).subtreeCharCount, 12u);
}

TEST_F(KolvaOutlineStateMetricsTest, IndexFaults)
{
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->nodeMetrics(9); }), "node index is out of range.");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->setNodeCharCount(9, 1); }), "node index is out of range.");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->recomputeNodeMetrics(kNoNodeIndex); }),
              "node index is out of range.");
    // A slot appended without its record yet.
    const uint32_t bare = s_appendTestNode(*m_state, kGenericRoot, K::Generic, "bare");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->nodeMetrics(bare); }), "metrics index is out of range.");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->recomputeNodeMetrics(kGenericRoot); }),
              "metrics index is out of range.");
    // Setting a count gives every slot its record.
    m_state->setNodeCharCount(bare, 3);
    EXPECT_EQ(m_state->nodeMetrics(kGenericRoot), (KolvaNodeMetrics{0, 3, 1, 0}));
}

// The acceptance run: 1,000 random count changes, inserts and moves, each followed by the
// updates the edit makes, leave exactly the figures of a full build.
TEST_F(KolvaOutlineStateMetricsTest, IncrementalUpdatesEqualAFullBuild)
{
    std::mt19937 rng(20260101);
    const uint32_t kinds[] = {K::Works, K::Draft, K::Revision, K::Setting, K::ManuscriptsRoot, K::Manuscript,
                              K::ManuscriptsFolder, K::Binder, K::Generic, K::GenericRoot, K::Note,
                              K::Dictionary, K::LedgerEntity, K::WorksRoot};
    std::vector<uint32_t> movable;
    auto pick = [&](const std::vector<uint32_t>& from) { return from[rng() % from.size()]; };
    const std::vector<uint32_t> anchors{kNovelRoot, kWorksRoot, kGenericRoot, 8};
    for (int step = 0; step < 1000; ++step) {
        const unsigned op = rng() % 3;
        if (op == 0 || movable.size() < 2) {
            const uint32_t parent = movable.empty() || rng() % 4 == 0 ? pick(anchors) : pick(movable);
            movable.push_back(insert(parent, kinds[rng() % std::size(kinds)]));
        } else if (op == 1) {
            m_state->setNodeCharCount(pick(movable), rng() % 5000);
        } else {
            const uint32_t node = pick(movable);
            const uint32_t target = rng() % 4 == 0 ? pick(anchors) : pick(movable);
            if (target == node || m_state->isDescendantOf(target, node))
                continue;
            const uint32_t oldParent = m_state->getNode(node).m_data.m_parent;
            {
                auto lock = access().lockExclusive();
                access().linkChild(target, node);
            }
            m_state->recomputeAncestorMetrics(oldParent);
            m_state->recomputeAncestorMetrics(target);
        }
    }
    ASSERT_GT(movable.size(), 250u);
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
    EXPECT_GT(m_state->nodeMetrics(kNovelRoot).subtreeCharCount + m_state->nodeMetrics(kGenericRoot).subtreeCharCount, 0u);

    // A subtree recompute after a conversion: the counts follow the new kind.
    const uint32_t node = movable.front();
    {
        auto lock = access().lockExclusive();
        access().nodes()[node].m_data.m_kind = K::Manuscript;
    }
    m_state->recomputeSubtreeMetrics(node);
    m_state->recomputeAncestorMetrics(m_state->getNode(node).m_data.m_parent);
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
}

TEST_F(KolvaOutlineStateMetricsTest, ADamagedChildLoopNeitherHangsTheBuildNorTheUpdate)
{
    const uint32_t a = insert(kGenericRoot, K::Generic);
    const uint32_t b = insert(a, K::Generic);
    {
        // b lists a as its child and a's parent is b: a loop that only a damaged vault holds.
        auto lock = access().lockExclusive();
        access().nodes()[b].m_data.m_children.push_back(a);
        access().nodes()[a].m_data.m_parent = b;
    }
    EXPECT_NO_THROW(m_state->setNodeCharCount(b, 10));
    EXPECT_NO_THROW(m_state->fullMetricsFromOwnCounts());
}

TEST(KolvaOutlineStateMetricsConcurrency, ReadersWhileAnotherThreadEdits)
{
    KolvaRecordingPersistence persistence;
    auto state = KolvaOutlineState::create(nullptr, &persistence, nullptr);
    state->recomputeMetricsFrom(1, 0);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::thread editor([&] {
        std::mt19937 rng(7);
        std::vector<uint32_t> nodes{kGenericRoot};
        for (int i = 0; i < 3000; ++i) {
            const uint32_t first = state->nodeCount();
            const uint32_t parent = nodes[rng() % nodes.size()];
            nodes.push_back(s_appendTestNode(*state, parent, K::Generic, "n"));
            state->recomputeMetricsFrom(first, parent);
            state->setNodeCharCount(nodes[rng() % nodes.size()], rng() % 100);
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const auto metrics = state->snapshotMetrics();
            const auto rootMetrics = state->nodeMetrics(kGenericRoot);
            // Read the count last: the editor only appends, so it bounds both reads above.
            const uint32_t count = state->nodeCount();
            if (metrics.size() > kGenericRoot && metrics[kGenericRoot].descendantCount > count)
                ++faults;
            if (rootMetrics.subtreeCharCount > 100ull * count)
                ++faults;
        }
    });
    editor.join();
    reader.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(state->snapshotMetrics(), state->fullMetricsFromOwnCounts());
}

} // namespace
