// The Codex app-server's folders, argument vector and environment.
#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "agent/install/KolvaManagedCliInstall.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

// The home and the workspace come from the tools root's grandparent, /L/Sorvandel for
// /L/Sorvandel/tools/codex-cli, while the launcher stays under the root itself.
TEST(KolvaAgent2CodexLaunchTest, FoldersSitBesideTheToolsFolder)
{
    const std::filesystem::path root = "/L/Sorvandel/tools/codex-cli";
    EXPECT_EQ(s_getCodexHomeFolder(root), "/L/Sorvandel/codex-home");
    EXPECT_EQ(s_getConsultationWorkspaceFolder(root), "/L/Sorvandel/consultation-workspace");
    EXPECT_EQ(s_getCodexLauncherPath(root), "/L/Sorvandel/tools/codex-cli/bin/codex");
    EXPECT_EQ(s_getWorkspaceSkillPath(root), "/L/Sorvandel/consultation-workspace/SKILLS/sorvandel/SKILL.md");
}

TEST(KolvaAgent2CodexLaunchTest, ArgvIsTheLauncherThenOneElementPerArgumentWithTheShellToolOff)
{
    // A quote or a blank in the folder stays inside its one element: nothing parses it.
    const std::filesystem::path root = "/a b/\"q\"/tools/codex-cli";
    const std::vector<std::string> argv = s_buildCodexArgv(root);
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], "/a b/\"q\"/tools/codex-cli/bin/codex");
    EXPECT_EQ(argv[1], "app-server");
    EXPECT_EQ(argv[argv.size() - 2], "--listen");
    EXPECT_EQ(argv.back(), "stdio://");
    std::vector<std::string> configs;
    for (size_t i = 2; i + 2 < argv.size(); i += 2) {
        EXPECT_EQ(argv[i], "-c");
        configs.push_back(argv[i + 1]);
    }
    const std::vector<std::string> expected{
        "model_provider=sorvandel_openai_no_ws",
        "model_providers.sorvandel_openai_no_ws.name=SorvandelOpenAINoWS",
        "model_providers.sorvandel_openai_no_ws.base_url=https://chatgpt.com/backend-api/codex",
        "model_providers.sorvandel_openai_no_ws.wire_api=responses",
        "model_providers.sorvandel_openai_no_ws.requires_openai_auth=true",
        "model_providers.sorvandel_openai_no_ws.supports_websockets=false",
        "model_providers.sorvandel_openai_no_ws.stream_max_retries=0",
        "features.shell_tool=false",
        "features.unified_exec=false",
    };
    // Compared as a whole, so the order and the count of the overrides matter; the last two turn
    // off the shell and unified exec tools.
    EXPECT_EQ(configs, expected);
}

TEST(KolvaAgent2CodexLaunchTest, EnvironmentPutsTheToolsFirstOnPathAndTheTokenOnlyWhenGiven)
{
    const std::filesystem::path root = "/L/Sorvandel/tools/codex-cli";
    // The parent holds a Path that differs from PATH only by case, two malformed entries, and a
    // token and CODEX_HOME that must not survive as given.
    const std::vector<std::string> parent{"HOME=/h", "Path=/windows-style", "PATH=/usr/bin:/bin", "=odd", "noequals",
                                          "SORVANDEL_MCP_TOKEN=inherited", "CODEX_HOME=/elsewhere"};
    const auto withToken = s_buildCodexEnvironment(parent, root, "tok-1");
    const auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    // The program's own Node.js, where the machine has one, runs the launcher script.
    const std::filesystem::path node = s_privateNodeFolder();
    // The node folder goes in front of the tools' bin only when it exists, so the expected PATH is
    // built for both cases.
    const std::string nodeFirst = node.empty() ? std::string() : node.string() + ":";
    EXPECT_TRUE(has(withToken, "PATH=" + nodeFirst + "/L/Sorvandel/tools/codex-cli/bin:/usr/bin:/bin"));
    EXPECT_TRUE(has(withToken, "Path=/windows-style")); // names compare with case
    EXPECT_TRUE(has(withToken, "CODEX_HOME=/L/Sorvandel/codex-home"));
    EXPECT_TRUE(has(withToken, "SORVANDEL_MCP_TOKEN=tok-1"));
    EXPECT_TRUE(has(withToken, "HOME=/h"));
    // The environment comes out sorted.
    EXPECT_TRUE(std::is_sorted(withToken.begin(), withToken.end()));

    // An empty token removes the inherited SORVANDEL_MCP_TOKEN rather than keeping it.
    const auto withoutToken = s_buildCodexEnvironment({"HOME=/h", "SORVANDEL_MCP_TOKEN=inherited"}, root, "");
    for (const std::string& entry : withoutToken)
        EXPECT_EQ(entry.rfind("SORVANDEL_MCP_TOKEN=", 0), std::string::npos) << entry;
    // With no PATH in the parent, PATH holds only the node folder, if any, and the tools' bin.
    EXPECT_TRUE(has(withoutToken, "PATH=" + nodeFirst + "/L/Sorvandel/tools/codex-cli/bin"));
}

TEST(KolvaAgent2CodexLaunchTest, PrivateFoldersAreOwnerOnlyAndNeverALink)
{
    KolvaTestTempDir temp;
    const std::filesystem::path home = temp.path() / "Sorvandel" / "codex-home";
    // The missing parent folders are created along the way; the folder itself must end up with
    // mode 0700.
    s_ensurePrivateFolder(home);
    struct stat info {};
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ::chmod(home.c_str(), 0755);
    s_ensurePrivateFolder(home);
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const std::filesystem::path link = temp.path() / "Sorvandel" / "consultation-workspace";
    // A link standing where the folder should be must raise instead of being used.
    std::filesystem::create_directory_symlink(temp.path(), link);
    try {
        s_ensurePrivateFolder(link);
        FAIL() << "a link in the folder's place was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Agent2ルール配置用フォルダーを作成できません。", 0), 0u) << e.what();
    }
}
