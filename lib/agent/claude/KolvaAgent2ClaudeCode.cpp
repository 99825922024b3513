// The Claude Code agent provider: worker and command queue, rule files, negotiation,
// login, usage and turns.
#include "agent/claude/KolvaAgent2ClaudeCode.h"

#include "agent/claude/KolvaAgent2ClaudeCodeLaunch.h"
#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using nlohmann::json;

namespace {

constexpr const char* kSetupMissingText = "Claude Code Agent2のsetupが完了していません。";
constexpr const char* kCancelledText = "ユーザーが応答を中断しました。";

// Reads the whole credentials file, parses it as JSON and returns claudeAiOauth.accessToken. It
// throws if the file will not open, or if the root, claudeAiOauth or accessToken has the wrong
// type. Its caller turns any throw into no usage from the endpoint.
std::string s_readAccessToken(const std::filesystem::path& toolsRoot)
{
    std::ifstream in(s_claudeCredentialsPath(toolsRoot), std::ios::binary);
    if (!in)
        s_throwRuntimeError("Claude Code認証情報ファイルを開けません。");
    std::stringstream text;
    text << in.rdbuf();
    const json root = s_parseJsonText(text.str());
    // find is called only on an object; any other root takes end() and fails the check below.
    const auto oauth = root.is_object() ? root.find("claudeAiOauth") : root.end();
    if (!root.is_object() || oauth == root.end() || !oauth->is_object() || !oauth->contains("accessToken") ||
        !(*oauth)["accessToken"].is_string())
        s_throwRuntimeError("Claude Code認証情報にaccessTokenがありません。");
    return (*oauth)["accessToken"].get<std::string>();
}

} // namespace

// --- Construction, setup and shutdown -------------------------------------------------------

std::filesystem::path KolvaAgent2ClaudeCode::getToolsRootFolder()
{
    return s_getClaudeToolsRootFolder();
}

// The runner is handed the worker's stop event and the turn's cancel event and flags, so shutdown,
// abortNegotiation and cancelTurn can all reach a child it is running. The tool's home and
// workspace paths are registered as history display masks under placeholder names.
KolvaAgent2ClaudeCode::KolvaAgent2ClaudeCode(const std::filesystem::path& toolsRoot, IKolvaAgent2Callback* callback,
                                             KolvaAgent2McpProvider* mcpProvider, KolvaAgent2HistoryStore* historyStore)
    : KolvaAgent2ProviderBase(callback, mcpProvider, historyStore),
      m_toolsRoot(toolsRoot),
      m_runner({m_commandWorker.stopEvent(), m_cancelEvent, m_turnRunning, m_cancelRequested, m_lastActivityTick})
{
    m_historyStore->addDisplayMask(s_claudeHomeFolder(m_toolsRoot).string(), "%claude_home%");
    m_historyStore->addDisplayMask(s_claudeWorkspaceFolder(m_toolsRoot).string(), "%agent_workspace%");
    // The JSON-RPC service lives as long as the provider; _ensureMcpServer creates HTTP servers
    // around it as they are needed.
    m_mcpService = std::make_unique<KolvaAgent2McpJsonRpcService>(*this, KolvaAgent2ProviderType::ClaudeCode);
    m_mcpService->setTrace(&s_logClaudeJson);
}

KolvaAgent2ClaudeCode::~KolvaAgent2ClaudeCode()
{
    // This runs the same ordered stop as an explicit shutdown, which sets done itself before it
    // returns.
    KolvaManualResetEvent done;
    shutdown(&done);
    done.wait();
}

void KolvaAgent2ClaudeCode::setUsageEndpoint(ClaudeUsageEndpoint endpoint)
{
    m_usageEndpoint = std::move(endpoint);
}

void KolvaAgent2ClaudeCode::setSteadyClock(std::function<uint64_t()> clock)
{
    m_clock = std::move(clock);
}

