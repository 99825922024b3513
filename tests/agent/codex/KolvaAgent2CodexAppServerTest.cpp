// The app-server transport against a real scripted child: how it is started (argv, env,
// folder, descriptors, process group), how lines are framed and answers matched, what a
// killed peer leaves behind, and that stopping ends a stubborn child with its group.
#include "agent/codex/KolvaAgent2CodexAppServer.h"

#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/codex/KolvaCodexFakeAppServer.h"
#include "agent/install/KolvaManagedCliInstall.h"
#include "support/KolvaThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

using nlohmann::json;

namespace {

class KolvaAgent2CodexAppServerTest : public ::testing::Test {
protected:
    KolvaAgent2CodexAppServerTest() : fake(temp.path()) {}

    void startChild(const std::string& token = "")
    {
        workspace = s_getConsultationWorkspaceFolder(fake.toolsRoot());
        s_ensurePrivateFolder(workspace);
        server.start(s_buildCodexArgv(fake.toolsRoot()),
                     s_buildCodexEnvironment(s_currentEnvironment(), fake.toolsRoot(), token), workspace);
        server.startIoThreads();
    }

    std::string failureOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    KolvaTestTempDir temp;
    KolvaCodexFakeAppServer fake;
    std::filesystem::path workspace;
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    KolvaAgent2CodexAppServer server{stop, cancel, {}};
};

} // namespace

TEST_F(KolvaAgent2CodexAppServerTest, ChildGetsTheArgvEnvironmentFolderAndNothingElse)
{
    startChild("token-123");
    EXPECT_EQ(server.request("initialize", 1, json::object()), json({{"userAgent", "fake"}}));
    const auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    const json& start = starts[0];
    const std::vector<std::string> argv = start["argv"];
    const std::vector<std::string> expected = s_buildCodexArgv(fake.toolsRoot());
    // The interpreter reports the script it runs as argv[0]; the rest arrive one by one.
    ASSERT_EQ(argv.size(), expected.size());
    EXPECT_TRUE(std::equal(argv.begin() + 1, argv.end(), expected.begin() + 1));
    EXPECT_EQ(start["env"]["SORVANDEL_MCP_TOKEN"], "token-123");
    EXPECT_EQ(start["env"]["CODEX_HOME"], s_getCodexHomeFolder(fake.toolsRoot()).string());
    // The program's own Node.js, where the machine has one, comes before the tools.
    const std::filesystem::path node = s_privateNodeFolder();
    EXPECT_EQ(start["env"]["PATH"].get<std::string>().rfind(
                  (node.empty() ? std::string() : node.string() + ":") + (fake.toolsRoot() / "bin").string() + ":", 0),
              0u);
    EXPECT_EQ(start["cwd"], std::filesystem::canonical(workspace).string());
    EXPECT_EQ(start["pgid"], start["pid"]); // a process group of its own
    EXPECT_EQ(start["pid"].get<pid_t>(), server.processId());
    // Only the three pipe ends (and the listing's own descriptor) are open in the child.
    for (const int fd : start["fds"].get<std::vector<int>>())
        EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the child";
}

TEST_F(KolvaAgent2CodexAppServerTest, NoTokenMeansNoTokenVariable)
{
    KolvaScopedEnv inherited("SORVANDEL_MCP_TOKEN", "from-parent");
    startChild("");
    server.request("initialize", 1, json::object());
    ASSERT_EQ(fake.starts().size(), 1u);
    EXPECT_FALSE(fake.starts()[0]["env"].contains("SORVANDEL_MCP_TOKEN"));
}

TEST_F(KolvaAgent2CodexAppServerTest, LinesAreFramedWhateverTheWritesAndAnswersMatchByJsonId)
{
    fake.setScenario(json::parse(R"({"script":{
        "two":   [{"write":"{\"method\":\"early/1\"}\n{\"id\":$ID,\"result\":{\"v\":1}}\n"}],
        "three": [{"write":"{\"id\":"},{"drained":true},{"write":"$ID,\"res"},{"drained":true},{"write":"ult\":{\"v\":2}}\n"}],
        "crlf":  [{"write":"\r\n\n{\"method\":\"early/2\"}\r\n\r\n{\"id\":$ID,\"result\":{\"v\":3}}\r\n"}],
        "junk":  [{"write":"this is not json\n{\"id\":$ID,\"result\":{\"v\":4}}\n"}],
        "str":   [{"write":"{\"id\":\"1000\",\"result\":{\"wrong\":true}}\n{\"method\":\"early/3\"}\n"},{"drained":true},
                  {"write":"{\"id\":$ID,\"result\":{\"v\":5}}\n"}],
        "bare":  [{"write":"{\"id\":$ID}\n"}]
    }})"));
    startChild();
    EXPECT_EQ(server.request("two", 7, json()), json({{"v", 1}}));
    EXPECT_EQ(server.request("three", 8, json()), json({{"v", 2}}));
    EXPECT_EQ(server.request("crlf", 9, json()), json({{"v", 3}}));
    EXPECT_EQ(server.request("junk", 10, json()), json({{"v", 4}}));
    EXPECT_EQ(server.request("str", 1000, json()), json({{"v", 5}}));
    EXPECT_EQ(server.request("bare", 11, json()), json());
    // What was not an answer waits in arrival order, the string id "1000" included. Each
    // came before the answer its request returned with, so all are queued by now; the short
    // wait only ends the loop after the last (a negative wait: nothing more is to come).
    std::vector<json> rest;
    while (auto message = server.waitNotification(200))
        rest.push_back(*message);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0]["method"], "early/1");
    EXPECT_EQ(rest[1]["method"], "early/2");
    EXPECT_EQ(rest[2]["id"], "1000");
    EXPECT_EQ(rest[3]["method"], "early/3");
    // The request without params carried none, and no "jsonrpc".
    const auto received = fake.received();
    ASSERT_FALSE(received.empty());
    EXPECT_FALSE(received[0].contains("params"));
    EXPECT_FALSE(received[0].contains("jsonrpc"));
}

