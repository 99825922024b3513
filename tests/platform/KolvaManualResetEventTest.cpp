// The manual-reset event: set wakes every waiter and stays set until reset.
#include "platform/KolvaManualResetEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(KolvaManualResetEventTest, SetWakesEveryWaiterAndStaysSetUntilReset)
{
    KolvaManualResetEvent event;
    EXPECT_FALSE(event.isSet());
    // A fresh event is unset, so a timed wait returns false once its timeout passes.
    EXPECT_FALSE(event.waitFor(std::chrono::milliseconds(10)));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            event.wait();
            ++woken;
        });
    // Some threads may reach wait() only after set(). The event stays set, so they return at once
    // as well, and all four joins finish.
    event.set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.waitFor(std::chrono::milliseconds(0)));

    event.reset();
    EXPECT_FALSE(event.isSet());
    // Passing true makes the event start out set.
    EXPECT_TRUE(KolvaManualResetEvent(true).isSet());
}

} // namespace
