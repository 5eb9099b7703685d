// Texts of durations and times in the forms the backend and our stored settings write and read
// ("1m30s", "1.5s", "2024-05-01 12:00:00 +0000 UTC", RFC 3339), so logs, settings and backend
// payloads match byte for byte. Every value keeps nanosecond precision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"
#include "base/time.h"

namespace base {

// "0s", "1ns", "1.5µs", "100ms", "59s", "1.5s", "1m0s", "2h59m1s", "-1m0s". Hours are never
// folded into days.
std::string FormatDuration(Duration d);
// The inverse of FormatDuration and more: "300ms", "-1.5h", "2h45m", "1us"/"1µs"; a bare "0".
Result<Duration> ParseDuration(std::string_view s);

// d rounded to the nearest multiple of m, halves away from zero; saturates instead of
// overflowing. m <= 0 returns d unchanged.
Duration Round(Duration d, Duration m);
// d rounded toward zero to a multiple of m. m <= 0 returns d unchanged.
Duration Truncate(Duration d, Duration m);

// A time broken into calendar fields in the time's own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday; January 1 of year 1 was a Monday
  int yearday = 1;  // 1..366
};
CivilTime Civil(const Time& t);
// The instant whose fields in the given offset (seconds east of UTC) are c; fields out of
// range carry over (month 13 is January of the next year). weekday and yearday are ignored.
Time FromCivil(const CivilTime& c, int32_t offset_seconds = 0);

// "2006-01-02 15:04:05.999999999 -0700 MST": fraction without trailing zeros (none when whole),
// zone named "UTC" at offset zero and written as its offset otherwise. The zero time is
// "0001-01-01 00:00:00 +0000 UTC".
std::string FormatTime(const Time& t);
// "2006-01-02T15:04:05Z07:00" ("Z" at offset zero) and the same with the nanosecond fraction
// (trailing zeros dropped).
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// Accepts both forms (a fraction is optional); the offset is kept.
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05" (an optional fraction after the seconds), read as UTC.
Result<Time> ParseDateTime(std::string_view s);

}  // namespace base

// {} prints FormatTime.
template <>
struct fmt::formatter<base::Time> : fmt::formatter<fmt::string_view> {
  auto format(const base::Time& t, fmt::format_context& ctx) const {
    return base::FormatText(*this, base::FormatTime(t), ctx);
  }
};
