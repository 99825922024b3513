// The LM Studio provider: worker and command queue, negotiation with the model list, the
// rules text and tool guide, and turns over the native chat API.
#include "agent/lmstudio/KolvaAgent2LmStudio.h"

#include "agent/KolvaConsultationSettings.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"
#include "agent/lmstudio/KolvaAgent2LmStudioReaders.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"

#include <optional>

using nlohmann::json;

namespace {

// Passed to the worker's queueTurn as the refusal text when a turn cannot be queued; per the
// header's states that covers turns sent before setup, after a failed negotiation and after
// shutdown.
constexpr const char* kSetupMissingText = "LM Studio Agent2のsetupが完了していません。";
// negotiate reports this for every KolvaLmStudioTransferError, whatever libcurl code the error
// carries.
constexpr const char* kServerNotRunningText = "LM Studioが起動していません";
// 600000 ms is ten minutes, the same as kChatTimeoutMs; a failed POST whose last activity stamp is
// at least this old is reported as an idle time-out rather than as a general turn error.
constexpr int64_t kIdleLimitMs = 600000;

// The fixed head of the tool guide, one line per entry; each ends with "\n" and one more
// "\n" follows the last.
constexpr const char* kToolGuideHead[] = {
    "## Sorvandel MCP Tool Guide for LM Studio",
    "",
    "The host exposes only a small Sorvandel MCP subset to LM Studio. Public tool names are namespaced as "
    "`sorvandel.<toolName>`.",
    "Use only the tools listed here. Do not call posting, kobo, metrics, status update, open_node, or put_ai_task "
    "tools in LM Studio.",
    "Tool arguments are JSON objects. Every `*NodeId` value is a UUID returned by an earlier Sorvandel tool result.",
    "",
    "### Short Recipes",
    "",
    "- Current context: `sorvandel.get_summary` with `{}`.",
    "- Current work and safe roots: `sorvandel.get_current_work`; use `allowedRoots[].node.nodeId` as `baseNodeId`.",
    "- Structure: `sorvandel.get_revision_roots` -> `sorvandel.get_children`.",
    "- Read body: `sorvandel.get_node_summary` -> `sorvandel.get_node_content`; if `hasMore=true`, call again with "
    "`lineOffset=nextLineOffset`.",
    "- Search body text: `sorvandel.search_text` with a visible `baseNodeId`, small `limit`, and returned `cursor`.",
    "- Broad AI memo questions: `sorvandel.get_ai_memo_tree` -> `sorvandel.get_ai_memo`; if `hasMore=true`, call "
    "again with `lineOffset=nextLineOffset`.",
    "- Save the previous answer: `sorvandel.get_recent_consultation_history` with "
    "`{\"includeFullLastAssistant\":true}` -> `sorvandel.put_memo`.",
    "",
    "### Common Argument Shapes",
    "",
    "- `sorvandel.get_summary`: `{}` or `{\"nodeId\":\"<nodeId>\"}`.",
    "- `sorvandel.get_current_work`: `{}`.",
    "- `sorvandel.get_recent_consultation_history`: `{\"limit\":8,\"includeFullLastAssistant\":true}`.",
    "- `sorvandel.get_revision_roots`: `{}` or `{\"revisionNodeId\":\"<revisionNodeId>\"}`.",
    "- `sorvandel.get_children`: `{\"nodeId\":\"<nodeId>\",\"limit\":50,\"cursor\":\"<nextCursor>\",\"refresh\":false}`.",
    "- `sorvandel.get_node_summary`: `{\"nodeId\":\"<nodeId>\"}`.",
    "- `sorvandel.get_node_content`: `{\"nodeId\":\"<nodeId>\",\"lineOffset\":0}`.",
    "- `sorvandel.find_node_by_title`: "
    "`{\"baseNodeId\":\"<baseNodeId>\",\"query\":\"...\",\"limit\":20,\"cursor\":\"<nextCursor>\"}`.",
    "- `sorvandel.search_text`: "
    "`{\"baseNodeId\":\"<baseNodeId>\",\"query\":\"...\",\"limit\":10,\"cursor\":\"<nextCursor>\"}`.",
    "- `sorvandel.get_ai_memo_tree`: `{\"maxNodes\":30,\"cursor\":\"<nextCursor>\",\"includePaths\":false}`.",
    "- `sorvandel.get_ai_memo`: `{\"nodeId\":\"<nodeId>\",\"lineOffset\":0}`.",
    "- `sorvandel.put_memo`: `{\"parentNodeId\":\"<nodeId>\",\"displayName\":\"...\",\"body\":\"...\"}`.",
    "",
    "### Available Tools",
};

} // namespace

