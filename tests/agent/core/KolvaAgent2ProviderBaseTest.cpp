// The provider base through a scripted provider: the turn path against a real history store
// on disk (turn-context headers, history items, turn errors, a failing store), the table of
// tool calls awaiting approval with real waiting threads, and the tool activity notices.
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/history/KolvaAgent2HistoryStore.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using nlohmann::json;
using Outcome = KolvaAgent2ProviderBase::McpApprovalOutcome;

namespace {

// The tool layer is never reached on these paths; the base only keeps the pointer.
alignas(std::max_align_t) char g_mcpStandIn[1];
// The constructor rejects a null tool provider, so every provider here needs a non-null pointer
// even though no test dereferences it.
KolvaAgent2McpProvider* const kMcp = reinterpret_cast<KolvaAgent2McpProvider*>(g_mcpStandIn);

// Records what the view would be told; never blocks, as the view must not.
class RecordingCallback : public KolvaAgent2QuietCallback {
public:
    // Counts every history change the base reports and records whether the history lock was held
    // when it was reported.
    void onMessageUpdated(IKolvaAgent2*) override
    {
        // Another thread must be able to take the history lock: no callback under it.
        auto probe = std::async(std::launch::async, [] {
            if (!s_agentHistoryLock.try_lock())
                return false;
            s_agentHistoryLock.unlock();
            return true;
        });
        // Waiting on the probe keeps the callback synchronous, so the finding belongs to this call
        // and not to a later one.
        if (!probe.get())
            historyLockHeldInCallback = true;
        // Counted whether or not the lock was held, so the update totals stay comparable across
        // tests.
        ++messageUpdates;
    }
    void onMcpProgress(IKolvaAgent2*, const KolvaAgent2McpProgress& progress) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progressNotices.push_back(progress);
    }
    void onAbort(IKolvaAgent2*, const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        aborts.push_back(message);
    }

    // Guards the two vectors; the counter and the flag are atomic and need no lock.
    std::mutex mutex;
    std::atomic<int> messageUpdates{0};
    std::atomic<bool> historyLockHeldInCallback{false};
    std::vector<std::string> aborts;
    std::vector<KolvaAgent2McpProgress> progressNotices;
};

// A provider whose "agent" answers from a script, running the base's turn path on the
// calling thread, as a provider's worker does.
class ScriptedProvider : public KolvaAgent2ProviderBase {
public:
    // The type defaults to Codex; the binding test shows that this decides whether a stored
    // session id is kept.
    ScriptedProvider(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* store,
                     KolvaAgent2ProviderType type = KolvaAgent2ProviderType::Codex)
        : KolvaAgent2ProviderBase(callback, mcp, store), m_type(type)
    {
    }

    // No agent process is started, so setup reports ready at once.
    void setup(KolvaManualResetEvent* readyEvent) override { readyEvent->set(); }
    void shutdown(KolvaManualResetEvent* doneEvent) override
    {
        // Pending approvals are cancelled before done is signalled, so no thread stays parked in
        // an approval wait after shutdown.
        cancelAllPendingMcpApprovals();
        doneEvent->set();
    }
    // Turns in these tests go through runTurn, so the normal entry points do nothing.
    void sendTurn(const GUID&, const std::string&, const KolvaAgent2TurnOptions&) override {}
    void startLogin() override {}
    KolvaAgent2ProviderType providerType() const override { return m_type; }
    void applyRules(KolvaAgent2RuleProvider*) override {}

