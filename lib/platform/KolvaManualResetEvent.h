// The event of the agent providers (ready, done, cancel, abort and stop events). Manual
// reset (the default): set stays set until reset, and every waiter wakes while it is set.
// Auto reset: a set wakes one waiter, whose wait takes the signal back. A mutex and a
// condition variable serve the blocking waits; beside them an eventfd is readable exactly
// while the event is set, so poll() can watch the event together with sockets, pipes and
// process descriptors (KolvaWaitAny). A zero-time wait is the "is it signalled" poll.
//
// Threads: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class KolvaManualResetEvent {
public:
    // The name stays for the common case; an auto-reset event is the same type, so one
    // wait-any serves both.
    enum class Reset { Manual, Auto };

    // Throws std::system_error when the system has no descriptor left for the event.
    explicit KolvaManualResetEvent(bool initiallySet = false, Reset mode = Reset::Manual);
    KolvaManualResetEvent(const KolvaManualResetEvent&) = delete;
    KolvaManualResetEvent& operator=(const KolvaManualResetEvent&) = delete;
    ~KolvaManualResetEvent();

    // Signals the event: wakes every waiter (manual) or one (auto).
    void set();
    // Back to non-signalled.
    void reset();
    // True while signalled; never takes an auto-reset signal.
    bool isSet() const;
    // Waits without a time limit until signalled (an auto-reset event is then reset).
    void wait() const;
    // Waits at most `timeout`; true when the event was signalled (an auto-reset event is
    // then reset, so exactly one waiter sees each set).
    bool waitFor(std::chrono::milliseconds timeout) const;
    // The descriptor poll() watches: readable (POLLIN) exactly while the event is set.
    // Close-on-exec and owned by the event; never read or write it directly. After poll
    // reports it, a zero-time waitFor decides (another waiter may have taken an auto-reset
    // signal first).
    int pollFd() const { return m_fd; }
    bool isAutoReset() const { return m_mode == Reset::Auto; }

private:
    // Both with m_mutex held: keep the eventfd's readiness equal to m_set.
    void _raiseFd() const;
    void _drainFd() const;
    // With m_mutex held and m_set true: an auto-reset event gives its signal to this waiter.
    void _takeSignal() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    mutable bool m_set;
    Reset m_mode;
    int m_fd = -1;
};
