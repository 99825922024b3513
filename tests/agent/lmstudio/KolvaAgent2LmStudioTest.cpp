// The LM Studio provider end to end against a scripted LM Studio on loopback (real
// sockets), which also plays the model's side of the tools: it calls the provider's MCP
// endpoint at the server_url of the chat request with the header it was given. Vault and
// history are real files on disk.
#include "agent/lmstudio/KolvaAgent2LmStudio.h"

#include "agent/core/KolvaAgent2RecordingCallback.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"
#include "agent/lmstudio/KolvaLmStudioFakeServer.h"
#include "agent/mcp/KolvaMcpTestHttp.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>

using namespace kolva_test;
using nlohmann::json;

namespace {

// The model list of three entries the provider must sort out: an embedding model (left
// out), b without loaded instances, and c with an instance c1 of its own context length and
// an instance whose id is no string. b and c carry the names LM Studio shows.
const json kModels = json::parse(R"({"models":[
    {"type":"embedding","key":"a","max_context_length":512},
    {"type":"llm","key":"b","display_name":"Model B","description":"説明B","loaded_instances":[]},
    {"key":"c","display_name":"Model C","description":null,"max_context_length":4096,
     "loaded_instances":[{"id":"c1","config":{"context_length":8192}},{"id":7}]}]})");

// The view's events without its progress texts: these tests pin start, end and abort alone.
std::vector<std::string> s_withoutPrepares(std::vector<std::string> events)
{
    // The erase-remove pair drops every "prepare" wherever it falls and keeps the order of the
    // rest, so {"start","prepare","prepare","end"} becomes {"start","end"}.
    events.erase(std::remove(events.begin(), events.end(), "prepare"), events.end());
    return events;
}

bool s_endsWith(const std::string& text, const std::string& tail)
{
    // The size check runs first so that the subtraction cannot wrap when the tail is longer than
    // the text; "/api/v1/models" ends with "/models", while "/v1" tested against "/models" is
    // false without any compare.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

LmFakeReply s_json(const json& body, int status = 200)
{
    // The third field stays empty here; the redirect case further down uses it to carry a Location
    // header line.
    return LmFakeReply{status, body.dump(), ""};
}

LmFakeReply s_messageReply(const std::string& text, std::optional<std::string> responseId = std::nullopt)
{
    // The output array holds a single message item, which is the shape the provider joins into the
    // assistant's reply.
    json body = {{"output", json::array({{{"type", "message"}, {"content", text}}})}};
    // response_id is added only when given, so a reply without one lets the chaining test see
    // whether the provider keeps the older id.
    if (responseId)
        body["response_id"] = *responseId;
    return s_json(body);
}

// What the model's side sees of one JSON-RPC exchange with the provider's endpoint.
struct McpAnswer {
    // Status stays 0 when the request never went out because the server_url was not a loopback
    // /mcp URL.
    int status = 0;
    // Parsed with exceptions off, so a body that is not JSON becomes a discarded value instead of
    // throwing inside the server's handler.
    json body;
};

// A JSON-RPC request to the endpoint the chat request names, with the header it carries
// (or another authorization, to see it refused).
McpAnswer s_callEndpoint(const json& chatRequest, const json& message,
                         std::optional<std::string> authorization = std::nullopt)
{
    // at(0) throws when the request has no integrations, so this is only called from chats that
    // are expected to carry the endpoint.
    const json& integration = chatRequest.at("integrations").at(0);
    const std::string url = integration.at("server_url").get<std::string>();
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0 || !s_endsWith(url, "/mcp"))
        return {};
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
    // Without an override the header is the one the chat request carried, exactly as the model's
    // side would send it.
    const std::string header =
        authorization ? *authorization : integration.at("headers").at("Authorization").get<std::string>();
    const std::string body = message.dump();
    // Content-Length counts bytes of the dumped JSON, which matters for the Japanese text in tool
    // arguments.
    const HttpReply reply = s_exchange(
        port, {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + header +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body});
    return {reply.status, json::parse(reply.body, nullptr, false)};
}