uint64_t KolvaAgent2ClaudeCode::_now() const
{
    // When a clock has been injected, it replaces the system tick count for the usage cache.
    return m_clock ? m_clock() : s_tickCount64();
}

std::string KolvaAgent2ClaudeCode::mcpToken() const
{
    return m_mcpServer && m_mcpServer->isRunning() ? m_mcpServer->bearerToken() : std::string();
}

uint16_t KolvaAgent2ClaudeCode::mcpPort() const
{
    // writeMcpConfigFile takes 0 to mean that no server is running.
    return m_mcpServer && m_mcpServer->isRunning() ? m_mcpServer->port() : 0;
}

std::vector<std::string> KolvaAgent2ClaudeCode::modelIds() const
{
    // A copy is returned under the lock because the worker replaces the list during negotiation.
    std::lock_guard<std::mutex> lock(m_modelLock);
    return m_modelIds;
}

void KolvaAgent2ClaudeCode::setup(KolvaManualResetEvent* readyEvent)
{
    // A set-up provider keeps its one worker: a second setup would stop it and end a
    // running login. Only after a failed negotiation or shutdown may setup run again.
    startWorker(KolvaAgent2CommandWorker::Restart::AfterStop, "Claude Code Agent2のsetupは既に実行されています。",
                "Claude Code Agent2の作業スレッドを開始できません。", readyEvent);
}

void KolvaAgent2ClaudeCode::shutdown(KolvaManualResetEvent* doneEvent)
{
    // The worker is stopped first so it takes no further command. Any running child is then ended
    // so a blocked run returns instead of waiting out its limit, which is up to ten minutes.
    m_commandWorker.stop();
    m_runner.terminateChild();
    // The worker may be in a turn that reads the endpoint: it goes only after the worker,
    // and a tool call parked for the user's approval is released first.
    cancelAllPendingMcpApprovals();
    m_commandWorker.join();
    shutdownInternal();
    // Commands never run end here: a Negotiate still owes its caller the ready signal, and
    // a turn's user reads why it was not sent.
    endQueuedCommands("Claude Code Agent2を終了したため、この相談は送信されませんでした。", "claude_shutdown");
    if (doneEvent)
        doneEvent->set();
}

void KolvaAgent2ClaudeCode::shutdownInternal()
{
    // The HTTP server is stopped and dropped; the next turn's _ensureMcpServer creates a new one.
    cancelAllPendingMcpApprovals();
    if (m_mcpServer) {
        m_mcpServer->stop();
        m_mcpServer.reset();
    }
}

void KolvaAgent2ClaudeCode::sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                                     const KolvaAgent2TurnOptions& options)
{
    // An empty prompt is queued with its refusal text as the last argument; a non-empty one is
    // queued with an empty text.
    m_commandWorker.queueTurn(conversationId, utf8Prompt, options, kSetupMissingText,
                              utf8Prompt.empty() ? "Claude Codeへ送信する相談文が空です。" : "");
}

void KolvaAgent2ClaudeCode::startLogin()
{
    m_commandWorker.queueLogin(kSetupMissingText, {});
}

bool KolvaAgent2ClaudeCode::cancelTurn()
{
    // When the base refuses the cancel, no child is ended, so whatever run is in progress is left
    // alone.
    if (!KolvaAgent2ProviderBase::cancelTurn())
        return false;
    m_runner.terminateChild();
    return true;
}

// --- Rule files ----------------------------------------------------------------------------

void KolvaAgent2ClaudeCode::applyRules(KolvaAgent2RuleProvider* rules)
{
    if (!rules)
        s_throwRuntimeError("Agent2ルールプロバイダーが指定されていません。");
    const std::filesystem::path home = s_claudeHomeFolder(m_toolsRoot);
    // The tool keeps its sign-in in this folder.
    s_ensurePrivateFolder(home);
    // CLAUDE.md holds the detail grand rule, a blank line, then the MCP tool guide. The skill
    // files go under skills in the same home folder.
    const std::string text = rules->getGrandRule(KolvaAgent2RuleType::Detail) + "\n\n" + buildMcpToolGuide();
    writeRuleFile(m_ruleFiles, home / "CLAUDE.md", text);
    writeSkillFiles(home / "skills", s_buildAgent2Skills(), m_ruleFiles);
}

