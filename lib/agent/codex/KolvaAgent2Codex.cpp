// The Codex agent provider: worker and command queue, rule files, negotiation, login,
// turns and the generated images of the two Codex-only tools.
#include "agent/codex/KolvaAgent2Codex.h"

#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/codex/KolvaAgent2CodexReaders.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <system_error>
#include <thread>

using nlohmann::json;

namespace {

constexpr const char* kSetupMissingText = "Codex Agent2のsetupが完了していません。";
constexpr const char* kSetupTwiceText = "Codex Agent2のsetupは既に実行されています。";
constexpr const char* kOpenBrowserFailedText = "ChatGPTログインURLをブラウザで開けませんでした。";
constexpr const char* kLoginNotCompletedText = "ChatGPTログインが完了しませんでした。";
constexpr const char* kThreadIdMissingText = "Codex thread idが未設定です。";
// A turn ends as idle once the activity tick has not moved for 600000 ms (10 minutes).
constexpr uint64_t kIdleLimitMs = 600000;
// Neither the turn loop nor the login wait ever blocks longer than this, so cancel, stop and time
// limits are noticed within half a second.
constexpr uint64_t kTurnWaitSliceMs = 500;
constexpr uint64_t kLoginLimitMs = 600000;
constexpr uint64_t kAccountAfterLoginLimitMs = 15000;
// Rate limits read less than 30 s ago are re-sent from the cache instead of asking the app-server
// again.
constexpr uint64_t kRateLimitCacheMs = 30000;

// --- Generated-image helpers ------------------------------------------------------------

json s_makeImageToolError(const char* errorCode, const std::string& message)
{
    // Gives image tools the error shape they return to the agent: status "error" with a
    // machine-readable code and a readable message.
    return json{{"status", "error"}, {"errorCode", errorCode}, {"message", message}};
}

std::string s_readJsonString(const json& object, const char* key)
{
    // Returns an empty string when the value is not an object or the key is missing or not a
    // string, so callers test only for emptiness.
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Lowers ASCII letters and turns '/' into '\\' before taking the last path part. For example,
// "dir/_IMAGE_ID_.PNG" becomes "_image_id_.png" and is treated as a guessed placeholder name.
bool s_isPlaceholderImageName(const std::string& path)
{
    std::string lowered = path;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '/')
            c = '\\';
    }
    const size_t slash = lowered.rfind('\\');
    const std::string name = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
    return name == "_image_id_.png" || name == "_image_id_";
}

// The extension check ignores case: "a.PNG" and "a.png" both pass, while "a.png.txt" does not.
bool s_hasPngExtension(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".png";
}

// An absent or null limit means no limit. Unsigned is tested first because nlohmann stores
// non-negative integers as unsigned. -1, 2.5 or "3" throw invalid_argument, and values above
// 4294967295 throw too.
std::optional<uint32_t> s_readOptionalLimit(const json& arguments)
{
    const auto it = arguments.find("limit");
    if (it == arguments.end() || it->is_null())
        return std::nullopt;
    uint64_t value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        value = static_cast<uint64_t>(it->get<int64_t>());
    } else {
        throw std::invalid_argument("limitは0以上の整数で指定してください。");
    }
    if (value > 4294967295ULL)
        throw std::invalid_argument("limitが大きすぎます。");
    return static_cast<uint32_t>(value);
}

std::string s_formatTwoDigits(size_t n)
{
    // Pads only to two digits: 1 gives "01", 12 gives "12" and 100 stays "100".
    std::string text = std::to_string(n);
    return text.size() < 2 ? "0" + text : text;
}

// "imageGeneration" items of one Codex thread are saved in a folder of that thread only.
bool s_isPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    std::error_code error;
    // canonical needs the folder to exist, so a missing thread folder rejects every path.
    // weakly_canonical resolves links in the part of the path that exists, so a link cannot lead
    // outside.
    const std::filesystem::path realFolder = std::filesystem::canonical(folder, error);
    if (error)
        return false;
    const std::filesystem::path realPath = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    const std::filesystem::path relative = realPath.lexically_relative(realFolder);
    // For a folder /h/g/t1, the path /h/g/t1/a.png gives "a.png" and passes. /h/g/t2/a.png gives
    // "../t2/a.png" and fails, and the folder itself gives "." and fails.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// A plain PNG file: not a link, not a folder named like one.
bool s_isPlainPngFile(const std::filesystem::path& path)
{
    struct stat info {};
    // lstat does not follow links, so a link named x.png fails S_ISREG even when its target is a
    // PNG file.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && s_hasPngExtension(path);
}

int64_t s_lastWriteTime(const std::filesystem::path& path)
{
    struct stat info {};
    // A file whose status cannot be read gets INT64_MIN, which puts it last when files are sorted
    // newest first.
    if (::lstat(path.c_str(), &info) != 0)
        return INT64_MIN;
    // 100-ns ticks since 1601, as the file times of the store.
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 10000000LL + info.st_mtim.tv_nsec / 100 + kEpochDifference;
}

// Only https: addresses reach the browser: the app-server is a child the user did not
// write, and a file: or other scheme must not be opened on its word.
bool s_isHttpsUrl(const std::string& url)
{
    if (url.size() < 8)
        return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme == "https://";
}

KolvaAgent2TurnResult s_makeTurnResult(const char* errorCode, const char* text)
{
    // Builds a failed result: succeeded false, the user-visible text and the error code that
    // runTurnCommand checks.
    return {false, text, errorCode};
}

KolvaAgent2TurnResult s_makeAuthRequiredTurnResult()
{
    return s_makeTurnResult("codex_auth_required", "認証しなおしてください。");
}

KolvaAgent2TurnResult s_makeTurnNotCompletedResult()
{
    return s_makeTurnResult("codex_turn_not_completed", "セッションを再開できません。");
}

KolvaAgent2SystemNotification s_makeContextCompactionNotification(bool active)
{
    // active true is sent when compaction starts and false when it ends, each with its own
    // message.
    KolvaAgent2SystemNotification notification;
    notification.kind = KolvaAgent2SystemNotificationKind::ContextCompaction;
    notification.message = active ? "相談AIがコンテキストを自動圧縮しています。応答の再開までしばらくお待ちください。"
                                  : "相談AIのコンテキスト圧縮が完了しました。応答を再開します。";
    notification.active = active;
    return notification;
}

json s_makeThreadResumeParams(const std::string& threadId)
{
    // Extended history is not persisted on resume, matching the settings used when the thread was
    // started.
    return json{{"threadId", threadId}, {"modelProvider", kCodexModelProviderName}, {"persistExtendedHistory", false}};
}

