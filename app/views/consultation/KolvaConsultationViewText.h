// The stateless rules of the consultation view shared by its source files: provider ids and
// their texts, consultation modes and scopes and their MCP scope flags, the readers of page
// requests, and the JSON forms of the provider reports sent to the page.
//
// The view's scope rule differs from the settings file's: a "custom:" scope passes through
// unchanged here (the page's list is kept as sent), while settings.json stores its own
// normalised form. Hence a namespace of their own.
//
// Stateless; safe from any thread.
#pragma once

#include "agent/core/KolvaAgent2Records.h"
#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class KolvaOutlineState;

namespace KolvaConsultationText {

// The status while a sign-in waits for the user; the page shows the address under it.
inline constexpr const char* kSignInWaitingText =
    "ブラウザでログインを完了してください。ブラウザが開かないときは、表示されたアドレスをブラウザで開いてください。";

// "codex", "lmstudio" or "claude" as given; "AIプロバイダが指定されていません。" for "",
// "AIプロバイダが不正です。" for anything else (exact, case-sensitive).
std::string s_normalizeProviderId(const std::string& id);
KolvaAgent2ProviderType s_providerTypeFromId(const std::string& id);
// "codex", "claude", "lmstudio"; "" for any other value. Settings, history and page texts.
std::string s_providerTypeToId(KolvaAgent2ProviderType type);
std::string s_providerTypeToJsonString(KolvaAgent2ProviderType type);
// "codex", "claude-code", "lm-studio"; "AIプロバイダが不正です。" for another value.
std::string s_providerTypeToMemoryProviderId(KolvaAgent2ProviderType type);
// "impression", "proofreading", "structure" as given; anything else "free".
std::string s_normalizeConsultationMode(const std::string& mode);
// "subtree", "revision" and any "custom:" text as given; anything else "current".
std::string s_normalizeConsultationScope(const std::string& scope);
// Whether a "custom:" scope lists item exactly (entries are not trimmed).
bool s_customScopeHasItem(const std::string& scope, const std::string& item);
// KolvaAgent2McpScope flags of a scope; 0 whenever MCP context is not allowed.
uint32_t s_consultationScopeToFlags(const std::string& scope, bool allowMcpContext);
// Flags of a permission request's required scope; 0 for a name that cannot be granted.
uint32_t s_requiredScopeToFlags(const std::string& requiredScope);
// The Agent Memory provider id a list filter names ("" and "current": the current type's).
// "Agent Memoryの表示対象providerが不正です。" for another text.
std::string s_parseMemoryProviderFilter(const std::string& filter, KolvaAgent2ProviderType current);
bool s_isNullUuid(const GUID& id);
// Nearest Revision ancestor-or-self; ~0u for a null state, ~0u index, a dead node on the way
// or none. "node index is out of range." for an index past the outline.
uint32_t s_findRevisionOfNode(const KolvaOutlineState* state, uint32_t nodeIndex);

// Page request readers: the string member, or "" (never throws); the same but an empty
// result throws std::runtime_error(message).
std::string s_jsonStringOrEmpty(const nlohmann::json& object, const char* key);
std::string s_requireJsonString(const nlohmann::json& object, const char* key, const char* message);
// "UUID convert failed." for a text that is not a GUID (also for "").
GUID s_guidFromRequestText(const std::string& text);
std::string s_uuidToJsonString(const GUID& id);
// Unix seconds of a FILETIME; 0 up to 1970.
uint64_t s_fileTimeToUnixSeconds(int64_t fileTime);

// JSON forms of the provider reports.
nlohmann::json s_accountToJson(const KolvaAgent2AccountInfo& account);
nlohmann::json s_rateLimitsToJson(const KolvaAgent2RateLimits& limits);
// null unless available with a context window above 0.
nlohmann::json s_contextUsageToJson(const KolvaAgent2ContextUsage& usage);
nlohmann::json s_modelListToJson(const KolvaAgent2ModelList& models);

} // namespace KolvaConsultationText
