// A child started through a watcher process, in a process group of its own, with pipes or a
// log descriptor, and the ending of that group; see the header.
#include "platform/KolvaChildProcess.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A write to a pipe whose reader is gone must fail with EPIPE, not end the program.
void s_ignoreSigpipeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void s_closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A pipe of two close-on-exec ends; 0 or errno.
int s_makePipe(int& readEnd, int& writeEnd, int extraFlags = 0)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | extraFlags) != 0)
        return errno;
    readEnd = fds[0];
    writeEnd = fds[1];
    return 0;
}

int s_setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return errno;
    return 0;
}

// Best effort: the system may cap the size, and a default pipe still works.
void s_widenPipe(int fd, size_t size)
{
    if (size > 0)
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
}

std::vector<char*> s_pointersOf(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

template <typename Call>
auto s_retryAfterSignal(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// ---- After the fork -------------------------------------------------------------------
// The watcher and the child are forks of a program with threads: until the exec only
// async-signal-safe calls (plain system calls) are allowed, so everything they use is
// made before the fork and nothing below allocates or takes a lock.

// What the watcher reports to the program on the report pipe, one record per write (a
// write of at most PIPE_BUF bytes is never split or interleaved).
struct ReportRecord {
    enum Kind : int { ChildPid = 1, StartErrno = 2 };
    int kind;
    int value;
};

struct ForkPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* folder;
    int childStdin;
    int childStdout;
    int childStderr;
    int lifeline;    // read end; hangs up when the program is gone
    int report;      // write end: the child's pid, or the errno of a failed start
    int status;      // write end: the child's exit status, once
};

void s_reportFromFork(int fd, int kind, int value)
{
    const ReportRecord record{kind, value};
    while (::write(fd, &record, sizeof record) == -1 && errno == EINTR) {
    }
}

// Closes every descriptor but the kept ones (at most a handful).
void s_closeAllBut(int* keep, int count)
{
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int swap = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = swap;
        }
    }
    unsigned int from = 0;
    const auto closeRange = [](unsigned int low, unsigned int high) {
        if (low > high)
            return;
        if (::syscall(SYS_close_range, low, high, 0) == 0)
            return;
        for (unsigned int fd = low; fd <= high && fd < 65536; ++fd)
            ::close(static_cast<int>(fd));
    };
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned int>(keep[i]) < from)
            continue;
        if (static_cast<unsigned int>(keep[i]) > from)
            closeRange(from, static_cast<unsigned int>(keep[i]) - 1);
        from = static_cast<unsigned int>(keep[i]) + 1;
    }
    closeRange(from, ~0U);
}

// Every signal back to its default; with `ignoreStops` the ones that would end the watcher
// (a terminal's, a plain kill) are ignored instead.
void s_resetSignals(bool ignoreStops)
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        const bool ignore =
            ignoreStops && (signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT ||
                            signal == SIGPIPE);
        action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void s_execChild(const ForkPlan& plan)
{
    ::setpgid(0, 0);
    s_resetSignals(false);
    // Copies above the standard numbers first, so no dup2 below overwrites a source.
    int copies[3] = {::fcntl(plan.childStdin, F_DUPFD_CLOEXEC, 3), ::fcntl(plan.childStdout, F_DUPFD_CLOEXEC, 3),
                     ::fcntl(plan.childStderr, F_DUPFD_CLOEXEC, 3)};
    for (int i = 0; i < 3; ++i) {
        if (copies[i] < 0 || ::dup2(copies[i], i) != i) {
            s_reportFromFork(plan.report, ReportRecord::StartErrno, errno);
            ::_exit(127);
        }
    }
    if (::chdir(plan.folder) != 0) {
        s_reportFromFork(plan.report, ReportRecord::StartErrno, errno);
        ::_exit(127);
    }
    int keep[4] = {0, 1, 2, plan.report};
    s_closeAllBut(keep, 4);
    ::execve(plan.path, plan.argv, plan.envp);
    s_reportFromFork(plan.report, ReportRecord::StartErrno, errno);
    ::_exit(127);
}

long s_nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reports the child's exit status once it has one, leaving the child unreaped (its pid
// keeps the group id reserved). True once reported.
bool s_reportEnd(pid_t child, int& statusFd, bool block)
{
    siginfo_t info = {};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(child), &info, options);
    } while (result == -1 && errno == EINTR);
    if (result == -1)
        return true; // nothing to wait for any more: the program learns of it from the closed pipe
    if (info.si_pid != child)
        return false;
    const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    while (::write(statusFd, &status, sizeof status) == -1 && errno == EINTR) {
    }
    ::close(statusFd);
    statusFd = -1;
    return true;
}

