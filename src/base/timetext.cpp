/*
 * Turns durations and times into text and back, and splits a Time into calendar fields. The time
 * formatters get their fields from Civil; the time parsers fill a CivilTime through ParseDateClock
 * and hand it to FromCivil, with Digits and Expect moving one shared position through the text.
 * Both directions rest on a day count from 1970-01-01, converted by DaysFromCivil and
 * CivilFromDays. Malformed input comes back as an error that quotes the whole text.
 */
#include "base/timetext.h"

#include <limits>

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Digits of v / 10^prec after the point, trailing zeros dropped; nothing when the fraction is 0.
// Leaves the integer part in v.
std::string Fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, so each one goes in front, and print stays false through the
  // trailing zeros. With v = 1500 and prec = 3 the two zeros are skipped, the result is ".5" and v
  // ends as 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 400 gives -1, not
// 0. Dates before the epoch need this to get remainders that are not negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The fraction 153/5 reproduces the month lengths: April is
  // month 1, and (153 + 2) / 5 = 31 days lie before it.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between March 1 of year 0 and
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. For z = 0 the era is 4, doe 135080, yoe 369 and doy 306, which
// gives month index 10, day 1: January 1, and the last line lifts 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days passed so far, so that the last day of a 4-year or
  // 400-year cycle does not spill into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseDateClock checks the month before it asks for
// the days.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The sign stands outside the padding, so year -5 reads "-0005".
std::string Year(int64_t y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

std::string NanoFraction(int ns) {
  uint64_t v = static_cast<uint64_t>(ns);
  return Fraction(v, 9);
}

// Reads exactly n digits at s[pos...].
bool Digits(std::string_view s, size_t& pos, int n, int& out) {
  // On failure pos stays where it was, though out may already hold part of the number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD<sep>HH:MM:SS[.fffffffff]" into c; pos ends after the seconds (and fraction).
Result<CivilTime> ParseDateClock(std::string_view s, size_t& pos, char sep, std::string_view layout) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("parsing time \"{}\" as \"{}\": {}", s, layout, why)); };
  CivilTime c;
  int year = 0;
  // The chain stops at the first mismatch. Widths are fixed, so a month written as "1-" fails
  // instead of being read as one digit.
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, c.month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, c.day) || !Expect(s, pos, sep) || !Digits(s, pos, 2, c.hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, c.minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, c.second)) {
    return fail("cannot parse");
  }
  c.year = year;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read over but dropped, so the fraction is cut, not rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return fail("cannot parse fraction");
    // Scales a short fraction to nanoseconds: ".5" has n = 1 and becomes 500000000.
    for (int i = n; i < 9; ++i) frac *= 10;
    c.nanosecond = static_cast<int>(frac);
  }
  if (c.month < 1 || c.month > 12) return fail("month out of range");
  if (c.day < 1 || c.day > DaysIn(c.year, c.month)) return fail("day out of range");
  if (c.hour > 23) return fail("hour out of range");
  if (c.minute > 59) return fail("minute out of range");
  if (c.second > 59) return fail("second out of range");
  return c;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64, whose magnitude 2^63 has no positive
  // int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Fraction must run first, because it leaves the integer part in u: 1500 ns gives ".5" and
    // then 1, so "1.5" with the microsecond unit.
    std::string frac = Fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Built from the right: 3661.5 s gives "1.5s", then "1m1.5s", then "1h1m1.5s". Once a larger
    // unit appears the smaller ones stay, so one hour is "1h0m0s".
    std::string frac = Fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view in) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  // 2^63 is one more than the largest duration. It is let through while summing because it is
  // valid after a minus; the check after the loop refuses it for positive input.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    if (!((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return invalid();
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool have_digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so a long run of digits cannot overflow even the 128-bit value.
      if (whole > kLimit) return Fail(Errorf("time: invalid duration \"{}\"", in));
      have_digits = true;
      ++i;
    }
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < static_cast<unsigned __int128>(1e18)) {  // further digits cannot matter
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        have_digits = true;
        ++i;
      }
    }
    if (!have_digits) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, which is how "1h30m" falls into two terms.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration \"{}\"", in));
    else return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, in));
    // For "1.5h" whole is 1, frac 5 and scale 10: 3600 s plus 1800 s. Anything below a nanosecond
    // is cut off.
    total += whole * mult + frac * mult / scale;
    if (total > kLimit) return Fail(Errorf("time: invalid duration \"{}\"", in));
  }
  if (!neg && total == kLimit) return Fail(Errorf("time: invalid duration \"{}\"", in));
  int64_t v = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(total)) : static_cast<int64_t>(total);
  return Duration(v);
}

