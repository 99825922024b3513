// The Codex provider end to end against a real scripted app-server child and a real MCP
// endpoint, vault and history on disk: negotiation, turns (streaming, outcomes, cancel by
// restart, idle limit), sign-in, a killed peer, destruction, and generated images.
#include "agent/codex/KolvaAgent2Codex.h"

#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "agent/core/KolvaAgent2RecordingCallback.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestBed.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <csignal>
#include <mutex>

using nlohmann::json;

namespace {

class KolvaAgent2CodexTest : public ::testing::Test, protected kolva_test::McpTestBed {
protected:
    // The McpTestBed base is built first, so mcp already exists when the current node is set here.
    // The scripted server is built from temp.path() in the initializer list, which works only
    // because temp is declared above it and members are built in declaration order.
    KolvaAgent2CodexTest() : fake(temp.path()) { mcp->setCurrentNode(v.manuscript1); }

    // A provider over the fake with the scenario, set up and negotiated.
    void start(const json& scenario = json::object(), bool waitReady = true)
    {
        // The scenario goes in before the provider exists because setup is what launches the child
        // and runs its negotiation, and the child reads the scenario from its start.
        fake.setScenario(scenario);
        provider = std::make_unique<KolvaAgent2Codex>(fake.toolsRoot(), &callback, mcp.get(), history.get());
        // The opener runs on the provider's side but records under callback.mutex, the same lock
        // callback.read(openedUrls) takes, so the record and the test's reads do not race.
        // Returning openerWorks lets a test make the browser fail while still seeing every address
        // passed in.
        provider->setUrlOpener([this](const std::string& url) {
            std::lock_guard lock(callback.mutex);
            openedUrls.push_back(url);
            return openerWorks;
        });
        // The optional hooks are applied before setup so the negotiation itself already runs on
        // them; for example the mute-server test sets a 400 ms deadline that must govern the very
        // first request, initialize.
        if (requestTimeout)
            provider->setRequestTimeout(*requestTimeout);
        if (clock)
            provider->setSteadyClock([this] { return clockMs.load(); });
        // With waitReady false the caller may queue commands while the negotiation is still
        // running. A failed ASSERT here returns only from start, so the calling test goes on
        // afterwards.
        provider->setup(&ready);
        if (waitReady) {
            ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
        }
    }

    // Reads whatever conversation currently names, so tests that give each case a new GUID read
    // only that case's messages.
    KolvaAgent2HistoryStore::ThreadLog log() { return history->readThreadLogLocked(conversation); }
    // Waits until the conversation holds `count` messages.
    bool waitForMessages(size_t count)
    {
        // A turn writes the user's message and then one reply or outcome, so waitForMessages(2)
        // waits for the first full turn and 4 for the second.
        return KolvaCodexFakeAppServer::waitUntil([&] { return log().messages.size() >= count; },
                                                  kTestWaitLimit);
    }
    // Keeps every message the child received whose method matches, in the order received;
    // notifications such as "initialized" count too, since only the method is checked.
    std::vector<json> receivedOf(const std::string& method)
    {
        std::vector<json> found;
        for (const json& message : fake.received()) {
            if (message.value("method", "") == method)
                found.push_back(message);
        }
        return found;
    }
    // Gives the exception text, or an empty string when the call returns normally, so a test can
    // compare a refusal's wording directly.
    std::string failureOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    KolvaTestTempDir temp;
    KolvaCodexFakeAppServer fake;
    KolvaAgent2RecordingCallback callback;
    KolvaManualResetEvent ready;
    // Guarded by callback.mutex; both the fixture's opener and the factory test's opener push
    // under it.
    std::vector<std::string> openedUrls;
    bool openerWorks = true;
    std::optional<std::chrono::milliseconds> requestTimeout;
    bool clock = false;
    // Atomic because the provider's worker reads it through the steady-clock hook while the test
    // thread advances it. Used only when clock is true.
    std::atomic<uint64_t> clockMs{1000};
    GUID conversation = s_newGuid();
    // Declared last, so it is destroyed first: the provider's worker stops before the callback,
    // the scripted server and the temp folder it uses are torn down.
    std::unique_ptr<KolvaAgent2Codex> provider;
};

} // namespace

