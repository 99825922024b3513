// What the Claude Code provider reads from the tool and the vendor's usage endpoint, and
// the texts it writes for the tool: the JSON object of a run's output, the field readers,
// the authentication check, the model probe, the usage windows, the turn's standard input
// and the JSON trace. Pure functions: no state, safe from any thread.
#pragma once

#include "agent/core/KolvaAgent2Records.h"
#include "agent/history/KolvaAgent2HistoryStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One run of the tool. Standard output and standard error arrive on separate pipes: only
// stdout is parsed, so a warning the tool prints around its result cannot spoil it.
struct ClaudeCommandResult {
    uint32_t exitCode = 0;
    std::string output;      // standard output, as written (UTF-8)
    std::string errorOutput; // standard error

    // What a failure text quotes: stdout, then stderr on a line of its own.
    std::string combinedText() const;
};

struct ClaudeAuthStatus {
    bool loggedIn = false;
    std::string authMethod;
    std::string apiProvider;
    std::string subscriptionType;
};

struct ClaudeModelProbeResult {
    std::vector<std::string> modelIds; // the chosen model first
    std::string primaryModel;
};

// The prefix of the provider session id that names a Claude session.
inline constexpr std::string_view kClaudeSessionKeyPrefix = "claude-code:persistent-session:";
// The history prefix of a turn without a session: at most this many of the newest items,
// and this many bytes of their text.
inline constexpr size_t kClaudeHistoryItemLimit = 20;
inline constexpr size_t kClaudeHistoryByteBudget = 16000;

// The JSON object from the first "{" of the output to its end (strict parse: anything but
// white space after it is the library's parse error). No "{": std::runtime_error with
// message, a line feed and the output.
nlohmann::json s_extractJsonObjectText(const std::string& output, const std::string& message);
// false / "" when value is not an object, lacks the key or holds null; the wrong type
// raises "Claude Codeの真偽値フィールド形式が不正です。" / "Claude Codeの文字列フィールド形式が不正です。".
// The same for a run: only standard output is parsed; the failure text quotes stdout, then stderr.
nlohmann::json s_extractClaudeJson(const ClaudeCommandResult& result, const std::string& message);
bool s_readClaudeBool(const nlohmann::json& value, const char* key);
std::string s_readClaudeString(const nlohmann::json& value, const char* key);
// True when the output already holds a successful turn result (is_error false, result
// and session_id not empty); never throws.
bool s_isCompleteClaudeTurnOutput(const std::string& output);

// The first https address in a text, up to white space or a quote (the sign-in address the
// login prints); "" when there is none. Terminal escape sequences end it too.
std::string s_findClaudeSignInUrl(const std::string& text);

// The authentication check: a logged-in answer with a non-zero exit code raises
// "Claude Code認証確認がエラーを返しました。"; a logged-out one is simply not logged in.
ClaudeAuthStatus s_parseClaudeAuthStatus(const ClaudeCommandResult& result);
// The model probe: every "claude-" key of "modelUsage", the costliest first (ties keep the
// earlier key). Raises when the run failed or no Claude model is named.
ClaudeModelProbeResult s_parseClaudeModelProbe(const ClaudeCommandResult& result);

// The usage body: "five_hour" gives the primary pair, "seven_day" the secondary; nothing
// when neither window is an object. Raises on a malformed window.
std::optional<KolvaAgent2RateLimits> s_parseClaudeUsage(const nlohmann::json& body);
// "utilization": whole percent, halves away from zero; 0 when missing or null.
int32_t s_parseClaudeUtilization(const nlohmann::json& window);
// "resets_at": an ISO 8601 time with a zone ("Z", "+hh:mm", "-hh:mm") or none after a
// fraction; Unix seconds, 0 when missing, null or empty.
int64_t s_parseClaudeResetsAt(const nlohmann::json& window);

// The session id in a provider session id, only when it is a UUID (8-4-4-4-12 hex digits):
// anything else read back from a vault's log never reaches the tool's command line.
std::optional<std::string> s_claudeSessionIdFromKey(const std::string& providerSessionId);
bool s_isUuidText(std::string_view text);

// The turn's standard input: with includeHistory, a heading and the newest items of the
// log (at most kClaudeHistoryItemLimit items, kClaudeHistoryByteBudget bytes of message
// text, oldest first, the cut at a character boundary), then "現在のユーザー発話:" and the
// turn prompt.
std::string s_buildClaudeHistoryPrompt(const KolvaAgent2HistoryStore::ThreadLog& log, const std::string& turnPrompt,
                                       bool includeHistory);

// "[Agent2 Claude Code JSON] phase=<phase> state=<state> bytes=<n>", the JSON between
// begin and end lines; "" for state "handled".
std::string s_formatClaudeJsonTrace(const char* phase, const char* state, const nlohmann::json& value);
// Writes that record to the debug output; nothing for "handled".
void s_logClaudeJson(const char* phase, const char* state, const nlohmann::json& value);
