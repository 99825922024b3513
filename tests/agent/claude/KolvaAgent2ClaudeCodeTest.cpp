// The Claude Code provider end to end against a real scripted tool child (one run per
// request), a real MCP endpoint, vault and history on disk, and a loopback HTTPS stand-in
// for the usage endpoint: negotiation, usage, turns and their outcomes, the session key,
// cancel, and what reaches the child (arguments, environment, folder, input).
#include "agent/claude/KolvaAgent2ClaudeCode.h"

#include "agent/claude/KolvaAgent2ClaudeCodeLaunch.h"
#include "agent/install/KolvaManagedCliInstall.h"
#include "agent/claude/KolvaClaudeFakeTool.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestBed.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using nlohmann::json;

namespace {

// Records what the view is told; never blocks.
class ClaudeRecordingCallback : public IKolvaAgent2Callback {
public:
    void onStartConnecting(IKolvaAgent2*) override { add("start"); }
    void onPrepareMessage(IKolvaAgent2*, const std::string& text) override { add("prepare:" + text); }
    void onEndConnecting(IKolvaAgent2*) override { add("end"); }
    void onAccountNotification(IKolvaAgent2*, const KolvaAgent2AccountInfo& a) override
    {
        add("account:" + a.type + "/" + a.planType);
    }
    void onLimitNotification(IKolvaAgent2*, const KolvaAgent2RateLimits& l) override
    {
        std::lock_guard lock(mutex);
        limits.push_back(l);
    }
    void onContextUsageNotification(IKolvaAgent2*, const KolvaAgent2ContextUsage&) override {}
    void onModelListNotification(IKolvaAgent2*, const KolvaAgent2ModelList& m) override
    {
        std::lock_guard lock(mutex);
        models = m;
    }
    void onRequireAuthorization(IKolvaAgent2*) override { add("auth"); }
    void onSignInWaiting(IKolvaAgent2*, const std::string& url) override { add("sign-in:" + url); }
    void onMessageUpdated(IKolvaAgent2*) override {}
    void onTurnDelta(IKolvaAgent2*, const std::string&) override { add("delta"); }
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification&) override {}
    void onMcpProgress(IKolvaAgent2*, const KolvaAgent2McpProgress&) override {}
    void onAgentMemoAdded(IKolvaAgent2*, const GUID&) override {}
    void onAgentTaskAdded(IKolvaAgent2*, const GUID&) override {}
    void onOpenNodeRequest(IKolvaAgent2*, const GUID&, const std::optional<int64_t>&,
                           const std::optional<int64_t>&) override
    {
    }
    void onAbort(IKolvaAgent2*, const std::string& message) override { add("abort:" + message); }

