// The consultation view's permission and Agent Memory requests in the running application
// with a vault open and a scripted provider: grants bound to the held call the page was
// shown, the revision grant and its flags, other works and their AI permission, and the
// memory list, decisions and archiving against the vault.
#include "views/consultation/KolvaConsultationView2.h"

#include "app/views/consultation/KolvaConsultationViewTestSupport.h"
#include "app/views/consultation/KolvaScriptedAgent.h"

#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "store/rules/KolvaAgentMemory.h"

using K = KolvaNodeKind::Value;
using kolva_test::ScriptedAgent;
using kolva_test::ScriptedAgentLog;
using kolva_test::ScriptedFactory;
using nlohmann::json;

namespace {

const char* const kMismatch = "許可要求と一致しない許可操作です。";

// Fixture for the permission and memory tests. Each test starts with two works appended and a view
// whose providers and factories are scripted peers sharing one log. That provider is set up until
// "agent-ready", and the view consults `episode`.
class KolvaConsultationView2PermissionsTest : public KolvaConsultationViewTest {
protected:
    void SetUp() override
    {
        KolvaConsultationViewTest::SetUp();
        // A fatal failure in the base setup leaves no vault or outline, so the rest of the setup
        // would only fail again.
        if (HasFatalFailure())
            return;
        appendTwoWorks();
        log = std::make_shared<ScriptedAgentLog>();
        view = makeView(side, "consultation-permissions-test", "consultation");
        // The lambdas capture this shared pointer, not `this`, so they keep the log alive for as
        // long as the view holds them.
        std::shared_ptr<ScriptedAgentLog> shared = log;
        view->m_createAgent = [shared](KolvaAgent2ProviderType type, IKolvaAgent2Callback* callback,
                                       KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history) {
            return std::make_unique<ScriptedAgent>(type, shared, callback, mcp, history);
        };
        view->m_createFactory = [shared](KolvaAgent2ProviderType type) {
            // The factory's first argument is false only for LmStudio.
            return std::make_unique<ScriptedFactory>(type != KolvaAgent2ProviderType::LmStudio, shared);
        };
        // Recording starts before the setup, so the "agent-ready" that the wait below looks for is
        // captured.
        recordPosted(*view);
        view->ensureAgentReady();
        ASSERT_TRUE(s_waitFor([&] { return !ofType("consultation:agent-ready").empty(); }));
        // Consulting `episode` decides the revision that revision grants bind to: the first test
        // expects `revisionScopeId` to be that revision's node id.
        view->setConsultationNode(episode);
    }

    // The error the request answered with, or "<none>".
    std::string request(const json& message)
    {
        // Clearing first means only the replies to this one message are inspected. With several
        // errors, the last one is returned.
        posted.clear();
        view->onWebMessageReceived(message.dump());
        const std::vector<json> errors = ofType("consultation:error");
        return errors.empty() ? std::string("<none>") : errors.back().value("message", "");
    }
    // Returns a snapshot, so each call reads the filter's state after the requests made so far.
    KolvaAgent2McpFilterState filter() { return view->securityFilter()->snapshot(); }
    void notice(const std::string& approvalId, const std::string& requiredScope, uint32_t target)
    {
        // Plays the provider forwarding a permission notice for a held call. The approval id, the
        // required scope and the target node are what a later grant from the page must match.
        view->onPermissionNoticeForwarded(KolvaAgent2ProviderType::Codex,
                                          {{"approvalId", approvalId}, {"requiredScope", requiredScope},
                                           {"targetNode", {{"nodeId", id(target)}, {"displayName", name(target)}}}});
    }
    KolvaAgentMemory memory(uint32_t n, const std::string& status, std::vector<std::string> targets)
    {
        // Saves a memory straight to the vault with a fresh id. Only a "pending_approval" memory
        // gets the pending action "remember"; any other status gets "none".
        KolvaAgentMemory m;
        m.memoryId = s_newGuid();
        m.displayName = "記憶" + std::to_string(n);
        m.body = "<img src=x onerror=alert(1)> 本文" + std::to_string(n);
        m.status = status;
        m.pendingAction = status == "pending_approval" ? "remember" : "none";
        m.targetProviders = std::move(targets);
        session().saveAgentMemory(m);
        return m;
    }