    // One turn: returns the text the agent was sent. replyOrError empty means the turn
    // fails with "turn_failed".
    std::string runTurn(const GUID& conversation, const std::string& prompt, const KolvaAgent2TurnOptions& options,
                        const std::string& reply)
    {
        // Clears any earlier cancel and marks a turn as running, because cancelTurn acts only
        // while m_turnRunning is set.
        m_cancelEvent.reset();
        m_cancelRequested = false;
        m_lastActivityTick = s_tickCount64();
        m_turnRunning = true;
        std::string sent;
        try {
            // Binding throws for an empty conversation id or a damaged log; the catch below turns
            // that into a turn error.
            bindConversation(conversation);
            // The prompt is stored before the header is added, so the history keeps the text as
            // typed.
            appendHistoryItem("user", prompt, nullptr);
            // Adds the turn-context header only for a new conversation or a changed node, as the
            // context test traces.
            sent = buildTurnPrompt(prompt, options.currentNodeId);
            // An empty reply stands for an agent that gave no answer, and it is recorded as an
            // error item instead of a reply.
            if (reply.empty())
                appendTurnError("turn_failed", "応答がありませんでした。");
            else
                appendHistoryItem("assistant", reply, nullptr);
        } catch (const std::exception& e) {
            // Reported as recoverable, so the base first tries to record it in the history; the
            // fallback text covers an empty what().
            reportTurnError("turn_failed", e.what(), true, "失敗しました。");
        }
        // Reached on both paths, because the catch swallows the exception, so a failed turn never
        // leaves the provider marked as running.
        m_turnRunning = false;
        m_cancelRequested = false;
        m_cancelEvent.reset();
        return sent;
    }

    using KolvaAgent2ProviderBase::_awaitMcpApproval;
    using KolvaAgent2ProviderBase::_parkMcpApproval;
    using KolvaAgent2ProviderBase::appendHistoryItem;
    using KolvaAgent2ProviderBase::bindConversation;
    using KolvaAgent2ProviderBase::reportTurnError;

    // Lets a test open or close a turn window without running a turn, for example around
    // cancelTurn.
    void setTurnRunning(bool running) { m_turnRunning = running; }
    const std::string& providerInternalId() const { return m_providerInternalId; }
    void setProviderInternalId(const std::string& id) { m_providerInternalId = id; }
    bool cancelRequested() const { return m_cancelRequested; }
    bool cancelSignalled() const { return m_cancelEvent.isSet(); }

private:
    KolvaAgent2ProviderType m_type;
};

class KolvaAgent2ProviderBaseTest : public ::testing::Test {
protected:
    // Each test opens a fresh store in its own temporary directory, so logs never carry over
    // between tests.
    void SetUp() override { KolvaAgent2HistoryStore::open(store, dir.path()); }

    // Declared before the store, so the store is destroyed before the directory is removed.
    KolvaTestTempDir dir;
    std::unique_ptr<KolvaAgent2HistoryStore> store;
    RecordingCallback callback;
    KolvaAgent2McpProvider* mcp = kMcp;
};

const GUID kConversationA = s_guidFromString("0a1b2c3d-0000-4000-8000-00000000000a");
const GUID kConversationB = s_guidFromString("0a1b2c3d-0000-4000-8000-00000000000b");
const GUID kNodeA = s_guidFromString("aaaaaaaa-1111-4222-8333-444444444444");
const GUID kNodeB = s_guidFromString("bbbbbbbb-1111-4222-8333-444444444444");

// Builds turn options in which only the current node is set.
KolvaAgent2TurnOptions s_onNode(std::optional<GUID> node)
{
    KolvaAgent2TurnOptions options;
    options.currentNodeId = node;
    return options;
}

