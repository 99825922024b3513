// How fast a cancellation ends the LM Studio provider's chat POST while the server is still
// thinking (target: 100 ms), against the bare floor of the same run: a thread blocked on an
// event being woken by it. Both are timed from the set to the blocked thread's return.
// Figures are for a loaded shared machine: read them as ratios against the floor.
#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"
#include "agent/lmstudio/KolvaLmStudioFakeServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The POST blocks in the server's silence; the cancel event is set once the request is in.
void BM_LmStudioCancelInABlockedPost(benchmark::State& state)
{
    kolva_test::LmStudioFakeServer server;
    server.setHandler([](const kolva_test::LmFakeRequest&, const kolva_test::LmStudioFakeServer::Peer& peer) {
        peer.waitForHangUp(std::chrono::seconds(120));
        return kolva_test::LmFakeReply{0, "", ""};
    });
    const std::string url = server.origin() + "/api/v1/chat";
    const json body = {{"model", "b"}, {"input", "考えて"}, {"stream", false}, {"store", true}};
    size_t requests = 0;
    for (auto _ : state) {
        KolvaManualResetEvent cancel;
        std::atomic<bool> threw{false};
        Clock::time_point returned;
        std::thread post([&] {
            try {
                s_lmStudioHttpPost(url, body, 600000, &cancel, {});
            } catch (const KolvaLmStudioTransferError&) {
                threw = true;
            }
            returned = Clock::now();
        });
        if (!server.waitForRequests(++requests)) {
            state.SkipWithError("the POST never reached the server");
            cancel.set();
            post.join();
            return;
        }
        // The request is in; give the client a moment to settle into its wait for the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Clock::time_point set = Clock::now();
        cancel.set();
        post.join();
        if (!threw) {
            state.SkipWithError("the POST was not cancelled");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(returned - set).count());
    }
}
BENCHMARK(BM_LmStudioCancelInABlockedPost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor: a thread blocked on the same kind of event, woken by its set.
void BM_EventWakeBareFloor(benchmark::State& state)
{
    for (auto _ : state) {
        KolvaManualResetEvent event;
        std::atomic<bool> waiting{false};
        Clock::time_point returned;
        std::thread waiter([&] {
            waiting = true;
            event.wait();
            returned = Clock::now();
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Clock::time_point set = Clock::now();
        event.set();
        waiter.join();
        state.SetIterationTime(std::chrono::duration<double>(returned - set).count());
    }
}
BENCHMARK(BM_EventWakeBareFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
