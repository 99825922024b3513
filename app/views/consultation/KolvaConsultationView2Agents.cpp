// The consultation view's choice of provider and its settings, the per-vault consultation
// core, the providers' life (reset, factories, setup worker, managed install) and the entry
// points the panes call.
#include "views/consultation/KolvaConsultationView2.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDialogs.h"
#include "views/consultation/KolvaConsultationViewText.h"

#include "agent/KolvaConsultationSettings.h"
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "core/KolvaCoreHelpers.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaManualResetEvent.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWebEngineView>

#include <atomic>
#include <stdexcept>

using namespace KolvaConsultationText;

// Shared by the UI thread and one setup worker. The worker calls the provider only under
// mutex and only while abandoned is false, so once the UI thread has set abandoned (under
// the same mutex) the provider may go.
struct KolvaConsultationView2::SetupJob {
    std::mutex mutex;
    bool abandoned = false;
    IKolvaAgent2* agent = nullptr;
    KolvaManualResetEvent done;
    // The factory of the tool update, while the worker runs it; cancel() ends its script.
    std::shared_ptr<IKolvaAgent2Factory> updateFactory;
    // Set by the worker just before its last message: all that is left for it is to return,
    // so the UI thread may join it at once. Its thread handle counts as finished only after
    // the thread has ended, which on a busy machine may come after that last message was
    // handled; without this the worker would count as running until some later message.
    std::atomic<bool> finished{false};
};

namespace {

constexpr const char* kAgentSetupFailedText = "相談AIを準備できませんでした。";

constexpr const char* kLmStudioNotManaged = "LM StudioはSorvandel管理インストールの対象ではありません。";

// The sign-in page goes to the user's own browser; the provider passes https: only. The
// provider asks on its worker thread, and the desktop services belong to the UI thread: the
// opening is posted there. The page shows the address whatever the browser does.
bool s_openLoginUrl(const std::string& url)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return false;
    return QMetaObject::invokeMethod(
        application,
        [url] {
            if (!s_dialogs().openExternalUrl(url))
                s_debugOutput("\n[ConsultationView2] the sign-in page did not open in a browser\n");
        },
        Qt::QueuedConnection);
}

std::filesystem::path s_toolsRoot(const std::filesystem::path& localAppData, KolvaAgent2ProviderType type)
{
    return localAppData / "Sorvandel" / "tools" / (type == KolvaAgent2ProviderType::ClaudeCode ? "claude" : "codex-cli");
}

} // namespace

// ---- settings ----

void KolvaConsultationView2::loadConsultationSettings()
{
    // A provider id this program does not know (an older file, a hand edit) must not keep
    // the side pane from being built: it reads as Codex and the next save rewrites it.
    std::string badProvider;
    const KolvaConsultationSettings settings =
        s_loadConsultationSettingsKeepingValues(m_app->settings(), &badProvider);
    if (!badProvider.empty())
        s_debugOutput("\n[ConsultationView2] stored provider \"" + badProvider + "\" is not known; using codex\n");
    m_currentProvider = s_normalizeProviderId(settings.provider);
    m_currentMode = KolvaConsultationText::s_normalizeConsultationMode(settings.mode);
    m_currentScope = KolvaConsultationText::s_normalizeConsultationScope(settings.scope);
    m_codexModelId = settings.codexModelId;
    m_codexReasoningEffort = settings.codexReasoningEffort;
    m_lmStudioBaseUrl = settings.lmStudioBaseUrl.empty() ? std::string(KOLVA_LMSTUDIO_DEFAULT_BASE_URL)
                                                         : settings.lmStudioBaseUrl;
    m_lmStudioModelId = settings.lmStudioModelId;
    m_claudeCodeModelId = settings.claudeCodeModelId;
    _publishSelection();
}

void KolvaConsultationView2::saveConsultationSettings()
{
    _publishSelection();
    KolvaConsultationSettings settings;
    settings.provider = m_currentProvider;
    settings.mode = m_currentMode;
    settings.scope = m_currentScope;
    settings.codexModelId = m_codexModelId;
    settings.codexReasoningEffort = m_codexReasoningEffort;
    settings.lmStudioBaseUrl = m_lmStudioBaseUrl;
    settings.lmStudioModelId = m_lmStudioModelId;
    settings.claudeCodeModelId = m_claudeCodeModelId;
    m_app->saveConsultationSettings(settings);
}

