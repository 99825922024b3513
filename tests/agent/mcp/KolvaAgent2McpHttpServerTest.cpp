// The loopback endpoint over real sockets: what it answers to each shape of request, the
// limits that hold before the token is checked, and its start and stop.
#include "agent/mcp/KolvaAgent2McpHttpServer.h"

#include "agent/mcp/KolvaMcpTestHttp.h"
#include "support/KolvaHookCount.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

using namespace kolva_test;
using nlohmann::json;

namespace {

// An owner that echoes each request and counts the calls; it can be told to throw or to
// answer with a large body (method "big" always gets one).
class EchoOwner : public IKolvaAgent2McpRequestHandler {
public:
    enum class Mode { Echo, ThrowStd, ThrowOther, Large };

    json& handleMcpRequest(json& response, const json& request, const KolvaManualResetEvent* stopEvent) override
    {
        ++calls;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            this->stopEvent = stopEvent;
        }
        const json id = request.is_object() && request.contains("id") ? request["id"] : json();
        if (request.is_object() && request.value("method", "") == "big") { // a large answer whatever the mode
            response = json{{"id", id}, {"result", std::string(8 * 1024 * 1024, 'x')}};
            return response;
        }
        switch (mode.load()) {
        case Mode::ThrowStd:
            throw std::runtime_error("tool layer failed");
        case Mode::ThrowOther:
            throw 42;
        case Mode::Large:
            response = json{{"id", id}, {"result", std::string(8 * 1024 * 1024, 'x')}};
            return response;
        case Mode::Echo:
            break;
        }
        response = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"echo", request}}}};
        return response;
    }

    std::atomic<Mode> mode{Mode::Echo};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<json> requests;
    const KolvaManualResetEvent* stopEvent = nullptr;
};

// Counts, for the life of the object, the connections the endpoint closed at their deadline
// (the endpoint reports that step to tests).
using DeadlineCount = KolvaHookCount<&KolvaAgent2McpHttpServer::setDeadlineHookForTesting>;

