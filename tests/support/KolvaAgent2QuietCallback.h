/*
 * Every notice of the provider callback has an empty body here, and the class holds no state, so
 * any notice arriving in any order leaves nothing changed. The parameters are unnamed, so none of
 * the agent pointers or payloads is read.
 */
#pragma once

// A provider callback that ignores every notice, so a test or benchmark overrides only
// the notices it records or waits for.
#include "agent/core/IKolvaAgent2Callback.h"

#include <cstdint>
#include <optional>
#include <string>

// A test class derives from this one and overrides only what it records; these bodies do nothing,
// so its overrides need not call the base versions.
class KolvaAgent2QuietCallback : public IKolvaAgent2Callback {
public:
    void onStartConnecting(IKolvaAgent2*) override {}
    void onPrepareMessage(IKolvaAgent2*, const std::string&) override {}
    void onEndConnecting(IKolvaAgent2*) override {}
    void onAccountNotification(IKolvaAgent2*, const KolvaAgent2AccountInfo&) override {}
    void onLimitNotification(IKolvaAgent2*, const KolvaAgent2RateLimits&) override {}
    void onContextUsageNotification(IKolvaAgent2*, const KolvaAgent2ContextUsage&) override {}
    void onModelListNotification(IKolvaAgent2*, const KolvaAgent2ModelList&) override {}
    void onRequireAuthorization(IKolvaAgent2*) override {}
    void onMessageUpdated(IKolvaAgent2*) override {}
    void onTurnDelta(IKolvaAgent2*, const std::string&) override {}
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification&) override {}
    void onMcpProgress(IKolvaAgent2*, const KolvaAgent2McpProgress&) override {}
    void onAgentMemoAdded(IKolvaAgent2*, const GUID&) override {}
    void onAgentTaskAdded(IKolvaAgent2*, const GUID&) override {}
    // Both optional positions are dropped unread, whether or not they hold a value.
    void onOpenNodeRequest(IKolvaAgent2*, const GUID&, const std::optional<int64_t>&,
                           const std::optional<int64_t>&) override
    {
    }
    void onAbort(IKolvaAgent2*, const std::string&) override {}
};
