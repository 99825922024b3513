// The JSON-RPC 2.0 side of the Model Context Protocol server behind each provider's
// loopback endpoint: "initialize", "tools/list", "tools/call" and "ping", tools named
// publicly "sorvandel.<catalog name>", results wrapped as MCP text content with an error
// flag. One service serves the three providers; they differ only in what they list and
// how they call:
//
//   Codex        every catalog tool with the open schema, then put_image_memo and
//                salvage_generated_images, which the Codex provider handles itself
//   Claude Code  every catalog tool; search_text with its strict schema
//   LM Studio    only the 12 exposed tools (schemas as Claude Code); any other tool is
//                refused with "tool_not_allowed"; get_node_content and get_ai_memo get
//                their length limited to the model's context
//
// The endpoint starts requests with startMcpRequest: a tool call that needs the user's
// approval comes back parked (KolvaAgent2ProviderBase::beginMcpTool) and holds no thread
// until the user decides, the time limit passes or its client goes away; handleMcpRequest
// answers in one go through callMcpTool, waiting on the caller's thread. The request's abort
// event (its client gone, the endpoint stopping) ends such a wait as "permission_cancelled".
// Exceptions from the tool layer pass to the endpoint, which closes the connection without
// an answer. The service keeps no state of its own beyond what its owner configures before
// the endpoint starts.
//
// Threads: the endpoint's workers and its I/O thread (a parked call's due check and
// withdrawal), several calls at once (the service only reads what was configured);
// configure before start.
#pragma once

#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/core/KolvaAgent2Records.h"
#include "agent/mcp/IKolvaAgent2McpRequestHandler.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KolvaAgent2McpJsonRpcService : public IKolvaAgent2McpRequestHandler {
public:
    // What the Codex provider does for its two image tools.
    struct CodexImageTools {
        // The put_image_memo hand-off's answer: an error result (then nothing else runs),
        // or the arguments to pass on and the PNG path it resolved (may be empty).
        struct Prepared {
            nlohmann::json errorResult; // null unless the hand-off refused the arguments
            nlohmann::json arguments;
            std::string imagePath;
        };
        // salvage_generated_images: the whole tool; its result is answered as is.
        std::function<nlohmann::json(const nlohmann::json& arguments)> salvage;
        std::function<Prepared(const nlohmann::json& arguments)> prepareImageMemo;
        // After the call with a resolved path: consumed when the memo was created (the file
        // may go), false for any other result or when the call raised.
        std::function<void(const std::string& imagePath, bool consumed)> settleImageMemo;
    };
    // One JSON value of the exchange: phase "mcp/receive" or "mcp/send", state "handled" or
    // "unhandled". The provider's JSON trace writes only what is not "handled".
    using Trace = std::function<void(const char* phase, const char* state, const nlohmann::json& message)>;

    // provider runs the tool calls and must outlive the service.
    KolvaAgent2McpJsonRpcService(KolvaAgent2ProviderBase& provider, KolvaAgent2ProviderType flavour);

    void setTrace(Trace trace) { m_trace = std::move(trace); }
    void setCodexImageTools(CodexImageTools tools) { m_codexImages = std::move(tools); }
    // LM Studio: the model's context length, read at every call (0 or less: none known).
    void setLmStudioContextLength(std::function<int64_t()> contextLength)
    {
        m_contextLength = std::move(contextLength);
    }

    nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                      const KolvaManualResetEvent* abortEvent) override;
    std::unique_ptr<IKolvaAgent2McpParkedRequest> startMcpRequest(nlohmann::json& response,
                                                                  const nlohmann::json& request,
                                                                  const KolvaManualResetEvent* abortEvent) override;

private:
    class ParkedToolCall;
    // A tool's result, or (parked set) the call waiting for the user, with the Codex image
    // path it settles once it ends.
    struct ToolStart {
        nlohmann::json result;
        std::shared_ptr<KolvaAgent2ProviderBase::ParkedMcpCall> parked;
        std::string imagePath;
    };

    // Both entries: parked null answers in one go (the wait on this thread).
    nlohmann::json& _answer(nlohmann::json& response, const nlohmann::json& request,
                            const KolvaManualResetEvent* abortEvent,
                            std::unique_ptr<IKolvaAgent2McpParkedRequest>* parked);
    nlohmann::json _toolsList() const;
    ToolStart _startTool(const std::string& name, const nlohmann::json& arguments,
                         const KolvaManualResetEvent* abortEvent, bool mayPark);
    ToolStart _startCodexTool(const std::string& name, const nlohmann::json& arguments,
                              const KolvaManualResetEvent* abortEvent, bool mayPark);
    ToolStart _startProviderTool(const std::string& name, const nlohmann::json& arguments,
                                 const KolvaManualResetEvent* abortEvent, bool mayPark);
    // After a put_image_memo with a resolved path: consumed or not (nothing for no path).
    void _settleImage(const std::string& imagePath, bool consumed);
    void _trace(const nlohmann::json& request, const nlohmann::json& response, bool handled);

    KolvaAgent2ProviderBase& m_provider;
    KolvaAgent2ProviderType m_flavour;
    Trace m_trace;
    CodexImageTools m_codexImages;
    std::function<int64_t()> m_contextLength;
};

// {"jsonrpc":"2.0","id":<the request's id, or null>,"result":result}.
nlohmann::json s_makeJsonRpcResult(const nlohmann::json& request, nlohmann::json result);
// {"jsonrpc":"2.0","id":…,"error":{"code":code,"message":message}}.
nlohmann::json s_makeJsonRpcError(const nlohmann::json& request, int code, const char* message);
// {"content":[{"type":"text","text":<toolResult compact>}],"isError":isError}.
nlohmann::json s_makeMcpToolCallResult(const nlohmann::json& toolResult, bool isError);
// isError exactly when the result is an object whose "status" is the string "error".
nlohmann::json s_wrapMcpToolResult(const nlohmann::json& toolResult);

std::string s_makeAgent2PublicToolName(const std::string& name);
// Removes a leading "sorvandel."; any other name comes back unchanged.
std::string s_stripAgent2PublicToolPrefix(const std::string& name);

// The open schema, except the strict one of "search_text".
nlohmann::json s_makeMcpToolInputSchema(const std::string& bareName);
nlohmann::json s_makeCodexMcpToolEntry(const KolvaAgent2McpProvider::ToolInfo& tool);
nlohmann::json s_makeMcpToolEntry(const KolvaAgent2McpProvider::ToolInfo& tool);
nlohmann::json s_makeCodexPutImageMemoToolEntry();
nlohmann::json s_makeCodexSalvageImagesToolEntry();
// True when the put_image_memo result reports the memo created: status "ok", a non-empty
// node.nodeId, and neither "hidden" nor "awaitingApproval" true.
bool s_isImageMemoCreated(const nlohmann::json& toolResult);

bool s_isLmStudioExposedTool(const std::string& bareName);
// The public names of the exposed tools, in their fixed order.
std::vector<std::string> s_makeLmStudioAllowedTools();
nlohmann::json s_makeLmStudioToolNotAllowedResult(const std::string& errorCode);
// get_node_content and get_ai_memo: "maxLines" removed and "maxCharacters" bounded by three
// quarters of contextLength (0 or less: none known, only "maxLines" goes).
nlohmann::json s_limitLmStudioToolArguments(int64_t contextLength, const std::string& bareName,
                                            const nlohmann::json& arguments);

// The Codex configuration entry of the endpoint; raises std::runtime_error for an empty url.
nlohmann::json s_makeCodexMcpServerConfig(const std::string& url, bool enabled);
