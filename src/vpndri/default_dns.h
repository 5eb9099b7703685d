// The drivers' names for the fixed resolvers and their mark, which live in core/fixed_addresses.h.
#pragma once

#include <cstdint>
#include <vector>

#include "base/netip.h"
#include "core/fixed_addresses.h"

namespace vpndri {

inline const std::vector<base::IPAddr>& DefaultDNS = core::DefaultDNS;
// The mark a driver's own packets to those resolvers carry (its path probe): with the kill switch
// in force nothing else reaches them outside a tunnel.
inline constexpr uint32_t kOwnTrafficMark = core::kOwnLookupMark;

}  // namespace vpndri