TEST_F(KolvaAgent2ProviderBaseTest, ConstructorNamesTheFirstMissingPointer)
{
    // Each case nulls the pointer named in its message and every pointer after it, so the message
    // shows the order in which the constructor checks them.
    struct Case {
        bool callback, mcp, store;
        const char* message;
    };
    const Case cases[] = {
        {false, false, false, "Agent2 Callbackが設定されていません。"},
        {true, false, false, "Agent2 MCP Providerが設定されていません。"},
        {true, true, false, "Agent2 HistoryStoreが設定されていません。"},
    };
    for (const Case& c : cases) {
        try {
            ScriptedProvider provider(c.callback ? &callback : nullptr, c.mcp ? mcp : nullptr,
                                      c.store ? store.get() : nullptr);
            // Reached only if the constructor returned normally.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(KolvaAgent2ProviderBaseTest, TurnContextIsAnnouncedOnceAndAgainWhenTheNodeChanges)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    const std::string a = s_guidToString(kNodeA);
    const std::string b = s_guidToString(kNodeB);
    struct Turn {
        GUID conversation;
        std::optional<GUID> node;
        std::string expected;
    };
    // Each turn asks "q". The header appears on the first turn of a conversation (initial_node)
    // and when the node differs from the last one announced (node_changed). A turn with no node
    // neither sends a header nor changes what was announced.
    const Turn turns[] = {
        {kConversationA, kNodeA, "[Sorvandel turn context]\ninitial_node: " + a + "\n\nq"},
        {kConversationA, kNodeA, "q"},
        {kConversationA, kNodeB, "[Sorvandel turn context]\nnode_changed: " + b + "\n\nq"},
        // No node: no header, and the announced node stays B.
        {kConversationA, std::nullopt, "q"},
        {kConversationA, kNodeB, "q"},
        // Another conversation resets the announcement.
        {kConversationB, kNodeB, "[Sorvandel turn context]\ninitial_node: " + b + "\n\nq"},
    };
    int n = 0;
    for (const Turn& t : turns) {
        EXPECT_EQ(provider.runTurn(t.conversation, "q", s_onNode(t.node), "a"), t.expected) << "turn " << n;
        ++n;
    }
    // The history keeps the prompt as typed, never the header.
    const auto log = store->readThreadLogLocked(kConversationA);
    // Five of the six turns use conversation A, and each adds a user item and an assistant item: 5
    // × 2 = 10. The last turn writes to B's log.
    ASSERT_EQ(log.messages.size(), 10u);
    for (size_t i = 0; i < log.messages.size(); ++i) {
        EXPECT_EQ(log.messages[i].m_role, i % 2 == 0 ? "user" : "assistant");
        EXPECT_EQ(log.messages[i].m_message, i % 2 == 0 ? "q" : "a");
    }
    // A log written by a Codex-type provider records provider type 1, the same value the binding
    // test stores for a Codex session.
    EXPECT_EQ(log.providerType, 1u);
    // Six turns of two items each give 12 updates, one for each stored item.
    EXPECT_EQ(callback.messageUpdates.load(), 12);
    EXPECT_FALSE(callback.historyLockHeldInCallback.load());
}

TEST_F(KolvaAgent2ProviderBaseTest, TurnErrorIsRecordedAsSystemItemWithMetadata)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    // An empty reply makes runTurn record a turn error instead of a reply.
    provider.runTurn(kConversationA, "q", {}, "");
    const auto log = store->readThreadLogLocked(kConversationA);
    // The user item, then the error item.
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[1].m_role, "system");
    EXPECT_EQ(log.messages[1].m_message, "応答がありませんでした。");
    EXPECT_EQ(log.messages[1].metadata,
              json::parse(R"({"type":"turn_error","errorCode":"turn_failed","recoverable":true})"));
    // Recording succeeded, so the view is not sent an abort as well.
    EXPECT_TRUE(callback.aborts.empty());
}

TEST_F(KolvaAgent2ProviderBaseTest, ReportTurnErrorPicksTextAndChannel)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    // Not bound yet: recording fails, so the view still learns of it through onAbort.
    provider.reportTurnError("x", "", true, "予備の文");
    // Not recoverable, with no message, so the fallback text goes straight to onAbort.
    provider.reportTurnError("x", "", false, "予備の文");
    // A non-empty message wins over the fallback text.
    provider.reportTurnError("x", "本文", false, "予備の文");
    ASSERT_EQ(callback.aborts.size(), 3u);
    EXPECT_EQ(callback.aborts[0], "Agent2履歴へ追記する会話IDが空です。");
    EXPECT_EQ(callback.aborts[1], "予備の文");
    EXPECT_EQ(callback.aborts[2], "本文");

    provider.bindConversation(kConversationA);
    // Once bound, a recoverable error is stored as the fallback text and raises no new abort.
    provider.reportTurnError("x", "", true, "予備の文");
    const auto log = store->readThreadLogLocked(kConversationA);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].m_message, "予備の文");
    EXPECT_EQ(callback.aborts.size(), 3u);
}