// --- Construction, setup and shutdown -------------------------------------------------------

KolvaAgent2LmStudio::KolvaAgent2LmStudio(std::string baseUrl, IKolvaAgent2Callback* callback,
                                         KolvaAgent2McpProvider* mcpProvider, KolvaAgent2HistoryStore* historyStore)
    : KolvaAgent2ProviderBase(callback, mcpProvider, historyStore),
      m_baseUrl(s_normalizeLmStudioBaseUrl(std::move(baseUrl))),
      m_baseUrlIsLoopback([this] {
          // This lambda runs inside the member initialiser list, so it relies on m_baseUrl being
          // declared before m_baseUrlIsLoopback in the class; swapping the two declarations would
          // parse a string that is not yet constructed.
          try {
              // s_crackLmStudioUrl throws std::runtime_error for a scheme other than http or
              // https, an empty host or a malformed URL; each of these yields false here.
              return s_isLoopbackHost(s_crackLmStudioUrl(m_baseUrl).host);
          } catch (const std::exception&) {
              return false; // the negotiation reports the bad URL
          }
      }())
{
    m_mcpService = std::make_unique<KolvaAgent2McpJsonRpcService>(*this, KolvaAgent2ProviderType::LmStudio);
    m_mcpService->setTrace(&s_logLmStudioJson);
    // The getter takes m_modelLock and reads m_turnContextLength on every call, so tool calls from
    // the endpoint's worker threads see the model chosen by the running turn.
    m_mcpService->setLmStudioContextLength([this] {
        std::lock_guard<std::mutex> lock(m_modelLock);
        return m_turnContextLength;
    });
}

// shutdown sets the event at its very end, so the wait returns once the join, the endpoint stop
// and the ending of queued commands are done.
KolvaAgent2LmStudio::~KolvaAgent2LmStudio()
{
    KolvaManualResetEvent done;
    shutdown(&done);
    done.wait();
}

void KolvaAgent2LmStudio::setup(KolvaManualResetEvent* readyEvent)
{
    // The worker runs negotiate; the two texts are what startWorker reports for a repeated setup
    // and for a worker that cannot be started.
    startWorker(KolvaAgent2CommandWorker::Restart::Once, "LM Studio Agent2のsetupは既に実行されています。",
                "LM Studio Agent2の作業スレッドを開始できません。", readyEvent);
}

void KolvaAgent2LmStudio::shutdown(KolvaManualResetEvent* doneEvent)
{
    cancelAllPendingMcpApprovals();
    // The stop must come before the cancel below: runTurnCommand takes the cancellation up again
    // when it finds the stop event set, which covers a turn that resets m_cancelEvent just after
    // it was set here.
    m_commandWorker.stop();
    // A turn blocked in its POST would otherwise hold the join for the chat's whole time
    // limit: cancel it, so the transfer ends at once and the worker sees the stop.
    m_cancelRequested.store(true);
    m_cancelEvent.set();
    m_commandWorker.join();
    // After the join: the worker is the one that creates the endpoint.
    if (m_mcpServer) {
        m_mcpServer->stop();
        m_mcpServer.reset();
    }
    // Runs after the join, so the worker can no longer pick up any of the commands ended here with
    // the code "lmstudio_shutdown".
    endQueuedCommands("LM Studio Agent2を終了したため、この相談は送信されませんでした。", "lmstudio_shutdown");
    if (doneEvent)
        doneEvent->set();
}

void KolvaAgent2LmStudio::sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                                   const KolvaAgent2TurnOptions& options)
{
    // Also refused after a failed negotiation: the worker has ended and would never run it.
    m_commandWorker.queueTurn(conversationId, utf8Prompt, options, kSetupMissingText,
                              utf8Prompt.empty() ? "LM Studioへ送信する相談文が空です。" : "");
}

void KolvaAgent2LmStudio::startLogin()
{
    m_callback->onAbort(this, "LM StudioはSorvandel側のログイン認証フローを持ちません。LM Studioアプリ側でモデルを起動してください。");
}

std::string KolvaAgent2LmStudio::modelId() const
{
    std::lock_guard<std::mutex> lock(m_modelLock);
    return m_modelId;
}

int64_t KolvaAgent2LmStudio::contextLength() const
{
    std::lock_guard<std::mutex> lock(m_modelLock);
    return m_contextLength;
}

