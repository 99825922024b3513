// The consultation view in the running application with a vault open: its setup of a
// scripted provider, the reply-text flush, the page requests, the threads, the context, the
// media it serves and its teardown while a peer is silent. Every message the view posts to
// its page is recorded in order (the page itself is not part of these tests).
#include "views/consultation/KolvaConsultationView2.h"

#include "app/views/consultation/KolvaConsultationViewTestSupport.h"
#include "app/views/consultation/KolvaScriptedAgent.h"
#include "views/consultation/KolvaConsultationViewText.h"

#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/install/KolvaManagedCliTestSupport.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaSettingsFile.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "support/KolvaTestTempDir.h"

#include <QEventLoop>
#include <QWebEnginePage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

using K = KolvaNodeKind::Value;
using kolva_test::ScriptedAgent;
using kolva_test::ScriptedAgentLog;
using kolva_test::ScriptedFactory;
using nlohmann::json;

namespace {

class KolvaConsultationView2Test : public KolvaConsultationViewTest {
protected:
    void SetUp() override
    {
        KolvaConsultationViewTest::SetUp();
        if (HasFatalFailure())
            return;
        appendWork();
        log = std::make_shared<ScriptedAgentLog>();
        view = makeView();
    }

    std::unique_ptr<KolvaConsultationView2> makeView()
    {
        auto made = KolvaConsultationViewTest::makeView(side, "consultation-test", "consultation-test");
        std::shared_ptr<ScriptedAgentLog> shared = log;
        // Providers come from the factory's createAgent, as in the program.
        made->m_createFactory = [shared](KolvaAgent2ProviderType type) {
            return std::make_unique<ScriptedFactory>(type != KolvaAgent2ProviderType::LmStudio, shared, type);
        };
        recordPosted(*made);
        return made;
    }

    // Messages posted since the last take, in order.
    std::vector<json> take() { return std::exchange(posted, {}); }
    bool waitForType(const std::string& type)
    {
        return s_waitFor([&] { return !ofType(posted, type).empty(); });
    }
    // Waits for a posted message whose "status" is the one given.
    bool waitForStatus(const std::string& status)
    {
        return s_waitFor([&] {
            return std::any_of(posted.begin(), posted.end(),
                               [&](const json& m) { return m.value("status", "") == status; });
        });
    }
    void receive(const json& message) { view->onWebMessageReceived(message.dump()); }
    void receiveText(const std::string& text) { view->onWebMessageReceived(text); }
    std::string lastError()
    {
        const std::vector<json> errors = ofType(posted, "consultation:error");
        return errors.empty() ? std::string("<none>") : errors.back().value("message", "");
    }
    // Sets up the selected provider and waits for "agent-ready".
    void connect()
    {
        view->ensureAgentReady();
        ASSERT_TRUE(waitForType("consultation:agent-ready"));
    }
    // The setup has ended and what its worker posted has been delivered.
    bool setupDone() { return s_waitFor([&] { return !view->setupRunning(); }) && s_postedEventsDelivered(); }
    // The view's reply-text flush, had anything armed it, has fired (and what it set going run).
    static bool flushTimersPassed() { return s_uiTimersPassed(3 * KolvaConsultationView2::kFlushIntervalMs, 2); }
    json sendMessage(const std::string& prompt, const std::string& provider = "codex")
    {
        return {{"type", "consultation:send"}, {"prompt", prompt}, {"provider", provider}, {"mode", "free"},
                {"scope", "current"}, {"model", ""}, {"reasoningEffort", ""}};
    }