    std::shared_ptr<ScriptedAgentLog> log;
};

} // namespace

TEST_F(KolvaConsultationView2PermissionsTest, ScopeGrantsMustMatchTheHeldCallAndAccumulateInTheRevision)
{
    ASSERT_NE(view->securityFilter(), nullptr);
    // Holds call "7", asking for the whole revision of the consulted episode.
    notice("7", "revision_all", episode);
    const auto grant = [&](const std::string& approvalId, const std::string& scope) {
        json message{{"type", "consultation:scope-permission"}, {"provider", "codex"}, {"requiredScope", scope}};
        // An empty approval id leaves the key out altogether, which is the plain grant checked
        // further down.
        if (!approvalId.empty())
            message["approvalId"] = approvalId;
        return request(message);
    };
    // A grant naming a held call must be the one the page was shown.
    EXPECT_EQ(grant("7", "binder_only"), kMismatch);
    EXPECT_EQ(grant("8", "revision_all"), kMismatch);
    // Same id and scope, but the held call came from codex, so a claude grant is refused.
    EXPECT_EQ(request({{"type", "consultation:scope-permission"}, {"provider", "claude"}, {"approvalId", "7"},
                       {"requiredScope", "revision_all"}}),
              kMismatch);
    EXPECT_EQ(request({{"type", "consultation:permission-approved"}, {"provider", "codex"}, {"approvalId", "9"}}), kMismatch);
    EXPECT_FALSE(filter().revisionScopeActive) << "a refused grant grants nothing";
    // With no held call named, an unknown scope is refused with its own error rather than the
    // mismatch.
    EXPECT_EQ(grant("", "nonsense"), "この相談範囲は一時許可できません。");

    EXPECT_EQ(grant("7", "revision_all"), "<none>");
    EXPECT_TRUE(filter().revisionScopeActive);
    EXPECT_EQ(filter().revisionScopeId, outline().getNode(revision).m_data.m_nodeId);
    // Per the scope table below, 4 is the revision flag. The later plain grant of
    // "manuscript_only" adds 8, giving 12.
    EXPECT_EQ(filter().revisionScopeFlags, 4u);
    EXPECT_EQ(grant("7", "revision_all"), kMismatch) << "a decided call is no longer held";
    // Without an approval id the grant follows the plain rule.
    EXPECT_EQ(grant("", "manuscript_only"), "<none>");
    EXPECT_EQ(filter().revisionScopeFlags, 4u | 8u);
    // Approvals without an id do nothing, not even check the provider.
    EXPECT_EQ(request({{"type", "consultation:permission-approved"}, {"provider", "nobody"}}), "<none>");
    // A denial naming a call that is not held is answered with no error.
    EXPECT_EQ(request({{"type", "consultation:permission-denied"}, {"provider", "codex"}, {"approvalId", "41"}}), "<none>");

    // Another revision of the consulted node drops the grant.
    view->setConsultationNode(otherEpisode);
    EXPECT_FALSE(filter().revisionScopeActive);
}

