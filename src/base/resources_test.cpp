/*
 * Tests the owners of file descriptors, undo actions and secret bytes, mostly by moving ownership
 * around and checking that the effect comes once, from the last owner. Descriptor checks ask the
 * kernel, and the secret checks search the printed text for a known canary.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "base/scope_guard.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// F_GETFD fails on a closed descriptor. The answer holds only until another open reuses the
// number, so the checks come before the next open.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    // Neither the move construction nor the move assignment closed it; c does at the end of the
    // block.
    EXPECT_TRUE(FdOpen(raw));
  }
  EXPECT_FALSE(FdOpen(raw));

  UniqueFd d(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = d.Release();
  EXPECT_FALSE(d.IsValid());
  // Between Release and Reset no object owns the descriptor, so it must still be open here.
  EXPECT_TRUE(FdOpen(kept));
  d.Reset(kept);
  EXPECT_TRUE(d.Close().has_value());
  EXPECT_FALSE(FdOpen(kept));
}

TEST(ReadFull, GathersShortReadsAndFailsOnAnEarlyEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.Get(), "he"));
  // With only "he" written so far, ReadFull has to keep reading until the rest arrives.
  std::thread late([&] { ASSERT_TRUE(WriteAll(w.Get(), "llo!")); });
  char got[5] = {};
  EXPECT_TRUE(ReadFull(r.Get(), got, 5));
  // Joined before w is closed, since the writer thread uses it.
  late.join();
  EXPECT_EQ(std::string(got, 5), "hello");
  ASSERT_TRUE(w.Close().has_value());
  // One byte left, then the end of the stream.
  EXPECT_FALSE(ReadFull(r.Get(), got, 2));
  // The failed read above has already consumed the "!", so not even one byte is left.
  EXPECT_FALSE(ReadFull(r.Get(), got, 1));
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int undone = 0;
  {
    ScopeGuard g([&] { ++undone; });
  }
  {
    ScopeGuard g([&] { ++undone; });
    g.Dismiss();
  }
  {
    ScopeGuard g([&] { ++undone; });
    ScopeGuard moved(std::move(g));  // runs once, from its new owner
  }
  // One from the first block, none from the dismissed guard, one from the moved pair.
  EXPECT_EQ(undone, 2);
}

TEST(Secret, ContentNeverPrinted) {
  const std::string canary = "canary-7f3a9c";
  SecureString s(canary);
  EXPECT_EQ(s.View(), canary);
  EXPECT_EQ(fmt::format("{} {:>20}", s, s).find(canary), std::string::npos);
  std::ostringstream os;
  PrintTo(s, &os);
  EXPECT_EQ(os.str(), "[secret]");
  EXPECT_EQ(testing::PrintToString(s).find(canary), std::string::npos);
  SecureBuffer b(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(canary.data()), canary.size()));
  EXPECT_EQ(fmt::format("{}", b), "[secret]");
  EXPECT_EQ(testing::PrintToString(b).find(canary), std::string::npos);
}

TEST(Secret, MoveClearAndCompare) {
  SecureString a("token");
  SecureString copy = a.Clone();
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == SecureString("tokeN"));
  // A prefix with equal bytes must differ by its length.
  EXPECT_FALSE(a == SecureString("toke"));
  SecureString moved(std::move(a));
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(moved.View(), "token");
  moved.Clear();
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(moved.View(), "");
  EXPECT_TRUE(SecureString() == SecureString(""));
  SecureBuffer zeros(8);
  for (uint8_t v : zeros.Bytes()) EXPECT_EQ(v, 0);
  char plain[] = "hunter2";
  // sizeof covers the terminating NUL too, 8 bytes in all.
  WipeMemory(plain, sizeof(plain));
  for (char c : plain) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace base
