// Running the host's resolvconf tool.
#pragma once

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

// Starts the program as a child process. The child gets a fixed, minimal environment: this
// helper runs as root on behalf of whoever started it, and the tool is usually a shell script,
// so the caller's PATH and friends must not reach it.
class ProcessToolRunner : public ToolRunner {
 public:
  ToolRun Run(const std::string& program, const std::vector<std::string>& args, std::string_view input) override;
};

}  // namespace cmd::resolvconf
