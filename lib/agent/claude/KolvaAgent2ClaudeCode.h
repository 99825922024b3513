// The Claude Code agent provider. Unlike Codex it keeps no agent process alive: every
// request (the authentication check, the login, the usage query by command, the model
// probe, one consultation turn) is one run of the tool (KolvaAgent2ClaudeCodeRunner), its
// request on standard input, one JSON object read from its standard output once it has
// ended. Nothing streams: a reply reaches the user whole, through the history. The tool
// reaches the vault through the provider's loopback MCP endpoint, named in
// claude-mcp-config.json before each turn; the endpoint's token reaches it only through
// its environment. The usage comes first from the vendor's OAuth usage endpoint
// (KolvaAgent2ClaudeCodeUsageClient), with the token of the tool's credentials file.
//
// The worker runs queued commands one at a time in queue order: Negotiate (setup), Turn
// (sendTurn) and Login (startLogin).
//
// States:
//     Created --setup--> Negotiating --> Ready | Login required        (worker runs)
//     Negotiating --failure--> Stopped (onAbort; the queue refuses commands with the
//         set-up text until setup runs again)
//     any --shutdown (also the destructor)--> Shut down
//
// Threads: setup on the view's setup thread; sendTurn, startLogin, cancelTurn, the approval
// decisions, applyRules and the destructor on the UI thread; the model list is read on the
// worker and written there too, under m_modelLock. Locks (the worker's queue lock, m_modelLock)
// are leaf locks.
#pragma once

#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"
#include "agent/claude/KolvaAgent2ClaudeCodeUsageClient.h"
#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/mcp/KolvaAgent2McpHttpServer.h"
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "agent/mcp/KolvaAgent2RuleFiles.h"
#include "platform/KolvaManualResetEvent.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KolvaAgent2ClaudeCode : public KolvaAgent2ProviderBase {
public:
    // Time limits of the tool's runs.
    static constexpr uint32_t kAuthStatusLimitMs = 15000;
    static constexpr uint32_t kLoginLimitMs = 600000;
    static constexpr uint32_t kModelProbeLimitMs = 600000;
    static constexpr uint32_t kUsageCommandLimitMs = 30000;
    static constexpr uint32_t kTurnIdleLimitMs = 600000;
    // The usage endpoint is asked at most once in this span after a successful answer.
    static constexpr uint64_t kUsageCacheMs = 30000;

    // <local app data>/Sorvandel/tools/claude.
    static std::filesystem::path getToolsRootFolder();

    // Raises std::invalid_argument for a null pointer (the base's checks).
    KolvaAgent2ClaudeCode(const std::filesystem::path& toolsRoot, IKolvaAgent2Callback* callback,
                          KolvaAgent2McpProvider* mcpProvider, KolvaAgent2HistoryStore* historyStore);
    ~KolvaAgent2ClaudeCode() override;

    void setup(KolvaManualResetEvent* readyEvent) override;
    void shutdown(KolvaManualResetEvent* doneEvent) override;
    void sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                  const KolvaAgent2TurnOptions& options) override;
    bool cancelTurn() override;
    void startLogin() override;
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::ClaudeCode; }
    void applyRules(KolvaAgent2RuleProvider* rules) override;

    // Set before setup: where the usage query goes (tests: a loopback host and its CA).
    void setUsageEndpoint(ClaudeUsageEndpoint endpoint);
    // Set before setup: the steady millisecond clock of the usage cache. Empty: the real one.
    void setSteadyClock(std::function<uint64_t()> clock);
    // The running child's process id (also its group id); -1 when none runs.
    pid_t childProcessId() const { return m_runner.childProcessId(); }
    // The endpoint's bearer token and port while it runs ("" and 0 otherwise).
    std::string mcpToken() const;
    uint16_t mcpPort() const;
    // The models of the last probe, the chosen one first.
    std::vector<std::string> modelIds() const;

    // One run of the tool with the provider's environment and working folder; extra
    // variables are added to the environment. Worker thread (tests: any single thread).
    ClaudeCommandResult runCommand(const std::vector<std::string>& arguments, uint32_t timeoutMs, bool idleTimeout,
                                   const std::optional<std::string>& stdinText,
                                   const std::map<std::string, std::string>& extraEnvironment = {});
    // Any thread: ends a running child's process group.
    void terminateChild() { m_runner.terminateChild(); }

    // The tool's argument lists.
    static std::vector<std::string> s_authStatusArguments();
    static std::vector<std::string> s_loginArguments();
    static std::vector<std::string> s_probeArguments();
    // A turn's: sessionId resumes that session; modelId (already checked) becomes "--model".
    static std::vector<std::string> s_turnArguments(const std::optional<std::string>& sessionId,
                                                    const std::filesystem::path& configPath,
                                                    const std::string& modelId);
    // The text of claude-mcp-config.json for the endpoint's port (no token: the tool reads
    // it from SORVANDEL_MCP_TOKEN).
    static std::string s_buildMcpConfigText(uint16_t port);

private:
    uint64_t _now() const;

    void negotiate(KolvaManualResetEvent* readyEvent) override;
    void abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent);
    void checkAccountAndModels();
    void login() override;
    void refreshUsage();
    std::optional<KolvaAgent2RateLimits> fetchUsageFromApi();
    void fetchUsageFromCli();

    void runTurnCommand(const GUID& conversationId, const std::string& prompt,
                        const KolvaAgent2TurnOptions& options) override;
    KolvaAgent2TurnResult runClaudeCodeTurn(const KolvaAgent2HistoryStore::ThreadLog& log, const std::string& turnPrompt,
                                            const std::string& modelId);
    std::filesystem::path writeMcpConfigFile();
    KolvaAgent2TurnResult parseTurnOutput(const ClaudeCommandResult& result);
    void _ensureMcpServer();
    void shutdownInternal();

    const std::filesystem::path m_toolsRoot;
    ClaudeUsageEndpoint m_usageEndpoint;
    std::function<uint64_t()> m_clock;

    // The worker's stop event (m_commandWorker.stopEvent()) also interrupts a running
    // child; the next setup clears it.
    KolvaAgent2ClaudeCodeRunner m_runner;

    std::vector<KolvaAgent2OpenRuleFile> m_ruleFiles;
    std::vector<KolvaAgent2OpenRuleFile> m_mcpConfigFiles;

    uint64_t m_usageFetchTick = 0; // worker only
    std::optional<KolvaAgent2RateLimits> m_cachedUsage;

    mutable std::mutex m_modelLock;
    std::vector<std::string> m_modelIds;

    std::unique_ptr<KolvaAgent2McpJsonRpcService> m_mcpService;
    std::unique_ptr<KolvaAgent2McpHttpServer> m_mcpServer;
};
