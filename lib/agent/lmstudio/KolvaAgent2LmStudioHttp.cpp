// The LM Studio provider's HTTP client over libcurl; see the header.
#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"

#include "agent/lmstudio/KolvaAgent2LmStudioReaders.h"

#include "agent/KolvaConsultationSettings.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaManualResetEvent.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

using nlohmann::json;

namespace {

// Sent as the User-Agent header of every request.
constexpr const char* kUserAgent = "Sorvandel Agent2 LM Studio/1.0";
// How long one wait of the transfer loop lasts when nothing happens; the cancel event and
// the sockets end it earlier.
constexpr int kPollSliceMs = 1000;

void s_ensureCurlInitialised()
{
    static std::once_flag once;
    // curl_global_init runs once per process, on the first request, whichever thread makes it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void s_throwTransferFailure(int code, const std::string& reason, int line)
{
    // The message starts with this source file and the reporting line; the numeric code travels
    // separately in the exception.
    const std::string text = std::string(__FILE__) + "(" + std::to_string(line) + "): \n" + reason;
    s_debugOutput(text);
    throw KolvaLmStudioTransferError(text, code);
}

[[noreturn]] void s_throwCurlFailure(CURLcode code, const char* errorBuffer, int line)
{
    // libcurl's detailed error-buffer text is preferred; curl_easy_strerror gives the generic text
    // when the buffer is empty or absent.
    std::string reason = errorBuffer && errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    s_throwTransferFailure(static_cast<int>(code), reason, line);
}

struct UrlHandle {
    explicit UrlHandle() : handle(curl_url()) {}
    ~UrlHandle() { curl_url_cleanup(handle); }
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    // May be null when curl_url fails; s_crackLmStudioUrl checks it before use.
    CURLU* handle;
};

// One part of a parsed URL; false when the URL has none.
bool s_urlPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return false;
    out = text;
    // The string is allocated by libcurl and must be released with curl_free, after it has been
    // copied.
    curl_free(text);
    return true;
}

// What a transfer's callbacks share with the loop that runs it.
struct Transfer {
    const KolvaManualResetEvent* cancelEvent = nullptr;
    // Points into the caller's frame and is valid only for the single request it serves.
    const std::function<void()>* activity = nullptr;
    std::string body;
    // Set when appending the body or running the activity callback throws; s_lmStudioRequest then
    // reports its own message instead of libcurl's write error.
    bool activityFailed = false;

    bool cancelled() const { return cancelEvent && cancelEvent->isSet(); }
    void touch()
    {
        if (activity && *activity)
            (*activity)();
    }
};

size_t s_writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    // Returning any value other than length makes libcurl end the transfer with CURLE_WRITE_ERROR.
    const size_t length = size * count;
    try {
        transfer->body.append(data, length);
        transfer->touch();
    } catch (...) {
        transfer->activityFailed = true;
        return 0; // ends the transfer with a write error
    }
    return length;
}

// libcurl calls this while the transfer runs; a non-zero answer ends it.
int s_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::unique_ptr<curl_slist, HeaderListDeleter> s_headers(std::initializer_list<const char*> lines)
{
    curl_slist* list = nullptr;
    for (const char* line : lines) {
        curl_slist* next = curl_slist_append(list, line);
        // curl_slist_append returns null on failure and leaves the list as it was, so the partial
        // list is freed here before throwing.
        if (!next) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = next;
    }
    return std::unique_ptr<curl_slist, HeaderListDeleter>(list);
}