// Standard error sent to a file for the life of the object.
class StderrCapture {
public:
    StderrCapture() : m_saved(::dup(STDERR_FILENO))
    {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    std::string text() const
    {
        std::ifstream in(m_path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    KolvaTestTempDir m_dir;
    std::string m_path = (m_dir.path() / "stderr.txt").string();
    int m_saved;
};

class KolvaAgent2McpHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    std::string post(const std::string& body, const std::string& extraHeaders = {}) const
    {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.bearerToken() + "\r\n" +
               extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    HttpReply exchange(const std::vector<std::string>& pieces) const { return s_exchange(server.port(), pieces); }

    EchoOwner owner;
    KolvaAgent2McpHttpServer server{&owner};
};

// The request line, header and body shapes the endpoint meets, with what it must answer.
TEST_F(KolvaAgent2McpHttpServerTest, AnswersEachShapeOfRequestAsTheTableSays)
{
    const std::string token = server.bearerToken();
    std::string offByOne = token;
    offByOne.back() = offByOne.back() == 'a' ? 'b' : 'a';
    const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    auto head = [&](const std::string& requestLine, const std::string& authorization, const std::string& length) {
        std::string text = requestLine + "\r\nHost: 127.0.0.1\r\n";
        if (!authorization.empty())
            text += "Authorization: " + authorization + "\r\n";
        if (!length.empty())
            text += "Content-Length: " + length + "\r\n";
        return text + "\r\n";
    };
    const std::string bearer = "Bearer " + token;
    const std::string size = std::to_string(request.size());
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
        bool reachesOwner;
    };
    const std::vector<Case> cases = {
        {"GET with a valid token", head("GET /mcp HTTP/1.1", bearer, size) + request, 404, R"({"error":"not found"})", false},
        {"trailing slash", head("POST /mcp/ HTTP/1.1", bearer, size) + request, 404, R"({"error":"not found"})", false},
        {"query string", head("POST /mcp?x=1 HTTP/1.1", bearer, size) + request, 404, R"({"error":"not found"})", false},
        {"lower-case method", head("post /mcp HTTP/1.1", bearer, size) + request, 404, R"({"error":"not found"})", false},
        {"404 before the token", head("GET / HTTP/1.1", "", size) + request, 404, R"({"error":"not found"})", false},
        {"no authorization", head("POST /mcp HTTP/1.1", "", size) + request, 401, R"({"error":"unauthorized"})", false},
        {"lower-case scheme", head("POST /mcp HTTP/1.1", "bearer " + token, size) + request, 401,
         R"({"error":"unauthorized"})", false},
        {"token one character off", head("POST /mcp HTTP/1.1", "Bearer " + offByOne, size) + request, 401,
         R"({"error":"unauthorized"})", false},
        {"token one character longer", head("POST /mcp HTTP/1.1", bearer + "0", size) + request, 401,
         R"({"error":"unauthorized"})", false},
        {"token one character shorter", head("POST /mcp HTTP/1.1", bearer.substr(0, bearer.size() - 1), size) + request,
         401, R"({"error":"unauthorized"})", false},
        {"header name in capitals", "POST /mcp HTTP/1.1\r\nAUTHORIZATION: " + bearer + "\r\nCONTENT-LENGTH: " + size +
                                        "\r\n\r\n" + request,
         200, "", true},
        {"body not JSON", head("POST /mcp HTTP/1.1", bearer, "3") + "abc", 400, R"({"error":"invalid json"})", false},
        {"no length: empty body", head("POST /mcp HTTP/1.1", bearer, "") + request, 400, R"({"error":"invalid json"})",
         false},
        {"length of letters", head("POST /mcp HTTP/1.1", bearer, "abc") + request, 400,
         R"({"error":"invalid content-length"})", false},
        {"negative length", head("POST /mcp HTTP/1.1", bearer, "-1") + request, 400,
         R"({"error":"invalid content-length"})", false},
        {"signed length", head("POST /mcp HTTP/1.1", bearer, "+5") + request, 400,
         R"({"error":"invalid content-length"})", false},
        {"length beyond 64 bits", head("POST /mcp HTTP/1.1", bearer, "18446744073709551616") + request, 400,
         R"({"error":"invalid content-length"})", false},
        {"length with letters after it reads the digits", head("POST /mcp HTTP/1.1", bearer, "12xyz") + R"({"id":12345}trailing)",
         200, "", true},
        {"length over 8 MiB, body unread", head("POST /mcp HTTP/1.1", bearer, "8388609"), 413,
         R"({"error":"request too large"})", false},
        {"batch", head("POST /mcp HTTP/1.1", bearer, "30") + R"([{"id":1,"method":"ping"}]    )", 202, "", false},
        {"notification", head("POST /mcp HTTP/1.1", bearer, "36") + R"({"jsonrpc":"2.0","method":"x/y"}    )", 202,
         "", false},
        {"null id is a request", head("POST /mcp HTTP/1.1", bearer, "27") + R"({"id":null,"method":"ping"})", 200, "",
         true},
        // No request and no batch: the owner answers it (JSON-RPC's "Invalid Request").
        {"a top-level string", head("POST /mcp HTTP/1.1", bearer, "5") + R"("abc")", 200, "", true},
        {"a top-level null", head("POST /mcp HTTP/1.1", bearer, "4") + "null", 200, "", true},
        {"bytes after the length are ignored", head("POST /mcp HTTP/1.1", bearer, size) + request + "GARBAGE{", 200, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = owner.calls;
        HttpReply reply = exchange({c.bytes});
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.headers.count("connection") ? reply.headers.at("connection") : "", "close");
        EXPECT_EQ(std::stoul(reply.headers["content-length"]), reply.body.size());
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.headers["content-type"], "application/json");
        }
        if (c.status == 202) {
            EXPECT_EQ(reply.headers["content-length"], "0");
            EXPECT_EQ(reply.headers.count("content-type"), 0u) << reply.raw;
        }
        if (c.status == 200) {
            EXPECT_EQ(reply.headers["content-type"], "application/json");
        }
        EXPECT_EQ(owner.calls - before, c.reachesOwner ? 1 : 0);
    }
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.requests[1], json::parse(R"({"id":12345})"));
    EXPECT_TRUE(owner.requests[2]["id"].is_null());
}

