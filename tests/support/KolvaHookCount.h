// Counts, for the life of the object, how often the program reached a step it reports to tests
// through a hook (a plain function the class's static setter takes), so that a test waits for
// that step instead of guessing it after a sleep. One object of a kind at a time.
#pragma once

#include "support/KolvaTestWaitLimit.h"

#include <atomic>
#include <chrono>
#include <thread>

template <void (*SetHook)(void (*)())>
class KolvaHookCount {
public:
    KolvaHookCount()
    {
        s_count().store(0);
        SetHook([] { ++s_count(); });
    }
    KolvaHookCount(const KolvaHookCount&) = delete;
    KolvaHookCount& operator=(const KolvaHookCount&) = delete;
    ~KolvaHookCount() { SetHook(nullptr); }

    int count() const { return s_count().load(); }
    // Waits until the step was reached `times` times; false when it was not within `limit`.
    bool waitFor(int times, std::chrono::milliseconds limit = kTestWaitLimit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (s_count().load() < times) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static std::atomic<int>& s_count()
    {
        static std::atomic<int> count{0};
        return count;
    }
};
