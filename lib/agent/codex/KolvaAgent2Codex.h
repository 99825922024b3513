// The Codex agent provider: one long-lived Codex app-server child spoken to in JSON lines
// over stdio (KolvaAgent2CodexAppServer), a loopback MCP endpoint through which the agent
// reads and writes the vault, and the images Codex generates during a turn.
//
// All conversation with the app-server happens on the provider's worker thread, which
// runs queued commands strictly one at a time in queue order: Negotiate (queued by
// setup), Turn (sendTurn) and Login (startLogin).
//
// States:
//     Created --setup (once; a second call raises)--> Negotiating --> Ready | Login required
//     any running state --negotiation abort / stdio failure--> Stopped (final; reported
//         once through onAbort; later sendTurn/startLogin raise the failure text)
//     any --shutdown (also the destructor)--> Shut down
// A cancelled turn is no stop: the app-server is replaced by a new one, which negotiates.
//
// Threads: setup on the view's setup thread; sendTurn, startLogin, cancelTurn, the
// approval decisions, applyRules and the destructor on the UI thread; the image
// operations of the two Codex-only tools on the endpoint's workers. Locks
// (the worker's queue lock, m_imageLock, m_cleanupLock, m_sessionKeyLock) are leaf locks: no
// callback, wait or other lock while one is held.
#pragma once

#include "agent/codex/KolvaAgent2CodexAppServer.h"
#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/mcp/KolvaAgent2McpHttpServer.h"
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "agent/mcp/KolvaAgent2RuleFiles.h"
#include "platform/KolvaManualResetEvent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KolvaAgent2RuleProvider;

class KolvaAgent2Codex : public KolvaAgent2ProviderBase {
public:
    // One remembered "imageGeneration" item.
    struct GeneratedImage {
        std::string imageId;
        std::string savedPath;     // full path of the saved PNG; "" until reported
        std::string revisedPrompt;
        std::string threadId;      // the Codex thread current when it arrived
    };
    // One PNG of the current thread's generated-images folder.
    struct GeneratedImageFile {
        std::string path;
        std::string revisedPrompt;
        int64_t lastWriteTime = INT64_MIN; // file time; the smallest value when unreadable
    };
    // Opens the sign-in page in the user's browser; false when it could not. The app
    // injects one; without it the login reports that the browser could not be opened.
    using UrlOpener = std::function<bool(const std::string& url)>;

    // <local app data>/Sorvandel/tools/codex-cli.
    static std::filesystem::path getToolsRootFolder();

    // Raises std::invalid_argument for a null pointer (the base's checks).
    KolvaAgent2Codex(const std::filesystem::path& toolsRoot, IKolvaAgent2Callback* callback,
                     KolvaAgent2McpProvider* mcpProvider, KolvaAgent2HistoryStore* historyStore);
    ~KolvaAgent2Codex() override;

    void setup(KolvaManualResetEvent* readyEvent) override;
    void shutdown(KolvaManualResetEvent* doneEvent) override;
    void sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                  const KolvaAgent2TurnOptions& options) override;
    void startLogin() override;
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::Codex; }
    void applyRules(KolvaAgent2RuleProvider* rules) override;
    void resetSession() override;

    // Set before setup. The browser opener of the login (https: addresses only reach it).
    void setUrlOpener(UrlOpener opener);
    // Set before setup: how long one request waits for its answer (a mute app-server is
    // failed after it).
    void setRequestTimeout(std::chrono::milliseconds timeout);
    // Set before setup: the steady millisecond clock of the turn's idle limit, the login
    // waits and the rate-limit cache. Empty restores the real clock.
    void setSteadyClock(std::function<uint64_t()> clock);
    // The endpoint's bearer token and port while it runs ("" and 0 otherwise).
    std::string mcpToken() const;
    uint16_t mcpPort() const;
    // The app-server child's process id (and process group); -1 when none runs.
    pid_t appServerProcessId() const;

    // --- Generated images (Codex-only tools; endpoint workers unless noted) ------------------
    // Worker thread, during a turn: remembers an "imageGeneration" item; false otherwise.
    bool recordImageGenerationItem(const nlohmann::json& item);
    bool findGeneratedImagePath(const std::string& imageId, std::string* savedPath);
    // <codex home>/generated_images/<current thread id>; "Codex thread idが未設定です。"
    // (std::invalid_argument) before any thread.
    std::filesystem::path getGeneratedImagesFolder();
    std::vector<GeneratedImageFile> listGeneratedImages(std::optional<uint32_t> limit);
    // error := null on success, else the tool's error result.
    void resolvePutImageMemoArguments(nlohmann::json& error, const nlohmann::json& arguments,
                                      nlohmann::json* rewrittenArguments, std::string* imagePath);
    // After a put_image_memo call that named a generated file: deleted when the memo was
    // created, else kept for deletion at shutdown.
    void settleImageMemo(const std::string& imagePath, bool consumed);
    void salvageGeneratedImages(nlohmann::json& result, const nlohmann::json& arguments);
    void deleteGeneratedImageNow(const std::string& path);
    void keepGeneratedImageForCleanup(const std::string& path);
    std::vector<std::string> pendingImageDeletions() const;

    // The current Codex thread id, copied under its lock (any thread).
    std::string currentThreadId() const;

