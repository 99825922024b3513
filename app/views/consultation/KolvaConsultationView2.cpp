// The consultation view's frame: construction and destruction, the window procedure with
// every private message and the reply-text flush, vault media for the page, detachVault,
// the provider and install callbacks, and the host-to-page messages.
#include "views/consultation/KolvaConsultationView2.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDialogs.h"
#include "views/consultation/KolvaConsultationViewText.h"
#include "views/workspace/KolvaMainView.h"

#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

#include <stdexcept>

using namespace KolvaConsultationText;

namespace {

// The image types the page may show: raster images only. Anything else (an HTML or SVG
// document stored as media) would run on the page's own origin.
bool s_isServableMediaType(const std::string& mimeType)
{
    // An empty type is accepted here; onWebResourceRequested then sends those bytes as
    // application/octet-stream.
    return mimeType.empty() || mimeType == "image/png" || mimeType == "image/jpeg" || mimeType == "image/gif" ||
           mimeType == "image/webp";
}

uintptr_t s_typeValue(KolvaAgent2ProviderType type)
{
    // Carries a provider type in a window message's wParam; s_typeFromValue turns it back on the
    // UI thread.
    return static_cast<uintptr_t>(type);
}

KolvaAgent2ProviderType s_typeFromValue(uintptr_t value)
{
    // Any value above 3 becomes None, so a wParam that holds no provider never becomes an
    // out-of-range enum value.
    return value <= 3 ? static_cast<KolvaAgent2ProviderType>(value) : KolvaAgent2ProviderType::None;
}

void s_logUnknownCallback(const char* slot)
{
    s_debugOutput(std::string("\n[ConsultationView2] Unknown Agent2 callback: ") + slot + "\n");
}

} // namespace

KolvaConsultationView2::KolvaConsultationView2(KolvaApp* app, QWidget* parent, const std::string& host,
                                               const std::string& pageName)
    : KolvaWebViewBase(app, parent, host, pageName)
{
    // Single-shot: each _armDeltaFlush sets one timeout, and postTurnDelta stops the timer, so at
    // most one flush is waiting.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushIntervalMs);
    // The slot catches every std::exception because a failed post would otherwise leave the slot
    // through the Qt event loop; the failure is only logged.
    QObject::connect(&m_flushTimer, &QTimer::timeout, this, [this] {
        try {
            postTurnDelta();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("\n[ConsultationView2] reply text not posted: ") + e.what() + "\n");
        }
    });
    // Stored as a callable, so the path is looked up each time it is used rather than once here.
    m_localAppDataPath = [] { return s_localAppDataPath(); };
    loadConsultationSettings();
}

std::unique_ptr<KolvaConsultationView2> KolvaConsultationView2::createInstance(KolvaApp* app, QWidget* parent,
                                                                               const std::string& host,
                                                                               const std::string& pageName)
{
    // Background and cursor are set before setupWebView runs; without a current theme palette a
    // fixed colour is used.
    std::unique_ptr<KolvaConsultationView2> view(new KolvaConsultationView2(app, parent, host, pageName));
    const KolvaThemePalette* palette = app->currentThemePalette();
    view->setBackgroundColor(palette ? palette->color(30) : 0xF5F1E8);
    view->setCursor(Qt::ArrowCursor);
    view->setupWebView();
    return view;
}

bool KolvaConsultationView2::s_pageAvailable()
{
    // Looks only for the default page's index.html among the compiled-in resources.
    return QFile::exists(QStringLiteral(":/web/%1/index.html").arg(QString::fromUtf8(kDefaultPageName)));
}

KolvaConsultationView2::~KolvaConsultationView2()
{
    // Stopped first so no flush timeout can fire while members are being torn down.
    m_flushTimer.stop();
    // The worker first: it must be done with the providers before they go.
    _abandonSetup();
    // Each provider is reset on its own; a throwing reset is logged so the remaining providers are
    // still reset.
    for (KolvaAgent2ProviderType type :
         {KolvaAgent2ProviderType::Codex, KolvaAgent2ProviderType::ClaudeCode, KolvaAgent2ProviderType::LmStudio}) {
        try {
            resetProvider(type);
        } catch (const std::exception& e) {
            s_debugOutput(std::string("\n[ConsultationView2] provider not reset: ") + e.what() + "\n");
        }
    }
    // The factory ends its install's process group, then joins its worker: no callback after.
    m_installFactory.reset();
    m_installingProvider = KolvaAgent2ProviderType::None;
    // Core objects go only after every provider is reset and the install worker is joined, so no
    // worker still uses them.
    m_mcpProvider.reset();
    m_historyStore.reset();
    m_memoTree.reset();
    m_securityFilter.reset();
    m_ruleProvider.reset();
}

// ---- window procedure ----

