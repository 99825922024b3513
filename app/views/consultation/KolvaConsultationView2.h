// The consultation tab of the side pane: the native half of the consultation page. It keeps
// the user's choice of provider, model, reasoning effort, mode and scope, owns the vault's
// consultation core (rule provider, security filter, AI-memo tree, history store, MCP tool
// provider) and up to three agent providers, sets the providers up and installs their tools,
// sends each turn, streams the reply to the page and keeps the conversation threads.
//
// Page protocol (JSON texts with a "type", except the plain "ready"); the dispatcher's table
// is in KolvaConsultationView2Requests.cpp, the host-to-page messages in
// KolvaConsultationView2Messages.cpp.
//
// Threads. The UI thread runs every window message, page message, media request and entry
// point, and is the only thread that creates or destroys providers, core objects, the
// install factory and the setup worker. Providers, the setup worker and the install worker
// report through the callbacks on their own threads; a callback only records under a lock and
// posts one of the view's private window messages (its payload owned by the message, so a
// post to a window that is gone frees it). Locks, never held together nor across a post:
//   m_stateMutex  the three ProviderState records, m_installingProvider and the copies of
//                 the selected provider and scope that foreign threads read;
//   m_deltaMutex  the pending reply text;
//   s_agentHistoryLock (process-wide) around history store calls.
//
// Reply-text flush, three states: idle -> flush requested (m_deltaFlushPosted, one
// WM_KOLVA_CONSULTATION_FLUSH queued) -> timer armed (the rest of 50 ms since the first
// pending piece arrived; none when the message itself took that long) -> idle (postTurnDelta).
//
// Setup worker: none -> running -> finished-not-swept -> none. A provider is destroyed only
// after the worker has been told to leave it alone and has been joined (_abandonSetup): the
// worker's wait is ended and its tool update cancelled, so the join never waits on a peer.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "views/consultation/KolvaConsultationApprovalBook.h"

#include "agent/core/IKolvaAgent2.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/install/IKolvaAgent2Factory.h"
#include "platform/KolvaGuid.h"
#include "platform/KolvaThreadHandle.h"

#include <nlohmann/json.hpp>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KolvaAgent2HistoryStore;
class KolvaAgent2McpProvider;
class KolvaAgent2McpSecurityFilter;
class KolvaAgent2RuleProvider;
class KolvaAgent2VirtualAgentMemoTree;
class KolvaManualResetEvent;

class KolvaConsultationView2 : public KolvaWebViewBase, public IKolvaAgent2Callback, public IKolvaAgent2InstallCallback {
    Q_OBJECT

public:
    // The last reports of one provider; written by the callbacks under m_stateMutex.
    struct ProviderState {
        bool connected = false; // connected and needs no login; read by ensureAgentReady
        KolvaAgent2AccountInfo account;
        KolvaAgent2RateLimits rateLimits;
        KolvaAgent2ContextUsage contextUsage;
        KolvaAgent2ModelList models;
        bool hasAccount = false;
        bool hasRateLimits = false;
        bool hasContextUsage = false;
        bool hasModels = false;
        bool authRequired = false; // while set, the end of connecting does not connect
        bool loginStarted = false; // a login was asked of the provider and has not ended
        std::string signInUrl;     // the address a waiting sign-in gave; "" when none waits
    };

    // The payload of WM_KOLVA_CONSULTATION_OPEN_NODE; present values lie in 1..UINT32_MAX.
    struct OpenNodeRequest {
        GUID nodeId;
        std::optional<int64_t> line;
        std::optional<int64_t> column;
    };

    // How providers and factories are made; tests give scripted ones.
    using AgentCreator = std::function<std::unique_ptr<IKolvaAgent2>(
        KolvaAgent2ProviderType, IKolvaAgent2Callback*, KolvaAgent2McpProvider*, KolvaAgent2HistoryStore*)>;
    using FactoryCreator = std::function<std::unique_ptr<IKolvaAgent2Factory>(KolvaAgent2ProviderType)>;

    static constexpr int kFlushIntervalMs = 50;
    static constexpr const char* kDefaultHost = "consultation";
    static constexpr const char* kDefaultPageName = "consultation";

    // The side pane's view. host and pageName let tests serve another page on another host.
    static std::unique_ptr<KolvaConsultationView2> createInstance(KolvaApp* app, QWidget* parent,
                                                                  const std::string& host = kDefaultHost,
                                                                  const std::string& pageName = kDefaultPageName);
    // Whether the consultation page is part of this build (a missing page is an empty slot).
    static bool s_pageAvailable();
    ~KolvaConsultationView2() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // ---- Entry points (UI thread) ----
    void detachVault();
    void setConsultationNode(uint32_t nodeIndex);
    void ensureAgentReady();
    void focusPrompt();
    void postUiFont();
    // `snapshot`, when given, is the current thread's log already read by the caller, so
    // that one refresh shows the page a single state of the thread.
    void postHistory(bool restoreActive, const KolvaAgent2HistoryStore::ThreadLog* snapshot = nullptr);
    void postConsultationContext();

