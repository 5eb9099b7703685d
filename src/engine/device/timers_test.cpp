/*
 * Drives the peer timers on a fake clock, so that minutes of protocol time pass at once and expiry
 * times can be checked closely. FakePeer completes the circle: its sends report back to the timers
 * as events, which arm the next expiry, and it records what it is asked to do, sends and timeouts
 * with the time since its start. The tests feed events in, advance the clock and compare the
 * records, allowing up to 333 ms of jitter per interval where it applies. The last two work on a
 * bare Timer.
 */
#include "engine/device/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;

// A peer whose initiations go nowhere: it records what the timers make it do. Its initiation
// follows the engine's rules: a fresh one opens a cycle, at most one is sent per 5 s, and one
// that the spacing holds back still keeps the cycle going.
class FakePeer : public TimerPeer {
 public:
  explicit FakePeer(fakeclock::FakeClock& clock)
      : clock_(clock), log_{.verbose = [this](std::string_view l) { lines.emplace_back(l); }}, timers(clock, *this) {}

  bool TimersActive() const override { return active; }
  const Logger& Log() const override { return log_; }
  std::string String() const override { return "peer(AAAA…AAAA)"; }
  uint32_t PersistentKeepaliveInterval() const override { return keepalive_interval; }
  void SendHandshakeInitiation(bool is_retry) override {
    // A fresh initiation counts as the first of its cycle; a retry was already counted by the
    // expiry that asked for it.
    if (!is_retry) timers.handshake_attempts.store(1);
    if (!last_sent.IsZero() && clock_.Since(last_sent) < RekeyTimeout) {
      // Without this the cycle would stall, with no timer left to bring the next try.
      timers.HandshakeInitiated();
      return;
    }
    last_sent = clock_.Now();
    initiations.push_back(clock_.Since(start));
    timers.AnyAuthenticatedPacketTraversal();
    timers.AnyAuthenticatedPacketSent();
    timers.HandshakeInitiated();
  }
  void SendKeepalive() override {
    keepalives.push_back(clock_.Since(start));
    timers.AnyAuthenticatedPacketTraversal();
    timers.AnyAuthenticatedPacketSent();
  }
  void FlushStagedPackets() override { ++flushes; }
  void ZeroAndFlushAll() override { ++zeroings; }
  void ClearEndpointSrc() override { ++src_clears; }
  void ReportHandshakeTimeout() override { timeouts.push_back(clock_.Since(start)); }
  void RecordHandshake(int64_t nano) override { last_handshake_nano = nano; }

  fakeclock::FakeClock& clock_;
  Logger log_;
  base::Time start = clock_.Now();
  base::Time last_sent;
  bool active = true;
  uint32_t keepalive_interval = 0;
  std::vector<std::string> lines;
  std::vector<base::Duration> initiations, keepalives, timeouts;
  int flushes = 0, zeroings = 0, src_clears = 0;
  int64_t last_handshake_nano = 0;
  // Declared last, so that it is destroyed first: the timers' destructors wait for running
  // expiries, which write to the members above.
  PeerTimers timers;
};

TEST(PeerTimers, UnansweredHandshakeGivesUpAfterFiveInitiations) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.SendHandshakeInitiation(false);
  for (int i = 0; i < 30; ++i) {
    clock.Advance(1s);
    // Traffic during the cycle starts nothing new.
    p.timers.DataSent();
    // DataSent may arm new_handshake once the give-up has set the count back to 0, hence the
    // second condition. Armed at 25 s or later, it expires at 40 s at the earliest, after this
    // loop.
    EXPECT_FALSE(p.timers.new_handshake.IsPending() && p.timeouts.empty());
  }
  ASSERT_EQ(p.initiations.size(), 5u);
  EXPECT_EQ(p.initiations[0], 0s);
  for (size_t i = 1; i < 5; ++i) {
    auto gap = p.initiations[i] - p.initiations[i - 1];
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5333ms);
  }
  ASSERT_EQ(p.timeouts.size(), 1u);
  EXPECT_GE(p.timeouts[0], 25s);
  // Five waits of at most 5333 ms make 26665 ms.
  EXPECT_LE(p.timeouts[0], 26667ms);
  EXPECT_EQ(p.timers.handshake_attempts.load(), 0u);
  EXPECT_EQ(p.flushes, 1);
  // The four retries clear the source; the first initiation and the give-up do not.
  EXPECT_EQ(p.src_clears, 4);
  EXPECT_TRUE(p.timers.zero_key_material.IsPending());
  std::vector<std::string> want;
  for (int t = 2; t <= 5; ++t) {
    want.push_back(fmt::format("peer(AAAA…AAAA) - Handshake did not complete after 5 seconds, retrying (try {})", t));
  }
  want.push_back("peer(AAAA…AAAA) - Handshake did not complete after 5 attempts, giving up");
  EXPECT_EQ(p.lines, want);
}

