// Reads a descriptor line by line with a bound on the line length. A line ends at a newline; a
// carriage return before it is dropped. Used for the management socket and for OpenVPN's
// output pipes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace openvpnsupport::management {

inline constexpr size_t kMaxLine = 64 * 1024;

class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd };

  explicit LineReader(int fd, size_t max = kMaxLine) : fd_(fd), max_(max) {}

  // kLine with *line set; kTooLong when a line passed the bound (its rest is skipped by the next
  // call); kEnd at the end of the stream or on a read error.
  Status Next(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        bool skip = std::exchange(skipping_, false);
        if (!skip) {
          size_t end = nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl;
          if (end > max_) {
            buf_.erase(0, nl + 1);
            scanned_ = 0;
            return Status::kTooLong;
          }
          line->assign(buf_, 0, end);
        }
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!skip) return Status::kLine;
        continue;
      }
      scanned_ = buf_.size();
      if (buf_.size() > max_ + 1) {
        // Keep nothing of an over-long line; the rest up to its newline is dropped.
        bool was_skipping = std::exchange(skipping_, true);
        buf_.clear();
        scanned_ = 0;
        if (!was_skipping) return Status::kTooLong;
      }
      if (eof_) return Status::kEnd;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without its newline still counts.
        eof_ = true;
        if (buf_.empty() || std::exchange(skipping_, false)) return Status::kEnd;
        buf_.push_back('\n');
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace openvpnsupport::management
