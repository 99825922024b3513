// The consultation page's requests: "ready", the dispatcher and the handlers that drive the
// agent (send, cancel, options, provider and model, refresh, install, login, open node), the
// conversation threads, and the consultation context the page shows.
//
// Dispatcher rows, compared whole and case-sensitively in this order:
//    1 consultation:send                 12 consultation:open-node
//    2 consultation:cancel-turn          13 consultation:external-work-permission
//    3 consultation:options-changed      14 consultation:external-revision-permission
//    4 consultation:agent-selection      15 consultation:scope-permission
//    5 consultation:agent-refresh        16 consultation:permission-approved
//    6 consultation:agent-install        17 consultation:permission-denied
//    7 consultation:agent-login          18 consultation:agent-memory-list-request
//    8 consultation:new-thread           19 consultation:agent-memory-approved
//    9 consultation:select-thread        20 consultation:agent-memory-rejected
//   10 consultation:rename-thread        21 consultation:agent-memory-archived
//   11 consultation:delete-thread        22 menu:request, menu:action (ignored)
//                                        23 anything else (logged)
// Rows 13 to 21 are KolvaConsultationView2Permissions.cpp's.
#include "views/consultation/KolvaConsultationView2.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "views/consultation/KolvaConsultationViewText.h"

#include "core/KolvaFailureCause.h"
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QWebEngineView>

#include <stdexcept>

using namespace KolvaConsultationText;

namespace {

// Posted, with the exception text passed through s_withoutForeignText, both as agent status and as
// a page error when anything in onSend's try block throws.
constexpr const char* kSendFailedText = "相談AIにメッセージを送れませんでした。";

// Used when the selected provider has no agent or is not connected and no login is pending; onSend
// drops the prompt rather than keeping it for later.
constexpr const char* kNotReady = "相談AIを準備しています。準備完了後にもう一度送信してください。";
// Used only when the provider's agent exists and its state shows a login is required, started or
// has a sign-in URL.
constexpr const char* kLoginFirst = "相談AIへのログインが必要です。ログイン後にもう一度送信してください。";
// Thrown by ensureConversationId, startNewConversation and onNewThread when m_historyStore is
// null.
constexpr const char* kNoHistoryStore = "AI相談履歴ストアが準備されていません。";

// A history message's lists are large and say nothing in a log.
nlohmann::json s_summarizeJsonForLog(const nlohmann::json& message)
{
    // Only objects whose "type" is exactly consultation:history are summarized; any other value,
    // including non-objects, is logged unchanged.
    if (!message.is_object() || s_jsonStringOrEmpty(message, "type") != "consultation:history")
        return message;
    // The argument is const, so the lists are replaced in a copy.
    nlohmann::json copy = message;
    // Both keys are always written, even when absent: a missing or non-array "threads" becomes
    // {"omittedFromDebugLog": true, "count": 0}, and a 12-item "messages" array becomes the same
    // object with count 12.
    for (const char* key : {"threads", "messages"}) {
        const auto it = copy.find(key);
        const size_t count = it != copy.end() && it->is_array() ? it->size() : 0;
        copy[key] = {{"omittedFromDebugLog", true}, {"count", count}};
    }
    return copy;
}

void s_logUnhandledWebMessage(const nlohmann::json& message)
{
    // The replace error handler makes dump substitute invalid UTF-8 instead of throwing, so
    // logging itself cannot fail on a bad string.
    s_debugOutput("\n[ConsultationView2 JSON receive unhandled]\n" +
                  s_summarizeJsonForLog(message).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                  "\n[ConsultationView2 JSON end]\n");
}

void s_logWebMessageFailure(const std::string& rawText)
{
    // Logs the raw text, so input that parseJsonText rejected is still visible.
    s_debugOutput("\n[ConsultationView2 receive failed]\n" + rawText + "\n[ConsultationView2 end]\n");
}

bool s_isAlive(const KolvaOutlineState* outline, uint32_t index)
{
    // The tests run in order, so each is reached only when the earlier ones pass: null outline,
    // the kNoNodeIndex sentinel, index below nodeCount, then isAlive. An index equal to nodeCount
    // fails before isAlive is called.
    return outline && index != kNoNodeIndex && index < outline->nodeCount() && outline->isAlive(index);
}

} // namespace

