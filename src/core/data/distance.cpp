/*
 * Turns coordinates into great-circle kilometres and then into 100 km bands. CalcDistances keeps
 * the smallest measurable distance per gateway, while GroupServersByDistance bands the servers one
 * by one. Both send a distance that is not a number to band 0.
 */
#include "core/data/distance.h"

#include <cmath>
#include <limits>

namespace core::data {

namespace {

constexpr double kEarthRadiusKm = 6371.0088;

float Radians(float deg) {
  float r = deg * 3.1415927f;
  return r / 180.0f;
}

// Rounds a distance down to its 100 km band; a distance that is not a number lands in band 0.
int64_t Band(float km) {
  // Converting NaN to an integer is undefined behaviour, so it is caught before the cast.
  if (std::isnan(km)) return 0;
  float hundreds = km / 100.0f;
  return static_cast<int64_t>(std::trunc(hundreds)) * 100;
}

}  // namespace

float Distance(float lat1, float lon1, float lat2, float lon2) {
  const float phi1 = Radians(lat1);
  const float lambda1 = Radians(lon1);
  const float phi2 = Radians(lat2);
  const float lambda2 = Radians(lon2);
  const float dlambda_f = lambda1 - lambda2;
  const double dlambda = std::fabs(static_cast<double>(dlambda_f));
  const double p1 = phi1;
  const double p2 = phi2;
  const double x = std::cos(dlambda) * (std::cos(p2) * std::cos(p1)) + std::sin(p2) * std::sin(p1);
  // Pi/2 minus the arcsine is the arccosine; asin returns NaN once rounding pushes x past 1 or -1.
  return static_cast<float>(kEarthRadiusKm * (1.5707963267948966 - std::asin(x)));
}

std::map<std::string, int32_t> CalcDistances(const std::vector<Gateway>& gateways, float lat, float lon) {
  std::map<std::string, int32_t> out;
  if (lat == 0 && lon == 0) return out;
  for (const auto& g : gateways) {
    float min = std::numeric_limits<float>::max();
    bool located = false;
    bool measured = false;
    for (const auto& s : g.Servers) {
      if (s.Location.IsZero()) continue;
      located = true;
      float d = Distance(lat, lon, s.Location.Lat, s.Location.Lon);
      // A distance that is not a number never compares smaller.
      if (d < min) {
        min = d;
        measured = true;
      }
    }
    int32_t band;
    if (!located) {
      band = kNoDistance;
    } else if (!measured) {
      band = 0;
    } else {
      // 877.5 km becomes 8.775, truncates to 8 and gives 800. The measured flag keeps the initial
      // float maximum, far too large for int32_t, out of this cast.
      band = static_cast<int32_t>(std::trunc(min / 100.0f)) * 100;
    }
    // Assignment overwrites, so a repeated Identifier keeps the later gateway's band.
    out[g.Identifier] = band;
  }
  return out;
}

std::map<int64_t, std::vector<Server>> GroupServersByDistance(const std::vector<Server>& servers, float lat,
                                                              float lon) {
  std::map<int64_t, std::vector<Server>> out;
  for (const auto& s : servers) {
    out[Band(Distance(lat, lon, s.Location.Lat, s.Location.Lon))].push_back(s);
  }
  return out;
}

}  // namespace core::data
