/*
 * Checks the text form of datetimes in both directions: formatting is compared with exact strings,
 * parsing with instants. The table-driven tests add the case to the failure message, so one run
 * shows which entries broke. The last test joins both directions, comparing texts as plain strings
 * and then parsing them back.
 */
#include "store/datetime.h"

#include <gtest/gtest.h>

namespace store {
namespace {
using namespace std::chrono_literals;

TEST(Datetime, FormatsInUTCWithShortestFraction) {
  struct Case {
    const char* name;
    base::Time t;
    const char* want;
  };
  const Case cases[] = {
      {"zero", base::Time(), "0001-01-01 00:00:00+00:00"},
      {"epoch", base::Time::FromUnix(0), "1970-01-01 00:00:00+00:00"},
      {"half second", base::Time::FromUnix(0, 500000000), "1970-01-01 00:00:00.5+00:00"},
      {"all nine digits", base::Time::FromUnix(0, 123456789), "1970-01-01 00:00:00.123456789+00:00"},
      {"microsecond", base::Time::FromUnix(0, 1000), "1970-01-01 00:00:00.000001+00:00"},
      {"leap day", base::Time::FromUnix(1709251199), "2024-02-29 23:59:59+00:00"},
      {"zone offset ignored", base::Time::FromUnix(1700000000).In(2 * 3600), "2023-11-14 22:13:20+00:00"},
      {"year 9999", base::Time::FromUnix(253402300799), "9999-12-31 23:59:59+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDatetime(c.t), c.want) << c.name;
}

TEST(Datetime, ParsesStoredFormsIntoUTC) {
  struct Case {
    const char* text;
    base::Time want;
  };
  const Case cases[] = {
      {"0001-01-01 00:00:00", base::Time()},
      {"0001-01-01 00:00:00+00:00", base::Time()},
      {"1970-01-01 00:00:00.5+00:00", base::Time::FromUnix(0, 500000000)},
      {"2023-11-14T22:13:20Z", base::Time::FromUnix(1700000000)},
      {"2023-11-15 00:13:20+02:00", base::Time::FromUnix(1700000000)},
      {"2023-11-14 20:13:20-02:00", base::Time::FromUnix(1700000000)},
      {"2024-02-29 23:59:59.123456789+00:00", base::Time::FromUnix(1709251199, 123456789)},
  };
  for (const Case& c : cases) {
    auto got = ParseDatetime(c.text);
    // ASSERT, because the lines below dereference got, which holds no time after a failed parse.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_TRUE(got->Equal(c.want)) << c.text;
    // The offset is applied and then dropped: 00:13:20+02:00 is 22:13:20 UTC on the day before,
    // and the result must carry offset 0.
    EXPECT_EQ(got->Offset(), 0) << c.text;
  }
}

TEST(Datetime, RefusesTextsThatAreNoDatetime) {
  for (const char* text :
       {"", "x", "2024-13-01 00:00:00", "2024-01-01 24:00:00", "2024-01-01 00:00:00.", "2024-01-01 00:00:00.1234567890",
        "2024-01-01 00:00:00+0000", "2024-01-01 00:00:00 UTC", "2024-01-01"}) {
    EXPECT_FALSE(ParseDatetime(text)) << text;
  }
}

TEST(Datetime, TextOrderIsTimeOrder) {
  // The history is trimmed by ordering on the text.
  const base::Time base = base::Time::FromUnix(1700000000);
  // Fractions of different lengths are the hard case for string order. No fraction against ".25"
  // compares '+' with '.', and ".5" against ".55" compares '+' with '5'; '+' has the lower
  // character code both times, so the earlier time sorts first.
  const base::Time times[] = {base, base.Add(std::chrono::nanoseconds(250000000)), base.Add(500ms), base.Add(550ms),
                              base.Add(1s)};
  for (size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(FormatDatetime(times[i - 1]), FormatDatetime(times[i])) << i;
    auto back = ParseDatetime(FormatDatetime(times[i]));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equal(times[i]));
  }
}

}  // namespace
}  // namespace store
