// Running an outside program and waiting for it, for the short tools lib/ runs on its own
// (the archiver of the Markdown sync's backups). The child is a KolvaChildProcess: started
// from an argument vector (never a shell, never a command line built from data), standard
// input from /dev/null, both outputs to the program's standard error, every other descriptor
// closed, the caller's environment and folder, in a process group of its own that never
// outlives the program. The wait is bounded by a time limit and a cancel event; when either
// comes first the whole group is ended and reaped.
//
// Threads: any; the call blocks its thread until the child ends or is ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class KolvaManualResetEvent;

// Runs argv[0] (a path; no PATH search) with argv as its arguments and waits for it, at most
// timeLimit, and only while cancel (when given) is not set. On success returns 0 and sets
// exitCode to the child's exit status (128 + the signal number when a signal ended it).
// Otherwise returns ETIMEDOUT, ECANCELED, or the errno value of the failure to start.
int s_runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                 const KolvaManualResetEvent* cancel, int& exitCode);
