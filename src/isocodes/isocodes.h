// Country display names by two-letter code, from the host's iso-codes data.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace isocodes {

inline constexpr const char* kCountriesPath = "/usr/share/iso-codes/json/iso_3166-1.json";

extern const base::Error ErrNoCountries;  // "failed to parse countries"

// Reads and parses the list at every call; nothing is cached.
base::Result<std::map<std::string, std::string>> GetCountryNames(const std::string& path = kCountriesPath);

}  // namespace isocodes