json s_makeTurnModelParams(const KolvaAgent2TurnOptions& options)
{
    // An empty modelId or reasoningEffort leaves its key out, so the app-server uses its own
    // default for it.
    json params = json::object();
    if (!options.modelId.empty())
        params["model"] = options.modelId;
    if (!options.reasoningEffort.empty())
        params["effort"] = options.reasoningEffort;
    return params;
}

} // namespace

// --- Construction, setup and shutdown -------------------------------------------------------

std::filesystem::path KolvaAgent2Codex::getToolsRootFolder()
{
    return s_getCodexToolsRootFolder();
}

KolvaAgent2Codex::KolvaAgent2Codex(const std::filesystem::path& toolsRoot, IKolvaAgent2Callback* callback,
                                   KolvaAgent2McpProvider* mcpProvider, KolvaAgent2HistoryStore* historyStore)
    : KolvaAgent2ProviderBase(callback, mcpProvider, historyStore),
      m_toolsRoot(toolsRoot),
      m_appServer(std::make_unique<KolvaAgent2CodexAppServer>(m_commandWorker.stopEvent(), m_cancelEvent, [this] { _stampActivity(); }))
{
    // History text shows these two folders as %codex_home% and %agent_workspace% instead of their
    // real paths.
    m_historyStore->addDisplayMask(s_getCodexHomeFolder(m_toolsRoot).string(), "%codex_home%");
    m_historyStore->addDisplayMask(s_getConsultationWorkspaceFolder(m_toolsRoot).string(), "%agent_workspace%");
    // Only the back-end's generated images may become memos or be deleted after saving,
    // never another PNG of its home.
    m_mcpProvider->setGeneratedImageRoot(s_getCodexHomeFolder(m_toolsRoot) / "generated_images");
    m_mcpService = std::make_unique<KolvaAgent2McpJsonRpcService>(*this, KolvaAgent2ProviderType::Codex);
    m_mcpService->setTrace(&s_logCodexJson);
    KolvaAgent2McpJsonRpcService::CodexImageTools tools;
    // The image tool callbacks capture this provider; shutdown stops and drops the MCP server that
    // calls them, and the destructor runs shutdown before the members go away.
    tools.salvage = [this](const json& arguments) {
        json result;
        salvageGeneratedImages(result, arguments);
        return result;
    };
    tools.prepareImageMemo = [this](const json& arguments) {
        KolvaAgent2McpJsonRpcService::CodexImageTools::Prepared prepared;
        resolvePutImageMemoArguments(prepared.errorResult, arguments, &prepared.arguments, &prepared.imagePath);
        return prepared;
    };
    // The result of the memo decides the file's fate: deleted at once when consumed, otherwise
    // kept for deletion at shutdown.
    tools.settleImageMemo = [this](const std::string& imagePath, bool consumed) { settleImageMemo(imagePath, consumed); };
    m_mcpService->setCodexImageTools(std::move(tools));
}

KolvaAgent2Codex::~KolvaAgent2Codex()
{
    // Blocks until shutdown has finished, so no worker, pump or MCP server thread still uses this
    // object once it is destroyed.
    KolvaManualResetEvent done;
    shutdown(&done);
    done.wait();
}

void KolvaAgent2Codex::setUrlOpener(UrlOpener opener)
{
    m_urlOpener = std::move(opener);
}

void KolvaAgent2Codex::setRequestTimeout(std::chrono::milliseconds timeout)
{
    m_appServer->setRequestTimeout(timeout);
}

void KolvaAgent2Codex::setSteadyClock(std::function<uint64_t()> clock)
{
    m_clock = std::move(clock);
}

uint64_t KolvaAgent2Codex::_now() const
{
    // A clock set through setSteadyClock replaces s_tickCount64 for all the limits and caches
    // here.
    return m_clock ? m_clock() : s_tickCount64();
}

void KolvaAgent2Codex::_stampActivity()
{
    // Outside a turn the tick is left alone, so a message between turns does not count as turn
    // activity.
    if (m_turnRunning.load())
        m_lastActivityTick.store(_now());
}

void KolvaAgent2Codex::setup(KolvaManualResetEvent* readyEvent)
{
    // One worker per provider: a second one would restart the app-server under a running
    // login. Once stopped the provider stays stopped; its owner makes a new one to retry.
    startWorker(KolvaAgent2CommandWorker::Restart::Once, kSetupTwiceText, "Codex Agent2の作業スレッドを開始できません。",
                readyEvent);
}

void KolvaAgent2Codex::shutdown(KolvaManualResetEvent* doneEvent)
{
    // The worker is stopped and joined first, so no command is still using the app-server or the
    // MCP server when they are stopped below.
    m_commandWorker.stop();
    m_commandWorker.join();
    // Pumps first, then the child's whole process group, then the reaping.
    m_appServer->stop();
    if (m_mcpServer) {
        // Pending approvals are cancelled before the server stops, so their waiting requests end.
        cancelAllPendingMcpApprovals();
        m_mcpServer->stop();
        m_mcpServer.reset();
    }
    std::vector<std::string> deletions;
    {
        std::lock_guard<std::mutex> lock(m_cleanupLock);
        // The list is swapped out under the lock and the files are deleted after it is released,
        // so file work never holds m_cleanupLock.
        deletions.swap(m_pendingImageDeletions);
    }
    for (const std::string& path : deletions)
        m_mcpProvider->deleteGeneratedImage(path);
    // Commands still queued end with the shutdown text and the "codex_shutdown" code instead of
    // being dropped without a word.
    endQueuedCommands("Codex Agent2を終了したため、この相談は送信されませんでした。", "codex_shutdown");
    // The done event is set last, after every step above has finished.
    if (doneEvent)
        doneEvent->set();
}

std::string KolvaAgent2Codex::_stopFailureText()
{
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        // A recorded stop failure comes before the transport's own failure text; empty from both
        // means the provider has not failed.
        if (!m_stopFailure.empty())
            return m_stopFailure;
    }
    return m_appServer->failureText();
}

void KolvaAgent2Codex::sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                                const KolvaAgent2TurnOptions& options)
{
    // A stopped worker takes no more commands: say why instead of queuing unseen.
    std::string refusal = _stopFailureText();
    // An empty prompt is refused only when there is no stop failure to report, so a stopped
    // provider gives its stop reason first.
    if (refusal.empty() && utf8Prompt.empty())
        refusal = "Codexへ送信する相談文が空です。";
    m_commandWorker.queueTurn(conversationId, utf8Prompt, options, kSetupMissingText, refusal);
}