    void add(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> eventList()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<KolvaAgent2RateLimits> limitList()
    {
        std::lock_guard lock(mutex);
        return limits;
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<KolvaAgent2RateLimits> limits;
    KolvaAgent2ModelList models;
};

class KolvaAgent2ClaudeCodeTest : public ::testing::Test, protected kolva_test::McpTestBed {
protected:
    KolvaAgent2ClaudeCodeTest() : fake(temp.path()) {}

    // A logged-in tool whose turns answer in order with the given entries.
    static json scenario(const json& turns)
    {
        return json{{"auth", KolvaClaudeFakeTool::loggedIn()}, {"probe", KolvaClaudeFakeTool::probe()}, {"turn", turns}};
    }

    void start(const json& script, const std::optional<ClaudeUsageEndpoint>& endpoint = std::nullopt)
    {
        fake.setScenario(script);
        provider = std::make_unique<KolvaAgent2ClaudeCode>(fake.toolsRoot(), &callback, mcp.get(), history.get());
        // No test reaches the vendor: the usage goes to a stand-in or to a closed port.
        provider->setUsageEndpoint(endpoint ? *endpoint : ClaudeUsageEndpoint{"127.0.0.1:1", {}});
        provider->setSteadyClock([this] { return clockMs.load(); });
        provider->applyRules(&rules);
        ready.reset();
        provider->setup(&ready);
        ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    }

    KolvaAgent2HistoryStore::ThreadLog log() { return history->readThreadLogLocked(conversation); }
    bool waitForMessages(size_t count)
    {
        return KolvaClaudeFakeTool::waitUntil([&] { return log().messages.size() >= count; },
                                              kTestWaitLimit);
    }
    void writeCredentials(const std::string& token)
    {
        std::filesystem::create_directories(s_claudeHomeFolder(fake.toolsRoot()));
        s_writeTextFile(s_claudeCredentialsPath(fake.toolsRoot()),
                        json{{"claudeAiOauth", {{"accessToken", token}}}}.dump());
    }

    KolvaTestTempDir temp;
    KolvaClaudeFakeTool fake;
    ClaudeRecordingCallback callback;
    KolvaManualResetEvent ready;
    std::atomic<uint64_t> clockMs{1000000};
    GUID conversation = s_newGuid();
    std::unique_ptr<KolvaAgent2ClaudeCode> provider;
};

constexpr const char* kSession1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSession2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

} // namespace

TEST_F(KolvaAgent2ClaudeCodeTest, NegotiationChecksTheSignInThenUsageThenModels)
{
    start(scenario(json::array()));
    const std::vector<std::string> expected{
        "start",
        "prepare:Claude Code認証状態を確認しています...",
        "account:claude.ai/max",
        "prepare:Claude Code使用量を確認しています...",
        "prepare:Claude Codeの使用状況を確認しています...",
        "prepare:Claude Codeモデルを確認しています...",
        "end",
    };
    EXPECT_EQ(callback.eventList(), expected);
    // No credentials: the REST query fails and the command-line query runs instead.
    EXPECT_EQ(fake.kinds(), (std::vector<std::string>{"auth", "usage", "probe"}));
    EXPECT_EQ(callback.models.defaultIndex, 0);
    EXPECT_EQ(callback.models.modelIds, (std::vector<std::string>{"claude-b", "claude-a"}));
    EXPECT_EQ(fake.runs("probe")[0]["stdin"], "Return exactly MODELPROBE.");
    EXPECT_EQ(fake.runs("usage")[0]["stdin"], "/usage");
    EXPECT_EQ(fake.runs("auth")[0]["stdin"], "");
}

TEST_F(KolvaAgent2ClaudeCodeTest, NegotiationOutcomes)
{
    const struct {
        const char* name;
        json auth;
        std::string last;
    } cases[] = {
        {"logged out", KolvaClaudeFakeTool::answer({{"loggedIn", false}}, 1), "end"},
        {"logged in but failing", KolvaClaudeFakeTool::answer({{"loggedIn", true}}, 1),
         "abort:Claude Code認証確認がエラーを返しました。"},
        {"no JSON", json{{"stdout", "Error: cannot start"}, {"stderr", "trace"}, {"exit", 1}},
         "abort:Claude Code認証状態のJSONが見つかりません。\nError: cannot start\ntrace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider.reset();
        callback.events.clear();
        start(json{{"auth", c.auth}});
        EXPECT_EQ(callback.eventList().back(), c.last);
        EXPECT_EQ(fake.runs("probe").size(), 0u);
    }
    // After a failed negotiation the queue refuses turns rather than hold them unseen.
    EXPECT_THROW(provider->sendTurn(conversation, "q", {}), std::runtime_error);
    try {
        provider->startLogin();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Claude Code Agent2のsetupが完了していません。");
    }
}

TEST_F(KolvaAgent2ClaudeCodeTest, LoginRunsTheToolsOwnLoginThenNegotiatesAgain)
{
    start(json{{"auth", json::array({KolvaClaudeFakeTool::answer({{"loggedIn", false}}, 1),
                                     KolvaClaudeFakeTool::loggedIn()})},
               {"login", {{"stdout", "ok"}, {"exit", 0}}},
               {"probe", KolvaClaudeFakeTool::probe()}});
    EXPECT_EQ(callback.eventList().back(), "end");
    provider->startLogin();
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("probe").size() == 1; }));
    EXPECT_EQ(fake.runs("login")[0]["argv"], (json::array({s_claudeLauncherPath(fake.toolsRoot()).string(), "auth",
                                                            "login", "--claudeai"})));
}