[[noreturn]] void s_runWatcher(ForkPlan plan)
{
    s_resetSignals(true);
    int keep[6] = {plan.childStdin, plan.childStdout, plan.childStderr, plan.lifeline, plan.report, plan.status};
    s_closeAllBut(keep, 6);

    const pid_t child = ::_Fork();
    if (child == -1) {
        s_reportFromFork(plan.report, ReportRecord::StartErrno, errno);
        ::_exit(127);
    }
    if (child == 0)
        s_execChild(plan);
    // Both sides set the group, so it is in place whichever runs first.
    ::setpgid(child, child);
    s_reportFromFork(plan.report, ReportRecord::ChildPid, child);
    ::close(plan.report);
    ::close(plan.childStdin);
    if (plan.childStdout != plan.childStdin)
        ::close(plan.childStdout);
    if (plan.childStderr != plan.childStdout && plan.childStderr != plan.childStdin)
        ::close(plan.childStderr);

    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int statusFd = plan.status;
    bool ended = false;
    for (;;) {
        pollfd items[2] = {{plan.lifeline, POLLIN, 0}, {childFd, POLLIN, 0}};
        const bool watchChild = !ended && childFd >= 0;
        // Without a process descriptor the child's end is polled.
        const int timeout = !ended && childFd < 0 ? 50 : -1;
        const int ready = ::poll(items, watchChild ? 2 : 1, timeout);
        if (ready == -1 && errno != EINTR)
            break; // cannot watch any more: end the group rather than leave it unwatched
        if (!ended)
            ended = s_reportEnd(child, statusFd, false);
        if (ready > 0 && items[0].revents != 0)
            break;
    }

    // The program is gone, or done with the child: its whole group ends now.
    ::kill(-child, SIGTERM);
    const long deadline = s_nowMs() + KolvaChildProcess::kOrphanGrace.count();
    while (!ended && s_nowMs() < deadline) {
        pollfd item{childFd, POLLIN, 0};
        if (childFd >= 0)
            ::poll(&item, 1, static_cast<int>(deadline - s_nowMs()));
        else
            ::poll(nullptr, 0, 10);
        ended = s_reportEnd(child, statusFd, false);
    }
    ::kill(-child, SIGKILL);
    if (!ended)
        s_reportEnd(child, statusFd, true);
    ::waitpid(child, nullptr, 0);
    ::_exit(0);
}

} // namespace

KolvaChildProcess::~KolvaChildProcess()
{
    _closeAll();
}

void KolvaChildProcess::_closeAll()
{
    s_closeFd(m_stdin);
    s_closeFd(m_stdout);
    s_closeFd(m_stderr);
    s_closeFd(m_status);
    s_closeFd(m_lifeline);
}

void KolvaChildProcess::_reapWatcher()
{
    s_closeFd(m_lifeline);
    if (m_watcher > 0)
        s_retryAfterSignal([&] { return ::waitpid(m_watcher, nullptr, 0); });
    m_watcher = -1;
}