intptr_t KolvaConsultationView2::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // No failure leaves the window procedure: each is logged; the payload is freed with
    // lParam whatever happens.
    try {
        switch (message) {
        case WM_KOLVA_CONSULTATION_FLUSH:
            // FLUSH comes in two forms: with a payload it is a ready message for the page; without
            // one it is the request onTurnDelta posts for the first piece of a batch of reply
            // text.
            if (std::unique_ptr<nlohmann::json> payload = lParam.take<nlohmann::json>()) {
                _postToPage(*payload);
                return 0;
            }
            _armDeltaFlush();
            return 0;
        case WM_KOLVA_CONSULTATION_POST_JSON:
            // The payload of every post-JSON message reaches the page here, on the UI thread, in
            // the order the messages were queued.
            _onPostJson(lParam);
            return 0;
        case WM_KOLVA_CONSULTATION_AGENT_CONNECTED:
            _onAgentConnected(wParam);
            return 0;
        case WM_KOLVA_CONSULTATION_REFRESH:
            _onRefresh();
            return 0;
        case WM_KOLVA_CONSULTATION_TURN_ERROR:
            _onTurnError(lParam);
            return 0;
        case WM_KOLVA_CONSULTATION_TURN_DONE:
            // TURN_DONE passes no snapshot, so postTurnDone reads the thread log itself.
            postTurnDone();
            return 0;
        case WM_KOLVA_CONSULTATION_NOTIFICATION:
            if (std::unique_ptr<nlohmann::json> payload = lParam.take<nlohmann::json>())
                _postToPage(*payload);
            return 0;
        case WM_KOLVA_CONSULTATION_INSTALL_DONE:
            _onInstallDone(wParam);
            return 0;
        case WM_KOLVA_CONSULTATION_INSTALL_FAILED:
            _onInstallFailed(wParam, lParam);
            return 0;
        case WM_KOLVA_CONSULTATION_OPEN_NODE:
            _onOpenNode(lParam);
            return 0;
        default:
            // Every message not handled here goes to the base class, whose result is returned
            // unchanged.
            return KolvaWebViewBase::handleMessage(message, wParam, lParam);
        }
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] window message ") + std::to_string(message) +
                      " failed: " + e.what() + "\n");
    } catch (...) {
        s_debugOutput("\n[ConsultationView2] window message " + std::to_string(message) + " failed\n");
    }
    // Reached only after a caught failure; the message still counts as handled.
    return 0;
}

void KolvaConsultationView2::_onPostJson(KolvaMessageParam& lParam)
{
    // _sweepSetupThread runs on each of these UI-thread messages before the payload is posted.
    _sweepSetupThread();
    if (std::unique_ptr<nlohmann::json> payload = lParam.take<nlohmann::json>())
        _postToPage(*payload);
}

void KolvaConsultationView2::_onAgentConnected(uintptr_t wParam)
{
    _sweepSetupThread();
    // wParam was made by s_typeValue in onEndConnecting; a value above 3 reads as None.
    const KolvaAgent2ProviderType connected = s_typeFromValue(wParam);
    // Only a connection of the provider the user has selected is announced; any other provider
    // connecting makes ensureAgentReady run for the selected one.
    if (connected == s_providerTypeFromId(m_currentProvider)) {
        postAgentReady(connected);
        return;
    }
    ensureAgentReady();
}

void KolvaConsultationView2::_onRefresh()
{
    // One reading of the thread serves the history and the turn's end. The provider may
    // append the reply while this runs; read twice, the page could get the end of a turn
    // whose text it has not been sent, and then that text as a new piece after it.
    // The thread is read before the pending text is taken, so every piece that came
    // before the reply in the snapshot goes out first.
    std::optional<KolvaAgent2HistoryStore::ThreadLog> snapshot;
    // Without a history store or with a null conversation there is no snapshot, and postTurnDone
    // then returns without posting.
    if (m_historyStore && !s_isNullUuid(m_currentConversationId))
        snapshot = m_historyStore->readThreadLogLocked(m_currentConversationId);
    postTurnDelta();
    updateThreadAfterTurn();
    // Both calls get the same snapshot, so the history and the turn end describe one reading of
    // the thread.
    postHistory(false, snapshot ? &*snapshot : nullptr);
    postTurnDone(snapshot ? &*snapshot : nullptr);
}

void KolvaConsultationView2::_onTurnError(KolvaMessageParam& lParam)
{
    // The last reply text reaches the page before the error.
    postTurnDelta();
    _sweepSetupThread();
    std::unique_ptr<nlohmann::json> payload = lParam.take<nlohmann::json>();
    // A TURN_ERROR without a payload resets the currently selected provider and posts nothing.
    if (!payload) {
        resetProvider(s_providerTypeFromId(m_currentProvider));
        _sweepSetupThread();
        return;
    }
    KolvaAgent2ProviderType type = KolvaAgent2ProviderType::None;
    try {
        // s_providerTypeFromId can throw; type then stays None, and the error is still posted,
        // naming no provider.
        type = s_providerTypeFromId(s_jsonStringOrEmpty(*payload, "provider"));
    } catch (const std::exception& e) {
        // The senders always name a provider; a payload without one is still shown.
        s_debugOutput(std::string("\n[ConsultationView2] turn error without provider: ") + e.what() + "\n");
    }
    _postToPage(*payload);
    // The extra provider field replaces the shared provider that postAgentStatus would otherwise
    // put in the status.
    postAgentStatus("error", s_jsonStringOrEmpty(*payload, "message"), {{"provider", s_providerTypeToJsonString(type)}});
    bool dropInstall = false;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // None never matches, so an error without a provider never drops a running install; the
        // check is made under m_stateMutex because worker callbacks read m_installingProvider.
        dropInstall = type != KolvaAgent2ProviderType::None && m_installingProvider == type;
    }
    if (dropInstall)
        _dropInstall();
    // The reporting provider is reset after its error reaches the page, so the page sees the error
    // before the provider goes down.
    resetProvider(type);
    _sweepSetupThread();
}

