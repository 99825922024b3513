// A tool call held for the user's approval, end to end: the real Codex provider talks to the
// scripted app-server (a real child process), which calls tools on the provider's real
// loopback endpoint during a turn; the held call's prompt shows on the real consultation
// page, and the page's own buttons decide it. Allowed, the call runs again under the widened
// scope and the agent gets the node; denied, the agent gets permission_denied.
#include "views/consultation/KolvaConsultationView2.h"

#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "app/views/consultation/KolvaConsultationViewTestSupport.h"
#include "app/views/consultation/KolvaScriptedAgent.h"

#include "agent/codex/KolvaAgent2Codex.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"

using kolva_test::ScriptedAgentLog;
using kolva_test::ScriptedFactory;
using nlohmann::json;

namespace {

class KolvaConsultationView2HeldCallTest : public KolvaConsultationViewTest {
protected:
    void SetUp() override
    {
        KolvaConsultationViewTest::SetUp();
        if (HasFatalFailure())
            return;
        appendTwoWorks();
        for (uint32_t work : {works, otherWork})
            allowAi(work, true);
        fake = std::make_unique<KolvaCodexFakeAppServer>(root() / "codex");
    }
    void TearDown() override
    {
        view.reset();
        fake.reset();
        KolvaConsultationViewTest::TearDown();
    }

    // The view on the real page, its Codex provider started on the scripted app-server.
    void openView()
    {
        showView("consultation-held-call-test");
        const std::filesystem::path tools = fake->toolsRoot();
        view->m_createAgent = [tools](KolvaAgent2ProviderType, IKolvaAgent2Callback* callback,
                                      KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history) {
            return std::make_unique<KolvaAgent2Codex>(tools, callback, mcp, history);
        };
        // The managed tool is in place; the install machinery is not what is tested here.
        std::shared_ptr<ScriptedAgentLog> log = std::make_shared<ScriptedAgentLog>();
        view->m_createFactory = [log](KolvaAgent2ProviderType) { return std::make_unique<ScriptedFactory>(true, log); };
        connectOnPage();
    }

    void sendPrompt(const std::string& prompt)
    {
        page("var p = document.getElementById('prompt'); p.value = " + json(prompt).dump() +
             "; document.getElementById('send').click(); ''");
    }
    // The labels of the newest permission prompt's buttons, once one with that target shows.
    bool waitForPrompt(const std::string& targetName)
    {
        return s_waitFor([&] {
            return page("String([...document.querySelectorAll('.kind-permissionRequired .message-body')]"
                        ".some((b) => b.textContent.includes(" + json(targetName).dump() + ")))") == "true";
        });
    }
    void clickAction(const std::string& label)
    {
        page("[...document.querySelectorAll('.kind-permissionRequired .action')].find((b) => b.textContent === " +
             json(label).dump() + ").click(); ''");
    }
    // The tool results the agent received, in order.
    std::vector<json> toolResults()
    {
        std::vector<json> results;
        for (const json& line : fake->records())
            if (line.contains("mcp_result"))
                results.push_back(json::parse(line["mcp_result"]["content"][0]["text"].get<std::string>()));
        return results;
    }

    std::unique_ptr<KolvaCodexFakeAppServer> fake;
};

} // namespace