    std::shared_ptr<ScriptedAgentLog> log;
};

TEST_F(KolvaConsultationView2Test, SetupReportsConnectingThenReadyWithOnlyTheReportedMembers)
{
    view->ensureAgentReady();
    ASSERT_TRUE(waitForType("consultation:agent-ready"));
    const std::vector<json> messages = take();
    const std::vector<json> statuses = ofType(messages, "consultation:agent-status");
    ASSERT_GE(statuses.size(), 2u);
    for (const json& status : statuses) {
        EXPECT_EQ(status["status"], "connecting") << status.dump();
        EXPECT_EQ(status["provider"], "codex");
    }
    EXPECT_EQ(statuses.front()["message"], "CLIの最新版を確認しています...") << "the first setup updates the tool";
    const json ready = ofType(messages, "consultation:agent-ready").front();
    EXPECT_EQ(ready["provider"], "codex");
    EXPECT_EQ(ready["account"], (json{{"type", "chatgpt"}, {"planType", "plus"}}));
    EXPECT_EQ(ready["defaultModelId"], "model-b");
    EXPECT_EQ(ready["models"][0]["reasoningEfforts"][1], (json{{"id", "medium"}, {"description", "balanced"}}));
    EXPECT_FALSE(ready["models"][1].contains("reasoningEfforts"));
    // The back-end's name and description reach the model menu; an unnamed model keeps its id.
    EXPECT_EQ(ready["models"][0]["displayName"], "Model A");
    EXPECT_EQ(ready["models"][0]["description"], "説明A");
    EXPECT_EQ(ready["models"][1]["displayName"], "model-b");
    EXPECT_FALSE(ready["models"][1].contains("description"));
    EXPECT_FALSE(ready.contains("rateLimits"));
    EXPECT_FALSE(ready.contains("contextUsage"));
    EXPECT_EQ(log->updates, 1);

    // Connected: a second request reports again and starts nothing.
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning() || view->providerState(KolvaAgent2ProviderType::Codex).connected; }));
    const uint64_t generation = view->setupGeneration();
    view->ensureAgentReady();
    EXPECT_EQ(ofType(take(), "consultation:agent-ready").size(), 1u);
    EXPECT_EQ(view->setupGeneration(), generation);
    EXPECT_EQ(log->alive(), 1);
}

TEST_F(KolvaConsultationView2Test, AMissingManagedToolGivesOneErrorAndNoProvider)
{
    log->needsInstall = true;
    view->ensureAgentReady();
    ASSERT_TRUE(waitForType("consultation:agent-status"));
    ASSERT_TRUE(setupDone());
    const std::vector<json> statuses = ofType(take(), "consultation:agent-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "error");
    EXPECT_EQ(statuses[0]["message"], "相談AIの実行ファイルが見つかりません。");
    EXPECT_EQ(statuses[0]["canInstallManagedAgent"], true);
    // The install guide names the folder the install writes to.
    EXPECT_EQ(statuses[0]["managedInstallRoot"], (root() / "local" / "Sorvandel" / "tools" / "codex-cli").string());
    EXPECT_EQ(log->created, 0);
    EXPECT_EQ(view->providerAgent(KolvaAgent2ProviderType::Codex), nullptr);

    // The page's install request installs, then sets the provider up.
    receive({{"type", "consultation:agent-install"}});
    ASSERT_TRUE(waitForType("consultation:agent-ready"));
    EXPECT_EQ(log->installs, 1);
    EXPECT_FALSE(view->installRunning());
    const std::vector<json> messages = take();
    EXPECT_EQ(ofType(messages, "consultation:agent-status").front()["status"], "installing");
}

TEST_F(KolvaConsultationView2Test, ASetupThatThrowsReportsTheErrorAndResetsTheProvider)
{
    log->connect = ScriptedAgentLog::Connect::Throws;
    view->ensureAgentReady();
    ASSERT_TRUE(s_waitFor([&] { return ofType(posted, "consultation:agent-status").size() >= 3 && !view->setupRunning(); }));
    ASSERT_TRUE(setupDone());
    std::vector<json> errors;
    for (const json& m : take())
        if (m.value("status", "") == "error")
            errors.push_back(m);
    ASSERT_EQ(errors.size(), 2u) << "the worker's payload, then the view's status";
    for (const json& e : errors) {
        EXPECT_EQ(e["message"], "scripted setup failed");
        EXPECT_EQ(e["provider"], "codex");
    }
    EXPECT_EQ(view->providerAgent(KolvaAgent2ProviderType::Codex), nullptr);
    EXPECT_EQ(log->alive(), 0);
    EXPECT_FALSE(view->setupRunning());
}

TEST_F(KolvaConsultationView2Test, LoginRequiredKeepsTheProviderUnconnected)
{
    log->connect = ScriptedAgentLog::Connect::LoginRequired;
    view->ensureAgentReady();
    ASSERT_TRUE(waitForStatus("login-required"));
    ASSERT_TRUE(setupDone());
    EXPECT_TRUE(ofType(take(), "consultation:agent-ready").empty());
    EXPECT_FALSE(view->providerState(KolvaAgent2ProviderType::Codex).connected);
}

// The setup worker's last message ends the setup even when its thread ends only after the
// message was handled (a busy machine; here, an update factory slow to go): the view must not
// count the setup as running until some other message happens to arrive.
TEST_F(KolvaConsultationView2Test, TheSetupEndsWithItsWorkersLastMessageThoughTheThreadEndsLater)
{
    log->connect = ScriptedAgentLog::Connect::LoginRequired;
    log->updateTeardown = std::chrono::milliseconds(1500);
    view->ensureAgentReady();
    ASSERT_TRUE(waitForStatus("login-required"));
    EXPECT_TRUE(s_waitFor([&] { return !view->setupRunning(); })) << "the setup still counts as running";
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->updates, 1);
    log->updateTeardown = std::chrono::milliseconds(0);
}

