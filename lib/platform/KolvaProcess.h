// Running an outside program and waiting for it, the one way lib/ starts a child: posix_spawn
// from an argument vector (never a shell, never a command line built from data), standard
// input from /dev/null, every descriptor above standard error closed in the child, the
// caller's environment and folder. The wait is retried across signals and always reaps.
//
// Threads: any; the call blocks its thread until the child ends.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] (a path; no PATH search) with argv as its arguments and waits for it. On
// success returns 0 and sets exitCode to the child's exit status (128 + the signal number
// when a signal ended it); otherwise returns the errno value of the failure to start or to
// wait.
int s_spawnAndWait(const std::vector<std::string>& argv, int& exitCode);