// --- Negotiation and the model list ----------------------------------------------------------

void KolvaAgent2LmStudio::negotiate(KolvaManualResetEvent* readyEvent)
{
    // readyEvent is set here only on success; every failure path sets it through
    // _abortNegotiation, so a waiter is released either way.
    try {
        // The transfer error is caught before std::exception, so a server that gives no answer
        // gets kServerNotRunningText rather than the connection-failed text.
        m_callback->onStartConnecting(this);
        loadModels();
        if (readyEvent)
            readyEvent->set();
    } catch (const KolvaLmStudioTransferError&) {
        // No answer at all, whatever the transfer's reason: the server is not there.
        _abortNegotiation(kServerNotRunningText, readyEvent);
    } catch (const std::exception& e) {
        _abortNegotiation(s_withoutForeignText("LM Studioに接続できませんでした。", e), readyEvent);
    } catch (...) {
        _abortNegotiation("LM Studio Agent2のネゴシエーションを中断しました。", readyEvent);
    }
}

void KolvaAgent2LmStudio::_abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent)
{
    // A shutdown that ended the model list is no failure to report; the waiter is released.
    const bool stoppedByShutdown = m_commandWorker.stopEvent().isSet();
    m_commandWorker.stopEvent().set();
    // After close the worker accepts nothing more, so sendTurn refuses every later turn with
    // kSetupMissingText.
    m_commandWorker.close();
    try {
        if (!stoppedByShutdown)
            m_callback->onAbort(this, message);
    } catch (...) {
        // An exception from the view's onAbort is swallowed, so the queued commands are still
        // ended and readyEvent is still set.
        s_debugOutput("LM Studio Agent2: the view's onAbort threw");
    }
    // A shutdown ends what is queued after its join, with its own reason.
    if (!stoppedByShutdown)
        endQueuedCommands(message, "lmstudio_negotiation_failed");
    if (readyEvent)
        readyEvent->set();
}

void KolvaAgent2LmStudio::loadModels()
{
    m_callback->onPrepareMessage(this, "LM Studioモデル一覧を取得しています...");
    const KolvaAgent2ModelList list = fetchModelList();
    {
        std::lock_guard<std::mutex> lock(m_modelLock);
        // An out-of-range defaultIndex leaves m_modelId and m_contextLength as they were. Example:
        // ids {"a","b"}, defaultIndex 1, lengths {"b":8192} give m_modelId "b" and m_contextLength
        // 8192; with no entry for "b" the length would be 0.
        if (list.defaultIndex >= 0 && static_cast<size_t>(list.defaultIndex) < list.modelIds.size()) {
            m_modelId = list.modelIds[static_cast<size_t>(list.defaultIndex)];
            const auto it = m_modelContextLengths.find(m_modelId);
            m_contextLength = it == m_modelContextLengths.end() ? 0 : it->second;
        }
        // The turn fields are reset to the default, so a turn's context-length getter never
        // reports a model from before this list.
        m_turnModelId = m_modelId;
        m_turnContextLength = m_contextLength;
    }
    // The callbacks run after the lock is released, keeping m_modelLock a leaf lock.
    m_callback->onModelListNotification(this, list);
    m_callback->onEndConnecting(this);
}

KolvaAgent2ModelList KolvaAgent2LmStudio::fetchModelList()
{
    // The API root maps a base ending in "/v1" to one ending in "/api/v1"; "/models" is then
    // appended to that root.
    const std::string url = s_normalizeLmStudioBaseUrl(s_makeLmStudioApiRoot(m_baseUrl)) + "/models";
    // The stop event serves as the cancel event, so a shutdown ends the model-list request at
    // once; the resulting throw lands in negotiate's catches.
    LmStudioModelListReading reading = s_readLmStudioModelList(s_lmStudioHttpGet(url, kModelListTimeoutMs, &m_commandWorker.stopEvent()));
    std::lock_guard<std::mutex> lock(m_modelLock);
    // Only the lengths are stored here; loadModels picks the default from the returned list.
    m_modelContextLengths = std::move(reading.contextLengths);
    return std::move(reading.list);
}

// --- Rules text and tool guide ----------------------------------------------------------------