void KolvaAgent2Codex::startLogin()
{
    m_commandWorker.queueLogin(kSetupMissingText, _stopFailureText());
}

void KolvaAgent2Codex::onWorkerEnded()
{
    _reportStoppedFailure();
}

void KolvaAgent2Codex::_reportStoppedFailure()
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        // The failure is reported at most once; abortNegotiation and _reportCommandFailure can set
        // this flag first.
        if (m_stopFailureReported)
            return;
        text = m_stopFailure.empty() ? m_appServer->failureText() : m_stopFailure;
        if (text.empty())
            return; // stopped by shutdown: nothing failed
        // The text is saved so that later sendTurn and startLogin calls are refused with it.
        m_stopFailure = text;
        m_stopFailureReported = true;
    }
    // onAbort runs outside m_failureLock, and anything it throws is logged and swallowed, because
    // this runs as the worker ends.
    try {
        m_callback->onAbort(this, text);
    } catch (...) {
        s_debugOutput("Codex Agent2: the view's onAbort threw");
    }
}

// --- Rule files ----------------------------------------------------------------------------

void KolvaAgent2Codex::applyRules(KolvaAgent2RuleProvider* rules)
{
    if (!rules)
        s_throwRuntimeError("Agent2ルールプロバイダーが指定されていません。");
    const std::filesystem::path home = s_getCodexHomeFolder(m_toolsRoot);
    s_ensurePrivateFolder(home);
    // The grand rule and the MCP tool guide, joined by a blank line, form one text. It goes to
    // AGENTS.md in the Codex home and to the consultation workspace, with the skill files beside
    // each.
    const std::string text = rules->getGrandRule(KolvaAgent2RuleType::Detail) + "\n\n" + buildMcpToolGuide();
    writeRuleFile(m_ruleFiles, home / "AGENTS.md", text);
    const std::vector<KolvaAgent2SkillInfo> skills = s_buildAgent2Skills();
    writeSkillFiles(home / "skills", skills, m_ruleFiles);
    const std::filesystem::path workspace = s_getConsultationWorkspaceFolder(m_toolsRoot);
    s_ensurePrivateFolder(workspace);
    writeAgentsWorkspace(workspace, text, skills, m_ruleFiles);
}

void KolvaAgent2Codex::resetSession()
{
    // The generated-image records are cleared as well, so an image id from the previous session no
    // longer resolves to a path.
    KolvaAgent2ProviderBase::resetSession();
    std::lock_guard<std::mutex> lock(m_imageLock);
    m_generatedImages.clear();
}

void KolvaAgent2Codex::_publishSessionKey()
{
    std::lock_guard<std::mutex> lock(m_sessionKeyLock);
    // Other threads, such as MCP tool calls, read the thread id from this copy under
    // m_sessionKeyLock, never from m_providerInternalId.
    m_sessionKey = m_providerInternalId;
}

std::string KolvaAgent2Codex::currentThreadId() const
{
    std::lock_guard<std::mutex> lock(m_sessionKeyLock);
    return s_threadIdFromSessionKey(m_sessionKey);
}

pid_t KolvaAgent2Codex::appServerProcessId() const
{
    return m_appServer->processId();
}

// --- Transport -------------------------------------------------------------------------------

void KolvaAgent2Codex::startAppServer()
{
    const std::filesystem::path workspace = s_getConsultationWorkspaceFolder(m_toolsRoot);
    s_ensurePrivateFolder(s_getCodexHomeFolder(m_toolsRoot));
    s_ensurePrivateFolder(workspace);
    s_ensurePrivateFolder(m_toolsRoot);
    // The MCP bearer token goes into the child's environment, so the MCP server must be running
    // first; otherwise the token is empty.
    const std::string token = mcpToken();
    m_appServer->start(s_buildCodexArgv(m_toolsRoot), s_buildCodexEnvironment(s_currentEnvironment(), m_toolsRoot, token),
                       workspace);
}

void KolvaAgent2Codex::_startIoThreads()
{
    m_appServer->startIoThreads();
}

void KolvaAgent2Codex::stopAppServer()
{
    m_appServer->stop();
}

json KolvaAgent2Codex::request(const std::string& method, uint64_t id, const json& params)
{
    return m_appServer->request(method, id, params);
}

// --- Negotiation, account, login -------------------------------------------------------------

std::string KolvaAgent2Codex::mcpToken() const
{
    // Gives an empty token and port 0 while no MCP server is running, which writeMcpServerConfig
    // refuses.
    return m_mcpServer && m_mcpServer->isRunning() ? m_mcpServer->bearerToken() : std::string();
}

uint16_t KolvaAgent2Codex::mcpPort() const
{
    return m_mcpServer && m_mcpServer->isRunning() ? m_mcpServer->port() : 0;
}

void KolvaAgent2Codex::_ensureMcpServer()
{
    if (m_mcpServer && m_mcpServer->isRunning())
        return;
    // A server that exists but has stopped is dropped before a new one is made and started.
    m_mcpServer.reset();
    m_mcpServer = std::make_unique<KolvaAgent2McpHttpServer>(m_mcpService.get());
    m_mcpServer->start();
}

void KolvaAgent2Codex::negotiate(KolvaManualResetEvent* readyEvent)
{
    try {
        m_callback->onStartConnecting(this);
        m_callback->onPrepareMessage(this, "Sorvandel MCP serverを起動しています...");
        // The MCP server starts before the app-server because startAppServer reads its token for
        // the child's environment.
        _ensureMcpServer();
        m_callback->onPrepareMessage(this, "Codex app-serverを起動しています...");
        startAppServer();
        m_callback->onPrepareMessage(this, "Codex app-serverの入出力を準備しています...");
        _startIoThreads();
        initializeAppServer(true);
        // The ready event is set on success here, and on failure by abortNegotiation, so a waiter
        // is always released.
        if (readyEvent)
            readyEvent->set();
    } catch (const std::exception& e) {
        abortNegotiation(s_withoutForeignText("Codexを開始できませんでした。", e), readyEvent);
    } catch (...) {
        abortNegotiation("Codex Agent2のネゴシエーションを中断しました。", readyEvent);
    }
}

void KolvaAgent2Codex::abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent)
{
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        // The first failure wins. Marking it reported keeps _reportStoppedFailure from sending
        // onAbort a second time when the worker ends.
        if (m_stopFailure.empty())
            m_stopFailure = message;
        m_stopFailureReported = true;
    }
    // Setting the stop event ends the worker; turns sent later are refused with the stored
    // message.
    m_commandWorker.stopEvent().set();
    m_callback->onAbort(this, message);
    // Later turns are refused with this reason; those queued already end with it.
    endQueuedCommands(message, "codex_negotiation_failed");
    if (readyEvent)
        readyEvent->set();
}

