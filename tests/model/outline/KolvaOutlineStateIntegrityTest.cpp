/*
 * Damages an outline's node store directly under an exclusive lock, then checks that
 * checkIntegrity repairs it and counts each kind of repair in a KolvaIntegrityReport. Every case
 * also runs a second check that must report all zeros. It then checks that cached metrics equal a
 * recount and that the persistence transaction depth is back to zero. One group covers subtree
 * evacuation, where unreachable nodes move into a new generic folder and graph aliases that lost
 * their link become contexts. Another writes damaged rows of the invisible root to the vault,
 * reopens, repairs and reopens again to check the restored tree shape persists.
 */
#include "model/outline/KolvaOutlineState.h"

#include "model/outline/KolvaOutlineNodeRows.h"
#include "store/vault/KolvaVault.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using K = KolvaNodeKind::Value;
// Fixed slot indices used as parents in the tests below.
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;

class KolvaOutlineStateIntegrityTest : public testing::Test {
protected:
    // The outline's private primitives, for what public edits cannot build.
    KolvaOutlineStateTestAccess access() const { return KolvaOutlineStateTestAccess(*m_state); }
    // Returns a copy of the node's data, so a read taken before checkIntegrity does not see later
    // repairs.
    KolvaOutlineNodeData at(uint32_t index) const { return m_state->getNode(index).m_data; }
    // Edits the store directly, as damage does.
    template <class F>
    void damage(F&& fn)
    {
        // The lock lives until the function returns, so fn edits the store with no concurrent
        // access.
        auto lock = access().lockExclusive();
        fn(access().nodes());
    }

    KolvaRecordingPersistence m_persistence;
    std::unique_ptr<KolvaVault> m_vault = s_memoryVault();
    // Declared after m_persistence and m_vault so both exist when create uses them and are
    // destroyed after the state.
    std::unique_ptr<KolvaOutlineState> m_state = KolvaOutlineState::create(m_vault.get(), &m_persistence, nullptr);
};

TEST_F(KolvaOutlineStateIntegrityTest, ConsistentOutlineReportsZerosAndCommitsAnEmptyBulk)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, kWorksRoot);
    const uint32_t entry = s_appendTestNode(*m_state, w.ledgerRoot, K::LedgerEntity, "主人公");
    const uint32_t alias = s_appendTestNode(*m_state, w.graphRoot, K::GraphAlias, "主人公");
    s_linkTestNode(*m_state, alias, entry);
    // Builds the metrics that later checks compare against a recount.
    m_state->buildAllMetrics();
    const auto before = m_state->snapshotNodes();

    // A sound outline yields an all-zero report, yet the check still opens and commits one
    // transaction. It marks nothing dirty and adds no node.
    EXPECT_EQ(m_state->checkIntegrity(), KolvaIntegrityReport{});
    EXPECT_EQ(m_persistence.calls(), (std::vector<std::string>{"begin", "commit"}));
    EXPECT_TRUE(m_state->dirtyNodes().empty());
    EXPECT_EQ(m_state->nodeCount(), before.size());
}

