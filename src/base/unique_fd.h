// Owns one file descriptor and closes it when dropped.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  explicit operator bool() const { return IsValid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (errors ignored) and owns fd instead.
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    // Linux releases the descriptor even when close reports EINTR, so never retry.
    if (old >= 0) ::close(old);
  }
  // Closes now and reports the error close gave (a delayed write error on some file systems).
  Result<void> Close() {
    int old = std::exchange(fd_, -1);
    if (old >= 0 && ::close(old) != 0) return Fail(ErrnoError(errno, "close"));
    return {};
  }

 private:
  int fd_ = -1;
};

// Writes all of content, going on after short writes and interruptions. The error carries
// errno and no context of its own.
inline Result<void> WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, ""));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads exactly n bytes into out, going on after short reads and interruptions. False at the end
// of the stream before n bytes, or on an error.
inline bool ReadFull(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace base
