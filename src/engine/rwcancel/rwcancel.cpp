/*
 * Makes blocking-style reads and writes on a descriptor that another thread can interrupt. Read
 * and Write try the system call first and, when it would block or was interrupted, wait in poll on
 * both the descriptor and the read end of a private pipe. Cancel puts a byte in that pipe and
 * Close hangs it up; either ends the wait, and the caller gets ErrClosed.
 */
#include "engine/rwcancel/rwcancel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace engine::rwcancel {

const base::Error ErrClosed = base::NewError("file already closed");

base::Result<std::unique_ptr<RWCancel>> RWCancel::New(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // Without O_NONBLOCK the call itself would block, out of reach of the pipe.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::ErrnoError(errno, "setnonblock"));
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  return std::unique_ptr<RWCancel>(new RWCancel(fd, p[0], p[1]));
}

// Waiters must have returned by now, since the pipe end they poll is closed here. The wrapped
// descriptor is left open.
RWCancel::~RWCancel() {
  Close();
  ::close(closing_reader_);
}

bool RetryAfterError(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EAGAIN || e == EINTR;
}

bool RWCancel::Ready(short events) {
  if (closed_.load()) return false;
  pollfd fds[2] = {{fd_, events, 0}, {closing_reader_, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, -1);
  } while (n < 0 && (errno == EAGAIN || errno == EINTR));
  if (n < 0) return false;
  // The pipe wins when both are ready. Error and hang-up events on the descriptor count as ready,
  // so the retried call reports the actual error.
  return fds[1].revents == 0 && fds[0].revents != 0;
}

bool RWCancel::ReadyRead() { return Ready(POLLIN); }
bool RWCancel::ReadyWrite() { return Ready(POLLOUT); }

base::Result<size_t> RWCancel::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    base::Error err = base::ErrnoError(errno, "read");
    if (!RetryAfterError(err)) return base::Fail(err);
    if (!ReadyRead()) return base::Fail(ErrClosed);
  }
}

base::Result<size_t> RWCancel::Write(std::span<const uint8_t> buf) {
  for (;;) {
    ssize_t n = write(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    base::Error err = base::ErrnoError(errno, "write");
    if (!RetryAfterError(err)) return base::Fail(err);
    if (!ReadyWrite()) return base::Fail(ErrClosed);
  }
}

// Read and Write do not drain the byte, so later waits end at once too. The lock keeps Close from
// closing the write end between the check and the write.
base::Result<void> RWCancel::Cancel() {
  std::lock_guard lk(writer_mu_);
  uint8_t zero = 0;
  if (closing_writer_ < 0) return base::Fail(base::ErrnoError(EBADF, "write"));
  if (write(closing_writer_, &zero, 1) < 0) return base::Fail(base::ErrnoError(errno, "write"));
  return {};
}

void RWCancel::Close() {
  std::lock_guard lk(writer_mu_);
  // Makes a repeated Close harmless, which the destructor relies on.
  if (closed_.exchange(true)) return;
  // Closing the write end hangs the pipe up, which wakes every waiter blocked in poll. The read
  // end stays open until destruction so that a waiter never polls a number reused by another
  // descriptor.
  ::close(closing_writer_);
  closing_writer_ = -1;
}

}  // namespace engine::rwcancel