json s_toolCall(const std::string& name, const json& arguments)
{
    // The id is fixed because every call is a single request-response exchange and no answer is
    // matched to it.
    return json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

// The tool's own result inside a tools/call answer.
json s_toolResult(const McpAnswer& answer)
{
    // A tools/call answer wraps the tool's own result as JSON text in its first content item, so
    // the text is parsed a second time.
    return json::parse(answer.body.at("result").at("content").at(0).at("text").get<std::string>());
}

// A loopback port where nothing listens.
uint16_t s_closedPort()
{
    // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
    // closing the socket leaves nothing listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Builds a provider over a scripted LM Studio; mcp, history, rules and v are used here without
// being declared in this class.
class KolvaAgent2LmStudioTest : public McpAgentFixture {
protected:
    using Chat = std::function<LmFakeReply(const json& request, const LmStudioFakeServer::Peer& peer)>;

    void SetUp() override
    {
        // The base fixture runs first so that mcp and history exist before the conversation id is
        // given to mcp.
        McpAgentFixture::SetUp();
        // By default every chat answers "ok", so tests that only care about negotiation or routing
        // need no handler of their own.
        setChat([](const json&, const LmStudioFakeServer::Peer&) { return s_messageReply("ok"); });
        conversation = s_newGuid();
        // The conversation is registered with the MCP provider before any turn, so tool calls made
        // during a turn run against it.
        mcp->setConversationId(conversation);
    }
    void TearDown() override
    {
        // The provider goes first: its worker may still be talking to the server, and it holds the
        // raw mcp and history pointers that the base teardown releases.
        lm.reset();
        server.stop();
        McpAgentFixture::TearDown();
    }

    // The server answers the model list with `models` and each chat with `chat`.
    void setChat(Chat chat, json models = kModels)
    {
        // chat and models are captured by value, so the handler keeps working after setChat
        // returns and can be replaced mid-test.
        server.setHandler([chat, models](const LmFakeRequest& request, const LmStudioFakeServer::Peer& peer) {
            if (request.method == "GET" && s_endsWith(request.target, "/api/v1/models"))
                return s_json(models);
            if (request.method == "POST" && s_endsWith(request.target, "/api/v1/chat"))
                return chat(json::parse(request.body), peer);
            // Any other method or path gets a 404, which would make an unexpected request show up
            // as a failed turn.
            return LmFakeReply{404, "no route", ""};
        });
    }
    // A provider on baseUrl with the rules applied, set up; true when it became ready.
    bool start(const std::string& baseUrl)
    {
        lm = std::make_unique<KolvaAgent2LmStudio>(baseUrl, &lmCallback, mcp.get(), history.get());
        // Rules must be applied before setup, since the first turn's input begins with the grand
        // rule.
        lm->applyRules(&rules);
        // The event is reused across starts; resetting it makes a second start wait for its own
        // setup rather than return at once.
        ready.reset();
        lm->setup(&ready);
        // The event is also set when negotiation fails (the failure test relies on that), so true
        // means setup finished, and aborts tell whether it failed.
        return ready.waitFor(kTestWaitLimit);
    }
    std::vector<KolvaAgent2HistoryStore::Message> messages(const GUID& id)
    {
        return history->readThreadLogLocked(id).messages;
    }
    bool waitForMessages(const GUID& id, size_t count)
    {
        // Polls at most 6000 times 10 ms, about a minute, before giving up.
        for (int i = 0; i < 6000; ++i) {
            if (messages(id).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sends one turn and waits for its two history items; the chat requests seen so far.
    std::vector<json> turn(const std::string& prompt, const std::string& modelId = "", GUID id = GUID())
    {
        // A null GUID stands for the fixture's own conversation.
        if (id.isNull())
            id = conversation;
        // Counting first makes the wait cover exactly the two new items: the user's words and the
        // assistant's reply or the system error.
        const size_t before = messages(id).size();
        KolvaAgent2TurnOptions options;
        options.modelId = modelId;
        lm->sendTurn(id, prompt, options);
        // EXPECT rather than ASSERT, so a missed reply is reported but the caller still gets the
        // requests and can check them.
        EXPECT_TRUE(waitForMessages(id, before + 2));
        return chatRequests();
    }
    std::vector<json> chatRequests()
    {
        std::vector<json> chats;
        // Only POSTs are chats; the GETs are model-list requests and are skipped.
        for (const LmFakeRequest& request : server.requests())
            if (request.method == "POST")
                chats.push_back(json::parse(request.body));
        return chats;
    }

    LmStudioFakeServer server;
    KolvaAgent2RecordingCallback lmCallback;
    // Set by the provider when setup ends; shared by every start in a test.
    KolvaManualResetEvent ready;
    GUID conversation;
    // Recreated by each start; resetting it joins the provider's worker.
    std::unique_ptr<KolvaAgent2LmStudio> lm;
};

// --- URLs -------------------------------------------------------------------------------------

TEST(KolvaAgent2LmStudioUrl, ApiRootOfTheBaseUrl)
{
    // Trailing /v1 maps to /api/v1, an empty base falls back to loopback port 1234, trailing
    // slashes are trimmed, and the match is case-sensitive, so "/API/V1" is kept and /api/v1 is
    // appended after it.
    const struct {
        const char* base;
        const char* root;
    } cases[] = {
        {"", "http://127.0.0.1:1234/api/v1"},
        {"http://127.0.0.1:1234/v1", "http://127.0.0.1:1234/api/v1"},
        {"http://127.0.0.1:1234", "http://127.0.0.1:1234/api/v1"},
        {"http://127.0.0.1:1234/v1/", "http://127.0.0.1:1234/api/v1"},
        {"http://h:1/api/v1//", "http://h:1/api/v1"},
        {"http://h:1/API/V1", "http://h:1/API/V1/api/v1"},
        {"http://h:1/x/v1", "http://h:1/x/api/v1"},
    };
    // The base is streamed into each failure so that the failing case is named.
    for (const auto& c : cases)
        EXPECT_EQ(s_makeLmStudioApiRoot(c.base), c.root) << c.base;
}

TEST(KolvaAgent2LmStudioUrl, UrlPartsAndRefusedUrls)
{
    // Without a port, http defaults to 80.
    const LmStudioUrlParts plain = s_crackLmStudioUrl("http://127.0.0.1/api/v1/models");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 80);
    EXPECT_EQ(plain.path, "/api/v1/models");
    EXPECT_FALSE(plain.https);
    // A query with no path gets a leading "/", so "?q=1" becomes "/?q=1".
    const LmStudioUrlParts secure = s_crackLmStudioUrl("https://models.example:8443?q=1");
    EXPECT_EQ(secure.host, "models.example");
    EXPECT_EQ(secure.port, 8443);
    EXPECT_EQ(secure.path, "/?q=1");
    EXPECT_TRUE(secure.https);

    const struct {
        const char* url;
        const char* text;
    } refused[] = {
        {"ftp://127.0.0.1:1234/v1", "LM Studio URLはhttp://またはhttps://で指定してください。"},
        {"file:///etc/passwd", "LM Studio URLはhttp://またはhttps://で指定してください。"},
        {"127.0.0.1 1234", "LM Studio URLの形式が不正です。"},
        {"http://", "LM Studio URLのホスト名が空です。"},
    };
    // Each bad URL must throw runtime_error with its exact text; returning normally is recorded as
    // a failure.
    for (const auto& c : refused) {
        try {
            s_crackLmStudioUrl(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text) << c.url;
        }
    }
}

TEST(KolvaAgent2LmStudioUrl, LoopbackHosts)
{
    // localhost matches without regard to case, any 127.x.y.z counts, ::1 counts with or without
    // brackets, and so does the IPv4-mapped form of 127.0.0.1.
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "[::1]", "::1", "[::ffff:127.0.0.1]"})
        EXPECT_TRUE(s_isLoopbackHost(host)) << host;
    for (const char* host : {"", "lmstudio.example", "10.0.0.1", "128.0.0.1", "[::2]", "localhost.example",
                             "127.0.0.1.example", "0.0.0.0"})
        EXPECT_FALSE(s_isLoopbackHost(host)) << host;
}

// --- Transfers -----------------------------------------------------------------------------------

TEST(KolvaAgent2LmStudioHttp, ACancellationBeforeThePostSendsNothing)
{
    LmStudioFakeServer server;
    server.setHandler([](const LmFakeRequest&, const LmStudioFakeServer::Peer&) { return s_json(json::object()); });
    // The event starts set, so the cancellation is already in place before the POST begins.
    KolvaManualResetEvent cancel(true);
    // The POST throws a transfer error without contacting the server; the GET after it shows the
    // server itself was reachable.
    EXPECT_THROW(s_lmStudioHttpPost(server.origin() + "/api/v1/chat", json{{"input", "x"}}, 60000, &cancel, {}),
                 KolvaLmStudioTransferError);
    EXPECT_EQ(s_lmStudioHttpGet(server.origin() + "/api/v1/models", 60000), json::object());
    const std::vector<LmFakeRequest> seen = server.requests();
    // Only the GET arrived, which proves the cancelled POST never opened a request.
    ASSERT_EQ(seen.size(), 1u) << "only the GET reached the server";
    EXPECT_EQ(seen[0].method, "GET");
    // Header names are looked up in lower case as the fake server records them.
    EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "Sorvandel Agent2 LM Studio/1.0");
}

// --- Negotiation ---------------------------------------------------------------------------------

TEST_F(KolvaAgent2LmStudioTest, TheModelListIsSortedOutAndItsFirstEntryChosen)
{
    // server.baseUrl() ends in /v1, which the provider must turn into the native /api/v1 root.
    ASSERT_TRUE(start(server.baseUrl()));
    EXPECT_EQ(s_withoutPrepares(lmCallback.read(lmCallback.events)), (std::vector<std::string>{"start", "end"}));
    const KolvaAgent2ModelList list = lmCallback.read(lmCallback.models);
    // Embedding model a is left out, b has no instances and is listed by its key, and c lists its
    // string-id instance c1 before its own key; the instance with id 7 is dropped, and c is kept
    // although it has no type.
    EXPECT_EQ(list.modelIds, (std::vector<std::string>{"b", "c1", "c"}));
    // The first entry, b, is the default.
    EXPECT_EQ(list.defaultIndex, 0);
    // Every entry of a model carries the model's display name and description.
    ASSERT_EQ(list.details.size(), 3u);
    EXPECT_EQ(list.details.at("b").displayName, "Model B");
    EXPECT_EQ(list.details.at("b").description, "説明B");
    EXPECT_EQ(list.details.at("c1").displayName, "Model C");
    EXPECT_EQ(list.details.at("c").displayName, "Model C");
    // A null description becomes an empty string.
    EXPECT_EQ(list.details.at("c").description, "");
    EXPECT_EQ(lm->modelId(), "b");
    // b has neither a max_context_length nor a loaded instance, so the context length is 0.
    EXPECT_EQ(lm->contextLength(), 0);
    const std::vector<LmFakeRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v1/models") << "the /v1 base maps onto the native API root";

    // The provider has its one worker: a second setup is refused and asks nothing more.
    KolvaManualResetEvent again;
    // The provider has one worker for its lifetime, so setup throws here and sends no second
    // model-list request.
    EXPECT_THROW(lm->setup(&again), std::runtime_error);
    EXPECT_EQ(server.requests().size(), 1u);

    // A base URL already at the native root, with trailing slashes, keeps it.
    lm.reset();
    // Starting again on a fresh provider checks that a base already at /api/v1 with trailing
    // slashes is only trimmed.
    ASSERT_TRUE(start(server.origin() + "/api/v1//"));
    EXPECT_EQ(server.requests().back().target, "/api/v1/models");
}

TEST_F(KolvaAgent2LmStudioTest, TheFactoryMakesTheProviderForItsBaseUrl)
{
    // The trailing slash checks that the factory passes the base URL through the same mapping to
    // /api/v1.
    const std::unique_ptr<IKolvaAgent2Factory> factory = createLmStudioAgent2Factory(server.baseUrl() + "/");
    std::unique_ptr<IKolvaAgent2> agent = factory->createAgent(&lmCallback, mcp.get(), history.get());
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->providerType(), KolvaAgent2ProviderType::LmStudio);
    agent->setup(&ready);
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    EXPECT_EQ(lmCallback.read(lmCallback.models).modelIds, (std::vector<std::string>{"b", "c1", "c"}));
    EXPECT_EQ(server.requests().at(0).target, "/api/v1/models");
    // A null history store is refused at creation with invalid_argument.
    EXPECT_THROW(factory->createAgent(&lmCallback, mcp.get(), nullptr), std::invalid_argument);
}

