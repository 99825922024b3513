// The usage endpoint's GET over libcurl.
#include "agent/claude/KolvaAgent2ClaudeCodeUsageClient.h"

#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"
#include "core/KolvaErrors.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace {

// Both ways a call can be stopped early end with this same text: an abort event already set on
// entry, and one set during the transfer, which the progress callback turns into
// CURLE_ABORTED_BY_CALLBACK.
constexpr const char* kAbortedText = "Claude使用量APIの取得を中断しました。";

// curl_global_init must run once per process and is not itself thread-safe, so call_once makes
// every thread that issues a query share a single initialization.
void s_initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t s_appendBody(char* data, size_t size, size_t count, void* user)
{
    // Appends all size*count bytes of the chunk and returns that same count; libcurl treats any
    // other return value as a write failure and ends the transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

int s_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A null abort pointer is allowed and never stops the transfer; a non-zero return makes
    // libcurl abort with CURLE_ABORTED_BY_CALLBACK.
    const auto* abort = static_cast<const KolvaManualResetEvent*>(user);
    return abort && abort->isSet() ? 1 : 0;
}

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

ClaudeUsageResponse s_httpGetClaudeUsage(const std::string& accessToken, const ClaudeUsageEndpoint& endpoint,
                                         const KolvaManualResetEvent* abort)
{
    // The host may carry a port (host:port), so the URL is always https plus the host plus the
    // fixed usage path.
    const std::string url = "https://" + endpoint.host + kClaudeUsagePath;
    s_logClaudeJson("usage-rest/send", "handled",
                    nlohmann::json{{"method", "GET"},
                                   {"url", url},
                                   {"headers",
                                    {{"Content-Type", "application/json"},
                                     {"Accept", "application/json"},
                                     {"Authorization", "Bearer <redacted>"}}},
                                   {"timeoutMilliseconds", kClaudeUsageTimeoutMs}});
    if (abort && abort->isSet())
        s_throwRuntimeError(kAbortedText);
    // A token with a line break would add headers of its own.
    if (accessToken.find_first_of("\r\n") != std::string::npos)
        s_throwRuntimeError("Claude Code認証情報のaccessToken形式が不正です。");

    s_initCurlOnce();
    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl)
        s_throwRuntimeError("Claude使用量APIの接続を準備できません。");
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    for (const std::string& line : {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
                                    "Authorization: Bearer " + accessToken}) {
        // curl_slist_append returns the head of the list, which is the list passed in when that
        // list is non-null, so release() comes before reset() to keep the old head from being
        // freed while it is still in use.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next)
            s_throwRuntimeError("Claude使用量APIの接続を準備できません。");
        headers.release();
        headers.reset(next);
    }

    ClaudeUsageResponse response;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // The token travels over TLS to the named host only: no other scheme, no redirect.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!endpoint.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, endpoint.caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kClaudeUsageUserAgent);
    // Keeps libcurl from using signals for its time-outs, which is required when it runs on
    // threads other than the main one.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kClaudeUsageTimeoutMs);
    // A stalled transfer ends after the same time without a byte.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With a limit of 1 byte per second over 5000 / 1000 = 5 seconds, a transfer that receives
    // nothing for 5 s fails with a time-out.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kClaudeUsageTimeoutMs / 1000);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &s_appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    // The transfer-info callback only runs when progress reporting is enabled, so this line is
    // needed for the abort event to work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &s_progress);
    // The option takes a non-const void*; s_progress only reads the event through a const pointer.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<KolvaManualResetEvent*>(abort));

    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        s_throwRuntimeError(kAbortedText);
    if (result != CURLE_OK)
        s_throwRuntimeError(std::string("Claude使用量APIに接続できません。: ") + curl_easy_strerror(result));
    // A non-2xx status is not an error here: the code and the body go back to the caller. The
    // status stays 0 if libcurl has no response code.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<uint32_t>(status);
    return response;
}