void KolvaConsultationView2::_onInstallDone(uintptr_t wParam)
{
    _sweepSetupThread();
    const KolvaAgent2ProviderType type = s_typeFromValue(wParam);
    // The finished install's factory is released before its record is cleared.
    m_installFactory.reset();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Cleared only when the report is for the install still marked; a late report of another
        // type leaves the current install's mark as it is.
        if (m_installingProvider == type)
            m_installingProvider = KolvaAgent2ProviderType::None;
    }
    resetProvider(type);
    // The install has just placed the pinned version: no update check before its first use.
    if (type == KolvaAgent2ProviderType::Codex)
        m_codexUpdateChecked = true;
    else if (type == KolvaAgent2ProviderType::ClaudeCode)
        m_claudeCodeUpdateChecked = true;
    // Only the provider the user has selected is started right away; another one waits until it is
    // chosen.
    if (type != KolvaAgent2ProviderType::None && type == s_providerTypeFromId(m_currentProvider))
        ensureAgentReady();
}

void KolvaConsultationView2::_onInstallFailed(uintptr_t wParam, KolvaMessageParam& lParam)
{
    _sweepSetupThread();
    const KolvaAgent2ProviderType type = s_typeFromValue(wParam);
    m_installFactory.reset();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_installingProvider == type)
            m_installingProvider = KolvaAgent2ProviderType::None;
    }
    // The payload is the status message built in onFailed, so the page learns why the install
    // stopped.
    if (std::unique_ptr<nlohmann::json> payload = lParam.take<nlohmann::json>())
        _postToPage(*payload);
}

void KolvaConsultationView2::_onOpenNode(KolvaMessageParam& lParam)
{
    std::unique_ptr<OpenNodeRequest> request = lParam.take<OpenNodeRequest>();
    // A message without a request does nothing.
    if (!request)
        return;
    try {
        KolvaWorkspaceSession* session = m_app->session();
        KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
        if (!outline)
            throw std::runtime_error("ノードを開くには保管庫が必要です。");
        const uint32_t index = outline->indexOf(request->nodeId);
        // Three checks: the id is known, the index lies within nodeCount, and the node is alive; a
        // failure of any of them shows the error box below.
        if (index == kNoNodeIndex || index >= outline->nodeCount() || !outline->isAlive(index))
            throw std::runtime_error("開くノードが見つかりません。");
        // Without a line the node is only selected.
        if (!request->line) {
            m_app->selectNode(index, nullptr);
            return;
        }
        const auto line = static_cast<uint32_t>(*request->line);
        const auto column = request->column ? static_cast<uint32_t>(*request->column) : 1u;
        KolvaMainFrame* frame = m_app->mainFrame();
        if (!frame || !frame->mainView())
            throw std::runtime_error("ノードを開くには保管庫が必要です。");
        // Every line argument gets the same line and both column arguments the same column.
        frame->mainView()->showProofreadingDiagnostic(index, line, line, line, column, line, column);
    } catch (const std::exception& e) {
        KolvaMainFrame* frame = m_app->mainFrame();
        // Each failure above, including a missing vault or node, ends in one error box on the main
        // frame rather than leaving the window procedure.
        s_dialogs().messageBox(frame, s_failureText("ノードを開けませんでした。", e), KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
    }
}

// ---- media ----

bool KolvaConsultationView2::onWebResourceRequested(QWebEngineUrlRequestJob* job)
{
    // The base class's resources are tried first; only requests it leaves unanswered are treated
    // as media.
    if (KolvaWebViewBase::onWebResourceRequested(job))
        return true;
    const std::string url = requestUrlText(job);
    const std::string prefix = hostUrl() + "/";
    // Only URLs starting with the host URL and a slash are media requests; anything else is
    // declined.
    if (url.rfind(prefix, 0) != 0)
        return false;
    std::string idText = url.substr(prefix.size());
    // Cuts at the first ? or #, so ".../{id}?v=2" leaves "{id}".
    idText = idText.substr(0, idText.find_first_of("?#"));
    try {
        // s_guidFromString can throw on a malformed id; the catch below declines the request and
        // logs it.
        const GUID mediaId = s_guidFromString(idText);
        KolvaWorkspaceSession* session = m_app->session();
        if (!session)
            return false;
        // fetchMedia is asked first; loadMedia is asked only when that finds nothing.
        KolvaMedia media = session->fetchMedia(mediaId);
        if (!media.found)
            media = session->loadMedia(mediaId);
        // Media that is missing or not a raster image is declined, so no stored document is ever
        // served from the page's origin.
        if (!media.found || !s_isServableMediaType(media.mimeType))
            return false;
        const std::string type = media.mimeType.empty() ? std::string("application/octet-stream") : media.mimeType;
        // The media bytes are copied into the QByteArray that is sent to the page.
        const QByteArray bytes(reinterpret_cast<const char*>(media.bytes.data()), static_cast<qsizetype>(media.bytes.size()));
        return respondWithBytes(job, bytes, QByteArray::fromStdString(type));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] media not served: ") + e.what() + "\n");
        return false;
    }
}

