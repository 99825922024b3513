// A raw loopback HTTP client for the endpoint tests, and a provider that owns the JSON-RPC
// service the way the real providers do (a stand-in until they serve their own endpoint).
#pragma once

#include "agent/mcp/KolvaAgent2McpHttpServer.h"
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "agent/mcp/KolvaMcpTestAgent.h"
#include "platform/KolvaWaitAny.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kolva_test {

// One connection to 127.0.0.1:port; closes itself.
class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect to " << port << " failed: " << errno;
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    ~LoopbackClient() { close(); }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool send(std::string_view bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything until the server closes, or what came within `limit`.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::string text;
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        KolvaWaitAny waits;
        waits.addReadable(m_fd);
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || waits.wait(left) == KolvaWaitAny::kTimedOut)
                return text;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // Sends a RST instead of a FIN when closed.
    void abortOnClose()
    {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    int fd() const { return m_fd; }

    // Waits until the endpoint has read everything sent on this connection so far: the
    // endpoint's side acknowledged every byte (nothing left in this side's send queue) and
    // nothing waits in its receive queue (/proc/net/tcp). False when that took over `limit`.
    bool waitUntilServerRead(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return false;
        length = sizeof peer;
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return false;
        char serverSide[16];
        char clientSide[16];
        std::snprintf(serverSide, sizeof serverSide, ":%04X", ntohs(peer.sin_port));
        std::snprintf(clientSide, sizeof clientSide, ":%04X", ntohs(local.sin_port));
        const auto read = [&] {
            int unsent = 0;
            if (::ioctl(m_fd, SIOCOUTQ, &unsent) != 0 || unsent != 0)
                return false;
            std::ifstream in("/proc/net/tcp");
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, from, to, state, queues;
                fields >> slot >> from >> to >> state >> queues;
                if (from.size() < 5 || to.size() < 5 || from.substr(from.size() - 5) != serverSide ||
                    to.substr(to.size() - 5) != clientSide)
                    continue;
                const size_t colon = queues.find(':');
                return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
            }
            return false; // not there (yet, or any more)
        };
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!read()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    int m_fd = -1;
};

struct HttpReply {
    int status = 0; // 0: no answer at all
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;
};

inline HttpReply s_parseReply(const std::string& raw)
{
    HttpReply reply;
    reply.raw = raw;
    const size_t headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    reply.headers = KolvaAgent2McpHttpServer::s_parseHttpHeaders(raw.substr(0, headEnd + 2));
    reply.body = raw.substr(headEnd + 4);
    return reply;
}

// A whole request in the given pieces, each sent once the server has read the one before,
// so the server reads them separately; the answer as parsed.
inline HttpReply s_exchange(uint16_t port, const std::vector<std::string>& pieces)
{
    LoopbackClient client(port);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            EXPECT_TRUE(client.waitUntilServerRead()) << "the server did not read piece " << i;
        }
        client.send(pieces[i]);
    }
    return s_parseReply(client.readAll());
}

inline std::string s_mcpPost(const std::string& token, const std::string& body)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline HttpReply s_post(const KolvaAgent2McpHttpServer& server, const nlohmann::json& message)
{
    return s_exchange(server.port(), {s_mcpPost(server.bearerToken(), message.dump())});
}

// The provider the endpoint tests run: the JSON-RPC service of one flavour over the agent
// core, as the real providers will own it.
class EndpointProvider : public ToolProvider, public IKolvaAgent2McpRequestHandler {
public:
    EndpointProvider(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history,
                     KolvaAgent2ProviderType flavour)
        : ToolProvider(callback, mcp, history), service(*this, flavour), m_flavour(flavour)
    {
    }
    KolvaAgent2ProviderType providerType() const override { return m_flavour; }
    nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                     const KolvaManualResetEvent* stopEvent) override
    {
        return service.handleMcpRequest(response, request, stopEvent);
    }
    std::unique_ptr<IKolvaAgent2McpParkedRequest> startMcpRequest(nlohmann::json& response,
                                                                  const nlohmann::json& request,
                                                                  const KolvaManualResetEvent* abortEvent) override
    {
        return service.startMcpRequest(response, request, abortEvent);
    }
    // The turn flags the service stamps; tests look at them.
    std::atomic<bool>& turnRunning() { return m_turnRunning; }
    uint64_t lastActivityTick() const { return m_lastActivityTick.load(); }

    KolvaAgent2McpJsonRpcService service;

private:
    KolvaAgent2ProviderType m_flavour;
};

// The agent core of McpAgentFixture behind a running endpoint of one flavour.
class McpEndpointFixture : public McpAgentFixture {
protected:
    void startEndpoint(KolvaAgent2ProviderType flavour)
    {
        server.reset();
        auto owner = std::make_unique<EndpointProvider>(&callback, mcp.get(), history.get(), flavour);
        endpoint = owner.get();
        provider = std::move(owner);
        server = std::make_unique<KolvaAgent2McpHttpServer>(endpoint);
        server->start();
    }
    void TearDown() override
    {
        server.reset(); // stops before the provider goes
        McpAgentFixture::TearDown();
    }
    nlohmann::json rpc(const nlohmann::json& message)
    {
        const HttpReply reply = s_post(*server, message);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    EndpointProvider* endpoint = nullptr;
    std::unique_ptr<KolvaAgent2McpHttpServer> server;
};

} // namespace kolva_test
