#include "platform/KolvaTime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(KolvaTime, FileTimeTicksAreCountedFrom1601)
{
    EXPECT_EQ(s_fileTimeFromUnixSeconds(0), 116444736000000000LL);
    // 2024-01-01T00:00:00Z
    EXPECT_EQ(s_fileTimeFromUnixSeconds(1704067200), 133485408000000000LL);
    EXPECT_EQ(s_fileTimeToUnixSeconds(133485408000000000LL), 1704067200);
    // Rounds toward minus infinity before 1970.
    EXPECT_EQ(s_fileTimeToUnixSeconds(kFileTimeUnixEpoch - 1), -1);
    EXPECT_EQ(s_fileTimeFromTimespec(timespec{1, 999}), kFileTimeUnixEpoch + 10000000 + 9);

    // Bounded by the same clock read just before and after: time() reads a coarser clock
    // that may still show the last second when the precise one has passed it.
    auto realtime = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return s_fileTimeFromTimespec(ts);
    };
    const int64_t before = realtime();
    const int64_t now = s_fileTimeNow();
    const int64_t after = realtime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(KolvaTime, PerformanceCounterNeverGoesBack)
{
    int64_t last = s_queryPerformanceCounter();
    for (int i = 0; i < 1000; ++i) {
        const int64_t next = s_queryPerformanceCounter();
        ASSERT_GE(next, last);
        last = next;
    }
    EXPECT_EQ(s_queryPerformanceFrequency(), 1000000000LL);
}

} // namespace