TEST_F(KolvaAgent2ClaudeCodeTest, ArgumentsEnvironmentFolderAndConfigurationReachTheChildAsTheyAre)
{
    KolvaScopedEnv apiKey("ANTHROPIC_API_KEY", "sk-user-key");
    KolvaScopedEnv oldToken("SORVANDEL_MCP_TOKEN", "stale");
    start(scenario(json::array({KolvaClaudeFakeTool::reply("答え", kSession1)})));
    provider->sendTurn(conversation, "質問", {std::nullopt, "claude-a", ""});
    ASSERT_TRUE(waitForMessages(2));
    const auto runs = fake.runs("turn");
    ASSERT_EQ(runs.size(), 1u);
    const json& run = runs[0];
    const std::filesystem::path workspace = s_claudeWorkspaceFolder(fake.toolsRoot());
    const std::string config = (workspace / "claude-mcp-config.json").string();
    EXPECT_EQ(run["argv"], (json::array({s_claudeLauncherPath(fake.toolsRoot()).string(), "-p", "--output-format",
                                         "json", "--tools", "", "--permission-mode", "dontAsk", "--mcp-config", config,
                                         "--strict-mcp-config", "--allowedTools", "mcp__sorvandel__*", "--model",
                                         "claude-a"})));
    EXPECT_EQ(run["cwd"], workspace.string());
    EXPECT_EQ(run["stdin"], "現在のユーザー発話:\n質問");
    const json& env = run["env"];
    EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
    EXPECT_EQ(env["DISABLE_AUTOUPDATER"], "1");
    EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], s_claudeHomeFolder(fake.toolsRoot()).string());
    EXPECT_EQ(env["SORVANDEL_MCP_TOKEN"], provider->mcpToken());
    EXPECT_FALSE(provider->mcpToken().empty());
    // (The fake's interpreter may put folders of its own in front.)
    const std::filesystem::path node = s_privateNodeFolder();
    EXPECT_NE(env["PATH"].get<std::string>().find((node.empty() ? std::string() : node.string() + ":") +
                                                  (fake.toolsRoot() / "bin").string() + ":"),
              std::string::npos);
    // The configuration names the endpoint; the token stays in the environment.
    const json expected = {{"mcpServers",
                            {{"sorvandel",
                              {{"type", "http"},
                               {"url", "http://127.0.0.1:" + std::to_string(provider->mcpPort()) + "/mcp"},
                               {"headers", {{"Authorization", "Bearer ${SORVANDEL_MCP_TOKEN}"}}},
                               {"alwaysLoad", true}}}}}};
    const std::string text = s_readTextFile(config);
    EXPECT_EQ(text, expected.dump(2));
    EXPECT_EQ(text.find(provider->mcpToken()), std::string::npos);
    // The folder of the tool's sign-in is the owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(s_claudeHomeFolder(fake.toolsRoot()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(s_claudeHomeFolder(fake.toolsRoot()) / "CLAUDE.md"));

    // A model the provider's list does not hold never reaches the command line.
    provider->sendTurn(conversation, "次", {std::nullopt, "--dangerously-skip-permissions", ""});
    ASSERT_TRUE(waitForMessages(4));
    const json argv = fake.runs("turn")[1]["argv"];
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions"), argv.end());
}

TEST_F(KolvaAgent2ClaudeCodeTest, EveryArgumentIsOneLiteralElement)
{
    start(scenario(json::array()));
    const std::vector<std::string> hostile{"\"", "$(touch pwned)", "a & b", "-rf", "", "`id`; exit 1"};
    provider->runCommand(hostile, 20000, false, std::nullopt);
    json expected = json::array({s_claudeLauncherPath(fake.toolsRoot()).string()});
    for (const std::string& argument : hostile)
        expected.push_back(argument);
    EXPECT_EQ(fake.runs().back()["argv"], expected);
    EXPECT_FALSE(std::filesystem::exists(s_claudeWorkspaceFolder(fake.toolsRoot()) / "pwned"));
}

