/*
 * Judges the owner from file system entries alone, without opening the resolver file or running a
 * tool. The link's target is looked at first and the resolvconf tool's paths second, so a link
 * into systemd decides even where the tool is installed.
 */
#include "dns/detect.h"

#include <sys/stat.h>
#include <unistd.h>

namespace dns {
namespace {

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;  // a dangling link counts as present
}

}  // namespace

base::Result<Mechanism> ResolvConfOwner::detectSymlink() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return base::Fail(ErrOwnerUnknown);
  // Sized from lstat, or 256 where a link reports no length. readlink adds no terminator, so the
  // string is cut to the n bytes it returned.
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  ssize_t n = ::readlink(path_.c_str(), target.data(), target.size());
  if (n < 0) return base::Fail(base::ErrnoError(errno, "readlink " + path_));
  target.resize(static_cast<size_t>(n));
  // The target is taken as stored: a relative "../run/systemd/..." still names systemd.
  if (target.find("/run/systemd") != std::string::npos) return MechanismSystemdResolved;
  if (target.find("/run/netconfig") != std::string::npos || target.find("/run/NetworkManager") != std::string::npos) {
    return MechanismNetworkManager;
  }
  return base::Fail(ErrOwnerUnknown);
}

base::Result<Mechanism> ResolvConfOwner::detectResolvConfTool() const {
  if (!Present(root_ + "/usr/sbin/resolvconf")) return base::Fail(ErrOwnerUnknown);
  if (!Present(root_ + "/var/run/resolvconf/interfaces")) return base::Fail(ErrOwnerUnknown);
  return MechanismResolvConfTool;
}

Mechanism ResolvConfOwner::Detect() const {
  // Any error moves on, a failed readlink included.
  if (auto m = detectSymlink()) return *m;
  if (auto m = detectResolvConfTool()) return *m;
  return MechanismEtcResolvConf;
}

}  // namespace dns