// ---- receiving ----

void KolvaConsultationView2::onWebMessageReceived(const std::string& text)
{
    // "ready" is plain text, not JSON, so it is compared whole before any parsing is tried.
    if (text == "ready") {
        // Only std::exception is caught; the failure is logged with the raw text and posted to the
        // page, and it is not rethrown.
        try {
            _onReady();
        } catch (const std::exception& e) {
            s_logWebMessageFailure(text);
            _postError(s_withoutForeignText("相談画面を表示できませんでした。", e));
        }
        return;
    }
    // Parse errors and handler errors land in the same catch and produce the same generic page
    // message.
    try {
        dispatchWebMessage(parseJsonText(text));
    } catch (const std::exception& e) {
        s_logWebMessageFailure(text);
        _postError(s_withoutForeignText(kOperationFailedText, e));
    }
}

// Goes through postJsonIfWebViewReady, not _postToPage.
void KolvaConsultationView2::_postError(const std::string& message)
{
    postJsonIfWebViewReady({{"type", "consultation:error"}, {"message", message}});
}

void KolvaConsultationView2::_onReady()
{
    s_debugOutput("\n[ConsultationView2 receive handled]\nready\n[ConsultationView2 end]\n");
    // Cleared on every ready so the check below decides afresh; postHistory sets it, so history is
    // not sent a second time if a call in between already posted it.
    m_historyPosted = false;
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // Without a palette a fixed fallback color is applied.
    applyTheme(palette ? palette->color(30) : 0xF5F1E8);
    postUiFont();
    postConsultationContext();
    // postHistory(true) first restores the store's active conversation when none is current.
    if (m_historyStore && !m_historyPosted)
        postHistory(true);
    // Called last, after theme, font, context and history have been posted.
    reportReady();
}

void KolvaConsultationView2::dispatchWebMessage(const nlohmann::json& message)
{
    // A non-object, a missing "type" or a non-string "type" throws, which onWebMessageReceived
    // turns into the generic failure message.
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
        throw std::runtime_error("相談ビューのメッセージ形式が不正です。");
    const std::string type = message["type"].get<std::string>();
    // Each handler returns void, so "return handler(message)" dispatches and leaves at once; the
    // first exact match wins.
    if (type == "consultation:send")
        return onSend(message);
    if (type == "consultation:cancel-turn")
        return onCancelTurn(message);
    if (type == "consultation:options-changed")
        return onOptionsChanged(message);
    if (type == "consultation:agent-selection")
        return onAgentSelection(message);
    if (type == "consultation:agent-refresh")
        return onAgentRefresh();
    if (type == "consultation:agent-install") {
        // This row is the only one that changes state itself: m_setupGeneration is incremented on
        // every install request, before startAgentInstall runs.
        ++m_setupGeneration;
        return startAgentInstall();
    }
    if (type == "consultation:agent-login")
        return onAgentLogin();
    if (type == "consultation:agent-login-cancel")
        return onAgentLoginCancel();
    if (type == "consultation:new-thread")
        return onNewThread(message);
    if (type == "consultation:select-thread")
        return onSelectThread(message);
    if (type == "consultation:rename-thread")
        return onRenameThread(message);
    if (type == "consultation:delete-thread")
        return onDeleteThread(message);
    if (type == "consultation:open-node")
        return onOpenNode(message);
    if (type == "consultation:external-work-permission")
        return onExternalWorkPermission(message);
    if (type == "consultation:external-revision-permission")
        return onExternalRevisionPermission(message);
    if (type == "consultation:scope-permission")
        return onScopePermission(message);
    if (type == "consultation:permission-approved")
        return onPermissionDecision(message, true);
    if (type == "consultation:permission-denied")
        return onPermissionDecision(message, false);
    if (type == "consultation:agent-memory-list-request")
        return onAgentMemoryListRequest(message);
    if (type == "consultation:agent-memory-approved")
        return onAgentMemoryDecision(message, true);
    if (type == "consultation:agent-memory-rejected")
        return onAgentMemoryDecision(message, false);
    if (type == "consultation:agent-memory-archived")
        return onAgentMemoryArchived(message);
    // Menu messages are accepted silently: neither handled nor logged.
    if (type == "menu:request" || type == "menu:action")
        return;
    // Any other type is only logged, with history lists summarized; the page gets no error.
    s_logUnhandledWebMessage(message);
}

