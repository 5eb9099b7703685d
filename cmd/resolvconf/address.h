// Nameserver addresses as they are written into resolver configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::resolvconf {

// One IPv4 or IPv6 address; an IPv6 address may carry a zone (an interface name).
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;

  // IPv4 dotted decimal; IPv6 compressed lower case (RFC 5952) with "%zone" when zoned.
  std::string String() const;
};

// Parses an IPv4 or IPv6 address text. The zone must be an interface name, since it ends up
// verbatim inside a configuration line.
[[nodiscard]] base::Result<Address> ParseAddress(std::string_view text);

// True for 1 to 15 characters of [A-Za-z0-9_.:-]: what a Linux interface name (or a resolvconf
// record name) can be, and nothing that could break a line or an argument list.
bool IsInterfaceName(std::string_view name);

}  // namespace cmd::resolvconf