TEST_F(KolvaConsultationView2Test, DeltasWithinTheTimerReachThePageAsOneAndBeforeTheTurnEnds)
{
    connect();
    IKolvaAgent2* agent = view->providerAgent(KolvaAgent2ProviderType::Codex);
    ASSERT_NE(agent, nullptr);
    take();
    view->onTurnDelta(agent, "a");
    view->onTurnDelta(agent, "");
    view->onTurnDelta(agent, "b");
    view->onTurnDelta(agent, "c");
    // All of the text has reached the page: in how many messages?
    ASSERT_TRUE(s_waitFor([&] {
        std::string text;
        for (const json& m : ofType(posted, "consultation:turn-delta"))
            text += m.value("delta", "");
        return text == "abc";
    }));
    std::vector<json> deltas = ofType(take(), "consultation:turn-delta");
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0], (json{{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "abc"}}));

    // An empty delta alone posts nothing.
    view->onTurnDelta(agent, "");
    ASSERT_TRUE(flushTimersPassed());
    EXPECT_TRUE(take().empty());

    // A callback from a provider the view does not hold changes nothing.
    view->onTurnDelta(reinterpret_cast<IKolvaAgent2*>(&log), "x");
    ASSERT_TRUE(flushTimersPassed());
    EXPECT_TRUE(take().empty());

    // A whole turn: the pending text goes before the history and the turn's end.
    receive(sendMessage("こんにちは"));
    ASSERT_TRUE(waitForType("consultation:turn-done"));
    const std::vector<json> messages = take();
    std::vector<std::string> order;
    for (const json& m : messages)
        order.push_back(m.value("type", ""));
    const auto delta = std::find(order.begin(), order.end(), "consultation:turn-delta");
    ASSERT_NE(delta, order.end());
    EXPECT_LT(std::find(order.begin(), order.end(), "consultation:turn-status"), delta);
    // After the text: the history with the reply, then the turn's end.
    const auto history = std::find(delta, order.end(), "consultation:history");
    ASSERT_NE(history, order.end());
    EXPECT_NE(std::find(history, order.end(), "consultation:turn-done"), order.end());
    EXPECT_EQ(std::find(order.begin(), delta, "consultation:turn-done"), delta) << "no end before the reply" << json(messages).dump(1);
    const json done = ofType(messages, "consultation:turn-done").back();
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["message"], "abc");
}

