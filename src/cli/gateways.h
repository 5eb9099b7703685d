// The order of the gateway lists: by the daemon's distance, then by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/text/gateways.h"

namespace cli {

// Ascending distance, a gateway without one counting as the largest 32-bit distance; equal
// distances by name, byte-wise.
struct ByDistanceAndName {
  std::vector<text::Gateway> Gateways;
  std::map<std::string, int32_t> Distances;

  size_t Len() const { return Gateways.size(); }
  void Swap(size_t i, size_t j) { std::swap(Gateways[i], Gateways[j]); }
  bool Less(size_t i, size_t j) const;
  void Sort();
};

// Splits the gateways by type, in reply order (other types are dropped), and sorts each list
// when the reply carries distances.
text::GatewaysTemplateData PresentGateways(const std::vector<text::Gateway>& gateways,
                                           const std::map<std::string, int32_t>& distances);

}  // namespace cli
