// The agents' standing knowledge from the open vault: the personalization (one free text
// the user gives every agent) and agent memories (short typed records that an agent proposes
// or the user writes, approved before use, for every agent or chosen agents). Also the rules
// that validate a memory, order memories, and turn them into the memory prompt.
//
// Lengths count code points of the UTF-8 text. Agent names ("providers"): "codex",
// "claude-code", "lm-studio", "user", and "all" for every agent. In the vault a memory's
// target list is the compact JSON text of an array of strings (["codex","lm-studio"]).
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>
#include <vector>

class KolvaSqliteStatement;

inline constexpr size_t kAgentPersonalizationMaxChars = 4000;
inline constexpr size_t kAgentMemoryNameMaxChars = 80;
inline constexpr size_t kAgentMemoryBodyMaxChars = 1200;
// Active memories given to one agent, at most.
inline constexpr size_t kAgentMemoryPromptLimit = 20;

// Table agent_personalization: one row whose key is 1.
struct KolvaAgentPersonalization {
    bool exists = false;
    std::string body;      // at most 4000 code points
    int64_t updatedAt = 0; // FILETIME ticks of the last save
};

// Table agent_memory: one row per memory. Memories are never deleted; "archived" is the end.
struct KolvaAgentMemory {
    GUID memoryId;       // never zero
    bool exists = false; // read from a stored row
    std::string displayName; // 1 to 80 code points
    std::string body;        // at most 1200 code points
    std::string memoryType = "preference"; // preference, instruction, fact, caution, temporary_policy
    std::string category;
    std::string scope = "vault"; // only "vault" is accepted (the table knows work, revision, node)
    GUID scopeNodeId;            // stays zero
    std::string status = "pending_approval"; // active, disabled, pending_approval, archived
    std::string disabledReason;
    std::string priority = "normal";       // high, normal, low
    std::string confidence = "ai_inferred"; // user_stated, ai_inferred
    std::string source = "ai_proposed";     // user_explicit, ai_proposed, imported
    std::string sourceRef;
    std::string createdByProvider = "user";
    std::string lastModifiedByProvider = "user";
    std::vector<std::string> targetProviders{"all"}; // "all" alone, or distinct agent names
    // none, remember, update, forgetForProvider, forgetGlobally; "none" exactly when not pending.
    std::string pendingAction = "remember";
    GUID supersedesMemoryId; // the memory an update replaces or a forget removes
    int64_t expiresAt = 0;   // 0 never; an active memory with 1 <= expiresAt <= now is left out
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
};

struct KolvaAgentMemoryPrompt {
    std::string personalizationBody;
    std::vector<KolvaAgentMemory> activeMemories; // at most 20, in prompt order
    uint64_t pendingCount = 0;
    std::string markdown;
};

struct KolvaAgentMemoryList {
    std::vector<KolvaAgentMemory> activeMemories;  // at most 20, by s_agentMemoryOrder
    std::vector<KolvaAgentMemory> pendingMemories; // newest first, all of them
};

// "codex", "claude-code", "lm-studio", "user" or "all".
bool s_isValidAgentProvider(const std::string& name);
// True when some entry is "all" or equals `provider` byte for byte.
bool s_providerListMatches(const std::vector<std::string>& targets, const std::string& provider);
// Throws on an empty list, an unknown name, a repeated name, or "all" beside another name.
void s_validateTargetProviders(const std::vector<std::string>& targets);
// The list left after removing agents; "all" in `targets` stands for the four named agents.
std::vector<std::string> s_targetProvidersWithout(const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& removed);
// Throws std::runtime_error with the first rule the memory breaks.
void s_validateAgentMemory(const KolvaAgentMemory& memory);

// The stored pendingAction text as a value; Unknown for any other text.
enum class KolvaAgentMemoryAction { None, Remember, Update, ForgetForProvider, ForgetGlobally, Unknown };
KolvaAgentMemoryAction s_agentMemoryAction(const std::string& pendingAction);
// Throws "AIパーソナライズ本文が長すぎます。" above 4000 code points.
void s_validateAgentPersonalizationBody(const std::string& body);
// Priority ("high", "normal", anything else) ascending, then updatedAt descending, then the
// identifier's 16 bytes ascending.
bool s_agentMemoryOrder(const KolvaAgentMemory& lhs, const KolvaAgentMemory& rhs);
// 0 for "high", 1 for "normal", 2 for anything else.
int s_agentMemoryPriorityRank(const std::string& priority);

std::string s_targetProvidersToJson(const std::vector<std::string>& targets);
// The empty text gives ["all"]; the strings are returned unchecked.
std::vector<std::string> s_targetProvidersFromJson(const std::string& text);

// Reads the 21 columns of agent_memory in table order.
KolvaAgentMemory s_readAgentMemoryRow(const KolvaSqliteStatement& stmt);

// The prompt for one agent from the stored personalization and memories (in any order) at
// `now`. The agent is not checked here.
KolvaAgentMemoryPrompt s_composeAgentMemoryPrompt(const std::string& provider, const std::string& personalizationBody,
                                                  const std::vector<KolvaAgentMemory>& memories, int64_t now);
// The consultation view's lists for one agent, or for every agent with "all". The agent is
// not checked here.
KolvaAgentMemoryList s_selectAgentMemoriesForProvider(const std::string& provider,
                                                      const std::vector<KolvaAgentMemory>& memories, int64_t now);
