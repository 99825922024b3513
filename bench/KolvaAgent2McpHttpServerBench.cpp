// The loopback MCP endpoint: 1,000 sequential tools/call of a cheap read tool, a connection
// each, against the floor of a trivial loopback server that reads the same requests and
// sends the same answer bytes; stop beside one idle connection; and a tool call beside 200
// silent peers, 20 dribbling ones and one that does not take a 7 MiB answer, against the
// same call with none of them (target: within 2x), with the endpoint's peak memory; and
// get_summary, tools/list and ping beside 0, 4 and 16 tool calls parked for the user's
// approval (target: within 2x of none parked).
#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpHttpServer.h"
#include "agent/mcp/KolvaAgent2McpJsonRpcService.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "core/KolvaGuidText.h"
#include "KolvaAgentBenchVault.h"
#include "KolvaBenchMemory.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaAgent2ToolProvider.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the permission notices, the sign that a call has parked.
class NoticeCallback : public KolvaAgent2QuietCallback {
public:
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification& n) override
    {
        if (n.kind == KolvaAgent2SystemNotificationKind::PermissionRequired)
            ++notices;
    }
    std::atomic<uint64_t> notices{0};
};

class BenchProvider : public KolvaAgent2ToolProvider, public IKolvaAgent2McpRequestHandler {
public:
    BenchProvider(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history)
        : KolvaAgent2ToolProvider(callback, mcp, history), m_service(*this, KolvaAgent2ProviderType::ClaudeCode)
    {
    }
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::ClaudeCode; }
    nlohmann::json& handleMcpRequest(nlohmann::json& response, const nlohmann::json& request,
                                     const KolvaManualResetEvent* stopEvent) override
    {
        return m_service.handleMcpRequest(response, request, stopEvent);
    }
    std::unique_ptr<IKolvaAgent2McpParkedRequest> startMcpRequest(nlohmann::json& response,
                                                                  const nlohmann::json& request,
                                                                  const KolvaManualResetEvent* abortEvent) override
    {
        return m_service.startMcpRequest(response, request, abortEvent);
    }

private:
    KolvaAgent2McpJsonRpcService m_service;
};

// The agent core over a small vault, behind a running endpoint.
struct Endpoint {
    Endpoint()
    {
        KolvaAgent2HistoryStore::open(history, vault.dir.path());
        filter = std::make_unique<KolvaAgent2McpSecurityFilter>(vault.session->outlineState(),
                                                                KolvaAgent2McpScope::RevisionAll);
        tree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(vault.session.get());
        mcp = std::make_unique<KolvaAgent2McpProvider>(vault.session.get(), &rules, filter.get(), history.get(),
                                                       tree.get());
        mcp->setCurrentNode(vault.revision);
        provider = std::make_unique<BenchProvider>(&callback, mcp.get(), history.get());
        server = std::make_unique<KolvaAgent2McpHttpServer>(provider.get());
        server->start();
    }
    ~Endpoint() { server.reset(); }

    KolvaAgentBenchVault vault;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> filter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> tree;
    std::unique_ptr<KolvaAgent2McpProvider> mcp;
    NoticeCallback callback;
    std::unique_ptr<BenchProvider> provider;
    std::unique_ptr<KolvaAgent2McpHttpServer> server;
};

