// The LM Studio agent provider: a local LM Studio server consulted over its native HTTP
// API. No child process, no login, no usage data. At setup the worker reads the server's
// model list; each turn is one blocking POST of the whole turn to "/chat", which tells LM
// Studio where the provider's loopback MCP endpoint is, so the model can read the vault
// through the twelve tools exposed to it. Turns of one conversation are chained through
// the "response_id" of the last good reply ("previous_response_id").
//
// States:
//     Created --setup--> Negotiating --model list read--> Ready (turns run in queue order)
//                             '--failure (onAbort)--> Failed (final: the worker has ended,
//                                 sendTurn raises the set-up text; the view makes a new one)
//     any --shutdown (also the destructor)--> Shut down (sendTurn raises the set-up text)
//
// Threads: setup on the view's setup thread; sendTurn, cancelTurn, startLogin, applyRules,
// the approval decisions and the destructor on the UI thread; negotiation, turns and all
// HTTP traffic on the worker; LM Studio's tool calls on the endpoint's workers, which
// reads the turn's context length. Locks (the worker's queue lock, m_rulesLock,
// m_modelLock) are leaf locks: no callback, wait or transfer while one is held.
#pragma once

#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/mcp/KolvaAgent2McpHttpServer.h"
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "platform/KolvaManualResetEvent.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class KolvaAgent2RuleProvider;

class KolvaAgent2LmStudio : public KolvaAgent2ProviderBase {
public:
    // The model list's time-out and the chat's (connect and stall limits of the transfer).
    static constexpr uint32_t kModelListTimeoutMs = 15000;
    static constexpr uint32_t kChatTimeoutMs = 600000;

    // baseUrl as the settings give it (normalised here). Raises std::invalid_argument for a
    // null pointer (the base's checks).
    KolvaAgent2LmStudio(std::string baseUrl, IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                        KolvaAgent2HistoryStore* historyStore);
    ~KolvaAgent2LmStudio() override;

    void setup(KolvaManualResetEvent* readyEvent) override;
    // Cancels a running turn first, so the worker is joined at once, not after the POST's
    // ten-minute limit.
    void shutdown(KolvaManualResetEvent* doneEvent) override;
    void sendTurn(const GUID& conversationId, const std::string& utf8Prompt,
                  const KolvaAgent2TurnOptions& options) override;
    // LM Studio has no sign-in of ours: reports that through onAbort and changes nothing.
    void startLogin() override;
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::LmStudio; }
    void applyRules(KolvaAgent2RuleProvider* rules) override;

    const std::string& baseUrl() const { return m_baseUrl; }
    // The negotiated default model and its context length ("" and 0 before).
    std::string modelId() const;
    int64_t contextLength() const;

    // The guide to the exposed tools that ends every turn's rules text: a fixed Markdown
    // head, then one line per exposed tool in catalog order.
    static std::string s_buildLmStudioToolGuide();

private:
    void negotiate(KolvaManualResetEvent* readyEvent) override;
    void _abortNegotiation(const std::string& message, KolvaManualResetEvent* readyEvent);
    void loadModels();
    KolvaAgent2ModelList fetchModelList();

    void runTurnCommand(const GUID& conversationId, const std::string& prompt,
                        const KolvaAgent2TurnOptions& options) override;
    // Picks the turn's model: the chosen one when the server's list holds it, else the
    // negotiated default.
    void _chooseTurnModel(const std::string& chosenModelId);
    KolvaAgent2TurnResult _runLmStudioTurn(const std::string& turnPrompt);
    nlohmann::json makeChatRequest(const std::string& input);
    void _ensureMcpServer();
    void _stampActivity();
    std::string _rulesText() const;

    const std::string m_baseUrl;
    // The endpoint's token goes to LM Studio only when the base URL names this machine.
    const bool m_baseUrlIsLoopback;

    mutable std::mutex m_rulesLock; // guards m_rulesText
    std::string m_rulesText;

    mutable std::mutex m_modelLock; // guards the model fields below
    std::string m_modelId;          // negotiated default; "" before
    int64_t m_contextLength = 0;    // of m_modelId; 0 = unknown
    std::map<std::string, int64_t> m_modelContextLengths;
    std::string m_turnModelId;      // the running (or last) turn's model
    int64_t m_turnContextLength = 0;

    std::unique_ptr<KolvaAgent2McpJsonRpcService> m_mcpService;
    std::unique_ptr<KolvaAgent2McpHttpServer> m_mcpServer; // null until a turn needs it
};
