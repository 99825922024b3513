// The consultation view's reply-text path: a provider thread streams 1,000 pieces a second
// into onTurnDelta, and each piece's latency is measured from the call to the view's post of
// the "consultation:turn-delta" message that carries it; the message rate is counted too.
// The floor is a bare window message from the same thread to a window of the UI thread,
// measured in rounds that alternate with the view's (the machine's load changes).
#include "KolvaAppBenchMain.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowBase.h"
#include "views/consultation/KolvaConsultationView2.h"

#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/install/KolvaAgent2Factory.h"
#include "platform/KolvaManualResetEvent.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class StreamingAgent : public KolvaAgent2ProviderBase {
public:
    using KolvaAgent2ProviderBase::KolvaAgent2ProviderBase;
    void setup(KolvaManualResetEvent* ready) override
    {
        m_callback->onEndConnecting(this);
        ready->set();
    }
    void shutdown(KolvaManualResetEvent* done) override { done->set(); }
    void sendTurn(const GUID&, const std::string&, const KolvaAgent2TurnOptions&) override {}
    void startLogin() override {}
    KolvaAgent2ProviderType providerType() const override { return KolvaAgent2ProviderType::Codex; }
    void applyRules(KolvaAgent2RuleProvider*) override {}
};

class FloorWindow : public KolvaWindowBase {
public:
    explicit FloorWindow(KolvaApp* app) : KolvaWindowBase(app) {}
    intptr_t handleMessage(uint32_t, uintptr_t, KolvaMessageParam&) override
    {
        received.push_back(Clock::now());
        return 0;
    }
    std::vector<Clock::time_point> received;
};

struct Fixture {
    Fixture()
    {
        app = KolvaApp::create();
        app->initialize();
        pump([&] { return app->mainWindowShown(); });
        vault = std::filesystem::temp_directory_path() / ("consultation-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(vault);
        app->openVault(vault);
        pump([&] { return app->session() && app->mainFrame()->isWorkspaceMode(); });
        view = KolvaConsultationView2::createInstance(app.get(), nullptr, "consultation-bench", "consultation-bench");
        view->m_createAgent = [](KolvaAgent2ProviderType, IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcp,
                                 KolvaAgent2HistoryStore* history) {
            return std::make_unique<StreamingAgent>(callback, mcp, history);
        };
        view->m_createFactory = [](KolvaAgent2ProviderType) -> std::unique_ptr<IKolvaAgent2Factory> {
            return createLmStudioAgent2Factory("http://127.0.0.1:1234/v1");
        };
        view->ensureAgentReady();
        pump([&] { return view->providerAgent(KolvaAgent2ProviderType::Codex) && !view->setupRunning(); });
    }
    ~Fixture()
    {
        view.reset();
        app.reset();
        std::error_code error;
        std::filesystem::remove_all(vault, error);
    }
    static void pump(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::unique_ptr<KolvaApp> app;
    std::filesystem::path vault;
    std::unique_ptr<KolvaConsultationView2> view;
};

double s_percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double s_median(std::vector<double> values)
{
    return s_percentile(std::move(values), 0.5);
}

// One round: 1,000 pieces a second for one second from a provider thread; send(i) hands
// piece i over and returns when it did. The latencies (ms) of the pieces, from hand-over to
// arrival as told by the arrivals recorded.
template <typename Send, typename Done>
void s_round(std::vector<Clock::time_point>& sent, const Send& send, const Done& done)
{
    constexpr int kPieces = 1000;
    sent.assign(kPieces, Clock::time_point{});
    std::atomic<bool> finished{false};
    std::thread provider([&] {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kPieces; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
            sent[static_cast<size_t>(i)] = Clock::now();
            send(i);
        }
        finished = true;
    });
    Fixture::pump([&] { return finished && done(); });
    provider.join();
}

// Rounds of 1,000 pieces a second for one second into the view, alternating with rounds of
// the floor (the same rate of bare window messages from a thread to a window of the UI
// thread), so both see the same load. Counters: the medians over the rounds of each round's
// p95 latency (ms) and of the view's turn-delta messages per second.
void BM_TurnDeltaToPagePost(benchmark::State& state)
{
    Fixture fixture;
    KolvaConsultationView2* view = fixture.view.get();
    IKolvaAgent2* agent = view->providerAgent(KolvaAgent2ProviderType::Codex);
    FloorWindow floor(fixture.app.get());
    std::vector<double> viewP95;
    std::vector<double> floorP95;
    std::vector<double> rates;
    std::vector<Clock::time_point> sent;
    for (auto _ : state) {
        // The view's round.
        std::vector<std::pair<Clock::time_point, size_t>> posts; // (time, pieces delivered so far)
        size_t delivered = 0;
        const auto connection = QObject::connect(view, &KolvaConsultationView2::webMessagePosted, view,
                                                 [&](const QString& text) {
                                                     const nlohmann::json message = nlohmann::json::parse(text.toStdString());
                                                     if (message.value("type", "") != "consultation:turn-delta")
                                                         return;
                                                     delivered += message["delta"].get<std::string>().size();
                                                     posts.emplace_back(Clock::now(), delivered);
                                                 });
        const Clock::time_point begin = Clock::now();
        s_round(sent, [&](int) { view->onTurnDelta(agent, "x"); }, [&] { return delivered >= sent.size(); });
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        QObject::disconnect(connection);
        std::vector<double> latencies;
        size_t next = 0;
        for (const auto& [time, count] : posts)
            for (; next < count && next < sent.size(); ++next)
                latencies.push_back(std::chrono::duration<double, std::milli>(time - sent[next]).count());
        viewP95.push_back(s_percentile(latencies, 0.95));
        rates.push_back(static_cast<double>(posts.size()) / seconds);

        // The floor's round.
        floor.received.clear();
        s_round(sent, [&](int) { KolvaWindowBase::s_postMessage(floor.handle(), 0x8000 + 900); },
                [&] { return floor.received.size() >= sent.size(); });
        std::vector<double> floorLatencies;
        for (size_t i = 0; i < floor.received.size() && i < sent.size(); ++i)
            floorLatencies.push_back(std::chrono::duration<double, std::milli>(floor.received[i] - sent[i]).count());
        floorP95.push_back(s_percentile(floorLatencies, 0.95));
    }
    state.counters["p95_ms"] = s_median(viewP95);
    state.counters["floor_p95_ms"] = s_median(floorP95);
    state.counters["p95_minus_floor_ms"] = s_median(viewP95) - s_median(floorP95);
    state.counters["turn_delta_messages_per_s"] = s_median(rates);
}
BENCHMARK(BM_TurnDeltaToPagePost)->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
