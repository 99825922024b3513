// The child process of a managed install: spawned without a shell between, watched with a
// time limit and a cancel request, and ended as a whole process group.
#include "agent/install/KolvaManagedCliScriptRunner.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaChildProcess.h"
#include "platform/KolvaDebugOutput.h"

#include <fcntl.h>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// Ends every process of the group (npm's own children included) and reaps the script,
// then waits (briefly) until the killed rest of its group has died: a SIGKILL takes effect
// asynchronously, and a large npm process takes a moment to go.
int s_endGroup(KolvaChildProcess& child)
{
    const pid_t groupId = child.pid();
    const int exitCode = child.endGroup(KolvaManagedCliScriptRunner::kKillGrace);
    KolvaChildProcess::waitUntilGroupGone(groupId, KolvaManagedCliScriptRunner::kKillGrace);
    return exitCode;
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

    KolvaChildProcess child;
    KolvaChildProcess::Launch launch({"/bin/bash", script.string()}, environment, workingFolder);
    launch.outputFd = logFile.get();
    if (const int error = child.start(launch))
        s_throwErrnoWin32Failure(error, __FILE__, __LINE__);
    logFile.close();

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        if (child.hasEnded()) {
            // Nothing the script started may stay behind it.
            return {Ending::Exited, s_endGroup(child)};
        }
        if (cancel && cancel->isCancelled()) {
            s_debugOutput("managed install: cancelled, ending the script's process group");
            s_endGroup(child);
            return {Ending::Cancelled, -1};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            s_debugOutput("managed install: time limit reached, ending the script's process group");
            s_endGroup(child);
            return {Ending::TimedOut, -1};
        }
        // Sleeps one interval, or less when a cancel request arrives.
        if (cancel)
            cancel->waitFor(kPollInterval);
        else
            std::this_thread::sleep_for(kPollInterval);
    }
}