TEST_F(KolvaAgent2CodexAppServerTest, AnImageSizedLineArrivesWholeAndAnUnfinishedLastLineIsNoMessage)
{
    // Base64-like text of a few pipes' worth, with the lines after it in the same write.
    std::string blob(3 * 1048576 + 17, ' ');
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
    json scenario;
    scenario["script"]["image"] = json::array(
        {{{"write", R"({"id":$ID,"result":{"type":"imageGeneration","result":")" + blob +
                        "\"}}\r\n{\"method\":\"after\"}\n"}}});
    scenario["script"]["cut"] = json::array({{{"write", R"({"id":$ID,"result":{"v":)"}}, {{"exit", 0}}});
    fake.setScenario(scenario);
    startChild();
    const json answer = server.request("image", 1000, json());
    EXPECT_TRUE(answer["result"].get_ref<const std::string&>() == blob);
    EXPECT_EQ(answer["type"], "imageGeneration");
    const auto after = server.waitNotification(5000);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["method"], "after");
    // The peer ends in the middle of the answer: the request fails with the pipe's text.
    const std::string failure = failureOf([&] { server.request("cut", 1001, json()); });
    EXPECT_TRUE(failure == "Codex app-server stdout pipeが閉じられました。" ||
                failure == "Codex app-server stderr pipeが閉じられました。")
        << failure;
}

TEST_F(KolvaAgent2CodexAppServerTest, ErrorAnswersRaiseSignInOrTheJsonRpcText)
{
    fake.setScenario(json::parse(R"({"script":{
        "auth":  [{"error":{"code":-32000,"message":"401 Unauthorized"}}],
        "body":  [{"error":{"code":-32000,"message":"failed","body":"token_invalidated"}}],
        "other": [{"error":{"code":-32000,"message":"model overloaded"}}]
    }})"));
    startChild();
    EXPECT_THROW(server.request("auth", 1000, json()), CodexAuthRequiredError);
    EXPECT_THROW(server.request("body", 1001, json()), CodexAuthRequiredError);
    EXPECT_EQ(failureOf([&] { server.request("other", 1002, json()); }), "Codex app-serverがJSON-RPC errorを返しました。");
    // The transport stays sound after error answers.
    EXPECT_EQ(server.request("initialize", 1, json()), json({{"userAgent", "fake"}}));
}

TEST_F(KolvaAgent2CodexAppServerTest, KilledPeerFailsTheWaitingRequestWithThePipeText)
{
    fake.setScenario(json::parse(R"({"script":{"hang":[{"silent":true}]}})"));
    startChild();
    const pid_t pid = server.processId();
    std::thread killer([&] {
        KolvaCodexFakeAppServer::waitUntil([&] { return !fake.received().empty(); });
        ::kill(pid, SIGKILL);
    });
    const std::string failure = failureOf([&] { server.request("hang", 1000, json()); });
    killer.join();
    EXPECT_TRUE(failure == "Codex app-server stdout pipeが閉じられました。" ||
                failure == "Codex app-server stderr pipeが閉じられました。")
        << failure;
    EXPECT_TRUE(stop.isSet());
    // Stopped: every later use raises.
    EXPECT_EQ(failureOf([&] { server.sendMessage(json::object()); }), "Codex app-server stdioを中断しました。");
    EXPECT_EQ(failureOf([&] { server.waitNotification(10); }), failure);
}

TEST_F(KolvaAgent2CodexAppServerTest, StopEndsAChildThatIgnoresEofAndSigtermWithItsGrandchild)
{
    fake.setScenario(json::parse(R"({"ignore_eof":true,"ignore_sigterm":true,"grandchild":true})"));
    startChild();
    server.request("initialize", 1, json());
    const pid_t group = server.processId();
    ASSERT_EQ(fake.starts().size(), 1u);
    ASSERT_FALSE(fake.starts()[0]["grandchild"].is_null());
    ASSERT_GE(KolvaCodexFakeAppServer::liveProcessesOfGroup(group).size(), 2u);
    server.stop();
    EXPECT_EQ(server.processId(), -1);
    EXPECT_TRUE(KolvaCodexFakeAppServer::waitUntil(
        [&] { return KolvaCodexFakeAppServer::liveProcessesOfGroup(group).empty(); }));
    EXPECT_FALSE(stop.isSet()); // stopping the child is no failure of the provider
}

TEST_F(KolvaAgent2CodexAppServerTest, CancelEndsANotificationWaitAndStopEndsItWithTheStopText)
{
    startChild();
    const pid_t waiter = s_currentThreadId();
    std::atomic<bool> waitedInPoll{false};
    std::thread canceller([&] {
        // The cancel comes once the wait sleeps in its poll(): it must end the wait there.
        waitedInPoll = s_waitUntilThreadWaitsInPoll(waiter);
        cancel.set();
    });
    EXPECT_FALSE(server.waitNotification(60000)); // the cancel ends the wait long before
    canceller.join();
    EXPECT_TRUE(waitedInPoll.load()) << "the wait never slept in poll()";
    stop.set();
    EXPECT_EQ(failureOf([&] { server.waitNotification(60000); }), "Codex app-server stdioを中断しました。");
}