// Runs the prepared transfer to its end on a multi handle, so that the wait can watch the
// cancel event's descriptor beside the sockets: a cancellation ends even a transfer that
// has been waiting minutes for its first byte, at once.
CURLcode s_runTransfer(CURL* easy, Transfer& transfer)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        // A failure of the multi interface itself is reported as CURLE_RECV_ERROR.
        const CURLMcode performed = curl_multi_perform(multi.get(), &running);
        if (performed != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        // All queued messages are drained; only the DONE message for this easy handle ends the
        // loop and supplies the result.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished)
            break;
        // The progress callback ends the transfer inside perform; a cancellation that
        // arrives while libcurl has nothing to report is taken here.
        if (transfer.cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_waitfd cancelFd{};
        unsigned extra = 0;
        if (transfer.cancelEvent) {
            // The cancel event's descriptor is polled for readability alongside libcurl's own
            // sockets.
            cancelFd.fd = transfer.cancelEvent->pollFd();
            cancelFd.events = CURL_WAIT_POLLIN;
            extra = 1;
        }
        // Waits at most kPollSliceMs; socket activity or a set cancel event ends the wait early,
        // and the next pass checks cancelled() again.
        if (curl_multi_poll(multi.get(), extra ? &cancelFd : nullptr, extra, kPollSliceMs, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // The easy handle is detached before the multi handle is cleaned up on return; the caller
    // frees the easy handle after that.
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

json s_lmStudioRequest(const std::string& url, const json* body, uint32_t timeoutMs,
                       const KolvaManualResetEvent* cancelEvent, const std::function<void()>& activity)
{
    // URL errors throw std::runtime_error, not a transfer error, so negotiate reports them with
    // the connection-failed text.
    const LmStudioUrlParts parts = s_crackLmStudioUrl(url);
    s_ensureCurlInitialised();

    Transfer transfer;
    transfer.cancelEvent = cancelEvent;
    transfer.activity = &activity;
    // A cancellation that came before the request goes out ends it before anything is sent.
    if (transfer.cancelled())
        s_throwCurlFailure(CURLE_ABORTED_BY_CALLBACK, nullptr, __LINE__);

    // What the handle points to is declared first, so it outlives the handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The empty "Expect:" header stops libcurl from sending "Expect: 100-continue" with the POST
    // body.
    const auto headers = body ? s_headers({"Content-Type: application/json", "Accept: application/json", "Expect:"})
                              : s_headers({"Accept: application/json"});
    // Invalid UTF-8 in the body is replaced during the dump instead of making it throw.
    const std::string payload = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        s_throwCurlFailure(CURLE_FAILED_INIT, nullptr, __LINE__);
    CURL* h = easy.get();
    // Rounds up to whole seconds, with a floor of 1: 15000 ms gives 15, 600000 ms gives 600, and 0
    // gives 1.
    const long stallSeconds = std::max<long>(1, static_cast<long>((static_cast<uint64_t>(timeoutMs) + 999) / 1000));

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, for the request and for any redirect; redirects are not
    // followed at all.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Stops libcurl from using signals for its time-outs, which matters when it runs on a worker
    // thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // A transfer slower than 1 byte per second for stallSeconds ends with a time-out; no overall
    // time limit is set, so a slow but steady reply can run longer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &s_writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Progress reporting must be enabled, otherwise s_progress is never called and only the poll
    // loop notices a cancellation.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &s_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // The loopback server must never be asked through a proxy: the request carries the
    // endpoint's bearer token, which stays on this machine.
    if (s_isLoopbackHost(parts.host))
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS; payload outlives the transfer because it is declared
        // before the handle.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // Stamped again once the transfer completes, so the last activity is the end of the reply
    // rather than its last chunk.
    transfer.touch();
    const CURLcode result = s_runTransfer(h, transfer);
    // Checked before the CURLcode, so a failed callback gets this message rather than libcurl's
    // write error.
    if (transfer.activityFailed)
        s_throwTransferFailure(static_cast<int>(CURLE_WRITE_ERROR), "LM Studio応答の受信を中断しました。", __LINE__);
    if (result != CURLE_OK)
        s_throwCurlFailure(result, errorBuffer, __LINE__);
    transfer.touch();

    long status = 0;
    // The HTTP status and the raw body go to s_readLmStudioResponse, which makes the reply JSON.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return s_readLmStudioResponse(status, transfer.body);
}

} // namespace

std::string s_makeLmStudioApiRoot(const std::string& baseUrl)
{
    std::string root = s_normalizeLmStudioBaseUrl(baseUrl);
    constexpr std::string_view kApiV1 = "/api/v1";
    constexpr std::string_view kV1 = "/v1";
    if (root.size() >= kApiV1.size() && root.compare(root.size() - kApiV1.size(), kApiV1.size(), kApiV1) == 0)
        return root;
    if (root.size() >= kV1.size() && root.compare(root.size() - kV1.size(), kV1.size(), kV1) == 0)
        root.erase(root.size() - kV1.size());
    return root + std::string(kApiV1);
}

LmStudioUrlParts s_crackLmStudioUrl(const std::string& url)
{
    UrlHandle parsed;
    if (!parsed.handle)
        throw std::bad_alloc();
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so a wrong scheme reaches the specific
    // message below instead of the generic format error.
    const CURLUcode set = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (set == CURLUE_NO_HOST)
        throw std::runtime_error("LM Studio URLのホスト名が空です。");
    if (set != CURLUE_OK)
        throw std::runtime_error("LM Studio URLの形式が不正です。");
    std::string scheme;
    if (!s_urlPart(parsed.handle, CURLUPART_SCHEME, 0, scheme))
        throw std::runtime_error("LM Studio URLの形式が不正です。");
    if (scheme != "http" && scheme != "https")
        throw std::runtime_error("LM Studio URLはhttp://またはhttps://で指定してください。");
    LmStudioUrlParts parts;
    if (!s_urlPart(parsed.handle, CURLUPART_HOST, 0, parts.host) || parts.host.empty())
        throw std::runtime_error("LM Studio URLのホスト名が空です。");
    std::string port;
    // CURLU_DEFAULT_PORT supplies 80 or 443 when the URL names no port.
    if (!s_urlPart(parsed.handle, CURLUPART_PORT, CURLU_DEFAULT_PORT, port))
        throw std::runtime_error("LM Studio URLの形式が不正です。");
    parts.port = static_cast<uint16_t>(std::stoul(port));
    std::string path;
    s_urlPart(parsed.handle, CURLUPART_PATH, 0, path);
    std::string query;
    if (s_urlPart(parsed.handle, CURLUPART_QUERY, 0, query))
        path += "?" + query;
    // A URL with neither path nor query gets "/".
    parts.path = path.empty() ? "/" : path;
    parts.https = scheme == "https";
    return parts;
}

bool s_isLoopbackHost(const std::string& host)
{
    std::string name = host;
    // Only ASCII letters are lowered; "localhost" must then match exactly.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

json s_lmStudioHttpGet(const std::string& url, uint32_t timeoutMs, const KolvaManualResetEvent* cancelEvent)
{
    // A GET passes an empty function, which Transfer::touch skips.
    return s_lmStudioRequest(url, nullptr, timeoutMs, cancelEvent, {});
}

json s_lmStudioHttpPost(const std::string& url, const json& body, uint32_t timeoutMs,
                        const KolvaManualResetEvent* cancelEvent, const std::function<void()>& activity)
{
    return s_lmStudioRequest(url, &body, timeoutMs, cancelEvent, activity);
}

std::string s_formatLmStudioJsonTrace(const char* phase, const char* state, const json& value)
{
    const std::string stateText = state ? state : "";
    // The "handled" state produces no trace, and s_logLmStudioJson then writes nothing.
    if (stateText == "handled")
        return {};
    // Invalid UTF-8 from the server is traced with replacement characters, never thrown.
    const std::string serialised = value.dump(2, ' ', false, json::error_handler_t::replace);
    return "[Agent2 LM Studio JSON] phase=" + std::string(phase ? phase : "") + " state=" + stateText +
           " bytes=" + std::to_string(serialised.size()) + "\n[Agent2 LM Studio JSON begin]\n" + serialised +
           "\n[Agent2 LM Studio JSON end]\n";
}

void s_logLmStudioJson(const char* phase, const char* state, const json& value)
{
    const std::string text = s_formatLmStudioJsonTrace(phase, state, value);
    if (!text.empty())
        s_debugOutput(text);
}
