/*
 * Reads and replaces files below the root. Replace first settles the real target, following a link
 * only after checking where it leads, and then takes one of two ways: a temporary file renamed
 * over the target, or a truncating write for targets that a rename cannot serve. The rename way
 * can still fall back to the other when the kernel reports the target as busy.
 */
#include "cmd/resolvconf/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace cmd::resolvconf {
namespace {

// A failing stat call counts as "not a mount point"; Replace then learns the truth from the EBUSY
// of its rename.
bool IsMountPoint(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels that do not report mount roots: a file on another device than its directory.
  struct stat parent {};
  // For "/resolv.conf" the part before the slash is empty, so "/" stands in for it.
  std::string dir = path.substr(0, path.rfind('/'));
  if (::stat(dir.empty() ? "/" : dir.c_str(), &parent) != 0) return false;
  return stx.stx_dev_major != major(parent.st_dev) || stx.stx_dev_minor != minor(parent.st_dev);
}

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

// Paths bring their own leading slash, so the root loses its trailing ones: "/" becomes "" and
// "/tmp/x/" becomes "/tmp/x".
Files::Files(std::string root, uid_t owner) : root_(std::move(root)), owner_(owner) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string Files::Rooted(std::string_view path) const { return root_ + std::string(path); }

base::Result<std::string> Files::Read(std::string_view path) const {
  base::UniqueFd fd(::open(Rooted(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(base::ErrnoError(errno, fmt::format("open {}", path)));
  auto content = base::ReadAll(fd.Get());
  if (!content) return base::Fail(base::ErrnoError(base::ErrnoOf(content.error()), fmt::format("read {}", path)));
  return content;
}

base::Result<void> Files::Replace(std::string_view path, std::string_view content, ReplaceOptions opts) const {
  auto open_error = [&](int err) { return base::Fail(base::ErrnoError(err, fmt::format("open {}", path))); };
  auto write_error = [&](const base::Error& cause) {
    return base::Fail(base::WrapWithText(cause, fmt::format("write {}: {}", path, cause.Text())));
  };

  std::string target = Rooted(path);
  struct stat st {};
  // lstat sees the link itself, so a dangling link counts as existing; realpath then fails and
  // nothing is created.
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return open_error(errno);
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(target.c_str(), resolved)) return open_error(errno);
    target = resolved;
    // From here on st describes the file behind the link, whose type, mode and owner the later
    // steps use.
    if (::stat(target.c_str(), &st) != 0) return open_error(errno);
    const std::string dir = target.substr(0, target.rfind('/'));
    struct stat dst {};
    if (::stat(dir.empty() ? "/" : dir.c_str(), &dst) != 0) return open_error(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != owner_ || dst.st_uid != owner_ || (dst.st_mode & (S_IWGRP | S_IWOTH))) {
      return base::Fail(base::Errorf(
          "open {}: the link leads to a file that is not a regular root-owned file in a directory only root can write",
          path));
    }
  }
  if (!exists && opts.must_exist) return open_error(ENOENT);
  if (exists && S_ISDIR(st.st_mode)) return open_error(EISDIR);

  auto write_in_place = [&]() -> base::Result<void> {
    // Without O_CREAT this fails if the target has vanished. The close result is checked because
    // some write errors appear only then.
    base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.Get() < 0) return open_error(errno);
    auto wrote = base::WriteAll(fd.Get(), content);
    auto closed = fd.Close();
    if (!wrote) return write_error(wrote.error());
    if (!closed) return write_error(base::ErrnoError(base::ErrnoOf(closed.error()), ""));
    return {};
  };
  if (exists && (!S_ISREG(st.st_mode) || IsMountPoint(target))) return write_in_place();

  std::size_t slash = target.rfind('/');
  // rename works only within one file system, hence the same directory. "/etc/resolv.conf" gives
  // "/etc/.resolv.conf.XXXXXX", and mkostemp fills in the X's in temp itself, so the cleanup sees
  // the final name.
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return write_error(base::ErrnoError(errno, ""));
  bool keep_temp = false;
  // It holds references, so it sees keep_temp change; each return before that removes the
  // temporary file.
  struct RemoveTemp {
    const std::string& name;
    const bool& keep;
    ~RemoveTemp() {
      if (!keep) ::unlink(name.c_str());
    }
  } remove_temp{temp, keep_temp};

  // fchmod ignores the umask, so a new file's mode is masked by hand: 0644 under umask 027 gives
  // 0640.
  mode_t mode = opts.mode ? *opts.mode : exists ? (st.st_mode & 07777) : (opts.create_mode & ~CurrentUmask());
  if (::fchmod(fd.Get(), mode) != 0) return write_error(base::ErrnoError(errno, ""));
  if (exists && !opts.mode && ::fchown(fd.Get(), st.st_uid, st.st_gid) != 0)
    return write_error(base::ErrnoError(errno, ""));
  if (auto wrote = base::WriteAll(fd.Get(), content); !wrote) return write_error(wrote.error());
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.Get()) != 0) return write_error(base::ErrnoError(errno, ""));
  if (auto closed = fd.Close(); !closed) return write_error(base::ErrnoError(base::ErrnoOf(closed.error()), ""));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // A mount point that the check above could not see refuses the rename.
    if (errno == EBUSY && exists) return write_in_place();
    return write_error(base::ErrnoError(errno, ""));
  }
  keep_temp = true;
  return {};
}

}  // namespace cmd::resolvconf
