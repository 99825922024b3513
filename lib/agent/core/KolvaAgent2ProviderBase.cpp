// The provider base: the turn path, the approval table and the tool activity notices. The
// tool side (the dispatcher and the approval wait around it) is in mcp/KolvaAgent2McpDispatch.cpp.
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/core/IKolvaAgent2Callback.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaTime.h"

#include <array>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

using nlohmann::json;

namespace {

// Tool names may arrive with or without this prefix; both forms map to the same family.
constexpr std::string_view kPublicToolPrefix = "sorvandel.";

// One family of tools and its three notice texts. A tool belongs to the first family that
// names it; every other tool is "other".
struct McpToolFamily {
    // Families with fewer than five tools leave empty string_views in the unused slots, which the
    // lookup skips.
    std::array<std::string_view, 5> tools;
    const char* started;
    const char* completed;
    const char* failed;
};

const McpToolFamily kMcpToolFamilies[] = {
    {{"get_node_content", "get_ai_memo", "get_recent_consultation_history"},
     "AIが本文を読んでいます...", "AIが本文を読みました。", "AIが本文を読めませんでした。"},
    {{"get_children", "get_subtree", "get_ai_memo_tree"},
     "AIがノード構造を確認しています...", "AIがノード構造を確認しました。", "AIがノード構造を確認できませんでした。"},
    {{"search_text", "find_node_by_title", "find_node_by_kind", "find_ai_memos", "find_ai_tasks"},
     "AIがノードを検索しています...", "AIがノード検索を終えました。", "AIがノードを検索できませんでした。"},
    {{"get_metrics"},
     "AIがメトリクスを確認しています...", "AIがメトリクスを確認しました。", "AIがメトリクスを確認できませんでした。"},
    {{"put_memo"}, "AIメモを作成しています...", "AIメモを作成しました。", "AIメモを作成できませんでした。"},
    {{"put_image_memo"},
     "AI画像メモを作成しています...", "AI画像メモを作成しました。", "AI画像メモを作成できませんでした。"},
};
const McpToolFamily kOtherMcpTools = {{}, "AIが情報を確認しています...", "AIが情報を確認しました。",
                                      "AIが情報を確認できませんでした。"};

std::string_view s_bareToolName(std::string_view toolName)
{
    if (toolName.starts_with(kPublicToolPrefix))
        toolName.remove_prefix(kPublicToolPrefix.size());
    return toolName;
}

// "sorvandel.find_ai_tasks" strips to "find_ai_tasks" and lands in the search family; an unlisted
// name gets the generic texts.
const McpToolFamily& s_familyOf(const std::string& toolName)
{
    const std::string_view bare = s_bareToolName(toolName);
    for (const McpToolFamily& family : kMcpToolFamilies) {
        for (std::string_view tool : family.tools) {
            // The empty check keeps a name that strips to nothing, such as "sorvandel." alone,
            // from matching an unused slot.
            if (!tool.empty() && tool == bare)
                return family;
        }
    }
    return kOtherMcpTools;
}

} // namespace

KolvaAgent2ProviderBase::KolvaAgent2ProviderBase(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                                                 KolvaAgent2HistoryStore* historyStore)
    : m_callback(callback), m_mcpProvider(mcpProvider), m_historyStore(historyStore)
{
    // The checks run in argument order, so only the first null pointer is reported.
    if (!callback)
        throw std::invalid_argument("Agent2 Callbackが設定されていません。");
    if (!mcpProvider)
        throw std::invalid_argument("Agent2 MCP Providerが設定されていません。");
    if (!historyStore)
        throw std::invalid_argument("Agent2 HistoryStoreが設定されていません。");
}

KolvaAgent2ProviderBase::~KolvaAgent2ProviderBase() = default;