void KolvaAgent2Codex::initializeAppServer(bool sendInitialize)
{
    try {
        if (sendInitialize) {
            m_callback->onPrepareMessage(this, "Codex app-serverを初期化しています...");
            // The handshake is initialize followed by the initialized notification. After a login
            // it is skipped (sendInitialize false) because the same process was already
            // initialized.
            request("initialize", 1,
                    json{{"clientInfo", {{"name", "sorvandel"}, {"title", "Sorvandel"}, {"version", "1.x"}}}});
            m_appServer->sendMessage(json{{"method", "initialized"}, {"params", json::object()}});
        }
        m_callback->onPrepareMessage(this, "Codexアカウントを確認しています...");
        const json account = request("account/read", 2, json{{"refreshToken", false}});
        if (!account.is_object())
            s_throwRuntimeError("Codex app-serverのアカウント応答形式が不正です。");
        const auto accountObject = account.find("account");
        // With no account object the user must sign in, so connecting ends here without reading
        // rate limits or models.
        if (accountObject == account.end() || !accountObject->is_object()) {
            m_callback->onRequireAuthorization(this);
            m_callback->onEndConnecting(this);
            return;
        }
        m_callback->onAccountNotification(this, s_parseCodexAccount(*accountObject));

        m_callback->onPrepareMessage(this, "Codex使用量を確認しています...");
        // The read time is stored before the request, so a failed read also holds off
        // refreshRateLimits for 30 s.
        m_rateLimitsTick = _now();
        try {
            storeRateLimits(s_parseCodexRateLimits(request("account/rateLimits/read", 4, json())));
        } catch (const CodexAuthRequiredError&) {
            // Only an authentication failure stops the setup; any other failure to read rate
            // limits is logged and connecting goes on.
            throw;
        } catch (const std::exception& e) {
            s_debugOutput(std::string("Codex rate limits not read: ") + e.what());
        }

        m_callback->onPrepareMessage(this, "Codexモデル一覧を取得しています...");
        m_callback->onModelListNotification(this,
                                            s_parseCodexModelList(request("model/list", 5, json{{"includeHidden", true}})));

        m_callback->onPrepareMessage(this, "Sorvandel MCP toolsをCodexへ登録しています...");
        registerMcpServer();
        m_callback->onEndConnecting(this);
    } catch (const CodexAuthRequiredError&) {
        m_callback->onRequireAuthorization(this);
        m_callback->onEndConnecting(this);
    } catch (const std::exception& e) {
        _reportCommandFailure(s_withoutForeignText("Codexの処理に失敗しました。", e));
    }
}

void KolvaAgent2Codex::_reportCommandFailure(const std::string& message)
{
    m_callback->onAbort(this, message);
    // A failure of the transport is the stop's own report: not again from the worker.
    std::lock_guard<std::mutex> lock(m_failureLock);
    // Marks the failure as reported only when it is exactly the transport's failure text, so the
    // worker's end report does not repeat it.
    if (!m_appServer->failureText().empty() && m_appServer->failureText() == message)
        m_stopFailureReported = true;
}

void KolvaAgent2Codex::writeMcpServerConfig(bool enabled)
{
    const uint16_t port = mcpPort();
    if (port == 0)
        s_throwRuntimeError("Agent2 Codex MCP serverが起動していません。");
    // The app-server reaches the MCP server over loopback HTTP, at the port the server chose.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    json edit = {{"keyPath", "mcp_servers.sorvandel"},
                 {"value", s_makeCodexMcpServerConfig(url, enabled)},
                 {"mergeStrategy", "replace"}};
    // "replace" overwrites the whole mcp_servers.sorvandel entry, and the following reload makes
    // the app-server read it again.
    request("config/batchWrite", _nextId(), json{{"edits", json::array({edit})}, {"reloadUserConfig", true}});
    request("config/mcpServer/reload", _nextId(), json::object());
}

void KolvaAgent2Codex::registerMcpServer()
{
    // The entry is written disabled and then enabled, each time followed by a reload, before the
    // server's status is checked.
    writeMcpServerConfig(false);
    writeMcpServerConfig(true);
    // The listing is limited to 50 servers. The "sorvandel" entry must appear in it with a
    // non-empty tools object, or registering fails.
    const json status = request("mcpServerStatus/list", _nextId(), json{{"detail", "toolsAndAuthOnly"}, {"limit", 50}});
    if (!status.is_object() || !status.contains("data") || !status["data"].is_array())
        s_throwRuntimeError("Codex app-serverのMCP server状態応答形式が不正です。");
    const json* server = nullptr;
    for (const json& element : status["data"]) {
        if (element.is_object() && s_readCodexString(element, "name") == "sorvandel") {
            server = &element;
            break;
        }
    }
    if (!server)
        s_throwRuntimeError("Codex app-serverがAgent2 Sorvandel MCP serverを認識できませんでした。");
    const auto tools = server->find("tools");
    if (tools == server->end() || !tools->is_object() || tools->empty())
        s_throwRuntimeError("Codex app-serverがAgent2 Sorvandel MCP toolsを取得できませんでした。");
}

void KolvaAgent2Codex::storeRateLimits(const KolvaAgent2RateLimits& limits)
{
    m_cachedRateLimits = limits;
    m_hasCachedRateLimits = true;
    m_callback->onLimitNotification(this, limits);
}

void KolvaAgent2Codex::refreshRateLimits()
{
    const uint64_t now = _now();
    // For example, a read at tick 1000 and a call at 20000 give 19000 < 30000, so the cached
    // limits are re-sent. A tick of 0 (never read) or a clock that went back forces a new read.
    if (m_rateLimitsTick != 0 && now >= m_rateLimitsTick && now - m_rateLimitsTick < kRateLimitCacheMs) {
        if (m_hasCachedRateLimits)
            m_callback->onLimitNotification(this, m_cachedRateLimits);
        return;
    }
    m_rateLimitsTick = now;
    try {
        storeRateLimits(s_parseCodexRateLimits(request("account/rateLimits/read", _nextId(), json::object())));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("Codex rate limits not refreshed: ") + e.what());
    }
}

