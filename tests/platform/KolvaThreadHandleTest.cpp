#include "platform/KolvaThreadHandle.h"
#include "support/KolvaTestWaitLimit.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Records on which thread it is destroyed.
struct DestroyProbe {
    std::shared_ptr<std::atomic<std::thread::id>> destroyedOn;
    ~DestroyProbe()
    {
        if (destroyedOn)
            destroyedOn->store(std::this_thread::get_id());
    }
};

TEST(KolvaThreadHandle, RunsOnceOnNewThreadAndIsDestroyedThere)
{
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto ranOn = std::make_shared<std::atomic<std::thread::id>>();
    auto destroyedOn = std::make_shared<std::atomic<std::thread::id>>();
    auto probe = std::make_shared<DestroyProbe>(DestroyProbe{destroyedOn});
    KolvaThreadHandle handle = KolvaThreadHandle::start([runs, ranOn, probe = std::move(probe)] {
        ranOn->store(std::this_thread::get_id());
        ++*runs;
    });
    ASSERT_TRUE(handle);
    const std::thread::id workerId = handle.threadId();
    handle.join();
    EXPECT_FALSE(handle);
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(ranOn->load(), workerId);
    EXPECT_NE(workerId, std::this_thread::get_id());
    // The function (and what it captured) is gone before the thread counts as finished.
    EXPECT_EQ(destroyedOn->load(), workerId);
}

TEST(KolvaThreadHandle, PollsWaitsAndReleases)
{
    auto gate = std::make_shared<std::atomic<bool>>(false);
    KolvaThreadHandle handle = KolvaThreadHandle::start([gate] {
        while (!gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle.isFinished());
    // A negative wait that cannot end otherwise: the thread is held at its gate.
    EXPECT_FALSE(handle.waitFor(std::chrono::milliseconds(10)));
    gate->store(true);
    EXPECT_TRUE(handle.waitFor(kTestWaitLimit));
    EXPECT_TRUE(handle.isFinished());
    handle.join();

    // A released thread runs on and finishes unowned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    KolvaThreadHandle released = KolvaThreadHandle::start([done] { done->store(true); });
    released.release();
    EXPECT_FALSE(released);
    EXPECT_TRUE(released.isFinished());
    for (const auto end = std::chrono::steady_clock::now() + kTestWaitLimit; !done->load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done->load());
}

TEST(KolvaThreadHandle, AssigningOverAHandleLetsTheOldThreadRunOn)
{
    // The first thread is held at a gate until after the assignment: it is certainly still
    // running when its handle is written over.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::atomic<bool>>(false);
    KolvaThreadHandle holder = KolvaThreadHandle::start([gate, first] {
        while (!gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first->store(true);
    });
    holder = KolvaThreadHandle::start([] {});
    EXPECT_FALSE(first->load());
    gate->store(true);
    holder.join();
    for (const auto end = std::chrono::steady_clock::now() + kTestWaitLimit; !first->load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(first->load());
}

} // namespace
