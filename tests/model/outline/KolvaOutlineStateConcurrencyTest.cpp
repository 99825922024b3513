// Readers on several threads while one thread inserts and moves thousands of nodes:
// every read sees a consistent tree and nothing faults (run under the sanitizers too).
#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaRecordingPersistence.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using K = KolvaNodeKind::Value;

// Parent and child lists agree, and every live attached node reaches the root.
bool s_isConsistent(const KolvaOutlineState::NodeStore& nodes)
{
    // Checks every slot: its m_index must equal its position, each child index must be in range
    // and name this slot as its parent, and every slot other than 0 must have slot 0 as an
    // ancestor. The first miss returns false.
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        const auto& data = nodes[i].m_data;
        if (data.m_index != i)
            return false;
        for (const uint32_t child : data.m_children) {
            if (child >= nodes.size() || nodes[child].m_data.m_parent != i)
                return false;
        }
        // Walks up from i, so a parent loop or a slot with no parent also fails here, because slot
        // 0 is then never reached.
        if (i != 0 && !s_isAncestorOrSelf(nodes, 0, i))
            return false;
    }
    return true;
}

// One writer thread grows and rearranges the generic outline while three reader threads query the
// state through its public calls. Bad answers and exceptions are counted in faults instead of
// being asserted from inside the threads.
TEST(KolvaOutlineStateConcurrency, ReadersSeeAConsistentTreeWhileNodesAreInsertedAndMoved)
{
    KolvaRecordingPersistence persistence;
    auto state = KolvaOutlineState::create(nullptr, &persistence, nullptr);
    // Slot 7 is the generic root. There are 6000 inserts, each adding one slot, and a move is
    // tried after every third.
    constexpr uint32_t kGenericRoot = 7;
    constexpr int kInserts = 6000;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<int> faults{0};

    std::thread mutator([&] {
        std::mt19937 rng(1234);
        // Holds every slot the mutator made, plus the generic root, so inserts and moves both pick
        // parents only inside the generic outline.
        std::vector<uint32_t> generic{kGenericRoot};
        for (int i = 0; i < kInserts; ++i) {
            const uint32_t parent = generic[rng() % generic.size()];
            generic.push_back(s_appendTestNode(*state, parent, K::Generic, "n" + std::to_string(i)));
            state->markDirty(generic.back());
            if (i % 3 != 0)
                continue;
            // Move a random node under another one that does not lie inside it.
            auto lock = KolvaOutlineStateTestAccess(*state).lockExclusive();
            // Starting from element 1 skips the generic root, so the root itself is never moved.
            const uint32_t node = generic[1 + rng() % (generic.size() - 1)];
            const uint32_t dest = generic[rng() % generic.size()];
            // Skips a destination that is the node itself or lies inside it, because that move
            // would create a parent loop.
            if (s_isAncestorOrSelf(KolvaOutlineStateTestAccess(*state).nodes(), node, dest))
                continue;
            KolvaOutlineStateTestAccess(*state).linkChild(dest, node);
            const auto& d = KolvaOutlineStateTestAccess(*state).nodes()[dest].m_data;
            // Copies the destination's family and revision roots onto the moved node, so every
            // slot keeps the generic root's family.
            KolvaOutlineStateTestAccess(*state).assignFamilyRoots(node, d.m_familyRootNodeId, d.m_revisionRootNodeId, nullptr);
            state->markDirty(node);
            state->markDirty(dest);
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            while (!done.load()) {
                // Count and index come from separate calls. This is sound only because slots are
                // appended and never removed, so an index below an earlier count stays valid.
                const uint32_t count = state->nodeCount();
                const uint32_t index = rng() % count;
                try {
                    const KolvaOutlineNode node = state->getNode(index);
                    if (state->indexOf(node.m_data.m_nodeId) != index)
                        ++faults;
                    // Slots 0 to 8 are fixed nodes. Every slot from 9 on was made by the mutator,
                    // so it must lie under slot 7, reach slot 0 and carry the generic root's
                    // family.
                    if (index >= 9) {
                        if (state->findAncestorOfKind(index, K::GenericRoot) != kGenericRoot)
                            ++faults;
                        if (!state->isDescendantOf(index, 0))
                            ++faults;
                        if (state->getNode(index).m_data.m_familyRootNodeId != KolvaFixedNodeId::GenericRoot)
                            ++faults;
                    }
                    // Every slot must report slot 2 as the shared dictionary.
                    if (state->dictionaryNodes(index).sharedDictionaryIndex != 2)
                        ++faults;
                    // About once in 50 reads, reader 0 checks the live store through readNodes and
                    // reader 1 checks a copy from snapshotNodes.
                    if (r == 0 && rng() % 50 == 0 && !state->readNodes(s_isConsistent))
                        ++faults;
                    if (r == 1 && rng() % 50 == 0) {
                        const auto snapshot = state->snapshotNodes();
                        if (!s_isConsistent(snapshot))
                            ++faults;
                    }
                    // Only the call matters here: it reads the dirty list while the mutator keeps
                    // marking nodes unlocked.
                    state->dirtyNodes();
                } catch (const std::exception& e) {
                    ++faults;
                    ADD_FAILURE() << e.what();
                }
                // Counted even after an exception, so reads proves the loop body ran at least
                // once.
                ++reads;
            }
        });
    }
    mutator.join();
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // 9 fixed slots plus one per insert; moves add no slots.
    EXPECT_EQ(state->nodeCount(), 9u + kInserts);
    EXPECT_TRUE(state->readNodes(s_isConsistent));
    std::vector<uint32_t> subtree;
    {
        auto lock = KolvaOutlineStateTestAccess(*state).lockShared();
        KolvaOutlineStateTestAccess(*state).collectSubtree(kGenericRoot, subtree);
    }
    // The generic root plus all 6000 inserts: no move took a node out of the generic outline or
    // lost one.
    EXPECT_EQ(subtree.size(), 1u + kInserts);
}

} // namespace