    // ---- IKolvaAgent2Callback (any thread) ----
    void onStartConnecting(IKolvaAgent2* provider) override;
    void onPrepareMessage(IKolvaAgent2* provider, const std::string& statusText) override;
    void onEndConnecting(IKolvaAgent2* provider) override;
    void onAccountNotification(IKolvaAgent2* provider, const KolvaAgent2AccountInfo& account) override;
    void onLimitNotification(IKolvaAgent2* provider, const KolvaAgent2RateLimits& limits) override;
    void onContextUsageNotification(IKolvaAgent2* provider, const KolvaAgent2ContextUsage& usage) override;
    void onModelListNotification(IKolvaAgent2* provider, const KolvaAgent2ModelList& models) override;
    void onRequireAuthorization(IKolvaAgent2* provider) override;
    void onSignInWaiting(IKolvaAgent2* provider, const std::string& url) override;
    void onMessageUpdated(IKolvaAgent2* provider) override;
    void onTurnDelta(IKolvaAgent2* provider, const std::string& delta) override;
    void onSystemNotification(IKolvaAgent2* provider, const KolvaAgent2SystemNotification& notification) override;
    void onMcpProgress(IKolvaAgent2* provider, const KolvaAgent2McpProgress& progress) override;
    void onAgentMemoAdded(IKolvaAgent2* provider, const GUID& memoNodeId) override;
    void onAgentTaskAdded(IKolvaAgent2* provider, const GUID& taskNodeId) override;
    void onOpenNodeRequest(IKolvaAgent2* provider, const GUID& nodeId, const std::optional<int64_t>& line,
                           const std::optional<int64_t>& column) override;
    void onAbort(IKolvaAgent2* provider, const std::string& message) override;
    // A held call withdrawn before the user decided: its request leaves the page and the
    // record of what was shown, so a late grant for it widens nothing.
    void onMcpApprovalWithdrawn(IKolvaAgent2* provider, const std::string& approvalId) override;

    // ---- IKolvaAgent2InstallCallback (install worker) ----
    void onProgress(KolvaAgent2InstallProgressState state) override;
    void onCompleted(const KolvaAgent2InstallResult& result) override;
    void onFailed(const std::string& message) override;

    // ---- Posting ----
    // UI thread: posts when the page exists; the post's failure comes back as false.
    bool postJsonIfWebViewReady(const nlohmann::json& message);
    // Any thread: "consultation:agent-status" through WM_KOLVA_CONSULTATION_POST_JSON.
    void postAgentStatus(const std::string& status, const std::string& message,
                         const nlohmann::json& extra = nullptr);
    void postAgentReady(KolvaAgent2ProviderType type);
    void postTurnDelta();
    void postTurnDone(const KolvaAgent2HistoryStore::ThreadLog* snapshot = nullptr);
    void postEmptyState(const std::string& message);

    // ---- State the side pane, the tests and the page handlers read ----
    KolvaAgent2HistoryStore* historyStore() const { return m_historyStore.get(); }
    KolvaAgent2McpSecurityFilter* securityFilter() const { return m_securityFilter.get(); }
    KolvaAgent2McpProvider* mcpProvider() const { return m_mcpProvider.get(); }
    IKolvaAgent2* providerAgent(KolvaAgent2ProviderType type) const;
    bool historyPosted() const { return m_historyPosted; }
    uint32_t consultationNodeIndex() const { return m_consultationNodeIndex; }
    const GUID& currentConversationId() const { return m_currentConversationId; }
    uint64_t setupGeneration() const { return m_setupGeneration; }
    bool setupRunning() const { return static_cast<bool>(m_setupThread); }
    bool installRunning() const { return m_installFactory != nullptr; }
    // A copy under m_stateMutex.
    ProviderState providerState(KolvaAgent2ProviderType type) const;

    // Fonts, set by the side pane before postUiFont (UTF-8).
    std::string m_uiFontFamily;
    std::string m_fixedFontFamily;

    // Selections (UI thread; foreign threads read the copies in m_shared*).
    std::string m_currentProvider = "codex";
    std::string m_currentMode = "free";
    std::string m_currentScope = "current";
    std::string m_codexModelId;
    std::string m_codexReasoningEffort;
    std::string m_lmStudioBaseUrl = "http://127.0.0.1:1234/v1";
    std::string m_lmStudioModelId;
    std::string m_claudeCodeModelId;
    bool m_allowMcpContext = true;