TEST_F(KolvaAgent2McpHttpServerTest, RequestsArrivingInPiecesAreAssembled)
{
    const std::string body = R"({"jsonrpc":"2.0","id":"split","method":"ping","params":{"pad":"0123456789"}})";
    const std::string whole = post(body);
    const size_t blank = whole.find("\r\n\r\n");
    // The blank line split across two writes, the body in three.
    const std::vector<std::string> pieces = {whole.substr(0, blank + 2), whole.substr(blank + 2, 2),
                                             whole.substr(blank + 4, 10), whole.substr(blank + 14, 20),
                                             whole.substr(blank + 34)};
    const HttpReply reply = exchange(pieces);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(json::parse(reply.body)["result"]["echo"], json::parse(body));
}

TEST_F(KolvaAgent2McpHttpServerTest, HeaderLinesParseCaseInsensitivelyAndTrimmed)
{
    const auto headers = KolvaAgent2McpHttpServer::s_parseHttpHeaders(
        "POST /mcp HTTP/1.1\r\nX-Name :\t value \r\nno colon line\r\n\r\nContent-LENGTH: 5\nx-name: later\r\n");
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"content-length", "5"}, {"x-name", "later"}}));

    struct Length {
        const char* text;
        std::optional<uint64_t> value;
    };
    for (const Length& c : std::vector<Length>{{"0", 0},
                                               {"12", 12},
                                               {"12xyz", 12},
                                               {"18446744073709551615", UINT64_MAX},
                                               {"18446744073709551616", std::nullopt},
                                               {"-1", std::nullopt},
                                               {"+5", std::nullopt},
                                               {" 5", std::nullopt},
                                               {"", std::nullopt},
                                               {"abc", std::nullopt}}) {
        EXPECT_EQ(KolvaAgent2McpHttpServer::s_parseContentLength(c.text), c.value) << c.text;
    }
    EXPECT_TRUE(KolvaAgent2McpHttpServer::s_equalsInConstantTime("Bearer abc", "Bearer abc"));
    EXPECT_FALSE(KolvaAgent2McpHttpServer::s_equalsInConstantTime("Bearer abc", "Bearer abd"));
    EXPECT_FALSE(KolvaAgent2McpHttpServer::s_equalsInConstantTime("Bearer ab", "Bearer abc"));
    EXPECT_FALSE(KolvaAgent2McpHttpServer::s_equalsInConstantTime("", "x"));
}

// Nothing a peer without the token does may hold the endpoint or grow its memory.
TEST(KolvaAgent2McpHttpServerLimits, SilentOrEndlessPeersAreCutOffAndTheNextRequestIsServed)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    // Short enough to wait for, long enough that a ping connected and sent at once always
    // arrives whole within it, however busy the machine.
    server.setRequestTimeLimit(std::chrono::seconds(3));
    server.start();
    const std::string ping = s_mcpPost(server.bearerToken(), R"({"id":1,"method":"ping"})");

    // A peer that connects and says nothing: the one behind it is still answered, and the
    // silent one gets its connection closed without an answer.
    LoopbackClient silent(server.port());
    EXPECT_EQ(s_exchange(server.port(), {ping}).status, 200);
    EXPECT_EQ(silent.readAll(), "");

    // A head that trickles in forever: cut off at the deadline as well.
    LoopbackClient slow(server.port());
    slow.send("POST /mcp HTTP/1.1\r\n");
    EXPECT_EQ(s_exchange(server.port(), {ping}).status, 200);
    EXPECT_EQ(slow.readAll(), "");

    // A head beyond 16 KiB is dropped unanswered, and the next request is served.
    {
        LoopbackClient endless(server.port());
        const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
        std::string head = "POST /mcp HTTP/1.1\r\n";
        while (head.size() <= KolvaAgent2McpHttpServer::kMaxHeadBytes)
            head += line;
        endless.send(head);
        EXPECT_EQ(endless.readAll(), "");
    }
    EXPECT_EQ(s_exchange(server.port(), {ping}).status, 200);
    EXPECT_EQ(owner.calls.load(), 3);
}