TEST_F(KolvaAgent2LmStudioTest, NegotiationFailuresReportTheirTexts)
{
    // A port where nothing listens stands in for LM Studio not running.
    const std::string down = "http://127.0.0.1:" + std::to_string(s_closedPort()) + "/v1";
    const struct {
        const char* name;
        std::string baseUrl;
        LmFakeReply models;
        std::string text;
        bool prefixOnly;
    } cases[] = {
        {"server down", down, {}, "LM Studioが起動していません", false},
        {"404 with a body", server.baseUrl(), {404, "model list not here", ""},
         "LM Studio APIがエラーを返しました。HTTP 404\nmodel list not here", false},
        {"404 without a body", server.baseUrl(), {404, "", ""}, "LM Studio APIがエラーを返しました。HTTP 404", false},
        {"a redirect is not followed", server.baseUrl(), {302, "", "Location: /api/v1/models\r\n"},
         "LM Studio APIがエラーを返しました。HTTP 302", false},
        {"ftp", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/v1", {},
         "LM Studio URLはhttp://またはhttps://で指定してください。", false},
        {"not JSON", server.baseUrl(), {200, "<html>", ""}, "LM Studio APIのJSON応答を解析できませんでした: ", true},
        {"an empty object", server.baseUrl(), {200, "{}", ""}, "LM Studio APIのモデル一覧形式が不正です。", false},
        {"an empty body", server.baseUrl(), {200, "", ""}, "LM Studio APIのモデル一覧形式が不正です。", false},
        {"models not an array", server.baseUrl(), {200, R"({"models":{}})", ""},
         "LM Studio APIのモデル一覧形式が不正です。", false},
        {"no usable model", server.baseUrl(), {200, R"({"models":[{"type":"embedding","key":"e"},3]})", ""},
         "LM Studioのモデル一覧が空です。モデルをロードしてください。", false},
    };
    // Each case installs a handler that answers every request with the case's reply, so even a
    // followed redirect would get the same 302 and be counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LmFakeReply reply = c.models;
        server.setHandler([reply](const LmFakeRequest&, const LmStudioFakeServer::Peer&) { return reply; });
        const size_t requestsBefore = server.requests().size();
        {
            // The recorded events and aborts are cleared under the callback's mutex so that each
            // case checks only its own.
            std::lock_guard lock(lmCallback.mutex);
            lmCallback.events.clear();
            lmCallback.aborts.clear();
        }
        // The previous case's provider is destroyed before the next one starts.
        lm.reset();
        // start still returns true on failure, because setup releases its waiter either way.
        ASSERT_TRUE(start(c.baseUrl));
        const std::vector<std::string> aborts = lmCallback.read(lmCallback.aborts);
        ASSERT_EQ(aborts.size(), 1u);
        // The JSON case appends the parser's own message after the colon, so only the prefix is
        // compared.
        if (c.prefixOnly) {
            EXPECT_EQ(aborts[0].rfind(c.text, 0), 0u) << aborts[0];
        } else {
            EXPECT_EQ(aborts[0], c.text);
        }
        EXPECT_EQ(s_withoutPrepares(lmCallback.read(lmCallback.events)), (std::vector<std::string>{"start", "abort"}));
        // The server-down and ftp cases send nothing; the rest send exactly the single GET.
        EXPECT_LE(server.requests().size(), requestsBefore + 1) << "one request, no redirect followed";
        // The worker has ended: a turn is refused with the set-up text instead of never running.
        try {
            lm->sendTurn(conversation, "hello", {});
            ADD_FAILURE() << "a turn was accepted after the failed negotiation";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "LM Studio Agent2のsetupが完了していません。");
        }
    }
}

