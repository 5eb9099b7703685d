// What a handler of the daemon's IPC services is given about its call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "log/logger.h"

namespace rpc {

// The caller's process as the kernel reported it when the connection was accepted.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Call {
  // Ends when the client goes away or its deadline passes, and when the daemon's root context
  // ends, so a long wait inside a handler never outlives the daemon.
  base::Context ctx;
  // Ends as soon as the server starts to close; open streams end with it.
  base::Context serving;
  // The full method path, "/Vpn/Connect".
  std::string path;
  // The server's logger with `procedure` set to this call's path.
  logging::LoggerPtr logger;
  // Absent when the connection's credentials could not be read.
  std::optional<PeerCredentials> peer;
};

}  // namespace rpc
