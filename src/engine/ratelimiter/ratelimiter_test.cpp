#include "engine/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakeclock/fake_clock.h"

namespace engine::ratelimiter {
namespace {

using namespace std::chrono_literals;

struct Step {
  base::Duration advance;  // before the message
  bool allowed;
};

TEST(Ratelimiter, TokenArithmetic) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"frozen clock: burst of four", {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}, {0ms, false}}},
      {"fifth passes once any time has passed",
       {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {nanoseconds(1), true}, {0ms, false}}},
      {"then one every 50 ms",
       {{0ms, true},
        {0ms, true},
        {0ms, true},
        {0ms, true},
        {0ms, false},
        {nanoseconds(1), true},                      // tokens left: 1 ns
        {milliseconds(50) - nanoseconds(1), false},  // exactly one cost is not enough
        {nanoseconds(1), true},
        {milliseconds(49), false},
        {milliseconds(1), true}}},
      {"refill is capped at the burst",
       {{0ms, true}, {10s, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}}},
  };
  for (const auto& c : cases) {
    fakeclock::FakeClock clock;
    Ratelimiter rl(clock);
    rl.Init();
    const std::vector<uint8_t> ip = {192, 0, 2, 1};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      clock.Advance(c.steps[i].advance);
      EXPECT_EQ(rl.Allow(ip), c.steps[i].allowed) << c.name << " message " << i;
    }
    rl.Close();
  }
}

TEST(Ratelimiter, KeysMappedAddressesToTheIPv4Bucket) {
  fakeclock::FakeClock clock;
  Ratelimiter rl(clock);
  rl.Init();
  const std::vector<uint8_t> v4 = {192, 0, 2, 1};
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
  const std::vector<uint8_t> other = {192, 0, 2, 2};
  EXPECT_TRUE(rl.Allow(v4));
  EXPECT_TRUE(rl.Allow(mapped));
  EXPECT_TRUE(rl.Allow(v4));
  EXPECT_TRUE(rl.Allow(mapped));
  EXPECT_FALSE(rl.Allow(v4));
  EXPECT_FALSE(rl.Allow(mapped));
  // Other sources have buckets of their own.
  EXPECT_TRUE(rl.Allow(v6));
  EXPECT_TRUE(rl.Allow(other));
  EXPECT_EQ(rl.Size(), 3u);
  // An address of another length counts as the all-zero IPv6 address.
  EXPECT_TRUE(rl.Allow(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(rl.Allow(std::vector<uint8_t>(16, 0)));
  EXPECT_EQ(rl.Size(), 4u);
}

TEST(Ratelimiter, SweepDropsBucketsIdleForMoreThanASecond) {
  fakeclock::FakeClock clock;
  Ratelimiter rl(clock);
  rl.Init();
  const std::vector<uint8_t> a = {192, 0, 2, 1};
  const std::vector<uint8_t> b = {192, 0, 2, 2};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rl.Allow(a));
  ASSERT_FALSE(rl.Allow(a));
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(rl.Allow(b));

  clock.Advance(std::chrono::milliseconds(500));  // a idle exactly 1 s: kept
  EXPECT_FALSE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 2u);

  clock.Advance(std::chrono::nanoseconds(1));  // a idle just over 1 s: dropped
  EXPECT_FALSE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 1u);

  // a's next message starts a fresh bucket with a full burst, although its old one was empty.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a)) << i;
  EXPECT_FALSE(rl.Allow(a));

  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 0u);
}

TEST(Ratelimiter, InitStartsEmptyAndCanBeRepeated) {
  fakeclock::FakeClock clock;
  Ratelimiter rl(clock);
  rl.Init();
  const std::vector<uint8_t> a = {198, 51, 100, 7};
  for (int i = 0; i < 5; ++i) (void)rl.Allow(a);
  ASSERT_FALSE(rl.Allow(a));
  rl.Init();
  EXPECT_EQ(rl.Size(), 0u);
  EXPECT_TRUE(rl.Allow(a));
  rl.Close();
  rl.Close();
}

TEST(Ratelimiter, ConcurrentSendersShareOneBurst) {
  fakeclock::FakeClock clock;
  Ratelimiter rl(clock);
  rl.Init();
  const std::vector<uint8_t> shared = {203, 0, 113, 9};
  std::atomic<int> allowed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      const std::vector<uint8_t> own = {203, 0, 113, static_cast<uint8_t>(100 + t)};
      for (int i = 0; i < 50; ++i) {
        if (rl.Allow(shared)) ++allowed;
        (void)rl.Allow(own);
      }
    });
  }
  for (auto& s : senders) s.join();
  // With the clock standing still the shared source gets one burst of four; senders that race to
  // create its bucket may each spend from a bucket of their own before the last one stored wins,
  // so at most one burst per sender gets through.
  EXPECT_GE(allowed.load(), 4);
  EXPECT_LE(allowed.load(), 4 * 4);
  EXPECT_EQ(rl.Size(), 5u);
  rl.Close();
}

}  // namespace
}  // namespace engine::ratelimiter
