// The security filter's verdicts over a real vault: a table of scopes, grants and nodes,
// the required scope of each refusal, and the filter's own state.
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"

#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaMcpTestVault.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

using namespace kolva_test;

namespace {

using V = McpTestVault;
using A = KolvaAgent2McpAccess;
namespace S = KolvaAgent2McpScope;

// Selects the temporary grant that is put on the filter before a case is judged.
enum class Grant { None, RevisionA2, WorkB, WorkClosed, BinderOnCurrentRevision, BinderOnOtherRevision };

// One row of the verdict table: the filter's base scope, one grant, the current and requested
// nodes, and the expected access.
struct VerdictCase {
    const char* label;
    uint32_t scope;
    Grant grant;
    // Member pointers into McpTestVault let the table be static, with node indices read from
    // whichever vault the test builds.
    uint32_t V::*current;
    uint32_t V::*requested;
    A access;
    // Empty for Allowed and Hidden rows; the test checks that the judgement's required scope
    // matches this exactly.
    const char* requiredScope; // for OutOfScope
};

// The rows cover each scope level, the refusals each one gives, hidden and note areas, open areas
// reachable from scope None, the work whose AI permission is off (which even a work grant leaves
// refused), and revision grants on the current and on another revision.
const VerdictCase kVerdicts[] = {
    {"current node itself", S::CurrentNode, Grant::None, &V::manuscript1, &V::manuscript1, A::Allowed, ""},
    {"child with current node only", S::CurrentNode, Grant::None, &V::manuscript1, &V::memo, A::OutOfScope,
     "current_subtree"},
    {"work above with current node only", S::CurrentNode, Grant::None, &V::manuscript1, &V::workA, A::OutOfScope,
     "current_subtree"},
    {"child in subtree", S::CurrentSubtree, Grant::None, &V::manuscript1, &V::memoChild, A::Allowed, ""},
    {"hidden task in subtree", S::CurrentSubtree, Grant::None, &V::manuscript1, &V::hiddenTask, A::Hidden, ""},
    {"memo under hidden task", S::CurrentSubtree, Grant::None, &V::manuscript1, &V::underHidden, A::Hidden, ""},
    {"manuscript of the revision", S::Manuscripts, Grant::None, &V::manuscript1, &V::manuscript2, A::Allowed, ""},
    {"setting with manuscripts only", S::Manuscripts, Grant::None, &V::manuscript1, &V::settingEntry,
     A::OutOfScope, "settings_only"},
    {"binder with manuscripts only", S::Manuscripts, Grant::None, &V::manuscript1, &V::binderItem, A::OutOfScope,
     "binder_only"},
    {"other revision", S::Manuscripts, Grant::None, &V::manuscript1, &V::manuscriptA2, A::OutOfScope,
     "external_revision"},
    {"other work", S::RevisionAll, Grant::None, &V::manuscript1, &V::manuscriptB, A::OutOfScope, "external_work"},
    {"manuscript with scope None", S::None, Grant::None, &V::manuscript1, &V::manuscript2, A::OutOfScope,
     "manuscript_only"},
    {"binder in whole revision", S::RevisionAll, Grant::None, &V::manuscript1, &V::binderItem, A::Allowed, ""},
    {"consulted work in revision scope", S::RevisionAll, Grant::None, &V::manuscript1, &V::workA, A::Allowed, ""},
    {"note without user notes", S::RevisionAll, Grant::None, &V::manuscript1, &V::note, A::Hidden, ""},
    {"note with user notes", S::RevisionAll | S::UserNotes, Grant::None, &V::manuscript1, &V::note, A::Allowed, ""},
    {"note child with user notes", S::RevisionAll | S::UserNotes, Grant::None, &V::manuscript1, &V::noteChild,
     A::Hidden, ""},
    {"memo inside a note", S::RevisionAll | S::UserNotes, Grant::None, &V::manuscript1, &V::memoInNote, A::Hidden,
     ""},
    {"posting site in scope None", S::None, Grant::None, &V::manuscript1, &V::postingSite, A::Allowed, ""},
    {"contest in scope None", S::None, Grant::None, &V::manuscript1, &V::kobo, A::Allowed, ""},
    {"work without AI", S::RevisionAll, Grant::None, &V::manuscript1, &V::manuscriptClosed, A::OutOfScope,
     "work_ai_permission"},
    {"work without AI stays closed when granted", S::RevisionAll, Grant::WorkClosed, &V::manuscript1,
     &V::manuscriptClosed, A::OutOfScope, "work_ai_permission"},
    {"granted revision", S::Manuscripts, Grant::RevisionA2, &V::manuscript1, &V::manuscriptA2, A::Allowed, ""},
    {"granted work", S::CurrentNode, Grant::WorkB, &V::manuscript1, &V::manuscriptB, A::Allowed, ""},
    {"revision grant of the current revision", S::CurrentNode, Grant::BinderOnCurrentRevision, &V::manuscript1,
     &V::binderItem, A::Allowed, ""},
    {"revision grant of another revision", S::CurrentNode, Grant::BinderOnOtherRevision, &V::manuscript1,
     &V::binderItem, A::OutOfScope, "binder_only"},
    {"current node outside any revision", S::RevisionAll, Grant::None, &V::generic, &V::manuscript1, A::OutOfScope,
     "current_subtree"},
};

void s_applyGrant(V& v, KolvaAgent2McpSecurityFilter& filter, Grant grant)
{
    switch (grant) {
    case Grant::None: break;
    case Grant::RevisionA2: filter.addAllowedRevision(v.idOf(v.revisionA2)); break;
    case Grant::WorkB: filter.addAllowedWork(v.idOf(v.workB)); break;
    case Grant::WorkClosed: filter.addAllowedWork(v.idOf(v.workClosed)); break;
    // Turns on a Binder revision scope for revisionA1; the row using it expects binderItem to
    // become Allowed under CurrentNode scope, while the same grant for revisionA2 still refuses it
    // as binder_only.
    case Grant::BinderOnCurrentRevision: filter.setRevisionScope(true, v.idOf(v.revisionA1), S::Binder); break;
    case Grant::BinderOnOtherRevision: filter.setRevisionScope(true, v.idOf(v.revisionA2), S::Binder); break;
    }
}

} // namespace

