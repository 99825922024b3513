// The manual-reset event of the agent providers (ready, done, cancel and stop events): set
// stays set until reset, and every waiter wakes while it is set. A mutex and a condition
// variable stand in for the kernel object; a zero-time wait is the "is it signalled" poll.
//
// Threads: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class KolvaManualResetEvent {
public:
    explicit KolvaManualResetEvent(bool initiallySet = false) : m_set(initiallySet) {}
    KolvaManualResetEvent(const KolvaManualResetEvent&) = delete;
    KolvaManualResetEvent& operator=(const KolvaManualResetEvent&) = delete;

    // Signals the event and wakes every waiter.
    void set();
    // Back to non-signalled.
    void reset();
    // True while signalled (a zero-time wait).
    bool isSet() const;
    // Waits without a time limit until signalled.
    void wait() const;
    // Waits at most `timeout`; true when the event is signalled.
    bool waitFor(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    bool m_set;
};