// ---- turns ----

void KolvaConsultationView2::onSend(const nlohmann::json& message)
{
    const std::string prompt = s_jsonStringOrEmpty(message, "prompt");
    // An empty or missing prompt is ignored before any option is applied.
    if (prompt.empty())
        return;
    // The send message carries the same option fields as options-changed; a missing "provider"
    // throws here, and a changed provider, model or effort starts a new conversation before the
    // prompt is sent.
    onOptionsChanged(message);
    ensureAgentCore();
    // Derived after onOptionsChanged, so it reflects the provider named in this message.
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    IKolvaAgent2* agent = providerAgent(type);
    if (!agent || !providerState(type).connected) {
        ensureAgentReady();
        // A provider waiting on a login stays as it is: ensureAgentReady told the page so.
        const ProviderState state = providerState(type);
        if (providerAgent(type) && (state.authRequired || state.loginStarted || !state.signInUrl.empty())) {
            _postToPage({{"type", "consultation:error"}, {"message", kLoginFirst}});
            return;
        }
        // Both the status and the error carry kNotReady; the prompt is not sent.
        postAgentStatus("connecting", kNotReady);
        _postToPage({{"type", "consultation:error"}, {"message", kNotReady}});
        return;
    }
    // The first send after a new or deleted thread creates the conversation id here.
    ensureConversationId();
    try {
        if (!m_mcpProvider)
            throw std::runtime_error("Agent2 MCP Providerが設定されていません。");
        // Memory provider, rules and the MCP conversation id are all set before sendTurn, so the
        // turn is sent with them in place.
        applyAgentMemoryProvider(type);
        agent->applyRules(m_ruleProvider.get());
        m_mcpProvider->setConversationId(m_currentConversationId);
        KolvaAgent2TurnOptions options;
        // The chosen model goes to every provider; the reasoning effort is Codex's alone.
        options.modelId = selectedModelId(type);
        options.reasoningEffort = selectedReasoningEffort(type);
        KolvaWorkspaceSession* session = m_app->session();
        const KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
        // When the consultation node is not alive, currentNodeId stays at its default.
        if (s_isAlive(outline, m_consultationNodeIndex))
            options.currentNodeId = outline->getNode(m_consultationNodeIndex).m_data.m_nodeId;
        // The turn status is posted before sendTurn; if sendTurn throws, the error posts follow
        // it.
        _postToPage({{"type", "consultation:turn-status"},
                     {"provider", m_currentProvider},
                     {"message", "相談AIが応答を作成しています..."}});
        agent->sendTurn(m_currentConversationId, prompt, options);
    } catch (const std::exception& e) {
        postAgentStatus("error", s_withoutForeignText(kSendFailedText, e));
        _postError(s_withoutForeignText(kSendFailedText, e));
    }
}