TEST_F(KolvaAgent2LmStudioTest, LoopbackIsNeverAskedThroughAProxy)
{
    // Every proxy variable points to a dead port, so any request routed through a proxy would
    // fail.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(s_closedPort());
    // Each KolvaScopedEnv sets or clears its variable for this test only, and the no_proxy
    // variants are cleared so they cannot exempt loopback.
    KolvaScopedEnv noProxy1("no_proxy", nullptr);
    KolvaScopedEnv noProxy2("NO_PROXY", nullptr);
    KolvaScopedEnv proxy1("http_proxy", deadProxy.c_str());
    KolvaScopedEnv proxy2("HTTP_PROXY", deadProxy.c_str());
    KolvaScopedEnv proxy3("all_proxy", deadProxy.c_str());
    KolvaScopedEnv proxy4("ALL_PROXY", deadProxy.c_str());
    ASSERT_TRUE(start(server.baseUrl()));
    // No abort means the model list was fetched directly despite the proxies.
    EXPECT_TRUE(lmCallback.read(lmCallback.aborts).empty());
    // The chat POST must also bypass the proxy for the "ok" reply to arrive.
    turn("こんにちは");
    EXPECT_EQ(messages(conversation).back().m_message, "ok");
}

// --- Turns -----------------------------------------------------------------------------------------

