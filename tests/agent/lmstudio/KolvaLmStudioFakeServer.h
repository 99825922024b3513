// A scripted LM Studio server on 127.0.0.1 for the provider's tests and benchmark: real
// sockets, one connection at a time on its own thread, every request recorded, each answer
// made by a handler the test sets. A handler may block (a model that is still thinking)
// until the client hangs up or the server stops. It also serves as an HTTP proxy: a request
// whose target is a whole URL is recorded with that target as is.
#pragma once

#include "platform/KolvaManualResetEvent.h"
#include "platform/KolvaWaitAny.h"
#include "support/KolvaTestWaitLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kolva_test {

struct LmFakeRequest {
    std::string method;
    std::string target; // as sent: a path, or a whole URL when asked as a proxy
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

struct LmFakeReply {
    int status = 200;
    std::string body;
    std::string extraHeaders; // whole lines, each ending "\r\n"
};

class LmStudioFakeServer {
public:
    // The connection the handler answers: lets it wait until the client hangs up.
    class Peer {
    public:
        Peer(int fd, const KolvaManualResetEvent& stop) : m_fd(fd), m_stop(stop) {}
        // True when the client closed the connection (or the server stopped) in time.
        bool waitForHangUp(std::chrono::milliseconds limit) const
        {
            KolvaWaitAny waits;
            waits.addEvent(m_stop);
            waits.addReadable(m_fd);
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                const int ready = waits.wait(left);
                if (ready == KolvaWaitAny::kTimedOut)
                    return false;
                if (ready == 0)
                    return true;
                char byte;
                const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n <= 0)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // unexpected extra bytes
            }
        }

    private:
        int m_fd;
        const KolvaManualResetEvent& m_stop;
    };
    using Handler = std::function<LmFakeReply(const LmFakeRequest&, const Peer&)>;

    LmStudioFakeServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 16) != 0)
            throw std::runtime_error("fake LM Studio: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { acceptLoop(); });
    }
    LmStudioFakeServer(const LmStudioFakeServer&) = delete;
    LmStudioFakeServer& operator=(const LmStudioFakeServer&) = delete;
    ~LmStudioFakeServer() { stop(); }

    void stop()
    {
        m_stop.set();
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
        m_listen = -1;
    }

    uint16_t port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The address the settings hold by default, on this server's port.
    std::string baseUrl() const { return origin() + "/v1"; }

    void setHandler(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    std::vector<LmFakeRequest> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits until `count` requests have arrived (their handlers may still run).
    bool waitForRequests(size_t count, std::chrono::milliseconds limit = kTestWaitLimit)
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
    }
    // How many requests have been answered completely.
    size_t answered() const { return m_answered.load(); }

private:
    void acceptLoop()
    {
        KolvaWaitAny waits;
        waits.addEvent(m_stop);
        waits.addReadable(m_listen);
        while (waits.wait(KolvaWaitAny::kInfinite) != 0) {
            const int connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            handle(connection);
            ::close(connection);
        }
    }

    // Reads until the head and Content-Length bytes of body are in, or the peer goes.
    bool readRequest(int fd, LmFakeRequest& request)
    {
        std::string data;
        char buffer[65536];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        KolvaWaitAny waits;
        waits.addEvent(m_stop);
        waits.addReadable(fd);
        for (;;) {
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted)
                break;
            if (waits.wait(kTestWaitLimit) != 1)
                return false;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            data.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                parseHead(data.substr(0, headEnd), request);
                const auto length = request.headers.find("content-length");
                wanted = length == request.headers.end() ? 0 : std::stoul(length->second);
            }
        }
        request.body = data.substr(headEnd + 4, wanted);
        return true;
    }

    static void parseHead(const std::string& head, LmFakeRequest& request)
    {
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t space1 = requestLine.find(' ');
        const size_t space2 = requestLine.find(' ', space1 + 1);
        request.method = requestLine.substr(0, space1);
        request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers[name] = value;
        }
    }

    void handle(int fd)
    {
        LmFakeRequest request;
        if (!readRequest(fd, request))
            return;
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            handler = m_handler;
        }
        m_arrived.notify_all();
        const LmFakeReply reply = handler ? handler(request, Peer(fd, m_stop)) : LmFakeReply{404, "", ""};
        if (reply.status == 0)
            return; // the handler hangs up without an answer
        const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n" +
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        ++m_answered;
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    KolvaManualResetEvent m_stop;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    Handler m_handler;
    std::vector<LmFakeRequest> m_requests;
    std::atomic<size_t> m_answered{0};
};

} // namespace kolva_test
