// Calendar dates and times of day in UTC (the SYSTEMTIME record) and their conversion to
// and from FILETIME ticks. A field out of its range is refused, never rolled into the next
// month or day: 31 April, month 13 or hour 24 are no time at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct KolvaSystemTime {
    int year = 1601;       // 1601 .. 30827
    int month = 1;         // 1 .. 12
    int dayOfWeek = 0;     // 0 Sunday .. 6; ignored by the conversion to ticks
    int day = 1;           // 1 .. days of the month
    int hour = 0;          // 0 .. 23
    int minute = 0;        // 0 .. 59
    int second = 0;        // 0 .. 59
    int milliseconds = 0;  // 0 .. 999
};

// The ticks of a UTC calendar time; nothing when a field is out of range.
std::optional<int64_t> s_systemTimeToFileTime(const KolvaSystemTime& time);
// The UTC calendar time of non-negative ticks (with day of week and milliseconds).
KolvaSystemTime s_fileTimeToSystemTime(int64_t fileTime);
// "YYYY-MM-DDThh:mm:ssZ" of the ticks, in UTC, to the second.
std::string s_fileTimeToIsoText(int64_t fileTime);