// Peers that hold their connections open doing nothing, dribbling a head, or not taking a
// large answer: with every time limit at an hour, a request behind them is still answered,
// and a stop ends them all.
TEST(KolvaAgent2McpHttpServerLimits, SlowPeersNeverDelayAnother)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.setRequestTimeLimit(std::chrono::hours(1));
    server.setResponseTimeLimit(std::chrono::hours(1));
    server.start();
    std::vector<std::unique_ptr<LoopbackClient>> slow;
    for (int i = 0; i < 20; ++i)
        slow.push_back(std::make_unique<LoopbackClient>(server.port()));
    for (int i = 0; i < 5; ++i) {
        slow.push_back(std::make_unique<LoopbackClient>(server.port()));
        slow.back()->send("POST /mcp HT");
    }
    auto nonReader = std::make_unique<LoopbackClient>(server.port());
    nonReader->send(s_mcpPost(server.bearerToken(), R"({"id":1,"method":"big"})"));
    for (int i = 0; i < 3; ++i) {
        const HttpReply reply =
            s_exchange(server.port(), {s_mcpPost(server.bearerToken(), R"({"id":2,"method":"ping"})")});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        for (auto& peer : slow) // the dribblers go on
            if (peer->fd() >= 0)
                peer->send("T");
    }
    server.stop();
    EXPECT_FALSE(server.isRunning());
    for (auto& peer : slow)
        EXPECT_EQ(peer->readAll(std::chrono::seconds(5)), "");
}

// Server-side sockets of the endpoint that are established, as the receive queue of each
// (bytes the endpoint has not read yet), from /proc/net/tcp.
static std::vector<unsigned long> s_establishedQueues(uint16_t port)
{
    std::vector<unsigned long> queues;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, txrx;
        fields >> slot >> local >> remote >> state >> txrx;
        if (state != "01" || local.size() <= 5 || local.substr(local.size() - 5) != wanted)
            continue;
        const size_t colon = txrx.find(':');
        queues.push_back(colon == std::string::npos ? 0 : std::stoul(txrx.substr(colon + 1), nullptr, 16));
    }
    return queues;
}

template <class Condition>
bool s_waitUntil(Condition condition, std::chrono::milliseconds limit = kTestWaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True when the endpoint closed the client's connection within `limit` (end of file or reset).
static bool s_closedByEndpoint(LoopbackClient& client, std::chrono::milliseconds limit)
{
    KolvaWaitAny waits;
    waits.addReadable(client.fd());
    if (waits.wait(limit) == KolvaWaitAny::kTimedOut)
        return false;
    char byte;
    return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Connections that never showed the token cannot keep out one that has it: with the cap
// full of silent ones (every time limit at an hour), a request with the token takes the
// place of the oldest and is answered. Only when every place is held by a connection that
// showed the token is one more refused, at once (503) rather than queued behind them; once
// one of those ends, a request is served again.
TEST(KolvaAgent2McpHttpServerLimits, TokenlessConnectionsNeverTakeThePlacesOfOnesWithTheToken)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.setHeadTimeLimit(std::chrono::hours(1));
    server.setRequestTimeLimit(std::chrono::hours(1));
    server.start();
    const uint16_t port = server.port();
    const size_t cap = KolvaAgent2McpHttpServer::kMaxConnections;
    const std::string ping = s_mcpPost(server.bearerToken(), R"({"id":1,"method":"ping"})");

    std::vector<std::unique_ptr<LoopbackClient>> silent;
    for (size_t i = 0; i < cap; ++i)
        silent.push_back(std::make_unique<LoopbackClient>(port));
    ASSERT_TRUE(s_waitUntil([&] {
        const auto queues = s_establishedQueues(port);
        return queues.size() == cap;
    }));
    const HttpReply answered = s_exchange(port, {ping});
    EXPECT_EQ(answered.status, 200) << answered.raw;
    EXPECT_TRUE(s_closedByEndpoint(*silent.front(), kTestWaitLimit)) << "the oldest silent one made room";
    EXPECT_EQ(owner.calls.load(), 1);

    // Heads with the token, bodies never sent: each takes the place of a silent one.
    const std::string head = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + server.bearerToken() +
                             "\r\nContent-Length: 100\r\n\r\n";
    std::vector<std::unique_ptr<LoopbackClient>> holders;
    for (size_t i = 0; i < cap; ++i) {
        holders.push_back(std::make_unique<LoopbackClient>(port));
        holders.back()->send(head);
    }
    // Until the endpoint holds exactly these and has read every head.
    ASSERT_TRUE(s_waitUntil([&] {
        const auto queues = s_establishedQueues(port);
        return queues.size() == cap && std::all_of(queues.begin(), queues.end(), [](unsigned long q) { return q == 0; });
    }));
    const HttpReply refused = s_exchange(port, {ping});
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(refused.body, R"({"error":"busy"})");
    for (auto& holder : holders)
        EXPECT_FALSE(s_closedByEndpoint(*holder, std::chrono::milliseconds(0)));

    holders.front()->close();
    // Refused (503) until the endpoint has seen the close, then served.
    int status = 0;
    EXPECT_TRUE(s_waitUntil([&] { return (status = s_exchange(port, {ping}).status) == 200; })) << status;
}

// A connection must send its head soon after it connects, whatever the request's own limit;
// the body of a request whose head came in time may take longer.
TEST(KolvaAgent2McpHttpServerLimits, AHeadMustArriveWithinItsShortLimit)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    // Short enough to wait for, long enough that a head sent as soon as the client has
    // connected always arrives within it, however busy the machine.
    constexpr std::chrono::milliseconds kHeadLimit{2000};
    server.setHeadTimeLimit(kHeadLimit);
    server.setRequestTimeLimit(std::chrono::hours(1));
    server.start();
    LoopbackClient silent(server.port());
    EXPECT_TRUE(s_closedByEndpoint(silent, kTestWaitLimit));

    const std::string whole = s_mcpPost(server.bearerToken(), R"({"id":1,"method":"ping"})");
    const size_t bodyAt = whole.find("\r\n\r\n") + 4;
    LoopbackClient slowBody(server.port());
    slowBody.send(whole.substr(0, bodyAt));
    // The endpoint has accepted the connection and read its head; the body comes only once
    // the head limit has passed since then (a sleep never ends early).
    ASSERT_TRUE(slowBody.waitUntilServerRead());
    std::this_thread::sleep_for(kHeadLimit + std::chrono::milliseconds(500));
    slowBody.send(whole.substr(bodyAt));
    EXPECT_EQ(s_parseReply(slowBody.readAll()).status, 200);
}

