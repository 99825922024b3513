// posix_spawn into a process group of its own, with pipes or a log descriptor, and the
// ending of that group; see the header.
#include "platform/KolvaChildProcess.h"

#include "platform/KolvaSpawnSetup.h"
#include "platform/KolvaWaitAny.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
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
int s_makePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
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
    s_closeFd(m_pidfd);
}

int KolvaChildProcess::start(const Launch& launch)
{
    if (launch.argv.empty())
        return EINVAL;
    if (m_pid > 0)
        endGroup(std::chrono::milliseconds(0));
    _closeAll();

    const bool pipes = launch.outputFd < 0;
    // The child's ends, closed here once the child holds its copies.
    int childStdin = -1, childStdout = -1, childStderr = -1;
    const auto closeChildEnds = [&] {
        s_closeFd(childStdin);
        s_closeFd(childStdout);
        s_closeFd(childStderr);
    };
    if (pipes) {
        s_ignoreSigpipeOnce();
        int error = s_makePipe(childStdin, m_stdin);
        if (error == 0)
            error = s_makePipe(m_stdout, childStdout);
        if (error == 0)
            error = s_makePipe(m_stderr, childStderr);
        // The parent's ends never block: their readers and writers wait in poll.
        for (const int fd : {m_stdin, m_stdout, m_stderr}) {
            if (error == 0)
                error = s_setNonBlocking(fd);
        }
        if (error != 0) {
            closeChildEnds();
            _closeAll();
            return error;
        }
        s_widenPipe(m_stdin, launch.stdinPipeSize);
        s_widenPipe(m_stdout, launch.stdoutPipeSize);
    }

    KolvaSpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                             SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(&defaults, signal);
    // Its own process group, default signal handling and nothing blocked, whatever the
    // program set for itself (it ignores SIGPIPE).
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&setup.actions, childStdin, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, childStdout, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, childStderr, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, launch.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, launch.outputFd, STDERR_FILENO);
    }
    posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingFolder.c_str());
    // Whatever descriptor the program holds without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<std::string> argv = launch.argv;
    std::vector<std::string> environment = launch.environment;
    std::vector<char*> argvPointers = s_pointersOf(argv);
    std::vector<char*> envPointers = s_pointersOf(environment);
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, argvPointers.data(), envPointers.data());
    closeChildEnds();
    if (spawnError != 0) {
        _closeAll();
        return spawnError;
    }
    m_pid = pid;
    m_pidfd = s_openProcessFd(pid);
    return 0;
}

int KolvaChildProcess::peekExitCode(std::optional<int>& exitCode) const
{
    exitCode.reset();
    if (m_pid <= 0)
        return ECHILD;
    siginfo_t info{};
    const int result = s_retryAfterSignal(
        [&] { return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (result == -1)
        return errno;
    if (info.si_pid != m_pid)
        return 0;
    exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return 0;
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
        if (m_pidfd >= 0) {
            KolvaWaitAny wait;
            wait.addProcess(m_pidfd);
            try {
                wait.wait(grace);
            } catch (const std::exception&) {
            }
        } else {
            const auto end = std::chrono::steady_clock::now() + grace;
            while (!hasEnded() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whatever of the group is left (a helper the child started, a child ignoring SIGTERM)
    // goes now, while the unreaped leader still reserves the group id.
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    const pid_t reaped = s_retryAfterSignal([&] { return ::waitpid(m_pid, &status, 0); });
    m_pid = -1;
    s_closeFd(m_pidfd);
    if (reaped == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void KolvaChildProcess::waitUntilGroupGone(pid_t groupId, std::chrono::milliseconds limit)
{
    if (groupId <= 0)
        return;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::kill(-groupId, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
