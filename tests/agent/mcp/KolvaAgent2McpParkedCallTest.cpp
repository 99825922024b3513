// Tool calls parked for the user's approval, through the running loopback endpoint: they
// hold none of its workers, so every other request is answered as fast while they wait,
// and a call whose client hangs up is withdrawn with it: the user's request closes and an
// approval given afterwards runs and writes nothing.
#include "agent/mcp/KolvaMcpTestHttp.h"

#include "core/KolvaGuidText.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kolva_test;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

class KolvaAgent2McpParkedCall : public McpEndpointFixture {
protected:
    void SetUp() override
    {
        McpEndpointFixture::SetUp();
        v.session->saveDocument(v.idOf(v.manuscriptB), "Bの本文", 4);
        startEndpoint(KolvaAgent2ProviderType::ClaudeCode);
    }

    static std::string toolsCall(const std::string& tool, const json& arguments, int id = 1)
    {
        return json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "sorvandel." + tool}, {"arguments", arguments}}}}
            .dump();
    }
    // A client whose request (a tools/call out of the scope) is sent and not yet answered.
    std::unique_ptr<LoopbackClient> sendRequest(const std::string& body)
    {
        auto client = std::make_unique<LoopbackClient>(server->port());
        EXPECT_TRUE(client->send(s_mcpPost(server->bearerToken(), body)));
        return client;
    }
    std::vector<std::string> approvalIds()
    {
        std::vector<std::string> ids;
        std::lock_guard lock(callback.mutex);
        for (const KolvaAgent2SystemNotification& n : callback.notifications)
            if (n.kind == KolvaAgent2SystemNotificationKind::PermissionRequired)
                ids.push_back(json::parse(n.payloadJson).value("approvalId", ""));
        return ids;
    }
    // Polls until `condition` holds or `limit` has passed.
    template <class Condition>
    static bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Whether `body` is answered 200, a few times over. A call parked on a worker would
    // hold it until the user decides, which nobody does here: the request would then stay
    // unanswered for the whole minute.
    bool answered(const std::string& body)
    {
        for (int i = 0; i < 5; ++i) {
            LoopbackClient client(server->port());
            client.send(s_mcpPost(server->bearerToken(), body));
            const HttpReply reply = s_parseReply(client.readAll(kTestWaitLimit));
            if (reply.status != 200) {
                ADD_FAILURE() << "not answered: " << reply.raw.substr(0, 200);
                return false;
            }
        }
        return true;
    }
};

} // namespace

// With 4 (every worker, before) and 16 calls parked, get_summary, tools/list and ping are
// still answered; the parked calls are then all decided. That they are answered as fast as
// with none parked is measured by BM_RequestsBesideParkedCalls (bench/KolvaAgent2McpHttpServerBench).
TEST_F(KolvaAgent2McpParkedCall, ParkedCallsHoldNoWorker)
{
    const std::vector<std::pair<const char*, std::string>> requests = {
        {"get_summary", toolsCall("get_summary", json::object(), 2)},
        {"tools/list", json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}.dump()},
        {"ping", json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}}.dump()},
    };
    for (const auto& [name, body] : requests)
        EXPECT_TRUE(answered(body)) << name;

    const json outside{{"nodeId", s_guidToString(v.idOf(v.manuscriptB))}};
    std::vector<std::unique_ptr<LoopbackClient>> parked;
    for (const size_t count : {size_t{4}, size_t{16}}) {
        SCOPED_TRACE(std::to_string(count) + " parked");
        while (parked.size() < count)
            parked.push_back(sendRequest(toolsCall("get_node_content", outside)));
        ASSERT_TRUE(waitFor([&] { return approvalIds().size() == count; })) << approvalIds().size();
        for (const auto& [name, body] : requests)
            EXPECT_TRUE(answered(body)) << name;
    }

    // Every parked call is still waiting, and is answered once the user decides.
    for (const std::string& id : approvalIds())
        EXPECT_TRUE(endpoint->denyPendingMcpApproval(id)) << id;
    for (auto& client : parked) {
        const HttpReply reply = s_parseReply(client->readAll(kTestWaitLimit));
        ASSERT_EQ(reply.status, 200) << reply.raw;
        const json text = json::parse(json::parse(reply.body)["result"]["content"][0]["text"].get<std::string>());
        EXPECT_EQ(text["errorCode"], "permission_denied");
    }
}