// ---- detachVault ----

void KolvaConsultationView2::detachVault()
{
    // The timer is stopped before the pending text is cleared, so no timeout posts text that
    // belongs to the detached vault.
    m_flushTimer.stop();
    {
        // Resetting m_deltaFlushPosted under m_deltaMutex means the next reply piece a provider
        // sends posts a fresh FLUSH.
        std::lock_guard<std::mutex> lock(m_deltaMutex);
        m_pendingDelta.clear();
        m_pendingDeltaProvider = KolvaAgent2ProviderType::None;
        m_deltaFlushPosted = false;
    }
    m_consultationNodeIndex = kNoNodeIndex;
    m_currentConversationId = GUID_NULL;
    m_historyPosted = false;
    // Both update checks run again once a vault is attached.
    m_codexUpdateChecked = false;
    m_claudeCodeUpdateChecked = false;
    // The same order as the destructor: install and setup worker first, then the providers, then
    // the core objects they use.
    _dropInstall();
    _abandonSetup();
    for (KolvaAgent2ProviderType type :
         {KolvaAgent2ProviderType::Codex, KolvaAgent2ProviderType::ClaudeCode, KolvaAgent2ProviderType::LmStudio})
        resetProvider(type);
    _dropCore();
    // The empty-state post runs last and its failure is only logged, so the vault is detached even
    // when the page cannot be reached.
    try {
        postEmptyState("相談対象のノードが選択されていません。");
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] empty state not posted: ") + e.what() + "\n");
    }
}

void KolvaConsultationView2::_dropCore()
{
    m_mcpProvider.reset();
    m_historyStore.reset();
    m_securityFilter.reset();
    m_memoTree.reset();
    m_ruleProvider.reset();
}

void KolvaConsultationView2::_dropInstall()
{
    // Ends the install's process group and joins its worker, which then has reported or
    // will never report; the wait is the group's short stop, never npm's own run.
    m_installFactory.reset();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_installingProvider = KolvaAgent2ProviderType::None;
}

// ---- posting ----

bool KolvaConsultationView2::_postToPage(const nlohmann::json& message)
{
    // Without a web view nothing is sent and false comes back; with one, a refused post throws.
    if (!webView())
        return false;
    if (!postReportedJson(message))
        throw std::runtime_error("相談ページへ送信できませんでした。");
    return true;
}

bool KolvaConsultationView2::postJsonIfWebViewReady(const nlohmann::json& message)
{
    // Wraps _postToPage so a failed post comes back as false and is logged instead of thrown.
    try {
        _postToPage(message);
        return true;
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\n[ConsultationView2] post failed: ") + e.what() + "\n");
        return false;
    }
}

void KolvaConsultationView2::_postToWindow(uint32_t message, uintptr_t wParam, std::unique_ptr<nlohmann::json> payload)
{
    // A window that is gone frees the payload with the refused post.
    if (!KolvaWindowBase::s_postMessage(handle(), message, wParam, KolvaMessageParam::fromPayload(std::move(payload))))
        s_debugOutput("\n[ConsultationView2] window message not posted: " + std::to_string(message) + "\n");
}

void KolvaConsultationView2::postAgentStatus(const std::string& status, const std::string& message,
                                             const nlohmann::json& extra)
{
    // The provider comes from the copy published under m_stateMutex, since provider callbacks call
    // this off the UI thread.
    auto payload = std::make_unique<nlohmann::json>(nlohmann::json{{"type", "consultation:agent-status"},
                                                                   {"provider", _sharedProvider()},
                                                                   {"status", status},
                                                                   {"message", message}});
    // Keys in extra replace those already in the payload; a non-object extra adds nothing.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            (*payload)[it.key()] = it.value();
    // Queued through the window rather than posted directly, so the page receives it on the UI
    // thread.
    _postToWindow(WM_KOLVA_CONSULTATION_POST_JSON, 0, std::move(payload));
}

void KolvaConsultationView2::postAgentReady(KolvaAgent2ProviderType type)
{
    const ProviderState state = providerState(type);
    nlohmann::json message = {{"type", "consultation:agent-ready"},
                              {"provider", s_providerTypeToJsonString(type)},
                              {"selectedProvider", m_currentProvider},
                              {"selectedMode", m_currentMode},
                              {"selectedScope", m_currentScope},
                              {"selectedModelId", selectedModelId(type)},
                              {"selectedReasoningEffort", selectedReasoningEffort(type)},
                              {"message", "相談AIに接続しました。"}};
    // Account, limits, context usage and models are sent only after the provider has reported
    // them.
    if (state.hasAccount)
        message["account"] = s_accountToJson(state.account);
    if (state.hasRateLimits)
        message["rateLimits"] = s_rateLimitsToJson(state.rateLimits);
    if (state.hasContextUsage)
        message["contextUsage"] = s_contextUsageToJson(state.contextUsage);
    if (state.hasModels) {
        message["models"] = s_modelListToJson(state.models);
        const int32_t index = state.models.defaultIndex;
        // defaultModelId is sent only when defaultIndex names an existing model; -1 or an index
        // past the list leaves it out.
        if (index >= 0 && static_cast<size_t>(index) < state.models.modelIds.size())
            message["defaultModelId"] = state.models.modelIds[static_cast<size_t>(index)];
    }
    _postToPage(message);
}

