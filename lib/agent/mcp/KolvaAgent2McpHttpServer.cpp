// The loopback MCP endpoint over POSIX sockets; see the header. The I/O thread's one wait
// is a poll over the stop event, the workers' wake event, the listening socket and every
// connection, with the nearest deadline as its time-out, so a stop ends it at once.
#include "agent/mcp/KolvaAgent2McpHttpServer.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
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
    s_throwErrnoWin32Failure(err, __FILE__, line);
}

std::string s_httpMessage(int status, const char* reason, const std::string& body, const char* contentType)
{
    std::string message = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    message += "Connection: close\r\n";
    if (contentType && *contentType)
        message += std::string("Content-Type: ") + contentType + "\r\n";
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    message += body;
    return message;
}

// Finds the text of the top-level "id" member's value while the parser reads the object;
// numbers come with their text as it stood.
class RawIdReader : public nlohmann::json_sax<json> {
public:
    std::string raw;

    bool null() override { return value({}); }
    bool boolean(bool) override { return value({}); }
    bool number_integer(number_integer_t) override { return value({}); }
    bool number_unsigned(number_unsigned_t) override { return value({}); }
    bool number_float(number_float_t, const string_t& text) override { return value(text); }
    bool string(string_t&) override { return value({}); }
    bool binary(binary_t&) override { return value({}); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override
    {
        m_atId = m_depth == 1 && name == "id";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(const std::string& text)
    {
        if (m_atId && m_depth == 1)
            raw = text; // the last "id" is the one the parsed object keeps
        m_atId = false;
        return true;
    }
    bool open()
    {
        if (m_atId && m_depth == 1)
            raw.clear();
        m_atId = false;
        ++m_depth;
        return true;
    }
    bool close()
    {
        --m_depth;
        return true;
    }
    size_t m_depth = 0;
    bool m_atId = false;
};

std::atomic<KolvaAgent2McpHttpServer::DeadlineHook> s_deadlineHook{nullptr};

} // namespace

void KolvaAgent2McpHttpServer::setDeadlineHookForTesting(DeadlineHook hook)
{
    s_deadlineHook.store(hook);
}

// One connection of the I/O thread.
struct KolvaAgent2McpHttpServer::Connection {
    // Running: on a worker (a request, or a parked one resuming). Parked: waiting for the
    // user on no thread. Lingering: the answer is out and this side shut for writing.
    enum class Phase { Reading, Running, Parked, Writing, Lingering };
    int fd = -1;
    Phase phase = Phase::Reading;
    Clock::time_point accepted;
    Clock::time_point deadline; // of reading the request, writing the answer or lingering
    bool trusted = false;       // showed the valid token
    std::string text;           // what arrived
    size_t headEnd = std::string::npos;
    size_t bodyEnd = 0;
    std::string out;
    size_t sent = 0;
    uint64_t dropped = 0; // bytes read and dropped after the request or the answer
    std::string rawId;
    // The request's abort event, from its hand-over to a worker.
    std::shared_ptr<KolvaManualResetEvent> abort;
    Parked parked;

