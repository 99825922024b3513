/*
 * Tests conversion between calendar fields and file-time ticks of 100 nanoseconds counted from
 * 1601. Invalid dates are refused rather than rolled over, and ticks convert back to fields,
 * weekday and ISO text.
 */
#include "platform/KolvaSystemTime.h"
#include "platform/KolvaTime.h"

#include <gtest/gtest.h>

TEST(KolvaSystemTimeTest, CalendarFieldsOutOfRangeAreRefusedNotRolledOver)
{
    struct Case {
        KolvaSystemTime time;
        bool valid;
    };
    // Fields are year, month, day of week, day, hour, minute, second and milliseconds. Day of week
    // is 0 in every case, so it plays no part in validation.
    const Case cases[] = {
        {{2024, 2, 0, 29, 12, 0, 0, 0}, true},   // leap day
        {{2023, 2, 0, 29, 12, 0, 0, 0}, false},  // no leap day
        {{2025, 4, 0, 31, 0, 0, 0, 0}, false},   // 31 April
        {{2025, 13, 0, 1, 0, 0, 0, 0}, false},   // month 13
        {{2025, 0, 0, 1, 0, 0, 0, 0}, false},    // month 0
        {{2025, 1, 0, 0, 0, 0, 0, 0}, false},    // day 0
        {{2025, 1, 0, 1, 24, 0, 0, 0}, false},   // hour 24
        {{2025, 1, 0, 1, 23, 60, 0, 0}, false},  // minute 60
        {{2025, 1, 0, 1, 23, 59, 60, 0}, false}, // second 60
        {{1600, 12, 0, 31, 0, 0, 0, 0}, false},  // before 1601
        {{30828, 1, 0, 1, 0, 0, 0, 0}, false},   // after 30827
        {{1601, 1, 0, 1, 0, 0, 0, 0}, true},
        {{30827, 12, 0, 31, 23, 59, 59, 999}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time.year << "-" << c.time.month << "-" << c.time.day << " "
                                        << c.time.hour << ":" << c.time.minute << ":" << c.time.second);
        // Only whether a value comes back is checked; out-of-range fields give an empty optional.
        EXPECT_EQ(s_systemTimeToFileTime(c.time).has_value(), c.valid);
    }
}

TEST(KolvaSystemTimeTest, TicksAndCalendarAgreeBothWays)
{
    // 1601-01-01 at midnight is tick zero.
    EXPECT_EQ(s_systemTimeToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(s_systemTimeToFileTime({1970, 1, 0, 1, 0, 0, 0, 0}), kFileTimeUnixEpoch);
    const int64_t ticks = *s_systemTimeToFileTime({2026, 12, 0, 12, 20, 11, 27, 345});
    // 345 ms is 3,450,000 ticks at 10,000 per millisecond, added to the ticks of the whole second.
    EXPECT_EQ(ticks, s_fileTimeFromUnixSeconds(1797106287) + 3450000);
    const KolvaSystemTime back = s_fileTimeToSystemTime(ticks);
    EXPECT_EQ(back.year, 2026);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 12);
    // Day of week counts from Sunday as 0, so Saturday is 6.
    EXPECT_EQ(back.dayOfWeek, 6); // a Saturday
    EXPECT_EQ(back.hour, 20);
    EXPECT_EQ(back.minute, 11);
    EXPECT_EQ(back.second, 27);
    EXPECT_EQ(back.milliseconds, 345);
    // The ISO text drops the milliseconds and marks UTC with Z.
    EXPECT_EQ(s_fileTimeToIsoText(ticks), "2026-12-12T20:11:27Z");
    EXPECT_EQ(s_fileTimeToIsoText(0), "1601-01-01T00:00:00Z");
}
