/*
 * Converts Time to and from Unix counts and does its arithmetic. Seconds and nanoseconds are kept
 * apart, and each operation brings the nanoseconds back into [0, 1e9), which Compare relies on.
 */
#include "base/time.h"

#include <limits>

namespace base {

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder takes the sign of nsec, so a second is borrowed: (0, -1) becomes second -1 with
  // 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return FromYear1(sec + kUnixToYear1, static_cast<int32_t>(nsec));
}

Time Time::FromUnixNanos(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::Unix() const { return sec_ - kUnixToYear1; }
int64_t Time::UnixNano() const { return Unix() * 1000000000 + nsec_; }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  Time t = *this;
  t.sec_ += ns / 1000000000;
  int64_t n = t.nsec_ + ns % 1000000000;
  if (n >= 1000000000) {
    ++t.sec_;
    n -= 1000000000;
  } else if (n < 0) {
    --t.sec_;
    n += 1000000000;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Differences beyond about 292 years exceed 64 bits in nanoseconds, hence the wide product and
  // the clamping.
  __int128 ns = static_cast<__int128>(sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace base
