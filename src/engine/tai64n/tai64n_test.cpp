/*
 * Checks the bytes of labels, their order, and their text in two time zones. Most labels come from
 * Stamp, but the table of text cases assembles its bytes by hand, since Stamp's mask would change
 * a nanosecond field such as 1500000000. The zone is set through the process-wide TZ variable,
 * which stays changed afterwards.
 */
#include "engine/tai64n/tai64n.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace engine::tai64n {
namespace {

// 2^24, the lowest bit that kWhitenerMask keeps.
constexpr int64_t kStep = 16777216;  // nanoseconds between distinct labels

TEST(Timestamp, EpochIsTheBaseLabelWithZeroNanoseconds) {
  Timestamp ts = Stamp(base::Time::FromUnix(0, 0));
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0};
  EXPECT_EQ(ts.bytes(), want);
}

TEST(Timestamp, NanosecondsKeepOnlyTheirTopByte) {
  Timestamp ts = Stamp(base::Time::FromUnix(1, 999999999));
  // 0x0B is the base's 10 plus one second; 999999999 is 0x3B9AC9FF, of which 0x3B stays.
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 0x0B, 0x3B, 0, 0, 0};
  EXPECT_EQ(ts.bytes(), want);
}

TEST(Timestamp, OrdersByStepNotByNanosecond) {
  struct Case {
    std::string name;
    int64_t a_ns, b_ns;  // Unix nanoseconds
    bool a_after_b, b_after_a;
  };
  const int64_t t0 = int64_t{1700000000} * 1000000000;  // a whole second: step boundary
  // In the third case one nanosecond moves the top byte from 0 to 1. In the fourth it drops from
  // 0x3B to 0, but the seconds come first in the label and decide.
  const std::vector<Case> cases = {
      {"same instant", t0, t0, false, false},
      {"same step", t0 + 1, t0 + kStep - 1, false, false},
      {"consecutive steps", t0 + kStep, t0 + kStep - 1, true, false},
      {"next second", t0 + 1000000000, t0 + 999999999, true, false},
      {"far apart", t0 + 3600 * int64_t{1000000000}, t0, true, false},
  };
  for (const auto& c : cases) {
    Timestamp a = Stamp(base::Time::FromUnixNanos(c.a_ns));
    Timestamp b = Stamp(base::Time::FromUnixNanos(c.b_ns));
    EXPECT_EQ(a.After(b), c.a_after_b) << c.name;
    EXPECT_EQ(b.After(a), c.b_after_a) << c.name;
  }
}

TEST(Timestamp, StringInTheHostZone) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  // localtime_r need not reread TZ by itself, so tzset follows the change.
  tzset();
  struct Case {
    int64_t sec;
    uint32_t nano_field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {1700000000, 0x3B000000u, "2023-11-14 22:13:20.989855744 +0000 UTC"},
      {1700000000, 0x01000000u, "2023-11-14 22:13:20.016777216 +0000 UTC"},
      // A nanosecond field of a second or more carries into the seconds.
      {0, 1500000000u, "1970-01-01 00:00:01.5 +0000 UTC"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 12> b{};
    uint64_t label = kBase + static_cast<uint64_t>(c.sec);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(c.nano_field >> (24 - 8 * i));
    EXPECT_EQ(Timestamp(b).String(), c.want);
  }
  ASSERT_EQ(setenv("TZ", "EST5EDT", 1), 0);
  tzset();
  // November is outside daylight saving time, so 22:13:20 UTC becomes 17:13:20, five hours behind.
  EXPECT_EQ(Stamp(base::Time::FromUnix(1700000000, 0)).String(), "2023-11-14 17:13:20 -0500 EST");
}

}  // namespace
}  // namespace engine::tai64n
