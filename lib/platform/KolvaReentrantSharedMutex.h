// A reader-writer lock that the thread holding it may take again: the writer may
// re-enter as writer or reader (an edit that calls a lookup, or a behaviour that asks the
// session to append a child while the edit holds the lock), and a reader may re-enter as
// reader without queueing behind a waiting writer. Taking the write lock while holding
// only the read lock would deadlock and throws std::logic_error instead.
// Writers are preferred: a waiting writer holds back new readers, so a stream of reads
// (views, workers) cannot starve an edit. Reentry of a reader never queues, so this
// preference cannot deadlock a thread against itself.
// Meets the Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <thread>

class KolvaReentrantSharedMutex {
public:
    KolvaReentrantSharedMutex();
    ~KolvaReentrantSharedMutex();
    KolvaReentrantSharedMutex(const KolvaReentrantSharedMutex&) = delete;
    KolvaReentrantSharedMutex& operator=(const KolvaReentrantSharedMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    bool isHeldExclusivelyByThisThread() const;
    // True when this thread holds the lock in either mode.
    bool isHeldByThisThread() const;

private:
    uint32_t _sharedDepthOfThisThread() const;

    pthread_rwlock_t m_rwlock;
    std::atomic<std::thread::id> m_writer{};
    // Entries of the writer (exclusive ones and shared ones it took); only the writer
    // touches it.
    uint32_t m_writerDepth = 0;
};
