// The consultation view's stateless rules: provider ids, modes, scopes and their flags, the
// request readers and the JSON forms of provider reports.
#include "views/consultation/KolvaConsultationViewText.h"

#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"

#include <stdexcept>

namespace KolvaConsultationText {

namespace {
constexpr const char* kProviderMissing = "AIプロバイダが指定されていません。";
constexpr const char* kProviderInvalid = "AIプロバイダが不正です。";
constexpr const char* kCustomPrefix = "custom:";

bool s_startsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at index 0, so this tests the prefix without
    // searching the rest of the text.
    return text.rfind(prefix, 0) == 0;
}
} // namespace

std::string s_normalizeProviderId(const std::string& id)
{
    // Validates by calling s_providerTypeFromId and discarding the result, so an empty or unknown
    // id throws the same error as there. An accepted id is returned unchanged, with no case
    // folding or trimming.
    s_providerTypeFromId(id);
    return id;
}

KolvaAgent2ProviderType s_providerTypeFromId(const std::string& id)
{
    // An empty id gets its own message, distinct from the one thrown at the end for any unmatched
    // text. Matching is exact, so "Codex" or " codex" throws the invalid-provider error.
    if (id.empty())
        throw std::runtime_error(kProviderMissing);
    if (id == "codex")
        return KolvaAgent2ProviderType::Codex;
    if (id == "claude")
        return KolvaAgent2ProviderType::ClaudeCode;
    if (id == "lmstudio")
        return KolvaAgent2ProviderType::LmStudio;
    throw std::runtime_error(kProviderInvalid);
}

std::string s_providerTypeToId(KolvaAgent2ProviderType type)
{
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        return "codex";
    case KolvaAgent2ProviderType::ClaudeCode:
        return "claude";
    case KolvaAgent2ProviderType::LmStudio:
        return "lmstudio";
    // An enum value outside the three gives "" instead of throwing; passed back to
    // s_providerTypeFromId, that "" would raise the missing-provider message.
    default:
        return "";
    }
}

std::string s_providerTypeToJsonString(KolvaAgent2ProviderType type)
{
    return s_providerTypeToId(type);
}

// Memory ids differ from the page ids for two providers: ClaudeCode is "claude-code" here but
// "claude" in s_providerTypeToId, and LmStudio is "lm-studio" rather than "lmstudio". Unlike that
// function, an unknown value throws.
std::string s_providerTypeToMemoryProviderId(KolvaAgent2ProviderType type)
{
    switch (type) {
    case KolvaAgent2ProviderType::Codex:
        return "codex";
    case KolvaAgent2ProviderType::ClaudeCode:
        return "claude-code";
    case KolvaAgent2ProviderType::LmStudio:
        return "lm-studio";
    default:
        throw std::runtime_error(kProviderInvalid);
    }
}

std::string s_normalizeConsultationMode(const std::string& mode)
{
    // Never fails: empty or unknown modes fall back to "free", so "Impression" with a capital
    // becomes "free".
    if (mode == "impression" || mode == "proofreading" || mode == "structure")
        return mode;
    return "free";
}

std::string s_normalizeConsultationScope(const std::string& scope)
{
    // Any text starting with "custom:" is kept verbatim, even an empty list or unknown entries.
    // Those are only read later by s_consultationScopeToFlags.
    if (scope == "subtree" || scope == "revision" || s_startsWith(scope, kCustomPrefix))
        return scope;
    return "current";
}

