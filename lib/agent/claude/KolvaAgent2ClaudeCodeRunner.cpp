// One run of the Claude Code tool: spawn, input, output pipes, time limits, group ending.
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaChildProcess.h"
#include "platform/KolvaWaitAny.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

constexpr const char* kTimedOutText = "Claude Codeコマンドがタイムアウトしました。";
constexpr const char* kIdleText = "Claude Codeコマンドが一定時間進行しませんでした。";
constexpr const char* kInterruptedText = "Claude Codeコマンドを中断しました。";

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
std::optional<uint32_t> s_peekExitCode(const KolvaChildProcess& child)
{
    std::optional<int> exitCode;
    if (const int error = child.peekExitCode(exitCode))
        s_throwErrnoWin32Failure(error, __FILE__, __LINE__);
    if (!exitCode)
        return std::nullopt;
    return static_cast<uint32_t>(*exitCode);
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

void KolvaAgent2ClaudeCodeRunner::_endChild(KolvaChildProcess& child)
{
    {
        std::lock_guard<std::mutex> lock(m_childLock);
        m_childPid = -1;
    }
    child.endGroup(kKillGrace);
}

ClaudeCommandResult KolvaAgent2ClaudeCodeRunner::run(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment,
                                                     const std::filesystem::path& workingFolder, uint32_t timeoutMs,
                                                     bool idleTimeout, const std::optional<std::string>& stdinText)
{
    if (argv.empty())
        throw std::invalid_argument("Claude Codeの起動引数が空です。");

    // Its own process group, so ending the run reaches whatever the tool starts in turn.
    // Best effort: a wide output pipe moves a large answer in far fewer wake-ups.
    KolvaChildProcess child;
    KolvaChildProcess::Launch launch(argv, environment, workingFolder);
    launch.stdoutPipeSize = kReadBufferSize;
    if (const int error = child.start(launch))
        s_throwErrnoWin32Failure(error, __FILE__, __LINE__);
    KolvaFile::Descriptor parentStdin(child.releaseStdin());
    KolvaFile::Descriptor parentStdout(child.releaseStdout());
    KolvaFile::Descriptor parentStderr(child.releaseStderr());
    const pid_t pid = child.pid();
    {
        std::lock_guard<std::mutex> lock(m_childLock);
        m_childPid = pid;
    }
    const int pidfd = child.processFd();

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
                    _endChild(child);
                    s_throwRuntimeError(s_withOutput(kTimedOutText, output, errorOutput));
                } else {
                    waitMs = std::min<uint64_t>(timeoutMs - elapsed, kSliceMs);
                }
            } else {
                if (m_watch.cancelRequested.load()) {
                    _endChild(child);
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
                            _endChild(child);
                            s_throwRuntimeError(s_withOutput(kIdleText, output, errorOutput));
                        }
                        _endChild(child);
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
                _endChild(child);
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
                    _endChild(child);
                    s_throwErrnoWin32Failure(error, __FILE__, __LINE__);
                }
                if (inputWritten >= input.size()) {
                    parentStdin.close();
                    start = s_nowMs();
                    stampActivity();
                }
                continue;
            }
            if (ready == processIndex || pidfd < 0) {
                exitCode = s_peekExitCode(child);
                if (exitCode)
                    break;
            }
        }
        // The tool has ended: what it left in the pipes is the rest of its answer.
        s_drainPipe(parentStdout, output, buffer);
        s_drainPipe(parentStderr, errorOutput, buffer);
        _endChild(child);
        return {*exitCode, std::move(output), std::move(errorOutput)};
    } catch (...) {
        if (childProcessId() == pid)
            _endChild(child);
        throw;
    }
}