TEST(PeerTimers, FirstPacketAfterGiveUpStartsANewCycleAtOnce) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.SendHandshakeInitiation(false);
  // Past the longest cycle of 26665 ms. The fifth initiation went out by 21332 ms, more than 5 s
  // ago, so the spacing does not hold the next one back.
  clock.Advance(27s);
  ASSERT_EQ(p.timeouts.size(), 1u);
  // What the staged-packet path does: start a cycle only when none runs.
  if (p.timers.handshake_attempts.load() == 0) p.SendHandshakeInitiation(false);
  EXPECT_EQ(p.initiations.size(), 6u);
  EXPECT_EQ(p.timers.handshake_attempts.load(), 1u);
}

TEST(PeerTimers, CompletedHandshakeEndsTheCycle) {
  // Before the first retry, after it, and around the fifth initiation, which falls between 20 s
  // and 21.332 s.
  for (auto at : {1s, 7s, 21s}) {
    fakeclock::FakeClock clock;
    FakePeer p(clock);
    p.SendHandshakeInitiation(false);
    clock.Advance(at);
    p.timers.HandshakeComplete();
    EXPECT_EQ(p.timers.handshake_attempts.load(), 0u);
    EXPECT_FALSE(p.timers.retransmit_handshake.IsPending());
    EXPECT_EQ(p.last_handshake_nano, clock.Now().UnixNano());
    // Longer than a whole cycle, so a retransmission left armed would show up as a timeout.
    clock.Advance(60s);
    EXPECT_TRUE(p.timeouts.empty()) << at.count();
  }
}

TEST(PeerTimers, SpacedOutRetryStillReachesGiveUp) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  // A handshake message went out just before: the first initiation is held back, yet the cycle
  // goes on and ends.
  p.last_sent = clock.Now();
  clock.Advance(1s);
  p.SendHandshakeInitiation(false);
  EXPECT_TRUE(p.initiations.empty());
  // The held-back initiation counts as the first. Its retry comes 6 s to 6.333 s after last_sent
  // and goes out, and the cycle ends by 27.665 s, well inside the 41 s.
  clock.Advance(40s);
  EXPECT_FALSE(p.initiations.empty());
  EXPECT_EQ(p.timeouts.size(), 1u);
  EXPECT_EQ(p.timers.handshake_attempts.load(), 0u);
}

TEST(PeerTimers, Keepalives) {
  struct Case {
    std::string name;
    uint32_t interval;
    std::function<void(FakePeer&, fakeclock::FakeClock&)> run;
    std::vector<base::Duration> want;
  };
  const std::vector<Case> cases = {
      {"data received and nothing sent: one keepalive after 10 s",
       0,
       [](FakePeer& p, fakeclock::FakeClock& c) {
         p.timers.DataReceived();
         c.Advance(30s);
       },
       {10s}},
      {"a packet sent within 10 s disarms it",
       0,
       [](FakePeer& p, fakeclock::FakeClock& c) {
         p.timers.DataReceived();
         c.Advance(9s);
         p.timers.AnyAuthenticatedPacketSent();
         c.Advance(30s);
       },
       {}},
      {"data arriving while one is pending asks for another",
       0,
       [](FakePeer& p, fakeclock::FakeClock& c) {
         p.timers.DataReceived();
         c.Advance(5s);
         // Sets need_another_keepalive instead of moving the deadline: the keepalive at 10 s arms
         // one more for 20 s and clears the flag.
         p.timers.DataReceived();
         c.Advance(30s);
       },
       {10s, 20s}},
      {"persistent keepalive after 25 s without traffic",
       25,
       [](FakePeer& p, fakeclock::FakeClock& c) {
         p.timers.AnyAuthenticatedPacketTraversal();
         c.Advance(20s);
         p.timers.AnyAuthenticatedPacketTraversal();  // traffic moves it
         // The clock's timer, still set for 25 s, fires with 20 s left and is armed again for 45
         // s, the moment this advance ends.
         c.Advance(25s);
       },
       {45s}},
      {"persistent keepalive off",
       0,
       [](FakePeer& p, fakeclock::FakeClock& c) {
         p.timers.AnyAuthenticatedPacketTraversal();
         c.Advance(100s);
       },
       {}},
  };
  for (const auto& c : cases) {
    fakeclock::FakeClock clock;
    FakePeer p(clock);
    p.keepalive_interval = c.interval;
    c.run(p, clock);
    EXPECT_EQ(p.keepalives, c.want) << c.name;
  }
}

