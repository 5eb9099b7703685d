/*
 * Drives a canceller over a connected pair of Unix stream sockets and checks what ends a wait:
 * data, a cancel, a close or another error. The canceller wraps end a(), and bytes written to b()
 * become what it reads. Blocking cases run the call in a second thread, wake it from the test's
 * own thread and join before looking at the shared result, which therefore needs no lock.
 */
#include "engine/rwcancel/rwcancel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace engine::rwcancel {
namespace {

// Owns both ends. The canceller does not own its descriptor, so the pair is declared first and
// closes only after the canceller is gone.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int a() const { return fds_[0]; }
  int b() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(RWCancel, RetryAfterErrorOnlyForAgainAndInterrupt) {
  struct Case {
    base::Error err;
    bool retry;
  };
  const std::vector<Case> cases = {
      {base::ErrnoError(EAGAIN, "read"), true},
      {base::ErrnoError(EINTR, "read"), true},
      {base::Wrap(base::ErrnoError(EAGAIN, "read"), "outer"), true},
      {base::ErrnoError(EBADF, "read"), false},
      {base::NewError("plain"), false},
      {ErrClosed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfterError(c.err), c.retry) << c.err.Text();
}

TEST(RWCancel, NewFailsOnAClosedDescriptor) {
  auto rw = RWCancel::New(-1);
  ASSERT_FALSE(rw.has_value());
  EXPECT_EQ(base::ErrnoOf(rw.error()), EBADF);
}

TEST(RWCancel, ReadReturnsWaitingDataEvenAfterCancel) {
  SocketPair sp;
  auto rw = RWCancel::New(sp.a());
  ASSERT_TRUE(rw.has_value());
  // Queued before the cancel, so the first Read below must hand these bytes over although the
  // canceller is already cancelled.
  ASSERT_EQ(write(sp.b(), "hi", 2), 2);
  ASSERT_TRUE((*rw)->Cancel().has_value());
  uint8_t buf[8];
  auto n = (*rw)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  // Nothing left: the cancelled waiter gives up at once.
  auto again = (*rw)->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrClosed);
  EXPECT_FALSE((*rw)->ReadyRead());
}

TEST(RWCancel, ReadyReadSeesData) {
  SocketPair sp;
  auto rw = RWCancel::New(sp.a());
  ASSERT_TRUE(rw.has_value());
  ASSERT_EQ(write(sp.b(), "x", 1), 1);
  EXPECT_TRUE((*rw)->ReadyRead());
  EXPECT_TRUE((*rw)->ReadyWrite());
}

TEST(RWCancel, CancelAndCloseWakeABlockedReader) {
  for (bool use_close : {false, true}) {
    SocketPair sp;
    auto rw = RWCancel::New(sp.a());
    ASSERT_TRUE(rw.has_value());
    // Starts as a success, so a Read that stored nothing would fail the check after the join.
    base::Result<size_t> got = 0;
    std::thread reader([&] {
      uint8_t buf[8];
      got = (*rw)->Read(buf);
    });
    // The wake may come before the reader has begun to wait; Read must end with ErrClosed in
    // either order.
    if (use_close) {
      (*rw)->Close();
    } else {
      ASSERT_TRUE((*rw)->Cancel().has_value());
    }
    reader.join();
    ASSERT_FALSE(got.has_value()) << use_close;
    EXPECT_EQ(got.error(), ErrClosed) << use_close;
  }
}

TEST(RWCancel, CancelWakesABlockedWriter) {
  SocketPair sp;
  auto rw = RWCancel::New(sp.a());
  ASSERT_TRUE(rw.has_value());
  std::vector<uint8_t> chunk(4096, 7);
  // Fill the socket buffer so that the next write has to wait.
  for (int i = 0; i < 100000; ++i) {
    // New made a() non-blocking, so a full buffer shows up here as EAGAIN instead of hanging the
    // test.
    if (write(sp.a(), chunk.data(), chunk.size()) < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  base::Result<size_t> got = 0;
  std::thread writer([&] { got = (*rw)->Write(chunk); });
  ASSERT_TRUE((*rw)->Cancel().has_value());
  writer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrClosed);
}

TEST(RWCancel, OtherErrorsAreReturnedUnchanged) {
  SocketPair sp;
  auto rw = RWCancel::New(sp.a());
  ASSERT_TRUE(rw.has_value());
  // Without this the write below would raise SIGPIPE, whose default action ends the process before
  // EPIPE could be seen.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(shutdown(sp.a(), SHUT_WR), 0);
  const uint8_t one = 1;
  auto got = (*rw)->Write(std::span<const uint8_t>(&one, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::ErrnoOf(got.error()), EPIPE);
}

}  // namespace
}  // namespace engine::rwcancel