void KolvaConsultationView2::onCancelTurn(const nlohmann::json& message)
{
    // "provider" is optional; when it is a string, its normalized form must equal the current
    // provider's canonical id, e.g. current "claude" against a requested "codex" posts the
    // mismatch error and cancels nothing.
    const auto named = message.find("provider");
    if (named != message.end() && named->is_string()) {
        const std::string requested = s_normalizeProviderId(named->get<std::string>());
        if (requested != s_providerTypeToId(s_providerTypeFromId(m_currentProvider))) {
            _postToPage({{"type", "consultation:error"}, {"message", "現在応答中の相談AIと中断要求の相談AIが一致しません。"}});
            return;
        }
    }
    ensureAgentCore();
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    IKolvaAgent2* agent = providerAgent(type);
    // No agent and a cancelTurn that returns false both end in the nothing-to-cancel error.
    if (agent && agent->cancelTurn()) {
        _postToPage({{"type", "consultation:turn-status"},
                     {"provider", s_providerTypeToJsonString(type)},
                     {"message", "相談AIの応答を中断しています..."}});
        return;
    }
    _postToPage({{"type", "consultation:error"}, {"message", "中断できる相談AI応答はありません。"}});
}

void KolvaConsultationView2::onOptionsChanged(const nlohmann::json& message)
{
    // Old provider, model and effort are captured before any member changes, so _keepModelChoice
    // can compare against them.
    const KolvaAgent2ProviderType oldType = s_providerTypeFromId(m_currentProvider);
    const std::string oldModel = selectedModelId(oldType);
    const std::string oldEffort = selectedReasoningEffort(oldType);
    // Throws before any field is changed when "provider" is missing.
    const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
    const std::string mode = s_jsonStringOrEmpty(message, "mode");
    const std::string scope = s_jsonStringOrEmpty(message, "scope");
    const std::string model = s_jsonStringOrEmpty(message, "model");
    const std::string effort = s_jsonStringOrEmpty(message, "reasoningEffort");
    // The provider is always replaced and mode and scope only when non-empty, while model and
    // effort are always written by _keepModelChoice, so an absent "model" clears the stored model
    // for the new provider.
    m_currentProvider = s_normalizeProviderId(provider);
    if (!mode.empty())
        m_currentMode = s_normalizeConsultationMode(mode);
    if (!scope.empty())
        m_currentScope = s_normalizeConsultationScope(scope);
    // Only a boolean changes the MCP flag; any other value keeps the current one.
    const auto allow = message.find("allowMcpContext");
    if (allow != message.end() && allow->is_boolean())
        m_allowMcpContext = allow->get<bool>();
    // The filter scope is recomputed on every call from scope and MCP flag, even when neither
    // changed.
    if (m_securityFilter)
        m_securityFilter->setScope(s_consultationScopeToFlags(m_currentScope, m_allowMcpContext));
    // ensureAgentReady runs only when the provider type changed; a model or effort change alone
    // starts a new conversation without it.
    if (_keepModelChoice(model, effort, oldType, oldModel, oldEffort))
        ensureAgentReady();
}

void KolvaConsultationView2::onAgentSelection(const nlohmann::json& message)
{
    const KolvaAgent2ProviderType oldType = s_providerTypeFromId(m_currentProvider);
    const std::string oldModel = selectedModelId(oldType);
    const std::string oldEffort = selectedReasoningEffort(oldType);
    const std::string provider = s_requireJsonString(message, "provider", "AIプロバイダが指定されていません。");
    const std::string model = s_jsonStringOrEmpty(message, "model");
    const std::string effort = s_jsonStringOrEmpty(message, "reasoningEffort");
    m_currentProvider = s_normalizeProviderId(provider);
    // Unlike options-changed, mode, scope and the MCP flag are untouched and ensureAgentReady
    // always runs.
    _keepModelChoice(model, effort, oldType, oldModel, oldEffort);
    ensureAgentReady();
}

