/*
 * Turns the words of a link command into a LinkSetRequest, failing at the first word that does not
 * fit.
 */
#include "cmd/iproute/iproute.h"
#include "cmd/iproute/words.h"

namespace cmd::iproute {

// DEVICE up|down [mtu NUMBER]
base::Result<LinkSetRequest> LinkSetRequestFrom(std::span<const std::string> words) {
  if (words.size() != 2 && words.size() != 4) return base::Fail(ErrIncompleteArguments);
  LinkSetRequest req;
  req.set_device(words[0]);
  // "down" sets nothing, so the request keeps the activated value it was created with.
  if (words[1] == "up") {
    req.set_activated(true);
  } else if (words[1] != "down") {
    return base::Fail(ErrLinkAction);
  }
  if (words.size() == 4) {
    if (words[2] != "mtu") return base::Fail(ErrLinkSetting);
    const auto mtu = ParseInt32(words[3]);
    if (!mtu || *mtu == 0) return base::Fail(ErrMTU);
    req.set_mtu(*mtu);
  }
  return req;
}

}  // namespace cmd::iproute
