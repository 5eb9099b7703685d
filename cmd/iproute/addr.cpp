#include "cmd/iproute/iproute.h"

namespace cmd::iproute {

// Words by position, the fixed words ("dev", "broadcast") not compared:
//   dev DEVICE CIDR [broadcast ADDRESS]       without -6
//   CIDR dev DEVICE [WORD WORD]               with -6
base::Result<AddrRequest> AddrRequestFrom(AddrAction action, std::span<const std::string> words, bool ipv6) {
  if (words.size() < 3 || words.size() == 4) return base::Fail(ErrIncompleteArguments);
  AddrRequest req;
  req.set_action(action);
  req.set_is_ipv6(ipv6);
  req.set_device(ipv6 ? words[2] : words[1]);
  req.set_cidr(ipv6 ? words[0] : words[2]);
  if (words.size() >= 5) req.set_broadcast(words[4]);
  return req;
}

}  // namespace cmd::iproute