TEST_F(KolvaConsultationView2Test, RequestsAreAnsweredAsThePageExpects)
{
    struct Case {
        std::string text;
        std::string error; // "" = no reply at all
    };
    const Case cases[] = {
        {"{not json", "<parser>"},
        {"Ready", "<parser>"},
        {R"({"prompt":"x"})", "相談ビューのメッセージ形式が不正です。"},
        {R"({"type":7})", "相談ビューのメッセージ形式が不正です。"},
        {R"([1,2])", "相談ビューのメッセージ形式が不正です。"},
        {R"({"type":"menu:request"})", ""},
        {R"({"type":"menu:action"})", ""},
        {R"({"type":"consultation:unknown"})", ""},
        {R"({"type":"consultation:options-changed"})", "AIプロバイダが指定されていません。"},
        {R"({"type":"consultation:options-changed","provider":"Codex"})", "AIプロバイダが不正です。"},
        {R"({"type":"consultation:rename-thread","threadId":"x","title":"t"})", "UUID convert failed."},
        {R"({"type":"consultation:open-node"})", "開くノードIDが指定されていません。"},
        {R"({"type":"consultation:delete-thread"})", "削除する相談履歴が指定されていません。"},
    };
    for (const Case& c : cases) {
        take();
        receiveText(c.text);
        const std::vector<json> replies = take();
        if (c.error.empty()) {
            EXPECT_TRUE(replies.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.text;
        EXPECT_EQ(replies[0]["type"], "consultation:error") << c.text;
        if (c.error == "<parser>") {
            // The parser's own English never reaches the page: the program's words and a cause.
            EXPECT_EQ(replies[0]["message"], std::string(kOperationFailedText) + kCauseLead + kCauseUnexpected) << c.text;
        } else {
            EXPECT_EQ(replies[0]["message"], c.error) << c.text;
        }
    }
    // An empty prompt changes nothing, not even the options.
    receive({{"type", "consultation:send"}, {"prompt", ""}, {"provider", "lmstudio"}});
    EXPECT_EQ(view->m_currentProvider, "codex");
    EXPECT_TRUE(take().empty());
}

TEST_F(KolvaConsultationView2Test, SendCancelAndOpenNode)
{
    // Not ready: the error at once, then "connecting"; the prompt is dropped.
    receive(sendMessage("早すぎる質問"));
    std::vector<json> messages = take();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), (json{{"type", "consultation:error"},
                                      {"message", "相談AIを準備しています。準備完了後にもう一度送信してください。"}}));
    ASSERT_TRUE(waitForType("consultation:agent-ready"));
    EXPECT_TRUE(log->turns.empty());

    // Cancels: another provider, then nothing running.
    receive({{"type", "consultation:cancel-turn"}, {"provider", "claude"}});
    EXPECT_EQ(lastError(), "現在応答中の相談AIと中断要求の相談AIが一致しません。");
    receive({{"type", "consultation:cancel-turn"}});
    EXPECT_EQ(lastError(), "中断できる相談AI応答はありません。");

    // Ready: the turn goes to the provider with the consulted node and the model.
    view->setConsultationNode(episode);
    take();
    json send = sendMessage("この話の感想を");
    send["model"] = "model-a";
    send["reasoningEffort"] = "low";
    receive(send);
    // The model changed: a new conversation, the provider stays connected.
    ASSERT_TRUE(s_waitFor([&] { return !log->turns.empty(); }));
    {
        std::lock_guard lock(log->mutex);
        const ScriptedAgentLog::Turn& turn = log->turns.back();
        EXPECT_EQ(turn.prompt, "この話の感想を");
        EXPECT_EQ(turn.options.modelId, "model-a");
        EXPECT_EQ(turn.options.reasoningEffort, "low");
        ASSERT_TRUE(turn.options.currentNodeId.has_value());
        EXPECT_EQ(*turn.options.currentNodeId, outline().getNode(episode).m_data.m_nodeId);
        EXPECT_EQ(turn.conversationId, view->currentConversationId());
    }
    const std::vector<json> status = ofType(take(), "consultation:turn-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["message"], "相談AIが応答を作成しています...");

    // Claude Code gets its chosen model too, but no reasoning effort.
    json claude = sendMessage("別の相談", "claude");
    claude["model"] = "sonnet";
    claude["reasoningEffort"] = "high";
    receive(claude);
    ASSERT_TRUE(waitForType("consultation:agent-ready"));
    receive(claude);
    ASSERT_TRUE(s_waitFor([&] {
        std::lock_guard lock(log->mutex);
        return log->turns.back().provider == KolvaAgent2ProviderType::ClaudeCode;
    }));
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->turns.back().options.modelId, "sonnet");
        EXPECT_EQ(log->turns.back().options.reasoningEffort, "");
    }

    // Open-node for a purged node: the dialog, nothing selected.
    const uint32_t gone = append(manuscripts, K::Manuscript, "消える話");
    const GUID goneId = outline().getNode(gone).m_data.m_nodeId;
    session().moveToTrash(gone);
    session().purge(gone);
    take();
    receive({{"type", "consultation:open-node"}, {"nodeId", s_guidToString(goneId)}});
    EXPECT_EQ(lastError(), "開くノードが見つかりません。");
    // The agent's open-node request for it goes through the dialog interface.
    const size_t shownBefore = dialogs.shown.size();
    view->onOpenNodeRequest(view->providerAgent(KolvaAgent2ProviderType::ClaudeCode), goneId, std::nullopt, std::nullopt);
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() > shownBefore; }));
    EXPECT_EQ(dialogs.shown.back().text, "開くノードが見つかりません。");
    EXPECT_THROW(view->onOpenNodeRequest(view->providerAgent(KolvaAgent2ProviderType::ClaudeCode), goneId, 0, std::nullopt),
                 std::invalid_argument);
    EXPECT_THROW(view->onOpenNodeRequest(view->providerAgent(KolvaAgent2ProviderType::ClaudeCode), goneId, 1,
                                         int64_t{4294967296}),
                 std::invalid_argument);
}

