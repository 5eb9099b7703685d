// Whole reads of descriptors and files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// Reads fd to its end, going on after short reads and interruptions. The error carries errno
// and no context of its own.
inline Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, ""));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The whole file at path; errors read "open <path>: <reason>" or "read <path>: <reason>" and
// carry errno.
inline Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno, "open " + path));
  auto content = ReadAll(fd.Get());
  if (!content) return Fail(ErrnoError(ErrnoOf(content.error()), "read " + path));
  return content;
}

}  // namespace base
