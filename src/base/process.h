// Running a program as a child process and collecting what it writes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct ProcessOptions {
  // The child's standard input; /dev/null when negative.
  int stdin_fd = -1;
  // The child's whole environment ("NAME=value" entries); the caller's own when null.
  const std::vector<std::string>* env = nullptr;
  // Keeps descriptors the caller inherited from its own parent out of the child.
  bool close_inherited = false;
};

struct ProcessRun {
  // Set when the program never ran: "pipe: <reason>" or "fork/exec <program>: <reason>", with
  // errno.
  Error start_error;
  // The spawn's own errno when that step failed (the program is missing, not executable...).
  int spawn_errno = 0;
  // Standard output and standard error together.
  std::string output;
  // When it ran: nothing for exit status 0, else "exit status N", "signal: <name>" or a failed
  // wait ("wait: <reason>").
  Error exit_error;
};

// Starts program (a path, not looked up in PATH) with args and waits for it to end, reading its
// output as it comes so that the child never blocks on a full pipe.
ProcessRun RunProcess(const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& options = {});

}  // namespace base
