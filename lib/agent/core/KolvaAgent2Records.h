// The plain records that travel between the consultation view and an agent provider
// through IKolvaAgent2 and IKolvaAgent2Callback. They are kept together because they only
// make sense as the vocabulary of that one contract; none of them has behaviour.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The stored numbers are fixed: the view's settings and the history name providers by them.
enum class KolvaAgent2ProviderType : uint32_t {
    None = 0,
    Codex = 1,
    ClaudeCode = 2,
    LmStudio = 3,
};

// Built by the view for each turn and copied into the provider's command queue.
struct KolvaAgent2TurnOptions {
    std::optional<GUID> currentNodeId; // the consulted node; absent when there is none
    std::string modelId;               // empty = the provider's default
    std::string reasoningEffort;       // only the Codex provider reads it
};

// What a provider's turn run produces internally.
struct KolvaAgent2TurnResult {
    bool succeeded = false;
    std::string text;      // the reply on success, else the error message
    std::string errorCode; // a short code such as "lmstudio_empty_response"; empty on success
};

struct KolvaAgent2AccountInfo {
    std::string type;
    std::string planType;
};

// Usage limits of the account; the reset times are the providers' (seconds since 1970 UTC).
struct KolvaAgent2RateLimits {
    int32_t primaryUsedPercent = 0;
    int32_t secondaryUsedPercent = 0;
    int64_t primaryResetsAt = 0;
    int64_t secondaryResetsAt = 0;

    // All four zero means the provider reported nothing.
    bool isAvailable() const
    {
        return primaryUsedPercent != 0 || secondaryUsedPercent != 0 || primaryResetsAt != 0 || secondaryResetsAt != 0;
    }
};

// Token usage of the conversation: totals, and the last turn when hasLastUsage is set.
struct KolvaAgent2ContextUsage {
    bool available = false;
    int64_t totalTokens = 0;
    int64_t inputTokens = 0;
    int64_t cachedInputTokens = 0;
    int64_t outputTokens = 0;
    int64_t reasoningOutputTokens = 0;
    bool hasLastUsage = false;
    int64_t lastTotalTokens = 0;
    int64_t lastInputTokens = 0;
    int64_t lastCachedInputTokens = 0;
    int64_t lastOutputTokens = 0;
    int64_t lastReasoningOutputTokens = 0;
    int64_t modelContextWindow = 0; // tokens; 0 = not reported
};

// One provider's model catalogue, as the providers fill it and the view keeps and sends it.
// defaultIndex is not kept consistent with modelIds: every reader checks 0 <= index < size.
struct KolvaAgent2ModelList {
    struct ReasoningEffortOption {
        std::string reasoningEffort; // the effort identifier
        std::string description;
    };
    // Optional per-model details; a model without an entry simply has none.
    struct ModelDetails {
        std::string defaultReasoningEffort; // may be empty
        std::vector<ReasoningEffortOption> reasoningEfforts; // in the provider's order
        std::string displayName; // as the back-end names the model; may be empty
        std::string description; // may be empty
    };

    int32_t defaultIndex = -1;          // index into modelIds; -1 when there is no default
    std::vector<std::string> modelIds;  // model identifiers in the provider's order
    std::map<std::string, ModelDetails> details; // by model identifier
};

enum class KolvaAgent2SystemNotificationKind : uint32_t {
    ContextCompaction = 1,
    PermissionRequired = 2,
    AgentMemoryProposal = 3,
};

struct KolvaAgent2SystemNotification {
    KolvaAgent2SystemNotificationKind kind = KolvaAgent2SystemNotificationKind::ContextCompaction;
    std::string message;     // shown to the user
    std::string payloadJson; // a serialised JSON object; unused by ContextCompaction
    bool active = false;     // ContextCompaction only: compaction started (true) or ended
};

// One tool activity notice: phase is "started", "completed" or "failed".
struct KolvaAgent2McpProgress {
    std::string toolName; // without a leading "sorvandel."
    std::string phase;
    std::string message;
};

// A parked tool call's state; it leaves Pending exactly once.
enum class KolvaAgent2McpApprovalState : uint32_t {
    Pending = 0,
    Approved = 1,
    Denied = 2,
    Cancelled = 3,
};
