// Argument readers, result skeletons and result-code texts of the MCP tools.
#include "agent/mcp/KolvaAgent2McpToolArguments.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaDebugOutput.h"

#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

// Each suffix is appended to the member's name by s_refuse, so the message names the member but
// never quotes the value it held.
constexpr const char* kMissingSuffix = " が指定されていません。";
constexpr const char* kNotStringSuffix = " はstringで指定してください。";
constexpr const char* kOutOfRangeSuffix = " の範囲が不正です。";
constexpr const char* kNotIntegerSuffix = " はintegerで指定してください。";
constexpr const char* kNotBooleanSuffix = " はbooleanで指定してください。";
constexpr const char* kNotUuidSuffix = " はUUID文字列で指定してください。";
// Whole messages with no member name, used only by the alternatives reader, where the complaint
// cannot be pinned to one of several accepted names.
constexpr const char* kRequiredMissing = "必須string引数が指定されていません。";
constexpr const char* kRequiredNotString = "必須string引数はstringで指定してください。";

// Being [[noreturn]] lets the readers below end a branch, or the whole function, on this call with
// no return statement after it.
[[noreturn]] void s_refuse(const char* name, const char* suffix)
{
    throw std::invalid_argument(std::string(name) + suffix);
}

// The member, or null when absent or JSON null.
const json* s_presentValue(const json& arguments, const char* name)
{
    // Absence, a non-object arguments value and JSON null all come out as null here, so every
    // reader built on this treats {}, {"x":null} and an array the same way.
    const json* value = s_findToolArgument(arguments, name);
    if (value == nullptr || value->is_null())
        return nullptr;
    return value;
}

// A non-empty string of the digits 0-9 only, accumulated with an overflow guard.
std::optional<uint64_t> s_parseDigits(const std::string& text)
{
    // The empty string is refused rather than read as 0, so "" given for a number argument gets
    // the not-an-integer complaint.
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        // Any sign, blank, decimal point or exponent stops the parse, so "+5", " 5" and "1e3" are
        // all refused.
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // This tests value*10+digit <= UINT64_MAX without overflowing. For "18446744073709551615"
        // the last step has value 1844674407370955161 and bound (UINT64_MAX-5)/10 =
        // 1844674407370955161, so it passes. For "18446744073709551616" the bound is
        // 1844674407370955160, so it is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::string s_mcpResultCodeToString(KolvaAgent2McpResultCode code)
{
    // An enumerator added without a case here is written as "unknown".
    switch (code) {
    case KolvaAgent2McpResultCode::Ok: return "ok";
    case KolvaAgent2McpResultCode::Limited: return "limited";
    case KolvaAgent2McpResultCode::InvalidRequest: return "invalid_request";
    case KolvaAgent2McpResultCode::InvalidCursor: return "invalid_cursor";
    case KolvaAgent2McpResultCode::SearchNotFound: return "search_not_found";
    case KolvaAgent2McpResultCode::SearchMismatch: return "search_mismatch";
    case KolvaAgent2McpResultCode::StartNodeUnavailable: return "start_node_unavailable";
    case KolvaAgent2McpResultCode::PermissionRequired: return "permission_required";
    case KolvaAgent2McpResultCode::NotFound: return "not_found";
    }
    return "unknown";
}

json s_makeOkResult()
{
    return json{{"status", "ok"}};
}

json s_makeToolErrorResult(const std::string& errorCode, const std::string& message)
{
    return json{{"status", "error"}, {"errorCode", errorCode}, {"message", message}};
}

json s_makeApprovalCancelledResult()
{
    return s_makeToolErrorResult("permission_cancelled", "MCP承認待機を中断しました。");
}

std::string s_toolErrorMessage(const std::exception& failure)
{
    const std::string_view text = failure.what();
    // The texts meant for the user are Japanese; internal faults are the store's English words,
    // which may carry a Japanese cause after them.
    if (s_isOwnFailure(failure))
        return std::string(text);
    // The original text reaches only the debug output; the caller's error result carries the fixed
    // message below instead.
    s_debugOutput("[Agent2 MCP] a tool failed inside: " + std::string(text));
    return "Sorvandel MCP toolの処理中に内部エラーが発生しました。";
}

const json* s_findToolArgument(const json& arguments, const char* name)
{
    // For an array, a string or null as arguments, every member counts as absent. Readers with a
    // default then return it, and required readers refuse with the missing-member text.
    if (!arguments.is_object())
        return nullptr;
    auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : &*it;
}

std::string s_requireStringArgument(const json& arguments, const char* name)
{
    const json* value = s_presentValue(arguments, name);
    if (value == nullptr)
        s_refuse(name, kMissingSuffix);
    // An empty string passes; only absence, null and non-string types are refused.
    if (!value->is_string())
        s_refuse(name, kNotStringSuffix);
    return value->get<std::string>();
}

std::string s_readRequiredStringArgument(const json& arguments, const char* name)
{
    // Same rules and messages as s_requireStringArgument; the two names are interchangeable.
    return s_requireStringArgument(arguments, name);
}

std::optional<std::string> s_readOptionalStringArgument(const json& arguments, const char* name)
{
    const json* value = s_presentValue(arguments, name);
    if (value == nullptr)
        return std::nullopt;
    // A present value of another type, such as a number or an array, is an error rather than
    // absent, unlike null.
    if (!value->is_string())
        s_refuse(name, kNotStringSuffix);
    return value->get<std::string>();
}

std::optional<std::string> s_readOptionalStringField(const json& arguments, const char* name)
{
    return s_readOptionalStringArgument(arguments, name);
}

std::string s_readStringArgumentOrEmpty(const json& arguments, const char* name)
{
    // Absent, null and "" all give the empty string, so the caller cannot tell them apart; a wrong
    // type still throws.
    return s_readOptionalStringArgument(arguments, name).value_or(std::string());
}

uint32_t s_readUInt32Argument(const json& arguments, const char* name, uint32_t defaultValue)
{
    const json* value = s_presentValue(arguments, name);
    if (value == nullptr)
        return defaultValue;
    // Unsigned is checked first because nlohmann's is_number_integer is also true for unsigned
    // values. Reading one above INT64_MAX through get<int64_t> would not give its value.
    if (value->is_number_unsigned()) {
        const uint64_t number = value->get<uint64_t>();
        if (number > UINT32_MAX)
            s_refuse(name, kOutOfRangeSuffix);
        return static_cast<uint32_t>(number);
    }
    if (value->is_number_integer()) {
        const int64_t number = value->get<int64_t>();
        // A JSON -1 is refused as out of range, not as a non-integer.
        if (number < 0 || number > static_cast<int64_t>(UINT32_MAX))
            s_refuse(name, kOutOfRangeSuffix);
        return static_cast<uint32_t>(number);
    }
    if (value->is_string()) {
        // A digit string such as "50" is accepted. "-1" fails the digit parse and gets the
        // not-an-integer text, while "4294967296" parses and gets the out-of-range text.
        const std::optional<uint64_t> number = s_parseDigits(value->get_ref<const std::string&>());
        if (!number)
            s_refuse(name, kNotIntegerSuffix);
        if (*number > UINT32_MAX)
            s_refuse(name, kOutOfRangeSuffix);
        return static_cast<uint32_t>(*number);
    }
    // Floats (even 5.0), booleans, arrays and objects end here. Falling off the end is fine
    // because s_refuse never returns.
    s_refuse(name, kNotIntegerSuffix);
}

std::optional<int64_t> s_readOptionalInt64Argument(const json& arguments, const char* name)
{
    const json* value = s_presentValue(arguments, name);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return static_cast<int64_t>(value->get<uint64_t>()); // same 64-bit pattern
    if (value->is_number_integer())
        return value->get<int64_t>();
    if (value->is_string()) {
        const std::optional<uint64_t> number = s_parseDigits(value->get_ref<const std::string&>());
        // A string can only give 0 to INT64_MAX, since no minus sign is read.
        // "9223372036854775808" is refused with the not-an-integer text, not the range text.
        if (!number || *number > static_cast<uint64_t>(INT64_MAX))
            s_refuse(name, kNotIntegerSuffix);
        return static_cast<int64_t>(*number);
    }
    s_refuse(name, kNotIntegerSuffix);
}

bool s_readBoolArgument(const json& arguments, const char* name)
{
    const json* value = s_presentValue(arguments, name);
    // Absent or null means false, so a tool cannot tell an omitted flag from an explicit false.
    if (value == nullptr)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        // Matching is exact: "True", "1" or " true" fall through to the refusal, as do numbers.
        if (text == "true")
            return true;
        if (text == "false")
            return false;
    }
    s_refuse(name, kNotBooleanSuffix);
}