TEST_F(KolvaAgent2ClaudeCodeTest, TurnsResumeTheSessionOrSendTheHistory)
{
    start(scenario(json::array({KolvaClaudeFakeTool::reply("一", kSession1), KolvaClaudeFakeTool::reply("二", kSession2),
                                KolvaClaudeFakeTool::reply("三", kSession2)})));
    provider->sendTurn(conversation, "first", {});
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(log().providerInternalId, std::string("claude-code:persistent-session:") + kSession1);
    provider->sendTurn(conversation, "second", {});
    ASSERT_TRUE(waitForMessages(4));
    const auto turns = fake.runs("turn");
    const json& argv = turns[1]["argv"];
    const auto resume = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(resume, argv.end());
    EXPECT_EQ(*(resume + 1), kSession1);
    EXPECT_EQ(turns[1]["stdin"], "現在のユーザー発話:\nsecond");
    EXPECT_EQ(log().messages[3].m_message, "二");

    // A key changed in the vault's log is not resumed: the history goes instead.
    {
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        history->appendMessage(conversation, static_cast<uint32_t>(KolvaAgent2ProviderType::ClaudeCode),
                               "claude-code:persistent-session:--help; rm -rf ~", "assistant", "改ざん", 1, nullptr);
    }
    provider->sendTurn(conversation, "third", {});
    ASSERT_TRUE(waitForMessages(7));
    const json third = fake.runs("turn")[2];
    EXPECT_EQ(std::find(third["argv"].begin(), third["argv"].end(), "--resume"), third["argv"].end());
    EXPECT_EQ(third["stdin"],
              "以下は同じSorvandel会話IDの直近履歴です。必要な文脈として参照してください。\n\n"
              "user:\nfirst\n\nassistant:\n一\n\nuser:\nsecond\n\nassistant:\n二\n\nassistant:\n改ざん\n\n"
              "現在のユーザー発話:\nthird");
}

TEST_F(KolvaAgent2ClaudeCodeTest, TurnOutcomes)
{
    const std::string session = kSession1;
    const struct {
        const char* name;
        json answer;
        const char* role;
        std::string text;
        const char* errorCode;
    } cases[] = {
        {"warning on stderr after the JSON",
         {{"stdout", json{{"is_error", false}, {"result", "答え"}, {"session_id", session}}.dump()},
          {"stderr", "warning: {deprecated}\n"}},
         "assistant", "答え", ""},
        {"exit code with a result", KolvaClaudeFakeTool::answer({{"is_error", true}, {"result", "rate limited"}}, 1),
         "system", "rate limited", "claude_turn_error"},
        {"exit code without a result", {{"stdout", "{\"is_error\":true}"}, {"stderr", "details"}, {"exit", 1}}, "system",
         "{\"is_error\":true}\ndetails", "claude_turn_error"},
        {"no JSON", {{"stdout", "plain"}}, "system", "Claude Code応答のJSONが見つかりません。\nplain", "claude_turn_error"},
        {"wrong type", KolvaClaudeFakeTool::answer({{"result", 5}}), "system", "Claude Codeの文字列フィールド形式が不正です。",
         "claude_turn_error"},
        {"empty result", KolvaClaudeFakeTool::answer({{"is_error", false}, {"result", ""}, {"session_id", session}}),
         "system", "Claude Code応答本文が空です。", "claude_empty_response"},
        {"no session", KolvaClaudeFakeTool::answer({{"is_error", false}, {"result", "x"}}), "system",
         "Claude Code応答のsession_idが空です。", "claude_session_protocol_error"},
    };
    // One provider answers every case, the tool's turns in the table's order: each case is a
    // conversation of its own, so no session or history carries over from the one before.
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(c.answer);
    start(scenario(answers));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conversation = s_newGuid();
        provider->sendTurn(conversation, "q", {});
        ASSERT_TRUE(waitForMessages(2));
        const auto message = log().messages[1];
        EXPECT_EQ(message.m_role, c.role);
        EXPECT_EQ(message.m_message, c.text);
        EXPECT_EQ(errorCodeOf(message), c.errorCode);
        // A failed turn keeps no session.
        EXPECT_EQ(log().providerInternalId.empty(), std::string(c.errorCode) != "");
    }
}

