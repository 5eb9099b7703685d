// Wall-clock time with nanosecond precision and a zone offset. The zero Time is
// January 1 of year 1, 00:00:00 UTC, and lies before every set time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace base {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;  // NOLINT: 5s, 100ms in every package

class Time {
 public:
  constexpr Time() = default;

  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  // Seconds since 1970-01-01 UTC (negative before), and the nanoseconds within the second.
  int64_t Unix() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // Offset of the zone east of UTC in seconds; the instant does not depend on it.
  int32_t Offset() const { return offset_; }
  Time UTC() const {
    Time t = *this;
    t.offset_ = 0;
    return t;
  }
  Time In(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates at the largest or smallest duration
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const {
    if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
    if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
    return 0;
  }
  // Seconds since year 1 (the internal representation).
  int64_t SecondsSinceYear1() const { return sec_; }
  static Time FromYear1(int64_t sec, int32_t nsec, int32_t offset = 0) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    t.offset_ = offset;
    return t;
  }

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01 00:00:00 UTC
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // zone offset for display
};

// Seconds from year 1 to the Unix epoch.
inline constexpr int64_t kUnixToYear1 = 62135596800LL;

}  // namespace base
