// Calendar fields read from imported files (front-matter dates, stamps in file names) taken
// as local time of the current time zone and turned into FILETIME ticks in UTC. Fields are
// checked, never normalised: month 13, 31 April, hour 24 or a year outside 1601–30827 give
// no time, as the Windows conversion refuses them.
#pragma once

#include <cstdint>

struct KolvaCalendarFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// False (and out untouched) for a field out of range or a time the system cannot convert.
bool s_localCalendarToFileTime(const KolvaCalendarFields& fields, int64_t& out);
