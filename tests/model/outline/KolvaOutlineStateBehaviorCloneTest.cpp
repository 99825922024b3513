// The clone side of the per-kind behaviours: which nodes may be cloned, under which names,
// and the clone plans of works, revisions, universes, graph nodes and published manuscripts.
#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"
#include "support/KolvaBehaviorTestStore.h"

#include <gtest/gtest.h>

namespace {

namespace K = KolvaNodeKind;
// Shorthands for the two node types.
constexpr uint32_t S = KolvaNodeType::System;
constexpr uint32_t U = KolvaNodeType::User;
using Mode = KolvaClonePlanLinkMode;

// The three fields of a plan step that the tests compare; the defaulted == lets whole vectors of
// steps be compared.
struct Step {
    uint32_t source;
    uint32_t parentSource;
    Mode mode;
    bool operator==(const Step&) const = default;
};

std::vector<Step> s_steps(const KolvaClonePlan& plan)
{
    std::vector<Step> out;
    for (const auto& step : plan)
        out.push_back({step.sourceIndex, step.parentSourceIndex, step.mode});
    return out;
}

// A universe and a works whose revision adopts it, with ledgers, graphs, manuscripts,
// a binder and a published manuscript.
struct CloneVault {
    KolvaBehaviorTestStore s;
    uint32_t root, universeRoot, universe, universeEntity, worksRoot, works, draft, revision, setting, adopted, ledger,
        entity, graph, ownAlias, foreignAlias, manuscripts, manuscript, binder, binderNode, published,
        publishedRevision;