// --- Runs of the tool ------------------------------------------------------------------------

ClaudeCommandResult KolvaAgent2ClaudeCode::runCommand(const std::vector<std::string>& arguments, uint32_t timeoutMs,
                                                      bool idleTimeout, const std::optional<std::string>& stdinText,
                                                      const std::map<std::string, std::string>& extraEnvironment)
{
    const std::filesystem::path workspace = s_claudeWorkspaceFolder(m_toolsRoot);
    // Both folders are created before each run, since the tool runs in the workspace and keeps its
    // sign-in in the home folder.
    s_ensurePrivateFolder(workspace);
    s_ensurePrivateFolder(s_claudeHomeFolder(m_toolsRoot));
    // This request record is only logged. The run itself uses the argv and environment built
    // below, with the same arguments, limit and standard input.
    json request{{"arguments", arguments},
                 {"timeoutMilliseconds", timeoutMs},
                 {"timeoutMode", idleTimeout ? "idle" : "elapsed"}};
    if (stdinText)
        request["stdin"] = *stdinText;
    s_logClaudeJson("send", "handled", request);
    // idleTimeout selects a limit on silence rather than on total time. Turns use idle; every
    // other run in this file uses elapsed.
    return m_runner.run(s_buildClaudeArgv(m_toolsRoot, arguments),
                        s_buildClaudeEnvironment(s_currentEnvironment(), m_toolsRoot, extraEnvironment), workspace,
                        timeoutMs, idleTimeout, stdinText);
}

std::vector<std::string> KolvaAgent2ClaudeCode::s_authStatusArguments()
{
    return {"auth", "status"};
}

std::vector<std::string> KolvaAgent2ClaudeCode::s_loginArguments()
{
    return {"auth", "login", "--claudeai"};
}

std::vector<std::string> KolvaAgent2ClaudeCode::s_probeArguments()
{
    // "--tools" with an empty value: the probe may use no tool at all.
    return {"-p", "--output-format", "json", "--no-session-persistence", "--tools", "", "--permission-mode", "dontAsk"};
}

std::vector<std::string> KolvaAgent2ClaudeCode::s_turnArguments(const std::optional<std::string>& sessionId,
                                                                const std::filesystem::path& configPath,
                                                                const std::string& modelId)
{
    // No built-in tool: the agent reaches the vault only through the endpoint's scope filter.
    std::vector<std::string> arguments{"-p", "--output-format", "json", "--tools", "", "--permission-mode", "dontAsk"};
    if (sessionId) {
        arguments.emplace_back("--resume");
        arguments.push_back(*sessionId);
    }
    arguments.emplace_back("--mcp-config");
    arguments.push_back(configPath.string());
    arguments.emplace_back("--strict-mcp-config");
    arguments.emplace_back("--allowedTools");
    // The pattern matches the tool names of the "sorvandel" server that s_buildMcpConfigText
    // declares.
    arguments.emplace_back("mcp__sorvandel__*");
    if (!modelId.empty()) {
        arguments.emplace_back("--model");
        arguments.push_back(modelId);
    }
    return arguments;
}

// --- Negotiation, account, usage, login ------------------------------------------------------

void KolvaAgent2ClaudeCode::negotiate(KolvaManualResetEvent* readyEvent)
{
    // Every outcome sets readyEvent: here on success or when login is required, or inside
    // abortNegotiation on failure, so the setup caller is never left waiting.
    try {
        m_callback->onStartConnecting(this);
        checkAccountAndModels();
        if (readyEvent)
            readyEvent->set();
    } catch (const std::exception& e) {
        abortNegotiation(s_withoutForeignText("Claude Codeを開始できませんでした。", e), readyEvent);
    } catch (...) {
        abortNegotiation("Claude Code Agent2のネゴシエーションを中断しました。", readyEvent);
    }
}