    ~Connection()
    {
        // However the connection ends (its client gone, the endpoint stopping), nothing may
        // run for it later: a parked call is withdrawn, a running one told to stop.
        parked.reset();
        if (abort)
            abort->set();
        if (fd >= 0)
            ::close(fd);
    }
};

KolvaAgent2McpHttpServer::KolvaAgent2McpHttpServer(IKolvaAgent2McpRequestHandler* owner) : m_owner(owner) {}

KolvaAgent2McpHttpServer::~KolvaAgent2McpHttpServer()
{
    try {
        stop();
    } catch (...) {
        // Only a tool that destroys its own endpoint lands here; the threads are then left
        // to end on their own rather than one joining itself.
        s_debugOutput("[Agent2 MCP] the endpoint could not be stopped while being destroyed.");
        if (m_ioThread.joinable())
            m_ioThread.detach();
        for (std::thread& worker : m_workers)
            if (worker.joinable())
                worker.detach();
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
    std::shared_ptr<KolvaManualResetEvent> wakeEvent;
    try {
        stopEvent = std::make_unique<KolvaManualResetEvent>();
        wakeEvent = std::make_shared<KolvaManualResetEvent>();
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
    m_wakeEvent = std::move(wakeEvent);
    m_port = ntohs(address.sin_port);
    m_stopRequested = false;
    m_listenSocket = fd;
    {
        std::lock_guard lock(m_jobsMutex);
        m_jobs.clear();
        m_done.clear();
    }
    m_ioThread = std::thread([this] { ioLoop(); });
    for (size_t i = 0; i < kWorkerThreads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

bool KolvaAgent2McpHttpServer::_isOwnThread() const
{
    const std::thread::id self = std::this_thread::get_id();
    if (m_ioThread.joinable() && m_ioThread.get_id() == self)
        return true;
    return std::any_of(m_workers.begin(), m_workers.end(),
                       [&](const std::thread& worker) { return worker.joinable() && worker.get_id() == self; });
}

void KolvaAgent2McpHttpServer::stop()
{
    if (_isOwnThread())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    {
        std::lock_guard lock(m_jobsMutex);
        m_stopRequested = true;
    }
    m_jobsReady.notify_all();
    if (m_stopEvent)
        m_stopEvent->set();
    // The threads see the event in whatever they wait for (a tool call's approval wait
    // included); the listening socket closes only after the joins, so the I/O thread never
    // polls a descriptor number reused elsewhere.
    if (m_ioThread.joinable())
        m_ioThread.join();
    for (std::thread& worker : m_workers)
        if (worker.joinable())
            worker.join();
    m_workers.clear();
    _releaseSocket();
    m_port = 0;
    m_token.clear();
    // What the threads left: parked calls nobody will resume are withdrawn as they go.
    std::deque<Job> jobs;
    std::vector<Done> done;
    {
        std::lock_guard lock(m_jobsMutex);
        jobs.swap(m_jobs);
        done.swap(m_done);
    }
    jobs.clear();
    done.clear();
    m_stopEvent.reset();
    m_wakeEvent.reset();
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

// --- The I/O thread ---------------------------------------------------------------------------

void KolvaAgent2McpHttpServer::ioLoop()
{
    using Phase = Connection::Phase;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t nextConnection = 1; // rises with every accept: the lower, the older
    Clock::time_point acceptPausedUntil{};
    std::vector<pollfd> polled;
    std::vector<uint64_t> polledIds; // connection of each pollfd past the fixed three
    std::vector<Done> done;

    const auto close = [&](uint64_t id) { connections.erase(id); };

    while (!_stopRequested()) {
        // An exception of any type ends only what it came from: the endpoint goes on, and
        // the line names no header, token or body.
        try {
            Clock::time_point now = Clock::now();
            polled.clear();
            polledIds.clear();
            polled.push_back({m_stopEvent->pollFd(), POLLIN, 0});
            polled.push_back({m_wakeEvent->pollFd(), POLLIN, 0});
            // Out of descriptors and the like: the listening socket rests a moment instead
            // of waking the loop for a connection that stays pending.
            polled.push_back({now >= acceptPausedUntil ? m_listenSocket : -1, POLLIN, 0});
            Clock::time_point nearest = Clock::time_point::max();
            for (const auto& [id, connection] : connections) {
                // A running or parked request's client is watched too: its going ends the call.
                const short events = connection->phase == Phase::Writing ? POLLOUT : POLLIN;
                polled.push_back({connection->fd, events, 0});
                polledIds.push_back(id);
                if (connection->phase == Phase::Parked)
                    nearest = std::min(nearest, now + kParkedSlice);
                else if (connection->phase != Phase::Running)
                    nearest = std::min(nearest, connection->deadline);
            }
            if (now < acceptPausedUntil)
                nearest = std::min(nearest, acceptPausedUntil);
            int timeout = -1;
            if (nearest != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
                timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
            }
            const int ready = ::poll(polled.data(), polled.size(), timeout);
            if (ready < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (_stopRequested())
                break;
            now = Clock::now();

            // Answers the workers finished. The event is reset before the queue is taken,
            // so an answer queued meanwhile sets it again.
            m_wakeEvent->reset();
            {
                std::lock_guard lock(m_jobsMutex);
                done.swap(m_done);
            }
            for (Done& finished : done) {
                const auto it = connections.find(finished.connection);
                if (it == connections.end())
                    continue; // its client has gone: a parked request is withdrawn as it is dropped
                Connection& connection = *it->second;
                if (finished.parked) {
                    connection.phase = Phase::Parked;
                    connection.rawId = std::move(finished.rawId);
                    connection.parked = std::move(finished.parked);
                    connection.parked->setWake([wake = m_wakeEvent] { wake->set(); });
                    continue; // looked at below, with every other parked request
                }
                if (finished.message.empty()) {
                    close(finished.connection);
                    continue;
                }
                _answerAt(connection, std::move(finished.message), now);
                if (!_writeSome(connection, now))
                    close(finished.connection);
            }
            done.clear();

            for (size_t i = 0; i < polledIds.size(); ++i) {
                const pollfd& entry = polled[i + 3];
                if (entry.revents == 0)
                    continue;
                const auto it = connections.find(polledIds[i]);
                if (it == connections.end())
                    continue;
                Connection& connection = *it->second;
                bool keep = true;
                switch (connection.phase) {
                case Phase::Reading:
                    keep = _readSome(connection, now);
                    break;
                case Phase::Writing:
                    keep = _writeSome(connection, now);
                    break;
                case Phase::Running:
                case Phase::Parked:
                    // Bytes after the request are ignored; an end of file or a reset means
                    // the client has gone, and its call with it.
                    keep = (entry.revents & (POLLERR | POLLHUP)) == 0 && _dropIncoming(connection, UINT64_MAX);
                    break;
                case Phase::Lingering:
                    keep = (entry.revents & POLLERR) == 0 && _dropIncoming(connection, kLingerBytes);
                    break;
                }
                if (!keep) {
                    close(polledIds[i]);
                } else if (connection.phase == Phase::Running && !connection.abort) {
                    // Just read whole: the worker owns the body now.
                    Job job{polledIds[i], std::move(connection.text), nullptr, nullptr, {}};
                    job.body.erase(0, connection.headEnd + 4);
                    connection.text = std::string();
                    try {
                        connection.abort = std::make_shared<KolvaManualResetEvent>();
                    } catch (const std::system_error&) {
                        close(polledIds[i]); // no descriptor left for its abort event
                        continue;
                    }
                    job.abort = connection.abort;
                    _queueJob(std::move(job));
                }
            }

            // Parked requests that are due go back to a worker.
            for (auto& [id, connection] : connections) {
                if (connection->phase != Phase::Parked || !connection->parked->isDue())
                    continue;
                connection->phase = Phase::Running;
                _queueJob(Job{id, {}, connection->abort, std::move(connection->parked), connection->rawId});
            }

            // Every deadline is final: a peer that has not sent its request, taken its
            // answer or closed after it in time is closed without more.
            for (auto it = connections.begin(); it != connections.end();) {
                const Connection& connection = *it->second;
                const bool timed = connection.phase == Phase::Reading || connection.phase == Phase::Writing ||
                                   connection.phase == Phase::Lingering;
                if (timed && connection.deadline <= now) {
                    it = connections.erase(it);
                    if (const DeadlineHook hook = s_deadlineHook.load())
                        hook();
                } else {
                    ++it;
                }
            }

            if (polled[2].fd >= 0 && (polled[2].revents & POLLIN))
                _acceptAll(connections, nextConnection, now, acceptPausedUntil);
        } catch (const std::exception&) {
            s_debugOutput("[Agent2 MCP] the endpoint's I/O raised an exception; it goes on.");
        } catch (...) {
            s_debugOutput("[Agent2 MCP] the endpoint's I/O raised an unknown exception; it goes on.");
        }
    }
    // Every connection closes here: running requests are told to stop, parked ones are
    // withdrawn, and answers still to come find no one.
    try {
        connections.clear();
    } catch (...) {
        s_debugOutput("[Agent2 MCP] a connection could not be closed cleanly while the endpoint stopped.");
    }
}

void KolvaAgent2McpHttpServer::_acceptAll(std::unordered_map<uint64_t, std::unique_ptr<Connection>>& connections,
                                          uint64_t& nextConnection, Clock::time_point now,
                                          Clock::time_point& acceptPausedUntil)
{
    // A bounded batch per wake: the heads of the ones taken are read before more come in, so
    // a flood cannot push out a client with the token before its head has been looked at.
    for (size_t taken = 0; taken < kAcceptsPerWake; ++taken) {
        const int fd = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
                acceptPausedUntil = now + std::chrono::milliseconds(50);
            return;
        }
        if (connections.size() >= kMaxConnections) {
            // A connection that has not shown the token, or has its answer already, makes
            // room (the oldest first): those without the token never keep out one with it.
            auto victim = connections.end();
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                const Connection& held = *it->second;
                const bool yields = !held.trusted || held.phase == Connection::Phase::Lingering;
                if (yields && (victim == connections.end() || it->first < victim->first))
                    victim = it;
            }
            if (victim == connections.end()) {
                // Refused at once rather than queued behind the ones already open.
                static constexpr std::string_view kBusy =
                    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: "
                    "application/json\r\nContent-Length: 16\r\n\r\n{\"error\":\"busy\"}";
                [[maybe_unused]] const ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
                ::close(fd);
                continue;
            }
            connections.erase(victim);
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->accepted = now;
        connection->deadline = now + std::min(m_headTimeLimit, m_requestTimeLimit);
        connections.emplace(nextConnection++, std::move(connection));
    }
}

bool KolvaAgent2McpHttpServer::_readSome(Connection& connection, Clock::time_point now)
{
    char buffer[kReceiveBytes];
    // A few reads per wake at most, so one fast peer does not keep the others waiting.
    for (int round = 0; round < 8; ++round) {
        size_t want = sizeof buffer;
        if (connection.headEnd != std::string::npos)
            want = std::min(want, connection.bodyEnd - connection.text.size());
        const ssize_t got = ::recv(connection.fd, buffer, want, 0);
        if (got == 0)
            return false; // the peer closed before its request was whole
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const size_t searchFrom = connection.text.size() >= 3 ? connection.text.size() - 3 : 0;
        connection.text.append(buffer, static_cast<size_t>(got));
        if (connection.headEnd == std::string::npos) {
            const size_t headEnd = connection.text.find("\r\n\r\n", searchFrom);
            // An endless head is dropped unanswered before anything in it is believed.
            if (headEnd == std::string::npos ? connection.text.size() > kMaxHeadBytes : headEnd + 4 > kMaxHeadBytes)
                return false;
            if (headEnd == std::string::npos)
                continue;
            connection.headEnd = headEnd;
            if (!_examineHead(connection, now))
                return connection.phase == Connection::Phase::Writing;
        }
        if (connection.text.size() >= connection.bodyEnd) {
            connection.text.resize(connection.bodyEnd); // bytes after the length are ignored
            connection.phase = Connection::Phase::Running;
            return true;
        }
    }
    return true;
}

bool KolvaAgent2McpHttpServer::_examineHead(Connection& connection, Clock::time_point now)
{
    const std::string head = connection.text.substr(0, connection.headEnd + 2);
    const std::map<std::string, std::string> headers = s_parseHttpHeaders(head);
    std::string method;
    std::string target;
    s_readRequestLine(head, method, target);
    const auto refuse = [&](int status, const char* reason, const char* body) {
        _answerAt(connection, s_httpMessage(status, reason, body, "application/json"), now);
        return false;
    };
    if (method != "POST" || target != "/mcp")
        return refuse(404, "Not Found", R"({"error":"not found"})");

    const auto authorization = headers.find("authorization");
    if (authorization == headers.end() || !s_equalsInConstantTime(authorization->second, "Bearer " + m_token))
        return refuse(401, "Unauthorized", R"({"error":"unauthorized"})");
    connection.trusted = true;

    uint64_t contentLength = 0;
    if (const auto entry = headers.find("content-length"); entry != headers.end()) {
        const std::optional<uint64_t> parsed = s_parseContentLength(entry->second);
        if (!parsed)
            return refuse(400, "Bad Request", R"({"error":"invalid content-length"})");
        contentLength = *parsed;
    }
    if (contentLength > kMaxBodyBytes)
        return refuse(413, "Payload Too Large", R"({"error":"request too large"})");
    connection.bodyEnd = connection.headEnd + 4 + static_cast<size_t>(contentLength);
    // The head came in time; the body has what is left of the request's own limit.
    connection.deadline = connection.accepted + m_requestTimeLimit;
    return true;
}

void KolvaAgent2McpHttpServer::_answerAt(Connection& connection, std::string message, Clock::time_point now)
{
    connection.phase = Connection::Phase::Writing;
    connection.text = std::string();
    connection.out = std::move(message);
    connection.sent = 0;
    connection.deadline = now + m_responseTimeLimit;
}

bool KolvaAgent2McpHttpServer::_writeSome(Connection& connection, Clock::time_point now)
{
    // A few chunks per wake at most: the socket takes what its buffer holds, the rest waits
    // for the next wake, and the answer as a whole for its deadline.
    for (int round = 0; round < 8 && connection.sent < connection.out.size(); ++round) {
        const size_t chunk = std::min(kSendChunkBytes, connection.out.size() - connection.sent);
        // MSG_NOSIGNAL: a peer gone mid-answer is an error here, never SIGPIPE.
        const ssize_t n = ::send(connection.fd, connection.out.data() + connection.sent, chunk, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0)
            return false;
        connection.sent += static_cast<size_t>(n);
    }
    if (connection.sent < connection.out.size())
        return true;
    // All is out. Closing now, with bytes of a refused body still unread, would send a reset
    // that can destroy the answer before the peer reads it: the end of file goes first, and
    // the rest of what the peer sends is read and dropped until it closes.
    if (::shutdown(connection.fd, SHUT_WR) != 0)
        return false;
    connection.phase = Connection::Phase::Lingering;
    connection.out = std::string();
    connection.dropped = 0;
    connection.deadline = now + m_lingerTimeLimit;
    return true;
}

bool KolvaAgent2McpHttpServer::_dropIncoming(Connection& connection, uint64_t limit)
{
    char buffer[kReceiveBytes];
    for (int round = 0; round < 8; ++round) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return false;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        connection.dropped += static_cast<uint64_t>(got);
        if (connection.dropped > limit)
            return false;
    }
    return true;
}

// --- The workers ------------------------------------------------------------------------------

void KolvaAgent2McpHttpServer::_queueJob(Job job)
{
    {
        std::lock_guard lock(m_jobsMutex);
        m_jobs.push_back(std::move(job));
    }
    m_jobsReady.notify_one();
}

void KolvaAgent2McpHttpServer::workerLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_jobsMutex);
            m_jobsReady.wait(lock, [&] { return m_stopRequested.load() || !m_jobs.empty(); });
            if (m_stopRequested.load())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Done finished{job.connection, {}, nullptr, job.rawId};
        // An exception of any type ends only the request it came from, without an answer;
        // the line names no header, token or body and is written before the connection
        // closes, so the peer's end of file comes after it.
        try {
            if (job.parked) {
                nlohmann::json response;
                job.parked->resume(response);
                finished.message =
                    s_httpMessage(200, "OK", s_dumpWithRawId(std::move(response), job.rawId), "application/json");
            } else if (!job.abort || !job.abort->isSet()) {
                // (A request whose client left while it waited in the queue runs for nobody: skipped.)
                finished.message = _runRequest(job.body, job.abort.get(), finished.parked, finished.rawId);
            }
        } catch (const std::exception&) {
            s_debugOutput("[Agent2 MCP] a request raised an exception; its connection was closed without an answer.");
        } catch (...) {
            s_debugOutput("[Agent2 MCP] a request raised an unknown exception; its connection was closed without an "
                          "answer.");
        }
        {
            std::lock_guard lock(m_jobsMutex);
            m_done.push_back(std::move(finished));
        }
        m_wakeEvent->set();
    }
}

std::string KolvaAgent2McpHttpServer::_runRequest(const std::string& body, const KolvaManualResetEvent* abortEvent,
                                                  Parked& parked, std::string& rawId)
{
    const json request = s_parseJsonTextOrDiscarded(body, kMaxJsonDepth);
    if (request.is_discarded())
        return s_httpMessage(400, "Bad Request", R"({"error":"invalid json"})", "application/json");
    // Batches and notifications are accepted without being run. Any other value (a string,
    // a number, null) is no request at all, which the owner answers as JSON-RPC says.
    if (request.is_array() || (request.is_object() && !request.contains("id")))
        return s_httpMessage(202, "Accepted", std::string(), nullptr);
    rawId = request.is_object() && request["id"].is_number_float() ? s_rawNumericId(body) : std::string();
    json response;
    parked = m_owner->startMcpRequest(response, request, abortEvent);
    if (parked)
        return {};
    return s_httpMessage(200, "OK", s_dumpWithRawId(std::move(response), rawId), "application/json");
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

std::string KolvaAgent2McpHttpServer::s_rawNumericId(std::string_view body)
{
    RawIdReader reader;
    if (!json::sax_parse(body.begin(), body.end(), &reader))
        return {};
    return reader.raw;
}

std::string KolvaAgent2McpHttpServer::s_dumpWithRawId(json response, const std::string& rawId)
{
    if (rawId.empty() || !response.is_object())
        return response.dump();
    // A parsed number may not give back the id it came as (2^64 would become
    // 1.8446744073709552e+19), and the client matches the answer by its id.
    response.erase("id");
    std::string text = response.dump();
    text.insert(1, "\"id\":" + rawId + (response.empty() ? "" : ","));
    return text;
}