TEST_F(KolvaAgent2ProviderBaseTest, FailingStoreEndsInAbortAndKeepsTheLog)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    // The log file of conversation A lies under agents_logs in the store's directory.
    const auto logPath = dir.path() / "agents_logs" / s_threadLogFileName(kConversationA);
    provider.runTurn(kConversationA, "最初", {}, "答え");
    // A damaged log: binding, the user item and the error item all fail, and the view is
    // told through onAbort; the file is left for the user as it was.
    s_writeTextFile(logPath, "{\"messages\": [");
    // Nothing can be appended to the damaged log, so the update count must not move.
    const int updatesBefore = callback.messageUpdates.load();
    provider.runTurn(kConversationA, "次", {}, "答え");
    // Binding, the user item and the error item each fail, yet the view is sent exactly one abort,
    // carrying the store's message about the damaged file.
    ASSERT_EQ(callback.aborts.size(), 1u);
    EXPECT_EQ(callback.aborts[0], "AI相談履歴ファイルが壊れています。");
    EXPECT_EQ(callback.messageUpdates.load(), updatesBefore);
    // The damaged content is left byte for byte as it was.
    EXPECT_EQ(s_readTextFile(logPath), "{\"messages\": [");
}

TEST_F(KolvaAgent2ProviderBaseTest, DiskFullOnTheUserItemRecordsTheErrorAndKeepsEarlierMessages)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    provider.runTurn(kConversationA, "最初", {}, "答え");
    // Injects a no-space error into a file write so that storing the user item of the next turn
    // fails.
    KolvaFile::setFaultForTesting(KolvaFileCall::Write, 1, ENOSPC);
    // The failing write prints to stderr; the output is captured and discarded so the test log
    // stays clean.
    testing::internal::CaptureStderr();
    provider.runTurn(kConversationA, "次", {}, "答え");
    testing::internal::GetCapturedStderr();
    KolvaFile::clearFaultForTesting();

    const auto log = store->readThreadLogLocked(kConversationA);
    // The two items of the first turn, then the error item. The failed user item is missing, and
    // no reply was stored because the exception skipped it.
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0].m_message, "最初");
    EXPECT_EQ(log.messages[1].m_message, "答え");
    EXPECT_EQ(log.messages[2].m_role, "system");
    EXPECT_EQ(log.messages[2].metadata.value("type", ""), "turn_error");
    // The error was recorded, so no abort is sent.
    EXPECT_TRUE(callback.aborts.empty());
}

TEST_F(KolvaAgent2ProviderBaseTest, BindingKeepsTheSessionIdOnlyOfTheSameProviderType)
{
    {
        // Both calls run under the shared history lock, the lock the base itself uses when it
        // calls the store.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        // Conversation A stores a session id under provider type 1 (Codex) and B under type 2, so
        // only A matches the provider bound below.
        store->appendMessage(kConversationA, 1, "codex-thread-7", "user", "q", 1, nullptr);
        store->appendMessage(kConversationB, 2, "claude-session", "user", "q", 1, nullptr);
    }
    ScriptedProvider codex(&callback, mcp, store.get(), KolvaAgent2ProviderType::Codex);
    codex.bindConversation(kConversationA);
    EXPECT_EQ(codex.providerInternalId(), "codex-thread-7");
    codex.bindConversation(kConversationB);
    // A session stored by another provider type is dropped, not reused.
    EXPECT_EQ(codex.providerInternalId(), "");
    // An all-zero conversation id cannot be bound.
    EXPECT_THROW(codex.bindConversation(GUID{}), std::runtime_error);
}

TEST_F(KolvaAgent2ProviderBaseTest, FourThreadsAppendingLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kAppends = 200;
    // Four providers share one store and one conversation, so their appends race on the same log.
    std::vector<std::unique_ptr<ScriptedProvider>> providers;
    for (int t = 0; t < kThreads; ++t) {
        providers.push_back(std::make_unique<ScriptedProvider>(&callback, mcp, store.get()));
        providers.back()->bindConversation(kConversationA);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAppends; ++i)
                providers[t]->appendHistoryItem("assistant", std::to_string(t) + ":" + std::to_string(i), nullptr);
        });
    }
    for (auto& thread : threads)
        thread.join();

    const auto log = store->readThreadLogLocked(kConversationA);
    ASSERT_EQ(log.messages.size(), static_cast<size_t>(kThreads * kAppends));
    std::vector<int> next(kThreads, 0);
    for (const auto& message : log.messages) {
        // Each message is "thread:index"; the two parts are split at the colon.
        const int t = std::stoi(message.m_message.substr(0, message.m_message.find(':')));
        const int i = std::stoi(message.m_message.substr(message.m_message.find(':') + 1));
        // Threads may interleave, but each thread's own items must appear in the order it appended
        // them.
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
    }
    // Every thread reached 200, so no append was lost or duplicated.
    EXPECT_EQ(next, std::vector<int>(kThreads, kAppends));
    // One update per stored item.
    EXPECT_EQ(callback.messageUpdates.load(), kThreads * kAppends);
}