bool KolvaConsultationView2::_keepModelChoice(const std::string& model, const std::string& effort,
                                              KolvaAgent2ProviderType oldType, const std::string& oldModel,
                                              const std::string& oldEffort)
{
    // Compared against the normalized id; anything other than lmstudio or claude is stored as
    // Codex's, and only that branch keeps the effort.
    if (m_currentProvider == "lmstudio") {
        m_lmStudioModelId = model;
    } else if (m_currentProvider == "claude") {
        m_claudeCodeModelId = model;
    } else {
        m_codexModelId = model;
        m_codexReasoningEffort = effort;
    }
    // Settings are saved on every call, even when nothing changed.
    saveConsultationSettings();
    const KolvaAgent2ProviderType newType = s_providerTypeFromId(m_currentProvider);
    // With codex kept and only the effort changed from "medium" to "high", selectedReasoningEffort
    // differs from oldEffort, so a new conversation starts, yet the function returns false.
    if (newType != oldType || selectedModelId(newType) != oldModel || selectedReasoningEffort(newType) != oldEffort)
        startNewConversation();
    // The result reports only a provider type change, not a model or effort change.
    return newType != oldType;
}

void KolvaConsultationView2::onAgentRefresh()
{
    // Swept first so a finished setup thread is not counted as running.
    _sweepSetupThread();
    // While a setup thread or install factory exists, refresh only reports status and resets
    // nothing.
    if (m_setupThread || m_installFactory) {
        postAgentStatus("connecting", "相談AIの準備処理を実行中です。");
        return;
    }
    resetProvider(s_providerTypeFromId(m_currentProvider));
    ensureAgentReady();
}

void KolvaConsultationView2::onAgentLogin()
{
    ensureAgentCore();
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    IKolvaAgent2* agent = providerAgent(type);
    const nlohmann::json extra = {{"provider", s_providerTypeToJsonString(type)}};
    // Without an agent no login is started; ensureAgentReady is called after the status is posted.
    if (!agent) {
        postAgentStatus("connecting", "相談AIの準備後にログインを開始します。", extra);
        ensureAgentReady();
        return;
    }
    // One login at a time: while one runs, the page is told where it stands.
    const ProviderState state = providerState(type);
    if (state.loginStarted || !state.signInUrl.empty()) {
        _postLoginState(type, state);
        return;
    }
    postAgentStatus("connecting", "相談AIログインを開始しています...", extra);
    {
        // Set under m_stateMutex before startLogin, so the check above treats this login as
        // running from the start.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        _stateOf(type).loginStarted = true;
    }
    try {
        agent->startLogin();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        _stateOf(type).loginStarted = false;
        throw;
    }
}

void KolvaConsultationView2::onAgentLoginCancel()
{
    // Swept so state is read after any finished setup thread is cleared.
    _sweepSetupThread();
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    // With no agent, or no login running, the request does nothing and the page gets no reply.
    if (!providerAgent(type))
        return;
    const ProviderState state = providerState(type);
    if (!state.loginStarted && state.signInUrl.empty())
        return;
    // Destroying the provider ends its login child (or its app-server's login); a new one
    // then finds the user still signed out and offers the login again.
    resetProvider(type);
    postAgentStatus("connecting", "ログインを中止しました。", {{"provider", s_providerTypeToJsonString(type)}});
    ensureAgentReady();
}

void KolvaConsultationView2::onOpenNode(const nlohmann::json& message)
{
    KolvaWorkspaceSession* session = m_app->session();
    const KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
    // Thrown errors reach the page through onWebMessageReceived as consultation:error.
    if (!outline)
        throw std::runtime_error("ノードを開くには保管庫が必要です。");
    const GUID nodeId = s_guidFromRequestText(s_requireJsonString(message, "nodeId", "開くノードIDが指定されていません。"));
    const uint32_t index = outline->indexOf(nodeId);
    // s_isAlive also rejects kNoNodeIndex, so an unknown id falls into this error.
    if (!s_isAlive(outline, index))
        throw std::runtime_error("開くノードが見つかりません。");
    m_app->openNode(index);
}

// ---- threads ----