TEST_F(KolvaAgent2LmStudioTest, ATurnCarriesRulesGuideAndEndpointAndTheModelUsesIt)
{
    // Filled on the server's thread while the chat is being answered and read afterwards by the
    // test, hence the mutex.
    struct Seen {
        std::mutex mutex;
        McpAnswer list, summary, metrics, badToken;
    };
    // Held by shared_ptr so the handler's copy keeps it alive as long as the server might call it.
    auto seen = std::make_shared<Seen>();
    // During the chat the model's side lists the tools, calls an exposed tool, calls one that is
    // not exposed, and repeats the exposed call with another bearer token.
    setChat([seen](const json& request, const LmStudioFakeServer::Peer&) {
        std::lock_guard lock(seen->mutex);
        seen->list = s_callEndpoint(request, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
        seen->summary = s_callEndpoint(request, s_toolCall("sorvandel.get_summary", json::object()));
        seen->metrics = s_callEndpoint(request, s_toolCall("sorvandel.get_metrics", json::object()));
        seen->badToken = s_callEndpoint(request, s_toolCall("sorvandel.get_summary", json::object()),
                                        "Bearer 00000000-0000-0000-0000-000000000000");
        // Only string contents of message items are kept: the reasoning item, the tool call and
        // the numeric content are skipped, and the two texts are joined by a newline.
        return s_json(json{{"output", json::array({{{"type", "reasoning"}, {"content", "thinking"}},
                                                   {{"type", "message"}, {"content", "前半"}},
                                                   {{"type", "tool_call"}, {"tool", "sorvandel.get_summary"}},
                                                   {{"type", "message"}, {"content", 42}},
                                                   {{"type", "message"}, {"content", "後半"}}})},
                           {"response_id", "resp-1"}});
    });
    ASSERT_TRUE(start(server.baseUrl()));
    // LM Studio has no login flow, so startLogin reports its text through the abort callback.
    lm->startLogin();
    EXPECT_EQ(lmCallback.read(lmCallback.aborts),
              (std::vector<std::string>{
                  "LM StudioはSorvandel側のログイン認証フローを持ちません。LM Studioアプリ側でモデルを起動してください。"}));

    const std::vector<json> chats = turn("今の話の続きを考えて");
    ASSERT_EQ(chats.size(), 1u);
    const json& request = chats[0];

    const std::string guide = KolvaAgent2LmStudio::s_buildLmStudioToolGuide();
    const std::string rulesText = rules.getGrandRule(KolvaAgent2RuleType::Simple) + "\n\n" + guide;
    // The input is the grand rule, a blank line, the tool guide, a blank line and the prompt.
    EXPECT_EQ(request["input"], rulesText + "\n\n" + "今の話の続きを考えて");
    EXPECT_EQ(request["model"], "b");
    EXPECT_EQ(request["stream"], false);
    EXPECT_EQ(request["store"], true);
    EXPECT_FALSE(request.contains("context_length")) << "model b has no known context length";
    // The first turn of a conversation has no earlier response to chain to.
    EXPECT_FALSE(request.contains("previous_response_id"));
    ASSERT_EQ(request["integrations"].size(), 1u);
    const json& integration = request["integrations"][0];
    EXPECT_EQ(integration["type"], "ephemeral_mcp");
    EXPECT_EQ(integration["server_label"], "sorvandel");
    const std::string authorization = integration["headers"]["Authorization"];
    EXPECT_EQ(authorization.rfind("Bearer ", 0), 0u);
    // "Bearer " is 7 characters, followed by 36 characters of GUID text.
    EXPECT_EQ(authorization.size(), 7u + 36u);
    EXPECT_EQ(integration["headers"].size(), 1u);
    EXPECT_EQ(integration["allowed_tools"], json(s_makeLmStudioAllowedTools()));
    // Exactly input, model, stream, store and integrations, since context_length and
    // previous_response_id are both absent.
    EXPECT_EQ(request.size(), 5u) << request.dump();

    // The guide: the fixed head, then the twelve exposed tools in catalog order, each with
    // its catalog description.
    const std::string marker = "### Available Tools\n\n";
    ASSERT_NE(guide.find(marker), std::string::npos);
    EXPECT_EQ(guide.rfind("## Sorvandel MCP Tool Guide for LM Studio\n\n", 0), 0u);
    std::string expectedLines;
    size_t exposed = 0;
    // The expected lines are rebuilt from the catalog, keeping its order and skipping tools that
    // are not exposed to LM Studio.
    for (const KolvaAgent2McpProvider::ToolInfo& tool : KolvaAgent2McpProvider::listTools()) {
        if (!s_isLmStudioExposedTool(tool.name))
            continue;
        ++exposed;
        expectedLines += "- `sorvandel." + tool.name + "`: " + tool.description + "\n";
    }
    EXPECT_EQ(exposed, 12u);
    EXPECT_EQ(guide.substr(guide.find(marker) + marker.size()), expectedLines);
    // The fixed head accounts for 33 newlines, and each of the 12 tool lines adds one.
    EXPECT_EQ(std::count(guide.begin(), guide.end(), '\n'), 33 + 12);

    // The model's side of the tools, with the header it was given.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->list.status, 200);
    // tools/list shows only the twelve exposed tools.
    EXPECT_EQ(seen->list.body["result"]["tools"].size(), 12u);
    EXPECT_EQ(seen->summary.status, 200);
    EXPECT_EQ(seen->summary.body["result"]["isError"], false);
    EXPECT_EQ(seen->metrics.status, 200);
    // An unexposed tool is refused inside a normal 200 JSON-RPC answer, with isError set and a
    // tool_not_allowed code in the tool's result.
    EXPECT_EQ(seen->metrics.body["result"]["isError"], true);
    EXPECT_EQ(s_toolResult(seen->metrics)["errorCode"], "tool_not_allowed");
    // A wrong bearer token is refused at the HTTP level with 401.
    EXPECT_EQ(seen->badToken.status, 401);

    const auto log = messages(conversation);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].m_role, "user");
    EXPECT_EQ(log[0].m_message, "今の話の続きを考えて") << "the user's words only, no rules";
    EXPECT_EQ(log[1].m_role, "assistant");
    EXPECT_EQ(log[1].m_message, "前半\n後半");
    // The reply's response_id is stored on the thread so the next turn can chain to it.
    EXPECT_EQ(history->readThreadLogLocked(conversation).providerInternalId, "resp-1");
}