// --- Approvals ------------------------------------------------------------------------------

TEST_F(KolvaAgent2ProviderBaseTest, ApprovalIdsCountFromOneAcrossConversations)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    provider.bindConversation(kConversationA);
    // The "sorvandel." prefix is stripped from the stored tool name, as the check on toolName
    // shows.
    const auto first = provider._parkMcpApproval("sorvandel.get_node_content", json{{"nodeId", "x"}});
    // Binding a conversation cancels the approvals still pending.
    provider.bindConversation(kConversationB); // cancels the first
    const auto second = provider._parkMcpApproval("get_children", json::object());
    // The id counter is not reset by binding, so ids keep counting from one across conversations.
    EXPECT_EQ(first->approvalId, "1");
    EXPECT_EQ(second->approvalId, "2");
    EXPECT_EQ(first->toolName, "get_node_content");
    EXPECT_EQ(second->toolName, "get_children");
    EXPECT_EQ(first->arguments, json({{"nodeId", "x"}}));
    EXPECT_EQ(first->state, KolvaAgent2McpApprovalState::Cancelled);
    EXPECT_EQ(second->state, KolvaAgent2McpApprovalState::Pending);
    // A cancelled approval can no longer be decided.
    EXPECT_FALSE(provider.approvePendingMcpApproval("1"));
}

TEST_F(KolvaAgent2ProviderBaseTest, DecisionsTakeEffectExactlyOnce)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    struct Step {
        const char* action; // "approve", "deny", "remove", "cancel"
        const char* id;
        bool expected;
    };
    // Ids are assigned from 1 in parking order.
    provider._parkMcpApproval("t", {}); // "1"
    provider._parkMcpApproval("t", {}); // "2"
    provider._parkMcpApproval("t", {}); // "3"
    // Trace: approving 1 wins once, and every later decision on 1 fails. Denying 2 wins, so
    // approving 2 fails. An id never parked ("9") fails, an id of 3 removed from the table fails,
    // and an empty id fails.
    const Step steps[] = {
        {"approve", "1", true},  {"approve", "1", false}, {"deny", "1", false}, {"deny", "2", true},
        {"approve", "2", false}, {"approve", "9", false}, {"remove", "3", true}, {"approve", "3", false},
        {"deny", "", false},
    };
    for (const Step& s : steps) {
        const std::string action = s.action;
        // Starts true because removePendingMcpApproval returns nothing, so a "remove" step passes
        // with expected true.
        bool result = true;
        if (action == "approve")
            result = provider.approvePendingMcpApproval(s.id);
        else if (action == "deny")
            result = provider.denyPendingMcpApproval(s.id);
        else
            provider.removePendingMcpApproval(s.id);
        EXPECT_EQ(result, s.expected) << s.action << " " << s.id;
    }
}

TEST_F(KolvaAgent2ProviderBaseTest, RacingDecisionsLetExactlyOneWin)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    for (int round = 0; round < 50; ++round) {
        const auto approval = provider._parkMcpApproval("t", {});
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Five threads decide (odd t approves, even t denies) and the sixth cancels everything,
        // all racing on one approval.
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                // Busy-waits so the threads start as close together as possible and the race is
                // real.
                while (!go.load()) {
                }
                if (t == 5) {
                    provider.cancelAllPendingMcpApprovals();
                    return;
                }
                const bool won = t % 2 ? provider.approvePendingMcpApproval(approval->approvalId)
                                       : provider.denyPendingMcpApproval(approval->approvalId);
                winners += won ? 1 : 0;
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        const bool cancelled = approval->state == KolvaAgent2McpApprovalState::Cancelled;
        // If the cancel came first, no decision wins; otherwise exactly one of the five does.
        EXPECT_EQ(winners.load(), cancelled ? 0 : 1) << "round " << round;
        // Whoever won, the approval has left the pending state.
        EXPECT_NE(approval->state, KolvaAgent2McpApprovalState::Pending);
    }
}

