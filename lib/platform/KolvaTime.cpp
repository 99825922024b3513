// FILETIME ticks from clock_gettime and the steady-clock counter.
#include "platform/KolvaTime.h"

#include <chrono>

int64_t s_fileTimeFromTimespec(const timespec& ts)
{
    // Nanoseconds become 100-ns ticks with the remainder dropped: tv_sec 1, tv_nsec 250 gives the
    // epoch plus 10,000,002.
    return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * kFileTimeTicksPerSecond + ts.tv_nsec / 100;
}

int64_t s_fileTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return s_fileTimeFromTimespec(ts);
}

int64_t s_fileTimeFromUnixSeconds(int64_t seconds)
{
    return kFileTimeUnixEpoch + seconds * kFileTimeTicksPerSecond;
}

int64_t s_fileTimeToUnixSeconds(int64_t fileTime)
{
    const int64_t ticks = fileTime - kFileTimeUnixEpoch;
    int64_t seconds = ticks / kFileTimeTicksPerSecond;
    // Division truncates toward zero, so a negative remainder steps one second down: ticks -5 give
    // -1, not 0.
    if (ticks % kFileTimeTicksPerSecond < 0)
        --seconds;
    return seconds;
}

int64_t s_queryPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t s_queryPerformanceFrequency()
{
    // The counter is in nanoseconds, so its rate is fixed at one billion a second.
    return 1000000000LL;
}