void KolvaConsultationView2::postUiFont()
{
    // Nothing is sent until both font families are known.
    if (!webView() || m_uiFontFamily.empty() || m_fixedFontFamily.empty())
        return;
    _postToPage({{"type", "ui:font"}, {"fontFamily", m_uiFontFamily}, {"fixedFontFamily", m_fixedFontFamily}});
}

void KolvaConsultationView2::_armDeltaFlush()
{
    // The 50 ms count from the first pending piece, not from this message: when the UI
    // thread is slow to get here, the pieces have waited long enough already.
    std::chrono::steady_clock::time_point first;
    {
        std::lock_guard<std::mutex> lock(m_deltaMutex);
        // The time of the first piece is read under m_deltaMutex, since onTurnDelta writes it from
        // the provider's thread.
        first = m_firstPendingDeltaAt;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
    // With the 50 ms interval: first piece at 0 ms and this message handled at 30 ms starts a 20
    // ms timer; handled at 70 ms, the text is posted at once.
    if (waited >= kFlushIntervalMs) {
        postTurnDelta();
        return;
    }
    m_flushTimer.start(static_cast<int>(kFlushIntervalMs - waited));
}

void KolvaConsultationView2::postTurnDelta()
{
    // Stopping the timer here keeps an armed timeout from running a second, empty flush.
    m_flushTimer.stop();
    std::string text;
    KolvaAgent2ProviderType type = KolvaAgent2ProviderType::None;
    {
        std::lock_guard<std::mutex> lock(m_deltaMutex);
        // The swap takes all pending text and leaves the buffer empty; clearing m_deltaFlushPosted
        // lets the next piece post a new FLUSH.
        text.swap(m_pendingDelta);
        type = m_pendingDeltaProvider;
        m_pendingDeltaProvider = KolvaAgent2ProviderType::None;
        m_deltaFlushPosted = false;
    }
    // Nothing is posted for an empty batch or one with no provider.
    if (text.empty() || type == KolvaAgent2ProviderType::None)
        return;
    if (m_historyStore) {
        // Display masks are applied under s_agentHistoryLock, outside m_deltaMutex.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        text = m_historyStore->applyDisplayMasks(text);
    }
    _postToPage({{"type", "consultation:turn-delta"}, {"provider", s_providerTypeToJsonString(type)}, {"delta", text}});
}

void KolvaConsultationView2::postTurnDone(const KolvaAgent2HistoryStore::ThreadLog* snapshot)
{
    // Without a history store or a conversation there is no turn to report.
    if (!m_historyStore || s_isNullUuid(m_currentConversationId))
        return;
    KolvaAgent2HistoryStore::ThreadLog read;
    // A log is read only when the caller gave no snapshot.
    if (!snapshot)
        read = m_historyStore->readThreadLogLocked(m_currentConversationId);
    const KolvaAgent2HistoryStore::ThreadLog& log = snapshot ? *snapshot : read;
    if (log.messages.empty())
        return;
    // Each turn end is told once: the same conversation with the same message count as last time
    // posts nothing again, however often a refresh comes.
    if (m_toldTurnEndConversation == m_currentConversationId && m_toldTurnEndLength == log.messages.size())
        return;
    const KolvaAgent2HistoryStore::Message& last = log.messages.back();
    std::string status;
    // Only an assistant reply or a system message of type turn_error ends a turn; with any other
    // last message nothing is posted and nothing is remembered.
    if (last.m_role == "assistant") {
        status = "completed";
    } else if (last.m_role == "system" && last.metadata.is_object() && s_jsonStringOrEmpty(last.metadata, "type") == "turn_error") {
        status = "error";
    } else {
        return;
    }
    // Remembered only when a post follows, so a later refresh that finds the end can still post
    // it.
    m_toldTurnEndConversation = m_currentConversationId;
    m_toldTurnEndLength = log.messages.size();
    _postToPage({{"type", "consultation:turn-done"},
                 {"provider", m_currentProvider},
                 {"status", status},
                 {"message", last.m_message}});
}

void KolvaConsultationView2::postEmptyState(const std::string& message)
{
    _postToPage({{"type", "consultation:empty"}, {"message", message}});
}

// ---- callbacks ----
//
// Every provider report takes the same steps: find which of the view's providers reported
// (a provider the view does not hold is logged and changes nothing), record what it said
// in that provider's record under m_stateMutex, and post the page's message to the own
// window, whose procedure hands it to the page on the UI thread.

KolvaAgent2ProviderType KolvaConsultationView2::_typeOfProvider(const IKolvaAgent2* provider) const
{
    // A null provider never matches a held identity.
    if (!provider)
        return KolvaAgent2ProviderType::None;
    // Compares with the loaded identity of each held provider, indexed by enum value; a provider
    // the view does not hold gives None.
    for (KolvaAgent2ProviderType type :
         {KolvaAgent2ProviderType::Codex, KolvaAgent2ProviderType::ClaudeCode, KolvaAgent2ProviderType::LmStudio})
        if (m_agentIdentity[static_cast<size_t>(type)].load() == provider)
            return type;
    return KolvaAgent2ProviderType::None;
}

KolvaAgent2ProviderType KolvaConsultationView2::_reportingType(const IKolvaAgent2* provider, const char* callback) const
{
    const KolvaAgent2ProviderType type = _typeOfProvider(provider);
    // Logs the callback's name, so unknown reports can be traced; the caller then returns.
    if (type == KolvaAgent2ProviderType::None)
        s_logUnknownCallback(callback);
    return type;
}

void KolvaConsultationView2::_recordState(KolvaAgent2ProviderType type, const std::function<void(ProviderState&)>& record)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // record runs while m_stateMutex is held, and that mutex is not recursive: a record function
    // that calls providerState, _sharedProvider or _sharedScope would deadlock.
    record(_stateOf(type));
}