bool KolvaAgent2Codex::handleRateLimitsUpdated(const json& notification)
{
    const auto params = notification.find("params");
    if (params == notification.end() || !params->is_object())
        return false;
    const auto rateLimits = params->find("rateLimits");
    if (rateLimits == params->end() || !rateLimits->is_object())
        return false;
    // Only updates for the "codex" limit are taken; others leave the notification unhandled.
    if (s_readCodexString(*rateLimits, "limitId") != "codex")
        return false;
    // The object is wrapped under "rateLimits" so the parser sees the same shape as the reply to
    // account/rateLimits/read.
    const KolvaAgent2RateLimits limits = s_parseCodexRateLimits(json{{"rateLimits", *rateLimits}});
    m_cachedRateLimits = limits;
    m_hasCachedRateLimits = true;
    m_callback->onLimitNotification(this, limits);
    return true;
}

void KolvaAgent2Codex::login()
{
    try {
        m_callback->onPrepareMessage(this, "ChatGPTログインを開始しています...");
        const json result = request("account/login/start", _nextId(), json{{"type", "chatgpt"}});
        if (!result.is_object())
            s_throwRuntimeError("Codex app-serverのログイン開始応答形式が不正です。");
        const std::string loginId = s_readCodexString(result, "loginId");
        const std::string authUrl = s_readCodexString(result, "authUrl");
        if (loginId.empty() || authUrl.empty()) {
            m_callback->onAbort(this, "Codex app-serverからログインURLが返りませんでした。");
            return;
        }
        // A URL that is not https throws here and is reported through _reportCommandFailure; it
        // never reaches the browser opener.
        if (!s_isHttpsUrl(authUrl))
            s_throwRuntimeError(kOpenBrowserFailedText);
        // The address goes to the page first: where no browser opens, the user opens it by
        // hand, and the login goes on waiting either way.
        m_callback->onSignInWaiting(this, authUrl);
        // An opener that is missing or returns false changes only the message; the wait for the
        // login goes on either way.
        if (m_urlOpener && m_urlOpener(authUrl))
            m_callback->onPrepareMessage(
                this, "ブラウザでChatGPTログインを完了してください。完了後、自動でCodex接続を確認します。");
        else
            m_callback->onPrepareMessage(this, std::string(kOpenBrowserFailedText) +
                                                   "表示されたアドレスをブラウザで開いてログインを完了してください。");
        std::string errorText;
        if (waitLoginCompleted(loginId, &errorText)) {
            m_callback->onPrepareMessage(this, "Codexアカウントを再確認しています...");
            waitAccountAfterLogin();
            // The process was initialized already, so only the account, limits, models and MCP
            // registration are read again.
            initializeAppServer(false);
            return;
        }
        m_callback->onRequireAuthorization(this);
        // An empty error text means the stop event ended the wait, so only the sign-in prompt is
        // shown.
        if (!errorText.empty())
            m_callback->onAbort(this, errorText);
    } catch (const CodexAuthRequiredError&) {
        m_callback->onRequireAuthorization(this);
        m_callback->onEndConnecting(this);
    } catch (const std::exception& e) {
        _reportCommandFailure(s_withoutForeignText("Codexの処理に失敗しました。", e));
    } catch (...) {
        _reportCommandFailure("ChatGPTログイン中に不明な例外が発生しました。");
    }
}

bool KolvaAgent2Codex::waitLoginCompleted(const std::string& loginId, std::string* errorText)
{
    const uint64_t start = _now();
    for (;;) {
        // A stop returns false without an error text, so login reports no failure for it.
        if (m_commandWorker.stopEvent().isSet())
            return false;
        const uint64_t now = _now();
        // The now >= start test keeps a clock that went back from making the span look huge and
        // ending the wait at once.
        if (now >= start && now - start >= kLoginLimitMs) {
            if (errorText)
                *errorText = kLoginNotCompletedText;
            return false;
        }
        std::optional<json> message = m_appServer->waitNotification(static_cast<uint32_t>(kTurnWaitSliceMs));
        // Messages other than account/login/completed are taken off the queue here and dropped.
        if (!message || s_readCodexMethod(*message) != "account/login/completed")
            continue;
        const auto params = message->find("params");
        if (params == message->end() || !params->is_object()) {
            if (errorText)
                *errorText = "Codex app-serverのログイン完了通知形式が不正です。";
            return false;
        }
        // A completion for another login id is skipped, so only this login's result counts.
        if (s_readCodexString(*params, "loginId") != loginId)
            continue;
        if (s_readCodexBool(*params, "success"))
            return true;
        const std::string error = s_readCodexString(*params, "error");
        if (errorText)
            *errorText = error.empty() ? std::string(kLoginNotCompletedText) : error;
        return false;
    }
}

void KolvaAgent2Codex::waitAccountAfterLogin()
{
    const uint64_t start = _now();
    for (;;) {
        // refreshToken true asks the app-server to refresh before it answers; polling repeats
        // until an account object appears or 15 s pass.
        const json result = request("account/read", _nextId(), json{{"refreshToken", true}});
        if (result.is_object() && result.contains("account") && result["account"].is_object())
            return;
        const uint64_t now = _now();
        const uint64_t elapsed = now >= start ? now - start : 0;
        if (elapsed >= kAccountAfterLoginLimitMs)
            s_throwRuntimeError("ChatGPTログイン完了後もCodexアカウントを確認できませんでした。");
        // Sleeps, but a stop ends the sleep at once.
        m_commandWorker.stopEvent().waitFor(std::chrono::milliseconds(std::min<uint64_t>(kAccountAfterLoginLimitMs - elapsed, 250)));
    }
}

// --- Turns -----------------------------------------------------------------------------------

json KolvaAgent2Codex::makeThreadStartParams() const
{
    const std::filesystem::path workspace = s_getConsultationWorkspaceFolder(m_toolsRoot);
    s_ensurePrivateFolder(workspace);
    // Threads run in the consultation workspace with approvals turned off and a read-only sandbox.
    return json{{"cwd", workspace.string()},
                {"modelProvider", kCodexModelProviderName},
                {"ephemeral", false},
                {"serviceName", "sorvandel"},
                {"approvalPolicy", "never"},
                {"sandbox", "read-only"},
                {"experimentalRawEvents", false},
                {"persistExtendedHistory", false}};
}

