// The owning handle of a worker thread: a std::thread plus a finished flag, so that
// callers can poll it, wait on it (with or without a time limit), or let it go.
// Letting a handle go (release, destruction, assignment over it) leaves the thread
// running, as closing a thread handle does; only join waits for the thread.
// One owner uses a handle at a time; the flag itself is safe to read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class KolvaThreadHandle {
public:
    KolvaThreadHandle() = default;
    KolvaThreadHandle(KolvaThreadHandle&& other) noexcept = default;
    // The handle held before is released first (its thread runs on).
    KolvaThreadHandle& operator=(KolvaThreadHandle&& other) noexcept;
    KolvaThreadHandle(const KolvaThreadHandle&) = delete;
    KolvaThreadHandle& operator=(const KolvaThreadHandle&) = delete;
    ~KolvaThreadHandle();

    // Runs fn once on a new thread; the function is destroyed on that thread after it
    // returns, and only then does the thread count as finished. Exceptions that leave fn
    // end the process, so fn catches its own. When no thread can be created, fn is
    // destroyed without running and the handle is empty.
    static KolvaThreadHandle start(std::function<void()> fn) noexcept;

    // False for an empty handle (no thread, or one already joined or released).
    explicit operator bool() const { return m_state != nullptr; }
    // True once the thread's function has returned and been destroyed; an empty handle
    // counts as finished.
    bool isFinished() const;
    // Waits up to `timeout` for the thread to finish; true when it has.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Waits until the thread has ended and empties the handle.
    void join();
    // Lets the thread run on unowned and empties the handle.
    void release() noexcept;
    std::thread::id threadId() const { return m_thread.get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable finishedCondition;
        bool finished = false;
    };

    std::thread m_thread;
    std::shared_ptr<State> m_state;
};