void KolvaAgent2LmStudio::applyRules(KolvaAgent2RuleProvider* rules)
{
    if (!rules)
        s_throwRuntimeError("Agent2ルールプロバイダーが指定されていません。");
    // The text is built before the lock is taken, so getGrandRule and the catalog walk never run
    // under m_rulesLock.
    std::string text = rules->getGrandRule(KolvaAgent2RuleType::Simple) + "\n\n" + s_buildLmStudioToolGuide();
    std::lock_guard<std::mutex> lock(m_rulesLock);
    m_rulesText = std::move(text);
}

std::string KolvaAgent2LmStudio::_rulesText() const
{
    std::lock_guard<std::mutex> lock(m_rulesLock);
    return m_rulesText;
}

std::string KolvaAgent2LmStudio::s_buildLmStudioToolGuide()
{
    std::string guide;
    for (const char* line : kToolGuideHead) {
        guide += line;
        guide += "\n";
    }
    guide += "\n";
    for (const KolvaAgent2McpProvider::ToolInfo& tool : KolvaAgent2McpProvider::listTools()) {
        // Catalog tools not exposed to LM Studio are left out of the guide; each remaining tool's
        // description is inserted verbatim.
        if (!s_isLmStudioExposedTool(tool.name))
            continue;
        guide += "- `" + s_makeAgent2PublicToolName(tool.name) + "`: " + tool.description + "\n";
    }
    return guide;
}

// --- Turns -------------------------------------------------------------------------------------

void KolvaAgent2LmStudio::_stampActivity()
{
    // Stamps only while a turn runs, so callbacks from a transfer that outlives its turn do not
    // move the tick.
    if (m_turnRunning.load())
        m_lastActivityTick.store(s_tickCount64());
}

void KolvaAgent2LmStudio::runTurnCommand(const GUID& conversationId, const std::string& prompt,
                                         const KolvaAgent2TurnOptions& options)
{
    // The event and the flag are reset before the turn is marked running; the stop-event check
    // below then restores them if a shutdown already cancelled.
    m_cancelEvent.reset();
    m_cancelRequested.store(false);
    // Stamped before the run, so the idle check after a failed POST never compares against a tick
    // left by an earlier turn.
    m_lastActivityTick.store(s_tickCount64());
    m_turnRunning.store(true);
    // A shutdown that cancelled just before this turn reset the cancel event must still
    // end it: it set the stop event first, so the cancellation is taken up again here.
    if (m_commandWorker.stopEvent().isSet()) {
        m_cancelRequested.store(true);
        m_cancelEvent.set();
    }
    // Tells reportTurnError whether the user's prompt already reached the history when the
    // exception came.
    bool userItemRecorded = false;
    try {
        bindConversation(conversationId);
        appendHistoryItem("user", prompt, nullptr);
        userItemRecorded = true;
        const std::string turnPrompt = buildTurnPrompt(prompt, options.currentNodeId);
        _chooseTurnModel(options.modelId);
        const KolvaAgent2TurnResult result = _runLmStudioTurn(turnPrompt);
        if (result.succeeded)
            appendHistoryItem("assistant", result.text, nullptr);
        else
            appendTurnError(result.errorCode, result.text);
    } catch (const std::exception& e) {
        reportTurnError("lmstudio_turn_exception",
                        s_withoutForeignText("LM Studio Agent2のメッセージ送信を中断しました。", e), userItemRecorded,
                        "LM Studio Agent2のメッセージ送信を中断しました。");
    } catch (...) {
        reportTurnError("lmstudio_turn_exception", "LM Studio Agent2のメッセージ送信中に不明な例外が発生しました。",
                        userItemRecorded, "LM Studio Agent2のメッセージ送信を中断しました。");
    }
    // Cleared on every path; a cancellation arriving after this is dropped again by the next
    // turn's reset.
    m_turnRunning.store(false);
    m_cancelRequested.store(false);
    m_cancelEvent.reset();
}

void KolvaAgent2LmStudio::_chooseTurnModel(const std::string& chosenModelId)
{
    std::lock_guard<std::mutex> lock(m_modelLock);
    // An empty or unknown chosen id falls back to the negotiated default. Example: chosen "x" not
    // in the list gives m_modelId with m_contextLength.
    const auto it = chosenModelId.empty() ? m_modelContextLengths.end() : m_modelContextLengths.find(chosenModelId);
    if (it != m_modelContextLengths.end()) {
        m_turnModelId = it->first;
        m_turnContextLength = it->second;
        return;
    }
    m_turnModelId = m_modelId;
    m_turnContextLength = m_contextLength;
}