GUID s_parseUuidArgument(const std::string& text, const char* name)
{
    try {
        return s_guidFromString(text);
    } catch (const std::exception&) {
        s_refuse(name, kNotUuidSuffix);
    }
}

GUID s_readRequiredUuidArgument(const json& arguments, const char* name)
{
    // An absent, null or non-string member is refused by the string reader, under the member's
    // name, before any UUID parsing.
    return s_parseUuidArgument(s_requireStringArgument(arguments, name), name);
}

std::optional<GUID> s_readOptionalUuidArgument(const json& arguments, const char* name)
{
    const std::optional<std::string> text = s_readOptionalStringArgument(arguments, name);
    if (!text)
        return std::nullopt;
    // A present but malformed text throws; it is not turned into nullopt.
    return s_parseUuidArgument(*text, name);
}

std::string s_readRequiredAlternativeStringArgument(const json& arguments, std::initializer_list<const char*> names)
{
    // Names are tried in the given order. An empty list, or one where no name is present, ends at
    // the missing-member throw below.
    for (const char* name : names) {
        const json* value = s_findToolArgument(arguments, name);
        if (value == nullptr)
            continue;
        // A present member decides, even a null one: the next name is not tried.
        if (value->is_null())
            throw std::invalid_argument(kRequiredMissing);
        if (!value->is_string())
            throw std::invalid_argument(kRequiredNotString);
        return value->get<std::string>();
    }
    throw std::invalid_argument(kRequiredMissing);
}

GUID s_readRequiredNodeIdArgument(const json& arguments, std::initializer_list<const char*> names)
{
    return s_parseUuidArgument(s_readRequiredAlternativeStringArgument(arguments, names), "nodeId");
}

std::string s_dumpToolResult(const json& result)
{
    return result.dump(-1, ' ', false, json::error_handler_t::replace);
}
