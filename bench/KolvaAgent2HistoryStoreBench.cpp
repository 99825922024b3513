// The consultation history store on long conversations. Targets: appendMessage (read,
// extend and atomically replace the whole log, fsync included) <= 20 ms at 1,000 messages
// and <= 60 ms at 5,000; readThreadLog of 5,000 messages <= 30 ms, shown beside a bare
// nlohmann parse of the same file. Messages are Japanese text of about 300 bytes.
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const GUID kConversation = s_guidFromString("0b0b0b0b-1111-4222-8333-444444444444");

class BenchVault {
public:
    explicit BenchVault(int messages)
    {
        std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        KolvaAgent2HistoryStore::open(m_store, m_path);
        // The long log is made in one write; appending it message by message would take minutes.
        json document = {{"version", 2}, {"providerType", "codex"}, {"providerInternalId", "thread-1"}};
        json list = json::array();
        for (int i = 0; i < messages; ++i)
            list.push_back(s_message(i));
        document["messages"] = std::move(list);
        const std::string text = document.dump(2);
        fs::create_directories(logPath().parent_path());
        KolvaFile::writeAll(logPath(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    ~BenchVault()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }

    static json s_message(int i)
    {
        std::string text = std::to_string(i) + ": ";
        while (text.size() < 300)
            text += "主人公は雨の駅で立ち止まり、";
        json message = {{"utcTimestamp", 133800000000000000ULL + static_cast<uint64_t>(i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"message", text}};
        return message;
    }

    fs::path logPath() const { return m_path / "agents_logs" / s_threadLogFileName(kConversation); }
    KolvaAgent2HistoryStore& store() { return *m_store; }

private:
    fs::path m_path;
    std::unique_ptr<KolvaAgent2HistoryStore> m_store;
};

void BM_AppendMessage(benchmark::State& state)
{
    BenchVault vault(static_cast<int>(state.range(0)));
    const std::string text = BenchVault::s_message(0)["message"].get<std::string>();
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        vault.store().appendMessage(kConversation, 1, "thread-1", "assistant", text, 133800000000000000ULL, nullptr);
    }
    state.counters["logBytes"] = static_cast<double>(fs::file_size(vault.logPath()));
}
BENCHMARK(BM_AppendMessage)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_ReadThreadLog(benchmark::State& state)
{
    BenchVault vault(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto log = vault.store().readThreadLogLocked(kConversation);
        benchmark::DoNotOptimize(log.messages.data());
    }
}
BENCHMARK(BM_ReadThreadLog)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: reading the same file and parsing it with nlohmann, nothing else.
void BM_BareNlohmannParse(benchmark::State& state)
{
    BenchVault vault(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = KolvaFile::readAll(vault.logPath());
        json document = json::parse(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_BareNlohmannParse)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