Duration Truncate(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  // The remainder has the sign of d, so the result moves towards zero: -1.7 s cut to seconds is -1
  // s.
  return d - d % m;
}

Duration Round(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  // Doubling as unsigned cannot overflow for the non-negative values passed here. An exact half is
  // not less than half, so halves go away from zero: -1.5 s rounds to -2 s.
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t dv = d.count(), mv = m.count();
  int64_t r = dv % mv;
  if (dv < 0) {
    r = -r;
    if (less_than_half(r, mv)) return Duration(dv + r);
    if (dv - std::numeric_limits<int64_t>::min() >= mv - r) return Duration(dv - mv + r);
    // The next multiple lies below the int64 range, so the result stays at the smallest duration.
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (less_than_half(r, mv)) return Duration(dv - r);
  if (std::numeric_limits<int64_t>::max() - dv >= mv - r) return Duration(dv + mv - r);
  return Duration(std::numeric_limits<int64_t>::max());
}

CivilTime Civil(const Time& t) {
  CivilTime c;
  // Seconds since 1970 in the time's own offset.
  int64_t local = t.SecondsSinceYear1() + t.Offset() - kUnixToYear1;
  // Floor division keeps secs in 0 to 86399 before 1970 too: local = -1 gives day -1 and second
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = t.Nanosecond();
  // The second +7 and %7 lift a negative remainder; Sunday is 0, so day 0 gives 4.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time FromCivil(const CivilTime& c, int32_t offset_seconds) {
  int64_t month0 = c.month - 1;
  // Months outside 1 to 12 carry into the year: month 14 of 2023 is February 2024, and month 0 is
  // December of the year before.
  int64_t year = c.year + FloorDiv(month0, 12);
  month0 -= FloorDiv(month0, 12) * 12;
  // Counting on from the first of the month lets a day past its end run into the next one.
  int64_t days = DaysFromCivil(year, month0 + 1, 1) + (c.day - 1);
  int64_t secs = days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  // The fields are local time, so the offset is subtracted to get the instant and then attached
  // again for display.
  return Time::FromUnix(secs - offset_seconds, c.nanosecond).In(offset_seconds);
}

std::string FormatTime(const Time& t) {
  CivilTime c = Civil(t);
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  // With no zone name at hand, the numeric offset is printed twice: 19800 gives "+0530 +0530", and
  // zero gives "+0000 UTC".
  std::string zone = off == 0 ? "UTC" : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", Year(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, NanoFraction(c.nanosecond), sign, a / 3600, a / 60 % 60, zone);
}

namespace {

std::string RFC3339(const Time& t, bool nano) {
  CivilTime c = Civil(t);
  int off = t.Offset();
  std::string zone = "Z";
  if (off != 0) {
    int a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  // Without nano the part below a second is dropped, not rounded.
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", Year(c.year), c.month, c.day, c.hour, c.minute, c.second,
                     nano ? NanoFraction(c.nanosecond) : "", zone);
}

}  // namespace

std::string FormatRFC3339(const Time& t) { return RFC3339(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return RFC3339(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  // Used only in error texts; the parsing below does not interpret it.
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  size_t pos = 0;
  auto c = ParseDateClock(s, pos, 'T', kLayout);
  if (!c) return Fail(c.error());
  auto fail = [&](std::string_view why) { return Fail(Errorf("parsing time \"{}\" as \"{}\": {}", s, kLayout, why)); };
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int hh = 0, mm = 0;
    if (!Digits(s, pos, 2, hh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mm)) return fail("cannot parse zone");
    if (hh > 23 || mm > 59) return fail("time zone offset out of range");
    // The sign covers hours and minutes alike: "-05:30" is -19800.
    offset = sign * (hh * 3600 + mm * 60);
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail(fmt::format("extra text: \"{}\"", s.substr(pos)));
  return FromCivil(*c, offset);
}

Result<Time> ParseDateTime(std::string_view s) {
  constexpr std::string_view kLayout = "2006-01-02 15:04:05";
  size_t pos = 0;
  auto c = ParseDateClock(s, pos, ' ', kLayout);
  if (!c) return Fail(c.error());
  if (pos != s.size()) {
    return Fail(Errorf("parsing time \"{}\" as \"{}\": extra text: \"{}\"", s, kLayout, s.substr(pos)));
  }
  // The text carries no zone, so the fields are taken as UTC.
  return FromCivil(*c, 0);
}

}  // namespace base
