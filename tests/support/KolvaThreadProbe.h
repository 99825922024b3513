// What the kernel says another thread of this process is doing, for tests that must act
// only once a waiter is inside its wait (never after a guessed sleep): a thread blocked in
// poll() stays there until one of its items is ready or its time-out ends.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

// The kernel's id of the calling thread, for s_waitUntilThreadWaitsInPoll.
inline pid_t s_currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread tid of this process sleeps in poll() or ppoll() right now
// (/proc/self/task/<tid>/syscall names the system call a blocked thread is in).
inline bool s_threadWaitsInPoll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false; // "running", or the thread is gone
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// Waits until thread tid sleeps in poll(); false when it did not within `limit`.
inline bool s_waitUntilThreadWaitsInPoll(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s_threadWaitsInPoll(tid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
