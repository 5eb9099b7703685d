// Records of the programs a connection runs (OpenVPN, charon), kept under the daemon's run
// directory while they run, so that a daemon started after a killed one can end what the killed
// one left running. A record names the process by its number and its start time, so a number
// that the system gave to another process since is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace vpndri {

// Writes the record of the running process pid to path (mode 0600), replacing any.
base::Result<void> RecordProcess(const std::string& path, pid_t pid);
// The process path records while it still runs (the same number and start time); the record stays.
std::optional<pid_t> RecordedProcess(const std::string& path);
// Removes the record; a missing one is fine.
void ForgetProcess(const std::string& path);
// When path holds the record of a process that still runs: SIGTERM, a wait of at most limit for
// its end, SIGKILL after it. The record is removed in every case. True when such a process was
// found.
base::Result<bool> EndRecordedProcess(const std::string& path, std::chrono::milliseconds limit);

}  // namespace vpndri
