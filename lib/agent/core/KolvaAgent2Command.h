// The unit of work of a provider's worker thread. Every provider queues these by value
// under its command lock and runs them one at a time, in queue order, on its worker.
#pragma once

#include "agent/core/KolvaAgent2Records.h"
#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>

class KolvaManualResetEvent;

// The stored numbers are fixed; a command of another kind is taken and dropped.
enum class KolvaAgent2CommandKind : uint32_t { Negotiate = 1, Turn = 2, Login = 3 };

// One queued unit of work, held by value.
struct KolvaAgent2Command {
    KolvaAgent2CommandKind kind = KolvaAgent2CommandKind::Negotiate;
    KolvaManualResetEvent* readyEvent = nullptr; // Negotiate only
    GUID conversationId{};                       // Turn only
    std::string prompt;                          // Turn only, UTF-8
    KolvaAgent2TurnOptions options;              // Turn only
};
