// The Codex app-server transport's costs with /bin/cat as the peer (it echoes each request
// line back, which then answers the request): a 20 MB one-line message from request to
// answer, against the bare floor of the same bytes through the same pipe pair; and the
// CPU the pumps burn beside a silent peer. Figures are for a loaded shared machine: read
// them as ratios against the floor of the same run.
#include "agent/codex/KolvaAgent2CodexAppServer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {

constexpr size_t kLineBytes = 20 * 1024 * 1024;

double s_cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long s_peakRssKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const std::vector<std::string>& s_catArgv()
{
    static const std::vector<std::string> argv{"/bin/cat"};
    return argv;
}

// Request to answer: the line goes out through the stdin pump, comes back through cat and
// the stdout pump, is parsed and matched by id.
void BM_TwentyMegabyteLineThroughTheTransport(benchmark::State& state)
{
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    KolvaAgent2CodexAppServer server(stop, cancel, {});
    server.start(s_catArgv(), {}, "/");
    server.startIoThreads();
    const json params = {{"blob", std::string(kLineBytes, 'x')}};
    uint64_t id = 1000;
    const long rssBefore = s_peakRssKb();
    for (auto _ : state)
        benchmark::DoNotOptimize(server.request("echo", id++, params));
    state.counters["lineMB"] = static_cast<double>(kLineBytes) / (1024 * 1024);
    state.counters["peakRssGrowthMB"] = static_cast<double>(s_peakRssKb() - rssBefore) / 1024;
    server.stop();
}
BENCHMARK(BM_TwentyMegabyteLineThroughTheTransport)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same bytes written to cat and read back, nothing parsed.
void BM_TwentyMegabyteLineBareFloor(benchmark::State& state)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string line(kLineBytes, 'x');
    line.back() = '\n';
    std::vector<char> buffer(1048576);
    for (auto _ : state) {
        std::thread writer([&] {
            size_t done = 0;
            while (done < line.size()) {
                const ssize_t n = ::write(toChild[1], line.data() + done, line.size() - done);
                if (n <= 0)
                    return;
                done += static_cast<size_t>(n);
            }
        });
        size_t got = 0;
        while (got < line.size()) {
            const ssize_t n = ::read(fromChild[0], buffer.data(), buffer.size());
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_TwentyMegabyteLineBareFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// Five seconds beside a peer that says nothing: the pumps and the waits must sleep.
void BM_IdleCpuBesideASilentPeer(benchmark::State& state)
{
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    KolvaAgent2CodexAppServer server(stop, cancel, {});
    server.start(s_catArgv(), {}, "/");
    server.startIoThreads();
    // The pumps' start-up (threads, read buffers) is not idling.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpuMs = 0;
    for (auto _ : state) {
        const double before = s_cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpuMs = (s_cpuSeconds() - before) * 1000;
    }
    state.counters["cpuMsIn5s"] = cpuMs;
    server.stop();
}
BENCHMARK(BM_IdleCpuBesideASilentPeer)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