bool s_customScopeHasItem(const std::string& scope, const std::string& item)
{
    if (!s_startsWith(scope, kCustomPrefix))
        return false;
    // Splits the part after the prefix on commas and compares each entry exactly, with no
    // trimming. Trace for scope "custom:notes, binder" and item "binder": "notes" fails, then "
    // binder" with its leading space fails, and no comma remains, so the result is false. An empty
    // list yields a single entry "".
    const std::string list = scope.substr(std::char_traits<char>::length(kCustomPrefix));
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        // With no comma left, npos makes substr take the rest of the list as the final entry.
        const std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (entry == item)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

uint32_t s_consultationScopeToFlags(const std::string& scope, bool allowMcpContext)
{
    using namespace KolvaAgent2McpScope;
    // A disallowed MCP context overrides every scope and yields None.
    if (!allowMcpContext)
        return None;
    if (scope == "subtree")
        return CurrentSubtree;
    if (scope == "revision")
        return RevisionAll;
    // Anything other than subtree, revision or custom maps to CurrentNode, so "current" and any
    // unnormalised text land here.
    if (!s_startsWith(scope, kCustomPrefix))
        return CurrentNode;
    // Custom flags come only from the four known item names, and unknown items add no bit.
    // "custom:" or "custom:foo" gives None, and "custom:notes,manuscripts" gives Manuscripts |
    // UserNotes. CurrentNode is never set for a custom scope.
    uint32_t flags = None;
    if (s_customScopeHasItem(scope, "manuscripts"))
        flags |= Manuscripts;
    if (s_customScopeHasItem(scope, "settings"))
        flags |= Settings;
    if (s_customScopeHasItem(scope, "binder"))
        flags |= Binder;
    if (s_customScopeHasItem(scope, "notes"))
        flags |= UserNotes;
    return flags;
}

// These names differ from the consultation scope texts ("current_subtree", not "subtree"). Only
// the seven names below grant flags, and "manuscript_and_settings" is the only combination.
uint32_t s_requiredScopeToFlags(const std::string& requiredScope)
{
    using namespace KolvaAgent2McpScope;
    if (requiredScope == "current_subtree")
        return CurrentSubtree;
    if (requiredScope == "revision_all")
        return RevisionAll;
    if (requiredScope == "manuscript_only")
        return Manuscripts;
    if (requiredScope == "settings_only")
        return Settings;
    if (requiredScope == "manuscript_and_settings")
        return Manuscripts | Settings;
    if (requiredScope == "binder_only")
        return Binder;
    if (requiredScope == "custom_user_notes")
        return UserNotes;
    // Any other name, including "", grants nothing.
    return None;
}

std::string s_parseMemoryProviderFilter(const std::string& filter, KolvaAgent2ProviderType current)
{
    // "" and "current" go through s_providerTypeToMemoryProviderId, which can throw for an unknown
    // current type. Explicit filters use the memory spellings, so "claude" is rejected while
    // "claude-code" and "all" pass through unchanged.
    if (filter.empty() || filter == "current")
        return s_providerTypeToMemoryProviderId(current);
    if (filter == "codex" || filter == "claude-code" || filter == "lm-studio" || filter == "all")
        return filter;
    throw std::runtime_error("Agent Memoryの表示対象providerが不正です。");
}

bool s_isNullUuid(const GUID& id)
{
    return id.isNull();
}

uint32_t s_findRevisionOfNode(const KolvaOutlineState* state, uint32_t nodeIndex)
{
    // A null state or kNoNodeIndex is tolerated and answered with kNoNodeIndex. Only a real index
    // past nodeCount throws, and that check runs before the ancestor walk.
    if (!state || nodeIndex == kNoNodeIndex)
        return kNoNodeIndex;
    if (nodeIndex >= state->nodeCount())
        throw std::out_of_range("node index is out of range.");
    return s_findAncestorOrSelfOfKind(state, nodeIndex, KolvaNodeKind::Revision);
}

std::string s_jsonStringOrEmpty(const nlohmann::json& object, const char* key)
{
    // A non-object, a missing key or a non-string value such as 5 all give "", so callers cannot
    // tell these cases from a present empty string.
    if (!object.is_object())
        return "";
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

std::string s_requireJsonString(const nlohmann::json& object, const char* key, const char* message)
{
    // Because missing and empty read the same, a present but empty string also throws message.
    std::string value = s_jsonStringOrEmpty(object, key);
    if (value.empty())
        throw std::runtime_error(message);
    return value;
}

GUID s_guidFromRequestText(const std::string& text)
{
    // Empty text is rejected before conversion is attempted.
    if (text.empty())
        throw std::runtime_error("UUID convert failed.");
    return s_guidFromString(text);
}

std::string s_uuidToJsonString(const GUID& id)
{
    return s_guidToString(id);
}

uint64_t s_fileTimeToUnixSeconds(int64_t fileTime)
{
    // FILETIME counts 100-nanosecond ticks from 1601, and this constant is the tick count at the
    // Unix epoch. Subtracting it and dividing by 10,000,000 gives whole seconds, truncated:
    // kUnixEpoch + 25,000,000 gives 2. Times at or before 1970 return 0, so the unsigned cast
    // never wraps.
    constexpr int64_t kUnixEpoch = 116444736000000000;
    if (fileTime <= kUnixEpoch)
        return 0;
    return static_cast<uint64_t>((fileTime - kUnixEpoch) / 10000000);
}

nlohmann::json s_accountToJson(const KolvaAgent2AccountInfo& account)
{
    return {{"type", account.type}, {"planType", account.planType}};
}

nlohmann::json s_rateLimitsToJson(const KolvaAgent2RateLimits& limits)
{
    // Each limit is sent twice: nested under primary/secondary, and flattened with primary as
    // short and secondary as long. The page can read either shape.
    return {{"available", limits.isAvailable()},
            {"primary", {{"usedPercent", limits.primaryUsedPercent}, {"resetsAt", limits.primaryResetsAt}}},
            {"secondary", {{"usedPercent", limits.secondaryUsedPercent}, {"resetsAt", limits.secondaryResetsAt}}},
            {"shortLimit", limits.primaryUsedPercent},
            {"longLimit", limits.secondaryUsedPercent},
            {"shortLimitResetsAt", limits.primaryResetsAt},
            {"longLimitResetsAt", limits.secondaryResetsAt}};
}

nlohmann::json s_contextUsageToJson(const KolvaAgent2ContextUsage& usage)
{
    // Without a positive window no percentage can be computed, so the report becomes JSON null
    // rather than dividing by zero.
    if (!usage.available || usage.modelContextWindow <= 0)
        return nullptr;
    // The context figures use the last turn's usage when one was reported, and otherwise the
    // running totals, which are also sent on their own. For example, lastTotalTokens 32,000 in a
    // 128,000 window gives usedPercent 25.0.
    const bool last = usage.hasLastUsage;
    const int64_t contextTokens = last ? usage.lastTotalTokens : usage.totalTokens;
    return {{"available", true},
            {"contextTokens", contextTokens},
            {"contextInputTokens", last ? usage.lastInputTokens : usage.inputTokens},
            {"contextCachedInputTokens", last ? usage.lastCachedInputTokens : usage.cachedInputTokens},
            {"contextOutputTokens", last ? usage.lastOutputTokens : usage.outputTokens},
            {"contextReasoningOutputTokens", last ? usage.lastReasoningOutputTokens : usage.reasoningOutputTokens},
            {"totalTokens", usage.totalTokens},
            {"inputTokens", usage.inputTokens},
            {"cachedInputTokens", usage.cachedInputTokens},
            {"outputTokens", usage.outputTokens},
            {"reasoningOutputTokens", usage.reasoningOutputTokens},
            {"hasLastUsage", usage.hasLastUsage},
            {"last",
             {{"totalTokens", usage.lastTotalTokens},
              {"inputTokens", usage.lastInputTokens},
              {"cachedInputTokens", usage.lastCachedInputTokens},
              {"outputTokens", usage.lastOutputTokens},
              {"reasoningOutputTokens", usage.lastReasoningOutputTokens}}},
            {"modelContextWindow", usage.modelContextWindow},
            {"usedPercent", static_cast<double>(contextTokens) * 100.0 / static_cast<double>(usage.modelContextWindow)}};
}

nlohmann::json s_modelListToJson(const KolvaAgent2ModelList& models)
{
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < models.modelIds.size(); ++i) {
        const std::string& id = models.modelIds[i];
        nlohmann::json entry = {{"id", id},
                                {"model", id},
                                {"displayName", id},
                                {"isDefault", models.defaultIndex >= 0 && static_cast<size_t>(models.defaultIndex) == i}};
        // id, model and displayName all start as the id. Details override the name and description
        // only when non-empty, and a model without details has no effort fields at all.
        const auto details = models.details.find(id);
        if (details != models.details.end()) {
            // The back-end's own name and description, where it reports them.
            if (!details->second.displayName.empty())
                entry["displayName"] = details->second.displayName;
            if (!details->second.description.empty())
                entry["description"] = details->second.description;
            entry["defaultReasoningEffort"] = details->second.defaultReasoningEffort;
            nlohmann::json efforts = nlohmann::json::array();
            for (const auto& option : details->second.reasoningEfforts)
                efforts.push_back({{"id", option.reasoningEffort}, {"description", option.description}});
            entry["reasoningEfforts"] = std::move(efforts);
        }
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace KolvaConsultationText
