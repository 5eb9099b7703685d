/*
 * Produces the listening Unix stream socket, either by creating one at a path or by taking over a
 * descriptor the process was started with. DaemonListener makes that choice, and both ways measure
 * the socket against the same wanted group and mode. A created socket is bound with a private
 * mode, given its group, then its mode, and only then listens. An inherited one is only inspected:
 * a mismatch is an error and its file is left as it was.
 */
#include "rpc/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/util.h"

namespace rpc {
namespace {

// As deep as the kernel allows (SOMAXCONN), as systemd makes the socket it hands over.
constexpr int kBacklog = 4096;

struct Access {
  gid_t gid;
  mode_t mode;
};

// The group and mode the socket must have.
Access WantedAccess(const SocketAccess& access) {
  // A lookup that fails counts like a missing group, so the result is then the narrower 0600 with
  // the process's own group.
  if (auto gid = LookupGroup(access.group)) return {*gid, 0660};
  return {getegid(), 0600};
}

}  // namespace

// Tries buffers of 16 KiB, 64 KiB, 256 KiB and 1 MiB, growing only on ERANGE; if the last is still
// too small the group counts as absent. The name is copied first because getgrnam_r needs a
// terminated string.
std::optional<gid_t> LookupGroup(std::string_view name) {
  std::string n(name);
  group g{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  for (int i = 0; i < 4; ++i) {
    int rc = getgrnam_r(n.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

base::Result<Listener> Listen(std::string_view network, std::string_view address, const SocketAccess& access) {
  if (network != "unix") return base::Fail(base::Errorf("listen {}: network type not supported", network));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminator, which the zeroed addr supplies: with Linux's
  // 108-byte sun_path, 107 bytes pass and 108 are refused.
  if (address.empty() || address.front() != '/' || address.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("listen unix {}: invalid socket path", address));
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  std::string path(address);

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  // Only a socket file may be replaced, and only one that nobody serves: a leftover of an
  // earlier run. A daemon that still answers on it keeps it.
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link is refused as not a socket even when it
  // points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(base::Errorf("listen unix {}: not a socket", path));
    base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return base::Fail(base::Errorf("listen unix {}: address already in use", path));
    }
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "remove stale socket"));
  }
  // The socket's own mode before bind becomes the file's (less the umask), so the file never
  // exists with a wider mode than intended; group and exact mode follow before listen.
  Access want = WantedAccess(access);
  if (::fchmod(fd.Get(), 0600) != 0) return base::Fail(base::ErrnoError(errno, "fchmod socket"));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Fail(base::ErrnoError(errno, fmt::format("bind {}", path)));
  }
  auto unlink_on_failure = [&](base::Error e) {
    ::unlink(path.c_str());
    return base::Fail(std::move(e));
  };
  // The uid of -1 leaves the owner alone. The group is set while the mode is still 0600; doing
  // chmod first would briefly open the file to the group it was created with.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), want.gid) != 0) {
    return unlink_on_failure(base::ErrnoError(errno, fmt::format("chown {}", path)));
  }
  if (::chmod(path.c_str(), want.mode) != 0) {
    return unlink_on_failure(base::ErrnoError(errno, fmt::format("chmod {}", path)));
  }
  if (::listen(fd.Get(), kBacklog) != 0) return unlink_on_failure(base::ErrnoError(errno, "listen"));
  return Listener(std::move(fd), std::move(path));
}

base::Result<Listener> FromDescriptor(int fd, const SocketAccess& access) {
  int type = 0, listening = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return base::Fail(base::ErrnoError(errno, "inherited socket"));
  }
  // getsockopt overwrites len with the size it returned, so it is set again before each use.
  len = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return base::Fail(base::ErrnoError(errno, "inherited socket"));
  }
  sockaddr_un addr{};
  len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrnoError(errno, "inherited socket"));
  }
  if (addr.sun_family != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    return base::Fail(base::NewError("inherited socket: not a listening unix stream socket"));
  }
  // An unnamed socket's len covers the family alone, giving 0 here. For a path of 11 bytes, len is
  // 2 + 11 + 1 = 14 and path_len 12; strnlen below then drops the terminator.
  size_t path_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (path_len == 0 || addr.sun_path[0] == '\0') {
    return base::Fail(base::NewError("inherited socket: abstract or unnamed socket refused"));
  }
  std::string path(addr.sun_path, strnlen(addr.sun_path, path_len));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, fmt::format("stat {}", path)));
  Access want = WantedAccess(access);
  // The mask keeps the setuid, setgid and sticky bits, so 02660 does not pass for 0660.
  mode_t mode = st.st_mode & 07777;
  bool owner_ok = st.st_uid == geteuid();
  // Mode 0600 is accepted under any group, since the group gains nothing from it. If the wanted
  // group is 990, 0660 passes with 990 and fails with 0.
  bool access_ok = (mode == want.mode && st.st_gid == want.gid) || mode == 0600;
  if (!owner_ok || !access_ok) {
    return base::Fail(
        base::Errorf("inherited socket {}: owner {}:{} mode {:04o}, want owner {} with mode 0600, or "
                     "mode {:04o} with group {}",
                     path, st.st_uid, st.st_gid, mode, geteuid(), want.mode, want.gid));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "inherited socket"));
  // Ownership of fd is taken only here; on each error above it stays open and remains the
  // caller's.
  return Listener(base::UniqueFd(fd), "");
}

base::Result<Listener> DaemonListener(std::string_view network, std::string_view address, const SocketAccess& access) {
  // An inherited socket decides the matter: if it is refused the error is returned, with no
  // fallback to Listen, and network and address are not looked at.
  if (auto inherited = util::SystemDFile()) return FromDescriptor(inherited->fd, access);
  return Listen(network, address, access);
}

}  // namespace rpc
