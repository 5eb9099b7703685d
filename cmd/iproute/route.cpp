#include "cmd/iproute/iproute.h"
#include "cmd/iproute/words.h"

namespace cmd::iproute {

// DESTINATION followed by key and value pairs; unknown keys and an unpaired last word are
// ignored, a repeated key keeps its last value.
base::Result<TableRequest> TableRequestFrom(TableAction action, std::span<const std::string> words, bool ipv6) {
  if (words.empty()) return base::Fail(ErrNotEnoughArguments);
  TableRequest req;
  req.set_action(action);
  req.set_is_ipv6(ipv6);
  req.set_dest_cidr(words[0]);
  for (size_t i = 1; i + 1 < words.size(); i += 2) {
    const std::string& key = words[i];
    const std::string& value = words[i + 1];
    if (key == "dev") {
      req.set_device(value);
    } else if (key == "via") {
      req.set_via_cidr(value);
    } else if (key == "metric") {
      req.set_metric(ParseInt32(value).value_or(0));
    }
  }
  return req;
}

}  // namespace cmd::iproute