TEST_F(KolvaAgent2LmStudioTest, TheChosenModelIsUsedWhenTheServerListsItAndBoundsTheTools)
{
    std::string body;
    // Builds 400 lines of ten digits joined by newlines: 4000 + 399 = 4399 characters.
    for (int i = 0; i < 400; ++i)
        body += (i ? "\n" : "") + std::string("0123456789");
    v.session->saveDocument(v.idOf(v.manuscript2), body, body.size());
    const std::string nodeId = s_guidToString(v.idOf(v.manuscript2));
    struct Contents {
        std::mutex mutex;
        std::vector<json> results;
    };
    auto contents = std::make_shared<Contents>();
    // Each chat reads the document through the endpoint, as the model would, so the tool's cut-off
    // reflects the turn's model.
    setChat([contents, nodeId](const json& request, const LmStudioFakeServer::Peer&) {
        const json result =
            s_toolResult(s_callEndpoint(request, s_toolCall("sorvandel.get_node_content", {{"nodeId", nodeId}})));
        std::lock_guard lock(contents->mutex);
        contents->results.push_back(result);
        return s_messageReply("読みました");
    });
    ASSERT_TRUE(start(server.baseUrl()));

    // c takes its own max_context_length of 4096, c1 takes its instance's 8192, and an unknown or
    // empty choice falls back to b with no context length.
    const struct {
        const char* chosen;
        const char* model;
        int64_t context;
    } cases[] = {
        {"c", "c", 4096},
        {"c1", "c1", 8192},
        {"not-on-the-server", "b", 0},
        {"", "b", 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].chosen);
        // The chats accumulate over the loop, so case i is the (i+1)th request.
        const std::vector<json> chats = turn("本文を読んで", cases[i].chosen);
        ASSERT_EQ(chats.size(), i + 1);
        const json& request = chats.back();
        EXPECT_EQ(request["model"], cases[i].model);
        if (cases[i].context > 0) {
            EXPECT_EQ(request["context_length"], cases[i].context);
        } else {
            EXPECT_FALSE(request.contains("context_length"));
        }
        json content;
        {
            std::lock_guard lock(contents->mutex);
            ASSERT_EQ(contents->results.size(), i + 1);
            content = contents->results.back();
        }
        // Three quarters of the context: 4096 gives 3072 and 8192 gives 6144, which exceeds 4399,
        // so the whole body is allowed; with no context, the whole body.
        const size_t limit = cases[i].context > 0 ? static_cast<size_t>(cases[i].context * 3 / 4) : body.size();
        const std::string text = content.value("content", "");
        EXPECT_LE(text.size(), limit) << "at most three quarters of the turn model's context";
        // Cutting at whole lines of 11 characters (ten digits and a newline) leaves fewer than 11
        // characters unused, so for 3072 the text is longer than 3061.
        if (limit < body.size()) {
            EXPECT_GT(text.size(), limit - 11) << "whole lines up to the limit";
        }
        // hasMore is set exactly when the text was cut.
        EXPECT_EQ(content["hasMore"], text.size() < body.size());
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(KolvaAgent2LmStudioTest, TurnsChainThroughTheLastGoodReply)
{
    // Replies are served in order: a good one with r1, an HTTP 500, one without an id, an empty
    // output with an id, a body without output, a good one with r6, one for another conversation,
    // and one after returning.
    auto replies = std::make_shared<std::vector<LmFakeReply>>(std::vector<LmFakeReply>{
        s_messageReply("一", "r1"),
        {500, "boom", ""},
        s_messageReply("三"),
        s_json(json{{"output", json::array()}, {"response_id", "r-empty"}}),
        s_json(json{{"result", "no output"}}),
        s_messageReply("六", "r6"),
        s_messageReply("別の会話", "other-1"),
        s_messageReply("戻った", "r8"),
    });
    // The counter is atomic because the server's handler thread advances it.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    setChat([replies, next](const json&, const LmStudioFakeServer::Peer&) { return (*replies)[(*next)++]; });
    ASSERT_TRUE(start(server.baseUrl()));

    for (int i = 0; i < 6; ++i)
        turn("発話" + std::to_string(i + 1));
    const GUID other = s_newGuid();
    turn("別の会話で", "", other);
    std::vector<json> chats = turn("元の会話へ");

    ASSERT_EQ(chats.size(), 8u);
    // r1 carries over the error, the reply without an id, the empty output (whose r-empty is not
    // adopted) and the malformed body; the other conversation starts fresh, and the return chains
    // to r6.
    const std::vector<std::optional<std::string>> expected = {std::nullopt, "r1", "r1", "r1", "r1", "r1",
                                                              std::nullopt, "r6"};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i]) {
            EXPECT_EQ(chats[i].value("previous_response_id", ""), *expected[i]);
        } else {
            EXPECT_FALSE(chats[i].contains("previous_response_id"));
        }
    }

    const auto log = messages(conversation);
    // Seven turns in this conversation, each adding two items.
    ASSERT_EQ(log.size(), 14u);
    // The error code lives in the metadata of the system item that replaces the reply.
    const auto errorOf = [&](size_t index) { return log[index].metadata.value("errorCode", ""); };
    EXPECT_EQ(log[1].m_message, "一");
    EXPECT_EQ(log[3].m_role, "system");
    EXPECT_EQ(errorOf(3), "lmstudio_turn_error");
    EXPECT_EQ(log[3].m_message, "LM Studio APIがエラーを返しました。HTTP 500\nboom");
    EXPECT_EQ(log[5].m_message, "三");
    EXPECT_EQ(errorOf(7), "lmstudio_empty_response");
    EXPECT_EQ(log[7].m_message, "LM Studio native APIのチャット本文が空です。");
    EXPECT_EQ(errorOf(9), "lmstudio_invalid_chat_response");
    EXPECT_EQ(log[9].m_message, "LM Studio native APIのチャット応答形式が不正です。");
    EXPECT_EQ(log[13].m_message, "戻った");
    EXPECT_EQ(history->readThreadLogLocked(conversation).providerInternalId, "r8");
}

