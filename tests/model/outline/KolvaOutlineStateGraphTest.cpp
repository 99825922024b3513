/*
 * Exercises graph alias edits on an outline state: which entries may be aliased into a graph,
 * retargeting an alias, and moving or cloning an alias into an automatically created context. The
 * fixture builds two universes and one work whose revision adopts the first universe. It places
 * entries in the revision, in each universe and in a second revision of the work. It then clears
 * the dirty marks so each test observes only its own edits. The fixture's failing persistence has
 * a failCommits flag that makes commits throw, so tests can check that a failed edit restores node
 * count, parents and link sources.
 */
#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaPlacementCases.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;
// Parent indices under which the fixture inserts its universes and its work.
constexpr uint32_t kUniverseRoot = 3;
constexpr uint32_t kWorksRoot = 4;

class KolvaOutlineStateGraphTest : public KolvaOutlineEditFixture<KolvaFailingPersistence> {
protected:
    KolvaOutlineStateGraphTest()
    {
        m_universe = insert(kUniverseRoot, K::Universe, "世界");
        m_other = insert(kUniverseRoot, K::Universe, "別世界");
        m_works = insert(kWorksRoot, K::Works, "作品");
        // Slots at fixed offsets from m_works are used without being inserted here, so these
        // indices depend on the layout of nodes that exists right after the work is inserted;
        // changing that layout shifts every offset below.
        m_revision = m_works + 3;
        // Linking the work to m_universe is what later lets m_king (in m_universe) be a retarget
        // destination, while m_stranger (in m_other, never linked) stays refused.
        m_adopted = insert(m_works + 5, K::LinkedUniverse, "世界", m_universe);
        m_hero = insert(m_works + 7, K::LedgerEntity, "主人公");
        m_rival = insert(m_works + 7, K::LedgerEntity, "好敵手");
        m_king = insert(m_universe + 5, K::LedgerEntity, "王");
        m_stranger = insert(m_other + 5, K::LedgerEntity, "旅人");
        m_graph = m_works + 10;
        // A second revision of the same work.
        m_secondRevision = m_state->insertChild(m_works + 2, revisionRecord(), 1);
        m_secondEntry = insert(m_secondRevision + 3, K::LedgerEntity, "主人公");
        // Without this, the inserts above would show up in the dirty-node comparisons of the
        // tests.
        m_state->clearDirtyNodes();
    }

    static KolvaOutlineNodeData revisionRecord()
    {
        return KolvaOutlineNodeData(KolvaNodeType::User, K::Revision, s_newGuid(), true, "第二稿");
    }

    uint32_t m_universe, m_other, m_works, m_revision, m_adopted, m_hero, m_rival, m_king, m_stranger, m_graph;
    uint32_t m_secondRevision, m_secondEntry;
};

TEST_F(KolvaOutlineStateGraphTest, AliasesAreMadeOnlyInTheEntrysRevision)
{
    // The context exists before the alias, so creating the alias at position 0 must put it ahead:
    // children become {alias, context}.
    const uint32_t context = insert(m_graph, K::GraphContext, "文脈");
    // Built as a System node to show that system entries are refused even inside the right
    // revision.
    const uint32_t systemEntry = s_appendTestNode(*m_state, m_works + 7, K::LedgerEntity, "固定", KolvaNodeType::System);
    // Each row gives a label, the entry, the destination, the position and whether placement is
    // allowed. The graph has one child (the context), so positions 0 and 1 are valid and 5 is past
    // the end. Aliasing an adopted universe's entry (m_king) is refused here, although retargeting
    // an existing alias to it is allowed.
    const KolvaPlacementCase cases[] = {
        {"same revision, graph root", m_hero, m_graph, 0, true},
        {"same revision, context", m_hero, context, 0, true},
        {"another revision of the work", m_secondEntry, m_graph, 0, false},
        {"an adopted universe's entry", m_king, m_graph, 0, false},
        {"a system entry", systemEntry, m_graph, 0, false},
        {"not an entry", m_works + 7, m_graph, 0, false},
        {"destination outside any revision", m_king, m_universe + 8, 0, false},
        {"destination is no graph", m_hero, m_works + 12, 0, false},
        {"position past the end", m_hero, m_graph, 5, false},
        {"bad index", 9999, m_graph, 0, false},
    };
    s_expectPlacements(cases, [&](uint32_t entry, uint32_t dest, uint32_t position) {
        return m_state->canCreateGraphAlias(entry, dest, position);
    });

    // After the placement checks, a real creation at position 0 confirms the alias copies the
    // entry's name, links to it and is recorded in the entry's m_linkedFrom.
    const uint32_t alias = m_state->createGraphAlias(m_hero, m_graph, 0);
    EXPECT_EQ(childrenOf(m_graph), (std::vector<uint32_t>{alias, context}));
    EXPECT_EQ(at(alias).m_name, "主人公");
    EXPECT_EQ(at(alias).m_kind, K::GraphAlias);
    EXPECT_EQ(at(alias).m_linkTo, m_hero);
    EXPECT_EQ(at(m_hero).m_linkedFrom, std::vector<uint32_t>{alias});
    // The create call itself rejects what canCreateGraphAlias rejects, throwing runtime_error with
    // this message.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->createGraphAlias(m_secondEntry, m_graph, 0); }),
              "関係図リンクノードを作成できません。");
}

