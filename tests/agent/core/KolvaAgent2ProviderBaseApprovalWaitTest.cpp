// The waiting tool call over a real vault: an out-of-scope read parks, the user's answer
// (or a cancel, the endpoint's stop, the time limit) decides what the agent receives, and
// an approved call runs once more under the widened scope.
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/mcp/KolvaMcpTestAgent.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace kolva_test;
using nlohmann::json;

namespace {

class KolvaAgent2ApprovalWait : public McpAgentFixture {
protected:
    void SetUp() override
    {
        McpAgentFixture::SetUp();
        v.session->saveDocument(v.idOf(v.manuscriptB), "Bの本文", 4);
    }

    // The out-of-scope read on the endpoint's side, started on a thread of its own.
    std::future<json> startOutOfScopeRead(const KolvaManualResetEvent* abortEvent = nullptr)
    {
        const json arguments{{"nodeId", s_guidToString(v.idOf(v.manuscriptB))}};
        return std::async(std::launch::async, [this, arguments, abortEvent] {
            return callWaiting("sorvandel.get_node_content", arguments, abortEvent);
        });
    }
    // Waits until the injected clock has been read `count` times: a parked call reads it
    // once per slice of its wait, so each reading is a step the call has taken.
    static bool waitForReadings(const std::atomic<uint64_t>& readings, uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        while (readings.load() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The approval identifier of the n-th PermissionRequired notice, once it has arrived.
    std::string waitForNotice(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(callback.mutex);
                if (callback.notifications.size() >= n) {
                    const json payload = json::parse(callback.notifications[n - 1].payloadJson);
                    return payload.value("approvalId", "");
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no permission notice";
        return {};
    }
};

} // namespace

TEST_F(KolvaAgent2ApprovalWait, ApprovedAfterTheGrantReadsTheBody)
{
    auto pending = startOutOfScopeRead();
    EXPECT_EQ(waitForNotice(1), "1");
    {
        std::lock_guard lock(callback.mutex);
        const KolvaAgent2SystemNotification& n = callback.notifications[0];
        EXPECT_EQ(n.kind, KolvaAgent2SystemNotificationKind::PermissionRequired);
        const json payload = json::parse(n.payloadJson);
        EXPECT_EQ(payload["tool"], "get_node_content");
        EXPECT_EQ(payload["requiredScope"], "external_work");
        EXPECT_EQ(payload["targetNode"]["nodeId"], s_guidToString(v.idOf(v.manuscriptB)));
    }
    filter->addAllowedWork(v.idOf(v.workB));
    EXPECT_TRUE(provider->approvePendingMcpApproval("1"));
    const json result = pending.get();
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["content"], "Bの本文");
    EXPECT_EQ(result["awaitingApproval"], false);
    EXPECT_FALSE(result.contains("assistantInstruction"));
    // Decided and gone: a second answer changes nothing.
    EXPECT_FALSE(provider->approvePendingMcpApproval("1"));
    EXPECT_FALSE(provider->denyPendingMcpApproval("1"));
    std::lock_guard lock(callback.mutex);
    EXPECT_EQ(callback.notifications.size(), 1u);
}

TEST_F(KolvaAgent2ApprovalWait, EveryOtherEndGivesItsCode)
{
    struct Case {
        const char* label;
        std::function<void(ToolProvider&, const std::string&, KolvaManualResetEvent&)> decide;
        const char* errorCode;
        const char* message;
    };
    const Case cases[] = {
        {"denied", [](ToolProvider& p, const std::string& id, auto&) { EXPECT_TRUE(p.denyPendingMcpApproval(id)); },
         "permission_denied", "ユーザーがMCPスコープ許可を拒否しました。"},
        {"turn cancelled", [](ToolProvider& p, const std::string&, auto&) { p.resetSession(); },
         "permission_cancelled", "MCP承認待機を中断しました。"},
        {"endpoint stopped", [](ToolProvider&, const std::string&, KolvaManualResetEvent& stop) { stop.set(); },
         "permission_cancelled", "MCP承認待機を中断しました。"},
        // The view approved, but its grant does not cover the node: one re-run, then this.
        {"approved without a grant",
         [](ToolProvider& p, const std::string& id, auto&) { EXPECT_TRUE(p.approvePendingMcpApproval(id)); },
         "permission_still_required", "承認後もMCPスコープ許可が不足しています。"},
    };
    size_t notices = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KolvaManualResetEvent stop;
        auto pending = startOutOfScopeRead(&stop);
        ++notices;
        const std::string id = waitForNotice(notices);
        EXPECT_EQ(id, std::to_string(notices)); // "1", "2", … never reused
        c.decide(*provider, id, stop);
        const json result = pending.get();
        EXPECT_EQ(result["status"], "error");
        EXPECT_EQ(result["errorCode"], c.errorCode);
        EXPECT_EQ(result["message"], c.message);
        EXPECT_FALSE(provider->approvePendingMcpApproval(id));
    }
    // A new conversation keeps the counter running.
    mcp->setConversationId(s_newGuid());
    auto next = startOutOfScopeRead();
    ++notices;
    EXPECT_EQ(waitForNotice(notices), std::to_string(notices));
    EXPECT_TRUE(provider->denyPendingMcpApproval(std::to_string(notices)));
    EXPECT_EQ(next.get()["errorCode"], "permission_denied");
}

// cancelTurn reaches a call parked in the approval wait and wakes it: the call ends with
// permission_cancelled at once, not at a later slice or the time limit. The injected clock
// never moves, so nothing but the cancel can end the wait, and the call reads the clock
// once per 50 ms slice: after the cancel it reads it at most twice (the slice it was in and
// the one a late thread switch may have begun), so it ends within 100 ms of the cancel.
TEST_F(KolvaAgent2ApprovalWait, CancelTurnWakesAParkedCallWithinItsSlice)
{
    std::atomic<uint64_t> readings{0};
    provider->setMcpSteadyClock([&readings] {
        ++readings;
        return uint64_t{0};
    });
    auto pending = startOutOfScopeRead();
    const std::string id = waitForNotice(1);
    // Without a turn there is nothing to cancel, and the call keeps waiting: it goes through
    // two more of its slices (two more readings of its clock) and has not ended.
    EXPECT_FALSE(provider->cancelTurn());
    const uint64_t refused = readings.load();
    EXPECT_TRUE(waitForReadings(readings, refused + 2)) << "the call stopped reading its clock";
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    provider->setTurnRunning(true);
    const uint64_t before = readings.load();
    EXPECT_TRUE(provider->cancelTurn());
    // Only the cancel can end this wait: without it the frozen clock would keep it forever.
    const bool ended = pending.wait_for(kTestWaitLimit) == std::future_status::ready;
    if (!ended)
        provider->cancelAllPendingMcpApprovals(); // lets the failed test end
    ASSERT_TRUE(ended);
    const json result = pending.get();
    const uint64_t slicesAfterCancel = readings.load() - before;
    EXPECT_EQ(result["errorCode"], "permission_cancelled");
    EXPECT_EQ(result["message"], "MCP承認待機を中断しました。");
    EXPECT_LE(slicesAfterCancel, 2u);
    // The approval is gone with the call.
    EXPECT_FALSE(provider->approvePendingMcpApproval(id));
    provider->setTurnRunning(false);
}

TEST_F(KolvaAgent2ApprovalWait, TheTimeLimitRunsOnTheInjectedClock)
{
    // Nine minutes pass between two readings of the clock.
    std::atomic<uint64_t> readings{0};
    provider->setMcpSteadyClock([&readings] { return readings++ == 0 ? 0 : KolvaAgent2ProviderBase::kMcpApprovalTimeoutMs; });
    const json result = callWaiting("get_node_content", json{{"nodeId", s_guidToString(v.idOf(v.manuscriptB))}});
    EXPECT_EQ(result["errorCode"], "permission_timeout");
    EXPECT_EQ(result["message"], "MCP承認待機がタイムアウトしました。");
    EXPECT_FALSE(provider->approvePendingMcpApproval("1"));

    // One millisecond short of the limit the call still waits for the user: it has compared
    // its clock with the limit a few times and has not ended.
    readings = 0;
    provider->setMcpSteadyClock([&readings] { return readings++ == 0 ? 0 : KolvaAgent2ProviderBase::kMcpApprovalTimeoutMs - 1; });
    auto pending = startOutOfScopeRead();
    const std::string id = waitForNotice(2);
    EXPECT_TRUE(waitForReadings(readings, 4)) << "the call stopped reading its clock";
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(provider->denyPendingMcpApproval(id));
    EXPECT_EQ(pending.get()["errorCode"], "permission_denied");
}

TEST_F(KolvaAgent2ApprovalWait, CallsInScopeAndRefusalsNeverPark)
{
    const json inScope = callWaiting("get_node_content", json{{"nodeId", s_guidToString(v.idOf(v.manuscript2))}});
    EXPECT_EQ(inScope["status"], "ok");
    const json hidden = callWaiting("get_node_content", json{{"nodeId", s_guidToString(v.idOf(v.noteChild))}});
    EXPECT_EQ(hidden["hidden"], true);
    EXPECT_EQ(callWaiting("get_node_content", json::object())["errorCode"], "invalid_arguments");
    std::lock_guard lock(callback.mutex);
    EXPECT_TRUE(callback.notifications.empty());
}