TEST_F(KolvaAgent2CodexTest, NegotiationReportsInOrderRegistersTheEndpointAndHandsItsTokenToTheChild)
{
    start();
    // One progress message per negotiation step, and the test requires exactly this order.
    const std::vector<std::string> expected{
        "Sorvandel MCP serverを起動しています...", "Codex app-serverを起動しています...",
        "Codex app-serverの入出力を準備しています...", "Codex app-serverを初期化しています...",
        "Codexアカウントを確認しています...", "Codex使用量を確認しています...",
        "Codexモデル一覧を取得しています...", "Sorvandel MCP toolsをCodexへ登録しています...",
    };
    EXPECT_EQ(callback.read(callback.prepares), expected);
    EXPECT_EQ(callback.read(callback.events).back(), "end");
    EXPECT_EQ(callback.ends.load(), 1);
    EXPECT_EQ(callback.read(callback.account).planType, "plus");
    ASSERT_EQ(callback.read(callback.limits).size(), 1u);
    EXPECT_EQ(callback.read(callback.limits)[0].primaryUsedPercent, 42); // 42.0 read as 42
    EXPECT_EQ(callback.read(callback.models).modelIds, std::vector<std::string>{"gpt-5"});

    // Pairs each received method with its id; a notification has no id, so it is recorded as null.
    std::vector<json> ids;
    std::vector<std::string> methods;
    for (const json& message : fake.received()) {
        methods.push_back(message["method"]);
        ids.push_back(message.contains("id") ? message["id"] : json());
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "account/read",
                                                 "account/rateLimits/read", "model/list", "config/batchWrite",
                                                 "config/mcpServer/reload", "config/batchWrite",
                                                 "config/mcpServer/reload", "mcpServerStatus/list"}));
    // The ids pin the numbering as it stands: initialize fixed at 1, the notification none, the
    // reads 2, 4 and 5, and the endpoint registration's five requests numbered from 1000 to 1004.
    EXPECT_EQ(ids, (std::vector<json>{1, nullptr, 2, 4, 5, 1000, 1001, 1002, 1003, 1004}));
    EXPECT_FALSE(fake.received()[3].contains("params")); // the rate-limit read has none

    // Two writes, each followed by a reload: the first leaves the server entry with enabled false,
    // the second writes the full entry with enabled true.
    const auto writes = receivedOf("config/batchWrite");
    ASSERT_EQ(writes.size(), 2u);
    const json& entry = writes[1]["params"]["edits"][0];
    EXPECT_EQ(entry["keyPath"], "mcp_servers.sorvandel");
    // The endpoint is addressed on loopback at the provider's own MCP port, so the URL is built
    // from mcpPort() at run time.
    EXPECT_EQ(entry["value"]["url"], "http://127.0.0.1:" + std::to_string(provider->mcpPort()) + "/mcp");
    EXPECT_EQ(entry["value"]["bearer_token_env_var"], "SORVANDEL_MCP_TOKEN");
    EXPECT_FALSE(writes[0]["params"]["edits"][0]["value"]["enabled"].get<bool>());
    EXPECT_TRUE(entry["value"]["enabled"].get<bool>());
    // The token reaches the child only through its environment, never a message.
    const std::string token = provider->mcpToken();
    // 36 is the length of a hyphenated GUID text: 32 hex digits plus 4 hyphens.
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(fake.starts()[0]["env"]["SORVANDEL_MCP_TOKEN"], token);
    // Every message sent to the child is dumped and searched, so the token may appear nowhere on
    // the wire, only in the environment of the first launch.
    for (const json& message : fake.received())
        EXPECT_EQ(message.dump().find(token), std::string::npos);
}

