// A tool call held for the user's approval, end to end: the real Codex provider talks to the
// scripted app-server (a real child process), which calls tools on the provider's real
// loopback endpoint during a turn; the held call's prompt shows on the real consultation
// page, and the page's own buttons decide it. Allowed, the call runs again under the widened
// scope and the agent gets the node; denied, the agent gets permission_denied.
#include "views/consultation/KolvaConsultationView2.h"

#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "app/views/consultation/KolvaScriptedAgent.h"
#include "app/views/manuscript/KolvaManuscriptToolTestSupport.h"

#include "agent/codex/KolvaAgent2Codex.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "core/KolvaGuidText.h"

using K = KolvaNodeKind::Value;
using kolva_test::ScriptedAgentLog;
using kolva_test::ScriptedFactory;
using nlohmann::json;

namespace {

class KolvaConsultationView2HeldCallTest : public KolvaManuscriptToolTest {
protected:
    void SetUp() override
    {
        KolvaManuscriptToolTest::SetUp();
        if (HasFatalFailure())
            return;
        works = append(worksRoot(), K::Works, "物語");
        revision = firstOfKind(works, K::Revision);
        episode = append(firstOfKind(revision, K::ManuscriptsRoot), K::Manuscript, "第1話");
        otherWork = append(worksRoot(), K::Works, "別の物語");
        otherEpisode = append(firstOfKind(firstOfKind(otherWork, K::Revision), K::ManuscriptsRoot), K::Manuscript, "外伝");
        for (uint32_t work : {works, otherWork}) {
            KolvaWorkSettings settings = session().loadWorkSettings(work);
            settings.allowAi = true;
            session().saveWorkSettings(work, settings);
        }
        fake = std::make_unique<KolvaCodexFakeAppServer>(root() / "codex");
    }
    void TearDown() override
    {
        view.reset();
        fake.reset();
        KolvaManuscriptToolTest::TearDown();
    }

    std::string id(uint32_t index) { return s_guidToString(outline().getNode(index).m_data.m_nodeId); }

    // The view on the real page, its Codex provider started on the scripted app-server.
    void openView()
    {
        view = KolvaConsultationView2::createInstance(app.get(), nullptr, "consultation-held-call-test", "consultation");
        view->setGeometry(0, 0, 640, 900);
        view->show();
        const std::filesystem::path tools = fake->toolsRoot();
        view->m_createAgent = [tools](KolvaAgent2ProviderType, IKolvaAgent2Callback* callback,
                                      KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history) {
            return std::make_unique<KolvaAgent2Codex>(tools, callback, mcp, history);
        };
        // The managed tool is in place; the install machinery is not what is tested here.
        std::shared_ptr<ScriptedAgentLog> log = std::make_shared<ScriptedAgentLog>();
        view->m_createFactory = [log](KolvaAgent2ProviderType) { return std::make_unique<ScriptedFactory>(true, log); };
        const std::filesystem::path local = root() / "local";
        view->m_localAppDataPath = [local] { return local; };
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        view->setConsultationNode(episode);
        view->ensureAgentReady();
        ASSERT_TRUE(waitForText(view.get(), "String(document.getElementById('send').disabled)", "false"));
    }

    std::string page(const std::string& script) { return js(view.get(), script); }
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

    uint32_t works = kNoNodeIndex;
    uint32_t revision = kNoNodeIndex;
    uint32_t episode = kNoNodeIndex;
    uint32_t otherWork = kNoNodeIndex;
    uint32_t otherEpisode = kNoNodeIndex;
    std::unique_ptr<KolvaCodexFakeAppServer> fake;
    std::unique_ptr<KolvaConsultationView2> view;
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
    s_pumpEvents(300);
    EXPECT_TRUE(toolResults().empty()) << "the call waits for the user";

    clickAction("このリビジョン全体を許可");
    ASSERT_TRUE(s_waitFor([&] { return toolResults().size() >= 1; }, 30000));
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
    ASSERT_TRUE(s_waitFor([&] { return toolResults().size() >= 2; }, 30000));
    EXPECT_EQ(toolResults()[1].value("errorCode", ""), "permission_denied") << toolResults()[1].dump();
    EXPECT_TRUE(view->securityFilter()->snapshot().allowedWorkIds.empty());

    // The turn ends with the agent's answer on the page.
    EXPECT_TRUE(waitForText(view.get(),
                            "String([...document.querySelectorAll('#messages .message.assistant .message-body')]"
                            ".some((b) => b.textContent.includes('読み終えました。')))",
                            "true"));
}