std::string KolvaConsultationView2::selectedModelId(KolvaAgent2ProviderType type) const
{
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        return m_codexModelId;
    case KolvaAgent2ProviderType::ClaudeCode:
        return m_claudeCodeModelId;
    case KolvaAgent2ProviderType::LmStudio:
        return m_lmStudioModelId;
    default:
        return "";
    }
}

std::string KolvaConsultationView2::selectedReasoningEffort(KolvaAgent2ProviderType type) const
{
    return type == KolvaAgent2ProviderType::Codex ? m_codexReasoningEffort : std::string();
}

void KolvaConsultationView2::selectThreadProvider(const KolvaAgent2HistoryStore::ThreadEntry& entry)
{
    const auto type = static_cast<KolvaAgent2ProviderType>(entry.provider);
    const std::string id = s_providerTypeToId(type);
    if (id.empty())
        return;
    m_currentProvider = id;
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        m_codexModelId = entry.model;
        m_codexReasoningEffort = entry.reasoningEffort;
        break;
    case KolvaAgent2ProviderType::ClaudeCode:
        m_claudeCodeModelId = entry.model;
        break;
    default:
        m_lmStudioModelId = entry.model;
        break;
    }
    _publishSelection();
}

std::unique_ptr<IKolvaAgent2>& KolvaConsultationView2::_agentSlot(KolvaAgent2ProviderType type)
{
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        return m_codexAgent;
    case KolvaAgent2ProviderType::ClaudeCode:
        return m_claudeCodeAgent;
    case KolvaAgent2ProviderType::LmStudio:
        return m_lmStudioAgent;
    default:
        throw std::runtime_error("AIプロバイダが不正です。");
    }
}

IKolvaAgent2* KolvaConsultationView2::providerAgent(KolvaAgent2ProviderType type) const
{
    return const_cast<KolvaConsultationView2*>(this)->_agentSlot(type).get();
}

bool& KolvaConsultationView2::providerReadyFlag(KolvaAgent2ProviderType type)
{
    return _stateOf(type).connected;
}

// ---- core ----

void KolvaConsultationView2::ensureAgentCore()
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    if (m_ruleProvider && m_memoTree && m_historyStore && m_securityFilter && m_mcpProvider)
        return;
    _abandonSetup();
    for (KolvaAgent2ProviderType type :
         {KolvaAgent2ProviderType::Codex, KolvaAgent2ProviderType::ClaudeCode, KolvaAgent2ProviderType::LmStudio})
        resetProvider(type);
    _dropCore();
    m_historyPosted = false;
    m_codexUpdateChecked = false;
    m_claudeCodeUpdateChecked = false;

    m_ruleProvider = std::make_unique<KolvaAgent2RuleProvider>();
    // The tree enrols itself with the session's outline observers and leaves on destruction.
    m_memoTree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(session);
    KolvaAgent2HistoryStore::open(m_historyStore, session->vaultFolder());
    restoreActiveConversation();
    m_securityFilter =
        std::make_unique<KolvaAgent2McpSecurityFilter>(session->outlineState(), KolvaAgent2McpScope::CurrentNode);
    m_securityFilter->setScope(s_consultationScopeToFlags(m_currentScope, m_allowMcpContext));
    m_mcpProvider = std::make_unique<KolvaAgent2McpProvider>(session, m_ruleProvider.get(), m_securityFilter.get(),
                                                             m_historyStore.get(), m_memoTree.get());
    if (m_consultationNodeIndex != kNoNodeIndex)
        m_mcpProvider->setCurrentNode(m_consultationNodeIndex);
}

void KolvaConsultationView2::resetProvider(KolvaAgent2ProviderType type)
{
    if (type == KolvaAgent2ProviderType::None)
        return;
    _sweepSetupThread();
    std::unique_ptr<IKolvaAgent2>& slot = _agentSlot(type);
    if (slot) {
        // The setup worker may still hold this provider: it lets go before it goes.
        if (m_setupJob && m_setupJob->agent == slot.get())
            _abandonSetup();
        // The identity goes first, so reports still arriving while the provider stops find
        // no provider and change nothing.
        m_agentIdentity[static_cast<size_t>(type)].store(nullptr);
        std::unique_ptr<IKolvaAgent2> agent = std::move(slot);
        agent.reset();
    }
    m_providerSetupJobs[static_cast<size_t>(type)].reset();
    // A new provider numbers its held calls from "1" again: the old notices must not
    // vouch for its calls.
    m_approvalBook.forgetProvider(s_providerTypeToJsonString(type));
    std::lock_guard<std::mutex> lock(m_stateMutex);
    _stateOf(type) = ProviderState();
}