TEST_F(KolvaOutlineStateIntegrityTest, RepairsAreCounted)
{
    struct Case {
        const char* what;
        std::function<void(KolvaOutlineState::NodeStore&, uint32_t a, uint32_t b, uint32_t c)> damage;
        KolvaIntegrityReport expected;
    };
    // Builds an expected report from (member pointer, count) pairs; members not listed keep their
    // default. For example, report({{&R::childRefsRepaired, 1}}) sets only that counter to 1.
    auto report = [](std::initializer_list<std::pair<uint64_t KolvaIntegrityReport::*, uint64_t>> counts) {
        KolvaIntegrityReport r;
        for (const auto& [field, value] : counts)
            r.*field = value;
        return r;
    };
    using R = KolvaIntegrityReport;
    // Damage functions receive the store plus a (child of the generic root), b (child of a) and c
    // (a sibling of a). Expected reports list every counter the repair must move.
    const Case cases[] = {
        {"duplicated child",
         [](auto& nodes, uint32_t a, uint32_t, uint32_t) { nodes[kGenericRoot].m_data.m_children.push_back(a); },
         report({{&R::childRefsRepaired, 1}})},
        {"foreign child",
         [](auto& nodes, uint32_t a, uint32_t b, uint32_t c) {
             // c claims b as its child, but b's parent (a) no longer lists it.
             std::erase(nodes[a].m_data.m_children, b);
             nodes[c].m_data.m_children.push_back(b);
         },
         report({{&R::childRefsRepaired, 1}, {&R::evacuationFoldersCreated, 1}, {&R::orphansEvacuated, 1}})},
        {"two-node link cycle",
         [](auto& nodes, uint32_t a, uint32_t b, uint32_t) {
             // a and b link to each other and each lists the other as its source. The check clears
             // one link, counts the broken cycle and rebuilds sources.
             nodes[a].m_data.m_linkTo = b;
             nodes[b].m_data.m_linkedFrom = {a};
             nodes[b].m_data.m_linkTo = a;
             nodes[a].m_data.m_linkedFrom = {b};
         },
         report({{&R::linksCleared, 1}, {&R::cyclesBroken, 1}, {&R::linkSourcesRebuilt, 1}})},
        {"parent cycle",
         [](auto& nodes, uint32_t a, uint32_t b, uint32_t) {
             // b (a's child) lists a as its child too; a's parent is b now.
             std::erase(nodes[kGenericRoot].m_data.m_children, a);
             // With a taken off the generic root and its parent set to b, a and b form a loop
             // unreachable from the root. That loop is evacuated into one folder.
             nodes[b].m_data.m_children.push_back(a);
             nodes[a].m_data.m_parent = b;
         },
         report({{&R::evacuationFoldersCreated, 1}, {&R::orphansEvacuated, 1}})},
        {"link to a deleted node",
         [](auto& nodes, uint32_t a, uint32_t, uint32_t c) {
             nodes[a].m_data.m_linkTo = c;
             // c is dead and unlisted, but a still links to it: only that link is cleared.
             nodes[c].m_alive = 0;
             std::erase(nodes[kGenericRoot].m_data.m_children, c);
         },
         report({{&R::linksCleared, 1}})},
        {"generic outline lost from the root, an orphan to evacuate",
         [](auto& nodes, uint32_t, uint32_t, uint32_t c) {
             // The evacuation folder goes under the generic outline, which must be reached again.
             std::erase(nodes[0].m_data.m_children, kGenericRoot);
             // Detaching the generic outline and orphaning c means the folder for c can only be
             // made after the generic outline is reached again.
             nodes[kGenericRoot].m_data.m_parent = kNoNodeIndex;
             std::erase(nodes[kGenericRoot].m_data.m_children, c);
         },
         report({{&R::childRefsRepaired, 1}, {&R::evacuationFoldersCreated, 1}, {&R::orphansEvacuated, 1}})},
        {"invisible root listed as a child of an orphan",
         [](auto& nodes, uint32_t a, uint32_t, uint32_t) {
             std::erase(nodes[kGenericRoot].m_data.m_children, a);
             // The root becomes a child of the orphaned a, so reaching the root must not follow
             // that reference.
             nodes[a].m_data.m_children.push_back(0);
             nodes[0].m_data.m_parent = a;
         },
         report({{&R::childRefsRepaired, 1}, {&R::evacuationFoldersCreated, 1}, {&R::orphansEvacuated, 1}})},
        {"orphan linking to an unreached system node",
         [](auto& nodes, uint32_t a, uint32_t, uint32_t c) {
             // Once a is evacuated it is reached, and its link into the unreached node goes.
             std::erase(nodes[kGenericRoot].m_data.m_children, a);
             std::erase(nodes[kGenericRoot].m_data.m_children, c);
             // Made System so that c, unlike a, is not evacuated and stays unreached; a's link
             // into it is cleared after a is moved.
             nodes[c].m_data.m_type = KolvaNodeType::System;
             nodes[a].m_data.m_linkTo = c;
             nodes[c].m_data.m_linkedFrom = {a};
         },
         report({{&R::evacuationFoldersCreated, 1},
                 {&R::orphansEvacuated, 1},
                 {&R::linksCleared, 1},
                 {&R::linkSourcesRebuilt, 1}})},
        {"link source missing",
         [](auto& nodes, uint32_t a, uint32_t b, uint32_t) { nodes[a].m_data.m_linkTo = b; },
         report({{&R::linkSourcesRebuilt, 1}})},
    };
    // Each case gets its own persistence, vault and state so damage from one case cannot reach the
    // next.
    for (const Case& c : cases) {
        KolvaRecordingPersistence persistence;
        const auto vault = s_memoryVault();
        auto state = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
        const uint32_t a = s_appendTestNode(*state, kGenericRoot, K::Generic, "a");
        const uint32_t b = s_appendTestNode(*state, a, K::Generic, "b");
        const uint32_t n = s_appendTestNode(*state, kGenericRoot, K::Generic, "c");
        state->buildAllMetrics();
        {
            // The lock is released at the end of this block, before checkIntegrity runs.
            auto lock = KolvaOutlineStateTestAccess(*state).lockExclusive();
            c.damage(KolvaOutlineStateTestAccess(*state).nodes(), a, b, n);
        }
        EXPECT_EQ(state->checkIntegrity(), c.expected) << c.what;
        // A second run finds nothing more to repair.
        EXPECT_EQ(state->checkIntegrity(), KolvaIntegrityReport{}) << c.what;
        // Depth zero means every transaction the checks opened was closed.
        EXPECT_EQ(persistence.depth(), 0u) << c.what;
        EXPECT_EQ(state->snapshotMetrics(), state->fullMetricsFromOwnCounts()) << c.what;
    }
}