int KolvaChildProcess::start(const Launch& launch)
{
    if (launch.argv.empty())
        return EINVAL;
    if (m_pid > 0)
        endGroup(std::chrono::milliseconds(0));
    _closeAll();
    m_exitCode.reset();
    m_statusLost = false;

    const bool pipes = launch.outputFd < 0;
    // The child's ends, closed here once the watcher holds its copies. In log mode the
    // output descriptor stays the caller's.
    int childStdin = -1, childStdout = -1, childStderr = -1;
    int lifelineRead = -1, reportRead = -1, reportWrite = -1, statusWrite = -1;
    const auto closeOurs = [&] {
        s_closeFd(childStdin);
        if (pipes) {
            s_closeFd(childStdout);
            s_closeFd(childStderr);
        }
        s_closeFd(lifelineRead);
        s_closeFd(reportRead);
        s_closeFd(reportWrite);
        s_closeFd(statusWrite);
    };
    int error = 0;
    if (pipes) {
        s_ignoreSigpipeOnce();
        error = s_makePipe(childStdin, m_stdin);
        if (error == 0)
            error = s_makePipe(m_stdout, childStdout);
        if (error == 0)
            error = s_makePipe(m_stderr, childStderr);
        // The parent's ends never block: their readers and writers wait in poll.
        for (const int fd : {m_stdin, m_stdout, m_stderr}) {
            if (error == 0)
                error = s_setNonBlocking(fd);
        }
        if (error == 0) {
            s_widenPipe(m_stdin, launch.stdinPipeSize);
            s_widenPipe(m_stdout, launch.stdoutPipeSize);
        }
    } else {
        childStdin = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (childStdin < 0)
            error = errno;
        childStdout = launch.outputFd;
        childStderr = launch.outputFd;
    }
    if (error == 0)
        error = s_makePipe(lifelineRead, m_lifeline);
    if (error == 0)
        error = s_makePipe(reportRead, reportWrite);
    if (error == 0)
        error = s_makePipe(m_status, statusWrite, O_NONBLOCK);
    if (error != 0) {
        closeOurs();
        _closeAll();
        return error;
    }

    std::vector<std::string> argv = launch.argv;
    std::vector<std::string> environment = launch.environment;
    std::vector<char*> argvPointers = s_pointersOf(argv);
    std::vector<char*> envPointers = s_pointersOf(environment);
    const std::string folder = launch.workingFolder.string();
    const ForkPlan plan{argv[0].c_str(), argvPointers.data(), envPointers.data(), folder.c_str(), childStdin,
                        childStdout,      childStderr,         lifelineRead,       reportWrite,    statusWrite};

    const pid_t watcher = ::_Fork();
    if (watcher == -1) {
        error = errno;
        closeOurs();
        _closeAll();
        return error;
    }
    if (watcher == 0)
        s_runWatcher(plan);

    s_closeFd(reportWrite);
    // The report ends when the child has been exec'd (its copy closes then) or has failed.
    pid_t child = -1;
    int startError = 0;
    for (;;) {
        ReportRecord record{};
        const ssize_t n = s_retryAfterSignal([&] { return ::read(reportRead, &record, sizeof record); });
        if (n != static_cast<ssize_t>(sizeof record))
            break;
        if (record.kind == ReportRecord::ChildPid)
            child = record.value;
        else if (record.kind == ReportRecord::StartErrno)
            startError = record.value;
    }
    closeOurs();
    if (child <= 0 || startError != 0) {
        m_watcher = watcher;
        _reapWatcher();
        _closeAll();
        return startError != 0 ? startError : ECHILD;
    }
    m_pid = child;
    m_watcher = watcher;
    return 0;
}

int KolvaChildProcess::peekExitCode(std::optional<int>& exitCode) const
{
    exitCode.reset();
    if (m_pid <= 0)
        return ECHILD;
    if (m_exitCode) {
        exitCode = m_exitCode;
        return 0;
    }
    if (m_statusLost)
        return ECHILD;
    int value = 0;
    const ssize_t n = s_retryAfterSignal([&] { return ::read(m_status, &value, sizeof value); });
    if (n == static_cast<ssize_t>(sizeof value)) {
        m_exitCode = value;
        exitCode = value;
        return 0;
    }
    if (n >= 0) {
        // The watcher went without a word: nothing can tell the child's end any more.
        m_statusLost = true;
        return ECHILD;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return errno;
}

bool KolvaChildProcess::hasEnded() const
{
    std::optional<int> exitCode;
    return peekExitCode(exitCode) != 0 || exitCode.has_value();
}

void KolvaChildProcess::terminateGroup() const
{
    if (m_pid > 0)
        ::kill(-m_pid, SIGTERM);
}

int KolvaChildProcess::endGroup(std::chrono::milliseconds grace)
{
    if (m_pid <= 0)
        return -1;
    if (!hasEnded()) {
        ::kill(-m_pid, SIGTERM);
        // The whole grace: what is left is rounded up to poll's milliseconds, and a poll that
        // timed out early by a fraction of one waits again.
        const auto end = std::chrono::steady_clock::now() + grace;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
            pollfd item{m_status, POLLIN, 0};
            const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break;
        }
    }
    // Whatever of the group is left (a helper the child started, a child ignoring SIGTERM)
    // goes now, while the unreaped leader still reserves the group id. Then the watcher
    // reaps the child and ends.
    ::kill(-m_pid, SIGKILL);
    _reapWatcher();
    std::optional<int> exitCode;
    peekExitCode(exitCode);
    m_pid = -1;
    m_exitCode.reset();
    m_statusLost = false;
    _closeAll();
    return exitCode.value_or(-1);
}

void KolvaChildProcess::waitUntilGroupGone(pid_t groupId, std::chrono::milliseconds limit)
{
    if (groupId <= 0)
        return;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::kill(-groupId, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
