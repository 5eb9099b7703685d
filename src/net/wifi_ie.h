// Wi-Fi information elements and the nl80211 look-up of an interface's current network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace net {

// The SSID element (id 0) of a BSS's information elements; nothing when absent or malformed.
inline std::optional<std::string> SSIDFromIEs(std::span<const uint8_t> ies) {
  size_t i = 0;
  while (i + 2 <= ies.size()) {
    const uint8_t id = ies[i];
    const size_t len = ies[i + 1];
    if (i + 2 + len > ies.size()) return std::nullopt;
    if (id == 0) {
      if (len > 32) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(ies.data() + i + 2), len);
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// The SSID of the nl80211 interface named exactly name: nothing when there is none, "" when it
// is not associated.
base::Result<std::optional<std::string>> WifiSSID(const std::string& name);

}  // namespace net
