// Where analytics records go; the address itself lives with the other fixed addresses.
#pragma once

#include <string_view>

#include "core/fixed_addresses.h"

namespace analytics {

inline constexpr std::string_view kCollectorURL = core::kCollectorURL;

}  // namespace analytics
