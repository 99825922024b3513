// The Codex provider against the real command-line tool, the managed install's pinned
// version (tests/agent/codex/real-codex, installed by scripts/install-deps.sh from the
// program's own lock file), started as the app-server: negotiation without a signed-in
// account, the endpoint's registration, and the shell tool switched off. Nothing signs in
// and nothing reaches the network.
#include "agent/codex/KolvaAgent2Codex.h"

#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/core/KolvaAgent2RecordingCallback.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestVault.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using nlohmann::json;

// The provider's private side the test needs: the endpoint's registration, and one more
// request to the running app-server. Called while the worker idles after negotiation.
class KolvaAgent2CodexTestAccess {
public:
    static void registerMcpServer(KolvaAgent2Codex& provider) { provider.registerMcpServer(); }
    static json request(KolvaAgent2Codex& provider, const std::string& method, const json& params)
    {
        return provider.request(method, provider._nextId(), params);
    }
};

namespace {

const std::filesystem::path kTestsRoot = std::filesystem::path(KolvaTestPaths::dataDir()).parent_path();
const std::filesystem::path kRealCodexDir = kTestsRoot / "agent" / "codex" / "real-codex";
const std::filesystem::path kManagedLock = kTestsRoot.parent_path() / "lib" / "agent" / "install" / "codex-package-lock.json";

json s_readJson(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
}

std::string s_readText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KolvaAgent2CodexRealToolTest : public ::testing::Test {
protected:
    KolvaAgent2CodexRealToolTest() : toolsRoot(temp.path() / "Sorvandel" / "tools" / "codex-cli")
    {
        KolvaAgent2HistoryStore::open(history, v.dir.path());
        filter = std::make_unique<KolvaAgent2McpSecurityFilter>(&v.outline(), KolvaAgent2McpScope::RevisionAll);
        memoTree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(v.session.get());
        mcp = std::make_unique<KolvaAgent2McpProvider>(v.session.get(), &rules, filter.get(), history.get(),
                                                       memoTree.get());
        mcp->setCurrentNode(v.manuscript1);
    }

    KolvaTestTempDir temp;
    kolva_test::McpTestVault v;
    const std::filesystem::path toolsRoot;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> filter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> memoTree;
    std::unique_ptr<KolvaAgent2McpProvider> mcp;
    KolvaAgent2RecordingCallback callback;
    KolvaManualResetEvent ready;
};

} // namespace

TEST_F(KolvaAgent2CodexRealToolTest, NegotiatesToLoginRequiredRegistersTheEndpointAndRunsWithoutTheShellTool)
{
    // The installed tool is the version the program's managed install pins.
    const std::filesystem::path launcher = kRealCodexDir / "node_modules" / ".bin" / "codex";
    ASSERT_TRUE(std::filesystem::exists(launcher)) << "the real Codex is not installed: run scripts/install-deps.sh";
    const json lock = s_readJson(kManagedLock);
    ASSERT_TRUE(lock.is_object()) << kManagedLock;
    const std::string pinned = lock["packages"]["node_modules/@openai/codex"]["version"].get<std::string>();
    const json installed = s_readJson(kRealCodexDir / "node_modules" / "@openai" / "codex" / "package.json");
    ASSERT_TRUE(installed.is_object());
    ASSERT_EQ(installed.value("version", ""), pinned) << "stale install: run scripts/install-deps.sh";

    // The managed layout: <tools root>/bin/codex is the package's launcher.
    std::filesystem::create_directories(toolsRoot / "bin");
    std::filesystem::create_symlink(std::filesystem::canonical(launcher), toolsRoot / "bin" / "codex");
    auto provider = std::make_unique<KolvaAgent2Codex>(toolsRoot, &callback, mcp.get(), history.get());
    provider->applyRules(&rules);
    provider->setup(&ready);
    ASSERT_TRUE(ready.waitFor(std::chrono::seconds(120)));

    // No account: login required, then the negotiation ends there.
    EXPECT_TRUE(callback.read(callback.aborts).empty()) << callback.read(callback.aborts).front();
    EXPECT_EQ(callback.authRequests.load(), 1);
    EXPECT_EQ(callback.ends.load(), 1);
    const std::vector<std::string> events = callback.read(callback.events);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ((std::vector<std::string>(events.end() - 2, events.end())), (std::vector<std::string>{"auth", "end"}));
    EXPECT_TRUE(callback.read(callback.models).modelIds.empty()); // nothing asked past the account
    EXPECT_TRUE(callback.read(callback.limits).empty());

    // The endpoint registers: the tool lists "sorvandel" with every tool the endpoint serves.
    ASSERT_NO_THROW(KolvaAgent2CodexTestAccess::registerMcpServer(*provider));
    const json status = KolvaAgent2CodexTestAccess::request(*provider, "mcpServerStatus/list",
                                                            json{{"detail", "toolsAndAuthOnly"}, {"limit", 50}});
    json server;
    for (const json& entry : status.value("data", json::array()))
        if (entry.value("name", "") == "sorvandel")
            server = entry;
    ASSERT_TRUE(server.is_object()) << status.dump();
    std::set<std::string> listed;
    for (const auto& [key, tool] : server["tools"].items())
        listed.insert(tool.is_object() && tool.contains("name") ? tool["name"].get<std::string>() : key);
    // The Codex flavour serves each tool under the server's name.
    for (const KolvaAgent2McpProvider::ToolInfo& tool : KolvaAgent2McpProvider::listTools())
        EXPECT_TRUE(listed.count("sorvandel." + tool.name)) << tool.name << " missing; " << listed.size() << " listed";

    // The configuration names the token's variable, never the token.
    const std::string config = s_readText(s_getCodexHomeFolder(toolsRoot) / "config.toml");
    EXPECT_NE(config.find("bearer_token_env_var = \"SORVANDEL_MCP_TOKEN\""), std::string::npos) << config;
    ASSERT_FALSE(provider->mcpToken().empty());
    EXPECT_EQ(config.find(provider->mcpToken()), std::string::npos);

    // The command line switched the shell tool off.
    const json features = KolvaAgent2CodexTestAccess::request(*provider, "experimentalFeature/list", json::object());
    std::optional<bool> shellTool;
    for (const json& feature : features.value("data", json::array()))
        if (feature.value("name", "") == "shell_tool")
            shellTool = feature.value("enabled", true);
    ASSERT_TRUE(shellTool.has_value()) << features.dump();
    EXPECT_FALSE(*shellTool);

    provider.reset();
}
