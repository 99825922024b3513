// The view sets each provider up once: the real Codex and Claude Code providers against their
// scripted peers (real child processes), on the real consultation page. While a sign-in
// waits, F1, choosing a thread and sending leave the login alone and the page keeps showing
// the sign-in address with its copy and cancel buttons; the cancel ends the login. A peer
// that never answers ends the setup at the request's deadline, and the page can check again.
#include "views/consultation/KolvaConsultationView2.h"

#include "agent/claude/KolvaClaudeFakeTool.h"
#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "app/views/consultation/KolvaConsultationViewTestSupport.h"
#include "app/views/consultation/KolvaScriptedAgent.h"

#include "agent/claude/KolvaAgent2ClaudeCode.h"
#include "agent/codex/KolvaAgent2Codex.h"
#include "agent/history/KolvaAgent2HistoryStore.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

using kolva_test::ScriptedAgentLog;
using kolva_test::ScriptedFactory;
using nlohmann::json;

namespace {

constexpr const char* kCodexSignInUrl = "https://auth.example/login";
constexpr const char* kClaudeSignInUrl = "https://claude.example/oauth/authorize?code=true&state=s1";

class KolvaConsultationView2SignInTest : public KolvaConsultationViewTest {
protected:
    void SetUp() override
    {
        KolvaConsultationViewTest::SetUp();
        if (HasFatalFailure())
            return;
        appendTwoWorks();
        codex = std::make_unique<KolvaCodexFakeAppServer>(root() / "codex");
        claude = std::make_unique<KolvaClaudeFakeTool>(root() / "claude");
    }
    void TearDown() override
    {
        view.reset();
        codex.reset();
        claude.reset();
        KolvaConsultationViewTest::TearDown();
    }

    // The view on the real page with the real providers over the scripted peers. The
    // managed tools count as installed; the install machinery is not what is tested.
    void openView(const std::string& provider, std::chrono::milliseconds requestTimeout = std::chrono::seconds(60))
    {
        showView("consultation-sign-in-test");
        recordPosted(*view);
        const std::filesystem::path codexTools = codex->toolsRoot();
        const std::filesystem::path claudeTools = claude->toolsRoot();
        view->m_createAgent = [=, this](KolvaAgent2ProviderType type, IKolvaAgent2Callback* callback,
                                        KolvaAgent2McpProvider* mcp,
                                        KolvaAgent2HistoryStore* history) -> std::unique_ptr<IKolvaAgent2> {
            ++created;
            if (type == KolvaAgent2ProviderType::ClaudeCode) {
                auto agent = std::make_unique<KolvaAgent2ClaudeCode>(claudeTools, callback, mcp, history);
                agent->setUsageEndpoint(ClaudeUsageEndpoint{"127.0.0.1:1", {}});
                return agent;
            }
            auto agent = std::make_unique<KolvaAgent2Codex>(codexTools, callback, mcp, history);
            agent->setRequestTimeout(requestTimeout);
            // The browser cannot be opened on this machine: the page must show the address.
            agent->setUrlOpener([](const std::string&) { return false; });
            return agent;
        };
        std::shared_ptr<ScriptedAgentLog> log = std::make_shared<ScriptedAgentLog>();
        view->m_createFactory = [log](KolvaAgent2ProviderType type) {
            return std::make_unique<ScriptedFactory>(type != KolvaAgent2ProviderType::LmStudio, log, type);
        };
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        view->setConsultationNode(episode);
        view->onWebMessageReceived(json{{"type", "consultation:agent-selection"}, {"provider", provider}}.dump());
    }

    void receive(const json& message) { view->onWebMessageReceived(message.dump()); }
    bool waitForStatus(const std::string& status)
    {
        return s_waitFor([&] {
            const std::vector<json> statuses = ofType("consultation:agent-status");
            return !statuses.empty() && statuses.back().value("status", "") == status;
        });
    }
    // The page's sign-in panel shows this address in its field.
    bool waitForSignInPanel(const std::string& url)
    {
        return s_waitFor([&] {
            return page("String(!document.getElementById('sign-in').hidden && "
                        "document.getElementById('sign-in-url').value)") == url;
        });
    }
    void click(const std::string& id) { page("document.getElementById(" + json(id).dump() + ").click(); ''"); }

    // F1 twice, a thread of this provider chosen, a send: none may touch a waiting login.
    void everythingThatUsedToSetUpAgain(const std::string& provider, KolvaAgent2ProviderType type)
    {
        view->ensureAgentReady();
        view->ensureAgentReady();
        const GUID thread = s_newGuid();
        view->historyStore()->updateThread(thread, static_cast<uint32_t>(type), "", "", "前の相談", 1700000000);
        receive({{"type", "consultation:select-thread"}, {"threadId", s_guidToString(thread)}});
        receive({{"type", "consultation:send"}, {"prompt", "こんにちは"}, {"provider", provider}, {"mode", "free"},
                 {"scope", "current"}, {"model", ""}, {"reasoningEffort", ""}});
        // A setup they started would have made its provider in the call or in what it posted.
        ASSERT_TRUE(s_postedEventsDelivered());
    }

    std::unique_ptr<KolvaCodexFakeAppServer> codex;
    std::unique_ptr<KolvaClaudeFakeTool> claude;
    int created = 0;
};

} // namespace

