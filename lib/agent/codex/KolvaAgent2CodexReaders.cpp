// The Codex back-end's message readers, payload parsers and JSON trace.
#include "agent/codex/KolvaAgent2CodexReaders.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaDebugOutput.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

using nlohmann::json;

namespace {

// Matched by s_isCodexAuthError as substrings of the ASCII-lowercased text. Every phrase is
// lowercase, so the match ignores the case of ASCII letters.
constexpr std::array<std::string_view, 8> kAuthPhrases{
    "unauthorized",
    "401 unauthorized",
    "token_invalidated",
    "authentication token has been invalidated",
    "refresh token was revoked",
    "could not be refreshed",
    "please log out and sign in again",
    "please sign in again",
};

// A member holding JSON null is reported as missing, so every reader built on this treats null
// exactly like an absent key.
const json* s_findMember(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A count of the token usage: all five must be present for the block to count.
bool s_readTokenBlock(const json& block, int64_t& total, int64_t& input, int64_t& cached, int64_t& output,
                      int64_t& reasoning)
{
    if (!block.is_object())
        return false;
    const auto t = s_readCodexTokenCount(block, "totalTokens");
    const auto i = s_readCodexTokenCount(block, "inputTokens");
    const auto c = s_readCodexTokenCount(block, "cachedInputTokens");
    const auto o = s_readCodexTokenCount(block, "outputTokens");
    const auto r = s_readCodexTokenCount(block, "reasoningOutputTokens");
    // The outputs are written only after all five counts pass, so a rejected block leaves the
    // caller's fields as they were.
    if (!t || !i || !c || !o || !r)
        return false;
    total = *t;
    input = *i;
    cached = *c;
    output = *o;
    reasoning = *r;
    return true;
}

} // namespace

// A missing or null member gives an empty string, indistinguishable from an empty one. Any other
// non-string type throws.
std::string s_readCodexString(const json& object, const char* key)
{
    const json* member = s_findMember(object, key);
    if (!member)
        return {};
    if (!member->is_string())
        s_throwRuntimeError("Codex app-serverの文字列フィールド形式が不正です。");
    return member->get<std::string>();
}

// A missing or null member reads as false; a non-boolean throws.
bool s_readCodexBool(const json& object, const char* key)
{
    const json* member = s_findMember(object, key);
    if (!member)
        return false;
    if (!member->is_boolean())
        s_throwRuntimeError("Codex app-serverの真偽値フィールド形式が不正です。");
    return member->get<bool>();
}

// Unlike the readers above this never throws: a missing or non-string "method" gives an empty
// string.
std::string s_readCodexMethod(const json& message)
{
    if (!message.is_object())
        return {};
    const auto it = message.find("method");
    if (it == message.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Strips kCodexSessionKeyPrefix when the key starts with it. Any other key, including a bare
// thread id, is returned unchanged.
std::string s_threadIdFromSessionKey(const std::string& sessionKey)
{
    const std::string_view prefix = kCodexSessionKeyPrefix;
    if (sessionKey.size() >= prefix.size() && sessionKey.compare(0, prefix.size(), prefix) == 0)
        return sessionKey.substr(prefix.size());
    return sessionKey;
}

bool s_isCodexAuthError(const std::string& text)
{
    if (text.empty())
        return false;
    // Only ASCII A–Z are lowered, so UTF-8 multibyte sequences pass through untouched. For
    // example, "Refresh Token Was Revoked" becomes "refresh token was revoked" and matches.
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string_view phrase : kAuthPhrases) {
        if (lowered.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

// Looks at error.message first, then error.body. A non-string value in either throws through
// s_readCodexString rather than reading as no match.
bool s_isAuthErrorResponse(const json& response)
{
    if (!response.is_object())
        return false;
    const auto it = response.find("error");
    if (it == response.end() || !it->is_object())
        return false;
    if (s_isCodexAuthError(s_readCodexString(*it, "message")))
        return true;
    const std::string body = s_readCodexString(*it, "body");
    return !body.empty() && s_isCodexAuthError(body);
}

// Walks arrays and objects depth-first. Each object whose type is "imageGeneration" and whose
// result is a string gets that string replaced by a marker with its byte count: a 4194304-byte
// result becomes "<image base64 omitted bytes=4194304>".
void s_redactImageBase64(json& value)
{
    if (value.is_array()) {
        for (json& element : value)
            s_redactImageBase64(element);
        return;
    }
    if (!value.is_object())
        return;
    const auto type = value.find("type");
    const auto result = value.find("result");
    if (type != value.end() && type->is_string() && type->get<std::string>() == "imageGeneration" &&
        result != value.end() && result->is_string())
        *result = "<image base64 omitted bytes=" + std::to_string(result->get_ref<const std::string&>().size()) + ">";
    // The replaced result is now a short string, so the recursion into it does nothing.
    for (auto& [key, member] : value.items())
        s_redactImageBase64(member);
}

// Works on a copy, so the caller's message keeps its image data. A null phase or state becomes an
// empty field. The state "handled" yields an empty text, which s_logCodexJson takes as nothing to
// print.
std::string s_formatCodexJsonTrace(const char* phase, const char* state, const json& message)
{
    const std::string stateText = state ? state : "";
    if (stateText == "handled")
        return {};
    json copy = message;
    s_redactImageBase64(copy);
    // Invalid UTF-8 from the peer is traced with replacement characters, never thrown.
    const std::string serialised = copy.dump(2, ' ', false, json::error_handler_t::replace);
    return "[Agent2 Codex JSON] phase=" + std::string(phase ? phase : "") + " state=" + stateText +
           " bytes=" + std::to_string(serialised.size()) + "\n[Agent2 Codex JSON begin]\n" + serialised +
           "\n[Agent2 Codex JSON end]\n";
}

void s_logCodexJson(const char* phase, const char* state, const json& message)
{
    const std::string text = s_formatCodexJsonTrace(phase, state, message);
    if (!text.empty())
        s_debugOutput(text);
}

// A missing field becomes an empty string; a non-string one throws.
KolvaAgent2AccountInfo s_parseCodexAccount(const json& account)
{
    KolvaAgent2AccountInfo info;
    info.type = s_readCodexString(account, "type");
    info.planType = s_readCodexString(account, "planType");
    return info;
}

// Missing gives 0. Only whole numbers in [0, INT32_MAX] are accepted: 42 and 42.0 give 42, while
// 42.5, -1, 2^31 and non-numbers reach the throw below.
int32_t s_readCodexUsedPercent(const json& window)
{
    const json* value = s_findMember(window, "usedPercent");
    if (!value)
        return 0;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        if (n <= static_cast<uint64_t>(kMax))
            return static_cast<int32_t>(n);
    } else if (value->is_number_integer()) {
        const int64_t n = value->get<int64_t>();
        if (n >= 0 && n <= kMax)
            return static_cast<int32_t>(n);
    } else if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= 0.0 && d <= static_cast<double>(kMax))
            return static_cast<int32_t>(d);
    }
    s_throwRuntimeError("Codex app-serverの使用量情報を解釈できません。");
}

// Missing gives 0. Unlike the percentage, negative integers are kept as they are, and unsigned
// values above INT64_MAX are clamped to it.
int64_t s_readCodexResetsAt(const json& window)
{
    const json* value = s_findMember(window, "resetsAt");
    if (!value)
        return 0;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(n);
    }
    if (value->is_number_integer())
        return value->get<int64_t>();
    if (value->is_number_float()) {
        // Cut to an integer; a value outside the range (or not finite) is clamped rather
        // than converted with undefined behaviour.
        const double d = value->get<double>();
        if (std::isnan(d))
            return 0;
        // 9.2233720368547758e18 is 2^63, the first double past INT64_MAX, so this bound and the
        // one below keep the cast defined. Infinities clamp, and NaN was already mapped to 0.
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    s_throwRuntimeError("Codex app-serverの時刻フィールド形式が不正です。");
}

// A missing or non-object rateLimits, primary or secondary leaves those fields at their defaults.
// A malformed value inside a present window throws.
KolvaAgent2RateLimits s_parseCodexRateLimits(const json& result)
{
    KolvaAgent2RateLimits limits;
    if (!result.is_object())
        return limits;
    const auto rateLimits = result.find("rateLimits");
    if (rateLimits == result.end() || !rateLimits->is_object())
        return limits;
    const auto primary = rateLimits->find("primary");
    if (primary != rateLimits->end() && primary->is_object()) {
        limits.primaryUsedPercent = s_readCodexUsedPercent(*primary);
        limits.primaryResetsAt = s_readCodexResetsAt(*primary);
    }
    const auto secondary = rateLimits->find("secondary");
    if (secondary != rateLimits->end() && secondary->is_object()) {
        limits.secondaryUsedPercent = s_readCodexUsedPercent(*secondary);
        limits.secondaryResetsAt = s_readCodexResetsAt(*secondary);
    }
    return limits;
}

// Hidden models are skipped before they get an index, so defaultIndex counts visible models only.
// For data [A hidden, B, C isDefault] the result is modelIds [B, C] with defaultIndex 1. A model
// without a string id is skipped silently, but a visible one without a supportedReasoningEfforts
// array throws.
KolvaAgent2ModelList s_parseCodexModelList(const json& result)
{
    if (!result.is_object() || !result.contains("data") || !result["data"].is_array())
        s_throwRuntimeError("Codex app-serverのモデル一覧data形式が不正です。");
    KolvaAgent2ModelList list;
    for (const json& model : result["data"]) {
        if (!model.is_object())
            s_throwRuntimeError("Codex app-serverのモデル情報形式が不正です。");
        if (s_readCodexBool(model, "hidden"))
            continue;
        const auto id = model.find("id");
        if (id == model.end() || !id->is_string())
            continue;
        const int32_t index = static_cast<int32_t>(list.modelIds.size());
        const std::string modelId = id->get<std::string>();
        list.modelIds.push_back(modelId);

        const auto efforts = model.find("supportedReasoningEfforts");
        if (efforts == model.end() || !efforts->is_array())
            s_throwRuntimeError("Codex app-serverの推論候補形式が不正です。");
        KolvaAgent2ModelList::ModelDetails details;
        details.displayName = s_readCodexString(model, "displayName");
        details.description = s_readCodexString(model, "description");
        details.defaultReasoningEffort = s_readCodexString(model, "defaultReasoningEffort");
        for (const json& option : *efforts) {
            if (!option.is_object())
                s_throwRuntimeError("Codex app-serverの推論候補形式が不正です。");
            const auto effort = option.find("reasoningEffort");
            const auto description = option.find("description");
            if (effort == option.end() || !effort->is_string() || effort->get_ref<const std::string&>().empty() ||
                description == option.end() || !description->is_string())
                s_throwRuntimeError("Codex app-serverの推論候補形式が不正です。");
            details.reasoningEfforts.push_back({effort->get<std::string>(), description->get<std::string>()});
        }
        list.details.emplace(modelId, std::move(details)); // a repeated id keeps its first details
        // When several models are marked default, the last one wins.
        if (s_readCodexBool(model, "isDefault"))
            list.defaultIndex = index;
    }
    // With no default marked and at least one id, the first visible model becomes the default.
    if (list.defaultIndex == -1 && !list.modelIds.empty())
        list.defaultIndex = 0;
    return list;
}

// Accepts only non-negative whole numbers that fit int64_t: 12 and 12.0 give 12. 12.5, -3, 2^63,
// strings, booleans and a missing key all give nullopt.
std::optional<int64_t> s_readCodexTokenCount(const json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t n = it->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (it->is_number_integer()) {
        const int64_t n = it->get<int64_t>();
        if (n < 0)
            return std::nullopt;
        return n;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < 0.0 || d >= 9.2233720368547758e18)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Every failure gives nullopt, including any std::exception thrown while reading, so a malformed
// notification never escapes as an exception.
std::optional<KolvaAgent2ContextUsage> s_parseCodexTokenUsage(const json& notification)
{
    try {
        const auto params = notification.find("params");
        if (!notification.is_object() || params == notification.end() || !params->is_object())
            return std::nullopt;
        const auto tokenUsage = params->find("tokenUsage");
        if (tokenUsage == params->end() || !tokenUsage->is_object())
            return std::nullopt;
        const auto window = s_readCodexTokenCount(*tokenUsage, "modelContextWindow");
        // A window under 1 token is treated as no usage.
        if (!window || *window < 1)
            return std::nullopt;
        KolvaAgent2ContextUsage usage;
        const auto total = tokenUsage->find("total");
        if (total == tokenUsage->end() ||
            !s_readTokenBlock(*total, usage.totalTokens, usage.inputTokens, usage.cachedInputTokens, usage.outputTokens,
                              usage.reasoningOutputTokens))
            return std::nullopt;
        const auto last = tokenUsage->find("last");
        // "last" is optional when absent or null. When present it must be complete, or the whole
        // usage is dropped, and only then is hasLastUsage set.
        if (last != tokenUsage->end() && !last->is_null()) {
            if (!s_readTokenBlock(*last, usage.lastTotalTokens, usage.lastInputTokens, usage.lastCachedInputTokens,
                                  usage.lastOutputTokens, usage.lastReasoningOutputTokens))
                return std::nullopt;
            usage.hasLastUsage = true;
        }
        usage.modelContextWindow = *window;
        usage.available = true;
        return usage;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Prefers a non-empty "text", then a non-empty "message", then the concatenated string "text" of
// each content part. Parts [{"text":"Hel"},{"type":"x"},{"text":"lo"}] give "Hello". A non-string
// text or message throws.
std::string s_extractAgentMessageText(const json& item)
{
    if (!item.is_object())
        return {};
    std::string text = s_readCodexString(item, "text");
    if (!text.empty())
        return text;
    text = s_readCodexString(item, "message");
    if (!text.empty())
        return text;
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array())
        return {};
    for (const json& part : *content) {
        if (!part.is_object())
            continue;
        const auto partText = part.find("text");
        if (partText != part.end() && partText->is_string())
            text += partText->get_ref<const std::string&>();
    }
    return text;
}

bool s_isContextCompactionItem(const json& notification)
{
    if (!notification.is_object())
        return false;
    const auto params = notification.find("params");
    if (params == notification.end() || !params->is_object())
        return false;
    const auto item = params->find("item");
    if (item == params->end() || !item->is_object())
        return false;
    return s_readCodexString(*item, "type") == "contextCompaction";
}

// The codexErrorInfo kind is checked first. Any other string or object kind falls through to
// matching the message phrases, and a number, boolean or array kind throws.
bool s_isTurnAuthError(const json& turn)
{
    if (!turn.is_object())
        return false;
    const auto error = turn.find("error");
    if (error == turn.end() || !error->is_object())
        return false;
    const auto info = error->find("codexErrorInfo");
    if (info != error->end()) {
        // The tool reports simple kinds as a string and kinds with details as an object
        // ({"httpConnectionFailed": {...}}); only the kind "unauthorized" means sign in again.
        if (info->is_string() && info->get_ref<const std::string&>() == "unauthorized")
            return true;
        if (info->is_object() && info->contains("unauthorized"))
            return true;
        if (!info->is_null() && !info->is_string() && !info->is_object())
            s_throwRuntimeError("Codex app-serverの文字列フィールド形式が不正です。");
    }
    return s_isCodexAuthError(s_readCodexString(*error, "message"));
}

// Accepts either {"thread":{"id":...}} or the thread object itself. A missing, null or empty id
// throws, and a non-string id throws through s_readCodexString.
std::string s_readThreadId(const json& result)
{
    const json* thread = &result;
    if (result.is_object()) {
        const auto it = result.find("thread");
        if (it != result.end() && it->is_object())
            thread = &*it;
    }
    if (!thread->is_object())
        s_throwRuntimeError("Codex app-serverのthread応答形式が不正です。");
    std::string id = s_readCodexString(*thread, "id");
    if (id.empty())
        s_throwRuntimeError("Codex app-serverのthread idが空です。");
    return id;
}
