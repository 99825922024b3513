// Runs a piece of a test in a forked child process, for what must not take the test's own
// process with it: a kill at a chosen step, a stack overflow, an exit.
#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// Runs job in a child process (exit 3 when it throws, 0 when it returns); the child's wait
// status.
inline int s_runInChildStatus(const std::function<void()>& job)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            job();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}
