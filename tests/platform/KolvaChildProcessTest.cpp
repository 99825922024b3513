// The child process of the agent parts: its pipes, its own process group, its environment
// and folder, the log descriptor mode, and the ending of its group.
#include "platform/KolvaChildProcess.h"

#include "support/KolvaScriptedTool.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Reads a non-blocking pipe until its writer has closed it.
std::string s_readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return text;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd item{fd, POLLIN, 0};
            ::poll(&item, 1, 5000);
            continue;
        }
        if (errno != EINTR)
            return text;
    }
}

KolvaChildProcess::Launch s_shell(const std::string& script, std::vector<std::string> environment = {},
                                  const std::filesystem::path& folder = "/")
{
    return KolvaChildProcess::Launch({"/bin/sh", "-c", script}, std::move(environment), folder);
}

bool s_waitEnded(const KolvaChildProcess& child)
{
    const auto end = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (!child.hasEnded()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(KolvaChildProcessTest, PipesCarryInputAndKeepTheTwoOutputsApart)
{
    KolvaChildProcess child;
    ASSERT_EQ(child.start(s_shell("cat; echo to-stderr >&2")), 0);
    ASSERT_GT(child.pid(), 0);
    // The child leads a group of its own.
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    const int in = child.releaseStdin();
    const int out = child.releaseStdout();
    const int err = child.releaseStderr();
    ASSERT_GE(in, 0);
    EXPECT_EQ(child.releaseStdin(), -1);
    // The parent's ends are non-blocking and stay out of other children.
    for (const int fd : {in, out, err}) {
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    ASSERT_EQ(::write(in, "hello", 5), 5);
    ::close(in);
    EXPECT_EQ(s_readAll(out), "hello");
    EXPECT_EQ(s_readAll(err), "to-stderr\n");
    ::close(out);
    ::close(err);
    EXPECT_EQ(child.endGroup(1000ms), 0);
    EXPECT_EQ(child.pid(), -1);
}

TEST(KolvaChildProcessTest, TheChildGetsOnlyTheGivenEnvironmentAndFolder)
{
    KolvaTestTempDir temp;
    KolvaChildProcess child;
    ASSERT_EQ(child.start(s_shell("echo \"$ONLY|$HOME|$(pwd)\"", {"ONLY=this"}, temp.path())), 0);
    const int out = child.releaseStdout();
    EXPECT_EQ(s_readAll(out), "this||" + std::filesystem::canonical(temp.path()).string() + "\n");
    ::close(out);
    EXPECT_EQ(child.endGroup(1000ms), 0);
}

TEST(KolvaChildProcessTest, AnOutputDescriptorTakesBothStreamsAndInputIsEmpty)
{
    KolvaTestTempDir temp;
    const std::filesystem::path log = temp / "log.txt";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    KolvaChildProcess::Launch launch = s_shell("cat; echo out; echo err >&2");
    launch.outputFd = fd;
    KolvaChildProcess child;
    ASSERT_EQ(child.start(launch), 0);
    ::close(fd);
    EXPECT_EQ(child.releaseStdout(), -1);
    ASSERT_TRUE(s_waitEnded(child));
    EXPECT_EQ(child.endGroup(1000ms), 0);
    EXPECT_EQ(s_readTextFile(log), "out\nerr\n");
}

TEST(KolvaChildProcessTest, AnEndedChildIsSeenUnreapedAndItsStatusIsKept)
{
    KolvaChildProcess child;
    ASSERT_EQ(child.start(s_shell("exit 3")), 0);
    ASSERT_TRUE(s_waitEnded(child));
    std::optional<int> exitCode;
    EXPECT_EQ(child.peekExitCode(exitCode), 0);
    EXPECT_EQ(exitCode, 3);
    // Still unreaped: the pid, and with it the group id, stays reserved.
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    EXPECT_EQ(child.endGroup(1000ms), 3);
    EXPECT_EQ(child.endGroup(1000ms), -1);
}

TEST(KolvaChildProcessTest, AGroupThatIgnoresTheTerminationIsKilledAfterTheGrace)
{
    KolvaChildProcess child;
    // The shell and its sleep both ignore SIGTERM; the ready line says the trap is set.
    ASSERT_EQ(child.start(s_shell("trap '' TERM; echo ready; sleep 30 & wait")), 0);
    const int out = child.releaseStdout();
    pollfd item{out, POLLIN, 0};
    ASSERT_EQ(::poll(&item, 1, 20000), 1);
    ::close(out);
    const pid_t group = child.pid();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.endGroup(200ms), 128 + SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    KolvaChildProcess::waitUntilGroupGone(group, 5000ms);
    EXPECT_EQ(child.pid(), -1);
}

// A child whose owner goes without ending it (an object dropped, or the whole program
// gone) is not left running: its group, a grandchild that ignores SIGTERM included, ends.
// How soon (well within a second) is measured by bench/KolvaChildProcessBench.
TEST(KolvaChildProcessTest, AChildItsOwnerDroppedEndsWithItsWholeGroup)
{
    pid_t group = -1;
    {
        KolvaChildProcess child;
        ASSERT_EQ(child.start(s_shell("(trap '' TERM; sleep 300) & echo ready; wait")), 0);
        const int out = child.releaseStdout();
        pollfd item{out, POLLIN, 0};
        ASSERT_EQ(::poll(&item, 1, 20000), 1);
        ::close(out);
        group = child.pid();
        EXPECT_EQ(::kill(-group, 0), 0);
    }
    // (A killed grandchild's zombie waits for the system's reaper: only live processes count.)
    EXPECT_TRUE(KolvaScriptedTool::waitUntil([&] { return !KolvaScriptedTool::anyProcessInGroup(group); }, 20000ms));
}

// Signals to the child's group reach only the child's processes: the status of a child
// ended by SIGTERM still arrives, and the group ends as before.
TEST(KolvaChildProcessTest, AChildEndedBySignalReportsTheSignal)
{
    KolvaChildProcess child;
    ASSERT_EQ(child.start(s_shell("echo ready; exec sleep 300")), 0);
    const int out = child.releaseStdout();
    pollfd item{out, POLLIN, 0};
    ASSERT_EQ(::poll(&item, 1, 20000), 1);
    ::close(out);
    child.terminateGroup();
    ASSERT_TRUE(s_waitEnded(child));
    std::optional<int> exitCode;
    EXPECT_EQ(child.peekExitCode(exitCode), 0);
    EXPECT_EQ(exitCode, 128 + SIGTERM);
    EXPECT_EQ(child.endGroup(1000ms), 128 + SIGTERM);
}

TEST(KolvaChildProcessTest, AProgramThatCannotStartGivesItsErrnoAndHoldsNothing)
{
    KolvaChildProcess child;
    EXPECT_EQ(child.start(KolvaChildProcess::Launch({"/nonexistent/tool"}, {}, "/")), ENOENT);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.start(KolvaChildProcess::Launch({"/bin/true"}, {}, "/nonexistent/folder")), ENOENT);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.releaseStdout(), -1);
    EXPECT_EQ(child.start(KolvaChildProcess::Launch({}, {}, "/")), EINVAL);
}

} // namespace
