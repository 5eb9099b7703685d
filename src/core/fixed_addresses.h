// The fixed addresses of this build. They sit in this low layer so that the HTTP transport, the
// kill switch and the VPN drivers read one list without depending on each other.
#pragma once

#include <string_view>
#include <vector>

#include "base/netip.h"

namespace core {

// The fixed public DNS resolvers. The shared HTTP client's lookups and the kill switch's own host
// lookups go to the first of them, and the kill switch lets both through; the list is made while
// the program's static objects are initialised and never changes or empties afterwards.
inline const std::vector<base::IPAddr> DefaultDNS = {
    base::IPAddr::From4(1, 1, 1, 1),
    base::IPAddr::From4(1, 0, 0, 1),
};

// Where analytics records go. The kill switch lets this host through.
inline constexpr std::string_view kCollectorURL = "https://metrivane.skyfarrow.com/v1/events";

}  // namespace core
