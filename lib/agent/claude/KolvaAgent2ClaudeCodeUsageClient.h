// The GET of the Claude vendor's OAuth usage endpoint, over libcurl: https only, TLS
// verified, no redirects, a connect time-out and a stall limit, ended early by the
// provider's stop event. The access token goes only to the fixed vendor host (tests put a
// loopback host and their own CA in its place) and is never traced or kept.
//
// Threads: any; the call blocks its thread for at most the time limits.
#pragma once

#include "platform/KolvaManualResetEvent.h"

#include <cstdint>
#include <filesystem>
#include <string>

// Where the usage query goes: the vendor's API host unless a test says otherwise.
struct ClaudeUsageEndpoint {
    std::string host = "api.anthropic.com"; // host or host:port; the scheme is always https
    std::filesystem::path caFile;           // extra trust anchors (PEM); empty: the system's
};

struct ClaudeUsageResponse {
    uint32_t statusCode = 0;
    std::string body;
};

inline constexpr const char* kClaudeUsagePath = "/api/oauth/usage";
inline constexpr const char* kClaudeUsageUserAgent = "Sorvandel Agent2 Claude usage/1.0";
inline constexpr long kClaudeUsageTimeoutMs = 5000;

// GET https://<host>/api/oauth/usage with the bearer token. The request is traced with the
// token as "Bearer <redacted>". Raises std::runtime_error with curl's text on a transport
// failure (also when abort is set: "Claude使用量APIの取得を中断しました。").
ClaudeUsageResponse s_httpGetClaudeUsage(const std::string& accessToken, const ClaudeUsageEndpoint& endpoint,
                                         const KolvaManualResetEvent* abort);