void KolvaAgent2Codex::runTurnCommand(const GUID& conversationId, const std::string& prompt,
                                      const KolvaAgent2TurnOptions& options)
{
    // The cancel state is cleared and the tick stamped before m_turnRunning is set, so the idle
    // limit counts from the start of this turn.
    m_cancelEvent.reset();
    m_cancelRequested.store(false);
    m_lastActivityTick.store(_now());
    m_turnRunning.store(true);
    bool userItemRecorded = false;
    try {
        bindConversation(conversationId);
        _publishSessionKey();
        appendHistoryItem("user", prompt, nullptr);
        // From here on the user's text is in the history, and the error reports below rely on this
        // flag for that.
        userItemRecorded = true;
        const std::string text = buildTurnPrompt(prompt, options.currentNodeId);
        ensureThread();
        const KolvaAgent2TurnResult result = runCodexTurn(text, options);
        if (result.succeeded) {
            appendHistoryItem("assistant", result.text, nullptr);
        } else {
            appendTurnError(result.errorCode, result.text);
            if (result.errorCode == "codex_auth_required")
                m_callback->onRequireAuthorization(this);
        }
        // After a cancel the app-server process is restarted and fully initialized again, because
        // the abandoned turn may still be running in it.
        if (result.errorCode == "turn_cancelled") {
            // The running Codex turn is abandoned with its process; a new one negotiates.
            m_callback->onPrepareMessage(this, "Codex app-serverを再初期化しています...");
            stopAppServer();
            startAppServer();
            _startIoThreads();
            initializeAppServer(true);
        } else if (result.errorCode != "codex_auth_required") {
            refreshRateLimits();
        }
    } catch (const CodexAuthRequiredError& e) {
        m_callback->onRequireAuthorization(this);
        if (userItemRecorded)
            reportTurnError("codex_auth_required", e.what(), true, e.what());
    } catch (const std::exception& e) {
        reportTurnError("codex_turn_exception", s_withoutForeignText("Codex Agent2のメッセージ送信を中断しました。", e),
                        userItemRecorded, "Codex Agent2のメッセージ送信を中断しました。");
    } catch (...) {
        reportTurnError("codex_turn_exception", "Codex Agent2のメッセージ送信中に不明な例外が発生しました。",
                        userItemRecorded, "Codex Agent2のメッセージ送信を中断しました。");
    }
    // These run whatever way the turn ended, so activity stamps and cancel requests between turns
    // have no effect.
    m_turnRunning.store(false);
    m_cancelRequested.store(false);
    m_cancelEvent.reset();
}

void KolvaAgent2Codex::ensureThread()
{
    const std::string_view prefix = kCodexSessionKeyPrefix;
    json result;
    // A session key that starts with the Codex prefix resumes its thread; any other key, including
    // an empty one, starts a new thread.
    if (m_providerInternalId.size() >= prefix.size() && m_providerInternalId.compare(0, prefix.size(), prefix) == 0)
        result = request("thread/resume", _nextId(), s_makeThreadResumeParams(s_threadIdFromSessionKey(m_providerInternalId)));
    else
        result = request("thread/start", _nextId(), makeThreadStartParams());
    // The key is rebuilt from the thread id the server returns, which can differ from the one
    // asked for, and it is published for other threads.
    m_providerInternalId = std::string(kCodexSessionKeyPrefix) + s_readThreadId(result);
    _publishSessionKey();
}

KolvaAgent2TurnResult KolvaAgent2Codex::runCodexTurn(const std::string& text, const KolvaAgent2TurnOptions& options)
{
    const std::string threadId = s_threadIdFromSessionKey(m_providerInternalId);
    json input = json::array();
    input.push_back(json{{"type", "text"}, {"text", text}, {"text_elements", json::array()}});
    const std::filesystem::path skill = s_getWorkspaceSkillPath(m_toolsRoot);
    std::error_code error;
    // The skill item is added only when the skill path exists and is not a folder; if exists
    // fails, the turn goes on without it.
    if (std::filesystem::exists(skill, error) && !std::filesystem::is_directory(skill, error))
        input.push_back(json{{"type", "skill"}, {"name", "sorvandel"}, {"path", skill.generic_string()}});
    json params = json{{"threadId", threadId}, {"input", std::move(input)}};
    params.update(s_makeTurnModelParams(options));
    request("turn/start", _nextId(), params);
    // The stamp after turn/start makes the idle limit count from the moment the turn was accepted.
    _stampActivity();

    std::string reply;
    std::string lastAgentMessage;
    for (;;) {
        // Cancel is checked before every wait, so a cancel takes effect within one slice.
        if (m_cancelRequested.load())
            return s_makeTurnResult("turn_cancelled", "ユーザーが応答を中断しました。");
        // The stamp first, then the clock: a stamp written after the clock was read (by a
        // pump, another thread) counts as no time passed, never as a huge unsigned span.
        const uint64_t tick = m_lastActivityTick.load();
        const uint64_t now = _now();
        int64_t elapsed = -1;
        // A tick of 0 leaves elapsed at -1: the turn waits full slices and never ends as idle.
        if (tick != 0)
            elapsed = tick >= now ? 0 : static_cast<int64_t>(now - tick);
        if (elapsed >= static_cast<int64_t>(kIdleLimitMs))
            return s_makeTurnResult("codex_idle_timeout", "Codex応答が一定時間進行しませんでした。");
        // The wait is trimmed to the time left; for example, 599800 ms elapsed waits 200 ms, and
        // the next pass reaches the 600000 ms limit.
        const uint64_t waitMs =
            elapsed < 0 ? kTurnWaitSliceMs
                        : std::min<uint64_t>(kIdleLimitMs - static_cast<uint64_t>(elapsed), kTurnWaitSliceMs);
        std::optional<json> notification = m_appServer->waitNotification(static_cast<uint32_t>(waitMs));
        // A wait that ends empty counts as no activity and does not move the tick.
        if (!notification)
            continue;
        _stampActivity();
        const json& message = *notification;
        const std::string method = s_readCodexMethod(message);
        const json emptyParams;
        const auto paramsIt = message.is_object() ? message.find("params") : message.end();
        const json& params = message.is_object() && paramsIt != message.end() ? *paramsIt : emptyParams;
        const char* state = "unhandled";
        std::optional<KolvaAgent2TurnResult> ending;

        if (method == "thread/tokenUsage/updated") {
            const auto usage = s_parseCodexTokenUsage(message);
            m_callback->onContextUsageNotification(this, usage ? *usage : KolvaAgent2ContextUsage{});
            state = usage ? "handled" : "unhandled";
        } else if (method == "account/rateLimits/updated") {
            try {
                if (handleRateLimitsUpdated(message))
                    state = "handled";
            } catch (const std::exception&) {
            }
        } else if (method == "item/agentMessage/delta") {
            if (params.is_object()) {
                // A delta may carry its text under "delta" or under "text"; both are joined, and
                // empty pieces are not sent to the view.
                const std::string piece = s_readCodexString(params, "delta") + s_readCodexString(params, "text");
                reply += piece;
                if (!piece.empty())
                    m_callback->onTurnDelta(this, piece);
                state = "handled";
            }
        } else if (method == "item/started") {
            if (s_isContextCompactionItem(message)) {
                m_callback->onSystemNotification(this, s_makeContextCompactionNotification(true));
                state = "handled";
            } else if (params.is_object() && params.contains("item") && params["item"].is_object() &&
                       recordImageGenerationItem(params["item"])) {
                state = "handled";
            }
        } else if (method == "item/completed") {
            if (s_isContextCompactionItem(message)) {
                m_callback->onSystemNotification(this, s_makeContextCompactionNotification(false));
                state = "handled";
            } else if (params.is_object() && params.contains("item")) {
                const json& item = params["item"];
                const std::string type = s_readCodexString(item, "type");
                if (type == "imageGeneration") {
                    if (recordImageGenerationItem(item))
                        state = "handled";
                } else if (type == "agentMessage") {
                    // Only the last completed agent message is kept; it is the answer when no
                    // deltas arrived.
                    lastAgentMessage = s_extractAgentMessageText(item);
                    state = "handled";
                }
            }
        } else if (method == "turn/completed") {
            const auto turn = params.is_object() ? params.find("turn") : params.end();
            // A turn/completed without a turn object ends the turn as not completed.
            if (!params.is_object() || turn == params.end() || !turn->is_object()) {
                ending = s_makeTurnNotCompletedResult();
            } else if (s_isTurnAuthError(*turn)) {
                ending = s_makeAuthRequiredTurnResult();
            } else {
                const std::string status = s_readCodexString(*turn, "status");
                // A missing status counts as completed; any other value than "completed" ends the
                // turn as not completed.
                if (!status.empty() && status != "completed") {
                    ending = s_makeTurnNotCompletedResult();
                } else {
                    state = "handled";
                    // Streamed text comes first. For example, deltas "Hel" and "lo" give "Hello"
                    // even if a completed agent message says something else.
                    const std::string& text = reply.empty() ? lastAgentMessage : reply;
                    if (text.empty())
                        ending = s_makeTurnResult("codex_empty_response", "Codex応答本文が空です。");
                    else
                        ending = KolvaAgent2TurnResult{true, text, ""};
                }
            }
        }
        // Every received message is traced with whether it was handled, before an ending is
        // returned.
        s_logCodexJson("turn/receive", state, message);
        if (ending)
            return *ending;
    }
}

