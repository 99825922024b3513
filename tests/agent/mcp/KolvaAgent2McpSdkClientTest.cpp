// The official MCP TypeScript SDK client (pinned in tests/agent/mcp/sdk-client) against the
// loopback endpoint of each flavour, over the shared test vault: Streamable HTTP with the
// bearer token in the client's environment, as the agents receive it. Needs node and the
// client's node_modules (scripts/install-deps.sh installs both).
#include "agent/mcp/KolvaMcpTestHttp.h"

#include "platform/KolvaWaitAny.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace kolva_test;
using nlohmann::json;
using Type = KolvaAgent2ProviderType;

namespace {

const std::filesystem::path kClientDir =
    std::filesystem::path(KolvaTestPaths::dataDir()).parent_path() / "agent/mcp/sdk-client";

// Searches each PATH entry in order and returns the first one where program is executable, or an
// empty string if none matches; with PATH unset only /usr/bin is tried. The loop runs while start
// <= size so the last entry is visited too. For "/a:/b" it checks /a/node, then /b/node, then
// stops with start 6 > size 5. An empty entry, as in "/a::/b" or a trailing colon, gives the bare
// name, which access() then looks up relative to the working directory.
std::string s_findOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return {};
}

class KolvaAgent2McpSdkClientTest : public McpEndpointFixture {
protected:
    // Runs the client against the endpoint and returns what it printed, parsed; stderr is
    // kept for the token check.
    json runClient()
    {
        // These are EXPECT checks, so a missing node or SDK is reported but the run still goes on;
        // the spawn or the client run then fails too.
        const std::string node = s_findOnPath("node");
        EXPECT_FALSE(node.empty()) << "node is not installed (scripts/install-deps.sh installs it)";
        EXPECT_TRUE(std::filesystem::exists(kClientDir / "node_modules/@modelcontextprotocol/sdk"))
            << "the MCP SDK client is not installed: npm ci in " << kClientDir;
        const std::string outPath = (tmp.path() / "out.json").string();
        const std::string errPath = (tmp.path() / "err.txt").string();
        const std::string script = (kClientDir / "client.mjs").string();
        const std::string url = server->endpointUrl();

        // Copies the test's own environment except any existing token entry, then adds the
        // endpoint's token, so the client sees exactly one token entry and it is the live one.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("SORVANDEL_MCP_TOKEN=", 0) != 0)
                env.emplace_back(*e);
        env.push_back("SORVANDEL_MCP_TOKEN=" + server->bearerToken());
        // envp points into the strings held by env, so env must stay alive and unchanged until
        // posix_spawn has returned.
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(url.c_str()), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin is /dev/null so the client cannot block waiting for input; stdout and stderr go to
        // files in the temp dir, truncated on each run and readable by the owner only.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Runs the client from its own directory so that node resolves the SDK from the
        // node_modules installed there.
        posix_spawn_file_actions_addchdir_np(&actions, kClientDir.c_str());
        pid_t pid = -1;
        // posix_spawn returns an error number rather than setting errno, which is why the failure
        // message prints that number.
        const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start node: " << spawned;
            return json();
        }
        // Waits on a process descriptor with a 120 second limit; on timeout the child is killed,
        // and the waitpid below still reaps it in either case.
        const int pidfd = s_openProcessFd(pid);
        KolvaWaitAny waits;
        waits.addProcess(pidfd);
        if (waits.wait(std::chrono::seconds(120)) == KolvaWaitAny::kTimedOut) {
            ADD_FAILURE() << "the client did not finish";
            ::kill(pid, SIGKILL);
        }
        ::close(pidfd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream out(outPath);
        std::ifstream err(errPath);
        const std::string printed((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        // Kept in a member so the test can check afterwards that the token never appears in the
        // client's diagnostics.
        stderrText.assign((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stderrText;
        // Parsing with exceptions off turns bad or empty output into a discarded value, which then
        // fails the is_object assertion instead of throwing.
        return json::parse(printed, nullptr, false);
    }

    KolvaTestTempDir tmp;
    std::string stderrText;
};

TEST_F(KolvaAgent2McpSdkClientTest, EachFlavourServesTheOfficialClient)
{
    const std::vector<KolvaAgent2McpProvider::ToolInfo> catalog = KolvaAgent2McpProvider::listTools();
    // Each flavour gets a fresh endpoint from startEndpoint; the cast turns the enum into a number
    // that SCOPED_TRACE can print in failure messages.
    for (const Type flavour : {Type::Codex, Type::ClaudeCode, Type::LmStudio}) {
        SCOPED_TRACE(static_cast<int>(flavour));
        startEndpoint(flavour);
        const json seen = runClient();
        ASSERT_TRUE(seen.is_object()) << stderrText;

        EXPECT_EQ(seen["negotiatedProtocolVersion"], seen["requestedProtocolVersion"]);
        EXPECT_EQ(seen["serverInfo"], (json{{"name", "sorvandel"}, {"version", "agent2"}}));
        EXPECT_EQ(seen["capabilities"], (json{{"tools", json::object()}}));

        std::vector<std::string> names = seen["toolNames"];
        // LM Studio sees only the filtered subset, in catalog order, each name carrying the
        // "sorvandel." prefix; that subset is expected to hold 12 tools.
        if (flavour == Type::LmStudio) {
            std::vector<std::string> exposed; // in catalog order
            for (const auto& tool : catalog)
                if (s_isLmStudioExposedTool(tool.name))
                    exposed.push_back("sorvandel." + tool.name);
            EXPECT_EQ(exposed.size(), 12u);
            EXPECT_EQ(names, exposed);
        } else {
            // Codex gets two extra tools after the full catalog, so the catalog occupies the
            // leading indices for both non-LM Studio flavours.
            ASSERT_EQ(names.size(), catalog.size() + (flavour == Type::Codex ? 2 : 0));
            for (size_t i = 0; i < catalog.size(); ++i)
                EXPECT_EQ(names[i], "sorvandel." + catalog[i].name);
        }
        if (flavour == Type::Codex) {
            EXPECT_EQ(names[names.size() - 2], "sorvandel.put_image_memo");
            EXPECT_EQ(names.back(), "sorvandel.salvage_generated_images");
            // Only the Codex flavour leaves the search schema open to extra properties; the other
            // flavours close it and require baseNodeId and query.
            EXPECT_EQ(seen["searchTextSchema"]["additionalProperties"], true);
        } else {
            EXPECT_EQ(seen["searchTextSchema"]["additionalProperties"], false);
            EXPECT_EQ(seen["searchTextSchema"]["required"], json({"baseNodeId", "query"}));
        }

        // The client called the same tool by its bare and prefixed names; identical results show
        // both names reach one tool, and the text payload is JSON whose status must be "ok".
        EXPECT_EQ(seen["bareSummary"]["isError"], false);
        EXPECT_EQ(seen["bareSummary"], seen["prefixedSummary"]) << "one tool behind both names";
        EXPECT_EQ(json::parse(seen["bareSummary"]["text"].get<std::string>())["status"], "ok");

        // A request with the wrong token must be refused with HTTP 401.
        EXPECT_EQ(seen["wrongToken"], 401);
        EXPECT_EQ(stderrText.find(server->bearerToken()), std::string::npos);
    }
}

} // namespace
