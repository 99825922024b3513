// The common base of the agent providers: the provider-independent operations of
// IKolvaAgent2, the worker thread and its command queue (KolvaAgent2CommandWorker), the
// steps every provider's worker runs around one consultation turn (binding the
// conversation, the turn-context header, history items and turn errors), the table of tool
// calls that wait for the user's approval, and the tool activity notices. The members that
// run tools (dispatchMcpTool, callMcpTool, the Agent Memory prompt, the tool guide) are
// defined with the tools in mcp/KolvaAgent2McpDispatch.cpp: agent/core includes nothing of
// agent/mcp.
//
// Threads: the turn path runs on the provider's worker thread; cancelTurn and the
// approval decisions on the UI thread. A parked tool call of the MCP endpoint holds no
// thread: the endpoint keeps it (beginMcpTool), looks whether it is due, and finishes it on
// one of its workers (finishMcpTool) or withdraws it when its client has gone; a direct
// caller of callMcpTool waits on its own thread instead. Lock order: m_approvalsMutex is
// never held while an approval's own mutex is taken, and no callback is made while either,
// or s_agentHistoryLock, is held.
//
// Approval states, each leaving Pending exactly once:
//
//     Pending --approve--> Approved
//        |----deny-------> Denied
//        '----cancel-all / abort event--> Cancelled      (time-out: the waiter gives up)
#pragma once

#include "agent/core/IKolvaAgent2.h"
#include "agent/core/KolvaAgent2CommandWorker.h"
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "platform/KolvaManualResetEvent.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class IKolvaAgent2Callback;
class KolvaAgent2McpProvider;
struct KolvaAgentMemory;

class KolvaAgent2ProviderBase : public IKolvaAgent2 {
public:
    // One parked tool call, shared by the waiting call and the table.
    struct PendingMcpApproval {
        std::string approvalId; // decimal text of the approval counter
        std::string toolName;   // without a leading "sorvandel."
        nlohmann::json arguments;
        std::mutex mutex;       // guards state and wake
        std::condition_variable condition;
        KolvaAgent2McpApprovalState state = KolvaAgent2McpApprovalState::Pending;
        // Called, outside every lock, when the state leaves Pending by a decision or a
        // cancel: how the endpoint learns that a parked call is due without a thread.
        std::function<void()> wake;
    };

    // A tool call parked for the user's approval that no thread waits for: the endpoint
    // keeps it until it is due, then finishes or withdraws it.
    struct ParkedMcpCall {
        std::shared_ptr<PendingMcpApproval> approval;
        std::string toolName; // as the agent sent it
        nlohmann::json arguments;
        uint64_t parkedAt = 0; // the approval clock when it parked
    };
    // What beginMcpTool gives back: the result, or (parked set) a call waiting for the user.
    struct McpToolStart {
        nlohmann::json result;
        std::shared_ptr<ParkedMcpCall> parked;
    };

    // How a wait for the user's decision ended.
    enum class McpApprovalOutcome { Approved, Denied, Cancelled, TimedOut };

    // Nine minutes: the agent's HTTP request stays open while the user decides.
    static constexpr uint64_t kMcpApprovalTimeoutMs = 540000;
    // The wait is sliced so the abort event and the time limit are seen at least this often.
    static constexpr uint64_t kMcpApprovalSliceMs = 50;

    // Throws std::invalid_argument for the first null pointer, in argument order.
    KolvaAgent2ProviderBase(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                            KolvaAgent2HistoryStore* historyStore);
    ~KolvaAgent2ProviderBase() override;

    bool cancelTurn() override;
    bool approvePendingMcpApproval(const std::string& approvalId) override;
    bool denyPendingMcpApproval(const std::string& approvalId) override;
    void resetSession() override;

    // Takes every approval out of the table, then cancels those still pending.
    void cancelAllPendingMcpApprovals();
    // Erases one entry; the waiting call does this on every way out.
    void removePendingMcpApproval(const std::string& approvalId);

    // Tool activity notices, by tool family (the name without "sorvandel.").
    static std::string s_mcpToolStartedMessage(const std::string& toolName);
    static std::string s_mcpToolCompletedMessage(const std::string& toolName);
    static std::string s_mcpToolFailedMessage(const std::string& toolName);
    // Sends one notice; nothing when callback is null.
    static void notifyMcpToolProgress(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                      const std::string& toolName, const char* phase, const std::string& message);
    // Sends "completed" or "failed" with the family's text and returns result unchanged.
    static nlohmann::json notifyMcpToolFinished(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                                const std::string& toolName, nlohmann::json result);

