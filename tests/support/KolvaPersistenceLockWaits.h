// Counts, for the life of the object, the threads that found the session's persistence lock
// held by another thread and began to wait for it: the lock reports that step to tests, so a
// test knows a thread waits behind a bulk instead of guessing it after a sleep.
#pragma once

#include "store/session/KolvaJournaledStore.h"

#include <atomic>
#include <chrono>
#include <thread>

class KolvaPersistenceLockWaits {
public:
    KolvaPersistenceLockWaits()
    {
        s_count().store(0);
        KolvaJournaledStore::PersistenceLock::setWaitHookForTesting([] { ++s_count(); });
    }
    KolvaPersistenceLockWaits(const KolvaPersistenceLockWaits&) = delete;
    KolvaPersistenceLockWaits& operator=(const KolvaPersistenceLockWaits&) = delete;
    ~KolvaPersistenceLockWaits() { KolvaJournaledStore::PersistenceLock::setWaitHookForTesting(nullptr); }

    int count() const { return s_count().load(); }
    // Waits until `waiters` threads have begun to wait for the lock; false when they did not
    // within `limit`.
    bool waitFor(int waiters, std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (s_count().load() < waiters) {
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