TEST_F(KolvaAgent2ClaudeCodeTest, CancelEndsTheWholeGroupAndRecordsTheCancel)
{
    start(scenario(json::array({{{"stdout", "working"}, {"child", true}, {"hang", 300}}})));
    EXPECT_FALSE(provider->cancelTurn());
    provider->sendTurn(conversation, "q", {});
    pid_t group = -1;
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] {
        group = provider->childProcessId();
        return group > 0 && KolvaClaudeFakeTool::liveProcessesOfGroup(group).size() >= 2;
    }));
    EXPECT_TRUE(provider->cancelTurn());
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(log().messages[1].m_message, "ユーザーが応答を中断しました。");
    EXPECT_EQ(errorCodeOf(log().messages[1]), "turn_cancelled");
    // SIGKILL has been sent to the whole group; its delivery takes a moment.
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).empty(); },
                                              kTestWaitLimit));
    // No usage query follows a cancelled turn.
    EXPECT_EQ(fake.runs("usage").size(), 1u);
}

TEST_F(KolvaAgent2ClaudeCodeTest, DestructionMidTurnLeavesNoProcess)
{
    start(scenario(json::array({{{"child", true}, {"hang", 300}}})));
    provider->sendTurn(conversation, "q", {});
    pid_t group = -1;
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] {
        group = provider->childProcessId();
        return group > 0 && KolvaClaudeFakeTool::liveProcessesOfGroup(group).size() >= 2;
    }));
    provider.reset();
    // SIGKILL has been sent to the whole group; its delivery takes a moment.
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).empty(); },
                                              kTestWaitLimit));
}

TEST_F(KolvaAgent2ClaudeCodeTest, UsageComesFromTheEndpointAtMostEveryThirtySeconds)
{
    KolvaClaudeFakeUsageServer server(temp.path() / "usage");
    server.setReply(200, R"({"five_hour":{"utilization":42.5,"resets_at":"2025-01-01T05:00:00+09:00"},)"
                         R"("seven_day":{"utilization":10,"resets_at":"2024-12-31T20:00:00Z"}})");
    const std::string token = "sk-ant-oat-SECRET-token-123";
    writeCredentials(token);
    testing::internal::CaptureStderr();
    start(scenario(json::array({KolvaClaudeFakeTool::reply("a", kSession1), KolvaClaudeFakeTool::reply("b", kSession1),
                                KolvaClaudeFakeTool::reply("c", kSession1)})),
          ClaudeUsageEndpoint{server.host(), server.caFile()});
    provider->sendTurn(conversation, "q1", {});
    ASSERT_TRUE(waitForMessages(2));
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return callback.limitList().size() == 2; }));
    clockMs += 31000;
    provider->sendTurn(conversation, "q2", {});
    ASSERT_TRUE(waitForMessages(4));
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return callback.limitList().size() == 3; }));
    // A failing endpoint: the command-line query runs instead.
    server.setReply(500, R"({"error":"overloaded"})");
    clockMs += 31000;
    provider->sendTurn(conversation, "q3", {});
    ASSERT_TRUE(waitForMessages(6));
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("usage").size() == 1; }));
    provider.reset();
    const std::string errors = testing::internal::GetCapturedStderr();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/api/oauth/usage");
    EXPECT_EQ(requests[0]["authorization"], "Bearer " + token);
    EXPECT_EQ(requests[0]["userAgent"], "Sorvandel Agent2 Claude usage/1.0");
    const auto limits = callback.limitList();
    ASSERT_EQ(limits.size(), 3u);
    for (const auto& l : limits) {
        EXPECT_EQ(l.primaryUsedPercent, 43);
        EXPECT_EQ(l.secondaryUsedPercent, 10);
        EXPECT_EQ(l.primaryResetsAt, 1735675200);
        EXPECT_EQ(l.secondaryResetsAt, 1735675200);
    }
    EXPECT_EQ(errors.find(token), std::string::npos);
    EXPECT_EQ(errors.find("SECRET"), std::string::npos);
}