TEST_F(KolvaConsultationView2SignInTest, CodexSignInSurvivesF1ThreadChoiceAndSendAndItsCancelEndsIt)
{
    // Signed out; the sign-in never completes on its own.
    codex->setScenario(json{{"script", {{"account/read", json::array({{{"reply", {{"account", nullptr}}}}})}}}});
    openView("codex");
    ASSERT_TRUE(waitForStatus("login-required"));
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning(); }));
    click("agent-login");
    ASSERT_TRUE(waitForSignInPanel(kCodexSignInUrl));
    EXPECT_EQ(page("String(document.getElementById('sign-in-cancel').hidden)"), "false");
    EXPECT_EQ(page("String(document.getElementById('sign-in-copy').hidden)"), "false");
    ASSERT_EQ(codex->starts().size(), 1u);
    const pid_t appServer = codex->starts()[0]["pid"].get<pid_t>();
    IKolvaAgent2* provider = view->providerAgent(KolvaAgent2ProviderType::Codex);
    posted.clear();

    everythingThatUsedToSetUpAgain("codex", KolvaAgent2ProviderType::Codex);

    EXPECT_EQ(created, 1) << "no second provider";
    EXPECT_EQ(view->providerAgent(KolvaAgent2ProviderType::Codex), provider);
    EXPECT_FALSE(view->setupRunning()) << "no second setup";
    EXPECT_EQ(codex->starts().size(), 1u) << "the app-server under the sign-in was not restarted";
    EXPECT_FALSE(KolvaCodexFakeAppServer::liveProcessesOfGroup(appServer).empty());
    const std::vector<std::string> methods = codex->receivedMethods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 1);
    EXPECT_TRUE(waitForSignInPanel(kCodexSignInUrl)) << "the page still shows the waiting sign-in";
    for (const json& status : ofType("consultation:agent-status"))
        EXPECT_EQ(status.value("signInUrl", ""), kCodexSignInUrl) << status.dump();

    // The cancel ends the login with its app-server; a new provider finds the user signed out.
    click("sign-in-cancel");
    ASSERT_TRUE(waitForStatus("login-required"));
    EXPECT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return KolvaCodexFakeAppServer::liveProcessesOfGroup(appServer).empty(); }));
    // The page handles the status on its own turn: wait for it, as for the new provider.
    EXPECT_TRUE(s_waitFor([&] { return created == 2; }));
    EXPECT_TRUE(s_waitFor([&] { return page("String(document.getElementById('sign-in').hidden)") == "true"; }));
    EXPECT_TRUE(s_waitFor([&] { return page("String(document.getElementById('agent-recheck').disabled)") == "false"; }));
}

TEST_F(KolvaConsultationView2SignInTest, ClaudeLoginChildSurvivesF1AndItsCancelEndsIt)
{
    claude->setScenario(json{{"auth", KolvaClaudeFakeTool::answer({{"loggedIn", false}}, 1)},
                             {"login",
                              {{"stdout", std::string("Browser didn't open? Use the url below to sign in:\n\n") +
                                              kClaudeSignInUrl + "\n"},
                               {"hang", 60}}},
                             {"probe", KolvaClaudeFakeTool::probe()}});
    openView("claude");
    ASSERT_TRUE(waitForStatus("login-required"));
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning(); }));
    click("agent-login");
    ASSERT_TRUE(waitForSignInPanel(kClaudeSignInUrl));
    auto* provider = dynamic_cast<KolvaAgent2ClaudeCode*>(view->providerAgent(KolvaAgent2ProviderType::ClaudeCode));
    ASSERT_NE(provider, nullptr);
    const pid_t login = provider->childProcessId();
    ASSERT_GT(login, 0);
    posted.clear();

    everythingThatUsedToSetUpAgain("claude", KolvaAgent2ProviderType::ClaudeCode);

    EXPECT_EQ(created, 1);
    EXPECT_EQ(provider->childProcessId(), login) << "the login child runs on";
    EXPECT_EQ(claude->runs("login").size(), 1u);
    EXPECT_EQ(claude->runs("auth").size(), 1u) << "no second negotiation";
    for (const json& error : ofType("consultation:error"))
        EXPECT_EQ(error.value("message", ""), "相談AIへのログインが必要です。ログイン後にもう一度送信してください。");
    EXPECT_TRUE(waitForSignInPanel(kClaudeSignInUrl));

    click("sign-in-cancel");
    ASSERT_TRUE(waitForStatus("login-required"));
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(login).empty(); }));
    EXPECT_TRUE(s_waitFor([&] { return created == 2; }));
}

TEST_F(KolvaConsultationView2SignInTest, AMuteAppServerEndsTheSetupAtItsDeadlineAndRecheckWorks)
{
    codex->setScenario(json{{"script", {{"initialize", json::array({{{"silent", true}}})}}}});
    const auto start = std::chrono::steady_clock::now();
    // Long enough for a loaded machine to start the peer, short for a test.
    openView("codex", std::chrono::milliseconds(4000));
    ASSERT_TRUE(waitForStatus("error"));
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(ofType("consultation:agent-status").back()["message"], "Codex app-serverが応答しませんでした（initialize）。");
    EXPECT_TRUE(s_waitFor([&] { return page("String(document.getElementById('agent-recheck').disabled)") == "false"; }));

    // The peer answers again: 再確認 sets a new provider up and the page is ready.
    codex->setScenario(json::object());
    click("agent-recheck");
    ASSERT_TRUE(waitForText(view.get(), "String(document.getElementById('send').disabled)", "false"));
    EXPECT_EQ(created, 2);
}