std::unique_ptr<IKolvaAgent2Factory> KolvaConsultationView2::createAgentFactory()
{
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    if (m_createFactory)
        return m_createFactory(type);
    switch (type) {
    case KolvaAgent2ProviderType::ClaudeCode:
        return createClaudeCodeAgent2Factory(s_toolsRoot(m_localAppDataPath(), type));
    case KolvaAgent2ProviderType::LmStudio:
        return createLmStudioAgent2Factory(m_lmStudioBaseUrl.empty() ? std::string(KOLVA_LMSTUDIO_DEFAULT_BASE_URL)
                                                                     : m_lmStudioBaseUrl);
    default:
        return createCodexAgent2Factory(s_toolsRoot(m_localAppDataPath(), type), s_codexManagedCliSource(),
                                        &s_openLoginUrl);
    }
}

void KolvaConsultationView2::applyAgentMemoryProvider(KolvaAgent2ProviderType type)
{
    if (!m_ruleProvider || !m_mcpProvider)
        return;
    const std::string id = s_providerTypeToMemoryProviderId(type);
    if (id != "codex" && id != "claude-code" && id != "lm-studio")
        throw std::runtime_error("Agent Memory providerが不正です。");
    m_mcpProvider->setProviderName(id);
    KolvaWorkspaceSession* session = m_app->session();
    m_ruleProvider->setExtraRuleText(session ? session->buildAgentMemoryPrompt(id).markdown : std::string());
}

// ---- entry points ----

void KolvaConsultationView2::ensureAgentReady()
{
    try {
        _sweepSetupThread();
        ensureAgentCore();
        const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
        // A provider is set up once. One that is connected is ready; one waiting on a
        // login keeps its login and the page is told again where it stands.
        if (providerAgent(type)) {
            const ProviderState state = providerState(type);
            if (state.connected) {
                postAgentReady(type);
                return;
            }
            if (state.authRequired || state.loginStarted || !state.signInUrl.empty()) {
                _postLoginState(type, state);
                return;
            }
        }
        if (m_setupThread || m_installFactory)
            return;
        ++m_setupGeneration;
        _startAgentSetup(m_setupGeneration);
    } catch (const std::exception& e) {
        postAgentStatus("error", s_withoutForeignText(kAgentSetupFailedText, e));
    }
}

void KolvaConsultationView2::setConsultationNode(uint32_t nodeIndex)
{
    m_consultationNodeIndex = nodeIndex;
    if (nodeIndex != kNoNodeIndex) {
        try {
            ensureAgentCore();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("\n[ConsultationView2] Agent2 core initialize error\n") + e.what() + "\n");
            postAgentStatus("error", s_withoutForeignText(kAgentSetupFailedText, e));
        }
    }
    if (m_mcpProvider) {
        const KolvaAgent2McpFilterState filter = m_securityFilter->snapshot();
        if (filter.revisionScopeActive) {
            bool keep = false;
            KolvaWorkspaceSession* session = m_app->session();
            const KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
            try {
                if (outline && nodeIndex != kNoNodeIndex && nodeIndex < outline->nodeCount() &&
                    outline->isAlive(nodeIndex)) {
                    const uint32_t revision = s_findAncestorOrSelfOfKind(outline, nodeIndex, KolvaNodeKind::Revision);
                    keep = revision != kNoNodeIndex && outline->isAlive(revision) &&
                           outline->getNode(revision).m_data.m_nodeId == filter.revisionScopeId;
                }
            } catch (const std::exception& e) {
                s_debugOutput(std::string("\n[ConsultationView2] revision of the consulted node: ") + e.what() + "\n");
            }
            if (!keep)
                m_securityFilter->setRevisionScope(false, GUID_NULL, 0);
        }
        m_mcpProvider->setCurrentNode(nodeIndex);
    }
    postConsultationContext();
}

