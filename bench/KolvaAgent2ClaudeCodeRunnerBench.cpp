// The Claude Code runner's costs with real children: a run whose child prints 50 MB on
// standard output, against the bare floor of the same bytes read from the same child
// through one pipe; and the time from a cancel to the child's whole process group being
// gone. Figures are for a loaded shared machine: read them as ratios against the floor of
// the same run.
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"
#include "support/KolvaScriptedTool.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kOutputBytes = 50 * 1024 * 1024;

// A 50 MB file the children print with cat.
const std::string& s_outputFile()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/sorvandel-claude-bench-XXXXXX";
        const int fd = ::mkstemp(pattern);
        const std::string block(1024 * 1024, 'x');
        for (size_t written = 0; written < kOutputBytes; written += block.size()) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
        return std::string(pattern);
    }();
    return path;
}

struct RunnerWatch {
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    std::atomic<bool> turnRunning{true};
    std::atomic<bool> cancelRequested{false};
    std::atomic<uint64_t> tick{0};
    KolvaAgent2ClaudeCodeRunner runner{{stop, cancel, turnRunning, cancelRequested, tick}};
};

void BM_FiftyMegabytesThroughTheRunner(benchmark::State& state)
{
    RunnerWatch watch;
    const std::vector<std::string> argv{"/bin/cat", s_outputFile()};
    for (auto _ : state) {
        ClaudeCommandResult result = watch.runner.run(argv, {}, "/", 600000, true, std::nullopt);
        if (result.output.size() != kOutputBytes)
            state.SkipWithError("short output");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_FiftyMegabytesThroughTheRunner)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The floor: cat of the same file through one pipe, read whole into a string.
void BM_FiftyMegabytesBareFloor(benchmark::State& state)
{
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::execl("/bin/cat", "cat", s_outputFile().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string output;
        std::vector<char> buffer(1024 * 1024);
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
            if (n <= 0)
                break;
            output.append(buffer.data(), static_cast<size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (output.size() != kOutputBytes)
            state.SkipWithError("short output");
        benchmark::DoNotOptimize(output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_FiftyMegabytesBareFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// From the cancel (the flag, the event and terminateChild, as cancelTurn does) to the last
// process of the group gone: a shell that started a grandchild and waits for it.
void BM_CancelToGroupGone(benchmark::State& state)
{
    RunnerWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        watch.cancel.reset();
        watch.cancelRequested = false;
        watch.tick = KolvaAgent2ClaudeCodeRunner::s_nowMs();
        std::chrono::steady_clock::time_point gone;
        pid_t group = -1;
        std::thread turn([&] {
            try {
                watch.runner.run({"/bin/sh", "-c", "sleep 300 & wait"}, {"PATH=/usr/bin:/bin"}, "/", 600000, true,
                                 std::nullopt);
            } catch (const std::exception&) {
            }
        });
        while ((group = watch.runner.childProcessId()) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The grandchild is started once the shell has run a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        watch.cancelRequested = true;
        watch.cancel.set();
        watch.runner.terminateChild();
        while (KolvaScriptedTool::anyProcessInGroup(group))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        gone = std::chrono::steady_clock::now();
        state.PauseTiming();
        turn.join();
        state.SetIterationTime(std::chrono::duration<double>(gone - start).count());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CancelToGroupGone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