    AgentCreator m_createAgent;
    FactoryCreator m_createFactory;
    // Where the managed tools live (the local application-data folder); tests point it
    // at a folder of their own.
    std::function<std::filesystem::path()> m_localAppDataPath;

protected:
    KolvaConsultationView2(KolvaApp* app, QWidget* parent, const std::string& host, const std::string& pageName);

    bool onWebResourceRequested(QWebEngineUrlRequestJob* job) override;

public:
    // One message of the page: "ready" or a JSON request. Failures answer the page with
    // "consultation:error".
    void onWebMessageReceived(const std::string& text) override;

    // ---- Page requests, UI thread. Exceptions reach onWebMessageReceived.
    void dispatchWebMessage(const nlohmann::json& message);
    void onSend(const nlohmann::json& message);
    void onCancelTurn(const nlohmann::json& message);
    void onOptionsChanged(const nlohmann::json& message);
    void onAgentSelection(const nlohmann::json& message);
    void onAgentRefresh();
    void onAgentLogin();
    // Ends a waiting sign-in: the provider and its login child go, a new provider is set up.
    void onAgentLoginCancel();
    void onOpenNode(const nlohmann::json& message);
    void onNewThread(const nlohmann::json& message);
    void onSelectThread(const nlohmann::json& message);
    void onRenameThread(const nlohmann::json& message);
    void onDeleteThread(const nlohmann::json& message);

    // ---- Permissions and Agent Memory: KolvaConsultationView2Permissions.cpp ----
    // The dispatcher hands rows 13 to 21 here; the page's permission and memory handlers
    // live in that file of their own.
    void onScopePermission(const nlohmann::json& message);
    void onExternalWorkPermission(const nlohmann::json& message);
    void onExternalRevisionPermission(const nlohmann::json& message);
    void onPermissionDecision(const nlohmann::json& message, bool approved);
    void onAgentMemoryListRequest(const nlohmann::json& message);
    void onAgentMemoryDecision(const nlohmann::json& message, bool approved);
    void onAgentMemoryArchived(const nlohmann::json& message);
    // Any thread (a provider's endpoint thread): called by onSystemNotification for every
    // permission notice before it is forwarded, with the notice's provider and detail.
    void onPermissionNoticeForwarded(KolvaAgent2ProviderType type, const nlohmann::json& detail);

    // ---- Selection and core, UI thread ----
    void loadConsultationSettings();
    void saveConsultationSettings();
    std::string selectedModelId(KolvaAgent2ProviderType type) const;
    std::string selectedReasoningEffort(KolvaAgent2ProviderType type) const;
    void selectThreadProvider(const KolvaAgent2HistoryStore::ThreadEntry& entry);
    bool& providerReadyFlag(KolvaAgent2ProviderType type);
    void ensureAgentCore();
    void resetProvider(KolvaAgent2ProviderType type);
    std::unique_ptr<IKolvaAgent2Factory> createAgentFactory();
    void applyAgentMemoryProvider(KolvaAgent2ProviderType type);
    void startAgentInstall();

    // ---- Threads, UI thread ----
    void restoreActiveConversation();
    void ensureConversationId();
    void startNewConversation();
    void updateThreadAfterTurn();

private:
    // What the setup worker and the UI thread share: the worker touches nothing else of the
    // view. Once abandoned, the worker no longer calls the provider.
    struct SetupJob;

    void _startAgentSetup(uint64_t generation);
    // Posts again what a provider waiting on a login last told the page: the sign-in
    // address while one waits, "connecting" while the login starts, else "login-required".
    void _postLoginState(KolvaAgent2ProviderType type, const ProviderState& state);
    // Ends the setup worker's use of providers: no further setup call, its wait ended, its
    // tool update cancelled; then joins it. Never waits on a peer.
    void _abandonSetup();
    void _sweepSetupThread();
    // The owner field of a provider type; "AIプロバイダが不正です。" for another type.
    std::unique_ptr<IKolvaAgent2>& _agentSlot(KolvaAgent2ProviderType type);
    ProviderState& _stateOf(KolvaAgent2ProviderType type);
    // The type of a reporting provider, None when it is none of the three (callback threads).
    KolvaAgent2ProviderType _typeOfProvider(const IKolvaAgent2* provider) const;
    // The same, with a debug line naming the callback when the view does not hold the provider.
    KolvaAgent2ProviderType _reportingType(const IKolvaAgent2* provider, const char* callback) const;
    // Changes a provider's record under m_stateMutex (any thread).
    void _recordState(KolvaAgent2ProviderType type, const std::function<void(ProviderState&)>& record);
    // Posts the payload with the provider's name as its "provider" to the own window (any thread).
    void _postProviderJson(uint32_t message, KolvaAgent2ProviderType type, nlohmann::json payload,
                           uintptr_t wParam = 0);
    // The provider being installed, read under m_stateMutex (install worker).
    KolvaAgent2ProviderType _installingType() const;
    // Keeps the model (and Codex's effort) chosen for the current provider, saves the
    // settings and starts a new conversation when agent, model or effort changed. True when
    // the provider itself changed.
    bool _keepModelChoice(const std::string& model, const std::string& effort, KolvaAgent2ProviderType oldType,
                          const std::string& oldModel, const std::string& oldEffort);
    // Copies m_currentProvider and m_currentScope for the foreign threads.
    void _publishSelection();
    std::string _sharedProvider() const;
    std::string _sharedScope() const;
    void _dropCore();
    void _dropInstall();