int s_connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// One request on a fresh connection; the whole answer, read until the server closes.
std::string s_exchange(uint16_t port, const std::string& request)
{
    const int fd = s_connect(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

// The tool of the runs: get_current_node_display_name, a read that touches one node.
std::string s_toolCall(const std::string& token)
{
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sorvandel.get_current_node_display_name","arguments":{}}})";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The floor: a blocking loopback server that reads each request whole (head and announced
// body) and answers with fixed bytes, one connection at a time.
class EchoFloor {
public:
    explicit EchoFloor(std::string answer) : m_answer(std::move(answer))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(m_listen, SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~EchoFloor()
    {
        m_stop = true;
        ::close(s_connect(port));
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port = 0;

private:
    void serve()
    {
        while (!m_stop) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string text;
            char buffer[8192];
            size_t need = std::string::npos;
            while (need == std::string::npos || text.size() < need) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                text.append(buffer, static_cast<size_t>(n));
                const size_t blank = text.find("\r\n\r\n");
                if (blank != std::string::npos && need == std::string::npos) {
                    const size_t at = text.find("Content-Length: ");
                    need = blank + 4 + (at == std::string::npos ? 0 : std::stoul(text.substr(at + 16)));
                }
            }
            ::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    std::string m_answer;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_ThousandToolCallsConnectionEach(benchmark::State& state)
{
    Endpoint endpoint;
    const std::string request = s_toolCall(endpoint.server->bearerToken());
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(s_exchange(endpoint.server->port(), request));
}
BENCHMARK(BM_ThousandToolCallsConnectionEach)->Unit(benchmark::kMillisecond);

// The same requests and answer bytes through the trivial server: the floor of the ratio.
void BM_ThousandExchangesEchoFloor(benchmark::State& state)
{
    Endpoint endpoint;
    const std::string request = s_toolCall(endpoint.server->bearerToken());
    EchoFloor floor(s_exchange(endpoint.server->port(), request));
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(s_exchange(floor.port, request));
}
BENCHMARK(BM_ThousandExchangesEchoFloor)->Unit(benchmark::kMillisecond);

// The same tool calls handed to the JSON-RPC service directly: what the tool itself costs,
// so the endpoint's own share of the first figure can be read off.
void BM_ThousandToolCallsWithoutTransport(benchmark::State& state)
{
    Endpoint endpoint;
    const std::string request = s_toolCall(endpoint.server->bearerToken());
    const nlohmann::json message = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) {
            nlohmann::json response;
            benchmark::DoNotOptimize(endpoint.provider->handleMcpRequest(response, message, nullptr).dump());
        }
}
BENCHMARK(BM_ThousandToolCallsWithoutTransport)->Unit(benchmark::kMillisecond);

// Only stop is timed: the endpoint holds one connection whose peer sent half a head.
void BM_StopBesideIdleConnection(benchmark::State& state)
{
    Endpoint endpoint;
    for (auto _ : state) {
        endpoint.server->start();
        const int idle = s_connect(endpoint.server->port());
        ::send(idle, "POST /mcp", 9, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the endpoint takes it in
        const auto begin = std::chrono::steady_clock::now();
        endpoint.server->stop();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        ::close(idle);
    }
}
BENCHMARK(BM_StopBesideIdleConnection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A good tools/call beside peers that each hold a connection: 200 silent ones, 20 that
// send a byte of a head now and then, and one that asked for a 7 MiB get_node_content and
// does not read it. Calm and crowded calls alternate within each iteration, so both see the
// same machine; the counters give each one's mean, their ratio (target: 2 or less) and the
// resident memory the crowd adds at its peak.
void BM_ToolCallBesideSilentDribblingAndNonReadingPeers(benchmark::State& state)
{
    constexpr int kSilent = 200;
    constexpr int kDribblers = 20;
    constexpr int kCallsPerPhase = 20;
    Endpoint endpoint;
    const uint32_t big = endpoint.vault.append(
        endpoint.vault.firstOfKind(endpoint.vault.revision, KolvaAgentBenchVault::K::Binder), KolvaAgentBenchVault::K::Generic,
        "長い本文");
    std::string body;
    while (body.size() < 7u * 1024 * 1024)
        body += "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。\n";
    endpoint.vault.session->saveDocument(endpoint.vault.idOf(big), body, static_cast<uint64_t>(body.size() / 3));
    body = std::string();
    const std::string token = endpoint.server->bearerToken();
    const uint16_t port = endpoint.server->port();
    const std::string call = s_toolCall(token);
    const std::string bigBody = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)") +
                                R"("sorvandel.get_node_content","arguments":{"nodeId":")" +
                                s_guidToString(endpoint.vault.idOf(big)) + R"("}}})";
    const std::string bigCall = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody;
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (s_exchange(port, call).rfind("HTTP/1.1 200", 0) != 0)
        throw std::runtime_error("the good call is not answered");

    double calmSeconds = 0, crowdedSeconds = 0, peakMegabytes = 0;
    int64_t calls = 0;
    const auto timedCalls = [&](std::vector<int>* dribblers, size_t* dribbled) {
        double seconds = 0;
        for (int i = 0; i < kCallsPerPhase; ++i) {
            if (dribblers != nullptr) {
                for (const int fd : *dribblers)
                    ::send(fd, &head[*dribbled % head.size()], 1, MSG_NOSIGNAL);
                ++*dribbled;
            }
            const auto begin = std::chrono::steady_clock::now();
            const std::string answer = s_exchange(port, call);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (answer.rfind("HTTP/1.1 200", 0) != 0)
                throw std::runtime_error("a good call was not answered");
        }
        return seconds;
    };
    for (auto _ : state) {
        calmSeconds += timedCalls(nullptr, nullptr);

        state.PauseTiming();
        const double before = s_resetPeakResident();
        std::vector<int> silent, dribblers;
        for (int i = 0; i < kSilent; ++i)
            silent.push_back(s_connect(port));
        for (int i = 0; i < kDribblers; ++i)
            dribblers.push_back(s_connect(port));
        const int nonReader = s_connect(port);
        const int small = 4096;
        ::setsockopt(nonReader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::send(nonReader, bigCall.data(), bigCall.size(), MSG_NOSIGNAL);
        // The big answer is under way (its first bytes arrived) before the crowded calls.
        char first = 0;
        if (::recv(nonReader, &first, 1, 0) != 1)
            throw std::runtime_error("the big answer did not begin");
        size_t dribbled = 0;
        state.ResumeTiming();

        crowdedSeconds += timedCalls(&dribblers, &dribbled);

        state.PauseTiming();
        peakMegabytes = std::max(peakMegabytes, s_statusMegabytes("VmHWM") - before);
        for (const int fd : silent)
            ::close(fd);
        for (const int fd : dribblers)
            ::close(fd);
        ::close(nonReader);
        state.ResumeTiming();
        calls += kCallsPerPhase;
    }
    const double calm = calmSeconds / static_cast<double>(calls) * 1000.0;
    const double crowded = crowdedSeconds / static_cast<double>(calls) * 1000.0;
    state.counters["calm_ms"] = calm;
    state.counters["crowded_ms"] = crowded;
    state.counters["ratio"] = crowded / calm;
    state.counters["crowd_peak_MB"] = peakMegabytes;
}
BENCHMARK(BM_ToolCallBesideSilentDribblingAndNonReadingPeers)->Unit(benchmark::kMillisecond)->Iterations(10);

// get_summary, tools/list and ping, a connection each, beside `range(0)` tool calls parked
// for the user's approval (reads of another work's manuscript, each on a connection of its
// own). The counters give the mean of each in milliseconds; compare the runs with 0, 4 and
// 16 parked (target: within 2x of 0).
void BM_RequestsBesideParkedCalls(benchmark::State& state)
{
    using K = KolvaAgentBenchVault::K;
    constexpr int kPerKind = 50;
    Endpoint endpoint;
    KolvaOutlineState& outline = *endpoint.vault.session->outlineState();
    const uint32_t other = endpoint.vault.append(outline.indexOf(outline.worksRootNode().m_data.m_nodeId), K::Works,
                                                 "別の作品");
    KolvaWorkSettings settings = endpoint.vault.session->loadWorkSettings(other);
    settings.allowAi = true;
    endpoint.vault.session->saveWorkSettings(other, settings);
    const uint32_t outside = endpoint.vault.append(endpoint.vault.firstOfKind(other, K::ManuscriptsRoot), K::Manuscript,
                                                   "範囲外の原稿");
    const std::string token = endpoint.server->bearerToken();
    const uint16_t port = endpoint.server->port();
    const auto post = [&](const std::string& body) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string parkedCall =
        post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sorvandel.get_node_content",)"
             R"("arguments":{"nodeId":")" + s_guidToString(endpoint.vault.idOf(outside)) + R"("}}})");
    const std::pair<const char*, std::string> kinds[] = {
        {"get_summary_ms", post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sorvandel.get_summary"}})")},
        {"tools_list_ms", post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")},
        {"ping_ms", post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})")},
    };

    std::vector<int> parked;
    for (int64_t i = 0; i < state.range(0); ++i) {
        parked.push_back(s_connect(port));
        ::send(parked.back(), parkedCall.data(), parkedCall.size(), MSG_NOSIGNAL);
    }
    while (endpoint.callback.notices.load() < static_cast<uint64_t>(state.range(0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // until every call has parked

    double seconds[3] = {0, 0, 0};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 3; ++k) {
            for (int i = 0; i < kPerKind; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                if (s_exchange(port, kinds[k].second).rfind("HTTP/1.1 200", 0) != 0)
                    throw std::runtime_error("a request beside the parked calls was not answered");
                seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            }
        }
        ++rounds;
    }
    for (size_t k = 0; k < 3; ++k)
        state.counters[kinds[k].first] = seconds[k] / static_cast<double>(rounds * kPerKind) * 1000.0;
    endpoint.provider->cancelAllPendingMcpApprovals();
    for (const int fd : parked)
        ::close(fd);
}
BENCHMARK(BM_RequestsBesideParkedCalls)->Arg(0)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