// --- Generated images ------------------------------------------------------------------------

bool KolvaAgent2Codex::recordImageGenerationItem(const json& item)
{
    if (!item.is_object() || s_readCodexString(item, "type") != "imageGeneration")
        return false;
    const std::string imageId = s_readCodexString(item, "id");
    if (imageId.empty())
        return false;
    const std::string savedPath = s_readCodexString(item, "savedPath");
    const std::string revisedPrompt = s_readCodexString(item, "revisedPrompt");
    const std::string threadId = currentThreadId();
    std::lock_guard<std::mutex> lock(m_imageLock);
    // Records are merged by image id: an empty field never overwrites a stored one, so a started
    // item without savedPath is filled in by its completed item.
    GeneratedImage& record = m_generatedImages[imageId];
    record.imageId = imageId;
    if (!savedPath.empty())
        record.savedPath = savedPath;
    if (!revisedPrompt.empty())
        record.revisedPrompt = revisedPrompt;
    // The current thread id is stored, so findGeneratedImagePath can refuse the image in another
    // thread.
    if (!threadId.empty())
        record.threadId = threadId;
    return true;
}

bool KolvaAgent2Codex::findGeneratedImagePath(const std::string& imageId, std::string* savedPath)
{
    if (savedPath)
        savedPath->clear();
    if (imageId.empty())
        return false;
    const std::string current = currentThreadId();
    std::lock_guard<std::mutex> lock(m_imageLock);
    const auto it = m_generatedImages.find(imageId);
    if (it == m_generatedImages.end() || it->second.savedPath.empty())
        return false;
    // An image is refused only when both its thread and the current thread are known and differ.
    if (!it->second.threadId.empty() && !current.empty() && it->second.threadId != current)
        return false;
    if (savedPath)
        *savedPath = it->second.savedPath;
    return true;
}

std::filesystem::path KolvaAgent2Codex::getGeneratedImagesFolder()
{
    const std::string threadId = currentThreadId();
    // With no current thread, image lookups throw invalid_argument; callers turn this into an
    // invalid_arguments result.
    if (threadId.empty())
        throw std::invalid_argument(kThreadIdMissingText);
    return s_getCodexHomeFolder(m_toolsRoot) / "generated_images" / threadId;
}

std::vector<KolvaAgent2Codex::GeneratedImageFile> KolvaAgent2Codex::listGeneratedImages(std::optional<uint32_t> limit)
{
    std::vector<GeneratedImageFile> files;
    // A limit of 0 returns nothing without touching the disk.
    if (limit && *limit == 0)
        return files;
    const std::filesystem::path folder = getGeneratedImagesFolder();
    struct stat info {};
    // lstat keeps a link in place of the thread folder from being listed; a missing folder gives
    // an empty list.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // An iteration error ends the listing quietly with the files already found.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path path = it->path();
        if (s_isPlainPngFile(path))
            files.push_back({path.string(), {}, s_lastWriteTime(path)});
    }
    {
        std::lock_guard<std::mutex> lock(m_imageLock);
        for (GeneratedImageFile& file : files) {
            for (const auto& [id, record] : m_generatedImages) {
                // A revised prompt is attached only when a record's savedPath equals the listed
                // path as a string, exactly.
                if (record.savedPath == file.path) {
                    file.revisedPrompt = record.revisedPrompt;
                    break;
                }
            }
        }
    }
    std::sort(files.begin(), files.end(),
              [](const GeneratedImageFile& a, const GeneratedImageFile& b) { return a.lastWriteTime > b.lastWriteTime; });
    // Sorted newest first, then cut; for example, five files with limit 3 keep the three most
    // recent.
    if (limit && *limit < files.size())
        files.resize(*limit);
    return files;
}

