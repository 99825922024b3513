// Waiting for the first of events, sockets and child processes.
#include "platform/KolvaWaitAny.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    int fd[2] = {-1, -1};
};

pid_t spawn(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
    return pid;
}

TEST(KolvaWaitAnyTest, LowestReadyItemWinsAndNothingReadyTimesOut)
{
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    SocketPair pipe;
    KolvaWaitAny waits;
    EXPECT_EQ(waits.addEvent(stop), 0);
    EXPECT_EQ(waits.addEvent(cancel), 1);
    EXPECT_EQ(waits.addReadable(pipe.fd[0]), 2);

    EXPECT_EQ(waits.wait(0ms), KolvaWaitAny::kTimedOut);
    EXPECT_EQ(waits.wait(20ms), KolvaWaitAny::kTimedOut);

    ASSERT_EQ(::write(pipe.fd[1], "x", 1), 1);
    EXPECT_EQ(waits.wait(KolvaWaitAny::kInfinite), 2);
    cancel.set();
    EXPECT_EQ(waits.wait(KolvaWaitAny::kInfinite), 1);
    stop.set();
    EXPECT_EQ(waits.wait(0ms), 0) << "the stop event listed first beats data and cancel";
    // A manual-reset event stays set for every later wait; a reset takes it out again.
    EXPECT_EQ(waits.wait(0ms), 0);
    // However often it was set, one reset makes the descriptor quiet again.
    stop.set();
    stop.reset();
    cancel.reset();
    EXPECT_EQ(waits.wait(0ms), 2);
}

TEST(KolvaWaitAnyTest, EventSetOnAnotherThreadEndsAnUnlimitedWait)
{
    KolvaManualResetEvent stop;
    SocketPair idle;
    KolvaWaitAny waits;
    waits.addReadable(idle.fd[0]);
    waits.addEvent(stop);
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms); // the waiter must be inside poll() first
        stop.set();
    });
    EXPECT_EQ(waits.wait(KolvaWaitAny::kInfinite), 1);
    setter.join();
    // The descriptor poll() watches is readable exactly while the event is set.
    EXPECT_TRUE(stop.isSet());
    stop.reset();
    EXPECT_EQ(waits.wait(0ms), KolvaWaitAny::kTimedOut);
}

TEST(KolvaWaitAnyTest, AutoResetSignalGoesToExactlyOneWaiter)
{
    KolvaManualResetEvent ready(false, KolvaManualResetEvent::Reset::Auto);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            KolvaWaitAny waits;
            waits.addEvent(ready);
            if (waits.wait(500ms) == 0)
                ++woken;
        });
    std::this_thread::sleep_for(30ms);
    ready.set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_FALSE(ready.isSet()) << "the waiter that saw the signal took it";

    // The condition-variable waits take an auto-reset signal the same way.
    ready.set();
    EXPECT_TRUE(ready.waitFor(0ms));
    EXPECT_FALSE(ready.waitFor(0ms));
}

TEST(KolvaWaitAnyTest, ProcessDescriptorIsReadyWhenTheChildEnds)
{
    const pid_t pid = spawn({"/bin/sleep", "0.2"});
    ASSERT_GT(pid, 0);
    const int pidfd = s_openProcessFd(pid);
    ASSERT_GE(pidfd, 0) << errno;
    EXPECT_NE(::fcntl(pidfd, F_GETFD) & FD_CLOEXEC, 0);

    KolvaManualResetEvent stop;
    KolvaWaitAny waits;
    waits.addEvent(stop);
    EXPECT_EQ(waits.addProcess(pidfd), 1);
    EXPECT_EQ(waits.wait(0ms), KolvaWaitAny::kTimedOut);
    EXPECT_EQ(waits.wait(20s), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    ::close(pidfd);
}

TEST(KolvaWaitAnyTest, PeerHangupCountsAsReadyForBothDirections)
{
    SocketPair pair;
    ::close(pair.fd[1]);
    pair.fd[1] = -1;
    KolvaWaitAny waits;
    waits.addReadable(pair.fd[0]);
    EXPECT_EQ(waits.wait(1s), 0) << "end of file is readable";
    waits.clear();
    KolvaManualResetEvent stop;
    waits.addEvent(stop);
    EXPECT_EQ(waits.addWritable(pair.fd[0]), 1);
    EXPECT_EQ(waits.wait(1s), 1) << "a write to a gone peer fails at once rather than blocking";
}

TEST(KolvaWaitAnyTest, EventDescriptorIsCloseOnExec)
{
    KolvaManualResetEvent event;
    EXPECT_NE(::fcntl(event.pollFd(), F_GETFD) & FD_CLOEXEC, 0);
    KolvaManualResetEvent preset(true);
    KolvaWaitAny waits;
    waits.addEvent(preset);
    EXPECT_EQ(waits.wait(0ms), 0) << "an event made set is ready at once";
}

} // namespace
