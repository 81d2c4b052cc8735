// SPDX-License-Identifier: Apache-2.0
#include "platform/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vandrel::platform {
namespace {

// Converts FILETIME ticks to calendar dates, ISO text and Unix time, and calendar dates to the
// locale's display form. Ticks are first shifted to seconds since 1970; the C library then places
// them in local time, and where it declines, the UTC arithmetic here takes over, so a date comes
// out either way. The current time takes the same route from the system clock, or is turned
// straight into ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// 369 years with 89 leap days are 134774 days, times 86400.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    // Counts from 0000-03-01 instead. With years that begin in March, the leap day is the last day
    // of the year and does not shift the months before it.
    z += 719468;
    // An era is 400 years, 146097 days. The subtraction makes the division round down for negative
    // days too: -1 gives era -1, not 0.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For 1970-01-01, `doe` is 135080 and `yoe` is
    // 369, so `y` becomes 1969 and `doy` 306.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, where each run of five has 153 days. Day 306 gives month 10,
    // which is January, and day 1.
    std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 1969 becomes 1970.
    if (m <= 2)
        ++y;
}

LocalDateTime utcFromUnixSeconds(std::int64_t seconds, int millisecond) {
    LocalDateTime t;
    // Rounds down, so that `rest` is never negative: second -1 is day -1 with 86399 left, 23:59:59
    // on 1969-12-31.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t rest = seconds - days * 86400;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    t.millisecond = millisecond;
    // The remainder can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 4,
    // Thursday; day -1 gives 3, Wednesday.
    t.weekday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    return t;
}

// Local time and its offset from UTC in seconds; false where the system cannot place it.
bool toLocal(std::time_t tt, std::tm& tm, long& offset) {
#ifdef _WIN32
    if (localtime_s(&tm, &tt) != 0)
        return false;
    // `_mkgmtime` may rewrite its argument, so it gets a copy. Reading the local fields as if they
    // were UTC and taking away the true time leaves the offset: 3600 for one hour ahead.
    std::tm copy = tm;
    offset = static_cast<long>(_mkgmtime(&copy) - tt);
#else
    if (::localtime_r(&tt, &tm) == nullptr)
        return false;
    offset = tm.tm_gmtoff;
#endif
    return true;
}

LocalDateTime fromUnix(std::int64_t seconds, int millisecond) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    long offset = 0;
    if (!toLocal(tt, tm, offset))
        return utcFromUnixSeconds(seconds, millisecond);
    LocalDateTime t;
    // Widened before the addition, so that a very large `tm_year` cannot overflow an int.
    t.year = std::int64_t{tm.tm_year} + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = millisecond;
    t.weekday = tm.tm_wday;
    t.yearDay = tm.tm_yday;
    t.isDst = tm.tm_isdst > 0;
    return t;
}

void splitFileTime(std::uint64_t fileTime, std::int64_t& unixSeconds, int& millisecond) {
    // Divided while still unsigned: the largest 64-bit value comes to about 1.8 trillion seconds,
    // which fits the signed type.
    std::uint64_t seconds = fileTime / kTicksPerSecond;
    // Cut off, not rounded, so the millisecond stays at most 999.
    millisecond = static_cast<int>(fileTime % kTicksPerSecond / 10'000);
    unixSeconds = static_cast<std::int64_t>(seconds) - kSecondsFrom1601To1970;
}

} // namespace

LocalDateTime FileTimeToLocalDateTime(std::uint64_t fileTime) {
    std::int64_t seconds = 0;
    int millisecond = 0;
    splitFileTime(fileTime, seconds, millisecond);
    return fromUnix(seconds, millisecond);
}

namespace {

// Writes `value` as exactly `width` decimal digits at `at`.
char* digits(char* at, std::int64_t value, int width) {
    // Filled from the right, with leading zeros: 7 at width 2 is "07". The value must not be
    // negative, and digits beyond the width are dropped.
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// "YYYY-MM-DDTHH:MM:SS.fffffff": a scan prints eight of these per row, so no printf.
char* isoDateTime(char* at, std::int64_t year, int month, int day, int hour, int minute, int second, int ticks) {
    // The largest file times lie near the year 60000, which four digits cannot hold.
    if (year < 0 || year > 9999) {
        at += std::snprintf(at, 24, "%lld", static_cast<long long>(year));
    } else {
        at = digits(at, year, 4);
    }
    *at++ = '-';
    at = digits(at, month, 2);
    *at++ = '-';
    at = digits(at, day, 2);
    *at++ = 'T';
    at = digits(at, hour, 2);
    *at++ = ':';
    at = digits(at, minute, 2);
    *at++ = ':';
    at = digits(at, second, 2);
    *at++ = '.';
    return digits(at, ticks, 7);
}

} // namespace

std::string fileTimeToIso8601(std::uint64_t fileTime, bool local) {
    const std::int64_t seconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970;
    const int ticks = static_cast<int>(fileTime % kTicksPerSecond);
    char buffer[80];
    char* end = buffer;
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    long offset = 0;
    if (local && toLocal(tt, tm, offset)) {
        char sign = offset < 0 ? '-' : '+';
        // The sign is kept apart because `digits` needs a positive value: -12600 is written as
        // "-03:30".
        offset = offset < 0 ? -offset : offset;
        end = isoDateTime(end, std::int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, ticks);
        *end++ = sign;
        end = digits(end, offset / 3600, 2);
        *end++ = ':';
        end = digits(end, offset / 60 % 60, 2);
        return std::string(buffer, end);
    }
    // Reached when UTC was asked for and also when local time could not be had; the "Z" tells the
    // reader which it is.
    LocalDateTime t = utcFromUnixSeconds(seconds, 0);
    end = isoDateTime(end, t.year, t.month, t.day, t.hour, t.minute, t.second, ticks);
    *end++ = 'Z';
    return std::string(buffer, end);
}

UnixTime fileTimeToUnix(std::uint64_t fileTime) {
    // Only the seconds go negative: half a second before 1970 is -1 seconds and 500000000
    // nanoseconds.
    return {static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970,
            static_cast<long>(fileTime % kTicksPerSecond) * 100};
}

LocalDateTime nowLocal() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return fromUnix(ms / 1000, static_cast<int>(ms % 1000));
}

std::string formatGeneral(const LocalDateTime& time) {
    std::tm tm{};
    // Years that do not fit the C library's int are shown as they are, in ISO form.
    if (time.year < -2'000'000'000LL || time.year > 2'000'000'000LL) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(time.year),
                      time.month, time.day, time.hour, time.minute, time.second);
        return buffer;
    }
    // `tm` counts years from 1900 and months from 0. The range check above keeps the narrowed year
    // within an int.
    tm.tm_year = static_cast<int>(time.year - 1900);
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_wday = time.weekday;
    tm.tm_yday = time.yearDay;
    tm.tm_isdst = time.isDst ? 1 : 0;
    char buffer[128];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%x", &tm);
    std::string out(buffer, n);
    // Milliseconds do not count, so half a second past midnight still shows the date alone.
    if (time.hour != 0 || time.minute != 0 || time.second != 0) {
        n = std::strftime(buffer, sizeof buffer, "%X", &tm);
        out += ' ';
        out.append(buffer, n);
    }
    return out;
}

} // namespace vandrel::platform

namespace vandrel::platform {

std::uint64_t fileTimeNow() {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull; // 1970 in 100 ns since 1601
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A microsecond is ten ticks, so the last digit of the result is 0.
    return kUnixEpoch +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10;
}

} // namespace vandrel::platform