TEST(PeerTimers, OneSidedTrafficStartsANewHandshake) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.timers.DataSent();
  clock.Advance(14s);
  EXPECT_TRUE(p.initiations.empty());
  // 14 s plus 1334 ms is 15.334 s, just past the latest expiry of 15 s plus 333 ms of jitter.
  clock.Advance(1334ms);
  ASSERT_EQ(p.initiations.size(), 1u);
  EXPECT_GE(p.initiations[0], 15s);
  EXPECT_EQ(p.lines.front(), "peer(AAAA…AAAA) - Retrying handshake because we stopped hearing back after 15 seconds");
  EXPECT_EQ(p.timers.handshake_attempts.load(), 1u);
}

TEST(PeerTimers, AnswerDisarmsTheNewHandshake) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.timers.DataSent();
  clock.Advance(10s);
  p.timers.AnyAuthenticatedPacketReceived();
  clock.Advance(60s);
  EXPECT_TRUE(p.initiations.empty());
}

TEST(PeerTimers, KeysAreZeroedAfter540s) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.timers.SessionDerived();
  // No jitter is added to this delay, so one second less must leave the keys alone.
  clock.Advance(539s);
  EXPECT_EQ(p.zeroings, 0);
  clock.Advance(1s);
  EXPECT_EQ(p.zeroings, 1);
  EXPECT_EQ(p.lines.back(), "peer(AAAA…AAAA) - Removing all keys, since we haven't received a new one in 540 seconds");
}

TEST(PeerTimers, InactiveTimersArmNothingButHandshakeCompleteStillCounts) {
  fakeclock::FakeClock clock;
  FakePeer p(clock);
  p.active = false;
  // Nonzero, so that only the inactive state keeps the persistent keepalive from being armed.
  p.keepalive_interval = 1;
  // Values other than the defaults, so that the resets by HandshakeComplete can be seen.
  p.timers.handshake_attempts.store(3);
  p.timers.sent_last_minute_handshake.store(true);
  p.timers.DataSent();
  p.timers.DataReceived();
  p.timers.HandshakeInitiated();
  p.timers.SessionDerived();
  p.timers.AnyAuthenticatedPacketTraversal();
  p.timers.HandshakeComplete();
  for (Timer* t : {&p.timers.retransmit_handshake, &p.timers.send_keepalive, &p.timers.new_handshake,
                   &p.timers.zero_key_material, &p.timers.persistent_keepalive}) {
    EXPECT_FALSE(t->IsPending());
  }
  EXPECT_EQ(p.timers.handshake_attempts.load(), 0u);
  EXPECT_FALSE(p.timers.sent_last_minute_handshake.load());
  EXPECT_EQ(p.last_handshake_nano, clock.Now().UnixNano());
}

TEST(Timer, ModMovesAnArmedTimerBothWays) {
  fakeclock::FakeClock clock;
  std::vector<base::Duration> fired;
  base::Time start = clock.Now();
  Timer t(clock, [&] { fired.push_back(clock.Since(start)); });
  t.Mod(10s);
  t.Mod(3s);  // earlier
  clock.Advance(5s);
  t.Mod(10s);  // later than nothing pending: 15 s
  t.Mod(20s);  // later: 25 s
  clock.Advance(30s);
  EXPECT_EQ(fired, (std::vector<base::Duration>{3s, 25s}));
  t.Mod(1s);
  t.Del();
  clock.Advance(5s);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(Timer, DelSyncWaitsForARunningExpiry) {
  fakeclock::FakeClock clock;
  std::atomic<int> seq{0};
  std::atomic<bool> entered{false}, release{false};
  int expiry_done = 0, delsync_done = 0;
  Timer t(clock, [&] {
    entered = true;
    while (!release.load()) std::this_thread::yield();
    expiry_done = ++seq;
  });
  t.Mod(1s);
  // A thread of its own, because the expiry spins until release is set below.
  std::thread advancer([&] { clock.Advance(1s); });
  while (!entered.load()) std::this_thread::yield();
  std::thread deleter([&] {
    t.DelSync();
    delsync_done = ++seq;
  });
  // Set without waiting for DelSync to block: the expiry has been entered and Fire holds running,
  // so DelSync cannot return before it ends, however the threads are scheduled.
  release = true;
  advancer.join();
  deleter.join();
  EXPECT_LT(expiry_done, delsync_done);
  EXPECT_FALSE(t.IsPending());
}

}  // namespace
}  // namespace engine::device