TEST_F(KolvaConsultationView2PermissionsTest, OtherWorksNeedTheirAiPermissionAndTheHeldCallsTarget)
{
    const auto allow = [&](const std::string& approvalId, uint32_t target) {
        json message{{"type", "consultation:external-work-permission"}, {"provider", "codex"}, {"targetNodeId", id(target)}};
        if (!approvalId.empty())
            message["approvalId"] = approvalId;
        return request(message);
    };
    // With AI reading refused for the other work, even a grant without an approval id adds
    // nothing.
    allowAi(otherWork, false);
    EXPECT_EQ(allow("", otherEpisode), "AI閲覧を許可していない作品は相談対象に追加できません。");
    EXPECT_TRUE(filter().allowedWorkIds.empty());

    allowAi(otherWork, true);
    // The third work is AI-allowed, so the refusal at the next grant can come only from the
    // mismatch with the held call.
    const uint32_t thirdWork = append(worksRoot(), K::Works, "三作目");
    allowAi(thirdWork, true);
    notice("3", "external_work", otherEpisode);
    EXPECT_EQ(allow("3", thirdWork), kMismatch) << "the page asked for a work the agent did not";
    // Calls "3" and "4" are both held at once: call "3" is still granted after "4" arrives.
    notice("4", "revision_all", otherEpisode);
    EXPECT_EQ(allow("4", otherEpisode), kMismatch) << "the held call needs another scope";
    EXPECT_TRUE(filter().allowedWorkIds.empty());
    // The notice named `otherEpisode` while the grant names `otherWork` itself; both resolve to
    // the same work.
    EXPECT_EQ(allow("3", otherWork), "<none>") << "any node of the asked-for work names it";
    EXPECT_EQ(allow("", otherEpisode), "<none>");
    ASSERT_EQ(filter().allowedWorkIds.size(), 1u) << "a work allowed twice is listed once";
    EXPECT_EQ(filter().allowedWorkIds.front(), outline().getNode(otherWork).m_data.m_nodeId);

    // A malformed id fails at conversion, before any lookup. A well-formed but unknown id then
    // fails the node lookup.
    EXPECT_EQ(request({{"type", "consultation:external-work-permission"}, {"provider", "codex"}, {"targetNodeId", "x"}}),
              "UUID convert failed.");
    EXPECT_EQ(request({{"type", "consultation:external-work-permission"}, {"provider", "codex"},
                       {"targetNodeId", s_guidToString(s_newGuid())}}),
              "別作品参照許可の対象ノードが見つかりません。");

    // Another revision: only one of the same work, and never the consulted one.
    const auto allowRevision = [&](uint32_t target) {
        return request({{"type", "consultation:external-revision-permission"}, {"provider", "codex"}, {"targetNodeId", id(target)}});
    };
    // The consulted episode's own revision is not a different revision, so no target is found. An
    // episode of another work is sent to the work permission instead.
    EXPECT_EQ(allowRevision(episode), "別リビジョン参照許可の対象リビジョンが見つかりません。");
    EXPECT_EQ(allowRevision(otherEpisode), "別作品のリビジョンは作品参照として許可してください。");
    EXPECT_TRUE(filter().allowedRevisionIds.empty());
}

