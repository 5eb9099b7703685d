// The library's kernel requests: the link helpers both devices use, the policy-routing hooks'
// requests, and the exchange of a prepared message over netlink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "netctl/netctl.h"
#include "netctl/netlink.h"
#include "vpndri/tarnwisp/tarnwisplib/messages.h"

namespace vpndri::tarnwisp::tarnwisplib {

// Sends msg (its sequence number given by the socket) and waits for the acknowledgement; the
// kernel's refusal comes back as its errno. The message is wiped afterwards.
base::Result<void> Exchange(netctl::Socket& sock, Bytes msg);

// The first of prefix0..prefix49 that does not exist (any failed lookup counts as free).
base::Result<std::string> PickFreeInterfaceName(std::string_view prefix,
                                                const std::function<bool(const std::string&)>& exists = {});
base::Result<void> SetLinkAddress(std::string_view name, const base::IPPrefix& prefix);
base::Result<void> SetLinkUp(std::string_view name);

}  // namespace vpndri::tarnwisp::tarnwisplib
