// Which mechanism owns the host's DNS settings, judged from the resolver file's link and the
// resolvconf tool.
#pragma once

#include <string>

#include "base/error.h"
#include "dns/dns.h"

namespace dns {

class ResolvConfOwner {
 public:
  // path: the resolver file ("/etc/resolv.conf"). root: prefix of the resolvconf tool's fixed
  // paths, empty on a real host.
  explicit ResolvConfOwner(std::string path, std::string root = {}) : path_(std::move(path)), root_(std::move(root)) {}

  // Never fails: every rule that does not apply moves on to the next, and a host that fits
  // none gets the plain file.
  dns::Mechanism Detect() const;

  // The two rules, exposed for tests: each a mechanism or an error.
  base::Result<dns::Mechanism> detectSymlink() const;
  base::Result<dns::Mechanism> detectResolvConfTool() const;

 private:
  std::string path_;
  std::string root_;
};

}  // namespace dns