void KolvaAgent2LmStudio::_ensureMcpServer()
{
    // A server that has stopped running is discarded and replaced, so every turn on a loopback
    // base URL gets a live endpoint.
    if (m_mcpServer && m_mcpServer->isRunning())
        return;
    if (m_mcpServer) {
        m_mcpServer->stop();
        m_mcpServer.reset();
    }
    m_mcpServer = std::make_unique<KolvaAgent2McpHttpServer>(m_mcpService.get());
    m_mcpServer->start();
}

KolvaAgent2TurnResult KolvaAgent2LmStudio::_runLmStudioTurn(const std::string& turnPrompt)
{
    {
        std::lock_guard<std::mutex> lock(m_modelLock);
        // Ends the turn before any request is made when neither a chosen model nor a default
        // exists.
        if (m_turnModelId.empty())
            return {false, "LM Studioのモデルが選択されていません。", "lmstudio_model_not_selected"};
    }
    const std::string rules = _rulesText();
    const std::string input = rules.empty() ? turnPrompt : rules + "\n\n" + turnPrompt;
    // A server elsewhere could not reach the loopback endpoint, and must not see its token.
    if (m_baseUrlIsLoopback)
        _ensureMcpServer();
    // makeChatRequest throws when the endpoint is not running; the call sits outside the try
    // below, so that throw reaches runTurnCommand as "lmstudio_turn_exception".
    const json request = makeChatRequest(input);

    json response;
    try {
        _stampActivity();
        const std::function<void()> activity = [this] { _stampActivity(); };
        const std::string url = s_normalizeLmStudioBaseUrl(s_makeLmStudioApiRoot(m_baseUrl)) + "/chat";
        // m_cancelEvent is the event that shutdown sets; the activity callback restamps the tick
        // on every received chunk.
        response = s_lmStudioHttpPost(url, request, kChatTimeoutMs, &m_cancelEvent, activity);
    } catch (const std::exception& e) {
        // Checked first, so a turn that was both cancelled and idle is reported as cancelled.
        if (m_cancelRequested.load())
            return {false, "ユーザーが応答を中断しました。", "turn_cancelled"};
        // The tick first, then the clock: a tick stamped in between never looks ahead.
        const int64_t tick = static_cast<int64_t>(m_lastActivityTick.load());
        const int64_t now = static_cast<int64_t>(s_tickCount64());
        // A tick of 0 is never treated as idle. Example: tick 1000 and now 601000 give 600000,
        // which reaches the limit, so the turn ends as "lmstudio_idle_timeout".
        if (tick != 0 && now - tick >= kIdleLimitMs)
            return {false, "LM Studio応答が一定時間進行しませんでした。", "lmstudio_idle_timeout"};
        return {false, s_withoutForeignText("LM Studioの応答を受け取れませんでした。", e), "lmstudio_turn_error"};
    }

    LmStudioChatReading reading = s_readLmStudioChatReply(response);
    // Only a successful reply with an id replaces the chain point; a failed turn leaves the next
    // turn chained to the last good reply.
    if (reading.result.succeeded && !reading.responseId.empty())
        m_providerInternalId = std::move(reading.responseId);
    return std::move(reading.result);
}

json KolvaAgent2LmStudio::makeChatRequest(const std::string& input)
{
    json request;
    {
        std::lock_guard<std::mutex> lock(m_modelLock);
        request = {{"model", m_turnModelId}, {"input", input}, {"stream", false}, {"store", true}};
        // context_length is sent only when it is known, that is greater than 0.
        if (m_turnContextLength > 0)
            request["context_length"] = m_turnContextLength;
    }
    if (!m_providerInternalId.empty())
        request["previous_response_id"] = m_providerInternalId;
    // The endpoint and its bearer token are offered only to a server on this machine.
    if (!m_baseUrlIsLoopback)
        return request;
    if (!m_mcpServer || !m_mcpServer->isRunning())
        s_throwRuntimeError("LM Studio MCP serverが開始されていません。");
    json allowed = json::array();
    // The allowed-tools list restricts which endpoint tools LM Studio may call for this request.
    for (const std::string& name : s_makeLmStudioAllowedTools())
        allowed.push_back(name);
    json integration = {{"type", "ephemeral_mcp"},
                        {"server_label", "sorvandel"},
                        {"server_url", m_mcpServer->endpointUrl()},
                        {"headers", {{"Authorization", "Bearer " + m_mcpServer->bearerToken()}}},
                        {"allowed_tools", std::move(allowed)}};
    request["integrations"] = json::array({std::move(integration)});
    return request;
}