TEST_F(KolvaAgent2CodexTest, NegotiationOutcomes)
{
    const struct {
        const char* name;
        const char* script;
        const char* abort;  // "" = none
        bool login;         // onRequireAuthorization then onEndConnecting
        const char* lastMethod;
    } cases[] = {
        {"no account", R"({"account/read":[{"reply":{"account":null}}]})", "", true, "account/read"},
        {"refused sign-in", R"({"account/read":[{"error":{"message":"401 Unauthorized"}}]})", "", true,
         "account/read"},
        {"no efforts", R"({"model/list":[{"reply":{"data":[{"id":"m"}]}}]})",
         "Codex app-serverの推論候補形式が不正です。", false, "model/list"},
        {"rate limits unreadable", R"({"account/rateLimits/read":[{"reply":{"rateLimits":{"primary":{"usedPercent":42.5}}}}]})",
         "", false, "mcpServerStatus/list"},
        {"tools missing", R"({"mcpServerStatus/list":[{"reply":{"data":[{"name":"sorvandel","tools":{}}]}}]})",
         "Codex app-serverがAgent2 Sorvandel MCP toolsを取得できませんでした。", false, "mcpServerStatus/list"},
    };
    // Each case clears the callback's records, drops the previous provider and removes
    // record.jsonl from the temp folder before starting, so nothing from an earlier case is left
    // behind for this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callback.events.clear();
        callback.aborts.clear();
        callback.ends = 0;
        ready.reset();
        provider.reset();
        std::filesystem::remove(temp.path() / "record.jsonl");
        start(json{{"script", json::parse(c.script)}});
        const auto aborts = callback.read(callback.aborts);
        // An empty abort string means the case must not abort. With an abort the negotiation must
        // not also report its end; without one it must report exactly one end.
        if (*c.abort) {
            ASSERT_EQ(aborts.size(), 1u);
            EXPECT_EQ(aborts[0], c.abort);
            EXPECT_EQ(callback.ends.load(), 0);
        } else {
            EXPECT_TRUE(aborts.empty());
            EXPECT_EQ(callback.ends.load(), 1);
        }
        const auto events = callback.read(callback.events);
        // For the sign-in cases the last two events must be the auth request and then the end, so
        // the negotiation stops at the account step.
        if (c.login) {
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[events.size() - 2], "auth");
            EXPECT_EQ(events.back(), "end");
        }
        // The last method the child saw shows where the negotiation stopped; a fractional
        // usedPercent such as 42.5 does not stop it, and it still reaches mcpServerStatus/list.
        EXPECT_EQ(fake.receivedMethods().back(), c.lastMethod);
    }
}

TEST_F(KolvaAgent2CodexTest, TurnsStartThenResumeTheThreadAndStreamTheReply)
{
    start();
    KolvaAgent2TurnOptions options;
    provider->sendTurn(conversation, "hello", options);
    ASSERT_TRUE(waitForMessages(2));
    // The scripted reply streams two deltas, "a" and "b", which are reported one by one and stored
    // joined as "ab". The stored internal id is the thread id th_1 behind a fixed prefix.
    auto first = log();
    EXPECT_EQ(first.messages[0].m_role, "user");
    EXPECT_EQ(first.messages[1].m_role, "assistant");
    EXPECT_EQ(first.messages[1].m_message, "ab");
    EXPECT_EQ(first.providerInternalId, "codex-cwd-v2:th_1");
    EXPECT_EQ(callback.read(callback.deltas), (std::vector<std::string>{"a", "b"}));

    const auto starts = receivedOf("thread/start");
    ASSERT_EQ(starts.size(), 1u);
    // A new conversation first starts a thread in the consultation workspace with approval never
    // and a read-only sandbox; only then is the turn sent on that thread.
    const json& params = starts[0]["params"];
    EXPECT_EQ(params["cwd"], s_getConsultationWorkspaceFolder(fake.toolsRoot()).string());
    EXPECT_EQ(params["modelProvider"], "sorvandel_openai_no_ws");
    EXPECT_EQ(params["approvalPolicy"], "never");
    EXPECT_EQ(params["sandbox"], "read-only");
    const auto turnStarts = receivedOf("turn/start");
    ASSERT_EQ(turnStarts.size(), 1u);
    EXPECT_EQ(turnStarts[0]["params"]["threadId"], "th_1");
    EXPECT_EQ(turnStarts[0]["params"]["input"].size(), 1u); // no skill file yet
    // An empty modelId in the options leaves the model out of the request entirely.
    EXPECT_FALSE(turnStarts[0]["params"].contains("model"));

    // The rule files give the workspace its skill; the next turn resumes the thread.
    provider->applyRules(&rules);
    options.modelId = "gpt-5";
    provider->sendTurn(conversation, "again", options);
    ASSERT_TRUE(waitForMessages(4));
    // The history now holds th_1, so the second turn resumes that thread instead of starting a new
    // one.
    const auto resumes = receivedOf("thread/resume");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0]["params"]["threadId"], "th_1");
    const auto turnStartsAfter = receivedOf("turn/start");
    ASSERT_EQ(turnStartsAfter.size(), 2u);
    const json second = turnStartsAfter[1]["params"];
    ASSERT_TRUE(second.is_object()) << turnStartsAfter[1].dump();
    EXPECT_EQ(second["model"], "gpt-5");
    ASSERT_EQ(second["input"].size(), 2u);
    // With rules applied, the turn carries a second input item naming the workspace skill file's
    // path.
    EXPECT_EQ(second["input"][1]["path"], s_getWorkspaceSkillPath(fake.toolsRoot()).string());
}

