// The drivers' name for the fixed resolvers, which live in core/fixed_addresses.h.
#pragma once

#include <vector>

#include "base/netip.h"
#include "core/fixed_addresses.h"

namespace vpndri {

inline const std::vector<base::IPAddr>& DefaultDNS = core::DefaultDNS;

}  // namespace vpndri