uint64_t KolvaAgent2ProviderBase::s_tickCount64()
{
    using namespace std::chrono;
    // The steady clock is used so time-outs and activity ticks are not moved by changes to the
    // wall clock.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- The worker ---------------------------------------------------------------------------

void KolvaAgent2ProviderBase::startWorker(KolvaAgent2CommandWorker::Restart restart, const char* startedText,
                                          const char* threadFailedText, KolvaManualResetEvent* readyEvent)
{
    // The lambdas capture this, so commands, the end call and the worker's own abort texts all run
    // against this provider on the worker thread.
    const bool started = m_commandWorker.start(
        restart, startedText, [this](KolvaAgent2Command& command) { _runWorkerCommand(command); },
        [this] { onWorkerEnded(); }, readyEvent, [this](const std::string& text) { m_callback->onAbort(this, text); });
    if (started)
        return;
    // When no thread starts, the view is told and readyEvent is set, so a caller waiting for
    // negotiation is not left blocked.
    m_callback->onAbort(this, threadFailedText);
    if (readyEvent)
        readyEvent->set();
}

void KolvaAgent2ProviderBase::_runWorkerCommand(KolvaAgent2Command& command)
{
    // A kind not listed falls out of the switch and is dropped.
    switch (command.kind) {
    case KolvaAgent2CommandKind::Negotiate:
        negotiate(command.readyEvent);
        return;
    case KolvaAgent2CommandKind::Turn:
        runTurnCommand(command.conversationId, command.prompt, command.options);
        return;
    case KolvaAgent2CommandKind::Login:
        login();
        return;
    }
}

// --- The turn path -------------------------------------------------------------------------

KolvaAgent2HistoryStore::ThreadLog KolvaAgent2ProviderBase::bindConversation(const GUID& conversationId)
{
    // A null identifier is rejected before the session is touched.
    if (conversationId.isNull())
        throw std::runtime_error("Agent2へ送信する会話IDが空です。");
    // Changing conversation cancels pending approvals and clears the turn-context flag, so the
    // next prompt announces its node again.
    if (conversationId != m_conversationId)
        resetSession();
    m_conversationId = conversationId;

    KolvaAgent2HistoryStore::ThreadLog log = m_historyStore->readThreadLogLocked(conversationId);
    // A conversation begun with another provider starts a fresh back-end session.
    if (log.providerType == static_cast<uint32_t>(providerType()))
        m_providerInternalId = log.providerInternalId;
    else
        m_providerInternalId.clear();
    return log;
}

std::string KolvaAgent2ProviderBase::buildTurnPrompt(const std::string& text, std::optional<GUID> currentNodeId)
{
    if (!currentNodeId)
        return text;
    // First turn on node A sends "initial_node: A"; a later turn on A sends the bare text; a turn
    // on B sends "node_changed: B".
    if (m_turnContextSent && *currentNodeId == m_lastAnnouncedNodeId)
        return text;
    const char* label = m_turnContextSent ? "node_changed" : "initial_node";
    m_lastAnnouncedNodeId = *currentNodeId;
    m_turnContextSent = true;
    return std::string("[Sorvandel turn context]\n") + label + ": " + s_guidToString(*currentNodeId) + "\n\n" + text;
}

void KolvaAgent2ProviderBase::appendHistoryItem(const std::string& role, const std::string& message, json metadata)
{
    // History items belong to the bound conversation, so appending before bindConversation throws.
    if (m_conversationId.isNull())
        throw std::runtime_error("Agent2履歴へ追記する会話IDが空です。");
    const uint64_t now = static_cast<uint64_t>(s_fileTimeNow());
    const auto type = static_cast<uint32_t>(providerType());
    {
        // The history lock covers only the append; onMessageUpdated runs after it is released,
        // keeping callbacks out of locked sections.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        m_historyStore->appendMessage(m_conversationId, type, m_providerInternalId, role, message, now,
                                      std::move(metadata));
    }
    m_callback->onMessageUpdated(this);
}

void KolvaAgent2ProviderBase::appendTurnError(const std::string& errorCode, const std::string& message)
{
    json metadata = json::object();
    metadata["type"] = "turn_error";
    metadata["errorCode"] = errorCode;
    metadata["recoverable"] = true;
    appendHistoryItem("system", message, std::move(metadata));
}

