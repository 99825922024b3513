// What a provider's loopback MCP endpoint calls for every JSON-RPC request it receives: the
// provider's JSON-RPC service. Called on the endpoint's worker threads, several requests at
// once; it may raise, in which case the endpoint closes the connection without an answer.
#pragma once

#include "agent/mcp/IKolvaAgent2McpParkedRequest.h"
#include "platform/KolvaManualResetEvent.h"

#include <nlohmann/json.hpp>

#include <memory>

class IKolvaAgent2McpRequestHandler {
public:
    virtual ~IKolvaAgent2McpRequestHandler() = default;
    // Fills and returns response for request (an object with an "id", or a value that is
    // no object and no batch). abortEvent is set when the request's client has gone or the
    // endpoint stops: the abort event of any tool call made for the request. It may block
    // for a long time (a tool call waiting for the user's approval).
    virtual nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                             const KolvaManualResetEvent* abortEvent) = 0;
    // What the endpoint calls: as handleMcpRequest, except that a request waiting for the
    // user comes back parked (response untouched) instead of holding the calling thread.
    // abortEvent outlives the parked request. A handler that never parks needs nothing more.
    virtual std::unique_ptr<IKolvaAgent2McpParkedRequest> startMcpRequest(nlohmann::json& response,
                                                                          const nlohmann::json& request,
                                                                          const KolvaManualResetEvent* abortEvent)
    {
        handleMcpRequest(response, request, abortEvent);
        return nullptr;
    }
};
