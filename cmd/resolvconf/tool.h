// Running the host's resolvconf tool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd::resolvconf {

struct ToolRun {
  std::string output;  // standard output and standard error together
  base::Error error;   // absent when the program ran and exited with status 0
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs the program with the arguments and input on its standard input, and waits for it.
  virtual ToolRun Run(const std::string& program, const std::vector<std::string>& args, std::string_view input) = 0;
};

// How long the resolvconf tool may run before it is killed with what it started. It is well
// under the daemon's bound on this helper (dns::kHelperDeadline, 10 s), so that a tool that hangs
// is reported as such rather than the helper being killed around it.
inline constexpr std::chrono::seconds kToolDeadline{7};

// Starts the program as a child process and kills it, with its process group, once the bound has
// passed ("<program> killed with its process group: context deadline exceeded"). The child gets a
// fixed, minimal environment: this helper runs as root on behalf of whoever started it, and the
// tool is usually a shell script, so the caller's PATH and friends must not reach it.
class ProcessToolRunner : public ToolRunner {
 public:
  explicit ProcessToolRunner(std::chrono::milliseconds bound = kToolDeadline) : bound_(bound) {}
  ToolRun Run(const std::string& program, const std::vector<std::string>& args, std::string_view input) override;

 private:
  std::chrono::milliseconds bound_;
};

}  // namespace cmd::resolvconf