void KolvaAgent2ProviderBase::endQueuedCommands(const std::string& reason, const std::string& errorCode) noexcept
{
    // If the queue cannot be taken, the function returns without ending anything, since it must
    // not throw.
    std::deque<KolvaAgent2Command> queued;
    try {
        queued = m_commandWorker.takeQueued();
    } catch (...) {
        return;
    }
    for (KolvaAgent2Command& command : queued) {
        // A queued Negotiate only needs its waiter released; nothing is written for it.
        if (command.kind == KolvaAgent2CommandKind::Negotiate) {
            if (command.readyEvent)
                command.readyEvent->set();
            continue;
        }
        // Login and any other kind are dropped without a history item.
        if (command.kind != KolvaAgent2CommandKind::Turn)
            continue;
        // Written straight to the command's conversation: the provider's own session (the
        // bound conversation, its internal id) stays as the last run left it.
        bool recorded = false;
        try {
            const KolvaAgent2HistoryStore::ThreadLog log = m_historyStore->readThreadLogLocked(command.conversationId);
            const auto type = static_cast<uint32_t>(providerType());
            // As in bindConversation, another provider's internal id is not carried over.
            const std::string internalId = log.providerType == type ? log.providerInternalId : std::string();
            json metadata = json::object();
            metadata["type"] = "turn_error";
            metadata["errorCode"] = errorCode;
            metadata["recoverable"] = true;
            const uint64_t now = static_cast<uint64_t>(s_fileTimeNow());
            {
                std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
                // The prompt and the error go in under one hold of the history lock with one
                // timestamp, so the user item is followed directly by its error.
                m_historyStore->appendMessage(command.conversationId, type, internalId, "user", command.prompt, now,
                                              nullptr);
                m_historyStore->appendMessage(command.conversationId, type, internalId, "system", reason, now,
                                              std::move(metadata));
            }
            // Once both items are stored, a throwing onMessageUpdated leads to no second report,
            // because recorded is already true.
            recorded = true;
            m_callback->onMessageUpdated(this);
        } catch (const std::exception& e) {
            if (!recorded)
                reportTurnError(errorCode, reason + "\n" + s_withoutForeignText("AI相談履歴に記録できませんでした。", e),
                                false, reason);
        } catch (...) {
            if (!recorded)
                reportTurnError(errorCode, reason, false, reason);
        }
    }
}

void KolvaAgent2ProviderBase::reportTurnError(const std::string& errorCode, const std::string& message,
                                              bool recordInHistory, const std::string& fallbackMessage) noexcept
{
    // An empty message falls back to fallbackMessage.
    const std::string& text = message.empty() ? fallbackMessage : message;
    // The view must learn of the failure even when the history cannot take it.
    try {
        if (!recordInHistory) {
            m_callback->onAbort(this, text);
            return;
        }
        try {
            appendTurnError(errorCode, text);
        } catch (const std::exception& e) {
            // When appending fails, the abort text is fallbackMessage, or kOperationFailedText
            // when that is empty, passed with the exception to s_withoutForeignText.
            m_callback->onAbort(this, s_withoutForeignText(fallbackMessage.empty() ? kOperationFailedText
                                                                                  : fallbackMessage.c_str(), e));
        } catch (...) {
            m_callback->onAbort(this, fallbackMessage);
        }
    } catch (...) {
        // The view's callbacks never throw; a broken one must not end the worker.
    }
}

bool KolvaAgent2ProviderBase::cancelTurn()
{
    // Returns false when no turn is running; otherwise it sets the flag and the cancel event and
    // cancels every pending approval.
    if (!m_turnRunning.load())
        return false;
    m_cancelRequested.exchange(true);
    m_cancelEvent.set();
    cancelAllPendingMcpApprovals();
    return true;
}

void KolvaAgent2ProviderBase::resetSession()
{
    cancelAllPendingMcpApprovals();
    m_turnContextSent = false;
}

// --- Tool calls awaiting approval ---------------------------------------------------------

std::shared_ptr<KolvaAgent2ProviderBase::PendingMcpApproval>
KolvaAgent2ProviderBase::_parkMcpApproval(const std::string& toolName, const json& arguments)
{
    auto approval = std::make_shared<PendingMcpApproval>();
    // fetch_add from a counter that starts at 1 gives "1", "2", … so identifiers are not reused
    // within one provider.
    approval->approvalId = std::to_string(m_nextApprovalId.fetch_add(1));
    // The table stores the bare name; the prefixed form stays with the caller.
    approval->toolName = std::string(s_bareToolName(toolName));
    approval->arguments = arguments;
    std::lock_guard<std::mutex> lock(m_approvalsMutex);
    m_pendingApprovals[approval->approvalId] = approval;
    return approval;
}

KolvaAgent2ProviderBase::McpApprovalOutcome
KolvaAgent2ProviderBase::_awaitMcpApproval(PendingMcpApproval& approval, const KolvaManualResetEvent* abortEvent,
                                           uint64_t timeoutMs, const std::function<uint64_t()>& clock)
{
    // An empty clock means the steady clock.
    const auto now = [&clock] { return clock ? clock() : s_tickCount64(); };
    const uint64_t start = now();
    for (;;) {
        // Checks run in this order: abort, then the time limit, then the decision; an abort wins
        // even after a decision.
        if (abortEvent && abortEvent->isSet())
            return McpApprovalOutcome::Cancelled;
        // Both values come from the same clock, so the unsigned difference is the elapsed time.
        if (now() - start >= timeoutMs)
            return McpApprovalOutcome::TimedOut;
        KolvaAgent2McpApprovalState state;
        {
            std::unique_lock<std::mutex> lock(approval.mutex);
            // The wait happens only while Pending; a decision made before the lock was taken is
            // seen at once, and any wake-up, spurious or not, leads back to the checks.
            if (approval.state == KolvaAgent2McpApprovalState::Pending)
                approval.condition.wait_for(lock, std::chrono::milliseconds(kMcpApprovalSliceMs));
            state = approval.state;
        }
        if (const std::optional<McpApprovalOutcome> outcome = s_decisionOutcome(state))
            return *outcome;
    }
}