    // create() builds a node together with fixed children, which child() then reaches by position,
    // while add() appends one node; a trailing index argument names the node it links to.
    CloneVault()
    {
        root = s.addRoot(S, K::InvisibleRoot, "root");
        universeRoot = s.add(root, S, K::UniverseRoot, "ユニバース管理");
        universe = s.create(universeRoot, U, K::Universe, "世界");
        universeEntity = s.add(s.child(s.child(s.child(universe, 1), 1), 0), U, K::LedgerEntity, "王");
        worksRoot = s.add(root, S, K::WorksRoot, "作品管理");
        works = s.create(worksRoot, U, K::Works, "作品");
        draft = s.child(works, 1);
        revision = s.child(draft, 0);
        setting = s.child(revision, 0);
        // The setting's first child holds the linked universe that adopts universe.
        adopted = s.create(s.child(setting, 0), U, K::LinkedUniverse, "世界", nullptr, universe);
        ledger = s.child(setting, 1);
        entity = s.add(s.child(ledger, 0), U, K::LedgerEntity, "主人公");
        graph = s.child(setting, 2);
        // ownAlias links into this revision's ledger, foreignAlias into the universe's.
        ownAlias = s.add(graph, U, K::GraphAlias, "主人公", entity);
        foreignAlias = s.add(graph, U, K::GraphAlias, "王", universeEntity);
        manuscripts = s.child(revision, 1);
        manuscript = s.add(manuscripts, U, K::Manuscript, "第一話");
        binder = s.child(revision, 2);
        binderNode = s.add(binder, U, K::Generic, "資料");
        published = s.child(works, 2);
        publishedRevision = s.add(published, U, K::PublishedRevision, "公開版", revision);
    }
    KolvaClonePlan plan(uint32_t index, const KolvaOutlineCloneOptions& options = {}) const
    {
        // The output starts with a step no plan makes, so a plan that appended without clearing
        // would fail every comparison.
        KolvaClonePlan out{{99, 99, Mode::None}};
        s.behaviorOf(index)->buildClonePlan(s.nodes, index, options, out);
        return out;
    }
};

TEST(KolvaBehaviorClonePlans, WorksPlanCopiesTheFixedStructureWithItsLinks)
{
    CloneVault v;
    const auto& s = v.s;
    const uint32_t revision = v.revision, setting = v.setting;
    const uint32_t agents = s.child(revision, 3);
    // Steps follow a depth-first walk, each node before its children and in child order; a link
    // target inside the copied works is Internal, one outside it External.
    const std::vector<Step> expected = {
        {v.works, kNoNodeIndex, Mode::None},
        {s.child(v.works, 0), v.works, Mode::None},
        {v.draft, v.works, Mode::None},
        {revision, v.draft, Mode::None},
        {setting, revision, Mode::None},
        {s.child(setting, 0), setting, Mode::None},
        {v.adopted, s.child(setting, 0), Mode::External}, // the copy adopts the same universe
        {v.ledger, setting, Mode::None},
        {s.child(v.ledger, 0), v.ledger, Mode::None},
        {v.entity, s.child(v.ledger, 0), Mode::None},
        {s.child(v.ledger, 1), v.ledger, Mode::None},
        {s.child(v.ledger, 2), v.ledger, Mode::None},
        {v.graph, setting, Mode::None},
        {v.ownAlias, v.graph, Mode::Internal},     // points into the same revision's ledger
        {v.foreignAlias, v.graph, Mode::External}, // points into an adopted universe's ledger
        {v.manuscripts, revision, Mode::None},
        {v.manuscript, v.manuscripts, Mode::None},
        {v.binder, revision, Mode::None},
        {v.binderNode, v.binder, Mode::None},
        {agents, revision, Mode::None},
        {s.child(agents, 0), agents, Mode::None},
        {v.published, v.works, Mode::None},
        {v.publishedRevision, v.published, Mode::Internal}, // after its revision in the plan
        {s.child(v.works, 3), v.works, Mode::None},
    };
    EXPECT_EQ(s_steps(v.plan(v.works)), expected);

    // Without manuscripts and binder contents their folders are still copied, empty.
    KolvaOutlineCloneOptions bare;
    bare.cloneManuscripts = false;
    bare.cloneBinder = false;
    std::vector<Step> withoutContents = expected;
    std::erase_if(withoutContents,
                  [&](const Step& step) { return step.source == v.manuscript || step.source == v.binderNode; });
    EXPECT_EQ(s_steps(v.plan(v.works, bare)), withoutContents);

    // The revision plan is the same walk rooted at the revision.
    const std::vector<Step> revisionSteps(expected.begin() + 3, expected.begin() + 21);
    auto plan = s_steps(v.plan(revision));
    plan.front().parentSource = v.draft;
    EXPECT_EQ(plan, revisionSteps);
    EXPECT_EQ(v.plan(revision).front().parentSourceIndex, kNoNodeIndex);
}

TEST(KolvaBehaviorClonePlans, ChildrenOutsideTheFixedStructureAreNotCopied)
{
    CloneVault v;
    auto& s = v.s;
    // A user node added under 設定 by direct creation (default rules) stays behind.
    const uint32_t stray = s.create(v.setting, U, K::Note, "設定メモ");
    // Creating a Note directly under the setting gives a Generic node.
    EXPECT_EQ(s.kindOf(stray), K::Generic);
    for (const auto& step : v.plan(v.works))
        EXPECT_NE(step.sourceIndex, stray);
    for (const auto& step : v.plan(v.revision))
        EXPECT_NE(step.sourceIndex, stray);
}

TEST(KolvaBehaviorClonePlans, UniversePlanIgnoresTheOptions)
{
    CloneVault v;
    const auto& s = v.s;
    KolvaOutlineCloneOptions none{false, false, false};
    // All options false still give the full eleven steps: a universe plan copies everything.
    const auto plan = v.plan(v.universe, none);
    ASSERT_EQ(plan.size(), 11u); // the ten created slots and the ledger entry
    EXPECT_EQ(plan.front().sourceIndex, v.universe);
    EXPECT_EQ(plan[1].sourceIndex, s.child(v.universe, 0));
    EXPECT_EQ(plan.back().sourceIndex, s.child(v.universe, 2));
    EXPECT_EQ(s_steps(plan), s_steps(v.plan(v.universe)));
}

TEST(KolvaBehaviorClonePlans, DamagedFixedStructuresCannotBeCloned)
{
    const struct {
        const char* label;
        void (*damage)(CloneVault&);
        const char* message;
    } cases[] = {
        {"notebook missing", [](CloneVault& v) { v.s.nodes[v.works].m_data.m_children.pop_back(); },
         "固定構造ノードが見つかりません。"},
        {"draft doubled", [](CloneVault& v) { v.s.add(v.works, S, K::Draft, "草稿"); },
         "固定構造ノードが重複しています。"},
        {"ledger missing in an adopted universe",
         [](CloneVault& v) {
             auto& children = v.s.nodes[v.s.child(v.universe, 1)].m_data.m_children;
             children.erase(children.begin() + 1);
         },
         "固定構造ノードが見つかりません。"},
        {"foreign kind inside", [](CloneVault& v) { v.s.add(v.manuscripts, S, K::Kobo, "公募"); },
         "複製できないノード種別が含まれています。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CloneVault v;
        c.damage(v);
        // s_failure gives the message of the expected exception type, or "no failure" when nothing
        // is thrown.
        EXPECT_EQ(s_failure<std::logic_error>([&] { v.plan(v.works); }), c.message);
    }
}

TEST(KolvaBehaviorClonePlans, GraphNodesCloneByPlanAndKeepTheirNames)
{
    CloneVault v;
    auto& s = v.s;
    const uint32_t context = s.add(v.graph, U, K::GraphContext, "家族");
    const uint32_t alias = s.add(context, U, K::GraphAlias, "主人公", v.entity);
    const uint32_t aliasContext = s.add(alias, U, K::GraphContext, "関係");
    const uint32_t note = s.add(aliasContext, U, K::Note, "メモ");
    const uint32_t subContext = s.add(context, U, K::GraphContext, "分家");

    KolvaOutlineCloneOptions alone;
    alone.cloneDescendants = false;
    // Cloned alone, the alias still links to entity outside the copied subtree, hence External,
    // while in the works plan the same kind of link is Internal.
    EXPECT_EQ(s_steps(v.plan(alias, alone)), (std::vector<Step>{{alias, kNoNodeIndex, Mode::External}}));
    EXPECT_EQ(s_steps(v.plan(alias)), (std::vector<Step>{{alias, kNoNodeIndex, Mode::External},
                                                         {aliasContext, alias, Mode::None},
                                                         {note, aliasContext, Mode::None}}));
    // A context brings all its descendants, whatever the options.
    EXPECT_EQ(s_steps(v.plan(context, alone)), (std::vector<Step>{{context, kNoNodeIndex, Mode::None},
                                                                  {alias, context, Mode::External},
                                                                  {aliasContext, alias, Mode::None},
                                                                  {note, aliasContext, Mode::None},
                                                                  {subContext, context, Mode::None}}));
    const auto behavior = s.behaviorOf(context);
    // Graph nodes keep their names as clone roots, unlike the published manuscript below, which
    // gains a suffix.
    EXPECT_EQ(behavior->cloneName(s.nodes, context, context, true), "家族");
    EXPECT_EQ(s.behaviorOf(alias)->cloneName(s.nodes, alias, alias, true), "主人公");

    // Into a sub-context: the context alone; directly into itself: refused.
    const KolvaOutlineCloneOptions all;
    // A clone into a sub-context is allowed, with a plan that holds the context alone, so the copy
    // does not take in its own target. Into graph, outside the context, the reused plan is
    // refilled with all five steps.
    EXPECT_TRUE(behavior->canCloneIntoOwnSubtree(s.nodes, context, subContext, 0, all));
    EXPECT_FALSE(behavior->canCloneIntoOwnSubtree(s.nodes, context, context, 0, all));
    KolvaClonePlan plan;
    behavior->buildClonePlanTo(s.nodes, context, subContext, all, plan);
    EXPECT_EQ(s_steps(plan), (std::vector<Step>{{context, kNoNodeIndex, Mode::None}}));
    behavior->buildClonePlanTo(s.nodes, context, v.graph, all, plan);
    EXPECT_EQ(plan.size(), 5u);

    // A Generic node anywhere under the context makes its plan fail.
    s.add(subContext, U, K::Generic, "案");
    EXPECT_EQ(s_failure<std::logic_error>([&] { v.plan(context); }), "複製できないノード種別が含まれています。");
    // Graph roots themselves are copied only inside their revision or universe.
    EXPECT_FALSE(s.behaviorOf(v.graph)->canClone(s.nodes, v.graph));
}

TEST(KolvaBehaviorClonePlans, PublishedManuscriptClonesIntoAFurtherOneOfTheSameRevision)
{
    CloneVault v;
    auto& s = v.s;
    const auto behavior = s.behaviorOf(v.publishedRevision);
    EXPECT_TRUE(behavior->canClone(s.nodes, v.publishedRevision));
    // A published manuscript is cloned by plan: one External step, since its revision lies outside
    // the copy, and a name with the copy suffix.
    EXPECT_TRUE(behavior->usesClonePlan(s.nodes, v.publishedRevision, {}));
    EXPECT_EQ(s_steps(v.plan(v.publishedRevision)),
              (std::vector<Step>{{v.publishedRevision, kNoNodeIndex, Mode::External}}));
    EXPECT_EQ(behavior->cloneName(s.nodes, v.publishedRevision, v.publishedRevision, true), "公開版のコピー");

    // A link to a manuscript rather than a revision is a logic_error; no link at all is
    // out_of_range.
    const uint32_t wrong = s.add(v.published, U, K::PublishedRevision, "壊れた公開版", v.manuscript);
    EXPECT_EQ(s_failure<std::logic_error>([&] { v.plan(wrong); }),
              "公開原稿のリンク先はリビジョンである必要があります。");
    const uint32_t unlinked = s.add(v.published, U, K::PublishedRevision, "リンクなし");
    EXPECT_EQ(s_failure<std::out_of_range>([&] { v.plan(unlinked); }), "公開原稿のリンク先リビジョンが不正です。");

    // The first child of the revision's fourth child cannot be cloned.
    const uint32_t memoFolder = s.child(s.child(v.revision, 3), 0);
    EXPECT_FALSE(s.behaviorOf(memoFolder)->canClone(s.nodes, memoFolder));
}

TEST(KolvaBehaviorClonePlans, PlainCopiesCheckEveryCopiedNode)
{
    KolvaBehaviorTestStore s;
    const uint32_t root = s.addRoot(S, K::InvisibleRoot, "root");
    const uint32_t manuscript = s.add(root, U, K::Manuscript, "第一話");
    const uint32_t memo = s.add(manuscript, U, K::Note, "メモ");
    const uint32_t inner = s.add(manuscript, U, K::Manuscript, "入れ子");
    const uint32_t ai = s.add(root, U, K::AgentsNote, "AIメモ");
    const uint32_t aiGeneric = s.add(ai, U, K::Generic, "案");
    const uint32_t order = s.add(root, U, K::AgentsOrder, "指示");
    const uint32_t innerOrder = s.add(order, U, K::AgentsOrder, "指示2");
    const uint32_t generic = s.add(root, U, K::Generic, "案");
    const uint32_t folder = s.add(generic, U, K::ManuscriptsFolder, "章");
    const uint32_t binder = s.add(root, S, K::Binder, "バインダー");

    // Runs the clone root's per-node check on one node and gives the failure message.
    const auto validate = [&](uint32_t cloneRoot, uint32_t index) {
        return s_failure<std::logic_error>(
            [&] { s.behaviorOf(cloneRoot)->validateCloneNode(s.nodes, cloneRoot, index); });
    };
    // A manuscript copy may carry notes but not a nested manuscript; AI notes and orders accept
    // only their listed kinds; a ManuscriptsFolder under a Generic is refused; a Binder is refused
    // as root.
    EXPECT_EQ(validate(manuscript, manuscript), "no failure");
    EXPECT_EQ(validate(manuscript, memo), "no failure");
    EXPECT_EQ(validate(manuscript, inner), "複製できないノード種別が含まれています。");
    EXPECT_EQ(validate(ai, aiGeneric), "AIメモにはAIメモ、AIタスクメモ、または作者メモ以外の子孫を含められません。");
    EXPECT_EQ(validate(order, order), "no failure");
    EXPECT_EQ(validate(order, innerOrder),
              "AIオーダーメモには作者メモ、AIメモ、AIタスクメモ以外の子孫を含められません。");
    EXPECT_EQ(validate(generic, folder), "複製できないノード種別が含まれています。");
    EXPECT_EQ(validate(binder, binder), "複製できないノード種別です。");

    // These four are copied plainly, without a plan.
    for (uint32_t index : {manuscript, ai, order, generic})
        EXPECT_TRUE(s.behaviorOf(index)->canClone(s.nodes, index)) << s.at(index).m_name;
    for (uint32_t index : {manuscript, ai, order, generic})
        EXPECT_FALSE(s.behaviorOf(index)->usesClonePlan(s.nodes, index, {})) << s.at(index).m_name;
    EXPECT_FALSE(s.behaviorOf(binder)->canClone(s.nodes, binder));
    // The last argument marks the clone root: a descendant keeps its name, while the root gets the
    // copy suffix.
    EXPECT_EQ(s.behaviorOf(manuscript)->cloneName(s.nodes, manuscript, memo, false), "メモ");
    EXPECT_EQ(s.behaviorOf(manuscript)->cloneName(s.nodes, manuscript, manuscript, true), "第一話のコピー");
}

TEST(KolvaBehaviorClonePlans, DefaultsRefuseAndCheckIndices)
{
    // Dictionary runs on the default rules: every clone question answers no, and the naming and
    // planning calls throw.
    KolvaBehaviorTestStore s;
    const uint32_t root = s.addRoot(S, K::InvisibleRoot, "root");
    const uint32_t dictionary = s.add(root, S, K::Dictionary, "資料");
    const auto behavior = s.behaviorOf(dictionary);
    const KolvaOutlineCloneOptions options;
    KolvaClonePlan plan;
    EXPECT_FALSE(behavior->canClone(s.nodes, dictionary));
    EXPECT_FALSE(behavior->usesClonePlan(s.nodes, dictionary, options));
    EXPECT_FALSE(behavior->canCloneIntoOwnSubtree(s.nodes, dictionary, root, 0, options));
    EXPECT_FALSE(behavior->needsConversionOnAttach(s.nodes, dictionary));
    EXPECT_EQ(s_failure<std::logic_error>([&] { behavior->validateCloneNode(s.nodes, dictionary, dictionary); }),
              "複製できないノード種別です。");
    EXPECT_EQ(s_failure<std::logic_error>([&] { behavior->cloneName(s.nodes, dictionary, dictionary, true); }),
              "複製できないノード種別です。");
    EXPECT_EQ(s_failure<std::logic_error>([&] { behavior->buildClonePlan(s.nodes, dictionary, options, plan); }),
              "複製計画を持たないノード種別です。");
    // The default convertKind refuses with runtime_error.
    EXPECT_EQ(s_failure<std::runtime_error>([&] { behavior->convertKind(nullptr, s.nodes, dictionary, K::Note); }),
              "invalid operation!");
    // Index 7 lies past the two nodes and kNoNodeIndex names no node, so each call gives
    // out_of_range for both.
    for (uint32_t bad : {uint32_t(7), kNoNodeIndex}) {
        EXPECT_EQ(s_failure<std::out_of_range>([&] { behavior->canClone(s.nodes, bad); }),
                  "複製対象ノードが不正です。");
        EXPECT_EQ(s_failure<std::out_of_range>([&] { behavior->buildClonePlanTo(s.nodes, bad, root, options, plan); }),
                  "複製対象ノードが不正です。");
        EXPECT_EQ(s_failure<std::out_of_range>(
                      [&] { behavior->canCloneIntoOwnSubtree(s.nodes, dictionary, bad, 0, options); }),
                  "複製対象ノードが不正です。");
    }

    // A node is not its own strict ancestor but is its own clone ancestor-or-self; root lies above
    // dictionary, not below it.
    EXPECT_FALSE(s_isStrictAncestor(s.nodes, dictionary, dictionary));
    EXPECT_TRUE(s_isStrictAncestor(s.nodes, root, dictionary));
    EXPECT_TRUE(s_isCloneAncestorOrSelf(s.nodes, dictionary, dictionary));
    EXPECT_FALSE(s_isCloneAncestorOrSelf(s.nodes, dictionary, root));
}

} // namespace