TEST_F(KolvaAgent2LmStudioTest, CancelDuringASlowPostEndsTheTurnAsCancelled)
{
    auto hungUp = std::make_shared<std::atomic<bool>>(false);
    setChat([hungUp](const json&, const LmStudioFakeServer::Peer& peer) {
        // The handler blocks until the provider closes the connection or 120 seconds pass, and
        // records which happened.
        hungUp->store(peer.waitForHangUp(std::chrono::seconds(120)));
        return LmFakeReply{0, "", ""};
    });
    ASSERT_TRUE(start(server.baseUrl()));
    // With no turn running there is nothing to cancel, so false comes back.
    EXPECT_FALSE(lm->cancelTurn()) << "no turn runs yet";
    lm->sendTurn(conversation, "長く考えて", {});
    // Two requests, the model-list GET and the chat POST, prove the POST is in flight before
    // cancelling.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_TRUE(lm->cancelTurn());
    ASSERT_TRUE(waitForMessages(conversation, 2));
    const auto log = messages(conversation);
    EXPECT_EQ(log[0].m_message, "長く考えて");
    EXPECT_EQ(log[1].m_role, "system");
    EXPECT_EQ(log[1].m_message, "ユーザーが応答を中断しました。");
    // A cancelled turn is recorded as a recoverable turn_error with code turn_cancelled.
    EXPECT_EQ(log[1].metadata, (json{{"type", "turn_error"}, {"errorCode", "turn_cancelled"}, {"recoverable", true}}));
    // The hang-up is observed on the server's thread, so it is polled for up to about a minute.
    for (int i = 0; i < 6000 && !hungUp->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hungUp->load()) << "the POST's connection was closed";

    // The provider stays usable, and the next turn is not cancelled by the last one.
    setChat([](const json&, const LmStudioFakeServer::Peer&) { return s_messageReply("続き"); });
    turn("もう一度");
    EXPECT_EQ(messages(conversation).back().m_message, "続き");
}

