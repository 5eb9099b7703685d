// Nameserver addresses as they are written into resolver configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace cmd::resolvconf {

// Parses an IPv4 or IPv6 address text. A zone must be an interface name, since it ends up
// verbatim inside a configuration line.
base::Result<base::IPAddr> ParseNameserver(std::string_view text);

// True for 1 to 15 characters of [A-Za-z0-9_.-], not "." or "..", and not starting with "-": a
// name the kernel accepts for an interface, and nothing that could break a line, read as an
// option or name a directory.
bool IsInterfaceName(std::string_view name);

}  // namespace cmd::resolvconf
