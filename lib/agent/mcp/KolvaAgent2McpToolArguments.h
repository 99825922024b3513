// The readers every MCP tool uses for its arguments object, the two result skeletons, and
// the result-code texts. One set of rules for absent members, null, wrong JSON types,
// numbers written as strings and identifiers, one wording for every complaint: a reader
// that refuses a member throws std::invalid_argument "<name><suffix>", which the dispatcher
// answers with "invalid_arguments". Stateless; safe from any thread.
#pragma once

#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

// Outcome of the text search, written as text into its results.
enum class KolvaAgent2McpResultCode : uint32_t {
    Ok = 0,
    Limited = 1,
    InvalidRequest = 2,
    InvalidCursor = 3,
    SearchNotFound = 4,
    SearchMismatch = 5,
    StartNodeUnavailable = 6,
    PermissionRequired = 7,
    NotFound = 8,
};

// "unknown" for a value outside the enumeration.
std::string s_mcpResultCodeToString(KolvaAgent2McpResultCode code);

// {"status":"ok"}: every per-tool builder starts from it.
nlohmann::json s_makeOkResult();
// {"status":"error","errorCode":…,"message":…}; both texts copied unchanged.
nlohmann::json s_makeToolErrorResult(const std::string& errorCode, const std::string& message);
// The result of a call whose wait for the user's approval was broken off (its client gone,
// the endpoint stopping): "permission_cancelled".
nlohmann::json s_makeApprovalCancelledResult();
// The message of a failed tool for its error result: the exception's own text when it was
// written for the user (Japanese), else a fixed Japanese text; an internal fault's text (a
// storage step, a library's English) goes to the debug output only.
std::string s_toolErrorMessage(const std::exception& failure);
// The paging members of a listing's result: "limit", "cursor", "nextCursor" and "hasMore",
// from the page's members of those names.
template <typename Page>
void s_addPageFields(nlohmann::json& result, const Page& page)
{
    result["limit"] = page.limit;
    result["cursor"] = page.cursor;
    result["nextCursor"] = page.nextCursor;
    result["hasMore"] = page.hasMore;
}
// The result of one page of a listing: {"status":"ok"}, the paging members, the page's
// items under listKey and what they are listed from (a root, a site) under ownerKey.
template <typename Page>
nlohmann::json s_makePageResult(const Page& page, const char* listKey, nlohmann::json items, const char* ownerKey,
                                nlohmann::json owner)
{
    nlohmann::json result = s_makeOkResult();
    s_addPageFields(result, page);
    result[listKey] = std::move(items);
    result[ownerKey] = std::move(owner);
    return result;
}
// A JSON array of toJson(item) for every item, in order.
template <typename Items, typename ToJson>
nlohmann::json s_jsonArrayOf(const Items& items, ToJson toJson)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : items)
        array.push_back(toJson(item));
    return array;
}

// The member's value (JSON null included), or null when absent or the arguments are not an object.
const nlohmann::json* s_findToolArgument(const nlohmann::json& arguments, const char* name);

// Readers. Except for s_findToolArgument and s_readRequiredNodeIdArgument, a member holding
// JSON null counts as absent.
std::string s_requireStringArgument(const nlohmann::json& arguments, const char* name);
std::string s_readRequiredStringArgument(const nlohmann::json& arguments, const char* name);
std::optional<std::string> s_readOptionalStringArgument(const nlohmann::json& arguments, const char* name);
std::optional<std::string> s_readOptionalStringField(const nlohmann::json& arguments, const char* name);
std::string s_readStringArgumentOrEmpty(const nlohmann::json& arguments, const char* name);
// A JSON integer 0 … 2^32-1 or a plain digit string (no sign, blank or exponent).
uint32_t s_readUInt32Argument(const nlohmann::json& arguments, const char* name, uint32_t defaultValue);
// Any JSON integer (negative ones too) or a digit string up to 2^63-1.
std::optional<int64_t> s_readOptionalInt64Argument(const nlohmann::json& arguments, const char* name);
// A JSON boolean, or exactly "true" / "false".
bool s_readBoolArgument(const nlohmann::json& arguments, const char* name);
// The empty text is the null GUID.
GUID s_parseUuidArgument(const std::string& text, const char* name);
GUID s_readRequiredUuidArgument(const nlohmann::json& arguments, const char* name);
std::optional<GUID> s_readOptionalUuidArgument(const nlohmann::json& arguments, const char* name);
// The first of the names that is present decides, even when it holds null; a malformed
// identifier is reported under the name "nodeId" whichever member held it.
GUID s_readRequiredNodeIdArgument(const nlohmann::json& arguments, std::initializer_list<const char*> names);
// The same rule for a plain string (get_skill's "skillId" / "name").
std::string s_readRequiredAlternativeStringArgument(const nlohmann::json& arguments,
                                                    std::initializer_list<const char*> names);

// A tool result as text; invalid UTF-8 in any string is written as U+FFFD instead of failing.
std::string s_dumpToolResult(const nlohmann::json& result);
