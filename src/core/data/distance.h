// Distances between the device's reference point and servers, used to order gateways and servers
// by nearness. The arithmetic is fixed step by step (single precision where the results are
// compared with other builds), so this code must not be built with fast-math or FP contraction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"

namespace core::data {

// Great-circle distance in kilometres (spherical law of cosines, radius 6371.0088 km). Not a
// number when rounding puts the cosine just outside [-1, 1], as for coinciding or antipodal
// points.
float Distance(float lat1, float lon1, float lat2, float lon2);

// Gateway Identifier -> distance band of its nearest located server: the distance rounded down to
// a multiple of 100 km. Empty when the reference point is (0, 0) (no location known). A gateway
// with no located server gets kNoDistance, which sorts after every other.
std::map<std::string, int32_t> CalcDistances(const std::vector<Gateway>& gateways, float lat, float lon);

inline constexpr int32_t kNoDistance = 2147483647;

// Distance band (a multiple of 100 km) -> the servers in it, in their input order. Every server
// is measured, located or not.
std::map<int64_t, std::vector<Server>> GroupServersByDistance(const std::vector<Server>& servers, float lat, float lon);

}  // namespace core::data
