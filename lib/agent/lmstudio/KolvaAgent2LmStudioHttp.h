// The small HTTP client of the LM Studio provider (libcurl, synchronous on the calling
// thread): the API root of a base URL, URL checks, one GET and one POST of JSON, and the
// JSON debug trace of the LM Studio traffic.
//
// Every transfer is bounded and confined:
//   - http and https only, no redirect followed (a 3xx is an error status), TLS verified;
//   - a connect time-out and a stall limit (no byte for the time-out ends the transfer),
//     both the caller's time-out;
//   - a loopback host is never reached through a proxy (the proxy variables of the
//     environment apply to other hosts only);
//   - a POST can be cancelled from another thread through its cancel event: before the
//     transfer, and while it blocks (the wait watches the event beside the socket, and the
//     progress callback ends the transfer).
//
// Threads: every function may run on any thread; a transfer blocks its caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class KolvaManualResetEvent;

// What s_crackLmStudioUrl finds in a URL.
struct LmStudioUrlParts {
    std::string host;   // as the URL gives it ("[::1]" keeps its brackets)
    uint16_t port = 0;  // the URL's port, or the scheme's default
    std::string path;   // path, then "?" and the query when there is one; "/" when empty
    bool https = false; // the scheme is https
};

// A transfer that failed below HTTP: no connection, a time-out, a cancellation, a broken
// peer. Its text has the shape of the system-call failures ("<source>(<line>): \n<reason>");
// the negotiation tells the user the server is not running whatever the reason.
class KolvaLmStudioTransferError : public std::runtime_error {
public:
    KolvaLmStudioTransferError(const std::string& text, int curlCode) : std::runtime_error(text), m_curlCode(curlCode) {}
    int curlCode() const { return m_curlCode; }

private:
    int m_curlCode;
};

// The API root of a base URL: normalised (trailing "/" removed; empty gives the default
// address), kept when it ends with "/api/v1", otherwise a final "/v1" removed and "/api/v1"
// appended. Byte-wise and case-sensitive.
std::string s_makeLmStudioApiRoot(const std::string& baseUrl);

// Raises std::runtime_error "LM Studio URLの形式が不正です。" for text that is no URL,
// "LM Studio URLはhttp://またはhttps://で指定してください。" for another scheme and
// "LM Studio URLのホスト名が空です。" for an empty host.
LmStudioUrlParts s_crackLmStudioUrl(const std::string& url);

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8, or ::1 (with or without
// brackets, also IPv4-mapped 127/8). Names that merely resolve to loopback do not count.
bool s_isLoopbackHost(const std::string& host);

// GET url with "Accept: application/json". A status outside 200-299 raises
// "LM Studio APIがエラーを返しました。HTTP <status>" (and "\n" + the body when there is one);
// an empty body gives an empty object; a body that is not JSON raises
// "LM Studio APIのJSON応答を解析できませんでした: " + the parser's message. A failed
// transfer raises KolvaLmStudioTransferError. cancelEvent (may be null) ends the transfer
// as the POST's does: the provider's stop, so a shutdown never waits for a silent server.
nlohmann::json s_lmStudioHttpGet(const std::string& url, uint32_t timeoutMs,
                                 const KolvaManualResetEvent* cancelEvent = nullptr);

// POST of body (compact UTF-8 JSON) with the same answers as the GET. cancelEvent (may be
// null) ends the transfer as soon as it is set, also when it is set before the call.
// activity (may be empty) is called before the request goes, after each piece of the
// answer and before the status is read.
nlohmann::json s_lmStudioHttpPost(const std::string& url, const nlohmann::json& body, uint32_t timeoutMs,
                                  const KolvaManualResetEvent* cancelEvent, const std::function<void()>& activity);

// The debug trace of one JSON value; nothing for the state "handled". Null phase or state
// are written as empty text.
std::string s_formatLmStudioJsonTrace(const char* phase, const char* state, const nlohmann::json& value);
void s_logLmStudioJson(const char* phase, const char* state, const nlohmann::json& value);
