// Reentrant, writer-preferring reader-writer lock over pthread_rwlock with per-thread read counts.
#include "platform/KolvaReentrantSharedMutex.h"

#include <cassert>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Read depth per lock for the current thread; a thread rarely holds more than one or two.
thread_local std::vector<std::pair<const KolvaReentrantSharedMutex*, uint32_t>> t_sharedDepths;

} // namespace

KolvaReentrantSharedMutex::KolvaReentrantSharedMutex()
{
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // The writer-preferring kind makes a waiting writer hold back new rdlock calls, including a
    // second rdlock from a thread that already reads; that is why reader reentry below is counted
    // per thread instead of taking the rwlock again.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int error = pthread_rwlock_init(&m_rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_rwlock_init");
}

KolvaReentrantSharedMutex::~KolvaReentrantSharedMutex()
{
    pthread_rwlock_destroy(&m_rwlock);
}

// Scans the thread-local list for this lock's address; a thread that holds no read entry on it
// gets 0.
uint32_t KolvaReentrantSharedMutex::_sharedDepthOfThisThread() const
{
    for (const auto& entry : t_sharedDepths) {
        if (entry.first == this)
            return entry.second;
    }
    return 0;
}

void KolvaReentrantSharedMutex::lock()
{
    const auto self = std::this_thread::get_id();
    // Only this thread ever stores its own id here, so a relaxed read equals self exactly when
    // this thread holds the write lock.
    if (m_writer.load(std::memory_order_relaxed) == self) {
        ++m_writerDepth;
        return;
    }
    // wrlock would wait for this thread's own read lock to go, which never happens.
    if (_sharedDepthOfThisThread() > 0)
        throw std::logic_error("outline lock cannot be raised from shared to exclusive.");
    pthread_rwlock_wrlock(&m_rwlock);
    m_writer.store(self, std::memory_order_relaxed);
    m_writerDepth = 1;
}

void KolvaReentrantSharedMutex::unlock()
{
    assert(isHeldExclusivelyByThisThread() && "unlock by a thread that does not hold the lock");
    // Counts exclusive and shared entries together: lock, lock_shared, unlock_shared, unlock gives
    // depths 1, 2, 1, 0, and only the last releases the rwlock.
    if (--m_writerDepth > 0)
        return;
    // The writer id is cleared before the rwlock is released, so the next writer never finds a
    // stale id of its own.
    m_writer.store(std::thread::id(), std::memory_order_relaxed);
    pthread_rwlock_unlock(&m_rwlock);
}

void KolvaReentrantSharedMutex::lock_shared()
{
    // The writer's shared entries only raise its depth and take no read lock.
    if (m_writer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_writerDepth;
        return;
    }
    // A repeated read entry only raises the count, so it never queues behind a waiting writer.
    for (auto& entry : t_sharedDepths) {
        if (entry.first == this) {
            ++entry.second;
            return;
        }
    }
    pthread_rwlock_rdlock(&m_rwlock);
    t_sharedDepths.emplace_back(this, 1);
}

void KolvaReentrantSharedMutex::unlock_shared()
{
    if (m_writer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        assert(m_writerDepth > 1 && "shared entry of the writer outlived its exclusive entry");
        --m_writerDepth;
        return;
    }
    for (auto it = t_sharedDepths.begin(); it != t_sharedDepths.end(); ++it) {
        if (it->first != this)
            continue;
        // Only the last read entry of this thread erases its record and gives up the read lock.
        if (--it->second == 0) {
            t_sharedDepths.erase(it);
            pthread_rwlock_unlock(&m_rwlock);
        }
        return;
    }
    assert(false && "unlock_shared by a thread that does not hold the lock");
}

bool KolvaReentrantSharedMutex::isHeldExclusivelyByThisThread() const
{
    return m_writer.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool KolvaReentrantSharedMutex::isHeldByThisThread() const
{
    return isHeldExclusivelyByThisThread() || _sharedDepthOfThisThread() > 0;
}