TEST_F(KolvaOutlineStateGraphTest, RetargetingStaysInTheRevisionOrItsAdoptedUniverses)
{
    const uint32_t alias = m_state->createGraphAlias(m_hero, m_graph, 0);
    const uint32_t note = insert(m_graph, K::Note, "メモ");
    m_state->clearDirtyNodes();
    const size_t calls = m_persistence.calls().size();

    // Retargeting to the current target is a no-op: no persistence call is made and nothing is
    // marked dirty.
    m_state->changeGraphAliasTarget(alias, m_hero);
    EXPECT_EQ(m_persistence.calls().size(), calls);
    EXPECT_TRUE(m_state->dirtyNodes().empty());

    m_state->changeGraphAliasTarget(alias, m_rival);
    EXPECT_EQ(at(alias).m_linkTo, m_rival);
    // The alias keeps its own name after retargeting; only m_linkTo and both entries' m_linkedFrom
    // lists change.
    EXPECT_EQ(at(alias).m_name, "主人公");
    EXPECT_TRUE(at(m_hero).m_linkedFrom.empty());
    EXPECT_EQ(at(m_rival).m_linkedFrom, std::vector<uint32_t>{alias});
    // Dirty order is the alias, then the new target, then the old target.
    EXPECT_EQ(m_state->dirtyNodes(), (std::vector<uint32_t>{alias, m_rival, m_hero}));

    // Allowed because m_king lives in the universe the revision adopted.
    m_state->changeGraphAliasTarget(alias, m_king);
    EXPECT_EQ(at(alias).m_linkTo, m_king);

    const struct {
        const char* what;
        uint32_t alias, entry;
        const char* message;
    } refusals[] = {
        {"not an alias", note, m_hero, "関係図リンクノードを選択してください。"},
        {"not an entry", alias, m_works + 7, "リンク先は台帳の原本を選択してください。"},
        {"a universe not adopted", alias, m_stranger,
         "関係図リンクノードには同じリビジョン、または採用世界観の原本だけを指定できます。"},
        {"another revision", alias, m_secondEntry,
         "関係図リンクノードには同じリビジョン、または採用世界観の原本だけを指定できます。"},
    };
    // Each refusal throws runtime_error with its message, and none of them changes the alias.
    for (const auto& r : refusals) {
        EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->changeGraphAliasTarget(r.alias, r.entry); }), r.message)
            << r.what;
    }
    // An index past the store gives out_of_range rather than the runtime_error of a rejected edit.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->changeGraphAliasTarget(9999, m_hero); }),
              "node index is out of range.");
    // After every refused call, the link and its back-reference still point at m_king.
    EXPECT_EQ(at(alias).m_linkTo, m_king);
    EXPECT_EQ(at(m_king).m_linkedFrom, std::vector<uint32_t>{alias});
}

