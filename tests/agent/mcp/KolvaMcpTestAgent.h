// The agent core the MCP tests drive: a callback that records notices, a provider with
// no back-end, and the fixture that prepares them over the shared MCP test bed as the
// consultation view does, answering tools/call requests as the endpoint answers them.
#pragma once

#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaMcpTestBed.h"
#include "platform/KolvaManualResetEvent.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaAgent2ToolProvider.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kolva_test {

class RecordingCallback : public KolvaAgent2QuietCallback {
public:
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification& n) override
    {
        std::lock_guard lock(mutex);
        notifications.push_back(n);
    }
    void onMcpProgress(IKolvaAgent2*, const KolvaAgent2McpProgress& p) override
    {
        std::lock_guard lock(mutex);
        phases.push_back(p.toolName + ":" + p.phase);
    }
    void onAgentMemoAdded(IKolvaAgent2*, const GUID& nodeId) override
    {
        std::lock_guard lock(mutex);
        memosAdded.push_back(nodeId);
    }
    void onAgentTaskAdded(IKolvaAgent2*, const GUID& nodeId) override
    {
        std::lock_guard lock(mutex);
        tasksAdded.push_back(nodeId);
    }
    void onOpenNodeRequest(IKolvaAgent2*, const GUID& nodeId, const std::optional<int64_t>& line,
                           const std::optional<int64_t>&) override
    {
        // The view refuses a position outside 1 … 2^32-1.
        if (line && (*line < 1 || *line > 4294967295LL))
            throw std::invalid_argument("ノードを開く行または桁が不正です。");
        std::lock_guard lock(mutex);
        openedNodes.push_back(nodeId);
    }

    void onMcpApprovalWithdrawn(IKolvaAgent2*, const std::string& approvalId) override
    {
        std::lock_guard lock(mutex);
        withdrawn.push_back(approvalId);
    }

    std::mutex mutex;
    std::vector<std::string> phases;
    std::vector<std::string> withdrawn;
    std::vector<KolvaAgent2SystemNotification> notifications;
    std::vector<GUID> openedNodes;
    std::vector<GUID> memosAdded;
    std::vector<GUID> tasksAdded;
};

using ToolProvider = KolvaAgent2ToolProvider;

// The agent core as the consultation view prepares it, over the shared test bed.
class McpAgentFixture : public ::testing::Test, protected McpTestBed {
protected:
    void SetUp() override
    {
        mcp->setCurrentNode(v.manuscript1);
        provider = std::make_unique<ToolProvider>(&callback, mcp.get(), history.get());
    }

    // A tools/call request as the endpoint receives it, answered as the endpoint answers:
    // the dispatcher alone, or (waiting) the approval wait around it.
    nlohmann::json call(const std::string& name, const nlohmann::json& arguments)
    {
        return answer(name, arguments, [&](const std::string& n, const nlohmann::json& a) {
            return provider->dispatchMcpTool(n, a);
        });
    }
    nlohmann::json callWaiting(const std::string& name, const nlohmann::json& arguments,
                               const KolvaManualResetEvent* abortEvent = nullptr)
    {
        return answer(name, arguments, [&](const std::string& n, const nlohmann::json& a) {
            return provider->callMcpTool(n, a, abortEvent);
        });
    }
    template <class Run>
    static nlohmann::json answer(const std::string& name, const nlohmann::json& arguments, Run&& run)
    {
        using nlohmann::json;
        const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
        const json result = run(request["params"]["name"].get<std::string>(), request["params"]["arguments"]);
        const json reply{{"content", json::array({{{"type", "text"}, {"text", s_dumpToolResult(result)}}})},
                         {"isError", result.value("status", "") == "error"}};
        return json::parse(reply["content"][0]["text"].get<std::string>());
    }
    // A conversation as the view and a turn's start set it: on the tools and on the provider.
    GUID startConversation()
    {
        const GUID conversation = s_newGuid();
        mcp->setConversationId(conversation);
        provider->bind(conversation);
        return conversation;
    }
    std::vector<std::string> takePhases()
    {
        std::lock_guard lock(callback.mutex);
        return std::exchange(callback.phases, {});
    }

    RecordingCallback callback;
    std::unique_ptr<ToolProvider> provider;
};

} // namespace kolva_test