void KolvaConsultationView2::postHistory(bool restoreActive, const KolvaAgent2HistoryStore::ThreadLog* snapshot)
{
    // Without a web view or store nothing is posted and m_historyPosted is left as it was.
    if (!webView() || !m_historyStore)
        return;
    // Restoring only fills an empty current conversation; it never replaces one.
    if (restoreActive)
        restoreActiveConversation();
    const KolvaAgent2HistoryStore::ThreadIndex index = m_historyStore->snapshotThreadIndex();
    const KolvaAgent2ProviderType selected = s_providerTypeFromId(m_currentProvider);
    nlohmann::json threads = nlohmann::json::array();
    bool hasThread = false;
    // A null current id becomes an empty string, so no thread matches and no log is read.
    const std::string current = s_isNullUuid(m_currentConversationId) ? std::string()
                                                                      : s_uuidToJsonString(m_currentConversationId);
    for (const KolvaAgent2HistoryStore::ThreadEntry& entry : index.threads) {
        const std::string id = s_uuidToJsonString(entry.conversationId);
        hasThread = hasThread || (!current.empty() && id == current);
        // Provider 0 in an entry is shown as the currently selected provider; other values are
        // cast to the provider type.
        const auto provider = entry.provider == 0 ? selected : static_cast<KolvaAgent2ProviderType>(entry.provider);
        threads.push_back({{"threadId", id},
                           {"conversationId", id},
                           {"title", entry.title},
                           {"preview", entry.preview},
                           {"createdAtUnix", KolvaConsultationText::s_fileTimeToUnixSeconds(static_cast<int64_t>(entry.createdAt))},
                           {"updatedAtUnix", KolvaConsultationText::s_fileTimeToUnixSeconds(static_cast<int64_t>(entry.updatedAt))},
                           {"provider", s_providerTypeToJsonString(provider)},
                           {"model", entry.model},
                           {"reasoningEffort", entry.reasoningEffort}});
    }
    nlohmann::json messages = nlohmann::json::array();
    bool hasMessages = false;
    // A given snapshot is used as is; otherwise the current thread's log is read from the store.
    if (!current.empty()) {
        KolvaAgent2HistoryStore::ThreadLog read;
        if (!snapshot)
            read = m_historyStore->readThreadLogLocked(m_currentConversationId);
        const KolvaAgent2HistoryStore::ThreadLog& log = snapshot ? *snapshot : read;
        hasMessages = !log.messages.empty();
        for (const KolvaAgent2HistoryStore::Message& item : log.messages)
            messages.push_back({{"role", item.m_role},
                                {"message", item.m_message},
                                {"utcTimestamp", KolvaConsultationText::s_fileTimeToUnixSeconds(static_cast<int64_t>(item.utcTimestamp))},
                                {"metadata", item.metadata.is_null() ? nlohmann::json::object() : item.metadata}});
    }
    _postToPage({{"type", "consultation:history"},
                 {"activeThreadId", hasThread || hasMessages ? current : std::string()},
                 {"selectedProvider", m_currentProvider},
                 {"threads", std::move(threads)},
                 {"messages", std::move(messages)}});
    // Set only after the post, so the early return above leaves it unchanged.
    m_historyPosted = true;
}

void KolvaConsultationView2::restoreActiveConversation()
{
    // Only runs when there is a store and no current conversation.
    if (!m_historyStore || !s_isNullUuid(m_currentConversationId))
        return;
    const KolvaAgent2HistoryStore::ThreadIndex index = m_historyStore->snapshotThreadIndex();
    if (s_isNullUuid(index.activeConversationId))
        return;
    // The stored active id must match a listed thread; otherwise it is logged and the current id
    // stays null.
    for (const KolvaAgent2HistoryStore::ThreadEntry& entry : index.threads) {
        if (entry.conversationId != index.activeConversationId)
            continue;
        m_currentConversationId = entry.conversationId;
        // The thread's provider is selected and settings saved before returning.
        selectThreadProvider(entry);
        saveConsultationSettings();
        return;
    }
    s_debugOutput("\n[ConsultationView2] 履歴ストアのactiveConversationIdがthread一覧に存在しません。\n");
}