TEST_F(KolvaOutlineStateGraphTest, MoveIntoAnAutomaticContext)
{
    const uint32_t a = m_state->createGraphAlias(m_hero, m_graph, 0);
    const uint32_t b = m_state->createGraphAlias(m_rival, m_graph, 1);
    // This context under alias a gives it a child that is not an alias; with one child, valid
    // positions under a are 0 and 1.
    const uint32_t inner = insert(a, K::GraphContext, "内");

    EXPECT_FALSE(m_state->canMoveGraphAliasIntoAutoContext(a, a, 0));
    EXPECT_FALSE(m_state->canMoveGraphAliasIntoAutoContext(b, inner, 0)); // not an alias
    // Position 3 is past a's single child, so it is refused.
    EXPECT_FALSE(m_state->canMoveGraphAliasIntoAutoContext(a, b, 3));
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveGraphAliasIntoAutoContext(a, a, 0); }),
              "リンクノードを自動文脈へ移動できません。");

    // Moving b under a wraps it in a new context inserted at position 0 of a. b keeps its index
    // because it is moved, not copied, and the graph keeps only a.
    const KolvaGraphAutoContextResult result = m_state->moveGraphAliasIntoAutoContext(b, a, 0);
    EXPECT_EQ(result.aliasIndex, b);
    EXPECT_EQ(childrenOf(a), (std::vector<uint32_t>{result.contextIndex, inner}));
    EXPECT_EQ(at(result.contextIndex).m_name, "新規文脈");
    EXPECT_EQ(at(result.contextIndex).m_kind, K::GraphContext);
    EXPECT_EQ(childrenOf(result.contextIndex), std::vector<uint32_t>{b});
    EXPECT_EQ(childrenOf(m_graph), std::vector<uint32_t>{a});

    // A failed commit puts the alias back and takes the context away.
    const uint32_t count = m_state->nodeCount();
    m_persistence.failCommits = true;
    // The same move is repeated with commits failing; b is already inside the earlier context, so
    // the rollback must put it back there.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->moveGraphAliasIntoAutoContext(b, a, 0); }),
              "commit failed");
    m_persistence.failCommits = false;
    // An equal node count shows the context created by the failed move was removed.
    EXPECT_EQ(m_state->nodeCount(), count);
    EXPECT_EQ(at(b).m_parent, result.contextIndex);
    EXPECT_EQ(childrenOf(a), (std::vector<uint32_t>{result.contextIndex, inner}));
    // Cached metrics must equal a recount after the rollback, or the undo left them stale.
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
}

TEST_F(KolvaOutlineStateGraphTest, CloneIntoAnAutomaticContextAndFailure)
{
    const uint32_t a = m_state->createGraphAlias(m_hero, m_graph, 0);
    const uint32_t b = m_state->createGraphAlias(m_rival, m_graph, 1);
    EXPECT_FALSE(m_state->canCloneGraphAliasIntoAutoContext(a, a, 0));
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->cloneGraphAliasIntoAutoContext(a, a, 0, {}, nullptr); }),
              "リンクノードを自動文脈へ複製できません。");

    // Clone b into a: the clone is a new alias inside a new context at position 0, while b stays
    // in the graph.
    const KolvaGraphAutoContextResult result = m_state->cloneGraphAliasIntoAutoContext(b, a, 0, {}, nullptr);
    EXPECT_EQ(childrenOf(a), std::vector<uint32_t>{result.contextIndex});
    EXPECT_EQ(childrenOf(result.contextIndex), std::vector<uint32_t>{result.aliasIndex});
    EXPECT_EQ(at(result.aliasIndex).m_name, "好敵手");
    EXPECT_EQ(at(result.aliasIndex).m_linkTo, m_rival);
    // The clone is appended to m_rival's link sources after b.
    EXPECT_EQ(at(m_rival).m_linkedFrom, (std::vector<uint32_t>{b, result.aliasIndex}));

    // A clone that fails takes its automatic context with it.
    const uint32_t count = m_state->nodeCount();
    const auto rivalSources = at(m_rival).m_linkedFrom;
    m_persistence.failCommits = true;
    // Position 1 follows the existing context; with commits failing, the new context, the clone
    // and its link-source entry must all be removed.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->cloneGraphAliasIntoAutoContext(b, a, 1, {}, nullptr); }),
              "commit failed");
    m_persistence.failCommits = false;
    EXPECT_EQ(m_state->nodeCount(), count);
    EXPECT_EQ(childrenOf(a), std::vector<uint32_t>{result.contextIndex});
    EXPECT_EQ(at(m_rival).m_linkedFrom, rivalSources);
}

} // namespace
