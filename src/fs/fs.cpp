/*
 * Turns names given relative to a root directory into system paths and works on the files there.
 * CheckName vets the raw name first; only a name that passes is joined to the root by Join and
 * handed to the kernel, while a refused one ends as a PathError caused by ErrInvalid. Opening
 * yields an OsFile, which owns its descriptor until Close or its destructor. ReadFile needs only
 * the FS and File interfaces, so it works with other implementations too.
 */
#include "fs/fs.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace fs {

const base::Error ErrInvalid = base::NewError("invalid argument");

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

namespace {

// A relative name: elements separated by single slashes, none empty, "." or "..";
// "." alone stands for the root.
bool ValidRelative(std::string_view name) {
  if (!base::ValidUTF8(name)) return false;
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash shows up here as an empty element: "a//b" is refused at
    // the one between "a" and "b". CheckName therefore strips one outer slash from each end first.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The checked name relative to the root, or nullopt when refused.
std::optional<std::string> CheckName(const std::string& root, const std::string& name) {
  // An empty root is refused for every name, as Join would otherwise resolve "etc" against the
  // working directory.
  if (root.empty() || !base::ValidUTF8(root)) return std::nullopt;
  // "/" needs its own case: with its slash stripped it would be empty, and an empty name is
  // refused.
  if (name == "/") return std::string(".");
  std::string_view n = name;
  if (n.starts_with('/')) n.remove_prefix(1);
  // Only one slash goes from each end: "/etc/" becomes "etc", while "//" becomes empty and is
  // refused below.
  if (n.ends_with('/')) n.remove_suffix(1);
  if (!ValidRelative(n)) return std::nullopt;
  return std::string(n);
}

// root joined with rel and cleaned.
std::string Join(const std::string& root, const std::string& rel) {
  std::vector<std::string> parts;
  bool absolute = root.starts_with('/');
  auto push = [&](std::string_view s) {
    size_t start = 0;
    while (start <= s.size()) {
      size_t slash = s.find('/', start);
      std::string_view e = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (e == "..") {
        // A checked name holds no "..", so this folds only the root's own: "/srv/../data" gives
        // "/data". A relative root keeps its leading ".." elements; an absolute one drops them, as
        // nothing lies above "/".
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!absolute) {
          parts.emplace_back("..");
        }
      } else if (!e.empty() && e != ".") {
        parts.emplace_back(e);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  push(root);
  push(rel);
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  auto slash = path.find_last_of('/');
  fi.name = slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

// Call this straight after the failed system call: the cause is taken from errno, which a later
// call may overwrite.
base::Error OsError(const std::string& op, const std::string& path) {
  return base::Make<PathError>(op, path, base::ErrnoError(errno, ""));
}

class OsFile : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<void> Close() override {
    if (fd_ < 0) return base::Fail(base::Make<PathError>("close", path_, base::NewError("file already closed")));
    int fd = fd_;
    // Cleared before the close and whatever its outcome, so neither a second Close nor the
    // destructor closes a number the system may have given to another file by then.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(OsError("close", path_));
    return {};
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(OsError("read", path_));
    }
  }
  base::Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Fail(OsError("stat", path_));
    return InfoOf(path_, st);
  }
  base::Result<size_t> Write(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      // The kernel may take fewer bytes than offered, so each round goes on from done; success
      // means that all of data was written.
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(OsError("write", path_));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

class DirFs : public FS {
 public:
  explicit DirFs(std::string root) : root_(std::move(root)) {}

  base::Result<std::unique_ptr<File>> Create(const std::string& name) override {
    return OpenPath("create", name, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }
  base::Result<std::unique_ptr<File>> Open(const std::string& name) override {
    return OpenPath("open", name, O_RDONLY, 0);
  }
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) override {
    return OpenPath("open_file", name, flags, perm);
  }
  base::Result<void> MkdirAll(const std::string& name, mode_t perm) override {
    auto rel = CheckName(root_, name);
    if (!rel) return base::Fail(Refused("mkdir_all", name));
    std::string path = Join(root_, *rel);
    // Create each missing element from the top down.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      // Each slash and the end of the path close one prefix: "/a/b" gives "/a" at 2 and "/a/b" at
      // 4. Starting at 1 skips the leading slash, so no empty prefix arises.
      if (pos != path.size() && path[pos] != '/') continue;
      std::string part = path.substr(0, pos);
      struct stat st;
      if (::stat(part.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          return base::Fail(base::Make<PathError>("mkdir", part, base::ErrnoError(ENOTDIR, "")));
        }
        continue;
      }
      // EEXIST is accepted because another process may create the directory after the stat above.
      // Directories already there keep their mode; perm, less the umask, goes to new ones only.
      if (::mkdir(part.c_str(), perm) != 0 && errno != EEXIST) return base::Fail(OsError("mkdir", part));
    }
    return {};
  }
  std::string Prefix() const override { return root_; }
  base::Result<FileInfo> Stat(const std::string& name) override {
    auto rel = CheckName(root_, name);
    if (!rel) return base::Fail(Refused("stat", name));
    std::string path = Join(root_, *rel);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::Fail(OsError("stat", path));
    return InfoOf(path, st);
  }

 private:
  static base::Error Refused(const std::string& op, const std::string& name) {
    return base::Make<PathError>(op, name, ErrInvalid);
  }
  base::Result<std::unique_ptr<File>> OpenPath(const std::string& op, const std::string& name, int flags, mode_t perm) {
    auto rel = CheckName(root_, name);
    if (!rel) return base::Fail(Refused(op, name));
    std::string path = Join(root_, *rel);
    // O_CLOEXEC joins the caller's flags so that programs started by exec do not inherit the
    // descriptor. perm counts only when the flags create a file.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return base::Fail(OsError("open", path));
    return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<FS> DirFS(std::string root) { return std::make_shared<DirFs>(std::move(root)); }

base::Result<std::string> ReadFile(FS& fsys, const std::string& name) {
  auto f = fsys.Open(name);
  if (!f) return base::Fail(f.error());
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    // Appends by count, so zero bytes in the file are kept and a short read adds no stale buffer
    // content.
    out.append(buf, *n);
  }
  return out;
}

}  // namespace fs
