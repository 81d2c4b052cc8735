// SPDX-License-Identifier: Apache-2.0
// Calendar date-times as the program shows them: local time by the OS's time-zone rules for
// that date, kept to the millisecond, formatted like the general date-time format (the locale's
// short date, then its long time unless the time is exactly midnight).
#pragma once

#include <cstdint>
#include <string>

namespace vandrel::platform {

struct LocalDateTime {
    std::int64_t year = 1601;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
    int weekday = 0; // 0 = Sunday
    int yearDay = 0;
    bool isDst = false;
};

// NTFS file time (100 ns ticks since 1601-01-01 UTC) to local time. Every 64-bit value gives a
// defined result: values the OS cannot place in local time are shown in UTC.
LocalDateTime FileTimeToLocalDateTime(std::uint64_t fileTime);

// ISO 8601 to the file time's full precision (seven decimals): in UTC with "Z", or with `local`
// in local time with its offset ("+01:00"); UTC where the OS cannot place it in local time.
std::string fileTimeToIso8601(std::uint64_t fileTime, bool local = false);

LocalDateTime nowLocal();
// Now, as a FILETIME (100 ns since 1601, UTC).
std::uint64_t fileTimeNow();

// The same instant as seconds and nanoseconds since 1970 (negative before it).
struct UnixTime {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};
UnixTime fileTimeToUnix(std::uint64_t fileTime);

// The general date-time format: "%x", then " %X" unless hours, minutes and seconds are all 0.
std::string formatGeneral(const LocalDateTime& time);

} // namespace vandrel::platform
