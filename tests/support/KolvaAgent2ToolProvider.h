#pragma once

// A provider with no back-end: it only serves the agent tools, so tests and benchmarks can
// drive the dispatcher and the approval wait as a running turn would.
#include "agent/core/KolvaAgent2ProviderBase.h"
#include "platform/KolvaManualResetEvent.h"

#include <string>

class KolvaAgent2ToolProvider : public KolvaAgent2ProviderBase {
public:
    using KolvaAgent2ProviderBase::KolvaAgent2ProviderBase;
    void setup(KolvaManualResetEvent* e) override { e->set(); }
    void shutdown(KolvaManualResetEvent* e) override { e->set(); }
    void sendTurn(const GUID&, const std::string&, const KolvaAgent2TurnOptions&) override {}
    void startLogin() override {}
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::Codex; }
    void applyRules(KolvaAgent2RuleProvider*) override {}
    // What a turn's start does: the provider's history items go to this conversation.
    void bind(const GUID& conversationId) { bindConversation(conversationId); }
    // A turn in progress, as a provider's worker marks it while the agent runs: cancelTurn
    // acts only then.
    void setTurnRunning(bool running) { m_turnRunning = running; }
};
