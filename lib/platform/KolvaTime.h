// Wall-clock times as FILETIME ticks and the monotonic performance counter.
// FILETIME ticks are 100-ns intervals since 1601-01-01 UTC in a signed 64-bit integer,
// the form every database and record of the program stores (0 means not set).
#pragma once

#include <cstdint>
#include <ctime>

// FILETIME ticks of 1970-01-01 00:00:00 UTC.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;

// The current system time (CLOCK_REALTIME) as FILETIME ticks.
int64_t s_fileTimeNow();
// Seconds since 1970 (time_t) <-> FILETIME ticks. The reverse rounds toward minus infinity.
int64_t s_fileTimeFromUnixSeconds(int64_t seconds);
int64_t s_fileTimeToUnixSeconds(int64_t fileTime);
// A timespec (seconds and nanoseconds since 1970) as FILETIME ticks.
int64_t s_fileTimeFromTimespec(const timespec& ts);

// The performance counter: steady-clock nanoseconds, never going back. Differences of
// two readings are turned into milliseconds by s_elapsedMilliseconds.
int64_t s_queryPerformanceCounter();
// Counter ticks per second (1e9).
int64_t s_queryPerformanceFrequency();
