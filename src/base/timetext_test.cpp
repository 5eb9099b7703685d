/*
 * Pins the exact texts and parse results of durations and times with tables of literal cases, so
 * that a change of a single byte in the output shows up. Durations are formatted, parsed back and
 * compared with the start value. Times are formatted in three layouts, and the nanosecond one is
 * parsed back to check instant and offset. Calendar fields are taken apart and put together again
 * at several offsets. Inputs that must be refused stand in the same tables as the accepted ones,
 * marked by an empty optional.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

// The ends of the nanosecond count, about 292 years either way; the cases built on them reach the
// overflow limits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, FormatsLikeGo) {
  // Each text must be the canonical one, because it is compared with the output and also parsed
  // back. The kMin row has a magnitude one above kMax (808 against 807 at the end), so negating
  // the count before formatting would overflow.
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {100ms, "100ms"},
      {1001us, "1.001ms"},
      {59s, "59s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {-60s, "-1m0s"},
      {2h + 59min + 1s, "2h59m1s"},
      {3h, "3h0m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1ns, "-1ns"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
    auto back = ParseDuration(want);
    // ASSERT ends the test here on a failed parse, since the next line dereferences back. The
    // streamed error is evaluated on failure only, when there is one to read.
    ASSERT_TRUE(back.has_value()) << want << ": " << back.error().Text();
    EXPECT_EQ(*back, d) << want;
  }
}

TEST(Duration, ParsesTheTextsTheBackendWrites) {
  // A number needs a unit unless it is 0, and a point needs a digit on at least one side. Digits
  // below a nanosecond are cut: 0.1234567891s gives 123456789 ns. 3000000h is about 1.08e19 ns,
  // above the limit of about 9.22e18, and must fail instead of wrapping.
  const std::pair<std::string, std::optional<Duration>> cases[] = {
      {"0", 0ns},
      {"+5s", 5s},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1us", 1us},
      {"1\u03bcs", 1us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.1234567891s", Duration(123456789)},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, *want) << in;
  }
  // The same digits without the sign are refused in the table, so the range check has to depend on
  // the sign.
  EXPECT_EQ(*ParseDuration("-9223372036854775808ns"), Duration(kMin));
}

TEST(Duration, RoundsAndTruncatesLikeGo) {
  struct Case {
    Duration d, m, round, trunc;
  };
  // The largest duration is 2562047h plus more than 47 minutes. Rounding to hours would give
  // 2562048h, which does not fit, so Round stays at the limit while Truncate can still go down to
  // 2562047h.
  const Case cases[] = {
      {1499ms, 1s, 1s, 1s},
      {1500ms, 1s, 2s, 1s},
      {-1500ms, 1s, -2s, -1s},
      {-1499ms, 1s, -1s, -1s},
      {7s, 0s, 7s, 7s},
      {7s, -1s, 7s, 7s},
      {Duration(kMax), 1h, Duration(kMax), Duration(kMax - kMax % 3600000000000)},
      {Duration(kMin), 1h, Duration(kMin), Duration(kMin - kMin % 3600000000000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Round(c.d, c.m), c.round) << c.d.count() << " " << c.m.count();
    EXPECT_EQ(Truncate(c.d, c.m), c.trunc) << c.d.count() << " " << c.m.count();
  }
}

TEST(Time, FormatsLikeGo) {
  struct Case {
    Time t;
    std::string text, rfc, rfc_nano;
  };
  // The plain RFC 3339 text drops the fraction without rounding: 05.999999999 stays 05.
  // Nanoseconds count forward from the second even before 1970, so second -1 with 1 ns is
  // 23:59:59.000000001.
  const Case cases[] = {
      {Time(), "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1136239445, 999999999).In(-7 * 3600), "2006-01-02 15:04:05.999999999 -0700 -0700",
       "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05.999999999-07:00"},
      {Time::FromUnix(1709208000, 120000000).In(5 * 3600 + 1800), "2024-02-29 17:30:00.12 +0530 +0530",
       "2024-02-29T17:30:00+05:30", "2024-02-29T17:30:00.12+05:30"},
      {Time::FromUnix(-1, 1), "1969-12-31 23:59:59.000000001 +0000 UTC", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    EXPECT_EQ(fmt::format("{}", c.t), c.text);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.rfc_nano);
    // The nanosecond text is used for the way back because the plain one has lost the fraction.
    auto back = ParseRFC3339(c.rfc_nano);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(back->Equal(c.t)) << c.rfc_nano;
    EXPECT_EQ(back->Offset(), c.t.Offset());
  }
}

TEST(Time, ParsesRFC3339AndDateTime) {
  struct Case {
    std::string in;
    bool rfc;                           // ParseRFC3339, else ParseDateTime
    std::optional<int64_t> unix_nanos;  // nullopt = error
  };
  // 14:00 at +02:00 is the same instant as 12:00Z, so both rows expect one number. The two parsers
  // do not accept each other's layout: one wants "T" and a zone, the other a blank and no zone.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", true, 1714564800000000000},
      {"2024-05-01T14:00:00+02:00", true, 1714564800000000000},
      {"2024-05-01T12:00:00.5Z", true, 1714564800500000000},
      {"2024-05-01 12:00:00", false, 1714564800000000000},
      {"2024-05-01 12:00:00.000000001", false, 1714564800000000001},
      {"2024-02-29T00:00:00Z", true, 1709164800000000000},
      {"2023-02-29T00:00:00Z", true, std::nullopt},
      {"2024-13-01T00:00:00Z", true, std::nullopt},
      {"2024-05-01T24:00:00Z", true, std::nullopt},
      {"2024-05-01T12:00:60Z", true, std::nullopt},
      {"2024-05-01T12:00:00", true, std::nullopt},
      {"2024-05-01T12:00:00Zjunk", true, std::nullopt},
      {"2024-05-01T12:00:00+0200", true, std::nullopt},
      {"2024-05-01 12:00:00Z", true, std::nullopt},
      {"2024-5-01 12:00:00", false, std::nullopt},
      {"2024-05-01T12:00:00", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.rfc ? ParseRFC3339(c.in) : ParseDateTime(c.in);
    if (!c.unix_nanos) {
      ASSERT_FALSE(got.has_value()) << c.in;
      // The message must quote the whole input, even an empty one, which appears as two quotes in
      // a row.
      EXPECT_NE(got.error().Text().find("parsing time \"" + c.in + "\""), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->UnixNano(), *c.unix_nanos) << c.in;
  }
}

TEST(Time, CivilFieldsRoundTrip) {
  // The last case is 365 days after the zero time, which is January 1 of year 2, as year 1 has no
  // leap day.
  const Time cases[] = {Time(), Time::FromUnix(0), Time::FromUnix(951782400).In(3600),  // 2000-02-29
                        Time::FromUnix(4102444799, 5).In(-3600), Time::FromUnix(-62135596800 + 86400 * 365)};
  for (const auto& t : cases) {
    CivilTime c = Civil(t);
    Time back = FromCivil(c, t.Offset());
    EXPECT_TRUE(back.Equal(t)) << FormatTime(t);
    EXPECT_EQ(back.Offset(), t.Offset());
  }
  CivilTime leap = Civil(Time::FromUnix(951782400));
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
  EXPECT_EQ(leap.weekday, 2);  // Tuesday
  // 31 days of January plus 29 of February, counted from 1.
  EXPECT_EQ(leap.yearday, 60);
  EXPECT_EQ(Civil(Time()).weekday, 1);  // year 1 began on a Monday
  CivilTime carry{.year = 2023, .month = 13, .day = 1};
  EXPECT_EQ(FormatRFC3339(FromCivil(carry)), "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace base