    // The one entry of an agent's tools/call: checks the name ("sorvandel.<tool>" or bare)
    // and the arguments object, sends the started and finished notices, runs the tool and
    // returns its result. Every failure comes back as an error result, never as an exception.
    // Endpoint thread.
    nlohmann::json dispatchMcpTool(const std::string& toolName, const nlohmann::json& arguments);
    // What the endpoint calls for every tools/call. A call that touches a node outside the
    // scope is parked: one PermissionRequired notice carries its approval identifier, and
    // the call waits (at most nine minutes, in 50 ms slices) until the user approves,
    // denies or cancels, or abortEvent (the endpoint's stop event; may be null) is set.
    // Approved: the tool runs once more under the widened scope. Endpoint thread.
    nlohmann::json callMcpTool(const std::string& toolName, const nlohmann::json& arguments,
                               const KolvaManualResetEvent* abortEvent);
    // callMcpTool without the wait, for the endpoint: a call that needs the user's approval
    // comes back parked (its notice sent) instead of holding the calling thread. When
    // abortEvent (the request's own: its client has gone, or the endpoint stops) is already
    // set, nothing is parked and nobody is asked: the result is "permission_cancelled".
    McpToolStart beginMcpTool(const std::string& toolName, const nlohmann::json& arguments,
                              const KolvaManualResetEvent* abortEvent);
    // True once a parked call can be finished: decided, cancelled, abortEvent set, or its
    // time limit passed on the approval clock. Any thread; the endpoint asks every slice.
    bool isMcpToolDue(const ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent);
    // Ends a due call as callMcpTool would after its wait: approved, the tool runs once
    // more (unless abortEvent is set by now: then nothing runs); otherwise the error result
    // of the outcome. The entry leaves the table. Endpoint worker.
    nlohmann::json finishMcpTool(ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent);
    // The call's client has gone, or the endpoint stops, before it was finished: the entry
    // leaves the table, a pending approval becomes Cancelled, nothing runs, and when the
    // user had still to decide the view is told the request is withdrawn. Any endpoint thread.
    void withdrawMcpTool(ParkedMcpCall& call);
    // Sets the parked call's wake (see PendingMcpApproval::wake); the caller looks whether
    // the call is due afterwards, so a decision made in between is not missed.
    static void s_setMcpToolWake(ParkedMcpCall& call, std::function<void()> wake);
    // Replaces the steady millisecond clock of the approval wait (its time limit only);
    // set before the endpoint starts. An empty function restores the real clock.
    void setMcpSteadyClock(std::function<uint64_t()> clock);
    // While a turn runs, stamps the activity tick (atomically), so an agent busy calling
    // tools does not run into the turn's idle limit. Endpoint thread.
    void noteMcpActivity();

    // Puts a stored Agent Memory proposal in front of the user.
    static void handleProposeAgentMemory(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                         const KolvaAgentMemory& stored);
    static std::string buildMemoryApprovalPrompt(const KolvaAgentMemory& memory);
    // The tool guide of the rule files: the fixed text, then one line per catalog row.
    static std::string buildMcpToolGuide();

protected:
    // Starts the worker, whose commands run the four steps below: raises startedText when
    // restart forbids this start; when no thread can be started, tells the view through
    // onAbort(threadFailedText) and sets readyEvent (may be null).
    void startWorker(KolvaAgent2CommandWorker::Restart restart, const char* startedText,
                     const char* threadFailedText, KolvaManualResetEvent* readyEvent);
    // The worker's steps, one per kind of command, and its last call as it ends. Worker
    // thread. A provider with a worker overrides the ones it queues; the rest do nothing
    // (a Login command of a provider without a login is taken and dropped).
    virtual void negotiate(KolvaManualResetEvent* readyEvent) {}
    virtual void runTurnCommand(const GUID& conversationId, const std::string& prompt,
                                const KolvaAgent2TurnOptions& options) {}
    virtual void login() {}
    virtual void onWorkerEnded() {}

