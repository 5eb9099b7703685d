// The IPC socket the daemon's server accepts calls on. Only a Unix stream socket is served, and
// it is never accessible to everyone: mode 0660 with the group "skyfarrow" (members may use the
// command-line client), or 0600 when the host has no such group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace rpc {

inline constexpr std::string_view kSocketGroup = "skyfarrow";
inline constexpr std::string_view kDefaultSocket = "/run/skyfarrow/skyfarrow.sock";

// A listening Unix stream socket.
class Listener {
 public:
  Listener() = default;
  Listener(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.Get(); }
  // The socket's path; empty for an inherited socket.
  const std::string& path() const { return path_; }
  base::UniqueFd Release() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Where the socket's group comes from; tests name a group of their own.
struct SocketAccess {
  std::string group = std::string(kSocketGroup);
};

// The group id of name, or none when the host has no such group.
std::optional<gid_t> LookupGroup(std::string_view name);

// Makes the socket at address for network (only "unix"). A stale socket file left by an
// earlier run is replaced; the socket gets its owner group and mode before it listens, so no
// call can reach it in between.
base::Result<Listener> Listen(std::string_view network, std::string_view address, const SocketAccess& access = {});

// Takes over a socket that the service manager opened for the daemon (socket activation). It
// must be a listening Unix stream socket, and its file must not be accessible to others (the
// group and mode checked as for Listen: owned by the daemon's user, mode 0660 with the socket group or 0600
// without it). An abstract socket has no file and is refused.
base::Result<Listener> FromDescriptor(int fd, const SocketAccess& access = {});

// The daemon's IPC socket: the one the service manager handed over when the daemon was socket
// activated (LISTEN_PID and LISTEN_FDS name this process and one socket), else a new one made
// by Listen.
base::Result<Listener> DaemonListener(std::string_view network, std::string_view address,
                                      const SocketAccess& access = {});

}  // namespace rpc
