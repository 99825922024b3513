// One run of the Claude Code tool as a child process: started from an argument vector
// (posix_spawn, no shell) in a process group of its own, standard input a pipe that gets
// the request text and is then closed, standard output and standard error on separate
// pipes read into memory until the child ends. Nothing streams: the caller parses the
// whole output afterwards.
//
// Two time limits:
//     elapsed  the run ends with "Claude Codeコマンドがタイムアウトしました。" once timeoutMs
//              have passed since its input was written, however busy the child is;
//     idle     only while nothing happens: the provider's activity tick (moved by the
//              input, by every growth of the output and by the agent's MCP requests) must
//              not stand still for timeoutMs. A child that has printed a complete turn
//              result and then hangs is ended and counts as a success with exit code 0.
// The stop event (either mode) and, in idle mode, the cancel event or the cancel flag end
// the run with "Claude Codeコマンドを中断しました。".
//
// Whatever way a run ends, its whole process group is ended (SIGTERM, SIGKILL after a short
// grace) and the child reaped before run returns or throws, so no helper the tool started
// outlives the run. terminateChild, from any thread, sends the group SIGTERM at once; the
// running run then finishes the ending.
//
// Threads: run on the provider's worker, one run at a time; terminateChild and
// childProcessId from any thread. m_childLock is a leaf lock.
#pragma once

#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"
#include "platform/KolvaManualResetEvent.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class KolvaChildProcess;

class KolvaAgent2ClaudeCodeRunner {
public:
    // What the run watches; every item must outlive the runner. lastActivityTick is in the
    // milliseconds of KolvaAgent2ProviderBase's steady clock.
    struct Watch {
        const KolvaManualResetEvent& stopEvent;
        const KolvaManualResetEvent& cancelEvent;
        const std::atomic<bool>& turnRunning;
        const std::atomic<bool>& cancelRequested;
        std::atomic<uint64_t>& lastActivityTick;
    };

    // Pipe reads are at most this large; the output pipe is widened to it where allowed.
    static constexpr size_t kReadBufferSize = 1048576;
    // No wait is longer than one slice, so a limit is seen in time.
    static constexpr uint64_t kSliceMs = 50;
    // How long the group has after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds kKillGrace{200};

    explicit KolvaAgent2ClaudeCodeRunner(Watch watch);
    KolvaAgent2ClaudeCodeRunner(const KolvaAgent2ClaudeCodeRunner&) = delete;
    KolvaAgent2ClaudeCodeRunner& operator=(const KolvaAgent2ClaudeCodeRunner&) = delete;

    // argv[0] is a path (no PATH search); environment is the child's whole environment;
    // workingFolder its current folder. stdinText empty or absent: the child sees the end
    // of its input at once. Throws the texts above, or the system failure of a pipe, the
    // spawn or a wait.
    ClaudeCommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::filesystem::path& workingFolder, uint32_t timeoutMs, bool idleTimeout,
                            const std::optional<std::string>& stdinText);

    // Called on the running thread, between runs: every later run calls observer with its
    // whole output so far (stdout, stderr) whenever it has grown. Empty: no observer.
    void setOutputObserver(std::function<void(const std::string&, const std::string&)> observer);

    // Any thread: SIGTERM to the running child's group; never waits. Nothing when none runs.
    void terminateChild();
    // The running child's process id (also its group id); -1 when none runs.
    pid_t childProcessId() const;

    static uint64_t s_nowMs();

private:
    // Forgets the running child, then ends its group (SIGTERM, the grace, SIGKILL) and reaps it.
    void _endChild(KolvaChildProcess& child);

    Watch m_watch;
    std::function<void(const std::string&, const std::string&)> m_outputObserver; // running thread
    mutable std::mutex m_childLock; // guards m_childPid
    pid_t m_childPid = -1;
};