    // Window message cases.
    void _onPostJson(KolvaMessageParam& lParam);
    void _onAgentConnected(uintptr_t wParam);
    void _onRefresh();
    // The flush message arrived: posts the pending text now or when its 50 ms are up.
    void _armDeltaFlush();
    void _onTurnError(KolvaMessageParam& lParam);
    void _onInstallDone(uintptr_t wParam);
    void _onInstallFailed(uintptr_t wParam, KolvaMessageParam& lParam);
    void _onOpenNode(KolvaMessageParam& lParam);

    // Posts to the page (UI thread); throws when the post fails. False without a page.
    bool _postToPage(const nlohmann::json& message);
    // Posts a heap payload to the own window (any thread).
    void _postToWindow(uint32_t message, uintptr_t wParam, std::unique_ptr<nlohmann::json> payload);
    void _onReady();
    void _postError(const std::string& message);

    // Consultation core, created together by ensureAgentCore and dropped together.
    std::unique_ptr<KolvaAgent2RuleProvider> m_ruleProvider;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> m_securityFilter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> m_memoTree;
    std::unique_ptr<KolvaAgent2HistoryStore> m_historyStore;
    std::unique_ptr<KolvaAgent2McpProvider> m_mcpProvider;
    // Providers; each one's reports go to the record of the same type.
    std::unique_ptr<IKolvaAgent2> m_codexAgent;
    std::unique_ptr<IKolvaAgent2> m_claudeCodeAgent;
    std::unique_ptr<IKolvaAgent2> m_lmStudioAgent;
    // The providers' addresses as the callbacks compare them on foreign threads: set after
    // a provider is stored, cleared before it is destroyed (index = provider type).
    std::atomic<const IKolvaAgent2*> m_agentIdentity[4] = {};
    std::unique_ptr<IKolvaAgent2Factory> m_installFactory;
    KolvaAgent2ProviderType m_installingProvider = KolvaAgent2ProviderType::None; // m_stateMutex
    KolvaThreadHandle m_setupThread;
    std::shared_ptr<SetupJob> m_setupJob;
    // The last setup of each provider (by type): its ready event lives as long as the
    // provider that was handed it.
    std::shared_ptr<SetupJob> m_providerSetupJobs[4];
    bool m_codexUpdateChecked = false;
    bool m_claudeCodeUpdateChecked = false;
    uint64_t m_setupGeneration = 0;
    GUID m_currentConversationId;
    ProviderState m_codexState;
    ProviderState m_claudeCodeState;
    ProviderState m_lmStudioState;
    mutable std::mutex m_stateMutex;
    std::string m_sharedProvider = "codex"; // m_stateMutex
    std::string m_sharedScope = "current";  // m_stateMutex
    std::mutex m_deltaMutex;
    std::string m_pendingDelta;                                                      // m_deltaMutex
    KolvaAgent2ProviderType m_pendingDeltaProvider = KolvaAgent2ProviderType::None; // m_deltaMutex
    bool m_deltaFlushPosted = false;                                                 // m_deltaMutex
    std::chrono::steady_clock::time_point m_firstPendingDeltaAt;                     // m_deltaMutex
    QTimer m_flushTimer;
    bool m_historyPosted = false;
    // The turn ending the page was last told: its conversation and the log's length then.
    // Every history refresh looks at the log's end, and one can follow the refresh that
    // told the ending (the provider logged the prompt and the reply before the UI thread
    // handled the first refresh); told again, the ending would add the reply twice.
    GUID m_toldTurnEndConversation;
    size_t m_toldTurnEndLength = 0;
    uint32_t m_consultationNodeIndex = ~0u;
    // The held tool calls shown to the page; a grant naming one must match it.
    KolvaConsultationApprovalBook m_approvalBook;
};
