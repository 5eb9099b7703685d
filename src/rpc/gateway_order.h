// The order of gateways by distance, then name, shared by the Vpn and Settings services.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"

namespace rpc {

// Sorts gateways nearest first: a gateway's distance is its entry in distances (gateway
// identifier to kilometres), or 2147483647 without one; equal distances sort by name in byte
// order. Not stable: equal distance and name end in no defined order.
void SortGatewaysByDistanceAndName(std::vector<core::Gateway>& gateways,
                                   const std::map<std::string, int32_t>& distances);

}  // namespace rpc
