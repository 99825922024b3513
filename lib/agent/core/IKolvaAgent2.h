// The commands the consultation view gives one agent provider (Codex, Claude Code,
// LM Studio). Every provider derives from KolvaAgent2ProviderBase, which implements the
// destructor, cancelTurn, the two approval operations and resetSession.
//
// Threads: setup runs on a setup thread of the view, the others on the UI thread; every
// operation except applyRules (which writes files on the caller's thread) returns without
// waiting for the agent. The destructor leaves no thread or child process running.
#pragma once

#include "agent/core/KolvaAgent2Records.h"
#include "platform/KolvaGuid.h"

#include <string>

class KolvaAgent2RuleProvider;
class KolvaManualResetEvent;

class IKolvaAgent2 {
public:
    virtual ~IKolvaAgent2() = default;

    // Starts the worker and queues the start-up negotiation; sets readyEvent when the
    // negotiation has ended, whether it succeeded (onEndConnecting) or failed (onAbort).
    virtual void setup(KolvaManualResetEvent* readyEvent) = 0;
    // Stops the worker, child processes and the MCP endpoint, cancels pending approvals,
    // then sets doneEvent as the last step.
    virtual void shutdown(KolvaManualResetEvent* doneEvent) = 0;
    // Queues one turn; throws before setup has completed or for an empty prompt.
    virtual void sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                          const KolvaAgent2TurnOptions& options) = 0;
    // False when no turn runs; otherwise requests cancellation and answers true.
    virtual bool cancelTurn() = 0;
    virtual void startLogin() = 0;
    // Decide a parked tool call; false when the identifier is unknown or already decided.
    virtual bool approvePendingMcpApproval(const std::string& approvalId) = 0;
    virtual bool denyPendingMcpApproval(const std::string& approvalId) = 0;
    virtual KolvaAgent2ProviderType providerType() const = 0;
    // Throws "Agent2ルールプロバイダーが指定されていません。" for a null rules.
    virtual void applyRules(KolvaAgent2RuleProvider* rules) = 0;
    // Forgets per-conversation state.
    virtual void resetSession() = 0;
};
