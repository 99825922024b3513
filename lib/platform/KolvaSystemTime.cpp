// UTC calendar conversions through std::chrono's civil calendar (no timegm, which would
// normalise an out-of-range field into another date).
#include "platform/KolvaSystemTime.h"

#include "platform/KolvaTime.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerDay = kFileTimeTicksPerSecond * 86400;

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = kFileTimeUnixEpoch / kTicksPerDay;

} // namespace

std::optional<int64_t> s_systemTimeToFileTime(const KolvaSystemTime& time)
{
    // The day's upper bound depends on the month and is left to date.ok() below.
    if (time.year < 1601 || time.year > 30827 || time.month < 1 || time.month > 12 || time.day < 1)
        return std::nullopt;
    if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
        time.second > 59 || time.milliseconds < 0 || time.milliseconds > 999)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{time.year},
                                           std::chrono::month{static_cast<unsigned>(time.month)},
                                           std::chrono::day{static_cast<unsigned>(time.day)}};
    // ok() refuses dates such as 31 April or 29 February of a year that is not a leap year.
    if (!date.ok())
        return std::nullopt;
    // sys_days counts from 1970-01-01; adding the 134774 days between the epochs rebases to 1601,
    // so 1601-01-01 gives 0.
    const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count() + kUnixEpochDays;
    const int64_t seconds = ((days * 24 + time.hour) * 60 + time.minute) * 60 + time.second;
    return seconds * kFileTimeTicksPerSecond + time.milliseconds * kTicksPerMillisecond;
}

KolvaSystemTime s_fileTimeToSystemTime(int64_t fileTime)
{
    // Splits non-negative ticks into whole days since 1601 and ticks into that day:
    // kFileTimeUnixEpoch gives 134774 days and rest 0, which is 1970-01-01 00:00:00.
    const int64_t days = fileTime / kTicksPerDay;
    const int64_t rest = fileTime % kTicksPerDay;
    const std::chrono::sys_days civil{std::chrono::days{days - kUnixEpochDays}};
    const std::chrono::year_month_day date{civil};
    KolvaSystemTime time;
    time.year = static_cast<int>(date.year());
    time.month = static_cast<int>(static_cast<unsigned>(date.month()));
    time.day = static_cast<int>(static_cast<unsigned>(date.day()));
    // c_encoding numbers Sunday 0 through Saturday 6; 1970-01-01 gives 4, a Thursday.
    time.dayOfWeek = static_cast<int>(std::chrono::weekday{civil}.c_encoding());
    const int64_t seconds = rest / kFileTimeTicksPerSecond;
    time.hour = static_cast<int>(seconds / 3600);
    time.minute = static_cast<int>(seconds / 60 % 60);
    time.second = static_cast<int>(seconds % 60);
    // Sub-second ticks become milliseconds: a rest of 12,345,678 ticks is second 1 and 234 ms.
    time.milliseconds = static_cast<int>(rest % kFileTimeTicksPerSecond / kTicksPerMillisecond);
    return time;
}

std::string s_fileTimeToIsoText(int64_t fileTime)
{
    const KolvaSystemTime t = s_fileTimeToSystemTime(fileTime);
    // The text is 20 characters, or 21 for a five-digit year, so 40 leaves room.
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}