TEST_F(KolvaConsultationView2Test, APeerThatBreaksMidTurnIsResetAndTheNextSendSetsUpAnew)
{
    connect();
    log->breakMidTurn = true;
    take();
    receive(sendMessage("途中で切れる"));
    ASSERT_TRUE(waitForType("consultation:error"));
    // A piece of text still waiting for its flush would have gone by now.
    ASSERT_TRUE(flushTimersPassed());
    const std::vector<json> messages = take();
    EXPECT_EQ(ofType(messages, "consultation:error").front()["message"], "Codex app-server stdioが閉じられました。");
    // All the streamed text arrives, and before the error.
    std::string streamed;
    bool afterError = false;
    for (const json& m : messages) {
        afterError = afterError || m.value("type", "") == "consultation:error";
        if (m.value("type", "") == "consultation:turn-delta") {
            EXPECT_FALSE(afterError);
            streamed += m["delta"].get<std::string>();
        }
    }
    EXPECT_EQ(streamed, "abc");
    bool errorStatus = false;
    for (const json& m : ofType(messages, "consultation:agent-status"))
        errorStatus = errorStatus || m.value("status", "") == "error";
    EXPECT_TRUE(errorStatus);
    EXPECT_EQ(view->providerAgent(KolvaAgent2ProviderType::Codex), nullptr);
    ASSERT_TRUE(s_waitFor([&] { return log->alive() == 0; }));

    log->breakMidTurn = false;
    receive(sendMessage("もう一度"));
    ASSERT_TRUE(waitForType("consultation:agent-ready"));
    EXPECT_EQ(log->created, 2);
    EXPECT_EQ(log->updates, 1) << "one tool update per consultation core";
}

TEST_F(KolvaConsultationView2Test, ThreadsListTitlesRenamesAndDeletions)
{
    connect();
    const std::string prompt(61, 'x');
    receive(sendMessage(prompt));
    ASSERT_TRUE(waitForType("consultation:turn-done"));
    std::vector<json> histories = ofType(take(), "consultation:history");
    ASSERT_FALSE(histories.empty());
    json history = histories.back();
    ASSERT_EQ(history["threads"].size(), 1u);
    const json thread = history["threads"][0];
    EXPECT_EQ(thread["title"], std::string(60, 'x') + "...");
    EXPECT_EQ(thread["provider"], "codex");
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    EXPECT_NEAR(static_cast<double>(thread["updatedAtUnix"].get<uint64_t>()), static_cast<double>(now), 120.0);
    const std::string threadId = thread["threadId"];
    EXPECT_EQ(history["activeThreadId"], threadId);
    ASSERT_EQ(history["messages"].size(), 2u);
    EXPECT_EQ(history["messages"][0]["metadata"], json::object()) << "null metadata is sent as {}";
    EXPECT_NEAR(static_cast<double>(history["messages"][0]["utcTimestamp"].get<uint64_t>()), static_cast<double>(now),
                120.0);

    receive({{"type", "consultation:rename-thread"}, {"threadId", threadId}, {"title", "私の相談"}});
    history = ofType(take(), "consultation:history").back();
    EXPECT_EQ(history["threads"][0]["title"], "私の相談");
    EXPECT_TRUE(view->historyStore()->snapshotThreadIndex().threads[0].titleEditedByUser);

    // An unlisted id switches without changing the provider; no log, so no active thread.
    const std::string unlisted = s_newGuidString();
    receive({{"type", "consultation:select-thread"}, {"threadId", unlisted}});
    history = ofType(take(), "consultation:history").back();
    EXPECT_EQ(s_guidToString(view->currentConversationId()), unlisted);
    EXPECT_EQ(history["activeThreadId"], "");
    EXPECT_EQ(view->m_currentProvider, "codex");

    // Deleting the current thread.
    receive({{"type", "consultation:select-thread"}, {"threadId", threadId}});
    take();
    receive({{"type", "consultation:delete-thread"}, {"threadId", threadId}});
    history = ofType(take(), "consultation:history").back();
    EXPECT_EQ(history["activeThreadId"], "");
    EXPECT_TRUE(history["messages"].empty());
    EXPECT_TRUE(history["threads"].empty());
    EXPECT_TRUE(view->currentConversationId().isNull());
}