void KolvaAgent2ClaudeCode::abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent)
{
    // The worker ends after this command; until setup runs again sendTurn and startLogin
    // say so rather than queue what nothing would run.
    m_commandWorker.close();
    m_commandWorker.stopEvent().set();
    m_runner.terminateChild();
    m_callback->onAbort(this, message);
    // What was queued behind the negotiation ends with its reason and never reaches the
    // tool; the next setup's Negotiate then finds the queue empty.
    endQueuedCommands(message, "claude_negotiation_failed");
    if (readyEvent)
        readyEvent->set();
}

void KolvaAgent2ClaudeCode::checkAccountAndModels()
{
    m_callback->onPrepareMessage(this, "Claude Code認証状態を確認しています...");
    const ClaudeAuthStatus status =
        s_parseClaudeAuthStatus(runCommand(s_authStatusArguments(), kAuthStatusLimitMs, false, std::nullopt));
    // When the user is not signed in, authorisation is requested and connecting ends. The worker
    // keeps running so a queued Login can follow; this is not an abort.
    if (!status.loggedIn) {
        m_callback->onRequireAuthorization(this);
        m_callback->onEndConnecting(this);
        return;
    }
    KolvaAgent2AccountInfo account;
    account.type = status.authMethod;
    // A subscription type, when present, names the plan; otherwise the API provider does.
    account.planType = status.subscriptionType.empty() ? status.apiProvider : status.subscriptionType;
    m_callback->onAccountNotification(this, account);

    m_callback->onPrepareMessage(this, "Claude Code使用量を確認しています...");
    refreshUsage();

    m_callback->onPrepareMessage(this, "Claude Codeモデルを確認しています...");
    // The probe sends a fixed prompt on standard input and takes the model ids from the answer.
    // The new list replaces the old one under the lock before it is announced with index 0 as the
    // default.
    const ClaudeModelProbeResult probe = s_parseClaudeModelProbe(
        runCommand(s_probeArguments(), kModelProbeLimitMs, false, std::string("Return exactly MODELPROBE.")));
    {
        std::lock_guard<std::mutex> lock(m_modelLock);
        m_modelIds = probe.modelIds;
    }
    KolvaAgent2ModelList models;
    models.defaultIndex = 0;
    models.modelIds = probe.modelIds;
    m_callback->onModelListNotification(this, models);
    m_callback->onEndConnecting(this);
}

void KolvaAgent2ClaudeCode::login()
{
    try {
        m_callback->onPrepareMessage(this, "Claudeログインを開始しています...");
        m_callback->onPrepareMessage(
            this, "ブラウザでClaudeログインを完了してください。完了後、自動でClaude Codeを再確認します。");
        // The tool prints the sign-in address; the page shows it, so the user can finish
        // where no browser opens.
        bool addressShown = false;
        // The observer may be called many times as output grows. addressShown makes
        // onSignInWaiting fire at most once per login, checking standard output before error
        // output.
        m_runner.setOutputObserver([&](const std::string& output, const std::string& errorOutput) {
            if (addressShown)
                return;
            std::string url = s_findClaudeSignInUrl(output);
            if (url.empty())
                url = s_findClaudeSignInUrl(errorOutput);
            if (url.empty())
                return;
            addressShown = true;
            m_callback->onSignInWaiting(this, url);
        });
        ClaudeCommandResult result;
        try {
            result = runCommand(s_loginArguments(), kLoginLimitMs, false, std::nullopt);
        } catch (...) {
            m_runner.setOutputObserver({});
            throw;
        }
        m_runner.setOutputObserver({});
        // Exit code 0 counts as signed in, and the whole account, usage and model check runs again
        // on this worker.
        if (result.exitCode == 0) {
            m_callback->onPrepareMessage(this, "Claude Code認証状態を再確認しています...");
            checkAccountAndModels();
            return;
        }
        m_callback->onRequireAuthorization(this);
        const std::string output = result.combinedText();
        // The tool's combined output is appended on a new line when there is any.
        m_callback->onAbort(this, std::string("Claudeログインが完了しませんでした。") + (output.empty() ? "" : "\n" + output));
    } catch (const std::exception& e) {
        m_callback->onRequireAuthorization(this);
        m_callback->onAbort(this, s_withoutForeignText("Claudeログインが完了しませんでした。", e));
    }
}