void KolvaAgent2Codex::resolvePutImageMemoArguments(json& error, const json& arguments, json* rewrittenArguments,
                                                    std::string* imagePath)
{
    // The rewritten arguments start as a copy of the given object, or as an empty object when the
    // arguments are not an object.
    if (rewrittenArguments)
        *rewrittenArguments = arguments.is_object() ? arguments : json::object();
    if (imagePath)
        imagePath->clear();
    if (!arguments.is_object()) {
        error = s_makeImageToolError("invalid_arguments", "MCP tool argumentsはobjectで指定してください。");
        return;
    }
    const std::string imageId = s_readJsonString(arguments, "imageGenerationId");
    // imageGenerationId takes precedence: when it is given, generatedImagePath is neither read nor
    // checked.
    if (!imageId.empty()) {
        std::string savedPath;
        if (findGeneratedImagePath(imageId, &savedPath)) {
            if (rewrittenArguments)
                (*rewrittenArguments)["generatedImagePath"] = savedPath;
            if (imagePath)
                *imagePath = savedPath;
            // A null error means the arguments were resolved and the memo may go on with
            // imagePath.
            error = nullptr;
            return;
        }
        error = s_makeImageToolError("invalid_arguments", "imageGenerationIdに対応する生成画像pathが見つかりません。"
                                                          "Codex imageGeneration itemのig_...を渡してください。");
        return;
    }
    const std::string path = s_readJsonString(arguments, "generatedImagePath");
    if (!path.empty()) {
        // Guessed names such as _image_id_.png are refused before any file system check.
        if (s_isPlaceholderImageName(path)) {
            error = s_makeImageToolError("invalid_arguments",
                                         "_image_id_.pngのような推測ファイル名は使えません。Codex imageGeneration "
                                         "itemのimageGenerationId、または正確なsavedPathを渡してください。");
            return;
        }
        // An agent's path must name a PNG of the current thread's folder: anything else
        // would let it copy any file of the user into the vault.
        bool inside = false;
        try {
            inside = s_isPlainPngFile(path) && s_isPathInsideFolder(path, getGeneratedImagesFolder());
        } catch (const std::invalid_argument&) {
            inside = false;
        }
        if (!inside) {
            error = s_makeImageToolError("invalid_arguments", "generatedImagePathは現在のCodex threadの生成画像フォルダーにあるPNGを指定してください。");
            return;
        }
        if (imagePath)
            *imagePath = path;
        error = nullptr;
        return;
    }
    error = s_makeImageToolError("invalid_arguments",
                                 "生成画像はimageGenerationId、または正確なgeneratedImagePathで指定してください。");
}

void KolvaAgent2Codex::settleImageMemo(const std::string& imagePath, bool consumed)
{
    // A consumed image is deleted now; otherwise its path waits in the cleanup list, which
    // shutdown deletes.
    if (consumed)
        deleteGeneratedImageNow(imagePath);
    else
        keepGeneratedImageForCleanup(imagePath);
}

void KolvaAgent2Codex::salvageGeneratedImages(json& result, const json& arguments)
{
    if (!arguments.is_object()) {
        result = s_makeImageToolError("invalid_arguments", "MCP tool argumentsはobjectで指定してください。");
        return;
    }
    const auto parent = arguments.find("parentNodeId");
    if (parent == arguments.end() || !parent->is_string()) {
        result = s_makeImageToolError("invalid_arguments", "parentNodeIdはUUID文字列で指定してください。");
        return;
    }
    try {
        // A bad limit throws invalid_argument here and becomes an invalid_arguments result below.
        const std::optional<uint32_t> limit = s_readOptionalLimit(arguments);
        const std::vector<GeneratedImageFile> images = listGeneratedImages(limit);
        std::string prefix = s_readJsonString(arguments, "displayNamePrefix");
        if (prefix.empty())
            prefix = "AI画像メモ";
        const std::string body = s_readJsonString(arguments, "body");
        int createdCount = 0;
        int deletedCount = 0;
        bool awaitingApproval = false;
        json list = json::array();
        for (size_t i = 0; i < images.size(); ++i) {
            const GeneratedImageFile& image = images[i];
            std::string displayName = prefix;
            // Numbers are added only when more than one image is saved: "AI画像メモ 01", "AI画像メモ 02"
            // and so on.
            if (images.size() > 1)
                displayName += " " + s_formatTwoDigits(i + 1);
            json memo = {{"parentNodeId", *parent}, {"displayName", displayName}, {"generatedImagePath", image.path}};
            if (!body.empty())
                memo["body"] = body;
            if (!image.revisedPrompt.empty())
                memo["prompt"] = image.revisedPrompt;
            const json response = dispatchMcpTool("sorvandel.put_image_memo", memo);
            json entry = {{"generatedImagePath", image.path}, {"response", response}};
            if (response.is_object() && response.contains("awaitingApproval") && response["awaitingApproval"].is_boolean() &&
                response["awaitingApproval"].get<bool>()) {
                list.push_back(std::move(entry));
                awaitingApproval = true;
                // The first memo awaiting approval stops the loop; images after it are neither
                // saved nor deleted in this call.
                break;
            }
            if (s_isImageMemoCreated(response)) {
                ++createdCount;
                m_mcpProvider->deleteGeneratedImage(image.path);
                std::error_code error;
                // symlink_status does not follow links, so the image counts as deleted only when
                // no entry of any kind is left at its path.
                const bool deleted = !std::filesystem::exists(std::filesystem::symlink_status(image.path, error));
                if (deleted)
                    ++deletedCount;
                entry["deleted"] = deleted;
            } else {
                entry["deleted"] = false;
            }
            list.push_back(std::move(entry));
        }
        result = {{"status", "ok"},
                  {"createdCount", createdCount},
                  {"deletedCount", deletedCount},
                  {"awaitingApproval", awaitingApproval},
                  {"images", std::move(list)}};
    } catch (const std::invalid_argument& e) {
        // Argument errors come back as invalid_arguments and any other failure as tool_error, both
        // in the image tool error shape.
        result = s_makeImageToolError("invalid_arguments", s_toolErrorMessage(e));
    } catch (const std::exception& e) {
        result = s_makeImageToolError("tool_error", s_toolErrorMessage(e));
    }
}

void KolvaAgent2Codex::deleteGeneratedImageNow(const std::string& path)
{
    if (path.empty())
        return;
    m_mcpProvider->deleteGeneratedImage(path);
    std::lock_guard<std::mutex> lock(m_cleanupLock);
    // The path leaves the cleanup list, so shutdown does not try to delete it again.
    std::erase(m_pendingImageDeletions, path);
}

void KolvaAgent2Codex::keepGeneratedImageForCleanup(const std::string& path)
{
    if (path.empty())
        return;
    std::lock_guard<std::mutex> lock(m_cleanupLock);
    // A path is queued once, however often the same image is kept.
    if (std::find(m_pendingImageDeletions.begin(), m_pendingImageDeletions.end(), path) == m_pendingImageDeletions.end())
        m_pendingImageDeletions.push_back(path);
}

std::vector<std::string> KolvaAgent2Codex::pendingImageDeletions() const
{
    std::lock_guard<std::mutex> lock(m_cleanupLock);
    // Returns a copy taken under the lock, so callers never see the list changing.
    return m_pendingImageDeletions;
}