TEST_F(KolvaAgent2LmStudioTest, DestroyingTheProviderDuringAPostDoesNotWaitForIt)
{
    auto hungUp = std::make_shared<std::atomic<bool>>(false);
    setChat([hungUp](const json&, const LmStudioFakeServer::Peer& peer) {
        hungUp->store(peer.waitForHangUp(std::chrono::seconds(300)));
        return LmFakeReply{0, "", ""};
    });
    ASSERT_TRUE(start(server.baseUrl()));
    lm->sendTurn(conversation, "長く考えて", {});
    // The POST is in flight before destruction begins.
    ASSERT_TRUE(server.waitForRequests(2));
    // Without the cancellation the join would wait for the POST's ten-minute limit; a minute
    // only tells a hang from a slow machine.
    auto destroyed = std::async(std::launch::async, [this] { lm.reset(); });
    ASSERT_EQ(destroyed.wait_for(kTestWaitLimit), std::future_status::ready);
    for (int i = 0; i < 6000 && !hungUp->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hungUp->load());
}

TEST_F(KolvaAgent2LmStudioTest, DestroyingTheProviderDuringTheModelListEndsItSilently)
{
    auto hungUp = std::make_shared<std::atomic<bool>>(false);
    server.setHandler([hungUp](const LmFakeRequest&, const LmStudioFakeServer::Peer& peer) {
        hungUp->store(peer.waitForHangUp(std::chrono::seconds(300)));
        return LmFakeReply{0, "", ""};
    });
    // Built directly rather than through start, which would block waiting for a setup that this
    // handler never lets finish.
    lm = std::make_unique<KolvaAgent2LmStudio>(server.baseUrl(), &lmCallback, mcp.get(), history.get());
    lm->setup(&ready);
    // The model-list GET is in flight before destruction begins.
    ASSERT_TRUE(server.waitForRequests(1));
    auto destroyed = std::async(std::launch::async, [this] { lm.reset(); });
    ASSERT_EQ(destroyed.wait_for(kTestWaitLimit), std::future_status::ready);
    // Destruction must release the setup's waiter even though negotiation never completed.
    EXPECT_TRUE(ready.isSet()) << "the setup's waiter is released";
    for (int i = 0; i < 6000 && !hungUp->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hungUp->load()) << "the request was abandoned, not left to its time limit";
    EXPECT_TRUE(lmCallback.read(lmCallback.aborts).empty()) << "a shutdown is no failure to report";
}

TEST_F(KolvaAgent2LmStudioTest, ARemoteServerIsNotToldAboutTheEndpoint)
{
    // The scripted server stands in for the proxy of a remote LM Studio: the requests reach
    // it with whole URLs.
    KolvaScopedEnv noProxy1("no_proxy", nullptr);
    KolvaScopedEnv noProxy2("NO_PROXY", nullptr);
    // Only http_proxy is set, pointing at the scripted server, so requests to a non-loopback host
    // go through it.
    KolvaScopedEnv proxy1("http_proxy", server.origin().c_str());
    KolvaScopedEnv proxy2("HTTP_PROXY", nullptr);
    KolvaScopedEnv proxy3("all_proxy", nullptr);
    KolvaScopedEnv proxy4("ALL_PROXY", nullptr);
    ASSERT_TRUE(start("http://lmstudio.example:1234/v1"));
    ASSERT_TRUE(lmCallback.read(lmCallback.aborts).empty());
    // Through a proxy the request target is the whole URL, already mapped to /api/v1.
    EXPECT_EQ(server.requests().at(0).target, "http://lmstudio.example:1234/api/v1/models");
    turn("遠くのサーバーへ");
    const std::vector<LmFakeRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "http://lmstudio.example:1234/api/v1/chat");
    const json request = json::parse(seen[1].body);
    // A remote server gets no integrations, so neither the bearer token nor the /mcp URL appears
    // anywhere in the body.
    EXPECT_FALSE(request.contains("integrations"));
    EXPECT_EQ(seen[1].body.find("Bearer"), std::string::npos);
    EXPECT_EQ(seen[1].body.find("/mcp"), std::string::npos);
    // The turn still completes with the default "ok" reply.
    EXPECT_EQ(messages(conversation).back().m_message, "ok");
}

} // namespace
