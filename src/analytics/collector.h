// Where analytics records go. The kill switch lets this host through, so both read it here.
#pragma once

#include <string_view>

namespace analytics {

inline constexpr std::string_view kCollectorURL = "https://metrivane.skyfarrow.com/v1/events";

}  // namespace analytics
