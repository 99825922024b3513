// Fuzzes the loopback MCP endpoint's framing: the input is sent as one request over a real
// loopback connection (the text "@TOKEN@" is replaced by this start's bearer token, so
// inputs reach past the token check), the write side is then shut, and the answer read to
// its end. The endpoint's owner answers every request it is handed, so what is exercised
// is the head, Content-Length, body, JSON and nesting checks. The static readers also get
// the bytes directly.
#include "agent/mcp/KolvaAgent2McpHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

class EchoOwner : public IKolvaAgent2McpRequestHandler {
public:
    nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                     const KolvaManualResetEvent*) override
    {
        response = {{"jsonrpc", "2.0"}, {"id", request.contains("id") ? request["id"] : nullptr},
                    {"result", request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size()}};
        return response;
    }
};

KolvaAgent2McpHttpServer& s_server()
{
    static EchoOwner owner;
    static KolvaAgent2McpHttpServer server(&owner);
    static const bool started = [] {
        server.setRequestTimeLimit(std::chrono::milliseconds(300));
        server.start();
        return true;
    }();
    (void)started;
    return server;
}

void s_exchange(uint16_t port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[8192];
        pollfd wait{fd, POLLIN, 0};
        // The endpoint answers or closes within its request time limit.
        while (::poll(&wait, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaAgent2McpHttpServer& server = s_server();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)KolvaAgent2McpHttpServer::s_parseHttpHeaders(std::string(bytes));
    (void)KolvaAgent2McpHttpServer::s_parseContentLength(bytes);

    std::string request(bytes);
    const std::string& token = server.bearerToken();
    for (size_t at = request.find("@TOKEN@"); at != std::string::npos; at = request.find("@TOKEN@", at + token.size()))
        request.replace(at, 7, token);
    s_exchange(server.port(), request);
    return 0;
}
