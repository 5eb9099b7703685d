/*
 * Packs a time into eight big-endian bytes of seconds offset by kBase and four of nanoseconds, and
 * turns such a label back into text. The big-endian order lets After compare labels in time order
 * with memcmp. Now goes through Stamp, so its nanoseconds are just as coarse.
 */
#include "engine/tai64n/tai64n.h"

#include <time.h>

#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"

namespace engine::tai64n {

Timestamp Stamp(const base::Time& t) {
  std::array<uint8_t, kTimestampSize> b{};
  // Seconds before 1970 wrap in unsigned arithmetic and still land right: -1 gives kBase - 1.
  uint64_t secs = kBase + static_cast<uint64_t>(t.Unix());
  uint32_t nano = static_cast<uint32_t>(t.Nanosecond()) & kWhitenerMask;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(nano >> (24 - 8 * i));
  return Timestamp(b);
}

Timestamp Now() { return Stamp(base::SystemClock().Now()); }

bool Timestamp::After(const Timestamp& other) const {
  return std::memcmp(bytes_.data(), other.bytes_.data(), kTimestampSize) > 0;
}

std::string Timestamp::String() const {
  uint64_t label = 0;
  for (int i = 0; i < 8; ++i) label = (label << 8) | bytes_[i];
  uint32_t nano = 0;
  for (int i = 8; i < 12; ++i) nano = (nano << 8) | bytes_[i];
  // The nanosecond field can hold up to 4294967295, so as many as 4 seconds carry over.
  int64_t secs = static_cast<int64_t>(label - kBase) + nano / 1000000000;
  nano %= 1000000000;

  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string frac;
  if (nano != 0) {
    // Padding to nine digits keeps 16777216 as .016777216.
    frac = fmt::format(".{:09d}", nano);
    while (frac.back() == '0') frac.pop_back();
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
}

}  // namespace engine::tai64n