TEST(KolvaAgent2McpSecurityFilter, VerdictTable)
{
    // One vault serves every row; each row builds its own filter, so no grant carries over into
    // the next row.
    V v;
    for (const VerdictCase& c : kVerdicts) {
        SCOPED_TRACE(c.label);
        KolvaAgent2McpSecurityFilter filter(&v.outline(), c.scope);
        s_applyGrant(v, filter, c.grant);
        const uint32_t current = v.*(c.current);
        const uint32_t requested = v.*(c.requested);
        // The live access check and the judgement made from a snapshot must reach the same verdict
        // for each row.
        EXPECT_EQ(s_checkMcpAccess(&filter, &v.outline(), current, requested), c.access);
        KolvaAgent2McpVaultFacts facts(v.outline().persistence());
        const KolvaAgent2McpJudgement judgement =
            s_judgeMcpNode(filter.snapshot(), &v.outline(), current, requested, facts);
        EXPECT_EQ(judgement.access, c.access);
        EXPECT_EQ(judgement.permission.requiredScope, c.requiredScope);
        // The hidden and permission-required flags must match the access result, so a row can
        // never set both.
        EXPECT_EQ(judgement.permission.hidden, c.access == A::Hidden);
        EXPECT_EQ(judgement.permission.permissionRequired, c.access == A::OutOfScope);
        if (c.access == A::OutOfScope) {
            ASSERT_TRUE(judgement.permission.target.has_value());
            // A refusal names its target node, so the client can ask for that node's scope.
            EXPECT_EQ(judgement.permission.target->nodeId, v.idOf(requested));
            // A node the work's AI permission closes is never named, not even to ask.
            EXPECT_EQ(judgement.permission.target->displayName,
                      std::string(c.requiredScope) == "work_ai_permission" ? "" : v.nameOf(requested));
        }
    }
}

