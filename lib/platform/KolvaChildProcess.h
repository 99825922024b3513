// A child process the agent parts start and end as a whole: started from an argument vector
// (no shell, no PATH search), the given environment only, its own folder, in a process group
// of its own with default signal handling and nothing blocked, and no descriptor of the
// program beyond its three standard streams. The streams are either three pipes (the parent
// ends non-blocking and close-on-exec, each pipe optionally widened) or /dev/null for input
// and one descriptor for both outputs.
//
// Ending it reaches whatever the child started in turn: the group gets SIGTERM, a grace to
// go, then SIGKILL, and the child is reaped. Until then the child stays unreaped, which
// keeps its pid, and with it the group id, reserved for the signals.
//
// The child never outlives the program, however the program ends (a SIGKILL, a crash, an
// exit that skips every destructor). posix_spawn cannot arrange that: a parent-death signal
// reaches only the direct child, and only when the thread that started it ends, not the
// process. So each child has a watcher: the program forks a small process (no exec; it
// runs only async-signal-safe calls), which forks and execs the child, holds it unreaped,
// reports its exit status through a pipe, and watches a second pipe whose other end only
// the program holds. When that end closes, the program is gone (or this object dropped the
// child), and the watcher ends the child's whole group: SIGTERM, at most kOrphanGrace, then
// SIGKILL, well within a second. The watcher sits outside the child's group (signals to the
// group never reach it) and ignores SIGTERM, SIGINT and SIGHUP, so only the program's end or
// the program's own endGroup ends it. Its cost: its pages are shared copy-on-write with the
// program at the start, so pages the program rewrites while a child runs are held twice.
//
// Threads: one owner; pid and terminateGroup may be used from any thread while the owner
// keeps the child unreaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class KolvaChildProcess {
public:
    struct Launch {
        Launch(std::vector<std::string> argv, std::vector<std::string> environment,
               std::filesystem::path workingFolder)
            : argv(std::move(argv)), environment(std::move(environment)), workingFolder(std::move(workingFolder))
        {
        }

        std::vector<std::string> argv;        // argv[0] is the program's path
        std::vector<std::string> environment; // "NAME=value", the child's whole environment
        std::filesystem::path workingFolder;
        // -1: three pipes. Otherwise standard input is /dev/null and both outputs go here.
        int outputFd = -1;
        // Pipes only: best-effort sizes of the input and output pipes (0 leaves the default).
        size_t stdinPipeSize = 0;
        size_t stdoutPipeSize = 0;
    };

    // How long the group of a child whose program has gone has after SIGTERM.
    static constexpr std::chrono::milliseconds kOrphanGrace{300};

    KolvaChildProcess() = default;
    // Closes the parent ends still held and the status descriptor. A child still running
    // then loses its program: its watcher ends its group (see above), but nobody reaps the
    // watcher; owners end children with endGroup.
    ~KolvaChildProcess();
    KolvaChildProcess(const KolvaChildProcess&) = delete;
    KolvaChildProcess& operator=(const KolvaChildProcess&) = delete;

    // Starts the child. With pipes, SIGPIPE is ignored in this program from then on, so a
    // write to a child gone fails with EPIPE instead of ending the program. Returns 0, or
    // the errno value of the step that failed (a pipe, the fork, the folder, the exec); then
    // no child runs and no descriptor is held. A child still held is ended first.
    int start(const Launch& launch);

    // The child's process id, also its group id; -1 when none runs.
    pid_t pid() const { return m_pid; }
    // A descriptor for KolvaWaitAny::addProcess, readable once the child has ended; -1 when
    // none runs.
    int processFd() const { return m_status; }
    // The parent ends of the pipes; -1 when not pipes or released. release* hands the end
    // over to the caller, who closes it.
    int releaseStdin() { return _release(m_stdin); }
    int releaseStdout() { return _release(m_stdout); }
    int releaseStderr() { return _release(m_stderr); }

    // The exit status of a child that has ended (128 + the signal when a signal ended it),
    // leaving it unreaped; nothing while it runs. 0, or an errno value when the status can
    // no longer be learnt (ECHILD: the watcher died).
    int peekExitCode(std::optional<int>& exitCode) const;
    // True once the child has ended, or can no longer be waited for; also when none runs.
    bool hasEnded() const;
    // SIGTERM to the whole group; never waits. Nothing when no child runs.
    void terminateGroup() const;
    // Ends the group and reaps the child: SIGTERM (unless the child has already ended), up
    // to grace for it to end, SIGKILL to whatever of the group is left, then the reaping
    // wait. Returns the exit status (-1 when unknown). Nothing (-1) when no child runs.
    int endGroup(std::chrono::milliseconds grace);
    // After endGroup: waits at most limit until no process of the ended group is left (a
    // SIGKILL takes effect asynchronously). groupId is the pid the child had.
    static void waitUntilGroupGone(pid_t groupId, std::chrono::milliseconds limit);

private:
    static int _release(int& fd)
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }
    void _closeAll();
    // Waits for the watcher to end (it does once the lifeline is closed) and reaps it.
    void _reapWatcher();

    pid_t m_pid = -1;     // the child: the program it runs
    pid_t m_watcher = -1; // the program's own child, which holds the child
    int m_lifeline = -1;  // write end; its closing tells the watcher the program is gone
    int m_status = -1;    // read end; the watcher writes the child's exit status here
    mutable std::optional<int> m_exitCode;
    mutable bool m_statusLost = false;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
};