TEST_F(KolvaConsultationView2HeldCallTest, AnAllowedCallRunsAgainAndADeniedOneAnswersPermissionDenied)
{
    // One turn in which the agent reads the whole revision (outside the consulted episode),
    // then a manuscript of another work, then answers.
    const json delta = {{"method", "item/agentMessage/delta"}, {"params", {{"delta", "読み終えました。"}}}};
    fake->setScenario(
        {{"script",
          {{"turn/start",
            json::array({{{"reply", {{"turn", {{"id", "tu_1"}, {"status", "inProgress"}}}}}},
                         {{"mcp_call", {{"name", "sorvandel.get_node_summary"}, {"arguments", {{"nodeId", id(revision)}}}}}},
                         {{"mcp_call", {{"name", "sorvandel.get_node_content"}, {"arguments", {{"nodeId", id(otherEpisode)}}}}}},
                         {{"notify", delta}},
                         {{"notify", {{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}}}})}}}});
    ASSERT_NO_FATAL_FAILURE(openView());
    sendPrompt("物語全体を見て");

    // The held call's prompt, with the grant the agent asked for; the call is still waiting.
    ASSERT_TRUE(waitForPrompt(name(revision))) << page("[...document.querySelectorAll('#messages .message-body')]"
                                                       ".map((e) => e.textContent.trim()).join(' | ')")
                                               << "\nrecords: " << json(fake->records()).dump().substr(0, 3000);
    EXPECT_EQ(page("[...document.querySelectorAll('.kind-permissionRequired .action')].map((b) => b.textContent).join('|')"),
              "このリビジョン全体を許可|Sorvandelガイドを開く|今回は許可しない");
    // Nothing has answered the call yet. An answer given before the user's (a call not held)
    // would also reach the agent before the one the user's grant gives, which the checks below
    // read first.
    EXPECT_TRUE(toolResults().empty()) << "the call waits for the user";

    clickAction("このリビジョン全体を許可");
    ASSERT_TRUE(s_waitFor([&] { return toolResults().size() >= 1; }));
    const json allowed = toolResults()[0];
    EXPECT_FALSE(allowed.contains("errorCode")) << allowed.dump();
    EXPECT_NE(allowed.dump().find(json(name(revision)).dump()), std::string::npos) << allowed.dump();
    const KolvaAgent2McpFilterState filter = view->securityFilter()->snapshot();
    EXPECT_TRUE(filter.revisionScopeActive);
    EXPECT_EQ(filter.revisionScopeId, outline().getNode(revision).m_data.m_nodeId);
    EXPECT_EQ(filter.revisionScopeFlags & KolvaAgent2McpScope::RevisionAll, KolvaAgent2McpScope::RevisionAll);

    // The second call asks for another work; the user refuses it on the page.
    ASSERT_TRUE(waitForPrompt(name(otherEpisode)));
    EXPECT_EQ(page("[...document.querySelectorAll('.kind-permissionRequired .action')].map((b) => b.textContent).join('|')"),
              "この作品を相談対象に追加|Sorvandelガイドを開く|今回は許可しない");
    clickAction("今回は許可しない");
    ASSERT_TRUE(s_waitFor([&] { return toolResults().size() >= 2; }));
    EXPECT_EQ(toolResults()[1].value("errorCode", ""), "permission_denied") << toolResults()[1].dump();
    EXPECT_TRUE(view->securityFilter()->snapshot().allowedWorkIds.empty());

    // The turn ends with the agent's answer on the page.
    EXPECT_TRUE(waitForText(view.get(),
                            "String([...document.querySelectorAll('#messages .message.assistant .message-body')]"
                            ".some((b) => b.textContent.includes('読み終えました。')))",
                            "true"));
}

// The agent hangs up while its call waits for the user: the request closes on the page, and
// a grant the page still sends for it (a click that crossed the hang-up) widens nothing and
// runs nothing: no memo is written under the node the call asked for.
TEST_F(KolvaConsultationView2HeldCallTest, ARequestClosesWhenItsAgentHangsUpAndALateGrantRunsNothing)
{
    const json memo = {{"parentNodeId", id(otherEpisode)}, {"displayName", "去った相手のメモ"}, {"body", "本文"}};
    fake->setScenario(
        {{"script",
          {{"turn/start",
            json::array({{{"reply", {{"turn", {{"id", "tu_1"}, {"status", "inProgress"}}}}}},
                         // The turn stays open: only the hang-up can close the request.
                         {{"mcp_call", {{"name", "sorvandel.put_memo"}, {"arguments", memo}, {"abandon_after", 3}}}}})}}}});
    ASSERT_NO_FATAL_FAILURE(openView());
    recordPosted(*view);
    sendPrompt("別の物語にメモを残して");
    ASSERT_TRUE(waitForPrompt(name(otherEpisode)));
    const std::vector<json> notices = ofType("consultation:permission-required");
    ASSERT_EQ(notices.size(), 1u);
    const std::string approvalId = notices[0]["payload"].value("approvalId", "");
    ASSERT_FALSE(approvalId.empty());

    // The agent gives up waiting and closes its connection: the request leaves the page.
    ASSERT_TRUE(s_waitFor([&] { return page("String(document.querySelectorAll('.kind-permissionRequired').length)") == "0"; }))
        << "records: " << json(fake->records()).dump().substr(0, 2000);
    bool abandoned = false;
    for (const json& line : fake->records())
        abandoned = abandoned || line.contains("mcp_abandoned");
    EXPECT_TRUE(abandoned);

    // What a click that crossed the hang-up would send: refused, nothing granted or written.
    posted.clear();
    view->onWebMessageReceived(json{{"type", "consultation:external-work-permission"},
                                    {"provider", "codex"},
                                    {"approvalId", approvalId},
                                    {"targetNodeId", id(otherEpisode)}}
                                   .dump());
    ASSERT_FALSE(ofType("consultation:error").empty());
    EXPECT_TRUE(view->securityFilter()->snapshot().allowedWorkIds.empty());
    // The refusal was made in the call; what it posted has been delivered.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_TRUE(outline().getNode(otherEpisode).children().empty());
    EXPECT_TRUE(toolResults().empty()) << "the agent never got an answer";
}