void KolvaConsultationView2::_postProviderJson(uint32_t message, KolvaAgent2ProviderType type, nlohmann::json payload,
                                               uintptr_t wParam)
{
    // The reporting provider's name replaces any provider key already in the payload.
    payload["provider"] = s_providerTypeToJsonString(type);
    _postToWindow(message, wParam, std::make_unique<nlohmann::json>(std::move(payload)));
}

void KolvaConsultationView2::onStartConnecting(IKolvaAgent2* provider)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onStartConnecting");
    if (type == KolvaAgent2ProviderType::None)
        return;
    // A new connection attempt clears the login and sign-in state left by an earlier one.
    _recordState(type, [](ProviderState& state) {
        state.connected = false;
        state.authRequired = false;
        state.loginStarted = false;
        state.signInUrl.clear();
    });
    postAgentStatus("connecting", "相談AIに接続しています...", {{"provider", s_providerTypeToJsonString(type)}});
}

void KolvaConsultationView2::onPrepareMessage(IKolvaAgent2* provider, const std::string& statusText)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onPrepareMessage");
    if (type == KolvaAgent2ProviderType::None)
        return;
    // While a sign-in waits, its address stays on the page under every progress text.
    std::string signInUrl;
    // The sign-in address is copied out under the lock and posted after it is released.
    _recordState(type, [&](ProviderState& state) { signInUrl = state.signInUrl; });
    nlohmann::json extra = {{"provider", s_providerTypeToJsonString(type)}};
    if (!signInUrl.empty())
        extra["signInUrl"] = signInUrl;
    postAgentStatus("connecting", statusText, extra);
}

void KolvaConsultationView2::onSignInWaiting(IKolvaAgent2* provider, const std::string& url)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onSignInWaiting");
    if (type == KolvaAgent2ProviderType::None)
        return;
    // Only a web address is shown to be opened: the tool's output is not the program's.
    if (url.rfind("https://", 0) != 0)
        return;
    _recordState(type, [&](ProviderState& state) {
        state.loginStarted = true;
        state.signInUrl = url;
    });
    postAgentStatus("connecting", kSignInWaitingText, {{"provider", s_providerTypeToJsonString(type)}, {"signInUrl", url}});
}

void KolvaConsultationView2::onEndConnecting(IKolvaAgent2* provider)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onEndConnecting");
    if (type == KolvaAgent2ProviderType::None)
        return;
    bool authRequired = false;
    _recordState(type, [&](ProviderState& state) {
        // authRequired, set by onRequireAuthorization and cleared by onAccountNotification,
        // decides whether this end of connecting counts as connected.
        authRequired = state.authRequired;
        state.connected = !authRequired;
        state.loginStarted = false;
        state.signInUrl.clear();
    });
    if (!authRequired)
        KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_AGENT_CONNECTED, s_typeValue(type));
}

void KolvaConsultationView2::onAccountNotification(IKolvaAgent2* provider, const KolvaAgent2AccountInfo& account)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onAccountNotification");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _recordState(type, [&](ProviderState& state) {
        state.account = account;
        state.hasAccount = true;
        state.authRequired = false;
    });
}

void KolvaConsultationView2::onLimitNotification(IKolvaAgent2* provider, const KolvaAgent2RateLimits& limits)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onLimitNotification");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _recordState(type, [&](ProviderState& state) {
        state.rateLimits = limits;
        state.hasRateLimits = true;
    });
    _postProviderJson(WM_KOLVA_CONSULTATION_POST_JSON, type,
                      {{"type", "consultation:agent-limits"}, {"rateLimits", s_rateLimitsToJson(limits)}});
}

void KolvaConsultationView2::onContextUsageNotification(IKolvaAgent2* provider, const KolvaAgent2ContextUsage& usage)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onContextUsageNotification");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _recordState(type, [&](ProviderState& state) {
        state.contextUsage = usage;
        // Context usage counts as known only for Codex with a window above zero; the notice still
        // goes to the page either way.
        state.hasContextUsage =
            type == KolvaAgent2ProviderType::Codex && usage.available && usage.modelContextWindow > 0;
    });
    _postProviderJson(WM_KOLVA_CONSULTATION_POST_JSON, type,
                      {{"type", "consultation:agent-context-usage"}, {"contextUsage", s_contextUsageToJson(usage)}});
}

