// Running the resolv.conf helper program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dns {

// Where the resolv.conf helper is installed.
inline constexpr char kResolvConfHelper[] = "/usr/libexec/skyfarrow/skyfarrow-resolvconf";

struct ExecResult {
  std::string output;  // standard output and standard error together
  base::Error error;   // absent when the program ran and ended with status 0
};

// Runs a program with an argument list and waits for it.
using Exec = std::function<ExecResult(const std::string& program, const std::vector<std::string>& args)>;

// Runs the program with the process's environment and working directory and no input, waits
// without a time limit and collects its output. Fails when the program cannot be started
// ("fork/exec <path>: <reason>"), ends with a non-zero status ("exit status N") or is killed
// ("signal: <name>").
ExecResult DefaultExec(const std::string& program, const std::vector<std::string>& args);

}  // namespace dns