TEST_F(KolvaAgent2ProviderBaseTest, WaitingCallEndsWithTheUsersDecision)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    // Plays the part of the tool endpoint stopping; the waiter watches it alongside the approval.
    KolvaManualResetEvent abortEvent;
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> decide;
        Outcome expected;
    };
    const Case cases[] = {
        {"approve", [&](const std::string& id) { EXPECT_TRUE(provider.approvePendingMcpApproval(id)); },
         Outcome::Approved},
        {"deny", [&](const std::string& id) { EXPECT_TRUE(provider.denyPendingMcpApproval(id)); }, Outcome::Denied},
        {"cancel turn",
         [&](const std::string&) {
             // cancelTurn does nothing unless a turn is running, so the flag is raised just for
             // this call.
             provider.setTurnRunning(true);
             EXPECT_TRUE(provider.cancelTurn());
             EXPECT_TRUE(provider.cancelRequested());
             EXPECT_TRUE(provider.cancelSignalled());
             provider.setTurnRunning(false);
         },
         Outcome::Cancelled},
        {"reset session", [&](const std::string&) { provider.resetSession(); }, Outcome::Cancelled},
        {"endpoint stops", [&](const std::string&) { abortEvent.set(); }, Outcome::Cancelled},
    };
    for (const Case& c : cases) {
        abortEvent.reset();
        const auto approval = provider._parkMcpApproval("sorvandel.search_text", {});
        // The waiter reads this clock once at its start and once per slice: two readings
        // mean it is in its wait.
        std::atomic<uint64_t> readings{0};
        // A clock that always returns 0 keeps the timeout from ever running out, and its reading
        // count shows the waiter's progress.
        const std::function<uint64_t()> clock = [&readings] {
            ++readings;
            return uint64_t{0};
        };
        auto waiter = std::async(std::launch::async, [&] {
            return ScriptedProvider::_awaitMcpApproval(*approval, &abortEvent,
                                                       KolvaAgent2ProviderBase::kMcpApprovalTimeoutMs, clock);
        });
        // Once the waiter is in its wait, decide from "the UI thread".
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        // Polls until the waiter has read the clock twice, bounded by the test wait limit so a
        // hang fails instead of blocking.
        while (readings.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(readings.load(), 2u) << c.name;
        // Before the decision the waiter must still be blocked.
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
        c.decide(approval->approvalId);
        ASSERT_EQ(waiter.wait_for(kTestWaitLimit), std::future_status::ready) << c.name;
        EXPECT_EQ(waiter.get(), c.expected) << c.name;
        // Clears the table so the next case starts with only its own approval.
        provider.removePendingMcpApproval(approval->approvalId);
    }
}

TEST_F(KolvaAgent2ProviderBaseTest, WaitTimesOutAndALateDecisionChangesNothing)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    const auto approval = provider._parkMcpApproval("t", {});
    // With the real clock and a 120 ms limit, no decision comes and the wait ends as TimedOut.
    EXPECT_EQ(ScriptedProvider::_awaitMcpApproval(*approval, nullptr, 120), Outcome::TimedOut);
    provider.removePendingMcpApproval(approval->approvalId);
    // After removal a late decision finds no entry and returns false.
    EXPECT_FALSE(provider.denyPendingMcpApproval(approval->approvalId));
    // A timeout does not change the approval's state.
    EXPECT_EQ(approval->state, KolvaAgent2McpApprovalState::Pending);
}

TEST_F(KolvaAgent2ProviderBaseTest, CancelTurnWithoutATurnChangesNothing)
{
    ScriptedProvider provider(&callback, mcp, store.get());
    const auto approval = provider._parkMcpApproval("t", {});
    // With no running turn, cancelTurn returns false and sets neither the flag nor the event.
    EXPECT_FALSE(provider.cancelTurn());
    EXPECT_FALSE(provider.cancelRequested());
    EXPECT_FALSE(provider.cancelSignalled());
    EXPECT_EQ(approval->state, KolvaAgent2McpApprovalState::Pending);
    // The approval was left pending, so it can still be decided.
    EXPECT_TRUE(provider.approvePendingMcpApproval(approval->approvalId));
}

// --- Notices --------------------------------------------------------------------------------

