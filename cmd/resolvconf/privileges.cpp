#include "cmd/resolvconf/privileges.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace cmd::resolvconf {
namespace {

// The group's id from the host's group database; none when it has no such group.
base::Result<std::optional<gid_t>> GroupID(std::string_view name) {
  const std::string n(name);
  std::vector<char> buf(16384);
  for (int tries = 0; tries < 8; ++tries) {
    struct group g {};
    struct group* found = nullptr;
    const int err = ::getgrnam_r(n.c_str(), &g, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The lookup's ways of saying that there is no such group, a missing database included.
    if (found == nullptr && (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)) {
      return std::optional<gid_t>();
    }
    if (err != 0) return base::Fail(base::ErrnoError(err, "look up group " + n));
    return std::optional<gid_t>(found->gr_gid);
  }
  return base::Fail(base::ErrnoError(ERANGE, "look up group " + n));
}

}  // namespace

bool Admitted(uid_t uid, gid_t gid, std::span<const gid_t> groups, std::optional<gid_t> group) {
  if (uid == 0) return true;
  if (!group) return false;
  return gid == *group || std::find(groups.begin(), groups.end(), *group) != groups.end();
}

base::Result<bool> CallerAdmitted() {
  const uid_t uid = ::getuid();
  if (uid == 0) return true;
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return base::Fail(base::ErrnoError(errno, "getgroups"));
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  if (got < 0) return base::Fail(base::ErrnoError(errno, "getgroups"));
  groups.resize(static_cast<size_t>(got));
  auto group = GroupID(kGroup);
  if (!group) return base::Fail(group.error());
  return Admitted(uid, ::getgid(), groups, *group);
}

base::Result<void> ResetProcess() {
  if (::setgroups(0, nullptr) != 0) return base::Fail(base::ErrnoError(errno, "setgroups"));
  if (::setgid(0) != 0) return base::Fail(base::ErrnoError(errno, "setgid"));
  ::umask(022);
  // A write beyond a limit that stays fails (and its temporary file is removed) instead of the
  // signal ending the process half-way through a file.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {
    RLIM_INFINITY, RLIM_INFINITY
  };
  if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) return {};
  // Without the right to raise the hard limit, the soft one goes up to it.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return base::Fail(base::ErrnoError(errno, "getrlimit"));
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return base::Fail(base::ErrnoError(errno, "setrlimit"));
  return {};
}

}  // namespace cmd::resolvconf
