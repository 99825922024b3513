// Parsers and text builders of the Claude Code provider.
#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"

#include "core/KolvaErrors.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <cmath>
#include <limits>

using nlohmann::json;

namespace {

// A null member counts as missing, so every reader's default (false, "", 0) covers both an absent
// key and null.
const json* s_findMember(const json& value, const char* key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool s_isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool s_isHexDigit(char c)
{
    return s_isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal digits only, no sign: "07" gives 7. The caller must make sure position + count lies
// within text.
int s_readDigits(const std::string& text, size_t position, size_t count)
{
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (!s_isDigit(c))
            s_throwRuntimeError("Claude使用量APIのreset時刻形式が不正です。");
        value = value * 10 + (c - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t s_daysFromCivil(int64_t year, int month, int day)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the end of it.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // The constant moves the origin so the Unix epoch gives day 0, and earlier dates give negative
    // days.
    return era * 146097 + dayOfEra - 719468;
}

bool s_isLeapYear(int year)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Calendar fields are checked, never rolled into another date.
bool s_isValidDateTime(int year, int month, int day, int hour, int minute, int second)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    // February has 29 days only in a leap year; a second of 60 is rejected, and negative fields
    // cannot occur because the values come from s_readDigits.
    const int days = month == 2 && s_isLeapYear(year) ? 29 : kDays[month - 1];
    return day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

} // namespace

std::string ClaudeCommandResult::combinedText() const
{
    // An empty side returns the other alone; a line feed is added only when stdout does not
    // already end with one: "a\n" and "b" give "a\nb".
    if (errorOutput.empty())
        return output;
    if (output.empty())
        return errorOutput;
    return output + (output.back() == '\n' ? "" : "\n") + errorOutput;
}

json s_extractJsonObjectText(const std::string& output, const std::string& message)
{
    const size_t start = output.find('{');
    if (start == std::string::npos)
        s_throwRuntimeError(message + "\n" + output);
    return s_parseJsonText(std::string_view(output).substr(start));
}

json s_extractClaudeJson(const ClaudeCommandResult& result, const std::string& message)
{
    // Checked here, before s_extractJsonObjectText, so the failure text quotes stderr as well,
    // which the inner call alone would not include.
    if (result.output.find('{') == std::string::npos)
        s_throwRuntimeError(message + "\n" + result.combinedText());
    return s_extractJsonObjectText(result.output, message);
}

bool s_readClaudeBool(const json& value, const char* key)
{
    const json* member = s_findMember(value, key);
    if (!member)
        return false;
    if (!member->is_boolean())
        s_throwRuntimeError("Claude Codeの真偽値フィールド形式が不正です。");
    return member->get<bool>();
}

std::string s_readClaudeString(const json& value, const char* key)
{
    const json* member = s_findMember(value, key);
    if (!member)
        return {};
    if (!member->is_string())
        s_throwRuntimeError("Claude Codeの文字列フィールド形式が不正です。");
    return member->get<std::string>();
}

bool s_isCompleteClaudeTurnOutput(const std::string& output)
{
    try {
        // Every failure becomes false: no "{", a parse error or a field of the wrong type. The
        // runner uses this to decide whether an idle run already holds its answer.
        const json object = s_extractJsonObjectText(output, std::string());
        return !s_readClaudeBool(object, "is_error") && !s_readClaudeString(object, "result").empty() &&
               !s_readClaudeString(object, "session_id").empty();
    } catch (...) {
        return false;
    }
}

ClaudeAuthStatus s_parseClaudeAuthStatus(const ClaudeCommandResult& result)
{
    const json object = s_extractClaudeJson(result, "Claude Code認証状態のJSONが見つかりません。");
    ClaudeAuthStatus status;
    status.loggedIn = s_readClaudeBool(object, "loggedIn");
    status.authMethod = s_readClaudeString(object, "authMethod");
    status.apiProvider = s_readClaudeString(object, "apiProvider");
    status.subscriptionType = s_readClaudeString(object, "subscriptionType");
    // A non-zero exit with loggedIn false is returned as a plain logged-out status. Only a
    // logged-in answer from a failed run is treated as an error, and the JSON is traced first.
    if (result.exitCode != 0 && status.loggedIn) {
        s_logClaudeJson("auth/receive", "unhandled", object);
        s_throwRuntimeError("Claude Code認証確認がエラーを返しました。");
    }
    return status;
}

ClaudeModelProbeResult s_parseClaudeModelProbe(const ClaudeCommandResult& result)
{
    const json object = s_extractClaudeJson(result, "Claude Codeモデル確認応答のJSONが見つかりません。");
    // The failure text prefers the tool's own "result" message; when that is empty it falls back
    // to stdout and stderr.
    if (result.exitCode != 0 || s_readClaudeBool(object, "is_error")) {
        s_logClaudeJson("model/receive", "unhandled", object);
        const std::string text = s_readClaudeString(object, "result");
        s_throwRuntimeError(text.empty() ? result.combinedText() : text);
    }
    const json* usage = s_findMember(object, "modelUsage");
    if (!usage || !usage->is_object()) {
        s_logClaudeJson("model/receive", "unhandled", object);
        s_throwRuntimeError("Claude Codeモデル確認応答にモデル情報が含まれていません。");
    }
    ClaudeModelProbeResult probe;
    std::vector<std::string> ids;
    double bestCost = -1.0;
    for (const auto& [key, member] : usage->items()) {
        // rfind with position 0 is a prefix test: only keys starting with "claude-" are kept.
        if (key.rfind("claude-", 0) != 0)
            continue;
        // ids keeps the order in which items() yields the keys, each key once.
        if (std::find(ids.begin(), ids.end(), key) == ids.end())
            ids.push_back(key);
        // A missing or non-numeric costUSD counts as 0.
        double cost = 0.0;
        if (member.is_object()) {
            const auto costIt = member.find("costUSD");
            if (costIt != member.end() && costIt->is_number())
                cost = costIt->get<double>();
        }
        // The first key is always taken, and a later key wins only with a strictly higher cost.
        // Costs 0.2 for "claude-a" and 0.5 for "claude-b" make "claude-b" the primary model.
        if (probe.primaryModel.empty() || cost > bestCost) {
            probe.primaryModel = key;
            bestCost = cost;
        }
    }
    if (probe.primaryModel.empty()) {
        s_logClaudeJson("model/receive", "unhandled", object);
        s_throwRuntimeError("Claude Codeモデル確認応答にClaudeモデルが含まれていません。");
    }
    // The primary model comes first, then the rest in their order in ids; that example gives
    // ["claude-b", "claude-a"].
    probe.modelIds.push_back(probe.primaryModel);
    for (const std::string& id : ids) {
        if (id != probe.primaryModel)
            probe.modelIds.push_back(id);
    }
    s_logClaudeJson("model/receive", "handled", object);
    return probe;
}

std::optional<KolvaAgent2RateLimits> s_parseClaudeUsage(const json& body)
{
    if (!body.is_object())
        s_throwRuntimeError("Claude使用量API応答のJSON形式が不正です。");
    KolvaAgent2RateLimits limits;
    bool found = false;
    // The windows are independent; a missing window, or one that is not an object, is skipped
    // rather than raised, and its fields keep their defaults.
    const auto fiveHour = body.find("five_hour");
    if (fiveHour != body.end() && fiveHour->is_object()) {
        limits.primaryUsedPercent = s_parseClaudeUtilization(*fiveHour);
        limits.primaryResetsAt = s_parseClaudeResetsAt(*fiveHour);
        found = true;
    }
    const auto sevenDay = body.find("seven_day");
    if (sevenDay != body.end() && sevenDay->is_object()) {
        limits.secondaryUsedPercent = s_parseClaudeUtilization(*sevenDay);
        limits.secondaryResetsAt = s_parseClaudeResetsAt(*sevenDay);
        found = true;
    }
    if (!found)
        return std::nullopt;
    return limits;
}

int32_t s_parseClaudeUtilization(const json& window)
{
    const json* value = s_findMember(window, "utilization");
    if (!value)
        return 0;
    if (!value->is_number())
        s_throwRuntimeError("Claude使用量APIの使用率フィールド形式が不正です。");
    const double number = value->get<double>();
    // The range is checked before the cast so the conversion always fits int32_t, and NaN and
    // infinities are rejected. std::round turns 42.5 into 43 and 0.4 into 0.
    if (!std::isfinite(number) || number < 0.0 || number > 2147483647.0)
        s_throwRuntimeError("Claude使用量APIの使用率を解釈できません。");
    return static_cast<int32_t>(std::round(number));
}

int64_t s_parseClaudeResetsAt(const json& window)
{
    const json* value = s_findMember(window, "resets_at");
    if (!value)
        return 0;
    if (!value->is_string())
        s_throwRuntimeError("Claude使用量APIのreset時刻フィールド形式が不正です。");
    const std::string text = value->get<std::string>();
    if (text.empty())
        return 0;
    // The layout "YYYY-MM-DDTHH:MM:SS" takes positions 0 to 18. A length of at least 20 keeps
    // every digit read in range and guarantees that position 19 exists.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        s_throwRuntimeError("Claude使用量APIのreset時刻形式が不正です。");
    const int year = s_readDigits(text, 0, 4);
    const int month = s_readDigits(text, 5, 2);
    const int day = s_readDigits(text, 8, 2);
    const int hour = s_readDigits(text, 11, 2);
    const int minute = s_readDigits(text, 14, 2);
    const int second = s_readDigits(text, 17, 2);
    size_t position = 19;
    // A fraction of any length, even none after the dot, is skipped; the result has whole seconds
    // only.
    if (text[position] == '.') {
        ++position;
        while (position < text.size() && s_isDigit(text[position]))
            ++position;
    }
    int64_t offsetSeconds = 0;
    // Without a fraction, position 19 is inside the text, so a zone is required there. After a
    // fraction the zone may be absent, and the time is then read as UTC.
    if (position < text.size()) {
        const char zone = text[position];
        if (zone == 'Z') {
            ++position;
        } else if (zone == '+' || zone == '-') {
            if (position + 6 > text.size() || !s_isDigit(text[position + 1]) || !s_isDigit(text[position + 2]) ||
                text[position + 3] != ':' || !s_isDigit(text[position + 4]) || !s_isDigit(text[position + 5]))
                s_throwRuntimeError("Claude使用量APIのreset時刻offset形式が不正です。");
            const int hours = (text[position + 1] - '0') * 10 + (text[position + 2] - '0');
            const int minutes = (text[position + 4] - '0') * 10 + (text[position + 5] - '0');
            offsetSeconds = (static_cast<int64_t>(hours) * 60 + minutes) * 60;
            if (zone == '-')
                offsetSeconds = -offsetSeconds;
            position += 6;
        } else {
            s_throwRuntimeError("Claude使用量APIのreset時刻offset形式が不正です。");
        }
    }
    // Anything after the zone, even a single character, is rejected rather than ignored.
    if (position != text.size())
        s_throwRuntimeError("Claude使用量APIのreset時刻末尾形式が不正です。");
    if (!s_isValidDateTime(year, month, day, hour, minute, second))
        s_throwRuntimeError("Claude使用量APIのreset時刻を変換できません。");
    // Seconds since the epoch, reading the wall-clock fields as UTC; the zone is applied
    // afterwards.
    const int64_t local = s_daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (local < 0)
        s_throwRuntimeError("Claude使用量APIのreset時刻を変換できません。");
    return local - offsetSeconds;
}

bool s_isUuidText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes at positions 8, 13, 18 and 23; every other character is a hex digit of either
        // case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !s_isHexDigit(text[i]))
            return false;
    }
    return true;
}

std::optional<std::string> s_claudeSessionIdFromKey(const std::string& providerSessionId)
{
    // The length must exceed the prefix, so a key that is exactly the prefix is rejected before
    // the UUID check.
    if (providerSessionId.size() <= kClaudeSessionKeyPrefix.size() ||
        providerSessionId.compare(0, kClaudeSessionKeyPrefix.size(), kClaudeSessionKeyPrefix) != 0)
        return std::nullopt;
    std::string id = providerSessionId.substr(kClaudeSessionKeyPrefix.size());
    if (!s_isUuidText(id))
        return std::nullopt;
    return id;
}

std::string s_buildClaudeHistoryPrompt(const KolvaAgent2HistoryStore::ThreadLog& log, const std::string& turnPrompt,
                                       bool includeHistory)
{
    std::string text;
    if (includeHistory && !log.messages.empty()) {
        text = "以下は同じSorvandel会話IDの直近履歴です。必要な文脈として参照してください。\n\n";
        // Only the newest kClaudeHistoryItemLimit entries are looked at: 25 messages start at
        // index 5. Entries skipped below still count toward that limit.
        const size_t first = log.messages.size() > kClaudeHistoryItemLimit ? log.messages.size() - kClaudeHistoryItemLimit : 0;
        // Only message bytes are charged; role labels, the heading and separators are not.
        size_t budget = kClaudeHistoryByteBudget;
        for (size_t i = first; i < log.messages.size(); ++i) {
            const auto& item = log.messages[i];
            if ((item.m_role != "user" && item.m_role != "assistant") || item.m_message.empty())
                continue;
            // Checked after the skip, so an exactly spent budget stops at the next kept item
            // without a truncation marker.
            if (budget == 0)
                break;
            if (item.m_message.size() <= budget) {
                text += item.m_role + ":\n" + item.m_message + "\n\n";
                budget -= item.m_message.size();
                continue;
            }
            // The cut moves back to the start of the character it would split, so the
            // tool never gets a broken UTF-8 sequence.
            size_t cut = budget;
            // A byte of the form 10xxxxxx continues a character. With a budget of 5 and a
            // three-byte character at bytes 3 to 5, the cut moves from 5 to 3, and three bytes are
            // kept. The read at cut is within range because the message is longer than the budget.
            while (cut > 0 && (static_cast<unsigned char>(item.m_message[cut]) & 0xC0) == 0x80)
                --cut;
            // A truncated item ends the history; the newer items after it are left out.
            text += item.m_role + ":\n" + item.m_message.substr(0, cut) + "\n...(history truncated)\n\n";
            break;
        }
    }
    // The current prompt is always appended, with or without history.
    text += "現在のユーザー発話:\n";
    text += turnPrompt;
    return text;
}

std::string s_formatClaudeJsonTrace(const char* phase, const char* state, const json& value)
{
    // A null state is printed as empty and, since it is not "handled", is traced.
    const std::string stateText = state ? state : "";
    if (stateText == "handled")
        return {};
    // The replace handler turns invalid UTF-8 into U+FFFD, so a trace is written instead of dump
    // throwing.
    const std::string serialised = value.dump(2, ' ', false, json::error_handler_t::replace);
    std::string text = "[Agent2 Claude Code JSON] phase=";
    text += phase ? phase : "";
    // bytes is the length of the indented serialisation, not of the tool's raw output.
    text += " state=" + stateText + " bytes=" + std::to_string(serialised.size()) + "\n";
    text += "[Agent2 Claude Code JSON begin]\n" + serialised + "\n[Agent2 Claude Code JSON end]\n";
    return text;
}

void s_logClaudeJson(const char* phase, const char* state, const json& value)
{
    const std::string text = s_formatClaudeJsonTrace(phase, state, value);
    if (!text.empty())
        s_debugOutput(text);
}

std::string s_findClaudeSignInUrl(const std::string& text)
{
    // Only an https address is looked for; the first one found is the one returned.
    const size_t start = text.find("https://");
    if (start == std::string::npos)
        return {};
    size_t end = start;
    while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        // Control characters and the space (≤ 0x20, which covers the escape byte), DEL, quotes and
        // angle brackets all end the address.
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>')
            break;
        ++end;
    }
    // A line still being written may end inside the address: only a finished one counts.
    if (end == text.size())
        return {};
    return end - start > 8 ? text.substr(start, end - start) : std::string();
}