TEST_F(KolvaAgent2CodexTest, TurnOutcomes)
{
    // Builds a turn/completed notification carrying the given turn object, for the end of each
    // scripted turn.
    const auto completed = [](const json& turn) {
        return json{{"notify", {{"method", "turn/completed"}, {"params", {{"turn", turn}}}}}};
    };
    // The scripted reply to turn/start, naming the turn "tu".
    const json reply = {{"reply", {{"turn", {{"id", "tu"}}}}}};
    const struct {
        const char* name;
        // The script played in answer to turn/start; the expected columns describe the second
        // history message and how many sign-in requests follow it.
        json actions;
        const char* role;
        const char* text;
        const char* errorCode;
        int authRequests;
    } cases[] = {
        {"content parts", json::array({reply,
                                       {{"notify", {{"method", "item/completed"},
                                                    {"params", {{"item", {{"type", "agentMessage"},
                                                                          {"content", json::array({{{"text", "x"}}, {{"text", "y"}}})}}}}}}}},
                                       completed({{"status", "completed"}})}),
         "assistant", "xy", "", 0},
        {"empty", json::array({reply, completed({{"status", "completed"}})}), "system", "Codex応答本文が空です。",
         "codex_empty_response", 0},
        {"interrupted", json::array({reply, completed({{"status", "interrupted"}})}), "system",
         "セッションを再開できません。", "codex_turn_not_completed", 0},
        {"sign in again", json::array({reply, completed({{"status", "failed"}, {"error", {{"message", "Please SIGN IN again"}}}})}),
         "system", "認証しなおしてください。", "codex_auth_required", 1},
        {"detailed error kind", json::array({reply, completed({{"status", "failed"},
                                                               {"error", {{"codexErrorInfo", {{"httpConnectionFailed", {{"httpStatusCode", 401}}}}},
                                                                          {"message", "stream disconnected"}}}})}),
         "system", "セッションを再開できません。", "codex_turn_not_completed", 0},
        {"refused turn", json::array({{{"error", {{"message", "token_invalidated"}}}}}), "system", "認証しなおしてください。",
         "codex_auth_required", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider.reset();
        callback.authRequests = 0;
        // A new conversation per case makes messages[1] this case's outcome.
        conversation = s_newGuid();
        start(json{{"script", {{"turn/start", c.actions}}}});
        provider->sendTurn(conversation, "q", {});
        ASSERT_TRUE(waitForMessages(2));
        const auto message = log().messages[1];
        EXPECT_EQ(message.m_role, c.role);
        EXPECT_EQ(message.m_message, c.text);
        EXPECT_EQ(errorCodeOf(message), c.errorCode);
        // The sign-in request follows the history item on the worker; stopping the provider
        // joins the worker, so every callback it makes has been made.
        provider.reset();
        EXPECT_EQ(callback.authRequests.load(), c.authRequests);
    }
}

TEST_F(KolvaAgent2CodexTest, CancelWhileStreamingRecordsTheCancelAndANewAppServerNegotiates)
{
    start(json{{"script",
                {{"turn/start", json::array({{{"reply", {{"turn", {{"id", "tu"}}}}}},
                                             {{"notify", {{"method", "item/agentMessage/delta"}, {"params", {{"delta", "a"}}}}}},
                                             {{"sleep", 60}}})}}}});
    // The process id is recorded so the old child's process group can be checked after the
    // restart.
    const pid_t first = provider->appServerProcessId();
    provider->sendTurn(conversation, "q", {});
    // Cancel only once a delta has arrived, so the turn is really streaming; the script's
    // 60-second sleep keeps it open until then.
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !callback.read(callback.deltas).empty(); }));
    // Per the test's name, the cancel restarts the app-server: the count of ends reaches 2 once
    // the new child's negotiation finishes, and the scripted server records two starts.
    EXPECT_TRUE(provider->cancelTurn());
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(errorCodeOf(log().messages[1]), "turn_cancelled");
    EXPECT_EQ(log().messages[1].m_message, "ユーザーが応答を中断しました。");
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return callback.ends.load() == 2; }));
    EXPECT_EQ(fake.starts().size(), 2u);
    EXPECT_NE(provider->appServerProcessId(), first);
    // The old id is passed as a group id, and no process of that group may still be alive.
    EXPECT_TRUE(KolvaCodexFakeAppServer::liveProcessesOfGroup(first).empty());
    const auto prepares = callback.read(callback.prepares);
    EXPECT_NE(std::find(prepares.begin(), prepares.end(), "Codex app-serverを再初期化しています..."), prepares.end());
    // The new app-server is initialised again with the fixed id.
    const auto initializes = receivedOf("initialize");
    ASSERT_EQ(initializes.size(), 2u);
    EXPECT_EQ(initializes[1]["id"], 1);
}

