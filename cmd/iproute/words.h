// Number words as the command lines write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cmd::iproute {

// A decimal integer with an optional leading sign that fits 32 bits.
std::optional<int32_t> ParseInt32(std::string_view word);

}  // namespace cmd::iproute
