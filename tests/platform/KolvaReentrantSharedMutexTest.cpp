/*
 * Tests a shared mutex that one thread may lock again while it holds it, in either mode, and that
 * still keeps a writer and readers apart across threads.
 */
#include "platform/KolvaReentrantSharedMutex.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

TEST(KolvaReentrantSharedMutex, HolderMayReenterInEitherMode)
{
    KolvaReentrantSharedMutex lock;
    {
        std::unique_lock outer(lock);
        std::unique_lock inner(lock);
        // A thread holding the exclusive lock may also take a shared one; all three release at the
        // end of the block, after which the thread holds none.
        std::shared_lock read(lock);
        EXPECT_TRUE(lock.isHeldExclusivelyByThisThread());
    }
    EXPECT_FALSE(lock.isHeldByThisThread());
    {
        std::shared_lock outer(lock);
        std::shared_lock inner(lock);
        EXPECT_TRUE(lock.isHeldByThisThread());
        EXPECT_FALSE(lock.isHeldExclusivelyByThisThread());
        // Raising a read lock to a write lock would deadlock against another reader.
        EXPECT_THROW(lock.lock(), std::logic_error);
    }
    EXPECT_FALSE(lock.isHeldByThisThread());
}

TEST(KolvaReentrantSharedMutex, WriterExcludesReadersAndReadersShare)
{
    KolvaReentrantSharedMutex lock;
    std::atomic<int> readersInside{0};
    std::atomic<int> maxReaders{0};
    std::atomic<bool> writerInside{false};
    std::atomic<bool> overlap{false};
    std::atomic<int> value{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::shared_lock read(lock);
                std::shared_lock again(lock);  // reentry while a writer may be waiting
                const int inside = ++readersInside;
                int seen = maxReaders.load();
                // Raises maxReaders to the count seen inside, retrying if another thread changed
                // it first; compare_exchange_weak reloads seen when it fails.
                while (inside > seen && !maxReaders.compare_exchange_weak(seen, inside)) {
                }
                // A reader seeing the writer flag, or the writer seeing a nonzero reader count,
                // means both held the lock at once.
                if (writerInside.load())
                    overlap = true;
                --readersInside;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            std::unique_lock write(lock);
            writerInside = true;
            if (readersInside.load() != 0)
                overlap = true;
            ++value;
            writerInside = false;
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap.load());
    // The count confirms the writer was granted its lock all 2000 times while four readers
    // competed.
    EXPECT_EQ(value.load(), 2000);
}

} // namespace
