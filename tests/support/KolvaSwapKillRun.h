// A swap killed with SIGKILL at a chosen step, in a child process, for the tests of what the
// next swap or open finds.
#pragma once

#include "store/maintenance/KolvaVaultSwap.h"
#include "support/KolvaChildRun.h"

#include <csignal>
#include <functional>

// The step the child's swap hook kills at (the hook takes no capture).
inline KolvaSwapStep g_swapKillAt = KolvaSwapStep::CopyWritten;

// Runs job in a child process that kills itself with SIGKILL when the swap reaches `step`;
// the child's wait status.
inline int s_runKilledAt(KolvaSwapStep step, const std::function<void()>& job)
{
    return s_runInChildStatus([&] {
        g_swapKillAt = step;
        s_setSwapStepHookForTesting([](KolvaSwapStep reached) {
            if (reached == g_swapKillAt)
                ::raise(SIGKILL);
        });
        job();
    });
}