// A refusal sent while the client is still sending its body reaches it: the endpoint shuts
// its side for writing and reads and drops the rest before it closes, so a client that
// reads only once it has sent everything finds 401, 404 or 413 rather than a reset.
TEST(KolvaAgent2McpHttpServerLimits, ARefusalReachesAClientStillSendingItsBody)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.start();
    const std::string fourMiB(4 * 1024 * 1024, 'x');
    const std::string nineMiB(9 * 1024 * 1024, 'x');
    struct Case {
        const char* label;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"wrong token", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 4194304\r\n\r\n" + fourMiB,
         401},
        {"not /mcp", "POST /other HTTP/1.1\r\nAuthorization: Bearer " + server.bearerToken() +
                         "\r\nContent-Length: 4194304\r\n\r\n" + fourMiB,
         404},
        {"9 MiB announced", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + server.bearerToken() +
                                "\r\nContent-Length: 9437184\r\n\r\n" + nineMiB,
         413},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.label) + " #" + std::to_string(round));
            LoopbackClient client(server.port());
            EXPECT_TRUE(client.send(c.bytes)) << "the endpoint stopped reading: " << errno;
            const HttpReply reply = s_parseReply(client.readAll(kTestWaitLimit));
            EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
        }
    }
    EXPECT_EQ(owner.calls.load(), 0);
}

// A request running on a worker learns when its client goes: its abort event is set, so a
// tool call made for it ends rather than runs on for nobody (and parks nothing).
TEST(KolvaAgent2McpHttpServerLimits, ARunningRequestIsAbortedWhenItsClientGoes)
{
    // Holds each request until its abort event is set, at most twenty seconds.
    class WaitingOwner : public IKolvaAgent2McpRequestHandler {
    public:
        json& handleMcpRequest(json& response, const json&, const KolvaManualResetEvent* abortEvent) override
        {
            ++started;
            const bool aborted = abortEvent != nullptr && abortEvent->waitFor(kTestWaitLimit);
            (aborted ? abortedCount : timedOut)++;
            response = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}};
            return response;
        }
        std::atomic<int> started{0};
        std::atomic<int> abortedCount{0};
        std::atomic<int> timedOut{0};
    } owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.start();
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        const int before = owner.abortedCount.load();
        const int started = owner.started.load();
        LoopbackClient client(server.port());
        client.send(s_mcpPost(server.bearerToken(), R"({"id":1,"method":"ping"})"));
        ASSERT_TRUE(s_waitUntil([&] { return owner.started.load() == started + 1; }));
        if (reset)
            client.abortOnClose();
        client.close();
        EXPECT_TRUE(s_waitUntil([&] { return owner.abortedCount.load() == before + 1; }, kTestWaitLimit));
    }
    server.stop();
    EXPECT_EQ(owner.timedOut.load(), 0);
}