void KolvaConsultationView2::ensureConversationId()
{
    if (!s_isNullUuid(m_currentConversationId))
        return;
    if (!m_historyStore)
        throw std::runtime_error(kNoHistoryStore);
    // The new id is only held in m_currentConversationId; no store call is made here.
    m_currentConversationId = s_newGuid();
}

void KolvaConsultationView2::startNewConversation()
{
    // ensureAgentCore runs before the store check.
    ensureAgentCore();
    if (!m_historyStore)
        throw std::runtime_error(kNoHistoryStore);
    m_currentConversationId = s_newGuid();
    // postHistory(false) skips restoring, since the new id is already current.
    postHistory(false);
}

void KolvaConsultationView2::updateThreadAfterTurn()
{
    if (!m_historyStore || s_isNullUuid(m_currentConversationId))
        return;
    const uint64_t now = static_cast<uint64_t>(s_fileTimeNow());
    std::string preview;
    // A failed log read is only logged; the thread is still updated with an empty preview.
    try {
        const KolvaAgent2HistoryStore::ThreadLog log = m_historyStore->readThreadLogLocked(m_currentConversationId);
        preview = KolvaAgent2HistoryStore::s_previewFromMessages(log.messages);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] thread preview not read: ") + e.what() + "\n");
    }
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    // The current provider type, model and effort are written with the preview and the time.
    m_historyStore->updateThread(m_currentConversationId, static_cast<uint32_t>(type), selectedModelId(type),
                                 selectedReasoningEffort(type), preview, now);
}

void KolvaConsultationView2::onNewThread(const nlohmann::json&)
{
    ensureAgentCore();
    if (!m_historyStore)
        throw std::runtime_error(kNoHistoryStore);
    startNewConversation();
}

void KolvaConsultationView2::onSelectThread(const nlohmann::json& message)
{
    const std::string threadId = s_jsonStringOrEmpty(message, "threadId");
    // An empty threadId means a new thread.
    if (threadId.empty())
        return onNewThread(message);
    ensureAgentCore();
    const GUID id = s_guidFromRequestText(threadId);
    // An id not in the list is still made current after logging, with the provider unchanged.
    const KolvaAgent2HistoryStore::ThreadIndex index = m_historyStore->snapshotThreadIndex();
    bool found = false;
    for (const KolvaAgent2HistoryStore::ThreadEntry& entry : index.threads) {
        if (entry.conversationId != id)
            continue;
        selectThreadProvider(entry);
        saveConsultationSettings();
        found = true;
        break;
    }
    if (!found)
        s_debugOutput("\n[ConsultationView2] 選択された会話IDがthread一覧に存在しません。\n");
    m_currentConversationId = id;
    // Writes the current provider, model and effort to the thread, after selectThreadProvider has
    // set them when it was found.
    updateThreadAfterTurn();
    postHistory(true);
    // ensureAgentReady only when the thread was found.
    if (found)
        ensureAgentReady();
}