private:
    // The acceptance test against the real tool registers the endpoint while nobody is
    // signed in, from its own thread while the worker idles.
    friend class KolvaAgent2CodexTestAccess;

    // The worker's last call: the stop's failure reaches the view once, through onAbort.
    void onWorkerEnded() override;
    void _reportStoppedFailure();
    // Why the provider stopped ("" while it runs): the negotiation's failure, else the
    // transport's.
    std::string _stopFailureText();
    // onAbort for a failed command; a transport failure is then not reported again.
    void _reportCommandFailure(const std::string& message);
    uint64_t _now() const;
    void _stampActivity();
    void _publishSessionKey();

    // Transport, on the worker.
    void startAppServer();
    void _startIoThreads();
    void stopAppServer();
    nlohmann::json request(const std::string& method, uint64_t id, const nlohmann::json& params);
    uint64_t _nextId() { return m_nextRequestId++; }

    // Negotiation, account and login, on the worker.
    void negotiate(KolvaManualResetEvent* readyEvent) override;
    void abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent);
    void initializeAppServer(bool sendInitialize);
    void login() override;
    bool waitLoginCompleted(const std::string& loginId, std::string* errorText);
    void waitAccountAfterLogin();
    void refreshRateLimits();
    void storeRateLimits(const KolvaAgent2RateLimits& limits);
    bool handleRateLimitsUpdated(const nlohmann::json& notification);
    void writeMcpServerConfig(bool enabled);
    void registerMcpServer();
    void _ensureMcpServer();

    // Turns, on the worker.
    void runTurnCommand(const GUID& conversationId, const std::string& prompt,
                        const KolvaAgent2TurnOptions& options) override;
    void ensureThread();
    KolvaAgent2TurnResult runCodexTurn(const std::string& text, const KolvaAgent2TurnOptions& options);
    nlohmann::json makeThreadStartParams() const;

    const std::filesystem::path m_toolsRoot;
    UrlOpener m_urlOpener;
    std::function<uint64_t()> m_clock;

    // The worker's stop event (m_commandWorker.stopEvent()) also ends every wait on the
    // app-server; the worker starts once, so once set it stays set.
    std::unique_ptr<KolvaAgent2CodexAppServer> m_appServer;

    std::mutex m_failureLock; // guards the two below
    std::string m_stopFailure; // why the provider stopped, for onAbort and later commands
    bool m_stopFailureReported = false;

    std::vector<KolvaAgent2OpenRuleFile> m_ruleFiles;
    uint64_t m_nextRequestId = 1000;

    uint64_t m_rateLimitsTick = 0;
    KolvaAgent2RateLimits m_cachedRateLimits;
    bool m_hasCachedRateLimits = false;

    mutable std::mutex m_sessionKeyLock;
    std::string m_sessionKey; // copy of m_providerInternalId for the endpoint's workers

    mutable std::mutex m_imageLock;
    std::map<std::string, GeneratedImage> m_generatedImages;
    mutable std::mutex m_cleanupLock;
    std::vector<std::string> m_pendingImageDeletions;

    // The JSON-RPC service behind the endpoint, and the loopback endpoint itself (null
    // until the first negotiation).
    std::unique_ptr<KolvaAgent2McpJsonRpcService> m_mcpService;
    std::unique_ptr<KolvaAgent2McpHttpServer> m_mcpServer;
};
