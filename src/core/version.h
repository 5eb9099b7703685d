// A version of this program or of a posture rule, as the backend writes it: "1.2.3-test45".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace core {

struct Version {
  uint64_t Major = 0;
  std::optional<uint64_t> Minor;
  std::optional<uint64_t> Patch;
  std::string Label;
  // Taken from the label ("test45", "stg7"); never written on its own.
  uint64_t BuildNum = 0;

  // "1", "1.2" or "1.2.3"; a patch without a minor is not written.
  std::string MajorMinorPatch() const;
  // MajorMinorPatch, then "-" and the label when there is one.
  std::string String() const;
  // Numbers and label must match; a missing minor or patch differs from a zero one.
  bool Equal(const Version& other) const;
  // Numeric order of major, minor and patch; ErrUndefinedComparison when either side lacks a
  // minor or a patch.
  base::Result<bool> Less(const Version& other) const;
  bool IsZero() const { return Major == 0 && !Minor && !Patch; }
};

// Reads "1", "1.2", "1.2.3" with an optional "-label", each number one to three digits; one pair
// of surrounding double quotes is dropped. Anything else gives no version.
std::optional<Version> ParseVersion(std::string_view text);

}  // namespace core

template <>
struct fmt::formatter<core::Version> : fmt::formatter<fmt::string_view> {
  auto format(const core::Version& v, fmt::format_context& ctx) const {
    return base::FormatText(*this, v.String(), ctx);
  }
};
