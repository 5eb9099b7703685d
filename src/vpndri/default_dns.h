// The fixed public DNS resolvers. The shared HTTP client's lookups and the kill switch's own host
// lookups go to the first of them, and the kill switch lets both through; the list is made
// while the program's static objects are initialised and never changes or empties afterwards.
#pragma once

#include <vector>

#include "base/netip.h"

namespace vpndri {

inline const std::vector<base::IPAddr> DefaultDNS = {
    base::IPAddr::From4(1, 1, 1, 1),
    base::IPAddr::From4(1, 0, 0, 1),
};

}  // namespace vpndri