TEST_F(KolvaAgent2ClaudeCodeTest, AnUnverifiedEndpointGetsNoAnswerTrusted)
{
    // The stand-in's certificate is not trusted without its CA: the query fails and the
    // command-line query runs.
    KolvaClaudeFakeUsageServer server(temp.path() / "usage");
    server.setReply(200, R"({"five_hour":{"utilization":1}})");
    writeCredentials("tok");
    start(scenario(json::array()), ClaudeUsageEndpoint{server.host(), {}});
    EXPECT_TRUE(callback.limitList().empty());
    EXPECT_EQ(fake.runs("usage").size(), 1u);
}

// A second setup while the login waits for the user is refused: the login child lives on,
// its address reaches the view, and the login ends as the tool ends it.
TEST_F(KolvaAgent2ClaudeCodeTest, ASecondSetupIsRefusedAndTheWaitingLoginSurvivesWithItsAddressShown)
{
    const std::string url = "https://claude.example/oauth/authorize?code=true&state=x";
    start(json{{"auth", json::array({KolvaClaudeFakeTool::answer({{"loggedIn", false}}, 1),
                                     KolvaClaudeFakeTool::loggedIn()})},
               {"login", {{"stdout", "Browser didn't open? Use the url below to sign in:\n\n" + url + "\n"}, {"hang", 2}}},
               {"probe", KolvaClaudeFakeTool::probe()}});
    provider->startLogin();
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] {
        const auto events = callback.eventList();
        return std::find(events.begin(), events.end(), "sign-in:" + url) != events.end();
    }));
    const pid_t login = provider->childProcessId();
    ASSERT_GT(login, 0);
    KolvaManualResetEvent again;
    try {
        provider->setup(&again);
        ADD_FAILURE() << "a second setup was taken";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Claude Code Agent2のsetupは既に実行されています。");
    }
    EXPECT_EQ(provider->childProcessId(), login) << "the login child was not touched";
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("probe").size() == 1; }));
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return callback.eventList().back() == "end"; }));
    for (const std::string& event : callback.eventList())
        EXPECT_EQ(event.rfind("abort:", 0), std::string::npos) << event;
}

TEST(KolvaClaudeSignInUrlTest, TheFirstFinishedHttpsAddressOfTheOutput)
{
    EXPECT_EQ(s_findClaudeSignInUrl("visit:\nhttps://a.example/x?y=1&z=2\n"), "https://a.example/x?y=1&z=2");
    EXPECT_EQ(s_findClaudeSignInUrl("go to \"https://a.example/p\" now"), "https://a.example/p");
    EXPECT_EQ(s_findClaudeSignInUrl("\x1b[1mhttps://a.example/q\x1b[0m\n"), "https://a.example/q");
    EXPECT_EQ(s_findClaudeSignInUrl("http://a.example/plain\n"), "");
    EXPECT_EQ(s_findClaudeSignInUrl("https://a.example/still-being-writ"), "") << "a line not finished yet";
    EXPECT_EQ(s_findClaudeSignInUrl("https:// \n"), "");
}

TEST_F(KolvaAgent2ClaudeCodeTest, SetupStateGuardsTheQueue)
{
    provider = std::make_unique<KolvaAgent2ClaudeCode>(fake.toolsRoot(), &callback, mcp.get(), history.get());
    EXPECT_THROW(provider->sendTurn(conversation, "q", {}), std::runtime_error);
    EXPECT_THROW(provider->startLogin(), std::runtime_error);
    EXPECT_FALSE(provider->cancelTurn());
    EXPECT_THROW(provider->applyRules(nullptr), std::runtime_error);
    start(scenario(json::array()));
    try {
        provider->sendTurn(conversation, "", {});
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Claude Codeへ送信する相談文が空です。");
    }
    KolvaManualResetEvent done;
    provider->shutdown(&done);
    EXPECT_TRUE(done.isSet());
    EXPECT_THROW(provider->sendTurn(conversation, "q", {}), std::runtime_error);
}

