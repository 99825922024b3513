// Local calendar fields to UTC FILETIME ticks for the importers.
#include "io/import/KolvaLocalCalendar.h"

#include "platform/KolvaTime.h"

#include <cerrno>
#include <ctime>

namespace {

bool s_isLeapYear(int year)
{
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int s_daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexes kDays by month - 1, so the month must be checked first.
    return month == 2 && s_isLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

bool s_localCalendarToFileTime(const KolvaCalendarFields& f, int64_t& out)
{
    // The day test follows the month test in the same short-circuit chain, so s_daysInMonth only
    // sees months 1–12. 31 April or 29 February 2023 fail here instead of being rolled over by
    // mktime.
    if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > s_daysInMonth(f.year, f.month) || f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 ||
        f.second < 0 || f.second > 59 || f.millisecond < 0 || f.millisecond > 999)
        return false;
    std::tm local{};
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
    // -1 lets mktime decide from the time zone whether daylight saving applies.
    local.tm_isdst = -1;
    errno = 0;
    // -1 is also the valid result for one second before the epoch, so only -1 with errno set
    // counts as failure.
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1) && errno != 0)
        return false;
    // One millisecond is 10,000 ticks of 100 ns: 250 ms adds 2,500,000.
    out = s_fileTimeFromUnixSeconds(static_cast<int64_t>(seconds)) + int64_t{f.millisecond} * 10000;
    return true;
}
