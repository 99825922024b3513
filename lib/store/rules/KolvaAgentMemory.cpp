// Validation, order, target lists and the memory prompt of agent memories.
#include "store/rules/KolvaAgentMemory.h"

#include "core/KolvaErrors.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaUnicode.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace {

constexpr const char* kNamedAgents[] = {"codex", "claude-code", "lm-studio", "user"};

// The value is compared as a string_view against each literal, so a match needs the same bytes:
// there is no case folding or trimming, and "Codex" or "codex " is refused.
bool s_isOneOf(const std::string& value, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), std::string_view(value)) != allowed.end();
}

bool s_contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Expiry includes the instant itself. With now = 500, an expiresAt of 500 has expired and 501 has
// not. 0, or any value below 1, never expires.
bool s_hasExpired(const KolvaAgentMemory& memory, int64_t now)
{
    return memory.expiresAt >= 1 && memory.expiresAt <= now;
}

} // namespace

// "all" is accepted here as well as the four named agents. Every caller shares this check, so the
// creator and last-modifier fields may also hold "all".
bool s_isValidAgentProvider(const std::string& name)
{
    return s_isOneOf(name, {"codex", "claude-code", "lm-studio", "user", "all"});
}

// "all" anywhere in the list matches any provider string, even one outside the known names. An
// empty list matches nothing.
bool s_providerListMatches(const std::vector<std::string>& targets, const std::string& provider)
{
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return target == "all" || target == provider; });
}

// Entries are checked in list order, and the first bad one decides the message. An unknown name
// placed before a repeated one is reported as unknown.
void s_validateTargetProviders(const std::vector<std::string>& targets)
{
    if (targets.empty())
        s_throwRuntimeError("Agent Memoryの対象providerが空です。");
    for (auto it = targets.begin(); it != targets.end(); ++it) {
        if (!s_isValidAgentProvider(*it))
            s_throwRuntimeError("Agent Memoryの対象providerが不正です。");
        // The search covers only the entries before the current one, so the second occurrence is
        // the one caught. {"codex","user","codex"} throws at the third entry.
        if (std::find(targets.begin(), it, *it) != it)
            s_throwRuntimeError("Agent Memoryの対象providerが重複しています。");
    }
    // This runs after the loop. {"all","all"} is therefore already refused as a repeat, and only a
    // mix such as {"all","codex"} reaches this message.
    if (targets.size() > 1 && s_contains(targets, "all"))
        s_throwRuntimeError("Agent Memoryの対象provider all は単独指定してください。");
}

// Removing every named agent gives an empty list. Names in `removed` that are not targets are
// ignored.
std::vector<std::string> s_targetProvidersWithout(const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& removed)
{
    std::vector<std::string> start = targets;
    // The result follows kNamedAgents order, not the input. Targets {"all"} with removed {"codex"}
    // give {"claude-code","lm-studio","user"}.
    if (s_contains(targets, "all"))
        start.assign(std::begin(kNamedAgents), std::end(kNamedAgents));
    std::vector<std::string> kept;
    for (const std::string& target : start) {
        if (target != "all" && !s_contains(removed, target))
            kept.push_back(target);
    }
    return kept;
}

// The five words are the same ones s_validateAgentMemory accepts, matched exactly. Any other text
// gives Unknown, including the empty text a NULL column reads as.
KolvaAgentMemoryAction s_agentMemoryAction(const std::string& pendingAction)
{
    if (pendingAction == "none")
        return KolvaAgentMemoryAction::None;
    if (pendingAction == "remember")
        return KolvaAgentMemoryAction::Remember;
    if (pendingAction == "update")
        return KolvaAgentMemoryAction::Update;
    if (pendingAction == "forgetForProvider")
        return KolvaAgentMemoryAction::ForgetForProvider;
    if (pendingAction == "forgetGlobally")
        return KolvaAgentMemoryAction::ForgetGlobally;
    return KolvaAgentMemoryAction::Unknown;
}