TEST_F(KolvaAgent2ClaudeCodeTest, TheFactoryMakesTheProviderOverItsToolsRoot)
{
    fake.setScenario(json{{"auth", KolvaClaudeFakeTool::answer({{"loggedIn", false}}, 1)}});
    std::unique_ptr<IKolvaAgent2> agent =
        createClaudeCodeAgent2Factory(fake.toolsRoot())->createAgent(&callback, mcp.get(), history.get());
    EXPECT_EQ(agent->providerType(), KolvaAgent2ProviderType::ClaudeCode);
    agent->setup(&ready);
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    EXPECT_EQ(fake.kinds(), (std::vector<std::string>{"auth"}));
    EXPECT_EQ(callback.eventList().back(), "end");
}

// A turn sent while the negotiation runs and then fails never reaches the tool: it ends in
// its conversation with the negotiation's reason, and the next setup negotiates first.
TEST_F(KolvaAgent2ClaudeCodeTest, ATurnQueuedBehindAFailedNegotiationEndsWithItsReason)
{
    fake.setScenario(json{{"auth", json::array({json{{"stdout", json{{"loggedIn", true}}.dump()}, {"exit", 1}, {"hang", 1}},
                                                KolvaClaudeFakeTool::loggedIn()})},
                          {"probe", KolvaClaudeFakeTool::probe()},
                          {"turn", KolvaClaudeFakeTool::reply("答え", kSession1)}});
    provider = std::make_unique<KolvaAgent2ClaudeCode>(fake.toolsRoot(), &callback, mcp.get(), history.get());
    provider->setUsageEndpoint(ClaudeUsageEndpoint{"127.0.0.1:1", {}});
    provider->applyRules(&rules);
    provider->setup(&ready);
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("auth").size() == 1; }));
    provider->sendTurn(conversation, "古い相談", {});
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    ASSERT_TRUE(waitForMessages(2));
    const auto failed = log().messages;
    EXPECT_EQ(failed[0].m_role, "user");
    EXPECT_EQ(failed[0].m_message, "古い相談");
    EXPECT_EQ(failed[1].m_role, "system");
    EXPECT_EQ(failed[1].m_message, "Claude Code認証確認がエラーを返しました。");
    EXPECT_EQ(failed[1].metadata.value("errorCode", ""), "claude_negotiation_failed");

    KolvaManualResetEvent again;
    provider->setup(&again);
    ASSERT_TRUE(again.waitFor(kTestWaitLimit));
    provider->sendTurn(conversation, "新しい相談", {});
    ASSERT_TRUE(waitForMessages(4));
    // The stale turn never ran; the new setup's negotiation came before the new turn.
    const std::vector<std::string> kinds = fake.kinds();
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 5),
              (std::vector<std::string>{"auth", "auth", "usage", "probe", "turn"}));
    EXPECT_NE(fake.runs("turn")[0]["stdin"].get<std::string>().find("新しい相談"), std::string::npos);
}

// A turn still queued when the provider shuts down ends with that reason in its conversation.
TEST_F(KolvaAgent2ClaudeCodeTest, ATurnStillQueuedAtShutdownEndsWithTheShutdown)
{
    start(scenario(json::array({json{{"stdout", ""}, {"hang", 30}}})));
    provider->sendTurn(conversation, "長い相談", {});
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("turn").size() == 1; }));
    const GUID waiting = s_newGuid();
    provider->sendTurn(waiting, "待っている相談", {});
    KolvaManualResetEvent done;
    provider->shutdown(&done);
    ASSERT_TRUE(done.isSet());
    const auto messages = history->readThreadLogLocked(waiting).messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].m_message, "待っている相談");
    EXPECT_EQ(messages[1].m_message, "Claude Code Agent2を終了したため、この相談は送信されませんでした。");
    EXPECT_EQ(messages[1].metadata.value("errorCode", ""), "claude_shutdown");
    EXPECT_EQ(fake.runs("turn").size(), 1u);
}