TEST_F(KolvaAgent2CodexTest, SilenceReachesTheIdleLimitOnTheTurnsOwnClock)
{
    clock = true;
    // The turn is answered but nothing else ever arrives, so only the idle limit can end it.
    start(json{{"script", {{"turn/start", json::array({{{"reply", {{"turn", {{"id", "tu"}}}}}}})}}}});
    provider->sendTurn(conversation, "q", {});
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !receivedOf("turn/start").empty(); }));
    // Ten minutes pass on the turn's clock; a stamp taken meanwhile only delays the limit.
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] {
        // Each poll advances the turn's clock by 600000 ms, ten minutes; polling goes on until the
        // outcome is logged, so the test does not depend on the limit's exact length.
        clockMs += 600000;
        return log().messages.size() >= 2;
    }, kTestWaitLimit));
    EXPECT_EQ(errorCodeOf(log().messages[1]), "codex_idle_timeout");
    EXPECT_EQ(log().messages[1].m_message, "Codex応答が一定時間進行しませんでした。");
}

TEST_F(KolvaAgent2CodexTest, AKilledPeerStopsTheProviderWhichSaysWhyOnceAndRefusesLaterCommands)
{
    start(json{{"script", {{"turn/start", json::array({{{"reply", {{"turn", {{"id", "tu"}}}}}}, {{"sleep", 60}}})}}}});
    provider->sendTurn(conversation, "q", {});
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !receivedOf("turn/start").empty(); }));
    ::kill(provider->appServerProcessId(), SIGKILL);
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(errorCodeOf(log().messages[1]), "codex_turn_exception");
    const std::string text = log().messages[1].m_message;
    EXPECT_NE(text.find("pipeが閉じられました。"), std::string::npos) << text;
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !callback.read(callback.aborts).empty(); }));
    // The stop is reported as exactly one abort whose text equals the history message's text.
    EXPECT_EQ(callback.read(callback.aborts), std::vector<std::string>{text});
    // After the stop, both commands throw that same text instead of being queued.
    EXPECT_EQ(failureOf([&] { provider->sendTurn(conversation, "more", {}); }), text);
    EXPECT_EQ(failureOf([&] { provider->startLogin(); }), text);
}