void KolvaAgent2ClaudeCode::refreshUsage()
{
    const uint64_t now = _now();
    // The cached answer is replayed only within kUsageCacheMs of the last fetch. Example: after a
    // fetch at tick 100000, a call at 120000 replays it (20000 < 30000), and a call at 135000
    // fetches again. now >= tick stops a clock that went back from wrapping the unsigned
    // difference, and tick 0 means never fetched.
    if (m_usageFetchTick != 0 && now >= m_usageFetchTick && now - m_usageFetchTick < kUsageCacheMs && m_cachedUsage) {
        m_callback->onLimitNotification(this, *m_cachedUsage);
        return;
    }
    // The tick is renewed before the fetch, so even a failed fetch restarts the span; during that
    // span an earlier cached answer keeps being replayed.
    m_usageFetchTick = now;
    if (const std::optional<KolvaAgent2RateLimits> limits = fetchUsageFromApi()) {
        m_cachedUsage = limits;
        m_callback->onLimitNotification(this, *limits);
        return;
    }
    // This is the fallback when the endpoint gives nothing. The command's answer is only logged,
    // and no limit notification follows.
    fetchUsageFromCli();
}

std::optional<KolvaAgent2RateLimits> KolvaAgent2ClaudeCode::fetchUsageFromApi()
{
    try {
        const ClaudeUsageResponse response =
            s_httpGetClaudeUsage(s_readAccessToken(m_toolsRoot), m_usageEndpoint, &m_commandWorker.stopEvent());
        // An empty body is recorded as JSON null rather than parsed.
        const json body = response.body.empty() ? json() : s_parseJsonText(response.body);
        const json record{{"statusCode", response.statusCode}, {"body", body}};
        // Any status outside 200 to 299 counts as no answer, but the body is still logged.
        if (response.statusCode < 200 || response.statusCode > 299) {
            s_logClaudeJson("usage-rest/receive", "unhandled", record);
            return std::nullopt;
        }
        std::optional<KolvaAgent2RateLimits> limits = s_parseClaudeUsage(body);
        s_logClaudeJson("usage-rest/receive", limits ? "handled" : "unhandled", record);
        return limits;
    } catch (const std::exception& e) {
        s_logClaudeJson("usage-rest/receive", "unhandled", json{{"error", e.what()}});
        return std::nullopt;
    }
}

void KolvaAgent2ClaudeCode::fetchUsageFromCli()
{
    try {
        m_callback->onPrepareMessage(this, "Claude Codeの使用状況を確認しています...");
        const ClaudeCommandResult result =
            runCommand(s_probeArguments(), kUsageCommandLimitMs, false, std::string("/usage"));
        const json object = s_extractClaudeJson(result, "Claude Code /usage応答のJSONが見つかりません。");
        // The answer counts as handled only when the run exited with 0 and the JSON's is_error is
        // false.
        const bool ok = result.exitCode == 0 && !s_readClaudeBool(object, "is_error");
        s_logClaudeJson("usage-command/receive", ok ? "handled" : "unhandled", object);
    } catch (const std::exception& e) {
        s_logClaudeJson("usage-command/receive", "unhandled", json{{"error", e.what()}});
    }
}

// --- Turns -----------------------------------------------------------------------------------