TEST(KolvaAgent2NoticeTest, ToolsBelongToTheFirstFamilyThatNamesThem)
{
    struct Case {
        const char* tool;
        const char* started;
        const char* completed;
        const char* failed;
    };
    // The "sorvandel." prefix is dropped before lookup, but "sorvandel_" with an underscore is
    // not, so that name falls to the generic text, as do the empty name and an unknown tool.
    // get_ai_memo and get_ai_memo_tree map to different families.
    const Case cases[] = {
        {"get_ai_memo", "AIが本文を読んでいます...", "AIが本文を読みました。", "AIが本文を読めませんでした。"},
        {"sorvandel.get_node_content", "AIが本文を読んでいます...", "AIが本文を読みました。",
         "AIが本文を読めませんでした。"},
        {"get_ai_memo_tree", "AIがノード構造を確認しています...", "AIがノード構造を確認しました。",
         "AIがノード構造を確認できませんでした。"},
        {"find_ai_tasks", "AIがノードを検索しています...", "AIがノード検索を終えました。",
         "AIがノードを検索できませんでした。"},
        {"get_metrics", "AIがメトリクスを確認しています...", "AIがメトリクスを確認しました。",
         "AIがメトリクスを確認できませんでした。"},
        {"put_memo", "AIメモを作成しています...", "AIメモを作成しました。", "AIメモを作成できませんでした。"},
        {"put_image_memo", "AI画像メモを作成しています...", "AI画像メモを作成しました。",
         "AI画像メモを作成できませんでした。"},
        {"put_ai_task", "AIが情報を確認しています...", "AIが情報を確認しました。", "AIが情報を確認できませんでした。"},
        {"", "AIが情報を確認しています...", "AIが情報を確認しました。", "AIが情報を確認できませんでした。"},
        {"sorvandel_get_metrics", "AIが情報を確認しています...", "AIが情報を確認しました。",
         "AIが情報を確認できませんでした。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KolvaAgent2ProviderBase::s_mcpToolStartedMessage(c.tool), c.started) << c.tool;
        EXPECT_EQ(KolvaAgent2ProviderBase::s_mcpToolCompletedMessage(c.tool), c.completed) << c.tool;
        EXPECT_EQ(KolvaAgent2ProviderBase::s_mcpToolFailedMessage(c.tool), c.failed) << c.tool;
    }
}

TEST(KolvaAgent2NoticeTest, FinishedNoticeFollowsTheResultStatus)
{
    struct Case {
        const char* result;
        bool failed;
    };
    // Per these cases, a result counts as failed when it is not an object, or when its string
    // status is "error" or "permission_required". An object with no status, or with a non-string
    // status, counts as completed.
    const Case cases[] = {
        {R"({"status":"ok","hidden":true})", false},
        {R"({"status":"error","errorCode":"x","message":"y"})", true},
        {R"({"status":"permission_required"})", true},
        {R"({"value":1})", false},
        {R"({"status":3})", false},
        {R"([1,2])", true},
        {R"("ok")", true},
        {R"(null)", true},
    };
    RecordingCallback callback;
    for (const Case& c : cases) {
        const json result = json::parse(c.result);
        EXPECT_EQ(s_isFailedMcpToolResult(result), c.failed) << c.result;
        // Cleared for each case so the size check sees only this call's notice.
        callback.progressNotices.clear();
        // The result is passed back unchanged, so a caller can return it straight through, and
        // exactly one progress notice is sent.
        const json returned = KolvaAgent2ProviderBase::notifyMcpToolFinished(&callback, nullptr, "get_metrics", result);
        EXPECT_EQ(returned, result);
        ASSERT_EQ(callback.progressNotices.size(), 1u);
        const auto& notice = callback.progressNotices[0];
        EXPECT_EQ(notice.toolName, "get_metrics");
        EXPECT_EQ(notice.phase, c.failed ? "failed" : "completed") << c.result;
        EXPECT_EQ(notice.message, c.failed ? "AIがメトリクスを確認できませんでした。" : "AIがメトリクスを確認しました。");
    }
    // No callback: nothing is sent, the result still comes back.
    EXPECT_EQ(KolvaAgent2ProviderBase::notifyMcpToolFinished(nullptr, nullptr, "x", json::object()), json::object());
}

} // namespace
