// The reports an agent provider gives the consultation view. Every operation takes the
// reporting provider first, returns nothing and must not block: callers run on a
// provider's worker thread or its MCP endpoint thread, never on the UI thread, and hold
// none of their own locks (the approvals mutex and the history lock are released first).
#pragma once

#include "agent/core/KolvaAgent2Records.h"
#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

class IKolvaAgent2;

class IKolvaAgent2Callback {
public:
    virtual ~IKolvaAgent2Callback() = default;

    // Worker thread: a negotiation begins.
    virtual void onStartConnecting(IKolvaAgent2* provider) = 0;
    // Worker thread: progress text while connecting, logging in or restarting.
    virtual void onPrepareMessage(IKolvaAgent2* provider, const std::string& statusText) = 0;
    // Worker thread: the negotiation ended successfully.
    virtual void onEndConnecting(IKolvaAgent2* provider) = 0;
    virtual void onAccountNotification(IKolvaAgent2* provider, const KolvaAgent2AccountInfo& account) = 0;
    virtual void onLimitNotification(IKolvaAgent2* provider, const KolvaAgent2RateLimits& limits) = 0;
    virtual void onContextUsageNotification(IKolvaAgent2* provider, const KolvaAgent2ContextUsage& usage) = 0;
    virtual void onModelListNotification(IKolvaAgent2* provider, const KolvaAgent2ModelList& models) = 0;
    // Worker thread: the provider has no usable sign-in.
    virtual void onRequireAuthorization(IKolvaAgent2* provider) = 0;
    // Worker thread: a sign-in waits for the user at this https address (also when the
    // browser could not be opened, so the user can open it by hand). Ends with the
    // login's outcome: onEndConnecting, onRequireAuthorization or onAbort.
    virtual void onSignInWaiting(IKolvaAgent2* /*provider*/, const std::string& /*url*/) {}
    // Whoever appended to the conversation history: the worker, or the endpoint for memos.
    virtual void onMessageUpdated(IKolvaAgent2* provider) = 0;
    // Worker thread: one streamed piece of the reply, in order.
    virtual void onTurnDelta(IKolvaAgent2* provider, const std::string& delta) = 0;
    // PermissionRequired, AgentMemoryProposal: endpoint thread; ContextCompaction: worker.
    virtual void onSystemNotification(IKolvaAgent2* provider, const KolvaAgent2SystemNotification& notification) = 0;
    // Endpoint thread: a tool started, completed or failed.
    virtual void onMcpProgress(IKolvaAgent2* provider, const KolvaAgent2McpProgress& progress) = 0;
    // Endpoint thread: an AI memo, respectively an AI task, was written.
    virtual void onAgentMemoAdded(IKolvaAgent2* provider, const GUID& memoNodeId) = 0;
    virtual void onAgentTaskAdded(IKolvaAgent2* provider, const GUID& taskNodeId) = 0;
    // Endpoint thread, tool "open_node". A std::invalid_argument thrown here becomes the
    // tool's invalid-arguments error.
    virtual void onOpenNodeRequest(IKolvaAgent2* provider, const GUID& nodeId, const std::optional<int64_t>& line,
                                   const std::optional<int64_t>& column) = 0;
    // Worker thread: a failed turn not recorded in the history, or a failed negotiation.
    virtual void onAbort(IKolvaAgent2* provider, const std::string& message) = 0;
    // Endpoint thread, or the thread that stops the endpoint: the tool call parked under
    // this approval id (PermissionRequired) was withdrawn before the user decided: its
    // client went away or the endpoint stopped.
    // Deciding it now does nothing; the request is to be closed where it is shown.
    virtual void onMcpApprovalWithdrawn(IKolvaAgent2* /*provider*/, const std::string& /*approvalId*/) {}
};