// An answer the peer does not take within the response time limit is cut off there; the
// requests behind it are answered meanwhile.
TEST(KolvaAgent2McpHttpServerLimits, AnAnswerNotTakenIsCutOffAtItsDeadline)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.setResponseTimeLimit(std::chrono::milliseconds(300));
    // Only the answer not taken can reach a deadline: the ping's connection lingers until
    // its client closes.
    server.setLingerTimeLimit(std::chrono::hours(1));
    const DeadlineCount cutOff;
    server.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096; // a small window, so most of the answer stays with the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string big = s_mcpPost(server.bearerToken(), R"({"id":1,"method":"big"})");
    ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(s_exchange(server.port(), {s_mcpPost(server.bearerToken(), R"({"id":2,"method":"ping"})")}).status,
              200);
    // The answer has begun (where making it is slow, under a sanitizer, that takes a while);
    // nothing is read until the endpoint has cut it off at its deadline.
    KolvaWaitAny begun;
    begun.addReadable(fd);
    ASSERT_NE(begun.wait(kTestWaitLimit), KolvaWaitAny::kTimedOut);
    EXPECT_TRUE(cutOff.waitFor(1)) << "the answer was never cut off";
    size_t received = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, size_t{8} * 1024 * 1024) << "the whole answer came: it was not cut off";
}

// An id is echoed as it came, also a number the parsed value cannot give back exactly.
TEST_F(KolvaAgent2McpHttpServerTest, IdsAreEchoedAsTheyCame)
{
    const char* const ids[] = {"18446744073709551616", "1e30", "1.50", "-0.0", "2.5E+3", "7", "\"seven\""};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        const std::string body = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
        const HttpReply reply = exchange({post(body)});
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body.rfind(std::string("{\"id\":") + id + ",", 0), 0u) << reply.body;
        EXPECT_FALSE(json::parse(reply.body, nullptr, false).is_discarded()) << reply.body;
    }
    // A repeated "id" is answered with the last, as the parsed request has it.
    const HttpReply repeated = exchange({post(R"({"id":1.25,"method":"ping","id":3.5e0})")});
    EXPECT_EQ(repeated.body.rfind(R"({"id":3.5e0,)", 0), 0u) << repeated.body;
    EXPECT_EQ(KolvaAgent2McpHttpServer::s_rawNumericId(R"({"a":{"id":1.5},"id":2})"), "");
    EXPECT_EQ(KolvaAgent2McpHttpServer::s_rawNumericId(R"({"id":{"x":1.5}})"), "");
}

TEST(KolvaAgent2McpHttpServerLimits, PeerResettingMidAnswerOrOwnerRaisingLeavesTheEndpointServing)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.start();
    const std::string ping = s_mcpPost(server.bearerToken(), R"({"id":1,"method":"ping"})");

    // An 8 MiB answer to a peer that resets at once: the send fails, it raises no SIGPIPE
    // (which would end this process).
    owner.mode = EchoOwner::Mode::Large;
    {
        LoopbackClient quitter(server.port());
        quitter.abortOnClose();
        quitter.send(ping);
        KolvaWaitAny waits;
        waits.addReadable(quitter.fd());
        waits.wait(std::chrono::seconds(30)); // the answer has begun
    }
    std::string written;
    {
        StderrCapture capture;
        owner.mode = EchoOwner::Mode::ThrowStd;
        EXPECT_EQ(s_exchange(server.port(), {ping}).status, 0) << "an exception closes without an answer";
        owner.mode = EchoOwner::Mode::ThrowOther;
        EXPECT_EQ(s_exchange(server.port(), {ping}).status, 0) << "so does one not derived from std::exception";
        written = capture.text();
    }
    // One line each, naming neither the token, the headers nor the body.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
    EXPECT_EQ(written.find(server.bearerToken()), std::string::npos);
    EXPECT_EQ(written.find("ping"), std::string::npos) << written;
    EXPECT_EQ(written.find("tool layer failed"), std::string::npos) << written;
    owner.mode = EchoOwner::Mode::Echo;
    EXPECT_EQ(s_exchange(server.port(), {ping}).status, 200);
}

