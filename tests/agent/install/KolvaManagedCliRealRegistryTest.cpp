// Both pinned agent tools installed from the public npm registry with this build's pins,
// the way the install switches do it, and started once to print their versions.
#include "agent/install/KolvaAgent2Factory.h"

#include "KolvaManagedCliTestSupport.h"

#include <gmock/gmock.h>

using ::testing::HasSubstr;

TEST(KolvaManagedCliRealRegistryTest, BothPinnedToolsInstallAndPrintTheirVersions)
{
    KolvaTestTempDir temp;
    const std::filesystem::path tools = temp / "Sorvandel" / "tools";
    struct Case {
        std::unique_ptr<IKolvaAgent2Factory> factory;
        KolvaManagedCliSource source;
        const char* version;
    };
    KolvaManagedCliSource codexSource = s_codexManagedCliSource();
    KolvaManagedCliSource claudeSource = s_claudeCodeManagedCliSource();
    // The address is given here, never taken from a default.
    codexSource.registryUrl = "https://registry.npmjs.org/";
    claudeSource.registryUrl = "https://registry.npmjs.org/";
    std::unique_ptr<IKolvaAgent2Factory> factories[] = {
        createCodexAgent2Factory(tools / "codex-cli", codexSource),
        createClaudeCodeAgent2Factory(tools / "claude", claudeSource),
    };
    const char* versions[] = {"codex-cli 0.169.0", "2.1.328 (Claude Code)"};
    for (size_t i = 0; i < 2; ++i) {
        const KolvaAgent2InstallResult result = factories[i]->installBinaryToLocalAppDataPath(temp.path(), {});
        EXPECT_FALSE(factories[i]->needsInstall());
        const KolvaCommandOutput version = s_runCommand({result.executablePath.string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.output;
        EXPECT_THAT(version.output, HasSubstr(versions[i]));
    }
}
