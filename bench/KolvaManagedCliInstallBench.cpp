// Both pinned agent tools installed from the public npm registry with this build's pins, the
// way the install switches do it, then started once to print their versions. It needs the
// network and takes tens of seconds, so it is timed here rather than run with the tests; a
// failed install or a wrong version fails the run. Beside them, on loopback only, how soon a
// stalled install ends at its run limit and how soon a factory dropped during one returns
// (--benchmark_filter=Stalled runs just those).
#include "agent/install/KolvaAgent2Factory.h"

#include "agent/install/KolvaManagedCliTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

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

namespace {

// The params of a Codex install from a loopback mirror that never answers a tarball.
KolvaManagedCliParams s_stalledParams(KolvaNpmMirror& mirror)
{
    KolvaManagedCliParams params;
    params.source = mirror.publish("1.0.0");
    params.packageFolder = std::filesystem::path("Sorvandel") / "tools" / "codex-cli";
    params.command = "codex";
    params.scriptFileName = "install-codex.sh";
    params.logFileName = "install-codex.log";
    params.manifestFileName = "codex-manifest.json";
    params.manifestKey = "codexPackage";
    params.failureText = "Codex CLIのインストールに失敗しました。";
    return params;
}

// A stalled download under a 3 s run limit: the time from the start to the failure, that is
// the limit and the end of the script's whole group (target: within a few seconds of the
// limit, never npm's own minutes; the tests allowed 20 s). Loopback only. The time is the mean of
// the rounds, max_ms the slowest.
void BM_StalledInstallEndsAtItsLimit(benchmark::State& state)
{
    double maxMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KolvaTestTempDir temp;
        KolvaNpmMirror mirror(temp / "mirror", /*stall=*/true);
        KolvaManagedCliParams params = s_stalledParams(mirror);
        params.runTimeLimit = std::chrono::seconds(3);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        try {
            runManagedCliInstall(temp / "data", params);
            state.SkipWithError("a stalled download ended as a success");
            return;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("制限時間を超えた") == std::string::npos) {
                state.SkipWithError(e.what());
                return;
            }
        }
        maxMs = std::max(maxMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    state.counters["max_ms"] = maxMs;
}

// A factory destroyed while its asynchronous install waits on a stalled download: the time
// its destruction takes (it stops the script's group and joins the install worker; target:
// well within a second, never the download's own time-out; the tests allowed 10 s). Loopback
// only. The time is the mean of the rounds, max_ms the slowest.
void BM_FactoryDroppedDuringAStalledInstall(benchmark::State& state)
{
    class Quiet : public IKolvaAgent2InstallCallback {
    public:
        void onProgress(KolvaAgent2InstallProgressState) override {}
        void onCompleted(const KolvaAgent2InstallResult&) override {}
        void onFailed(const std::string&) override {}
    } quiet;
    double maxMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KolvaTestTempDir temp;
        KolvaNpmMirror mirror(temp / "mirror", /*stall=*/true);
        auto factory = createCodexAgent2Factory(temp / "data" / "Sorvandel" / "tools" / "codex-cli",
                                                s_stalledParams(mirror).source);
        factory->installBinaryToLocalAppDataPathAsync(temp / "data", &quiet);
        // Until npm waits on the mirror's answer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mirror.requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (mirror.requests().empty()) {
            state.SkipWithError("npm never asked the mirror");
            return;
        }
        state.ResumeTiming();
        const auto dropped = std::chrono::steady_clock::now();
        factory.reset();
        maxMs = std::max(maxMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dropped).count());
    }
    state.counters["max_ms"] = maxMs;
}

} // namespace

BENCHMARK(BM_StalledInstallEndsAtItsLimit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FactoryDroppedDuringAStalledInstall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