TEST_F(KolvaConsultationView2PermissionsTest, MemoryListDecisionsAndArchiving)
{
    std::vector<KolvaAgentMemory> codex;
    // Twenty-five active codex memories are saved. The current list counts 20 of them as active
    // and adds the two pending ones, 22 entries in all, with a pending one last.
    for (uint32_t n = 0; n < 25; ++n)
        codex.push_back(memory(n, "active", {"codex"}));
    // A memory meant only for claude-code is left out of the codex list but appears in "all".
    const KolvaAgentMemory claude = memory(30, "active", {"claude-code"});
    const KolvaAgentMemory pending = memory(31, "pending_approval", {"codex"});
    const KolvaAgentMemory rejected = memory(32, "pending_approval", {"codex"});

    const auto list = [&](const std::string& filter) {
        EXPECT_EQ(request({{"type", "consultation:agent-memory-list-request"}, {"providerFilter", filter}}), "<none>");
        const std::vector<json> lists = ofType("consultation:agent-memory-list");
        return lists.empty() ? json() : lists.back();
    };
    // An empty filter resolves to "current", and then to the current provider, codex.
    json current = list("");
    EXPECT_EQ(current["providerFilter"], "current");
    EXPECT_EQ(current["resolvedProvider"], "codex");
    EXPECT_EQ(current["currentProvider"], "codex");
    EXPECT_EQ(current["counts"], (json{{"active", 20}, {"pending", 2}}));
    EXPECT_EQ(current["memories"].size(), 22u);
    EXPECT_EQ(current["memories"][21]["status"], "pending_approval");
    const json& first = current["memories"][0];
    // Each listed memory carries exactly six members. Its update time is in Unix seconds, checked
    // to be after 1600000000.
    EXPECT_EQ(first.size(), 6u) << first.dump();
    EXPECT_TRUE(first["updatedAtUnix"].is_number_unsigned());
    EXPECT_GT(first["updatedAtUnix"].get<uint64_t>(), 1600000000u);
    json all = list("all");
    EXPECT_EQ(all["resolvedProvider"], "all");
    bool hasClaude = false;
    for (const json& m : all["memories"])
        hasClaude = hasClaude || m["memoryId"] == s_guidToString(claude.memoryId);
    EXPECT_TRUE(hasClaude) << "\"all\" lists every provider's";
    EXPECT_EQ(request({{"type", "consultation:agent-memory-list-request"}, {"providerFilter", "user"}}),
              "Agent Memoryの表示対象providerが不正です。");

    const auto decide = [&](const char* type, const KolvaAgentMemory& m) {
        return request({{"type", type}, {"memoryId", s_guidToString(m.memoryId)}});
    };
    // Archiving applies only to active memories, so a pending one is refused.
    EXPECT_EQ(decide("consultation:agent-memory-archived", pending), "アーカイブ対象の有効Agent Memoryが見つかりません。");
    EXPECT_EQ(decide("consultation:agent-memory-approved", pending), "<none>");
    EXPECT_EQ(decide("consultation:agent-memory-rejected", rejected), "<none>");
    // Approval makes a pending memory active; rejection archives it. Once decided, a memory is no
    // longer pending, so rejecting it again is refused.
    EXPECT_EQ(session().vault()->fetchAgentMemory(pending.memoryId).status, "active");
    EXPECT_EQ(session().vault()->fetchAgentMemory(rejected.memoryId).status, "archived");
    EXPECT_EQ(decide("consultation:agent-memory-rejected", rejected), "破棄対象の承認待ちAgent Memoryが見つかりません。");
    EXPECT_EQ(decide("consultation:agent-memory-archived", codex[0]), "<none>");
    const KolvaAgentMemory archived = session().vault()->fetchAgentMemory(codex[0].memoryId);
    EXPECT_EQ(archived.status, "archived");
    // An archive requested from the page records "user" as the last modifier.
    EXPECT_EQ(archived.lastModifiedByProvider, "user");
    EXPECT_EQ(decide("consultation:agent-memory-archived", codex[0]), "アーカイブ対象の有効Agent Memoryが見つかりません。");
    EXPECT_EQ(request({{"type", "consultation:agent-memory-approved"}, {"memoryId", ""}}), "Agent Memory候補IDが指定されていません。");
    // Of the two pending memories, one was approved and one rejected, so none is left pending.
    EXPECT_EQ(list("codex")["counts"]["pending"], 0);
}

// A new provider numbers its held calls from "1" again: a notice its predecessor left must
// not let a grant of that number through.
TEST_F(KolvaConsultationView2PermissionsTest, ANoticeOfAProviderThatWasReplacedGrantsNothing)
{
    // The notice is held by the first provider, whose setup must end before
    // "consultation:agent-refresh" replaces it.
    notice("1", "revision_all", episode);
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning(); }));
    // 再確認 replaces the provider; its successor is ready again.
    const int created = log->created;
    posted.clear();
    view->onWebMessageReceived(json{{"type", "consultation:agent-refresh"}}.dump());
    ASSERT_TRUE(s_waitFor([&] { return !ofType("consultation:agent-ready").empty(); }));
    // Exactly one new provider was made, so the notice above belongs to a provider that no longer
    // exists.
    EXPECT_EQ(log->created, created + 1);
    EXPECT_EQ(request({{"type", "consultation:scope-permission"}, {"provider", "codex"}, {"approvalId", "1"},
                       {"requiredScope", "revision_all"}}),
              kMismatch);
    // The refused grant left the revision scope inactive.
    EXPECT_FALSE(filter().revisionScopeActive);
}