// A client that resets or closes its connection while its call waits for the user: the
// call is withdrawn (the view is told, so the request closes in the window), and an
// approval given afterwards, with the grant it asked for, runs nothing and writes nothing.
TEST_F(KolvaAgent2McpParkedCall, AClientThatLeavesTakesItsCallWithIt)
{
    startConversation();
    const GUID parent = v.idOf(v.manuscriptB);
    struct Case {
        const char* label;
        bool reset;
        const char* tool;
    };
    const Case cases[] = {
        {"reset, put_memo", true, "put_memo"},
        {"close, put_ai_task", false, "put_ai_task"},
        {"reset, update_node_ai_work_status", true, "update_node_ai_work_status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        filter->clearTemporaryGrants();
        const size_t children = v.outline().getNode(v.manuscriptB).children().size();
        const std::string before = v.session->fetchNodeAiWorkStatus(parent).status;
        const size_t noticed = approvalIds().size();
        json arguments{{"parentNodeId", s_guidToString(parent)}, {"displayName", "去った相手のメモ"}, {"body", "b"}};
        if (std::string(c.tool) == "update_node_ai_work_status")
            arguments = {{"nodeId", s_guidToString(parent)}, {"status", "started"}};
        auto client = sendRequest(toolsCall(c.tool, arguments));
        ASSERT_TRUE(waitFor([&] { return approvalIds().size() == noticed + 1; }));
        const std::string id = approvalIds().back();

        if (c.reset)
            client->abortOnClose();
        client->close();
        const bool withdrawn = waitFor(
            [&] {
                std::lock_guard lock(callback.mutex);
                return std::find(callback.withdrawn.begin(), callback.withdrawn.end(), id) != callback.withdrawn.end();
            },
            kTestWaitLimit);
        EXPECT_TRUE(withdrawn) << "the call still waits for a client that has gone";

        // The user grants what the call asked for and approves: nobody is there to run it for.
        filter->addAllowedWork(v.idOf(v.workB));
        EXPECT_FALSE(endpoint->approvePendingMcpApproval(id));
        if (!withdrawn)
            endpoint->cancelAllPendingMcpApprovals(); // lets the failed test end
        // The endpoint still serves: a request after it is answered, and by then a call
        // that had run would have written.
        EXPECT_EQ(rpc({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}})["result"], json::object());
        EXPECT_EQ(v.outline().getNode(v.manuscriptB).children().size(), children);
        EXPECT_EQ(v.session->fetchNodeAiWorkStatus(parent).status, before);
    }
    std::lock_guard lock(callback.mutex);
    EXPECT_TRUE(callback.memosAdded.empty());
    EXPECT_TRUE(callback.tasksAdded.empty());
}

// A call whose client has gone by the time the tool finds it needs the user asks nobody;
// a parked call the endpoint's stop ends is withdrawn too.
TEST_F(KolvaAgent2McpParkedCall, NobodyIsAskedForAClientThatIsGoneAndAStopWithdrawsTheRest)
{
    KolvaManualResetEvent gone(true);
    const json outside{{"nodeId", s_guidToString(v.idOf(v.manuscriptB))}};
    const KolvaAgent2ProviderBase::McpToolStart start = endpoint->beginMcpTool("get_node_content", outside, &gone);
    EXPECT_FALSE(start.parked);
    EXPECT_EQ(start.result["errorCode"], "permission_cancelled");
    EXPECT_TRUE(approvalIds().empty());

    auto client = sendRequest(toolsCall("get_node_content", outside));
    ASSERT_TRUE(waitFor([&] { return approvalIds().size() == 1; }));
    server->stop();
    EXPECT_EQ(client->readAll(std::chrono::seconds(5)), "") << "a stopping endpoint sends nothing more";
    const std::string id = approvalIds().front();
    EXPECT_FALSE(endpoint->approvePendingMcpApproval(id));
    std::lock_guard lock(callback.mutex);
    EXPECT_EQ(callback.withdrawn, std::vector<std::string>{id});
}