TEST_F(KolvaConsultationView2Test, ContextOfTheConsultedNode)
{
    // The revision's settings: its first child (the manuscripts root is the second).
    const uint32_t settings = outline().getNode(revision).children().at(0);
    ASSERT_NE(settings, manuscripts);
    const uint32_t note = append(settings, K::Setting, "人物");
    struct Case {
        uint32_t node;
        bool hasWorks, hasRevision, hasManuscripts;
    };
    const Case cases[] = {
        {works, true, false, false},
        {revision, true, true, true},
        {note, true, true, true},
        {episode, true, true, true},
        {worksRoot(), false, false, false},
    };
    for (const Case& c : cases) {
        take();
        view->setConsultationNode(c.node);
        const std::vector<json> contexts = ofType(take(), "consultation:context");
        ASSERT_EQ(contexts.size(), 1u) << name(c.node);
        const json& context = contexts[0];
        EXPECT_EQ(context["currentTitle"], name(c.node));
        EXPECT_EQ(context["hasWorks"], c.hasWorks) << name(c.node);
        EXPECT_EQ(context["hasRevision"], c.hasRevision) << name(c.node);
        EXPECT_EQ(context["hasManuscriptsRoot"], c.hasManuscripts) << name(c.node);
        EXPECT_EQ(context.contains("worksNodeId"), c.hasWorks);
        if (c.hasRevision) {
            EXPECT_EQ(context["revisionNodeIndex"], revision);
        }
        if (c.hasManuscripts) {
            EXPECT_EQ(context["manuscriptsRootNodeIndex"], manuscripts);
        }
        EXPECT_EQ(context["consultation"],
                  (json{{"provider", "codex"}, {"mode", "free"}, {"scope", "current"}, {"mcpEnabled", true}}));
    }
    const uint32_t gone = append(manuscripts, K::Manuscript, "消える話");
    session().moveToTrash(gone);
    session().purge(gone);
    view->setConsultationNode(gone);
    EXPECT_EQ(ofType(take(), "consultation:empty").back()["message"], "相談対象のノードが見つかりません。");
    view->setConsultationNode(kNoNodeIndex);
    EXPECT_EQ(ofType(take(), "consultation:empty").back()["message"], "相談対象のノードが選択されていません。");
}