// One judge decides that a node speaks for a work: the work's own nodes, its published
// manuscript's registration and contest entry (open areas otherwise), and any link whose
// chain leads there. A link to a hidden node is hidden with it.
TEST(KolvaAgent2McpSecurityFilter, NodesSpeakingForAWorkFollowItsAiPermission)
{
    V v;
    // Sets up the closed work's registration, contest entry and published manuscript; the cases
    // below then test these nodes.
    v.tieNodesToClosedWork();
    // Appends a generic node under binderA1 that carries the target's name and points to it
    // through m_linkTo. The exclusive lock lasts only for the assignment, until the lambda
    // returns.
    const auto linkTo = [&](uint32_t target) {
        const uint32_t link = v.appendNode(v.binderA1, V::K::Generic, v.nameOf(target));
        KolvaOutlineStateTestAccess access(v.outline());
        auto lock = access.lockExclusive();
        access.nodes()[link].m_data.m_linkTo = target;
        return link;
    };
    // closed is the answer expected from the work AI permission check, access from a direct
    // request, and listed from the listing judgement.
    struct Case {
        const char* label;
        uint32_t node;
        bool closed;
        A access;
        A listed;
    };
    // Nodes the closed work speaks for are refused as OutOfScope when asked for directly but are
    // Hidden in listings; another work stays OutOfScope in both.
    const Case cases[] = {
        {"registration", v.registrationClosed, true, A::OutOfScope, A::Hidden},
        {"contest entry", v.entryClosed, true, A::OutOfScope, A::Hidden},
        {"published manuscript", v.publishedClosed, true, A::OutOfScope, A::Hidden},
        {"the work itself", v.workClosed, true, A::OutOfScope, A::Hidden},
        {"link to the registration", linkTo(v.registrationClosed), true, A::OutOfScope, A::Hidden},
        {"link into the work", linkTo(v.manuscriptClosed), true, A::OutOfScope, A::Hidden},
        {"link to the hidden note", linkTo(v.noteChild), false, A::Hidden, A::Hidden},
        {"link to the consulted revision", linkTo(v.manuscript2), false, A::Allowed, A::Allowed},
        {"link to another revision", linkTo(v.manuscriptA2), false, A::Allowed, A::Allowed},
        {"contest of the entry", v.kobo, false, A::Allowed, A::Allowed},
        {"other work", v.manuscriptB, false, A::OutOfScope, A::OutOfScope},
    };
    // The work grant on the closed work must change nothing, as the closed rows still expect a
    // refusal.
    KolvaAgent2McpSecurityFilter filter(&v.outline(), S::RevisionAll);
    filter.addAllowedWork(v.idOf(v.workClosed)); // grants never open it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both node chains are built inside one readNodes call, so they come from the same view of
        // the outline.
        const auto [current, requested] = v.outline().readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            return std::make_pair(s_mcpNodeChain(nodes, v.manuscript1), s_mcpNodeChain(nodes, c.node));
        });
        KolvaAgent2McpVaultFacts facts(v.outline().persistence());
        EXPECT_EQ(s_mcpClosedByWorkAiPermission(requested, facts), c.closed);
        EXPECT_EQ(s_checkMcpAccess(&filter, &v.outline(), v.manuscript1, c.node), c.access);
        EXPECT_EQ(s_computeMcpListedAccess(filter.snapshot(), current, requested, facts), c.listed);
        // Every closed node reports work_ai_permission as its required scope, even under
        // RevisionAll with the work granted.
        if (c.closed) {
            EXPECT_EQ(s_mcpRequiredScopeName(current, requested, S::RevisionAll, facts), "work_ai_permission");
        }
    }
}

TEST(KolvaAgent2McpSecurityFilter, ReasonCodesFollowTheRequiredScope)
{
    // Most required scopes map to their own reason code; binder_only has none and maps to the
    // generic out_of_scope.
    EXPECT_EQ(s_mcpScopeReasonCode("work_ai_permission"), "work_ai_not_enabled");
    EXPECT_EQ(s_mcpScopeReasonCode("external_work"), "external_work_scope_required");
    EXPECT_EQ(s_mcpScopeReasonCode("external_revision"), "external_revision_scope_required");
    EXPECT_EQ(s_mcpScopeReasonCode("binder_only"), "out_of_scope");
}

