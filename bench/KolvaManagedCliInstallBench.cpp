// Both pinned agent tools installed from the public npm registry with this build's pins, the
// way the install switches do it, then started once to print their versions. It needs the
// network and takes tens of seconds, so it is timed here rather than run with the tests; a
// failed install or a wrong version fails the run.
#include "agent/install/KolvaAgent2Factory.h"

#include "agent/install/KolvaManagedCliTestSupport.h"

#include <benchmark/benchmark.h>

namespace {

void installFromRegistry(benchmark::State& state, bool codex)
{
    for (auto _ : state) {
        KolvaTestTempDir temp;
        const std::filesystem::path tools = temp / "Sorvandel" / "tools";
        KolvaManagedCliSource source = codex ? s_codexManagedCliSource() : s_claudeCodeManagedCliSource();
        // The address is given here, never taken from a default.
        source.registryUrl = "https://registry.npmjs.org/";
        const std::unique_ptr<IKolvaAgent2Factory> factory = codex
            ? createCodexAgent2Factory(tools / "codex-cli", source)
            : createClaudeCodeAgent2Factory(tools / "claude", source);
        const KolvaAgent2InstallResult result = factory->installBinaryToLocalAppDataPath(temp.path(), {});
        if (factory->needsInstall()) {
            state.SkipWithError("the install left the tool missing");
            return;
        }
        const KolvaCommandOutput version = s_runCommand({result.executablePath.string(), "--version"});
        const char* expected = codex ? "codex-cli 0.169.0" : "2.1.328 (Claude Code)";
        if (version.exitCode != 0 || version.output.find(expected) == std::string::npos) {
            state.SkipWithError(("unexpected version output: " + version.output).c_str());
            return;
        }
    }
}

void BM_InstallPinnedCodexFromRegistry(benchmark::State& state) { installFromRegistry(state, true); }
void BM_InstallPinnedClaudeCodeFromRegistry(benchmark::State& state) { installFromRegistry(state, false); }

} // namespace

BENCHMARK(BM_InstallPinnedCodexFromRegistry)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_InstallPinnedClaudeCodeFromRegistry)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