void KolvaConsultationView2::focusPrompt()
{
    if (!webView())
        return;
    webView()->setFocus(Qt::OtherFocusReason);
    postJsonIfWebViewReady({{"type", "consultation:focus-prompt"}});
}

// ---- setup worker ----

void KolvaConsultationView2::_sweepSetupThread()
{
    // A worker that has posted its last message only returns: joining it does not wait.
    if (m_setupThread && (m_setupThread.isFinished() || (m_setupJob && m_setupJob->finished.load()))) {
        m_setupThread.join();
        m_setupJob.reset();
    }
}

void KolvaConsultationView2::_abandonSetup()
{
    if (!m_setupThread)
        return;
    if (std::shared_ptr<SetupJob> job = m_setupJob) {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->abandoned = true;
        job->done.set();
        if (job->updateFactory)
            job->updateFactory->cancel();
    }
    m_setupThread.join();
    m_setupJob.reset();
}

void KolvaConsultationView2::_startAgentSetup(uint64_t generation)
{
    _sweepSetupThread();
    if (m_setupThread) {
        postAgentStatus("connecting", "相談AIの準備処理は既に実行中です。");
        return;
    }
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    const std::string providerText = s_providerTypeToJsonString(type);
    applyAgentMemoryProvider(type);
    std::unique_ptr<IKolvaAgent2Factory> factory = createAgentFactory();
    if (factory->canInstallManagedAgent() && factory->needsInstall()) {
        // The install guide names the folder the install writes to.
        postAgentStatus("error", "相談AIの実行ファイルが見つかりません。",
                        {{"provider", providerText},
                         {"canInstallManagedAgent", true},
                         {"managedInstallRoot", s_toolsRoot(m_localAppDataPath(), type).string()}});
        return;
    }
    std::unique_ptr<IKolvaAgent2>& slot = _agentSlot(type);
    // Any other provider that is not connected (its negotiation failed or ended without a
    // connection) is replaced: a provider is never set up twice.
    if (slot)
        resetProvider(type);
    bool updateFirst = false;
    {
        if (type == KolvaAgent2ProviderType::Codex) {
            updateFirst = !m_codexUpdateChecked;
            m_codexUpdateChecked = true;
        } else if (type == KolvaAgent2ProviderType::ClaudeCode) {
            updateFirst = !m_claudeCodeUpdateChecked;
            m_claudeCodeUpdateChecked = true;
        }
        // A provider this build does not have raises from createAgent: the page shows the
        // error and the other providers stay usable.
        slot = m_createAgent ? m_createAgent(type, this, m_mcpProvider.get(), m_historyStore.get())
                             : factory->createAgent(this, m_mcpProvider.get(), m_historyStore.get());
        if (!slot)
            throw std::runtime_error("相談AI準備待ちワーカーを開始できませんでした。");
        m_agentIdentity[static_cast<size_t>(type)].store(slot.get());
        slot->applyRules(m_ruleProvider.get());
    }
    auto job = std::make_shared<SetupJob>();
    job->agent = slot.get();
    // The update runs the pinned install of the program's own lock file (integrity-checked);
    // its factory is made here so that the UI thread can cancel it.
    std::shared_ptr<IKolvaAgent2Factory> updateFactory;
    if (updateFirst)
        updateFactory = m_createFactory ? std::shared_ptr<IKolvaAgent2Factory>(m_createFactory(type))
                                        : std::shared_ptr<IKolvaAgent2Factory>(createAgentFactory());
    const std::filesystem::path localAppData = m_localAppDataPath();
    const KolvaWindowHandle window = handle();
    // Cleared before the worker starts: a quick negotiation may report the connection
    // before this thread gets here again, and clearing afterwards would undo it.
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        _stateOf(type).connected = false;
    }
    m_setupThread = KolvaApp::startThread([job, generation, window, type, providerText, updateFactory,
                                           localAppData]() mutable {
        const auto post = [window](uint32_t message, uintptr_t wParam, std::unique_ptr<nlohmann::json> payload) {
            KolvaWindowBase::s_postMessage(window, message, wParam, KolvaMessageParam::fromPayload(std::move(payload)));
        };
        const auto progress = [&](const std::string& text) {
            post(WM_KOLVA_CONSULTATION_POST_JSON, 0,
                 std::make_unique<nlohmann::json>(nlohmann::json{{"type", "consultation:agent-status"},
                                                                 {"provider", providerText},
                                                                 {"status", "connecting"},
                                                                 {"message", text}}));
        };
        try {
            if (updateFactory) {
                {
                    std::lock_guard<std::mutex> lock(job->mutex);
                    if (!job->abandoned)
                        job->updateFactory = updateFactory;
                }
                try {
                    if (!job->done.isSet())
                        updateFactory->updateBinaryToLocalAppDataPath(localAppData, progress);
                } catch (const std::exception& e) {
                    progress((type == KolvaAgent2ProviderType::ClaudeCode
                                  ? std::string("Claude Codeの更新に失敗しました。既存のClaude Codeで確認を続行します: ")
                                  : std::string("Codex CLIの更新に失敗しました。既存のCodexで起動します: ")) +
                             s_withoutForeignText("更新できませんでした。", e));
                }
                std::lock_guard<std::mutex> lock(job->mutex);
                job->updateFactory.reset();
            }
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                if (!job->abandoned)
                    job->agent->setup(&job->done);
            }
        } catch (const std::exception& e) {
            post(WM_KOLVA_CONSULTATION_TURN_ERROR, 0,
                 std::make_unique<nlohmann::json>(nlohmann::json{{"type", "consultation:agent-status"},
                                                                 {"provider", providerText},
                                                                 {"status", "error"},
                                                                 {"message", s_withoutForeignText(kAgentSetupFailedText, e)}}));
            job->done.set();
        } catch (...) {
            post(WM_KOLVA_CONSULTATION_TURN_ERROR, 0,
                 std::make_unique<nlohmann::json>(nlohmann::json{{"type", "consultation:agent-status"},
                                                                 {"provider", providerText},
                                                                 {"status", "error"},
                                                                 {"message", "相談AIの準備処理を開始できませんでした。"}}));
            job->done.set();
        }
        job->done.wait();
        // The update factory goes here, not with the thread's function after the last message.
        updateFactory.reset();
        job->finished.store(true);
        post(WM_KOLVA_CONSULTATION_POST_JSON, static_cast<uintptr_t>(generation), nullptr);
    });
    if (!m_setupThread)
        throw std::runtime_error("相談AI準備待ちワーカーを開始できませんでした。");
    m_providerSetupJobs[static_cast<size_t>(type)] = job;
    m_setupJob = std::move(job);
}

