// The one limit of every wait for a condition in the tests (a page, a job, a child process, a
// signal, another thread): it only ends a wait that has already failed, so it is long enough
// for a machine busy with other work. A bound the program promises is a benchmark's figure,
// never a shorter wait here.
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds kTestWaitLimit = std::chrono::minutes(1);
// The same limit for the calls that count milliseconds in an int (Qt's waits).
inline constexpr int kTestWaitLimitMs = static_cast<int>(kTestWaitLimit.count());