    // Worker thread, start of a turn: binds the conversation (a change resets the
    // session) and returns its log so far.
    KolvaAgent2HistoryStore::ThreadLog bindConversation(const GUID& conversationId);
    // The text sent to the agent: prefixed with "[Sorvandel turn context]" when the
    // consulted node is new since the last reset.
    std::string buildTurnPrompt(const std::string& text, std::optional<GUID> currentNodeId);
    // Appends to the bound conversation under the history lock, then onMessageUpdated.
    void appendHistoryItem(const std::string& role, const std::string& message, nlohmann::json metadata);
    // A "system" item with {"type":"turn_error","errorCode":…,"recoverable":true}.
    void appendTurnError(const std::string& errorCode, const std::string& message);
    // Ends every command still queued, with reason, where a user waits for it: a turn's
    // prompt and the reason (a turn error of errorCode) go into its conversation, which
    // never reaches the peer; a Negotiate releases its waiter; a Login is dropped (the
    // reason has reached the view already). Call once the queue is closed, from the worker
    // or after the join. Never throws.
    void endQueuedCommands(const std::string& reason, const std::string& errorCode) noexcept;
    // Records the error in the history, or tells the view through onAbort when it is not
    // to be recorded or recording fails. Never throws.
    void reportTurnError(const std::string& errorCode, const std::string& message, bool recordInHistory,
                         const std::string& fallbackMessage) noexcept;

    // Parks a tool call that needs the user's approval: a new identifier ("1", "2", …)
    // and a Pending entry in the table. The caller removes it again on every way out.
    std::shared_ptr<PendingMcpApproval> _parkMcpApproval(const std::string& toolName, const nlohmann::json& arguments);
    // Waits until the approval is decided, abortEvent (may be null) is set or timeoutMs
    // have passed. Endpoint thread; holds no lock over a slice.
    // clock measures the time limit; empty means the steady clock.
    static McpApprovalOutcome _awaitMcpApproval(PendingMcpApproval& approval, const KolvaManualResetEvent* abortEvent,
                                                uint64_t timeoutMs = kMcpApprovalTimeoutMs,
                                                const std::function<uint64_t()>& clock = {});

    // The outcome a decided state gives; nothing while Pending.
    static std::optional<McpApprovalOutcome> s_decisionOutcome(KolvaAgent2McpApprovalState state);

    // The steady clock in milliseconds: the activity tick of the turn.
    static uint64_t s_tickCount64();

    IKolvaAgent2Callback* m_callback;
    KolvaAgent2McpProvider* m_mcpProvider;
    KolvaAgent2HistoryStore* m_historyStore;
    GUID m_conversationId;
    std::string m_providerInternalId;
    KolvaManualResetEvent m_cancelEvent;
    std::atomic<bool> m_turnRunning{false};
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<uint64_t> m_lastActivityTick{0};
    std::atomic<uint64_t> m_nextApprovalId{1};
    std::mutex m_approvalsMutex;
    std::unordered_map<std::string, std::shared_ptr<PendingMcpApproval>> m_pendingApprovals;
    GUID m_lastAnnouncedNodeId;
    bool m_turnContextSent = false;
    // Declared before every member of a provider, so its stop event can be handed to them.
    KolvaAgent2CommandWorker m_commandWorker;

private:
    void _runWorkerCommand(KolvaAgent2Command& command);

    // One run of the dispatcher with the thread marked as inside the approval wait, so the
    // dispatcher's own permission notice stays silent; refreshes the activity tick around it.
    nlohmann::json _dispatchInsideApprovalWait(const std::string& toolName, const nlohmann::json& arguments);

    // beginMcpTool; stampClock false leaves parkedAt for a waiter that reads the clock itself.
    McpToolStart _beginMcpTool(const std::string& toolName, const nlohmann::json& arguments,
                               const KolvaManualResetEvent* abortEvent, bool stampClock);
    // The approval clock: the injected one, else the steady milliseconds.
    uint64_t _mcpApprovalNow();
    // The parked call's outcome when it is due (abort, time limit, then the decision).
    std::optional<McpApprovalOutcome> _dueOutcome(const ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent);
    // After the wait: out of the table, then the re-run or the outcome's error result.
    nlohmann::json _endParkedMcpTool(ParkedMcpCall& call, McpApprovalOutcome outcome);

    std::mutex m_mcpClockMutex; // guards m_mcpSteadyClock: tests swap it while the endpoint runs
    std::function<uint64_t()> m_mcpSteadyClock; // empty = s_tickCount64
    bool _decidePendingMcpApproval(const std::string& approvalId, KolvaAgent2McpApprovalState decision);
};

// A tool result counts as failed when it is not an object, or its "status" is a string
// other than "ok"; no "status", or a non-string one, counts as completed.
bool s_isFailedMcpToolResult(const nlohmann::json& result);
