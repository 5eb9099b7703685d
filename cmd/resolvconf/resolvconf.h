// The helper's commands: set nameservers, save and revert, through the resolver file or the
// host's resolvconf tool.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "cmd/resolvconf/address.h"
#include "cmd/resolvconf/files.h"
#include "cmd/resolvconf/tool.h"

namespace cmd::resolvconf {

struct Paths {
  std::string resolver_file = "/etc/resolv.conf";
  std::string backup = "/etc/skyfarrow/resolv.conf-orig";
  std::string tool = "/usr/sbin/resolvconf";
};

struct Dependencies {
  const Files& files;
  ToolRunner& tool;
  Paths paths;
};

// What a run prints and its exit status.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// One "nameserver <address>" line per address, in order, and nothing else.
std::string NameserverLines(std::span<const base::IPAddr> addresses);

// Parses the words after the program name and carries out the command. The caller has already
// made the process root.
Outcome Run(std::span<const std::string> args, const Dependencies& deps);

}  // namespace cmd::resolvconf