TEST_F(KolvaOutlineStateIntegrityTest, EvacuatedSubtreeAndLinkRepairs)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, kWorksRoot);
    // lost and its child become unreachable once binder no longer lists lost; lostChild has no
    // link, so only the aliases refer into the subtree.
    const uint32_t lost = s_appendTestNode(*m_state, w.binder, K::Generic, "迷子");
    const uint32_t lostChild = s_appendTestNode(*m_state, lost, K::Note, "メモ");
    const uint32_t entry = s_appendTestNode(*m_state, w.ledgerRoot, K::LedgerEntity, "原本");
    const uint32_t aliasIntoLost = s_appendTestNode(*m_state, w.graphRoot, K::GraphAlias, "迷子へ");
    const uint32_t bareAlias = s_appendTestNode(*m_state, w.graphRoot, K::GraphAlias, "リンクなし");
    // An alias outside any graph, used to show that only aliases standing in a graph are turned
    // into contexts.
    const uint32_t strayAlias = s_appendTestNode(*m_state, kGenericRoot, K::GraphAlias, "関係図の外");
    s_linkTestNode(*m_state, aliasIntoLost, lostChild);
    m_state->buildAllMetrics();
    // Only the child list is edited; lost still names binder as its parent.
    damage([&](auto& nodes) { std::erase(nodes[w.binder].m_data.m_children, lost); });
    (void)entry;

    const KolvaIntegrityReport report = m_state->checkIntegrity();
    // The link into the unreachable subtree is cleared before the subtree is evacuated.
    EXPECT_EQ(report.linksCleared, 1u);
    // Two aliases become contexts: aliasIntoLost after its link is cleared, and bareAlias, which
    // never had one.
    EXPECT_EQ(report.aliasesContextualized, 2u);
    EXPECT_EQ(report.orphansEvacuated, 1u);
    EXPECT_EQ(report.evacuationFoldersCreated, 1u);
    EXPECT_EQ(report.linkSourcesRebuilt, 1u);
    EXPECT_EQ(at(aliasIntoLost).m_kind, K::GraphContext);
    EXPECT_EQ(at(bareAlias).m_kind, K::GraphContext);
    EXPECT_EQ(at(strayAlias).m_kind, K::GraphAlias);
    // The evacuation folder is found as lost's new parent.
    const uint32_t folder = at(lost).m_parent;
    EXPECT_EQ(at(folder).m_parent, kGenericRoot);
    EXPECT_EQ(at(folder).m_kind, K::Generic);
    EXPECT_EQ(at(folder).m_type, KolvaNodeType::User);
    EXPECT_EQ(at(folder).m_name.rfind("整合性チェック退避 ", 0), 0u);
    // The name is the fixed prefix followed by exactly 17 more bytes.
    EXPECT_EQ(at(folder).m_name.size(), std::string("整合性チェック退避 ").size() + 17);
    EXPECT_EQ(at(folder).m_children, std::vector<uint32_t>{lost});
    EXPECT_EQ(at(lostChild).m_parent, lost);
    // The evacuated subtree takes the generic outline's family; rows and figures follow.
    EXPECT_EQ(at(lostChild).m_familyRootNodeId, KolvaFixedNodeId::GenericRoot);
    EXPECT_EQ(at(lostChild).m_revisionRootNodeId, GUID_NULL);
    const auto dirty = m_state->dirtyNodes();
    // Each moved or converted node must be marked dirty so its row is written on commit.
    for (const uint32_t node : {folder, lost, aliasIntoLost, bareAlias})
        EXPECT_NE(std::find(dirty.begin(), dirty.end(), node), dirty.end()) << node;
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
    EXPECT_EQ(m_persistence.depth(), 0u);
}