TEST(KolvaAgent2McpSecurityFilter, EntryChecksRefuseMissingPieces)
{
    V v;
    KolvaAgent2McpSecurityFilter filter(&v.outline(), S::RevisionAll);
    // Returns the runtime_error message a call throws, or "accepted" if it returns normally, so
    // each refusal can be compared by its exact text.
    const auto message = [&](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message([&] { s_checkMcpAccess(nullptr, &v.outline(), v.manuscript1, v.manuscript1); }),
              "Agent2 MCP SecurityFilterが初期化されていません。");
    EXPECT_EQ(message([&] { s_checkMcpAccess(&filter, &v.outline(), kNoNodeIndex, v.manuscript1); }),
              "Agent2 MCPの現在ノードが見つかりません。");
    EXPECT_EQ(message([&] { s_checkMcpAccess(&filter, &v.outline(), v.manuscript1, kNoNodeIndex); }),
              "要求ノードが見つかりません。");
    // A null GUID resolves to the current node, while an unknown fresh GUID throws the same
    // missing-node message as a bad index.
    EXPECT_EQ(s_resolveRequestedNode(&v.outline(), GUID{}, v.manuscript1), v.manuscript1);
    EXPECT_EQ(message([&] { s_resolveRequestedNode(&v.outline(), s_newGuid(), v.manuscript1); }),
              "要求ノードが見つかりません。");
}

TEST(KolvaAgent2McpSecurityFilter, ClearingGrantsKeepsTheBaseScope)
{
    V v;
    KolvaAgent2McpSecurityFilter filter(&v.outline(), S::Manuscripts);
    filter.addAllowedWork(v.idOf(v.workB));
    // Adding the same work twice stores it once, so the allowed work list holds one id.
    filter.addAllowedWork(v.idOf(v.workB));
    filter.addAllowedRevision(v.idOf(v.revisionA2));
    filter.setRevisionScope(true, v.idOf(v.revisionA1), S::Binder);
    EXPECT_EQ(filter.snapshot().allowedWorkIds.size(), 1u);
    // Clearing removes the work, revision and revision-scope grants; the scope given to the
    // constructor stays as it was.
    filter.clearTemporaryGrants();
    const KolvaAgent2McpFilterState state = filter.snapshot();
    EXPECT_EQ(state.scope, static_cast<uint32_t>(S::Manuscripts));
    EXPECT_FALSE(state.revisionScopeActive);
    EXPECT_TRUE(state.revisionScopeId.isNull());
    EXPECT_EQ(state.revisionScopeFlags, 0u);
    EXPECT_TRUE(state.allowedWorkIds.empty());
    EXPECT_TRUE(state.allowedRevisionIds.empty());
}

TEST(KolvaAgent2McpSecurityFilter, RevisionGrantsAccumulateForOneRevisionAndReplaceOthers)
{
    V v;
    KolvaAgent2McpSecurityFilter filter(&v.outline(), S::CurrentNode);
    // Two grants for the same revision combine their flags with OR, so the second grant keeps the
    // first.
    filter.grantRevisionScope(v.idOf(v.revisionA1), S::RevisionAll);
    filter.grantRevisionScope(v.idOf(v.revisionA1), S::Manuscripts);
    KolvaAgent2McpFilterState state = filter.snapshot();
    EXPECT_TRUE(state.revisionScopeActive);
    EXPECT_EQ(state.revisionScopeId, v.idOf(v.revisionA1));
    EXPECT_EQ(state.revisionScopeFlags, static_cast<uint32_t>(S::RevisionAll | S::Manuscripts));
    // The change count is saved so the test can check that a grant for another revision raises it.
    const uint64_t before = state.changeCount;

    filter.grantRevisionScope(v.idOf(v.revisionA2), S::Binder);
    state = filter.snapshot();
    EXPECT_EQ(state.revisionScopeId, v.idOf(v.revisionA2));
    EXPECT_EQ(state.revisionScopeFlags, static_cast<uint32_t>(S::Binder)) << "another revision's grant starts over";
    EXPECT_GT(state.changeCount, before);

    // After the grant was withdrawn, a grant for the same revision starts from nothing.
    filter.setRevisionScope(false, v.idOf(v.revisionA2), S::Binder);
    filter.grantRevisionScope(v.idOf(v.revisionA2), S::Settings);
    EXPECT_EQ(filter.snapshot().revisionScopeFlags, static_cast<uint32_t>(S::Settings));
    // None of these revision grants touch the base scope from the constructor.
    EXPECT_EQ(filter.snapshot().scope, static_cast<uint32_t>(S::CurrentNode));
}
