// The Codex app-server transport's costs: a 20 MB one-line answer (a generated image's
// base64 text) from the peer's first byte to takeResponse's result, against the bare floor
// of the same bytes from the same peer; a 20 MB line there and back with /bin/cat as the
// peer (it echoes each request line, which then answers the request), against the same
// bytes through the same pipe pair; and the CPU the pumps burn beside a silent peer.
// Memory is the growth of the resident peak over each iteration. Figures are for a loaded
// shared machine: read them as ratios against the floor of the same run.
#include "agent/codex/KolvaAgent2CodexAppServer.h"

#include "KolvaBenchMemory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {

constexpr size_t kLineBytes = 20 * 1024 * 1024;

// The answering peer: for each request line {"id":N,...} it writes one line
// {"id":N,"result":{"type":"imageGeneration","result":"<the file's bytes>"}} and a line feed.
const char* const kAnsweringPeer = R"(while IFS= read -r line; do
  id=${line#'{"id":'}; id=${id%%,*}
  printf '{"id":%s,"result":{"type":"imageGeneration","result":"' "$id"
  cat "$1"
  printf '"}}\n'
done)";

// A folder of its own with the base64-like text of the answer.
class AnswerFile {
public:
    AnswerFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        std::string text(kLineBytes, ' ');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
        std::ofstream(path(), std::ios::binary) << text;
    }
    ~AnswerFile() { std::filesystem::remove_all(m_folder); }
    std::filesystem::path path() const { return m_folder / "image.b64"; }
    std::vector<std::string> peerArgv() const { return {"/bin/sh", "-c", kAnsweringPeer, "sh", path().string()}; }

private:
    std::filesystem::path m_folder;
};

// Peer to answer: a small request goes out, the 20 MB answer comes back through the stdout
// pump, is split, parsed and matched by id, and its result handed to the caller.
void BM_TwentyMegabyteAnswerToTakeResponse(benchmark::State& state)
{
    const AnswerFile answer;
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    KolvaAgent2CodexAppServer server(stop, cancel, {});
    server.start(answer.peerArgv(), {}, "/");
    server.startIoThreads();
    uint64_t id = 1000;
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = s_resetPeakResident();
        state.ResumeTiming();
        json result = server.request("image", id++, json());
        state.PauseTiming();
        growth = std::max(growth, s_statusMegabytes("VmHWM") - before);
        if (result["result"].get_ref<const std::string&>().size() != kLineBytes)
            state.SkipWithError("the answer lost bytes");
        result = json();
        state.ResumeTiming();
    }
    state.counters["lineMB"] = static_cast<double>(kLineBytes) / (1024 * 1024);
    state.counters["peakRssGrowthMB"] = growth;
    server.stop();
}
BENCHMARK(BM_TwentyMegabyteAnswerToTakeResponse)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same peer, the same request, the answer's bytes read until its line feed
// into a buffer of one pipe's size, nothing kept.
void BM_TwentyMegabyteAnswerBareFloor(benchmark::State& state)
{
    const AnswerFile answer;
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    ::fcntl(fromChild[0], F_SETPIPE_SZ, static_cast<int>(KolvaAgent2CodexAppServer::kReadBufferSize));
    const std::vector<std::string> argv = answer.peerArgv();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execl(argv[0].c_str(), argv[0].c_str(), argv[1].c_str(), argv[2].c_str(), argv[3].c_str(),
                argv[4].c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::vector<char> buffer(KolvaAgent2CodexAppServer::kReadBufferSize);
    uint64_t id = 1000;
    for (auto _ : state) {
        const std::string request = "{\"id\":" + std::to_string(id++) + ",\"method\":\"image\"}\n";
        if (::write(toChild[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            break;
        for (bool ended = false; !ended;) {
            const ssize_t n = ::read(fromChild[0], buffer.data(), buffer.size());
            if (n <= 0)
                break;
            ended = buffer[static_cast<size_t>(n) - 1] == '\n';
        }
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_TwentyMegabyteAnswerBareFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

double s_cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = s_resetPeakResident();
        state.ResumeTiming();
        benchmark::DoNotOptimize(server.request("echo", id++, params));
        state.PauseTiming();
        growth = std::max(growth, s_statusMegabytes("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["lineMB"] = static_cast<double>(kLineBytes) / (1024 * 1024);
    state.counters["peakRssGrowthMB"] = growth;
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
    // The transport's pipe size, so the floor moves the bytes in as many wake-ups.
    ::fcntl(toChild[1], F_SETPIPE_SZ, static_cast<int>(KolvaAgent2CodexAppServer::kReadBufferSize));
    ::fcntl(fromChild[0], F_SETPIPE_SZ, static_cast<int>(KolvaAgent2CodexAppServer::kReadBufferSize));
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