// Whatever the damage, one check leaves nothing for the next. Here the generic outline's
// row says it is a graph context, so a link-less alias that the evacuation moves under it
// stands in a graph only after the move.
TEST_F(KolvaOutlineStateIntegrityTest, AnAliasTheEvacuationMovesIntoAGraphBecomesAContextInTheSameCheck)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, kWorksRoot);
    const uint32_t lostAlias = s_appendTestNode(*m_state, w.binder, K::GraphAlias, "迷子の別名");
    m_state->buildAllMetrics();
    damage([&](auto& nodes) {
        std::erase(nodes[w.binder].m_data.m_children, lostAlias);
        // Marking the generic outline as a graph context means the link-less alias is in a graph
        // only after evacuation. The same check must then still convert it, as the second check's
        // zero report confirms.
        nodes[kGenericRoot].m_data.m_kind = K::GraphContext;
    });

    const KolvaIntegrityReport report = m_state->checkIntegrity();
    EXPECT_EQ(report.orphansEvacuated, 1u);
    EXPECT_EQ(report.aliasesContextualized, 1u);
    EXPECT_EQ(at(lostAlias).m_kind, K::GraphContext);
    EXPECT_EQ(m_state->checkIntegrity(), KolvaIntegrityReport{});
}

// Each node's identifier with its children's identifiers, independent of slot order.
std::map<std::string, std::vector<std::string>> s_treeShape(const KolvaOutlineState& state)
{
    // GUID bytes are used as keys so trees from different sessions can be compared even if slot
    // indices differ.
    const auto bytes = [](const GUID& id) { return std::string(reinterpret_cast<const char*>(&id), sizeof id); };
    std::map<std::string, std::vector<std::string>> shape;
    for (const auto& slot : state.snapshotNodes()) {
        // Dead slots are skipped. A live node with no children still gets an empty entry, so
        // losing a leaf also changes the shape.
        if (!slot.m_alive)
            continue;
        auto& children = shape[bytes(slot.m_data.m_nodeId)];
        for (const uint32_t child : slot.m_data.m_children)
            children.push_back(bytes(state.getNode(child).m_data.m_nodeId));
    }
    return shape;
}