void KolvaAgent2ClaudeCode::_ensureMcpServer()
{
    // A running server is reused; a stopped one is stopped again and replaced. writeMcpConfigFile
    // reads the port afresh on every turn.
    if (m_mcpServer && m_mcpServer->isRunning())
        return;
    if (m_mcpServer)
        m_mcpServer->stop();
    m_mcpServer.reset();
    m_mcpServer = std::make_unique<KolvaAgent2McpHttpServer>(m_mcpService.get());
    m_mcpServer->start();
}

std::string KolvaAgent2ClaudeCode::s_buildMcpConfigText(uint16_t port)
{
    // The Authorization header names the environment variable instead of holding the token, so the
    // file on disk carries no token; runClaudeCodeTurn sets the variable for the run.
    const json config{{"mcpServers",
                       {{"sorvandel",
                         {{"type", "http"},
                          {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                          {"headers", {{"Authorization", "Bearer ${SORVANDEL_MCP_TOKEN}"}}},
                          {"alwaysLoad", true}}}}}};
    return config.dump(2);
}

std::filesystem::path KolvaAgent2ClaudeCode::writeMcpConfigFile()
{
    const uint16_t port = mcpPort();
    if (port == 0)
        s_throwRuntimeError("Agent2 Claude MCP serverが起動していません。");
    const std::filesystem::path workspace = s_claudeWorkspaceFolder(m_toolsRoot);
    s_ensurePrivateFolder(workspace);
    const std::filesystem::path path = workspace / "claude-mcp-config.json";
    // The file is kept in m_mcpConfigFiles through writeRuleFile, just as the rule files are kept
    // in m_ruleFiles.
    writeRuleFile(m_mcpConfigFiles, path, s_buildMcpConfigText(port));
    return path;
}

void KolvaAgent2ClaudeCode::runTurnCommand(const GUID& conversationId, const std::string& prompt,
                                           const KolvaAgent2TurnOptions& options)
{
    // Cancel state left from an earlier turn is cleared before the turn is marked running, so a
    // stale cancel cannot end this one. The shared activity tick starts at now.
    m_cancelEvent.reset();
    m_cancelRequested.store(false);
    m_lastActivityTick.store(s_tickCount64());
    m_turnRunning.store(true);
    // Tells reportTurnError whether the user's prompt had already been appended to the history
    // when the failure came.
    bool userItemRecorded = false;
    try {
        const KolvaAgent2HistoryStore::ThreadLog log = bindConversation(conversationId);
        appendHistoryItem("user", prompt, nullptr);
        userItemRecorded = true;
        const std::string turnPrompt = buildTurnPrompt(prompt, options.currentNodeId);
        // Only a model of the provider's own list reaches the command line.
        std::string modelId;
        {
            std::lock_guard<std::mutex> lock(m_modelLock);
            // Example: an options.modelId "x" that is not in the probed list leaves modelId empty,
            // so the turn runs without --model.
            if (std::find(m_modelIds.begin(), m_modelIds.end(), options.modelId) != m_modelIds.end())
                modelId = options.modelId;
        }
        const KolvaAgent2TurnResult result = runClaudeCodeTurn(log, turnPrompt, modelId);
        if (result.succeeded)
            appendHistoryItem("assistant", result.text, nullptr);
        else
            appendTurnError(result.errorCode, result.text);
        // A cancelled turn skips the usage check, so no further run starts after the user has
        // stopped it.
        if (!m_cancelRequested.load())
            refreshUsage();
    } catch (const std::exception& e) {
        reportTurnError("claude_turn_exception",
                        s_withoutForeignText("Claude Code Agent2のメッセージ送信を中断しました。", e), userItemRecorded,
                        "Claude Code Agent2のメッセージ送信を中断しました。");
    } catch (...) {
        reportTurnError("claude_turn_exception", "Claude Code Agent2のメッセージ送信中に不明な例外が発生しました。",
                        userItemRecorded, "Claude Code Agent2のメッセージ送信を中断しました。");
    }
    // The running and cancel state is cleared on every path: success, failed result or exception.
    m_turnRunning.store(false);
    m_cancelRequested.store(false);
    m_cancelEvent.reset();
}

KolvaAgent2TurnResult KolvaAgent2ClaudeCode::runClaudeCodeTurn(const KolvaAgent2HistoryStore::ThreadLog& log,
                                                               const std::string& turnPrompt,
                                                               const std::string& modelId)
{
    _ensureMcpServer();
    const std::filesystem::path configPath = writeMcpConfigFile();
    // The endpoint's token reaches the tool only through this variable, which the config file's
    // header refers to.
    const std::map<std::string, std::string> extra{{"SORVANDEL_MCP_TOKEN", mcpToken()}};
    ClaudeCommandResult output;
    try {
        // A stored session key resumes that session. The history prompt's flag is true only when
        // there is no session to resume.
        const std::optional<std::string> session = s_claudeSessionIdFromKey(m_providerInternalId);
        const std::string stdinText = s_buildClaudeHistoryPrompt(log, turnPrompt, !session.has_value());
        // With the idle limit, the run ends only after kTurnIdleLimitMs pass with no activity, not
        // after a total time.
        output = runCommand(s_turnArguments(session, configPath, modelId), kTurnIdleLimitMs, true, stdinText, extra);
    } catch (const std::exception& e) {
        // A run that throws after a cancel is reported as cancelled, not as a failure of the tool.
        if (m_cancelRequested.load())
            return {false, kCancelledText, "turn_cancelled"};
        return {false, s_withoutForeignText("Claude Codeを実行できませんでした。", e), "claude_idle_timeout"};
    }
    // A run that ended with its answer before the cancel reached it is recorded as the
    // answer it is; one the cancel cut short is recorded as cancelled.
    KolvaAgent2TurnResult result = parseTurnOutput(output);
    if (!result.succeeded && m_cancelRequested.load())
        return {false, kCancelledText, "turn_cancelled"};
    return result;
}

KolvaAgent2TurnResult KolvaAgent2ClaudeCode::parseTurnOutput(const ClaudeCommandResult& result)
{
    json object;
    try {
        object = s_extractClaudeJson(result, "Claude Code応答のJSONが見つかりません。");
    } catch (const std::exception& e) {
        // When no JSON object is found, the extraction error's message becomes the turn's text.
        return {false, e.what(), "claude_turn_error"};
    }
    std::string text;
    bool isError = false;
    std::string sessionId;
    try {
        text = s_readClaudeString(object, "result");
        isError = s_readClaudeBool(object, "is_error");
        sessionId = s_readClaudeString(object, "session_id");
    } catch (const std::exception& e) {
        s_logClaudeJson("turn/receive", "unhandled", object);
        return {false, e.what(), "claude_turn_error"};
    }
    // The checks run in order: exit code or is_error, then empty text, then empty session id, and
    // the first that fails decides the error code. For a tool error, the tool's own text is
    // preferred over its raw output.
    if (result.exitCode != 0 || isError) {
        s_logClaudeJson("turn/receive", "unhandled", object);
        return {false, text.empty() ? result.combinedText() : text, "claude_turn_error"};
    }
    if (text.empty()) {
        s_logClaudeJson("turn/receive", "unhandled", object);
        return {false, "Claude Code応答本文が空です。", "claude_empty_response"};
    }
    if (sessionId.empty()) {
        s_logClaudeJson("turn/receive", "unhandled", object);
        return {false, "Claude Code応答のsession_idが空です。", "claude_session_protocol_error"};
    }
    // The key is the prefix plus the session id. Storing it in m_providerInternalId lets the next
    // turn resume that session with --resume.
    const std::string nextKey = std::string(kClaudeSessionKeyPrefix) + sessionId;
    if (nextKey != m_providerInternalId)
        s_logClaudeJson("turn/session", "handled",
                        json{{"previousSessionId", m_providerInternalId}, {"nextSessionId", nextKey}});
    m_providerInternalId = nextKey;
    s_logClaudeJson("turn/receive", "handled", object);
    return {true, text, ""};
}
