/*
 * Converts between base::Time and the database's text by way of day numbers, without the C
 * library's time functions or the local time zone. Formatting splits the seconds since year 1 into
 * days and a remainder, then turns the days into a date. Parsing checks the text position by
 * position, rebuilds the same count of seconds and takes the offset away.
 */
#include "store/datetime.h"

#include <cstdint>

#include <fmt/format.h>

namespace store {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kYear1ToEpochDays = base::kUnixToYear1 / kSecondsPerDay;

// Proleptic Gregorian calendar conversions around 1970-01-01 (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps the month formula regular.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year within the 400-year era, 0 to
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds down where C++ rounds towards zero: -1 second falls on day -1 with 86399 seconds left,
// not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// On failure out may hold a partial number, so callers use it only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool Expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::string FormatDatetime(const base::Time& t) {
  const int64_t sec = t.SecondsSinceYear1();
  const int64_t days = FloorDiv(sec, kSecondsPerDay);
  const int64_t rem = sec - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days - kYear1ToEpochDays);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // "005".
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += "+00:00";
  return out;
}

base::Result<base::Time> ParseDatetime(std::string_view s) {
  auto bad = [&] { return base::Fail(base::Errorf("parsing time \"{}\": not a datetime", s)); };
  int64_t year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || !Expect(s, 4, '-') || !Digits(s, 5, 2, month) || !Expect(s, 7, '-') ||
      !Digits(s, 8, 2, day) || !(Expect(s, 10, ' ') || Expect(s, 10, 'T')) || !Digits(s, 11, 2, hour) ||
      !Expect(s, 13, ':') || !Digits(s, 14, 2, minute) || !Expect(s, 16, ':') || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (Expect(s, pos, '.')) {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not added, so a long fraction cannot overflow before
      // it is rejected below.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0 || n > 9) return bad();
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos == s.size() || (Expect(s, pos, 'Z') && pos + 1 == s.size())) {
    offset = 0;
  } else if (Expect(s, pos, '+') || Expect(s, pos, '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Expect(s, pos + 3, ':') || !Digits(s, pos + 4, 2, om) || pos + 6 != s.size()) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is stored as 10:00.
  const int64_t sec = (days + kYear1ToEpochDays) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return base::Time::FromYear1(sec, static_cast<int32_t>(nanos));
}

}  // namespace store
