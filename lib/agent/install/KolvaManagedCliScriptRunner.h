// Runs one fixed bash script of the managed install as a child process: /bin/bash by its
// absolute path via posix_spawn, from an argument vector, with the given environment only
// (nothing inherited), standard input /dev/null, standard output and error into the log,
// no other descriptor, in a process group of its own. The run is bounded: when its time
// limit passes or it is cancelled, the whole group is ended (SIGTERM, then SIGKILL after
// a short grace) and reaped, so no tool process outlives the run.
// Threads: run blocks the calling thread; cancellation may come from any thread.
#pragma once

#include "agent/install/KolvaManagedCliInstall.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class KolvaManagedCliScriptRunner {
public:
    enum class Ending { Exited, TimedOut, Cancelled };
    struct Outcome {
        Ending ending = Ending::Exited;
        // The script's exit code; 128 + the signal when a signal ended it; -1 when stopped.
        int exitCode = -1;
    };

    // environment: "NAME=value" entries, the child's whole environment. The log is created
    // or truncated (never through a symlink). Failing to create the log or to start the
    // process throws as a system failure of this file.
    static Outcome run(const std::filesystem::path& script, const std::vector<std::string>& environment,
                       const std::filesystem::path& workingFolder, const std::filesystem::path& log,
                       std::chrono::milliseconds timeLimit, const KolvaManagedCliCancel* cancel);

    // How long the group has after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds kKillGrace{2000};
};