// Copying or printing a value recurses per level: brackets nested millions deep, well
// inside the body limit, must not overflow the accept thread's stack.
TEST(KolvaAgent2McpHttpServerLimits, DeeplyNestedJsonIsRefusedNotCrashing)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.start();
    const size_t levels = 3000000;
    const std::string deep = R"({"id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":)" +
                             std::string(levels, '[') + std::string(levels, ']') + "}}}";
    const HttpReply refused = s_exchange(server.port(), {s_mcpPost(server.bearerToken(), deep)});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"invalid json"})");
    EXPECT_EQ(owner.calls.load(), 0);

    const std::string nested = std::string(KolvaAgent2McpHttpServer::kMaxJsonDepth - 1, '[') +
                               std::string(KolvaAgent2McpHttpServer::kMaxJsonDepth - 1, ']');
    EXPECT_EQ(s_exchange(server.port(), {s_mcpPost(server.bearerToken(), R"({"id":2,"p":)" + nested + "}")}).status,
              200);
    // One level more is refused.
    EXPECT_EQ(s_exchange(server.port(), {s_mcpPost(server.bearerToken(), R"({"id":3,"p":[)" + nested + "]}")}).status,
              400);
}

TEST(KolvaAgent2McpHttpServerLifecycle, StartKeepsOrRenewsPortAndTokenAndStopIsSafeAnytime)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.stop(); // never started: nothing happens
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.endpointUrl(), "");

    server.start();
    ASSERT_TRUE(server.isRunning());
    const uint16_t port = server.port();
    const std::string token = server.bearerToken();
    EXPECT_EQ(server.endpointUrl(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    ASSERT_EQ(token.size(), 36u);
    for (const char c : token)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << token;

    server.start();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.bearerToken(), token);

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.bearerToken(), "");
    server.stop();

    server.start();
    EXPECT_NE(server.bearerToken(), token);
    EXPECT_NE(server.port(), port);
    // The old token is refused by the new endpoint.
    const HttpReply reply = s_exchange(server.port(), {s_mcpPost(token, R"({"id":1,"method":"ping"})")});
    EXPECT_EQ(reply.status, 401);
}

// With the request limit at an hour, a stop that waited for an idle peer's deadline would
// hang this test instead of returning.
TEST(KolvaAgent2McpHttpServerLifecycle, StopReturnsBesideAnIdleClient)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.setRequestTimeLimit(std::chrono::hours(1));
    server.start();
    LoopbackClient idle(server.port());
    idle.send("POST /mcp HTTP/1.1\r\n");
    // The stop lands inside the read, after the accept: the endpoint has read the bytes.
    ASSERT_TRUE(idle.waitUntilServerRead());
    server.stop();
    EXPECT_EQ(idle.readAll(), "") << "closed without an answer";
    EXPECT_FALSE(server.isRunning());
}

// /proc/net/tcp lines of sockets listening on the port, as "address:port" in hex.
std::vector<std::string> s_listeners(uint16_t port)
{
    std::vector<std::string> found;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
            found.push_back(local);
    }
    return found;
}

TEST(KolvaAgent2McpHttpServerLifecycle, ListensOnLoopbackOnlyAndNoChildInheritsItsDescriptors)
{
    EchoOwner owner;
    KolvaAgent2McpHttpServer server(&owner);
    server.setRequestTimeLimit(std::chrono::hours(1));
    server.start();
    EXPECT_EQ(s_listeners(server.port()), std::vector<std::string>{"0100007F:" + [&] {
                  char hex[5];
                  std::snprintf(hex, sizeof hex, "%04X", server.port());
                  return std::string(hex);
              }()});

    // A child started while the endpoint holds a connection, by a spawn that closes
    // nothing itself: only close-on-exec keeps the sockets and the event out of it.
    LoopbackClient idle(server.port());
    idle.send("POST");
    ASSERT_TRUE(idle.waitUntilServerRead()) << "the endpoint holds the connection";
    KolvaTestTempDir dir;
    const std::string listing = (dir.path() / "fds.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"/bin/ls", "-l", "/proc/self/fd/", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(listing);
    const std::string fds((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(fds.find("/proc/"), std::string::npos) << fds; // ls's own directory descriptor
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("eventfd"), std::string::npos) << fds;
}

} // namespace
