// What a provider's loopback MCP endpoint calls for every JSON-RPC request it receives: the
// provider's JSON-RPC service. Called on the endpoint's worker threads, several requests at
// once; it may block for a long time (a tool call waiting for the user's approval) and may
// raise, in which case the endpoint closes the connection without an answer.
#pragma once

#include "platform/KolvaManualResetEvent.h"

#include <nlohmann/json.hpp>

class IKolvaAgent2McpRequestHandler {
public:
    virtual ~IKolvaAgent2McpRequestHandler() = default;
    // Fills and returns response for request (an object with an "id"). stopEvent is the
    // endpoint's stop event, the abort event of any tool call made for the request.
    virtual nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                             const KolvaManualResetEvent* stopEvent) = 0;
};
