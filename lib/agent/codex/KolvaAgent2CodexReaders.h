// How the Codex back-end reads its app-server's messages: strict field readers, the
// authentication-failure test, the payload parsers (account, rate limits, models, token
// usage, thread ids, agent messages) and the JSON trace. Plain functions without state,
// shared by the transport, the provider and its tests.
//
// The app-server speaks JSON-RPC-like lines: requests carry "method", "id" and "params"
// (no "jsonrpc"), answers carry the request's "id" and "result" or "error",
// notifications carry "method" and no "id".
#pragma once

#include "agent/core/KolvaAgent2Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The prefix of a Codex conversation's provider session id; the thread id follows it.
inline constexpr const char* kCodexSessionKeyPrefix = "codex-cwd-v2:";

// The member's text; "" when value is no object, lacks the key or holds null. Any other
// type raises "Codex app-serverの文字列フィールド形式が不正です。".
std::string s_readCodexString(const nlohmann::json& object, const char* key);
// The member's flag; false when absent or null; a non-boolean raises
// "Codex app-serverの真偽値フィールド形式が不正です。".
bool s_readCodexBool(const nlohmann::json& object, const char* key);
// "method" when the message is an object and it is a string, else ""; never raises.
std::string s_readCodexMethod(const nlohmann::json& message);
// The text after "codex-cwd-v2:" for a key that starts with it, else the key unchanged.
std::string s_threadIdFromSessionKey(const std::string& sessionKey);
// True when the text (ASCII letters lowered) contains one of the sign-in failure phrases.
bool s_isCodexAuthError(const std::string& text);
// True for an answer whose error.message, or else error.body, reads as a sign-in failure.
bool s_isAuthErrorResponse(const nlohmann::json& response);

// Image payloads ("result" of an "imageGeneration" object) become
// "<image base64 omitted bytes=N>", recursively, in place.
void s_redactImageBase64(nlohmann::json& value);
// The trace text of one message, or "" for the state "handled" (which is not traced).
std::string s_formatCodexJsonTrace(const char* phase, const char* state, const nlohmann::json& message);
// Writes the trace of a message whose state is not "handled" to the debug output.
void s_logCodexJson(const char* phase, const char* state, const nlohmann::json& message);

// Payloads of the account sequence.
KolvaAgent2AccountInfo s_parseCodexAccount(const nlohmann::json& account);
KolvaAgent2RateLimits s_parseCodexRateLimits(const nlohmann::json& result);
int32_t s_readCodexUsedPercent(const nlohmann::json& window);
int64_t s_readCodexResetsAt(const nlohmann::json& window);
KolvaAgent2ModelList s_parseCodexModelList(const nlohmann::json& result);

// Payloads of a turn.
std::optional<int64_t> s_readCodexTokenCount(const nlohmann::json& object, const char* key);
std::optional<KolvaAgent2ContextUsage> s_parseCodexTokenUsage(const nlohmann::json& notification);
std::string s_extractAgentMessageText(const nlohmann::json& item);
bool s_isContextCompactionItem(const nlohmann::json& notification);
// turn.error names a sign-in failure: codexErrorInfo "unauthorized", or a message that
// reads as one. An object codexErrorInfo (a failure with details) is no sign-in failure.
bool s_isTurnAuthError(const nlohmann::json& turn);
// The thread id of a "thread/start" or "thread/resume" result (result.thread, else the
// result); raises when it is no object or the id is empty.
std::string s_readThreadId(const nlohmann::json& result);
