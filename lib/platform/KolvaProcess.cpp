// A bounded, cancellable run of a short outside program; see the header.
#include "platform/KolvaProcess.h"

#include "platform/KolvaChildProcess.h"
#include "platform/KolvaManualResetEvent.h"
#include "platform/KolvaWaitAny.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

extern char** environ;

namespace {

// How long an ended tool has after SIGTERM before the rest of its group is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

std::vector<std::string> s_currentEnvironment()
{
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        environment.emplace_back(*entry);
    return environment;
}

} // namespace

int s_runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                 const KolvaManualResetEvent* cancel, int& exitCode)
{
    if (argv.empty())
        return EINVAL;
    std::error_code folderError;
    const std::filesystem::path folder = std::filesystem::current_path(folderError);
    if (folderError)
        return folderError.value();
    // A cancel or a limit that came before the start comes first: nothing is started, since a
    // quick child might end before the wait below looked at either and pass for a success.
    if (cancel && cancel->isSet())
        return ECANCELED;
    if (timeLimit.count() <= 0)
        return ETIMEDOUT;
    KolvaChildProcess child;
    KolvaChildProcess::Launch launch(argv, s_currentEnvironment(), folder);
    launch.outputFd = STDERR_FILENO;
    if (const int error = child.start(launch))
        return error;

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        if (child.hasEnded()) {
            exitCode = child.endGroup(std::chrono::milliseconds(0));
            return 0;
        }
        if (cancel && cancel->isSet()) {
            child.endGroup(kStopGrace);
            return ECANCELED;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child.endGroup(kStopGrace);
            return ETIMEDOUT;
        }
        KolvaWaitAny wait;
        if (cancel)
            wait.addEvent(*cancel);
        wait.addProcess(child.processFd());
        try {
            wait.wait(left);
        } catch (const std::exception&) {
            // A failing poll cannot watch the child: end it rather than wait blind.
            child.endGroup(kStopGrace);
            return EIO;
        }
    }
}