std::optional<KolvaAgent2ProviderBase::McpApprovalOutcome>
KolvaAgent2ProviderBase::s_decisionOutcome(KolvaAgent2McpApprovalState state)
{
    switch (state) {
    case KolvaAgent2McpApprovalState::Pending:
        return std::nullopt;
    case KolvaAgent2McpApprovalState::Approved:
        return McpApprovalOutcome::Approved;
    case KolvaAgent2McpApprovalState::Denied:
        return McpApprovalOutcome::Denied;
    case KolvaAgent2McpApprovalState::Cancelled:
        return McpApprovalOutcome::Cancelled;
    }
    // Reached only for a value outside the enum.
    return McpApprovalOutcome::Cancelled; // no other state exists
}

bool KolvaAgent2ProviderBase::_decidePendingMcpApproval(const std::string& approvalId,
                                                        KolvaAgent2McpApprovalState decision)
{
    // The shared_ptr is copied out and the table lock released before the approval's mutex is
    // taken, keeping the lock order.
    std::shared_ptr<PendingMcpApproval> approval;
    {
        std::lock_guard<std::mutex> lock(m_approvalsMutex);
        const auto it = m_pendingApprovals.find(approvalId);
        if (it == m_pendingApprovals.end())
            return false;
        approval = it->second;
    }
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(approval->mutex);
        // The state leaves Pending once: a second decision, or one after a cancel, returns false
        // and changes nothing.
        if (approval->state != KolvaAgent2McpApprovalState::Pending)
            return false;
        approval->state = decision;
        wake = approval->wake;
    }
    // notify_all and wake run after the approval mutex is released, as the lock rule for callbacks
    // requires.
    approval->condition.notify_all();
    if (wake)
        wake();
    return true;
}

bool KolvaAgent2ProviderBase::approvePendingMcpApproval(const std::string& approvalId)
{
    return _decidePendingMcpApproval(approvalId, KolvaAgent2McpApprovalState::Approved);
}

bool KolvaAgent2ProviderBase::denyPendingMcpApproval(const std::string& approvalId)
{
    return _decidePendingMcpApproval(approvalId, KolvaAgent2McpApprovalState::Denied);
}

void KolvaAgent2ProviderBase::cancelAllPendingMcpApprovals()
{
    // Out of the table first: a decision that arrives afterwards finds nothing.
    std::vector<std::shared_ptr<PendingMcpApproval>> taken;
    {
        std::lock_guard<std::mutex> lock(m_approvalsMutex);
        // Entries are moved out under the table lock, so a decision that arrives later finds no
        // id.
        taken.reserve(m_pendingApprovals.size());
        for (auto& [id, approval] : m_pendingApprovals)
            taken.push_back(std::move(approval));
        m_pendingApprovals.clear();
    }
    for (const auto& approval : taken) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(approval->mutex);
            // Decided approvals keep their state; their waiters are still notified, which is
            // harmless.
            if (approval->state == KolvaAgent2McpApprovalState::Pending) {
                approval->state = KolvaAgent2McpApprovalState::Cancelled;
                wake = approval->wake;
            }
        }
        approval->condition.notify_all();
        if (wake)
            wake();
    }
}

void KolvaAgent2ProviderBase::removePendingMcpApproval(const std::string& approvalId)
{
    std::lock_guard<std::mutex> lock(m_approvalsMutex);
    m_pendingApprovals.erase(approvalId);
}

void KolvaAgent2ProviderBase::setMcpSteadyClock(std::function<uint64_t()> clock)
{
    std::lock_guard<std::mutex> lock(m_mcpClockMutex);
    m_mcpSteadyClock = std::move(clock);
}

uint64_t KolvaAgent2ProviderBase::_mcpApprovalNow()
{
    // The function is copied under the lock and called outside it, so a swap in between neither
    // races nor waits on a slow clock.
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(m_mcpClockMutex);
        clock = m_mcpSteadyClock;
    }
    return clock ? clock() : s_tickCount64();
}