TEST(KolvaConsultationViewText, ScopeFlags)
{
    using namespace KolvaConsultationText;
    struct Case {
        const char* scope;
        bool allow;
        uint32_t flags;
    };
    const Case cases[] = {
        {"custom:manuscripts,notes", true, 72}, {"custom:", true, 0},       {"custom:manuscript", true, 0},
        {"current", true, 1},                   {"binder", true, 1},        {"subtree", true, 2},
        {"revision", true, 4},                  {"custom:manuscripts,settings,binder,notes", true, 120},
        {"revision", false, 0},                 {"custom:manuscripts", false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_consultationScopeToFlags(c.scope, c.allow), c.flags) << c.scope << " " << c.allow;
    EXPECT_TRUE(s_customScopeHasItem("custom:a,,b", ""));
    EXPECT_EQ(s_requiredScopeToFlags("manuscript_and_settings"), 24u);
    EXPECT_EQ(s_requiredScopeToFlags("external_work"), 0u);
    EXPECT_EQ(s_normalizeConsultationScope("binder"), "current");
    EXPECT_EQ(s_normalizeConsultationScope("custom:notes,manuscripts"), "custom:notes,manuscripts");
    EXPECT_EQ(s_parseMemoryProviderFilter("current", KolvaAgent2ProviderType::LmStudio), "lm-studio");
    EXPECT_THROW(s_parseMemoryProviderFilter("lmstudio", KolvaAgent2ProviderType::Codex), std::runtime_error);
    EXPECT_EQ(KolvaConsultationText::s_fileTimeToUnixSeconds(116444736000000000), 0u);
    EXPECT_EQ(KolvaConsultationText::s_fileTimeToUnixSeconds(116444736000000000 + 10000000 * int64_t{5}), 5u);
    EXPECT_THROW(s_providerTypeFromId("Claude"), std::runtime_error);
}

TEST_F(KolvaConsultationView2Test, AnUnknownStoredProviderStillBuildsTheViewAndIsRewritten)
{
    view.reset();
    // Stored as an older version or a hand edit leaves it (the program reads settings.json once,
    // so the value goes in through the settings it holds).
    app->settings().setStrings({{"kolva.consultation.provider", "Claude"},
                                {"kolva.consultation.mode", "structure"},
                                {"kolva.consultation.claudeCode.modelId", "opus"}});
    ASSERT_NO_THROW(view = makeView());
    EXPECT_EQ(view->m_currentProvider, "codex");
    EXPECT_EQ(view->m_currentMode, "structure");
    EXPECT_EQ(view->m_claudeCodeModelId, "opus");
    view->saveConsultationSettings();
    std::ifstream file(app->dataFolder() / "settings.json");
    const json stored = json::parse(file);
    EXPECT_EQ(stored["kolva.consultation.provider"], "codex");
}

TEST_F(KolvaConsultationView2Test, DetachWhileSetupWaitsOnASilentPeerReturnsPromptly)
{
    log->connect = ScriptedAgentLog::Connect::Silent;
    view->setConsultationNode(episode);
    view->ensureAgentReady();
    // The setup was handed to the peer: the view's worker now waits for an answer that never comes.
    ASSERT_TRUE(s_waitFor([&] {
        std::lock_guard lock(log->mutex);
        return log->setupsReturned == 1;
    }));
    ASSERT_TRUE(view->setupRunning()) << "the silent peer keeps the worker waiting";
    take();
    const auto start = std::chrono::steady_clock::now();
    view->detachVault();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Generous: only a wait on the silent peer would take this long.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_FALSE(view->setupRunning());
    EXPECT_EQ(log->alive(), 0);
    EXPECT_EQ(view->historyStore(), nullptr);
    EXPECT_EQ(ofType(take(), "consultation:empty").back()["message"], "相談対象のノードが選択されていません。");

    // The same while the tool update hangs (its script cancelled), then while closing.
    log->connect = ScriptedAgentLog::Connect::Normal;
    log->holdUpdate = true;
    view->setConsultationNode(episode);
    view->ensureAgentReady();
    ASSERT_TRUE(s_waitFor([&] {
        std::lock_guard lock(log->mutex);
        return log->updates == 2;
    }));
    view.reset();
    EXPECT_EQ(log->alive(), 0);
    EXPECT_GE(log->cancels, 1);
}

TEST_F(KolvaConsultationView2Test, MediaOfTheVaultIsServedOnlyAsRasterImages)
{
    const GUID png = s_newGuid();
    const GUID html = s_newGuid();
    const std::vector<uint8_t> pngBytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const std::string htmlText = "<script>alert(1)</script>";
    session().commitTempImage(png, "image/png", pngBytes);
    session().commitTempImage(html, "text/html", std::vector<uint8_t>(htmlText.begin(), htmlText.end()));
    QWebEnginePage* page = view->webView()->page();
    const auto load = [&](const std::string& path) {
        QEventLoop loop;
        bool ok = false;
        const auto connection = QObject::connect(page, &QWebEnginePage::loadFinished, &loop, [&](bool result) {
            ok = result;
            loop.quit();
        });
        page->load(QUrl(QString::fromStdString(view->hostUrl() + "/" + path)));
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(connection);
        return ok;
    };
    ASSERT_TRUE(load(s_guidToString(png) + "?v=1"));
    EXPECT_EQ(js(view.get(), "document.contentType"), "image/png");
    EXPECT_FALSE(load(s_guidToString(html)));
    EXPECT_FALSE(load("not-a-guid"));
    EXPECT_FALSE(load(s_newGuidString()));
}

// Every managed install the page can start goes to the registry SORVANDEL_NPM_REGISTRY
// names, through the view's own factories: the install the page's button asks for (Codex,
// and Claude Code once chosen on the page) and the update before a provider's first
// connection. The stand-in registry holds none of the pinned packages, so each install
// fails; what counts is whom npm asked. A value that is not https is told by its variable.
TEST_F(KolvaConsultationView2Test, EveryManagedInstallOfThePageAsksTheRegistryTheEnvironmentNames)
{
    KolvaNpmMirror mirror(root() / "mirror");
    // Whatever is not sent to the loopback stand-in goes to a proxy nobody answers: the
    // test never leaves the machine.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(s_closedLoopbackPort());
    const KolvaScopedEnv authority("NODE_EXTRA_CA_CERTS", mirror.caFile().c_str());
    const KolvaScopedEnv proxy("HTTPS_PROXY", deadProxy.c_str());
    const KolvaScopedEnv direct("NO_PROXY", "127.0.0.1");
    const KolvaScopedEnv proxyLower("https_proxy", nullptr);
    const KolvaScopedEnv directLower("no_proxy", nullptr);

    enum class Road { PageInstall, UpdateBeforeConnecting };
    struct Case {
        const char* name;
        const char* provider;
        Road road;
        std::string registry;
        // The start of the failure the page is told.
        std::string told;
        // The start of every path npm asked the stand-in for; none: it must not be asked.
        const char* asked;
    };
    const Case cases[] = {
        {"codex install", "codex", Road::PageInstall, mirror.url(), "Codex CLIのインストールに失敗しました。",
         "/@openai/codex"},
        {"claude install", "claude", Road::PageInstall, mirror.url(), "Claude Codeのインストールに失敗しました。",
         "/@anthropic-ai/claude-code"},
        {"codex update", "codex", Road::UpdateBeforeConnecting, mirror.url(),
         "Codex CLIの更新に失敗しました。既存のCodexで起動します: Codex CLIの更新に失敗しました。", "/@openai/codex"},
        {"plain http", "codex", Road::PageInstall, "http://127.0.0.1:1/",
         "npmレジストリのアドレスはhttpsでなければなりません。環境変数SORVANDEL_NPM_REGISTRYの値を確かめてください。",
         nullptr},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KolvaScopedEnv registry("SORVANDEL_NPM_REGISTRY", c.registry.c_str());
        const size_t askedBefore = mirror.requests().size();
        const std::filesystem::path local = root() / ("local-" + std::to_string(++folder));
        view.reset(); // one view holds the page's host at a time
        view = makeView();
        view->m_createFactory = nullptr; // the program's own factories
        view->m_localAppDataPath = [local] { return local; };
        posted.clear();
        if (c.road == Road::UpdateBeforeConnecting) {
            // A tool in place (one that cannot connect): the page's choice sets it up, and
            // the setup updates it first.
            const std::filesystem::path command = local / "Sorvandel" / "tools" / "codex-cli" / "bin" / "codex";
            std::filesystem::create_directories(command.parent_path());
            s_writeTextFile(command, "#!/bin/sh\nexit 1\n");
            std::filesystem::permissions(command, std::filesystem::perms(0755));
            receive({{"type", "consultation:agent-selection"}, {"provider", c.provider}});
        } else {
            receive({{"type", "consultation:agent-selection"}, {"provider", c.provider}});
            ASSERT_TRUE(waitForStatus("error"));
            const json missing = ofType(take(), "consultation:agent-status").back();
            ASSERT_EQ(missing["message"], "相談AIの実行ファイルが見つかりません。");
            ASSERT_EQ(missing["canInstallManagedAgent"], true);
            receive({{"type", "consultation:agent-install"}, {"provider", c.provider}});
        }
        ASSERT_TRUE(s_waitFor(
            [&] {
                return std::any_of(posted.begin(), posted.end(), [&](const json& m) {
                    return m.value("type", "") == "consultation:agent-status" &&
                           m.value("message", "").rfind(c.told, 0) == 0;
                });
            },
            120000))
            << "the page was never told " << c.told;
        ASSERT_TRUE(s_waitFor([&] { return !view->installRunning() && !view->setupRunning(); }));
        const std::vector<std::string> requests = mirror.requests();
        const std::vector<std::string> asked(requests.begin() + static_cast<std::ptrdiff_t>(askedBefore), requests.end());
        if (!c.asked) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_FALSE(asked.empty()) << "npm never asked the registry the environment names";
        for (const std::string& path : asked)
            EXPECT_EQ(path.rfind(c.asked, 0), 0u) << path;
    }
}

} // namespace
