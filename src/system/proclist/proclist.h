// The host's processes with their command lines, cached by process identifier.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"

namespace sys::proclist {

struct Process {
  int32_t Pid = 0;
  std::string Cmd;  // arguments joined by single blanks; empty without a command line

  // The last path element of the text before the first blank of Cmd ("." for an empty one).
  std::string Basename() const;
  friend bool operator==(const Process&, const Process&) = default;
};

// Where process identifiers and command lines come from.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual base::Result<std::vector<int32_t>> Pids() = 0;
  virtual base::Result<std::string> Cmdline(int32_t pid) = 0;
};

// Reads proc_root (normally "/proc").
std::shared_ptr<Platform> ProcPlatform(std::string proc_root = "/proc");

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<std::map<int32_t, Process>> Processes(const base::Context& ctx, const logging::Logger& l) = 0;
};

// Reads a command line once, when its process identifier first shows up, and keeps it while the
// identifier stays listed. One listing at a time.
class ProcList : public Interface {
 public:
  explicit ProcList(std::shared_ptr<Platform> platform = ProcPlatform());
  base::Result<std::map<int32_t, Process>> Processes(const base::Context& ctx, const logging::Logger& l) override;

 private:
  std::shared_ptr<Platform> platform_;
  std::mutex mu_;
  std::map<int32_t, Process> m_;
};

}  // namespace sys::proclist