TEST_F(KolvaAgent2CodexTest, DestructionEndsAStubbornChildAndItsGrandchild)
{
    // The child ignores the end of its input and SIGTERM and starts a grandchild, so destruction
    // has to end both by stronger means.
    start(json{{"ignore_eof", true}, {"ignore_sigterm", true}, {"grandchild", true}});
    const pid_t group = provider->appServerProcessId();
    // At least the child and its grandchild share the group before destruction.
    ASSERT_GE(KolvaCodexFakeAppServer::liveProcessesOfGroup(group).size(), 2u);
    provider.reset();
    // The end is awaited rather than checked at once, since the processes may take a moment to
    // vanish after the provider is gone.
    EXPECT_TRUE(KolvaCodexFakeAppServer::waitUntil(
        [&] { return KolvaCodexFakeAppServer::liveProcessesOfGroup(group).empty(); }));
}

TEST_F(KolvaAgent2CodexTest, CommandsQueuedTogetherAllRunInOrder)
{
    start(json::object(), false);
    // Queued while the negotiation runs: one wake-up stands for several commands.
    provider->sendTurn(conversation, "one", {});
    provider->sendTurn(conversation, "two", {});
    // Both turns must complete, each with its own "ab" reply, in the order sent.
    ASSERT_TRUE(waitForMessages(4));
    const auto messages = log().messages;
    EXPECT_EQ(messages[0].m_message, "one");
    EXPECT_EQ(messages[1].m_message, "ab");
    EXPECT_EQ(messages[2].m_message, "two");
    EXPECT_EQ(messages[3].m_message, "ab");
}

TEST_F(KolvaAgent2CodexTest, LoginOpensOnlyHttpsAndWaitsForItsOwnLoginId)
{
    // The default reply is played first; then a completion for another login id, with success
    // false, which must be ignored, then the real completion for L1.
    const json login = json::array(
        {{{"default", true}},
         {{"notify", {{"method", "account/login/completed"}, {"params", {{"loginId", "other"}, {"success", false}}}}}},
         {{"notify", {{"method", "account/login/completed"}, {"params", {{"loginId", "L1"}, {"success", true}}}}}}});
    start(json{{"script", {{"account/login/start", login}}}});
    provider->startLogin();
    // Two ends: one for the negotiation, one for the account sequence after the sign-in.
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return callback.ends.load() == 2; }));
    EXPECT_EQ(callback.read(openedUrls), std::vector<std::string>{"https://auth.example/login"});
    EXPECT_TRUE(callback.read(callback.aborts).empty());
    const auto reads = receivedOf("account/read");
    ASSERT_EQ(reads.size(), 3u); // negotiation, after the login, the account sequence again
    // The read after the sign-in asks for refreshToken true.
    EXPECT_TRUE(reads[1]["params"]["refreshToken"].get<bool>());

    provider.reset();
    // A reply whose sign-in address uses the file scheme instead of https.
    const json fileUrl = json::array({{{"reply", {{"loginId", "L1"}, {"authUrl", "file:///etc/passwd"}}}}});
    start(json{{"script", {{"account/login/start", fileUrl}}}});
    provider->startLogin();
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !callback.read(callback.aborts).empty(); }));
    EXPECT_EQ(callback.read(callback.aborts)[0], "ChatGPTログインURLをブラウザで開けませんでした。");
    // openedUrls is not cleared between the two halves, so its one entry is the https address from
    // the first half.
    EXPECT_EQ(callback.read(openedUrls).size(), 1u); // the file: address never reached the opener
}