void KolvaConsultationView2::onModelListNotification(IKolvaAgent2* provider, const KolvaAgent2ModelList& models)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onModelListNotification");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _recordState(type, [&](ProviderState& state) {
        state.models = models;
        state.hasModels = true;
    });
}

void KolvaConsultationView2::onRequireAuthorization(IKolvaAgent2* provider)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onRequireAuthorization");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _recordState(type, [](ProviderState& state) {
        state.connected = false;
        state.authRequired = true;
        state.loginStarted = false;
        state.signInUrl.clear();
    });
    postAgentStatus("login-required", "認証しなおしてください。", {{"provider", s_providerTypeToJsonString(type)}});
}

void KolvaConsultationView2::onMessageUpdated(IKolvaAgent2* provider)
{
    if (_reportingType(provider, "onMessageUpdated") != KolvaAgent2ProviderType::None)
        KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_REFRESH);
}

void KolvaConsultationView2::onTurnDelta(IKolvaAgent2* provider, const std::string& delta)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onTurnDelta");
    // Empty pieces are dropped before taking the lock.
    if (type == KolvaAgent2ProviderType::None || delta.empty())
        return;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_deltaMutex);
        // The provider of a batch's first piece names the whole batch until postTurnDelta takes
        // it.
        if (m_pendingDeltaProvider == KolvaAgent2ProviderType::None)
            m_pendingDeltaProvider = type;
        m_pendingDelta += delta;
        // Only the first piece of a batch stamps the time and posts FLUSH; three pieces within 10
        // ms queue one message, and _armDeltaFlush times from the first.
        if (!m_deltaFlushPosted) {
            m_deltaFlushPosted = true;
            m_firstPendingDeltaAt = std::chrono::steady_clock::now();
            post = true;
        }
    }
    if (post)
        KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_FLUSH);
}

void KolvaConsultationView2::onSystemNotification(IKolvaAgent2* provider,
                                                  const KolvaAgent2SystemNotification& notification)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onSystemNotification");
    if (type == KolvaAgent2ProviderType::None)
        return;
    const std::string providerText = s_providerTypeToJsonString(type);
    // The provider's payload JSON becomes the detail only when it parses to an object; otherwise
    // the detail starts empty, and it always carries the provider.
    const auto detailOf = [&] {
        nlohmann::json detail = nlohmann::json::object();
        if (!notification.payloadJson.empty()) {
            nlohmann::json parsed = s_parseJsonTextOrDiscarded(notification.payloadJson);
            if (parsed.is_object())
                detail = std::move(parsed);
        }
        detail["provider"] = providerText;
        return detail;
    };
    // A string message in the payload is kept; otherwise the notification's own message is used.
    const auto setMessage = [&](nlohmann::json& detail) {
        const auto it = detail.find("message");
        if (it == detail.end() || !it->is_string())
            detail["message"] = notification.message;
    };
    nlohmann::json payload;
    switch (notification.kind) {
    case KolvaAgent2SystemNotificationKind::ContextCompaction:
        payload = {{"type", "consultation:context-compaction"},
                   {"active", notification.active},
                   {"message", notification.message}};
        break;
    case KolvaAgent2SystemNotificationKind::PermissionRequired: {
        nlohmann::json detail = detailOf();
        // currentScope is the selection published under m_stateMutex, since this callback runs off
        // the UI thread.
        detail["currentScope"] = _sharedScope();
        setMessage(detail);
        // Handed over before the notice is queued, so what the page is told has been passed on
        // before the page can answer it.
        onPermissionNoticeForwarded(type, detail);
        payload = {{"type", "consultation:permission-required"}, {"payload", std::move(detail)}};
        break;
    }
    case KolvaAgent2SystemNotificationKind::AgentMemoryProposal: {
        nlohmann::json detail = detailOf();
        setMessage(detail);
        payload = {{"type", "consultation:agent-memory-proposal"}, {"payload", std::move(detail)}};
        break;
    }
    default:
        // An unknown kind is logged and nothing reaches the page.
        s_debugOutput("\n[ConsultationView2] Unknown Agent2 system notification kind\n");
        return;
    }
    _postProviderJson(WM_KOLVA_CONSULTATION_NOTIFICATION, type, std::move(payload));
}

void KolvaConsultationView2::onMcpApprovalWithdrawn(IKolvaAgent2* provider, const std::string& approvalId)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onMcpApprovalWithdrawn");
    if (type == KolvaAgent2ProviderType::None)
        return;
    // The withdrawn approval is forgotten before the page hears of it.
    m_approvalBook.forget(s_providerTypeToJsonString(type), approvalId);
    // Behind the request's notice in the same queue, so the page has it when this comes.
    _postProviderJson(WM_KOLVA_CONSULTATION_NOTIFICATION, type,
                      {{"type", "consultation:permission-withdrawn"}, {"approvalId", approvalId}});
}