// --- Parked calls the endpoint keeps without a thread ----------------------------------------

void KolvaAgent2ProviderBase::s_setMcpToolWake(ParkedMcpCall& call, std::function<void()> wake)
{
    // wake is set under the approval mutex, the same one that decide and cancel hold when they
    // read it.
    std::lock_guard<std::mutex> lock(call.approval->mutex);
    call.approval->wake = std::move(wake);
}

std::optional<KolvaAgent2ProviderBase::McpApprovalOutcome>
KolvaAgent2ProviderBase::_dueOutcome(const ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent)
{
    // The order of the wait's own checks: abort, the time limit, then the decision.
    if (abortEvent && abortEvent->isSet())
        return McpApprovalOutcome::Cancelled;
    // parkedAt was taken from this same approval clock, so an injected clock moves both ends of
    // the limit.
    if (_mcpApprovalNow() - call.parkedAt >= kMcpApprovalTimeoutMs)
        return McpApprovalOutcome::TimedOut;
    std::lock_guard<std::mutex> lock(call.approval->mutex);
    // Still Pending within the limit gives nullopt, which isMcpToolDue reports as not due.
    return s_decisionOutcome(call.approval->state);
}

bool KolvaAgent2ProviderBase::isMcpToolDue(const ParkedMcpCall& call, const KolvaManualResetEvent* abortEvent)
{
    return _dueOutcome(call, abortEvent).has_value();
}

void KolvaAgent2ProviderBase::withdrawMcpTool(ParkedMcpCall& call)
{
    PendingMcpApproval& approval = *call.approval;
    // Out of the table first: a decision that arrives afterwards finds nothing.
    removePendingMcpApproval(approval.approvalId);
    bool undecided = false;
    {
        std::lock_guard<std::mutex> lock(approval.mutex);
        undecided = approval.state == KolvaAgent2McpApprovalState::Pending;
        if (undecided)
            approval.state = KolvaAgent2McpApprovalState::Cancelled;
        // wake is cleared so nothing calls back into the endpoint for a call it has given up.
        approval.wake = nullptr;
    }
    approval.condition.notify_all();
    // The view is told only when the user had still to decide; a decided call just leaves quietly.
    if (undecided && m_callback)
        m_callback->onMcpApprovalWithdrawn(this, approval.approvalId);
}

void KolvaAgent2ProviderBase::noteMcpActivity()
{
    // Outside a turn the tick is left alone, so tool calls between turns do not touch it.
    if (m_turnRunning.load())
        m_lastActivityTick.exchange(s_tickCount64());
}

// --- Tool activity notices ----------------------------------------------------------------

std::string KolvaAgent2ProviderBase::s_mcpToolStartedMessage(const std::string& toolName)
{
    // The family's text is copied into a std::string.
    return s_familyOf(toolName).started;
}

std::string KolvaAgent2ProviderBase::s_mcpToolCompletedMessage(const std::string& toolName)
{
    return s_familyOf(toolName).completed;
}

std::string KolvaAgent2ProviderBase::s_mcpToolFailedMessage(const std::string& toolName)
{
    return s_familyOf(toolName).failed;
}

void KolvaAgent2ProviderBase::notifyMcpToolProgress(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                                    const std::string& toolName, const char* phase,
                                                    const std::string& message)
{
    if (!callback)
        return;
    callback->onMcpProgress(provider, KolvaAgent2McpProgress{toolName, phase, message});
}

json KolvaAgent2ProviderBase::notifyMcpToolFinished(IKolvaAgent2Callback* callback, IKolvaAgent2* provider,
                                                    const std::string& toolName, json result)
{
    // Failure is judged by s_isFailedMcpToolResult, and the result is passed through unchanged.
    if (s_isFailedMcpToolResult(result))
        notifyMcpToolProgress(callback, provider, toolName, "failed", s_mcpToolFailedMessage(toolName));
    else
        notifyMcpToolProgress(callback, provider, toolName, "completed", s_mcpToolCompletedMessage(toolName));
    return result;
}

bool s_isFailedMcpToolResult(const json& result)
{
    // {"status":"error"} and a non-object count as failed; {"status":"ok"} and {"data":1} count as
    // completed.
    if (!result.is_object())
        return true;
    const auto it = result.find("status");
    if (it == result.end() || !it->is_string())
        return false;
    return it->get_ref<const std::string&>() != "ok";
}