namespace {

// The threads of this process, as the kernel lists them.
size_t s_threadCount()
{
    size_t count = 0;
    // Each entry under /proc/self/task is one thread of this process, so the count works only
    // where that directory exists.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Sign-in that completes by itself after `seconds` of sleep in the child.
json s_loginCompletedLater(double seconds)
{
    return json::array(
        {{{"default", true}},
         {{"sleep", seconds}},
         {{"notify", {{"method", "account/login/completed"}, {"params", {{"loginId", "L1"}, {"success", true}}}}}}});
}

// The sign-in completes once the test has made the file `goAhead`.
json s_loginCompletedWhen(const std::filesystem::path& goAhead)
{
    return json::array(
        {{{"default", true}},
         {{"wait_file", goAhead.string()}},
         {{"notify", {{"method", "account/login/completed"}, {"params", {{"loginId", "L1"}, {"success", true}}}}}}});
}

} // namespace

// A second setup while a sign-in waits is refused: no second worker, no new app-server, and
// the sign-in completes on the one there is.
TEST_F(KolvaAgent2CodexTest, ASecondSetupIsRefusedAndTheWaitingSignInCompletes)
{
    // The sign-in stays open until the second setup has been refused.
    const std::filesystem::path goAhead = temp.path() / "complete-sign-in";
    // The sign-in is held open until the file goAhead exists.
    start(json{{"script", {{"account/login/start", s_loginCompletedWhen(goAhead)}}}});
    provider->startLogin();
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return !callback.read(callback.signInUrls).empty(); }));
    // Counted once the sign-in address has been reported, so the worker is already running; a
    // refused second setup must not add a thread.
    const size_t threads = s_threadCount();
    KolvaManualResetEvent again;
    EXPECT_EQ(failureOf([&] { provider->setup(&again); }), "Codex Agent2のsetupは既に実行されています。");
    EXPECT_EQ(s_threadCount(), threads) << "no second worker";
    EXPECT_EQ(callback.ends.load(), 1) << "the sign-in was still waiting";
    // Creating the file releases the held sign-in completion.
    s_writeTextFile(goAhead, "");
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return callback.ends.load() == 2; }));
    EXPECT_EQ(fake.starts().size(), 1u) << "the app-server under the sign-in was not restarted";
    EXPECT_TRUE(callback.read(callback.aborts).empty());
    EXPECT_EQ(callback.read(callback.signInUrls), std::vector<std::string>{"https://auth.example/login"});
}

// Where no browser opens, the sign-in still waits: its address reaches the view and the
// page tells the user to open it by hand.
TEST_F(KolvaAgent2CodexTest, ASignInWhoseBrowserDoesNotOpenShowsItsAddressAndStillCompletes)
{
    openerWorks = false;
    // The opener reports failure, yet the sign-in still completes 0.2 s later on its own.
    start(json{{"script", {{"account/login/start", s_loginCompletedLater(0.2)}}}});
    provider->startLogin();
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return callback.ends.load() == 2; }));
    EXPECT_TRUE(callback.read(callback.aborts).empty());
    EXPECT_EQ(callback.read(callback.signInUrls), std::vector<std::string>{"https://auth.example/login"});
    const auto prepares = callback.read(callback.prepares);
    // The progress message says the browser did not open and tells the user to open the shown
    // address by hand.
    EXPECT_NE(std::find(prepares.begin(), prepares.end(),
                        "ChatGPTログインURLをブラウザで開けませんでした。表示されたアドレスをブラウザで開いてログインを完了してください。"),
              prepares.end());
}