void KolvaConsultationView2::onMcpProgress(IKolvaAgent2* provider, const KolvaAgent2McpProgress& progress)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onMcpProgress");
    if (type == KolvaAgent2ProviderType::None)
        return;
    _postProviderJson(WM_KOLVA_CONSULTATION_NOTIFICATION, type,
                      {{"type", "consultation:mcp-progress"},
                       {"toolName", progress.toolName},
                       {"phase", progress.phase},
                       {"message", progress.message}});
}

void KolvaConsultationView2::onAgentMemoAdded(IKolvaAgent2* provider, const GUID&)
{
    if (_reportingType(provider, "onAgentMemoAdded") != KolvaAgent2ProviderType::None)
        KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_REFRESH);
}

void KolvaConsultationView2::onAgentTaskAdded(IKolvaAgent2* provider, const GUID&)
{
    if (_reportingType(provider, "onAgentTaskAdded") != KolvaAgent2ProviderType::None)
        KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_REFRESH);
}

void KolvaConsultationView2::onOpenNodeRequest(IKolvaAgent2* provider, const GUID& nodeId,
                                               const std::optional<int64_t>& line,
                                               const std::optional<int64_t>& column)
{
    if (_reportingType(provider, "onOpenNodeRequest") == KolvaAgent2ProviderType::None)
        return;
    const auto valid = [](const std::optional<int64_t>& value) {
        // An absent value is valid; a present one must lie in 1 to UINT32_MAX, so a line of 0
        // throws.
        return !value || (*value >= 1 && *value <= int64_t{UINT32_MAX});
    };
    if (!valid(line) || !valid(column))
        throw std::invalid_argument("ノードを開く行または桁が不正です。");
    auto request = std::make_unique<OpenNodeRequest>(OpenNodeRequest{nodeId, line, column});
    // A refused post throws to the provider instead of failing silently.
    if (!KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_OPEN_NODE, 0,
                                        KolvaMessageParam::fromPayload(std::move(request))))
        throw std::runtime_error("Agent2のノードオープン要求をGUI threadへ通知できませんでした。");
}

void KolvaConsultationView2::onAbort(IKolvaAgent2* provider, const std::string& message)
{
    const KolvaAgent2ProviderType type = _reportingType(provider, "onAbort");
    if (type == KolvaAgent2ProviderType::None)
        return;
    // Only the sign-in state is cleared here; the TURN_ERROR handler then resets the provider on
    // the UI thread.
    _recordState(type, [](ProviderState& state) {
        state.loginStarted = false;
        state.signInUrl.clear();
    });
    _postProviderJson(WM_KOLVA_CONSULTATION_TURN_ERROR, type, {{"type", "consultation:error"}, {"message", message}});
}

KolvaAgent2ProviderType KolvaConsultationView2::_installingType() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_installingProvider;
}

void KolvaConsultationView2::onProgress(KolvaAgent2InstallProgressState state)
{
    // Progress reported while no install is marked is dropped.
    const KolvaAgent2ProviderType type = _installingType();
    if (type == KolvaAgent2ProviderType::None)
        return;
    _postProviderJson(WM_KOLVA_CONSULTATION_POST_JSON, type,
                      {{"type", "consultation:agent-status"}, {"status", "installing"}, {"message", s_installProgressText(state)}});
}

void KolvaConsultationView2::onCompleted(const KolvaAgent2InstallResult&)
{
    // The type is read now and carried in wParam, since _onInstallDone runs later on the UI
    // thread.
    KolvaWindowBase::s_postMessage(handle(), WM_KOLVA_CONSULTATION_INSTALL_DONE, s_typeValue(_installingType()));
}

void KolvaConsultationView2::onFailed(const std::string& message)
{
    const KolvaAgent2ProviderType type = _installingType();
    // The type travels in wParam for _onInstallFailed and as the payload's provider field for the
    // page.
    _postProviderJson(WM_KOLVA_CONSULTATION_INSTALL_FAILED, type,
                      {{"type", "consultation:agent-status"}, {"status", "error"}, {"message", message}}, s_typeValue(type));
}

// ---- state records ----

KolvaConsultationView2::ProviderState& KolvaConsultationView2::_stateOf(KolvaAgent2ProviderType type)
{
    // Any other type, None included, throws, so callers must rule out None before calling
    // _recordState.
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        return m_codexState;
    case KolvaAgent2ProviderType::ClaudeCode:
        return m_claudeCodeState;
    case KolvaAgent2ProviderType::LmStudio:
        return m_lmStudioState;
    default:
        throw std::runtime_error("AIプロバイダが不正です。");
    }
}

KolvaConsultationView2::ProviderState KolvaConsultationView2::providerState(KolvaAgent2ProviderType type) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Returns a copy taken under the lock; the const_cast only reuses _stateOf's lookup.
    return const_cast<KolvaConsultationView2*>(this)->_stateOf(type);
}

void KolvaConsultationView2::_publishSelection()
{
    // Copies the UI thread's selection under m_stateMutex for the provider callbacks, which read
    // it through _sharedProvider and _sharedScope.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_sharedProvider = m_currentProvider;
    m_sharedScope = m_currentScope;
}

std::string KolvaConsultationView2::_sharedProvider() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_sharedProvider;
}

std::string KolvaConsultationView2::_sharedScope() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_sharedScope;
}