void KolvaConsultationView2::_postLoginState(KolvaAgent2ProviderType type, const ProviderState& state)
{
    const std::string providerText = s_providerTypeToJsonString(type);
    if (!state.signInUrl.empty()) {
        postAgentStatus("connecting", kSignInWaitingText, {{"provider", providerText}, {"signInUrl", state.signInUrl}});
        return;
    }
    if (state.loginStarted) {
        postAgentStatus("connecting", "相談AIログインを開始しています...", {{"provider", providerText}});
        return;
    }
    postAgentStatus("login-required", "認証しなおしてください。", {{"provider", providerText}});
}

void KolvaConsultationView2::startAgentInstall()
{
    _sweepSetupThread();
    if (m_installFactory) {
        postAgentStatus("installing", "相談AIインストール処理は既に実行中です。");
        return;
    }
    const KolvaAgent2ProviderType type = s_providerTypeFromId(m_currentProvider);
    const std::string providerText = s_providerTypeToJsonString(type);
    std::unique_ptr<IKolvaAgent2Factory> factory = createAgentFactory();
    if (!factory->canInstallManagedAgent()) {
        postAgentStatus("error", kLmStudioNotManaged, {{"provider", providerText}});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_installingProvider = type;
    }
    m_installFactory = std::move(factory);
    postAgentStatus("installing", "相談AIをインストールしています...", {{"provider", providerText}});
    try {
        m_installFactory->installBinaryToLocalAppDataPathAsync(m_localAppDataPath(), this);
    } catch (const std::exception& e) {
        _dropInstall();
        postAgentStatus("error", s_withoutForeignText("相談AIをインストールできませんでした。", e), {{"provider", providerText}});
    }
}
