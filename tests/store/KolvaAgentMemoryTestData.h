// The memories behind the golden memory prompt (tests/data/store/agent-memory-prompt.md):
// 25 active memories for "codex" of mixed priority (one of them expires later), so the prompt
// keeps 20, plus memories it must leave out or only count. Fixed identifiers and times keep
// the text stable.
#pragma once

#include "store/rules/KolvaAgentMemory.h"
#include "store/KolvaStoreTestSupport.h"

#include <string>
#include <vector>

namespace kolva_test {

inline constexpr int64_t kPromptNow = 133500000000000000;

inline KolvaAgentMemory agentMemory(uint32_t n, const std::string& status, std::vector<std::string> targets)
{
    KolvaAgentMemory m;
    m.memoryId = testGuid(1000 + n);
    m.displayName = "記憶" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    m.body = "本文" + std::to_string(n) + "：地の文は常体で書く。";
    m.status = status;
    m.pendingAction = status == "pending_approval" ? "remember" : "none";
    m.targetProviders = std::move(targets);
    m.createdAt = kPromptNow - 100000;
    m.updatedAt = kPromptNow - 1000 * n;
    return m;
}

inline std::vector<KolvaAgentMemory> goldenPromptMemories()
{
    static const char* const kPriorities[] = {"high", "normal", "low"};
    static const char* const kTypes[] = {"preference", "instruction", "fact", "caution", "temporary_policy"};
    const std::vector<std::string> kTargets[] = {{"all"}, {"codex"}, {"user", "codex"}};
    std::vector<KolvaAgentMemory> memories;
    for (uint32_t n = 1; n <= 24; ++n) {
        KolvaAgentMemory m = agentMemory(n, "active", kTargets[n % 3]);
        m.priority = kPriorities[n % 3];
        m.memoryType = kTypes[n % 5];
        m.confidence = n % 2 ? "user_stated" : "ai_inferred";
        m.source = "user_explicit";
        memories.push_back(m);
    }
    // Two memories share a time: the identifier bytes decide.
    memories[3].updatedAt = memories[6].updatedAt;

    KolvaAgentMemory expired = agentMemory(30, "active", {"codex"});
    expired.priority = "high";
    expired.expiresAt = kPromptNow - 1;
    memories.push_back(expired);
    KolvaAgentMemory expiresLater = agentMemory(31, "active", {"all"});
    expiresLater.priority = "high";
    expiresLater.expiresAt = kPromptNow + 1;
    memories.push_back(expiresLater);
    KolvaAgentMemory otherAgent = agentMemory(32, "active", {"claude-code"});
    otherAgent.priority = "high";
    memories.push_back(otherAgent);
    memories.push_back(agentMemory(33, "pending_approval", {"all"}));
    memories.push_back(agentMemory(34, "pending_approval", {"codex"}));
    memories.push_back(agentMemory(35, "pending_approval", {"lm-studio"}));
    memories.push_back(agentMemory(36, "archived", {"codex"}));
    memories.push_back(agentMemory(37, "disabled", {"all"}));
    return memories;
}

inline const char* goldenPersonalization()
{
    return "敬語は使わないでください。\n```\nコードフェンスもそのまま\n```";
}

} // namespace kolva_test
