// A request of the loopback MCP endpoint whose answer waits for the user (a tool call
// parked for approval). No thread waits for it: the endpoint keeps it beside its
// connection, asks every slice whether it is due, then has one of its workers resume it;
// when the client goes away first, or the endpoint stops, it withdraws it instead.
//
// Threads: setWake, isDue and withdraw on the endpoint's I/O thread (withdraw also while it
// stops); resume on one of its workers. The endpoint never calls two of them at once, and
// calls resume or withdraw exactly once; destroying a request that got neither withdraws it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

class IKolvaAgent2McpParkedRequest {
public:
    virtual ~IKolvaAgent2McpParkedRequest() = default;
    // wake may be called from any thread once the request may have become due (a decision,
    // a cancel); the endpoint asks isDue afterwards, so a wake that comes early is harmless.
    virtual void setWake(std::function<void()> wake) = 0;
    // True once resume can answer: decided, cancelled, aborted, or its time limit passed.
    virtual bool isDue() = 0;
    // Fills and returns the JSON-RPC response; may run the tool again. May raise, as a
    // request handler may.
    virtual nlohmann::json& resume(nlohmann::json& response) = 0;
    // Its client has gone or the endpoint stops: nothing runs for it any more.
    virtual void withdraw() = 0;
};