void KolvaConsultationView2::onRenameThread(const nlohmann::json& message)
{
    ensureAgentCore();
    const std::string threadId = s_requireJsonString(message, "threadId", "名前変更する相談履歴が指定されていません。");
    const std::string title = s_requireJsonString(message, "title", "相談履歴名が指定されていません。");
    const GUID id = s_guidFromRequestText(threadId);
    {
        // The recursive lock is held across search, save and in-memory update, so the list cannot
        // change in between.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        if (id.isNull())
            throw std::runtime_error("名前変更するAI相談の会話IDが空です。");
        KolvaAgent2HistoryStore::ThreadEntry* entry = nullptr;
        // With duplicate ids the last match is the one updated in memory.
        for (KolvaAgent2HistoryStore::ThreadEntry& candidate : m_historyStore->threads)
            if (candidate.conversationId == id)
                entry = &candidate;
        if (!entry)
            throw std::runtime_error("名前変更するAI相談履歴が見つかりません。");
        // A copy of the index is edited and saved, leaving the live list untouched until the save
        // succeeds.
        KolvaAgent2HistoryStore::ThreadIndex updated{m_historyStore->activeConversationId, m_historyStore->threads};
        for (KolvaAgent2HistoryStore::ThreadEntry& candidate : updated.threads)
            if (candidate.conversationId == id) {
                candidate.title = title;
                candidate.titleEditedByUser = true;
            }
        // The file first: a failed save leaves the list in memory as it was.
        m_historyStore->saveThreadIndex(updated);
        entry->title = title;
        entry->titleEditedByUser = true;
    }
    // Posted after the lock is released.
    postHistory(false);
}

void KolvaConsultationView2::onDeleteThread(const nlohmann::json& message)
{
    ensureAgentCore();
    const GUID id =
        s_guidFromRequestText(s_requireJsonString(message, "threadId", "削除する相談履歴が指定されていません。"));
    m_historyStore->deleteThread(id);
    // Deleting the current thread clears the id, so the next send creates a new conversation.
    if (id == m_currentConversationId)
        m_currentConversationId = GUID_NULL;
    postHistory(false);
}

// ---- context ----

void KolvaConsultationView2::postConsultationContext()
{
    if (!webView())
        return;
    // Empty states are checked in order: no node chosen, no session, node not alive.
    if (m_consultationNodeIndex == kNoNodeIndex) {
        postEmptyState("相談対象のノードが選択されていません。");
        return;
    }
    KolvaWorkspaceSession* session = m_app->session();
    if (!session) {
        postEmptyState("保管庫が開かれていません。");
        return;
    }
    try {
        const KolvaOutlineState* outline = session->outlineState();
        if (!s_isAlive(outline, m_consultationNodeIndex)) {
            postEmptyState("相談対象のノードが見つかりません。");
            return;
        }
        const uint32_t index = m_consultationNodeIndex;
        const KolvaOutlineNode node = outline->getNode(index);
        // The three flags start false and are set only by add below.
        nlohmann::json message = {{"type", "consultation:context"},
                                  {"currentNodeIndex", index},
                                  {"currentNodeId", s_uuidToJsonString(node.m_data.m_nodeId)},
                                  {"currentTitle", node.name()},
                                  {"hasWorks", false},
                                  {"hasRevision", false},
                                  {"hasManuscriptsRoot", false},
                                  {"consultation",
                                   {{"provider", m_currentProvider},
                                    {"mode", m_currentMode},
                                    {"scope", m_currentScope},
                                    {"mcpEnabled", m_allowMcpContext}}}};
        // Adds the flag and three prefixed fields only for a live node, e.g. prefix "works" gives
        // worksNodeIndex, worksNodeId and worksTitle.
        const auto add = [&](uint32_t found, const char* flag, const std::string& prefix) {
            if (!s_isAlive(outline, found))
                return;
            const KolvaOutlineNode related = outline->getNode(found);
            message[flag] = true;
            message[prefix + "NodeIndex"] = found;
            message[prefix + "NodeId"] = s_uuidToJsonString(related.m_data.m_nodeId);
            message[prefix + "Title"] = related.name();
        };
        add(outline->findAncestorOfKind(index, KolvaNodeKind::Works), "hasWorks", "works");
        add(outline->findAncestorOfKind(index, KolvaNodeKind::Revision), "hasRevision", "revision");
        add(outline->manuscriptsRootOf(index), "hasManuscriptsRoot", "manuscriptsRoot");
        _postToPage(message);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] context error\n") + e.what() + "\n");
        postEmptyState("相談対象を更新できませんでした。");
    }
}
