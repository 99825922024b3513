// One run of the Claude Code tool: spawn, input, output pipes, time limits, group ending.
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaSpawnSetup.h"
#include "platform/KolvaWaitAny.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kTimedOutText = "Claude Codeコマンドがタイムアウトしました。";
constexpr const char* kIdleText = "Claude Codeコマンドが一定時間進行しませんでした。";
constexpr const char* kInterruptedText = "Claude Codeコマンドを中断しました。";

// A write to a pipe whose reader is gone must fail with EPIPE, not end the program.
void s_ignoreSigpipeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void s_makePipe(KolvaFile::Descriptor& readEnd, KolvaFile::Descriptor& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        KOLVA_THROW_LAST_ERRNO();
    readEnd = KolvaFile::Descriptor(fds[0]);
    writeEnd = KolvaFile::Descriptor(fds[1]);
}

void s_setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        KOLVA_THROW_LAST_ERRNO();
}

// Reads what the pipe holds now. False once the writer side is closed (the pipe is then
// closed here); a read failure other than "nothing now" raises.
bool s_drainPipe(KolvaFile::Descriptor& pipe, std::string& out, std::vector<char>& buffer)
{
    if (!pipe.valid())
        return false;
    for (;;) {
        const ssize_t n = KolvaFile::retryAfterSignal([&] { return ::read(pipe.get(), buffer.data(), buffer.size()); });
        if (n > 0) {
            out.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            pipe.close();
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        KOLVA_THROW_LAST_ERRNO();
    }
}

// The exit status of an ended child, left unreaped so its group id stays reserved; nothing
// while it runs.
std::optional<uint32_t> s_peekExitCode(pid_t pid)
{
    siginfo_t info{};
    const int result = KolvaFile::retryAfterSignal(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (result == -1)
        KOLVA_THROW_LAST_ERRNO();
    if (info.si_pid != pid)
        return std::nullopt;
    if (info.si_code == CLD_EXITED)
        return static_cast<uint32_t>(info.si_status);
    return static_cast<uint32_t>(128 + info.si_status);
}

std::string s_withOutput(const char* text, const std::string& out, const std::string& err)
{
    ClaudeCommandResult partial;
    partial.output = out;
    partial.errorOutput = err;
    return std::string(text) + "\n" + partial.combinedText();
}

} // namespace

KolvaAgent2ClaudeCodeRunner::KolvaAgent2ClaudeCodeRunner(Watch watch) : m_watch(watch) {}

uint64_t KolvaAgent2ClaudeCodeRunner::s_nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

pid_t KolvaAgent2ClaudeCodeRunner::childProcessId() const
{
    std::lock_guard<std::mutex> lock(m_childLock);
    return m_childPid;
}

void KolvaAgent2ClaudeCodeRunner::setOutputObserver(std::function<void(const std::string&, const std::string&)> observer)
{
    m_outputObserver = std::move(observer);
}

void KolvaAgent2ClaudeCodeRunner::terminateChild()
{
    std::lock_guard<std::mutex> lock(m_childLock);
    // The leader is reaped only after m_childPid is cleared, so the group id is still ours.
    if (m_childPid > 0)
        ::kill(-m_childPid, SIGTERM);
}

void KolvaAgent2ClaudeCodeRunner::_endChild(pid_t pid, int pidfd)
{
    {
        std::lock_guard<std::mutex> lock(m_childLock);
        m_childPid = -1;
    }
    if (!s_peekExitCode(pid)) {
        ::kill(-pid, SIGTERM);
        if (pidfd >= 0) {
            KolvaWaitAny wait;
            wait.addProcess(pidfd);
            try {
                wait.wait(kKillGrace);
            } catch (const std::exception&) {
            }
        } else {
            const auto end = std::chrono::steady_clock::now() + kKillGrace;
            while (!s_peekExitCode(pid) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whatever of the group is left (a helper of the tool, a child ignoring SIGTERM) goes
    // now, while the unreaped leader still reserves the group id.
    ::kill(-pid, SIGKILL);
    int status = 0;
    KolvaFile::retryAfterSignal([&] { return ::waitpid(pid, &status, 0); });
}

ClaudeCommandResult KolvaAgent2ClaudeCodeRunner::run(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment,
                                                     const std::filesystem::path& workingFolder, uint32_t timeoutMs,
                                                     bool idleTimeout, const std::optional<std::string>& stdinText)
{
    if (argv.empty())
        throw std::invalid_argument("Claude Codeの起動引数が空です。");
    s_ignoreSigpipeOnce();

    KolvaFile::Descriptor childStdin, parentStdin, parentStdout, childStdout, parentStderr, childStderr;
    s_makePipe(childStdin, parentStdin);
    s_makePipe(parentStdout, childStdout);
    s_makePipe(parentStderr, childStderr);
    s_setNonBlocking(parentStdin.get());
    s_setNonBlocking(parentStdout.get());
    s_setNonBlocking(parentStderr.get());
    // Best effort: a wide pipe moves a large answer in far fewer wake-ups.
    ::fcntl(parentStdout.get(), F_SETPIPE_SZ, static_cast<int>(kReadBufferSize));

    KolvaSpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                             SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(&defaults, signal);
    // Its own process group, so ending the run reaches whatever the tool starts in turn.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawn_file_actions_adddup2(&setup.actions, childStdin.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, childStdout.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, childStderr.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&setup.actions, workingFolder.c_str());
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<std::string> argvCopy = argv;
    std::vector<char*> argvPointers;
    for (std::string& argument : argvCopy)
        argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    std::vector<char*> envPointers;
    for (std::string& entry : envCopy)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, argvCopy[0].c_str(), &setup.actions, &setup.attributes,
                                         argvPointers.data(), envPointers.data());
    childStdin.close();
    childStdout.close();
    childStderr.close();
    if (spawnError != 0)
        s_throwWin32Failure(s_hresultFromErrno(spawnError), __FILE__, __LINE__);
    {
        std::lock_guard<std::mutex> lock(m_childLock);
        m_childPid = pid;
    }
    const int pidfd = s_openProcessFd(pid);
    KolvaFile::Descriptor pidfdOwner(pidfd);

    const bool watchActivity = idleTimeout;
    const auto stampActivity = [&] {
        if (watchActivity && m_watch.turnRunning.load())
            m_watch.lastActivityTick.store(s_nowMs());
    };

    std::string output;
    std::string errorOutput;
    std::vector<char> buffer(kReadBufferSize);
    const std::string input = stdinText ? *stdinText : std::string();
    size_t inputWritten = 0;
    if (input.empty())
        parentStdin.close();
    uint64_t start = s_nowMs();
    if (!parentStdin.valid())
        stampActivity();

    try {
        std::optional<uint32_t> exitCode;
        for (;;) {
            const size_t before = output.size() + errorOutput.size();
            s_drainPipe(parentStdout, output, buffer);
            s_drainPipe(parentStderr, errorOutput, buffer);
            if (output.size() + errorOutput.size() != before) {
                stampActivity();
                if (m_outputObserver)
                    m_outputObserver(output, errorOutput);
            }

            const uint64_t now = s_nowMs();
            uint64_t waitMs = kSliceMs;
            if (!idleTimeout) {
                const uint64_t elapsed = now >= start ? now - start : 0;
                if (parentStdin.valid()) {
                    // The limit counts from the moment the input is written and closed.
                } else if (elapsed >= timeoutMs) {
                    _endChild(pid, pidfd);
                    s_throwRuntimeError(s_withOutput(kTimedOutText, output, errorOutput));
                } else {
                    waitMs = std::min<uint64_t>(timeoutMs - elapsed, kSliceMs);
                }
            } else {
                if (m_watch.cancelRequested.load()) {
                    _endChild(pid, pidfd);
                    s_throwRuntimeError(kInterruptedText);
                }
                // The tick first, then the clock: a stamp made after the clock was read (by
                // the endpoint's thread) counts as no time passed, never as a huge span.
                const uint64_t tick = m_watch.lastActivityTick.load();
                const uint64_t clock = s_nowMs();
                if (tick != 0) {
                    const int64_t idle = tick >= clock ? 0 : static_cast<int64_t>(clock - tick);
                    if (idle >= static_cast<int64_t>(timeoutMs)) {
                        if (!s_isCompleteClaudeTurnOutput(output)) {
                            _endChild(pid, pidfd);
                            s_throwRuntimeError(s_withOutput(kIdleText, output, errorOutput));
                        }
                        _endChild(pid, pidfd);
                        s_drainPipe(parentStdout, output, buffer);
                        s_drainPipe(parentStderr, errorOutput, buffer);
                        return {0, std::move(output), std::move(errorOutput)};
                    }
                    waitMs = std::min<uint64_t>(static_cast<uint64_t>(static_cast<int64_t>(timeoutMs) - idle), kSliceMs);
                }
            }

            KolvaWaitAny wait;
            const int stopIndex = wait.addEvent(m_watch.stopEvent);
            const int cancelIndex = idleTimeout ? wait.addEvent(m_watch.cancelEvent) : -2;
            const int processIndex = pidfd >= 0 ? wait.addProcess(pidfd) : -2;
            if (parentStdout.valid())
                wait.addReadable(parentStdout.get());
            if (parentStderr.valid())
                wait.addReadable(parentStderr.get());
            const int stdinIndex = parentStdin.valid() ? wait.addWritable(parentStdin.get()) : -2;
            // Without a process descriptor the child's end is polled each slice.
            const int ready = wait.wait(std::chrono::milliseconds(waitMs));
            if (ready == stopIndex || (ready == cancelIndex && cancelIndex >= 0)) {
                _endChild(pid, pidfd);
                s_throwRuntimeError(kInterruptedText);
            }
            if (ready == stdinIndex && stdinIndex >= 0) {
                const ssize_t n = KolvaFile::retryAfterSignal([&] {
                    return ::write(parentStdin.get(), input.data() + inputWritten, input.size() - inputWritten);
                });
                if (n > 0) {
                    inputWritten += static_cast<size_t>(n);
                    stampActivity();
                } else if (n < 0 && errno == EPIPE) {
                    // The child closed its input unread: its output and exit tell the rest.
                    inputWritten = input.size();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    const int error = errno;
                    _endChild(pid, pidfd);
                    s_throwWin32Failure(s_hresultFromErrno(error), __FILE__, __LINE__);
                }
                if (inputWritten >= input.size()) {
                    parentStdin.close();
                    start = s_nowMs();
                    stampActivity();
                }
                continue;
            }
            if (ready == processIndex || pidfd < 0) {
                exitCode = s_peekExitCode(pid);
                if (exitCode)
                    break;
            }
        }
        // The tool has ended: what it left in the pipes is the rest of its answer.
        s_drainPipe(parentStdout, output, buffer);
        s_drainPipe(parentStderr, errorOutput, buffer);
        _endChild(pid, pidfd);
        return {*exitCode, std::move(output), std::move(errorOutput)};
    } catch (...) {
        if (childProcessId() == pid)
            _endChild(pid, pidfd);
        throw;
    }
}
