// Waiting for the first of events, sockets and child processes.
#include "platform/KolvaWaitAny.h"

#include "support/KolvaThreadProbe.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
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
    const pid_t waiter = s_currentThreadId();
    std::atomic<bool> waitedInPoll{false};
    std::thread setter([&] {
        // The event is set only once the waiter sleeps inside poll(): it must wake it there.
        waitedInPoll = s_waitUntilThreadWaitsInPoll(waiter);
        stop.set();
    });
    EXPECT_EQ(waits.wait(KolvaWaitAny::kInfinite), 1);
    setter.join();
    EXPECT_TRUE(waitedInPoll.load()) << "the waiter never slept in poll()";
    // The descriptor poll() watches is readable exactly while the event is set.
    EXPECT_TRUE(stop.isSet());
    stop.reset();
    EXPECT_EQ(waits.wait(0ms), KolvaWaitAny::kTimedOut);
}

TEST(KolvaWaitAnyTest, AutoResetSignalGoesToExactlyOneWaiter)
{
    KolvaManualResetEvent ready(false, KolvaManualResetEvent::Reset::Auto);
    // Ends the waits the signal did not reach, once the one it reached has returned.
    KolvaManualResetEvent done;
    std::atomic<int> woken{0};
    std::vector<std::promise<pid_t>> ids(3);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            ids[i].set_value(s_currentThreadId());
            KolvaWaitAny waits;
            waits.addEvent(ready);
            waits.addEvent(done);
            if (waits.wait(KolvaWaitAny::kInfinite) == 0)
                ++woken;
        });
    // All three sleep in poll() when the signal comes.
    bool allWaiting = true;
    for (auto& id : ids)
        allWaiting = s_waitUntilThreadWaitsInPoll(id.get_future().get()) && allWaiting;
    EXPECT_TRUE(allWaiting) << "a waiter never slept in poll()";
    ready.set();
    const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (woken.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The signal is taken by now, so a second waiter could only have taken it together with
    // the first: none is left for any later wake.
    EXPECT_FALSE(ready.isSet()) << "the waiter that saw the signal took it";
    done.set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 1);

    // The condition-variable waits take an auto-reset signal the same way.
    ready.set();
    EXPECT_TRUE(ready.waitFor(0ms));
    EXPECT_FALSE(ready.waitFor(0ms));
}

TEST(KolvaWaitAnyTest, ProcessDescriptorIsReadyWhenTheChildEnds)
{
    // cat runs until its input ends, which the test decides.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/bin/cat", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_GT(pid, 0);
    const int pidfd = s_openProcessFd(pid);
    ASSERT_GE(pidfd, 0) << errno;
    EXPECT_NE(::fcntl(pidfd, F_GETFD) & FD_CLOEXEC, 0);

    KolvaManualResetEvent stop;
    KolvaWaitAny waits;
    waits.addEvent(stop);
    EXPECT_EQ(waits.addProcess(pidfd), 1);
    EXPECT_EQ(waits.wait(0ms), KolvaWaitAny::kTimedOut);
    ::close(input[1]);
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
