// The daemon's command line: one or two leading dashes, a text option's value either as the next
// argument or after "=", a flag alone or with "=true" / "=false".
#pragma once

#include <string>
#include <vector>

namespace daemonmain {

inline constexpr const char* kDefaultConfig = "/etc/skyfarrow/config.hcl";
inline constexpr const char* kDefaultSocket = "/run/skyfarrow/skyfarrow.sock";
inline constexpr const char* kReleaseStage = "prod";

struct Options {
  std::string config = kDefaultConfig;
  std::string socket = kDefaultSocket;
  std::string network_type = "unix";
  std::string proxy;  // accepted and read by nothing
  bool version = false;
};

struct Parsed {
  Options options;
  // -1: go on; otherwise the process ends with this status after printing err (and the usage).
  int exit_status = -1;
  std::string err;
  bool usage = false;
};

Parsed ParseOptions(const std::vector<std::string>& args);
// The option list as printed for a bad command line and for -h.
std::string Usage(const std::string& program);

}  // namespace daemonmain
