// Running the resolv.conf helper program.
#pragma once

#include <chrono>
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

// How long the daemon waits for the resolv.conf helper before it kills it. The DNS front holds its
// one lock across the run, so every later DNS change (and with it every connect and disconnect)
// waits at most this long behind a helper that hangs. The helper bounds the resolvconf tool it
// runs more tightly (cmd/resolvconf/tool.h), so that it can still say so itself.
inline constexpr std::chrono::seconds kHelperDeadline{10};

// Runs the program with the process's environment and working directory and no input, waits at
// most `bound` and collects its output. Fails when the program cannot be started
// ("fork/exec <path>: <reason>"), ends with a non-zero status ("exit status N"), is killed
// ("signal: <name>") or runs out of time ("<path> killed with its process group: context
// deadline exceeded", logged with the program's name as well).
ExecResult RunWithin(std::chrono::milliseconds bound, const std::string& program, const std::vector<std::string>& args);
// RunWithin as an Exec, for a bound other than kHelperDeadline (tests).
Exec ExecWithin(std::chrono::milliseconds bound);
// RunWithin kHelperDeadline.
ExecResult DefaultExec(const std::string& program, const std::vector<std::string>& args);

}  // namespace dns
