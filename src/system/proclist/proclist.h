// The host's processes with their command lines, owners and executables, cached by process
// identifier.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"

namespace sys::proclist {

struct Process {
  int32_t Pid = 0;
  std::string Cmd;  // arguments joined by single blanks; empty without a command line
  // What a process cannot choose for itself, unlike its command line: its real user ID (none
  // when unreadable), its executable as the kernel names it (empty when unreadable; ExeHidden
  // when the kernel refused to show it: the reader may not inspect the process), and whether it
  // runs in the listing's own PID namespace rather than in a container's.
  std::optional<uint32_t> Uid;
  std::string Exe;
  bool HostPidNamespace = false;
  bool ExeHidden = false;

  // The last path element of the text before the first blank of Cmd ("." for an empty one).
  std::string Basename() const;
  friend bool operator==(const Process&, const Process&) = default;
};

// What /proc/PID/status says of a process's owner and namespace.
struct Status {
  uint32_t Uid = 0;               // real user ID
  bool HostPidNamespace = false;  // one PID only in NSpid: no nested PID namespace
};

// Parses the text of /proc/PID/status (only its Uid and NSpid lines).
base::Result<Status> ParseStatus(std::string_view text);

// Where process identifiers and what is known of each process come from.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual base::Result<std::vector<int32_t>> Pids() = 0;
  virtual base::Result<std::string> Cmdline(int32_t pid) = 0;
  virtual base::Result<Status> ReadStatus(int32_t pid) = 0;
  // The target of /proc/PID/exe; reading it needs the right to inspect the process (EACCES or
  // EPERM without it).
  virtual base::Result<std::string> Exe(int32_t pid) = 0;
};

// Reads proc_root (normally "/proc").
std::shared_ptr<Platform> ProcPlatform(std::string proc_root = "/proc");

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<std::map<int32_t, Process>> Processes(const base::Context& ctx, const logging::Logger& l) = 0;
};

// Reads a process's command line, owner and executable once, when its identifier first shows
// up, and keeps them while the identifier stays listed. One listing at a time.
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
