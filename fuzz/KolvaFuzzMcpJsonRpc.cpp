// Fuzzes the MCP JSON-RPC service with the tool argument readers behind it, over a small
// vault of works, revisions, notes, memos, a posting site and a contest (the MCP tests'
// vault). An input that is a JSON object is one request as the endpoint hands it on;
// anything else picks a tool of the catalog with its first byte and gives the rest as the
// call's arguments (JSON, or else one string argument). The flavour (Codex, Claude Code,
// LM Studio) cycles. Every wait for the user's approval ends at once: the call's abort
// event is set. Writing tools change the vault, so it is made afresh every 256 inputs.
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestVault.h"
#include "core/KolvaJsonText.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaAgent2ToolProvider.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

namespace {

using nlohmann::json;

class Agent {
public:
    Agent()
    {
        KolvaAgent2HistoryStore::open(history, vault.dir.path());
        filter = std::make_unique<KolvaAgent2McpSecurityFilter>(&vault.outline(), KolvaAgent2McpScope::RevisionAll);
        memoTree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(vault.session.get());
        mcp = std::make_unique<KolvaAgent2McpProvider>(vault.session.get(), &rules, filter.get(), history.get(),
                                                       memoTree.get());
        mcp->setCurrentNode(vault.manuscript1);
        provider = std::make_unique<KolvaAgent2ToolProvider>(&callback, mcp.get(), history.get());
        const GUID conversation = s_newGuid();
        mcp->setConversationId(conversation);
        provider->bind(conversation);
        for (const auto flavour : {KolvaAgent2ProviderType::Codex, KolvaAgent2ProviderType::ClaudeCode,
                                   KolvaAgent2ProviderType::LmStudio})
            services.push_back(std::make_unique<KolvaAgent2McpJsonRpcService>(*provider, flavour));
        services.back()->setLmStudioContextLength([] { return int64_t{4096}; });
        aborted.set();
    }
    ~Agent()
    {
        services.clear();
        provider.reset();
        mcp.reset();
        memoTree.reset();
        filter.reset();
        history.reset();
    }

    kolva_test::McpTestVault vault;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> filter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> memoTree;
    std::unique_ptr<KolvaAgent2McpProvider> mcp;
    KolvaAgent2QuietCallback callback;
    std::unique_ptr<KolvaAgent2ToolProvider> provider;
    std::vector<std::unique_ptr<KolvaAgent2McpJsonRpcService>> services;
    KolvaManualResetEvent aborted;
};

json s_request(const uint8_t* data, size_t size)
{
    json parsed = s_parseJsonTextOrDiscarded(std::span<const uint8_t>(data, size));
    if (!parsed.is_discarded() && parsed.is_object())
        return parsed;
    static const std::vector<KolvaAgent2McpProvider::ToolInfo> tools = KolvaAgent2McpProvider::listTools();
    const std::string name = "sorvandel." + tools[size ? data[0] % tools.size() : 0].name;
    json arguments = size > 1 ? s_parseJsonTextOrDiscarded(std::span<const uint8_t>(data + 1, size - 1)) : json::object();
    if (arguments.is_discarded())
        arguments = json{{"query", std::string(reinterpret_cast<const char*>(data + 1), size - 1)}};
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed at exit: a session closed from a static destructor would run after
    // the thread's own lock bookkeeping is gone. Its folder is left in the temporary folder.
    static Agent* agent = nullptr;
    static uint64_t runs = 0;
    if (!agent || runs % 256 == 0) {
        delete agent;
        agent = new Agent;
    }
    ++runs;
    const json request = s_request(data, size);
    KolvaAgent2McpJsonRpcService& service = *agent->services[runs % agent->services.size()];
    json response;
    try {
        service.handleMcpRequest(response, request, &agent->aborted);
        (void)response.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // The endpoint closes the connection without an answer.
    }
    return 0;
}