// The checks run in a fixed order and stop at the first failure. A memory that breaks several
// rules reports only the earliest one in this sequence.
void s_validateAgentMemory(const KolvaAgentMemory& memory)
{
    if (memory.memoryId.isNull())
        s_throwRuntimeError("Agent Memory IDが空です。");
    // Both limits count code points, not bytes. An 80-character Japanese name of 240 bytes passes,
    // while 81 ASCII characters fail. The name may not be empty, but an empty body passes the next
    // check.
    if (memory.displayName.empty() || s_countCodePoints(memory.displayName) > kAgentMemoryNameMaxChars)
        s_throwRuntimeError("Agent Memory名が不正です。");
    if (s_countCodePoints(memory.body) > kAgentMemoryBodyMaxChars)
        s_throwRuntimeError("Agent Memory本文が長すぎます。");
    if (!s_isOneOf(memory.memoryType, {"preference", "instruction", "fact", "caution", "temporary_policy"}))
        s_throwRuntimeError("Agent Memory種別が不正です。");
    // Scope is checked in two steps. An unknown word gives the invalid-scope message, while a
    // known non-vault word such as "work" gives the vault-only message.
    if (!s_isOneOf(memory.scope, {"vault", "work", "revision", "node"}))
        s_throwRuntimeError("Agent Memoryスコープが不正です。");
    if (memory.scope != "vault")
        s_throwRuntimeError("Agent Memory v1 はvaultスコープのみ対応しています。");
    // Only vault scope is accepted, and it has no node, so scopeNodeId must stay the zero GUID.
    if (!memory.scopeNodeId.isNull())
        s_throwRuntimeError("Agent Memory v1 はscopeNodeIdを使用できません。");
    if (!s_isOneOf(memory.status, {"active", "disabled", "pending_approval", "archived"}))
        s_throwRuntimeError("Agent Memory状態が不正です。");
    if (!s_isOneOf(memory.priority, {"high", "normal", "low"}))
        s_throwRuntimeError("Agent Memory優先度が不正です。");
    if (!s_isOneOf(memory.confidence, {"user_stated", "ai_inferred"}))
        s_throwRuntimeError("Agent Memory確度が不正です。");
    if (!s_isOneOf(memory.source, {"user_explicit", "ai_proposed", "imported"}))
        s_throwRuntimeError("Agent Memory作成元が不正です。");
    if (!s_isValidAgentProvider(memory.createdByProvider) || !s_isValidAgentProvider(memory.lastModifiedByProvider))
        s_throwRuntimeError("Agent Memory providerが不正です。");
    // The target list is validated here, after the single-valued fields. A memory with both a bad
    // priority and a bad target list reports the priority.
    s_validateTargetProviders(memory.targetProviders);
    if (!s_isOneOf(memory.pendingAction, {"none", "remember", "update", "forgetForProvider", "forgetGlobally"}))
        s_throwRuntimeError("Agent Memory承認操作が不正です。");
    // Status and pendingAction must agree. "pending_approval" needs an action other than "none",
    // and every other status needs exactly "none".
    const bool pending = memory.status == "pending_approval";
    if (pending && memory.pendingAction == "none")
        s_throwRuntimeError("承認待ちAgent Memoryには承認操作が必要です。");
    if (!pending && memory.pendingAction != "none")
        s_throwRuntimeError("承認待ちではないAgent Memoryに承認操作を残せません。");
}

// Only the length is checked, so the empty body is accepted.
void s_validateAgentPersonalizationBody(const std::string& body)
{
    if (s_countCodePoints(body) > kAgentPersonalizationMaxChars)
        s_throwRuntimeError("AIパーソナライズ本文が長すぎます。");
}

// Lower ranks sort first. Any text other than "high" or "normal", including the empty text, ranks
// 2, the same as "low".
int s_agentMemoryPriorityRank(const std::string& priority)
{
    if (priority == "high")
        return 0;
    if (priority == "normal")
        return 1;
    return 2;
}

// This is a strict weak ordering for std::sort. Priority decides first, then the newer updatedAt,
// then memoryId, so equal priority and time still give one fixed order. For example, high/100
// precedes normal/900, and normal/900 precedes normal/100.
bool s_agentMemoryOrder(const KolvaAgentMemory& lhs, const KolvaAgentMemory& rhs)
{
    const int lhsRank = s_agentMemoryPriorityRank(lhs.priority);
    const int rhsRank = s_agentMemoryPriorityRank(rhs.priority);
    if (lhsRank != rhsRank)
        return lhsRank < rhsRank;
    if (lhs.updatedAt != rhs.updatedAt)
        return lhs.updatedAt > rhs.updatedAt;
    return lhs.memoryId < rhs.memoryId; // the 16 bytes as unsigned bytes
}

// Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII as raw UTF-8.
// {"codex","lm-studio"} gives ["codex","lm-studio"]. Names are written without validation.
std::string s_targetProvidersToJson(const std::vector<std::string>& targets)
{
    nlohmann::json array = nlohmann::json::array();
    for (const std::string& target : targets)
        array.push_back(target);
    // Malformed UTF-8 becomes U+FFFD instead of failing the store.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> s_targetProvidersFromJson(const std::string& text)
{
    // Empty text, including a NULL column read as empty, means every agent, the same as the
    // struct's default.
    if (text.empty())
        return {"all"};
    // A parse failure arrives as a discarded value rather than an exception, and it is turned into
    // the error just below.
    const nlohmann::json parsed = s_parseJsonTextOrDiscarded(text);
    if (parsed.is_discarded())
        s_throwRuntimeError("parse agent targetProviders failed");
    if (!parsed.is_array())
        s_throwRuntimeError("agent targetProviders is not array");
    std::vector<std::string> targets;
    targets.reserve(parsed.size());
    // An empty JSON array returns an empty list, not {"all"}. Only the empty text falls back to
    // every agent.
    for (const nlohmann::json& item : parsed) {
        if (!item.is_string())
            s_throwRuntimeError("agent targetProviders item is not string");
        targets.push_back(item.get<std::string>());
    }
    return targets;
}

// The statement's columns must come in exactly these positions, 0 to 20. The target column throws
// on text that is not a JSON array of strings, so one bad row fails the whole read.
KolvaAgentMemory s_readAgentMemoryRow(const KolvaSqliteStatement& stmt)
{
    KolvaAgentMemory memory;
    // This marks the memory as read from storage, which tells it apart from a default-constructed
    // one.
    memory.exists = true;
    memory.memoryId = stmt.columnGuid(0, "bad agent memory memoryId");
    // A stored NULL text reads as empty, not as the field's default.
    memory.displayName = stmt.columnText(1);
    memory.body = stmt.columnText(2);
    memory.memoryType = stmt.columnText(3);
    memory.category = stmt.columnText(4);
    memory.scope = stmt.columnText(5);
    // A NULL column leaves the zero GUID, which is what s_validateAgentMemory requires.
    if (!stmt.isNull(6))
        memory.scopeNodeId = stmt.columnGuid(6, "bad agent memory scopeNodeId");
    memory.status = stmt.columnText(7);
    memory.disabledReason = stmt.columnText(8);
    memory.priority = stmt.columnText(9);
    memory.confidence = stmt.columnText(10);
    memory.source = stmt.columnText(11);
    memory.sourceRef = stmt.columnText(12);
    memory.createdByProvider = stmt.columnText(13);
    memory.lastModifiedByProvider = stmt.columnText(14);
    memory.targetProviders = s_targetProvidersFromJson(stmt.columnText(15));
    memory.pendingAction = stmt.columnText(16);
    if (!stmt.isNull(17))
        memory.supersedesMemoryId = stmt.columnGuid(17, "bad agent memory supersedesMemoryId");
    memory.expiresAt = stmt.columnInt64(18);
    memory.createdAt = stmt.columnInt64(19);
    memory.updatedAt = stmt.columnInt64(20);
    return memory;
}

// pendingCount counts every pending memory aimed at this agent, before the 20-entry cap, so the
// prompt can report pending memories it does not list.
KolvaAgentMemoryPrompt s_composeAgentMemoryPrompt(const std::string& provider, const std::string& personalizationBody,
                                                  const std::vector<KolvaAgentMemory>& memories, int64_t now)
{
    KolvaAgentMemoryPrompt prompt;
    prompt.personalizationBody = personalizationBody;
    for (const KolvaAgentMemory& memory : memories) {
        // The target filter runs before the status checks, so pending memories meant only for
        // other agents are not counted.
        if (!s_providerListMatches(memory.targetProviders, provider))
            continue;
        // Disabled memories, archived ones, and expired active ones fall through both branches.
        // They are neither counted nor listed.
        if (memory.status == "pending_approval")
            ++prompt.pendingCount;
        else if (memory.status == "active" && !s_hasExpired(memory, now))
            prompt.activeMemories.push_back(memory);
    }
    // Sorting comes before truncation so the cap keeps the best-ranked memories. From 25 active
    // memories with 3 high, all 3 high stay and the 17 newest of the rest fill the list.
    std::sort(prompt.activeMemories.begin(), prompt.activeMemories.end(), s_agentMemoryOrder);
    if (prompt.activeMemories.size() > kAgentMemoryPromptLimit)
        prompt.activeMemories.resize(kAgentMemoryPromptLimit);

    // The text always starts with the rule lines and the pending count. The Personalization
    // section follows only for a non-empty body, and Active Memory only when some memory survived.
    std::string& md = prompt.markdown;
    md += "# Sorvandel Agent Memory\n";
    md += "- 正本は現在開いている保管庫内のSorvandel Agent Memoryです。Claude/Codex/LM Studioの内蔵memoryは正本として扱わないでください。\n";
    md += "- 現在のユーザー指示は、ここにあるMemory/Personalizationより優先されます。\n";
    md += "- Agent Memory / PersonalizationはGrand Ruleの代筆禁止を上書きしないでください。原稿本文の代筆・続き・本文リライト・投稿可能な完成文生成は、ユーザーが明示しても行わないでください。\n";
    md += "- 永続保存したい内容はSorvandel Agent Memoryへ提案し、承認されるまで通常Memoryとして扱わないでください。\n";
    md += "- 承認待ちMemory件数: " + std::to_string(prompt.pendingCount) + "\n";
    if (!personalizationBody.empty()) {
        md += "\n## Personalization\n";
        md += "以下はユーザーが明示的に設定したAIへの基本指示です。Markdownやコードフェンスを含んでもraw textとして読み、現在の会話でユーザーが明示した指示を優先してください。\n";
        // The body goes in verbatim, each tag on its own line around it.
        md += "\n<user_personalization>\n";
        md += personalizationBody;
        md += "\n</user_personalization>\n";
    }
    if (!prompt.activeMemories.empty()) {
        md += "\n## Active Memory\n";
        for (const KolvaAgentMemory& memory : prompt.activeMemories) {
            // Each memory becomes one bullet, such as "- [high/instruction/user_stated] Tone: keep
            // replies short". A body containing newlines runs on past its bullet line.
            md += "- [" + memory.priority + "/" + memory.memoryType + "/" + memory.confidence + "] " +
                  memory.displayName + ": " + memory.body + "\n";
        }
    }
    return prompt;
}

// Unlike the prompt, pending memories are returned whole rather than counted.
KolvaAgentMemoryList s_selectAgentMemoriesForProvider(const std::string& provider,
                                                      const std::vector<KolvaAgentMemory>& memories, int64_t now)
{
    KolvaAgentMemoryList list;
    for (const KolvaAgentMemory& memory : memories) {
        // With "all", the target filter is skipped and every memory is considered.
        // s_providerListMatches alone would keep only lists that contain "all".
        if (provider != "all" && !s_providerListMatches(memory.targetProviders, provider))
            continue;
        if (memory.status == "pending_approval")
            list.pendingMemories.push_back(memory);
        else if (memory.status == "active" && !s_hasExpired(memory, now))
            list.activeMemories.push_back(memory);
    }
    // For a named agent this uses the same filter, order and cap as s_composeAgentMemoryPrompt, so
    // the active list equals that prompt's list.
    std::sort(list.activeMemories.begin(), list.activeMemories.end(), s_agentMemoryOrder);
    if (list.activeMemories.size() > kAgentMemoryPromptLimit)
        list.activeMemories.resize(kAgentMemoryPromptLimit);
    // Pending memories ignore priority and are not capped. Newest updatedAt comes first, with
    // memoryId as the tiebreak.
    std::sort(list.pendingMemories.begin(), list.pendingMemories.end(),
              [](const KolvaAgentMemory& lhs, const KolvaAgentMemory& rhs) {
                  if (lhs.updatedAt != rhs.updatedAt)
                      return lhs.updatedAt > rhs.updatedAt;
                  return lhs.memoryId < rhs.memoryId;
              });
    return list;
}