// Damaged rows of the invisible root: the walk from it reaches none of the fixed roots, so
// the works would be evacuated one by one and the evacuation folder would hang under an
// unreachable generic outline, to be evacuated again by every later check.
TEST_F(KolvaOutlineStateIntegrityTest, FixedRootsCutOffFromTheRootGoBackUnderItAndStayAfterAReopen)
{
    using Damage = std::function<void(KolvaOutlineState&, KolvaVault&)>;
    const std::pair<const char*, Damage> cases[] = {
        {"root row lists no child",
         [](KolvaOutlineState& state, KolvaVault& vault) {
             auto lock = KolvaOutlineStateTestAccess(state).lockExclusive();
             auto& nodes = KolvaOutlineStateTestAccess(state).nodes();
             // Every fixed root loses its parent and the root loses its children. Only row 0 is
             // written back, leaving the fixed roots' own rows in the vault.
             for (const uint32_t fixed : nodes[0].m_data.m_children)
                 nodes[fixed].m_data.m_parent = kNoNodeIndex;
             nodes[0].m_data.m_children.clear();
             KolvaOutlineNodeRows::store(vault, nodes, {0}, false);
         }},
        {"root row deleted",
         [](KolvaOutlineState&, KolvaVault& vault) { vault.deleteNodes({KolvaFixedNodeId::Root}); }},
    };
    for (const auto& [what, damageRows] : cases) {
        const auto vault = s_memoryVault();
        std::map<std::string, std::vector<std::string>> intact;
        {
            KolvaRecordingPersistence persistence;
            auto state = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
            // The first session adds a work, a manuscript in its binder and a note under the
            // generic outline, then writes all rows.
            const KolvaTestWork w = s_appendTestWork(*state, kWorksRoot);
            s_appendTestNode(*state, w.binder, K::Manuscript, "第一話");
            s_appendTestNode(*state, kGenericRoot, K::Generic, "メモ");
            KolvaOutlineNodeRows::storeAll(*vault, state->snapshotNodes());
        }
        {
            // Opened once intact, so that what the restore adds is in the rows already.
            KolvaRecordingPersistence persistence;
            auto state = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
            KolvaOutlineNodeRows::storeAll(*vault, state->snapshotNodes());
            intact = s_treeShape(*state);
            // Damage is applied after the intact shape has been recorded.
            damageRows(*state, *vault);
        }
        KolvaRecordingPersistence persistence;
        auto damaged = KolvaOutlineState::create(vault.get(), &persistence, nullptr);
        // Measured after opening so that nodes create may add to the damaged vault are already
        // counted.
        const size_t nodeCount = damaged->nodeCount();

        KolvaIntegrityReport expected;
        expected.childRefsRepaired = 3; // the novel root, the generic outline and the trash
        EXPECT_EQ(damaged->checkIntegrity(), expected) << what;
        // A second zero report shows the fixed roots went back under the root instead of into an
        // evacuation folder that a later check would move again.
        EXPECT_EQ(damaged->checkIntegrity(), KolvaIntegrityReport{}) << what;
        EXPECT_EQ(s_treeShape(*damaged), intact) << what;
        EXPECT_LE(damaged->nodeCount(), nodeCount + 1) << what; // the root made again, no folder
        EXPECT_EQ(damaged->snapshotMetrics(), damaged->fullMetricsFromOwnCounts()) << what;

        // What the session's commit writes: the repaired rows.
        KolvaOutlineNodeRows::store(*vault, damaged->snapshotNodes(), damaged->dirtyNodes(), true);
        damaged.reset();
        KolvaRecordingPersistence reopenedPersistence;
        auto reopened = KolvaOutlineState::create(vault.get(), &reopenedPersistence, nullptr);
        // The reopened outline needs no repair and has the same shape, showing the repair reached
        // the vault.
        EXPECT_EQ(reopened->checkIntegrity(), KolvaIntegrityReport{}) << what;
        EXPECT_EQ(s_treeShape(*reopened), intact) << what;
    }
}

} // namespace