// A peer that never answers fails the request at its deadline: the negotiation ends with
// the reason, and the stopped provider refuses later commands with it.
TEST_F(KolvaAgent2CodexTest, AMuteAppServerFailsTheRequestAtItsDeadline)
{
    // A 400 ms deadline, set before start so that initialize runs under it.
    requestTimeout = std::chrono::milliseconds(400);
    const auto begin = std::chrono::steady_clock::now();
    // initialize gets no answer at all, so the deadline is the only way the request ends.
    start(json{{"script", {{"initialize", json::array({{{"silent", true}}})}}}});
    // Not a speed target: only tells the deadline this test set (0.4 s) from the default one
    // (a minute), with room for any busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    const std::string text = "Codex app-serverが応答しませんでした（initialize）。";
    // The refusal names the request that timed out.
    EXPECT_EQ(callback.read(callback.aborts), std::vector<std::string>{text});
    EXPECT_EQ(failureOf([&] { provider->sendTurn(conversation, "q", {}); }), text);
    provider.reset();
    EXPECT_EQ(callback.read(callback.aborts).size(), 1u) << "the stop is reported once";
}

// The view makes its provider through the Codex factory: the provider runs the factory's
// tools root, opens the sign-in page through the opener given to the factory, and outlives
// the factory.
TEST_F(KolvaAgent2CodexTest, TheCodexFactoryMakesThisProviderOverItsToolsRootWithItsOpener)
{
    const json login = json::array(
        {{{"default", true}},
         {{"notify", {{"method", "account/login/completed"}, {"params", {{"loginId", "L1"}, {"success", true}}}}}}});
    fake.setScenario(json{{"script", {{"account/login/start", login}}}});
    // The factory gets the scripted server's tools root and its own opener, which records under
    // callback.mutex like the fixture's.
    auto factory = createCodexAgent2Factory(fake.toolsRoot(), s_codexManagedCliSource(), [this](const std::string& url) {
        std::lock_guard lock(callback.mutex);
        openedUrls.push_back(url);
        return true;
    });
    // A null callback is refused by throwing invalid_argument.
    EXPECT_THROW(factory->createAgent(nullptr, mcp.get(), history.get()), std::invalid_argument);
    std::unique_ptr<IKolvaAgent2> agent = factory->createAgent(&callback, mcp.get(), history.get());
    // The factory is destroyed before the agent is used; the agent must keep working without it.
    factory.reset();
    ASSERT_NE(dynamic_cast<KolvaAgent2Codex*>(agent.get()), nullptr);
    EXPECT_EQ(agent->providerType(), KolvaAgent2ProviderType::Codex);
    agent->setup(&ready);
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    // A received initialize shows the child was started under the factory's tools root.
    EXPECT_FALSE(receivedOf("initialize").empty()); // the fake under the factory's tools root answered
    agent->startLogin();
    ASSERT_TRUE(KolvaCodexFakeAppServer::waitUntil([&] { return callback.ends.load() == 2; }));
    EXPECT_EQ(callback.read(openedUrls), std::vector<std::string>{"https://auth.example/login"});
    EXPECT_TRUE(callback.read(callback.aborts).empty());
}

TEST_F(KolvaAgent2CodexTest, SendTurnBeforeSetupOrEmptyIsRefusedAndQueuesNothing)
{
    // The scenario is set by hand here because start would also run setup, which this test must
    // call itself.
    fake.setScenario(json::object());
    provider = std::make_unique<KolvaAgent2Codex>(fake.toolsRoot(), &callback, mcp.get(), history.get());
    // Before setup both commands are refused with the same not-set-up text.
    EXPECT_EQ(failureOf([&] { provider->sendTurn(conversation, "q", {}); }), "Codex Agent2のsetupが完了していません。");
    EXPECT_EQ(failureOf([&] { provider->startLogin(); }), "Codex Agent2のsetupが完了していません。");
    provider->setup(&ready);
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    // After setup an empty message is refused with its own text.
    EXPECT_EQ(failureOf([&] { provider->sendTurn(conversation, "", {}); }), "Codexへ送信する相談文が空です。");
    KolvaManualResetEvent done;
    provider->shutdown(&done);
    // done is checked right after shutdown returns, so shutdown must set it before returning.
    EXPECT_TRUE(done.isSet());
    // After shutdown the provider refuses commands again with the not-set-up text.
    EXPECT_EQ(failureOf([&] { provider->sendTurn(conversation, "q", {}); }), "Codex Agent2のsetupが完了していません。");
}
