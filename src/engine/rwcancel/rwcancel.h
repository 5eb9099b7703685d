// Blocking reads, writes and readiness waits on a non-blocking descriptor that another task can
// cancel through a pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"

namespace engine::rwcancel {

// The orderly end of a wait: the canceller was cancelled or closed. Readers compare against it
// by identity and stop without logging.
extern const base::Error ErrClosed;  // "file already closed"

class RWCancel {
 public:
  // Puts fd into non-blocking mode and makes the cancel pipe. fd is not owned.
  static base::Result<std::unique_ptr<RWCancel>> New(int fd);
  ~RWCancel();
  RWCancel(const RWCancel&) = delete;
  RWCancel& operator=(const RWCancel&) = delete;

  // Wait until fd is readable (writable) or the canceller is cancelled or closed; true only
  // when fd reported an event and the pipe did not.
  bool ReadyRead();
  bool ReadyWrite();

  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Result<size_t> Write(std::span<const uint8_t> buf);

  // Wakes every present and future waiter of this canceller.
  base::Result<void> Cancel();
  // Closes the pipe; fd stays open.
  void Close();

  int fd() const { return fd_; }

 private:
  RWCancel(int fd, int reader, int writer) : fd_(fd), closing_reader_(reader), closing_writer_(writer) {}
  bool Ready(short events);

  int fd_;
  int closing_reader_;
  std::mutex writer_mu_;
  int closing_writer_;
  std::atomic<bool> closed_{false};
};

// True when err is, or wraps, EAGAIN or EINTR.
bool RetryAfterError(const base::Error& err);

}  // namespace engine::rwcancel
