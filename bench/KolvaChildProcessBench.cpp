// A child whose owner goes without ending it: the time from the drop of its
// KolvaChildProcess to the moment no live process of its group is left, a grandchild that
// ignores SIGTERM included (target: well within a second; the watcher gives the group
// kOrphanGrace after SIGTERM, then SIGKILL). The same watcher ends a run's group when the
// whole program is killed. The tests check only that the group ends. The time is the mean of
// the rounds, max_ms the slowest.
#include "platform/KolvaChildProcess.h"
#include "support/KolvaScriptedTool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

void BM_GroupOfADroppedChildEnds(benchmark::State& state)
{
    double maxMs = 0;
    for (auto _ : state) {
        pid_t group = -1;
        std::chrono::steady_clock::time_point dropped;
        {
            KolvaChildProcess child;
            if (child.start(KolvaChildProcess::Launch(
                    {"/bin/sh", "-c", "(trap '' TERM; sleep 300) & echo ready; wait"}, {}, "/")) != 0) {
                state.SkipWithError("the child did not start");
                return;
            }
            const int out = child.releaseStdout();
            pollfd item{out, POLLIN, 0};
            if (::poll(&item, 1, 60000) != 1) {
                ::close(out);
                state.SkipWithError("the child never said it was ready");
                return;
            }
            ::close(out);
            group = child.pid();
            dropped = std::chrono::steady_clock::now();
        }
        if (!KolvaScriptedTool::waitUntil([&] { return !KolvaScriptedTool::anyProcessInGroup(group); },
                                          std::chrono::seconds(60))) {
            state.SkipWithError("the group outlived its owner");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
        state.SetIterationTime(seconds);
        maxMs = std::max(maxMs, seconds * 1000);
    }
    state.counters["max_ms"] = maxMs;
}

} // namespace

BENCHMARK(BM_GroupOfADroppedChildEnds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
