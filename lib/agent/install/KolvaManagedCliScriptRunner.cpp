// The child process of a managed install: spawned without a shell between, watched with a
// time limit and a cancel request, and ended as a whole process group.
#include "agent/install/KolvaManagedCliScriptRunner.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaSpawnSetup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// True once the child has ended; its status is left for the reaping waitpid, so its pid
// (and with it the group id) stays reserved until the group has been signalled.
bool s_hasEnded(pid_t pid)
{
    siginfo_t info{};
    const int result =
        KolvaFile::retryAfterSignal([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    return result == -1 || info.si_pid == pid;
}

int s_reap(pid_t pid)
{
    int status = 0;
    if (KolvaFile::retryAfterSignal([&] { return ::waitpid(pid, &status, 0); }) == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Reaps the script, then waits (briefly) until the killed rest of its group has died: a
// SIGKILL takes effect asynchronously, and a large npm process takes a moment to go.
int s_reapAfterGroupKill(pid_t pid)
{
    const int exitCode = s_reap(pid);
    const auto end = std::chrono::steady_clock::now() + KolvaManagedCliScriptRunner::kKillGrace;
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exitCode;
}

// Ends every process of the group: SIGTERM, a grace for the script to go, then SIGKILL
// for whatever is left (npm's own children included), then the script is reaped.
void s_endGroup(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    const auto graceEnd = std::chrono::steady_clock::now() + KolvaManagedCliScriptRunner::kKillGrace;
    while (!s_hasEnded(pid) && std::chrono::steady_clock::now() < graceEnd)
        std::this_thread::sleep_for(kPollInterval);
    ::kill(-pid, SIGKILL);
    s_reapAfterGroupKill(pid);
}

} // namespace

KolvaManagedCliScriptRunner::Outcome KolvaManagedCliScriptRunner::run(
    const std::filesystem::path& script, const std::vector<std::string>& environment,
    const std::filesystem::path& workingFolder, const std::filesystem::path& log, std::chrono::milliseconds timeLimit,
    const KolvaManagedCliCancel* cancel)
{
    KolvaFile::Descriptor logFile(KolvaFile::retryAfterSignal([&] {
        return ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!logFile.valid())
        KOLVA_THROW_LAST_ERRNO();

    KolvaSpawnSetup setup;
    // The child's own group, default signal handling and nothing blocked, whatever the
    // program set for itself (SIGPIPE is ignored here).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                             SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, logFile.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, logFile.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&setup.actions, workingFolder.c_str());
    // Whatever descriptor the program holds without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::string bash = "/bin/bash";
    std::string scriptPath = script.string();
    std::vector<char*> argv{bash.data(), scriptPath.data(), nullptr};
    std::vector<std::string> envCopy = environment;
    std::vector<char*> envp;
    envp.reserve(envCopy.size() + 1);
    for (std::string& entry : envCopy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, bash.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawnError != 0)
        s_throwWin32Failure(s_hresultFromErrno(spawnError), __FILE__, __LINE__);
    logFile.close();

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        if (s_hasEnded(pid)) {
            // Nothing the script started may stay behind it.
            ::kill(-pid, SIGKILL);
            return {Ending::Exited, s_reapAfterGroupKill(pid)};
        }
        if (cancel && cancel->isCancelled()) {
            s_debugOutput("managed install: cancelled, ending the script's process group");
            s_endGroup(pid);
            return {Ending::Cancelled, -1};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            s_debugOutput("managed install: time limit reached, ending the script's process group");
            s_endGroup(pid);
            return {Ending::TimedOut, -1};
        }
        // Sleeps one interval, or less when a cancel request arrives.
        if (cancel)
            cancel->waitFor(kPollInterval);
        else
            std::this_thread::sleep_for(kPollInterval);
    }
}
