/*
 * Checks the process-wide purge of secure buffers: it must zero what is live, leave the memory
 * with its owners, unlock the pages and run beside threads that make and release buffers. The
 * registry behind it is shared by the whole process, so the tests compare LiveSecureBuffers with a
 * count taken at their start instead of a fixed number.
 */
#include "base/secret.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Locked memory of this process in kB, as the kernel counts it.
long LockedKB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the label and stops before the unit.
    if (line.starts_with("VmLck:")) return std::stol(line.substr(6));
  }
  // No real amount is negative, so the caller's ASSERT_GE on the baseline catches a missing line.
  return -1;
}

TEST(PurgeSecureBuffers, WipesEveryLiveBufferWhereverItWasMoved) {
  const size_t before = LiveSecureBuffers();
  const std::string canary = "purge-canary-7f3a";
  {
    SecureString text(canary);
    SecureBuffer bytes(AsBytes(canary));
    SecureBuffer moved(std::move(bytes));
    std::vector<SecureString> held;
    held.push_back(text.Clone());
    // text, moved and the clone in held count; bytes handed its memory over and does not.
    EXPECT_EQ(LiveSecureBuffers(), before + 3);

    PurgeSecureBuffers();
    EXPECT_TRUE(AllZero(AsBytes(text.View())));
    EXPECT_TRUE(AllZero(moved.Bytes()));
    EXPECT_TRUE(AllZero(AsBytes(held[0].View())));
    EXPECT_EQ(text.Size(), canary.size()) << "a purged buffer stays allocated until its owner releases it";

    // What is made after the purge is an ordinary secret again.
    SecureString later(canary);
    EXPECT_EQ(later.View(), canary);
    moved.Clear();
    // later added one and moved gave one up: 3 + 1 - 1.
    EXPECT_EQ(LiveSecureBuffers(), before + 3);
  }
  EXPECT_EQ(LiveSecureBuffers(), before) << "destruction unregisters";
  PurgeSecureBuffers();  // nothing released is touched
}

TEST(PurgeSecureBuffers, UnlocksThePages) {
  const long baseline = LockedKB();
  ASSERT_GE(baseline, 0);
  std::vector<SecureBuffer> buffers;
  for (int i = 0; i < 16; ++i) buffers.emplace_back(64);
  // Without locked pages the final comparison would pass without proving anything.
  if (LockedKB() <= baseline) GTEST_SKIP() << "the kernel locked nothing for this process";
  PurgeSecureBuffers();
  EXPECT_LE(LockedKB(), baseline);
}

// Buffers come and go on several threads while purges run: each purge sees only live memory.
TEST(PurgeSecureBuffers, RacesWithBuffersMadeAndReleased) {
  const size_t before = LiveSecureBuffers();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&stop] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        SecureString s("secret value");
        SecureString copy = s.Clone();
        s.Clear();
      }
    });
  }
  for (int i = 0; i < 200; ++i) PurgeSecureBuffers();
  stop = true;
  for (auto& w : workers) w.join();
  // Counted after the joins, when the buffers of each worker are already destroyed.
  EXPECT_EQ(LiveSecureBuffers(), before);
}

}  // namespace
}  // namespace base
