// The loopback MCP endpoint over POSIX sockets; see the header. Every wait on the accept
// thread is one poll over the socket and the stop event, so a stop ends it at once.
#include "agent/mcp/KolvaAgent2McpHttpServer.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaWaitAny.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

bool s_isHttpSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string s_trimHttpSpace(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && s_isHttpSpace(text[begin]))
        ++begin;
    while (end > begin && s_isHttpSpace(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The first two words of the request line: method and target.
void s_readRequestLine(const std::string& head, std::string& method, std::string& target)
{
    size_t pos = 0;
    auto word = [&] {
        while (pos < head.size() && s_isHttpSpace(head[pos]))
            ++pos;
        const size_t start = pos;
        while (pos < head.size() && !s_isHttpSpace(head[pos]))
            ++pos;
        return head.substr(start, pos - start);
    };
    method = word();
    target = word();
}

[[noreturn]] void s_throwSocketFailure(int err, int line)
{
    s_throwWin32Failure(s_hresultFromErrno(err), __FILE__, line);
}

} // namespace

KolvaAgent2McpHttpServer::KolvaAgent2McpHttpServer(IKolvaAgent2McpRequestHandler* owner) : m_owner(owner) {}

KolvaAgent2McpHttpServer::~KolvaAgent2McpHttpServer()
{
    try {
        stop();
    } catch (...) {
        // Only a tool that destroys its own endpoint lands here; the thread is then left
        // to end on its own rather than joining itself.
        s_debugOutput("[Agent2 MCP] the endpoint could not be stopped while being destroyed.");
        if (m_acceptThread.joinable())
            m_acceptThread.detach();
    }
}

bool KolvaAgent2McpHttpServer::isRunning() const
{
    return m_listenSocket >= 0 && m_port != 0;
}

std::string KolvaAgent2McpHttpServer::endpointUrl() const
{
    if (!isRunning())
        return {};
    return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp";
}

void KolvaAgent2McpHttpServer::start()
{
    if (isRunning())
        return;
    std::unique_ptr<KolvaManualResetEvent> stopEvent;
    try {
        stopEvent = std::make_unique<KolvaManualResetEvent>();
    } catch (const std::system_error& e) {
        s_throwSocketFailure(e.code().value(), __LINE__); // the same failure as the sockets'
    }

    // Close-on-exec from the first instant: an agent child started on another thread in
    // the meantime must not inherit the listening socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        s_throwSocketFailure(errno, __LINE__);
    auto fail = [fd](int line) {
        const int err = errno;
        ::close(fd);
        s_throwSocketFailure(err, line);
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only: no other host can reach the tools
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(__LINE__);
    if (::listen(fd, SOMAXCONN) != 0)
        fail(__LINE__);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(__LINE__);

    m_token = s_newGuidString(); // lower case, no braces; from getrandom
    m_stopEvent = std::move(stopEvent);
    m_port = ntohs(address.sin_port);
    m_stopRequested = false;
    m_listenSocket = fd;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

void KolvaAgent2McpHttpServer::stop()
{
    if (m_acceptThread.joinable() && m_acceptThread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    m_stopRequested = true;
    if (m_stopEvent)
        m_stopEvent->set();
    // The accept thread sees the event in whatever it waits for; the socket closes only
    // after the join, so the thread never polls a descriptor number reused elsewhere.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    _releaseSocket();
    m_port = 0;
    m_token.clear();
    m_stopEvent.reset();
}

void KolvaAgent2McpHttpServer::_releaseSocket()
{
    if (m_listenSocket >= 0)
        ::close(m_listenSocket);
    m_listenSocket = -1;
}

bool KolvaAgent2McpHttpServer::_stopRequested() const
{
    return m_stopRequested.load() || m_stopEvent->isSet();
}

void KolvaAgent2McpHttpServer::acceptLoop()
{
    KolvaWaitAny waits;
    const int stopIndex = waits.addEvent(*m_stopEvent);
    waits.addReadable(m_listenSocket);
    while (!_stopRequested()) {
        int connection = -1;
        // An exception of any type ends only the connection it came from: the endpoint
        // goes on, and the line names no header, token or body. The line is written before
        // the connection closes, so the peer's end of file comes after it.
        try {
            if (waits.wait(KolvaWaitAny::kInfinite) == stopIndex)
                return;
            connection = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                const int err = errno;
                if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
                    // Out of descriptors and the like: pause instead of spinning on a
                    // connection that stays pending.
                    m_stopEvent->waitFor(std::chrono::milliseconds(50));
                }
                continue;
            }
            handleConnection(connection);
        } catch (const std::exception&) {
            s_debugOutput("[Agent2 MCP] a request raised an exception; its connection was closed without an answer.");
        } catch (...) {
            s_debugOutput("[Agent2 MCP] a request raised an unknown exception; its connection was closed without an "
                          "answer.");
        }
        if (connection >= 0)
            ::close(connection);
    }
}

long KolvaAgent2McpHttpServer::recvWithTimeout(int connection, char* buffer, size_t length,
                                               Clock::time_point deadline)
{
    KolvaWaitAny waits;
    const int stopIndex = waits.addEvent(*m_stopEvent);
    waits.addReadable(connection);
    for (;;) {
        if (_stopRequested())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return -1;
        // The socket does not block: what already arrived is taken without a poll first.
        const ssize_t got = ::recv(connection, buffer, length, 0);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        const int ready = waits.wait(left);
        if (ready == KolvaWaitAny::kTimedOut || ready == stopIndex)
            return -1;
    }
}

void KolvaAgent2McpHttpServer::sendResponse(int connection, int status, const char* reason, const std::string& body,
                                            const char* contentType)
{
    std::string message = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    message += "Connection: close\r\n";
    if (contentType && *contentType)
        message += std::string("Content-Type: ") + contentType + "\r\n";
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    message += body;

    KolvaWaitAny waits;
    const int stopIndex = waits.addEvent(*m_stopEvent);
    waits.addWritable(connection);
    size_t sent = 0;
    while (sent < message.size()) {
        if (_stopRequested())
            return;
        const size_t chunk = std::min(kSendChunkBytes, message.size() - sent);
        // MSG_NOSIGNAL: a peer gone mid-answer is an error here, never SIGPIPE. The socket
        // does not block, so the wait comes only when its buffer is full.
        const ssize_t n = ::send(connection, message.data() + sent, chunk, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (waits.wait(KolvaWaitAny::kInfinite) == stopIndex)
                return;
            continue;
        }
        if (n < 1)
            return;
        sent += static_cast<size_t>(n);
    }
}

void KolvaAgent2McpHttpServer::handleConnection(int connection)
{
    const Clock::time_point deadline = Clock::now() + m_requestTimeLimit;
    std::string buffer(kReceiveBytes, '\0');
    std::string text;

    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        const long got = recvWithTimeout(connection, buffer.data(), buffer.size(), deadline);
        if (got < 1)
            return;
        const size_t searchFrom = text.size() >= 3 ? text.size() - 3 : 0;
        text.append(buffer.data(), static_cast<size_t>(got));
        if (text.size() >= 4)
            headEnd = text.find("\r\n\r\n", searchFrom);
        // An endless head is dropped unanswered before anything in it is believed.
        if (headEnd == std::string::npos ? text.size() > kMaxHeadBytes : headEnd + 4 > kMaxHeadBytes)
            return;
    }

    const std::string head = text.substr(0, headEnd + 2);
    const std::map<std::string, std::string> headers = s_parseHttpHeaders(head);
    std::string method;
    std::string target;
    s_readRequestLine(head, method, target);
    if (method != "POST" || target != "/mcp") {
        sendResponse(connection, 404, "Not Found", R"({"error":"not found"})", "application/json");
        return;
    }

    const auto authorization = headers.find("authorization");
    if (authorization == headers.end() ||
        !s_equalsInConstantTime(authorization->second, "Bearer " + m_token)) {
        sendResponse(connection, 401, "Unauthorized", R"({"error":"unauthorized"})", "application/json");
        return;
    }

    uint64_t contentLength = 0;
    if (const auto entry = headers.find("content-length"); entry != headers.end()) {
        const std::optional<uint64_t> parsed = s_parseContentLength(entry->second);
        if (!parsed) {
            sendResponse(connection, 400, "Bad Request", R"({"error":"invalid content-length"})", "application/json");
            return;
        }
        contentLength = *parsed;
    }
    if (contentLength > kMaxBodyBytes) {
        sendResponse(connection, 413, "Payload Too Large", R"({"error":"request too large"})", "application/json");
        return;
    }

    const size_t bodyStart = headEnd + 4;
    const size_t bodyEnd = bodyStart + static_cast<size_t>(contentLength);
    while (text.size() < bodyEnd) {
        const long got = recvWithTimeout(connection, buffer.data(), std::min(buffer.size(), bodyEnd - text.size()),
                                         deadline);
        if (got < 1)
            return;
        text.append(buffer.data(), static_cast<size_t>(got));
    }

    const std::string_view body(text.data() + bodyStart, bodyEnd - bodyStart);
    const json request = s_isNestedDeeperThan(body, kMaxJsonDepth)
                             ? json(json::value_t::discarded)
                             : json::parse(body.begin(), body.end(), nullptr, false);
    if (request.is_discarded()) {
        sendResponse(connection, 400, "Bad Request", R"({"error":"invalid json"})", "application/json");
        return;
    }
    // Batches and notifications are accepted without being run.
    if (!request.is_object() || !request.contains("id")) {
        sendResponse(connection, 202, "Accepted", std::string(), nullptr);
        return;
    }
    json response;
    m_owner->handleMcpRequest(response, request, m_stopEvent.get());
    sendResponse(connection, 200, "OK", response.dump(), "application/json");
}

std::map<std::string, std::string> KolvaAgent2McpHttpServer::s_parseHttpHeaders(const std::string& head)
{
    std::map<std::string, std::string> headers;
    size_t lineStart = head.find('\n');
    while (lineStart != std::string::npos) {
        ++lineStart;
        const size_t lineEnd = head.find('\n', lineStart);
        std::string_view line(head.data() + lineStart,
                              (lineEnd == std::string::npos ? head.size() : lineEnd) - lineStart);
        lineStart = lineEnd;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = s_trimHttpSpace(line.substr(0, colon));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        headers[name] = s_trimHttpSpace(line.substr(colon + 1));
    }
    return headers;
}

std::optional<uint64_t> KolvaAgent2McpHttpServer::s_parseContentLength(std::string_view value)
{
    // Digits first: unlike stoull, no sign (stoull would turn "-1" into 2^64-1) and no
    // leading space; text after the digits is ignored.
    if (value.empty() || value[0] < '0' || value[0] > '9')
        return std::nullopt;
    uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

bool KolvaAgent2McpHttpServer::s_isNestedDeeperThan(std::string_view text, size_t levels)
{
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool KolvaAgent2McpHttpServer::s_equalsInConstantTime(std::string_view a, std::string_view b)
{
    // Every byte of the longer text is looked at whatever the first difference, so the time
    // tells nothing about how much of a guessed token was right.
    const size_t length = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}
