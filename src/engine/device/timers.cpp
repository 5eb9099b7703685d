/*
 * Turns packet and handshake events into delayed actions on a peer. A Timer keeps the wanted
 * expiry in a shared State, and the clock's callback, Fire, decides whether to run the expiry
 * function, arm the clock again for the time left, or do nothing. The event methods of PeerTimers
 * arm and disarm these timers while the peer reports them active, and the expiries call back into
 * the peer. Fire takes running before modifying, while Mod and Del take just modifying, so an
 * expiry can arm or disarm its own timer.
 */
#include "engine/device/timers.h"

#include <random>

namespace engine::device {

base::Duration TimerJitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 333)(rng));
}

// Shared because the clock's callback holds a weak reference and can come late. The modifying lock
// guards pending, due, armed and armed_due; running is held for as long as the expiry function
// runs.
struct Timer::State {
  base::Clock& clock;
  std::function<void()> expiry;
  std::unique_ptr<base::Timer> sys;
  mutable std::shared_mutex modifying;
  std::mutex running;
  bool pending = false;
  base::Time due;        // when the expiry is wanted
  bool armed = false;    // the clock's timer is set
  base::Time armed_due;  // for when

  State(base::Clock& c, std::function<void()> fn) : clock(c), expiry(std::move(fn)) {}

  // Called with modifying held for writing.
  void ArmLocked(base::Duration d, base::Time at) {
    sys->Reset(d);
    armed = true;
    armed_due = at;
  }

  static void Fire(const std::weak_ptr<State>& weak) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard run(s->running);
    {
      std::unique_lock lk(s->modifying);
      // Cleared even when nothing is pending, so that the next Mod sets the clock again.
      s->armed = false;
      if (!s->pending) return;
      // Positive when Mod moved the expiry back: armed for 15 s but due at 25 s, this fires at 15
      // s with 10 s left.
      base::Duration left = s->due.Sub(s->clock.Now());
      if (left > base::Duration::zero()) {
        s->ArmLocked(left, s->due);
        return;
      }
      // Cleared before the expiry runs, so that a Mod made by the expiry stays in force.
      s->pending = false;
    }
    s->expiry();
  }
};

Timer::Timer(base::Clock& clock, std::function<void()> expiry) : s_(std::make_shared<State>(clock, std::move(expiry))) {
  std::weak_ptr<State> weak = s_;
  // Made armed far ahead and stopped at once, so that it starts disarmed with its callback bound.
  s_->sys = s_->clock.AfterFunc(std::chrono::hours(1), [weak] { State::Fire(weak); });
  s_->sys->Stop();
}

Timer::~Timer() {
  DelSync();
  s_->sys->Stop();
}

void Timer::Mod(base::Duration d) {
  std::unique_lock lk(s_->modifying);
  base::Time at = s_->clock.Now().Add(d);
  s_->pending = true;
  s_->due = at;
  // After a Del the clock may still be armed; a later expiry then relies on that early firing.
  if (!s_->armed || at.Before(s_->armed_due)) s_->ArmLocked(d, at);
}

void Timer::Del() {
  std::unique_lock lk(s_->modifying);
  // The clock's timer may stay set: its expiry finds nothing pending and does nothing.
  s_->pending = false;
}

void Timer::DelSync() {
  Del();
  // Blocks while Fire holds this mutex, so an expiry must not call DelSync on its own timer.
  std::lock_guard run(s_->running);
  // The expiry just waited for may have armed the timer again.
  Del();
}

bool Timer::IsPending() const {
  std::shared_lock lk(s_->modifying);
  return s_->pending;
}

PeerTimers::PeerTimers(base::Clock& clock, TimerPeer& peer)
    : retransmit_handshake(clock, [this] { ExpiredRetransmitHandshake(); }),
      send_keepalive(clock, [this] { ExpiredSendKeepalive(); }),
      new_handshake(clock, [this] { ExpiredNewHandshake(); }),
      zero_key_material(clock, [this] { ExpiredZeroKeyMaterial(); }),
      persistent_keepalive(clock, [this] { ExpiredPersistentKeepalive(); }),
      clock_(clock),
      peer_(peer) {}

void PeerTimers::Stop() {
  retransmit_handshake.DelSync();
  send_keepalive.DelSync();
  new_handshake.DelSync();
  zero_key_material.DelSync();
  persistent_keepalive.DelSync();
}

void PeerTimers::Start() {
  handshake_attempts.store(0);
  sent_last_minute_handshake.store(false);
  need_another_keepalive.store(false);
}

void PeerTimers::DataSent() {
  // Leaves a pending timer alone, so steady sending does not push the deadline away; a nonzero
  // count means a cycle already runs.
  if (peer_.TimersActive() && !new_handshake.IsPending() && handshake_attempts.load() == 0) {
    new_handshake.Mod(NewHandshakeDelay + TimerJitter());
  }
}

void PeerTimers::DataReceived() {
  if (!peer_.TimersActive()) return;
  if (!send_keepalive.IsPending()) {
    send_keepalive.Mod(KeepaliveTimeout);
  } else {
    need_another_keepalive.store(true);
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() {
  if (peer_.TimersActive()) send_keepalive.Del();
}

void PeerTimers::AnyAuthenticatedPacketReceived() {
  if (peer_.TimersActive()) new_handshake.Del();
}

void PeerTimers::HandshakeInitiated() {
  if (peer_.TimersActive()) retransmit_handshake.Mod(RekeyTimeout + TimerJitter());
}

void PeerTimers::HandshakeComplete() {
  if (peer_.TimersActive()) retransmit_handshake.Del();
  handshake_attempts.store(0);
  sent_last_minute_handshake.store(false);
  peer_.RecordHandshake(clock_.Now().UnixNano());
}

void PeerTimers::SessionDerived() {
  if (peer_.TimersActive()) zero_key_material.Mod(KeyZeroingDelay);
}

void PeerTimers::AnyAuthenticatedPacketTraversal() {
  uint32_t interval = peer_.PersistentKeepaliveInterval();
  if (interval > 0 && peer_.TimersActive()) persistent_keepalive.Mod(std::chrono::seconds(interval));
}

void PeerTimers::ExpiredRetransmitHandshake() {
  // With the first initiation counted as 1, expiries one to four log tries 2 to 5, and the fifth
  // finds 5 and gives up.
  if (handshake_attempts.load() < MaxHandshakeAttempts) {
    uint32_t n = handshake_attempts.fetch_add(1) + 1;
    peer_.Log().Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})", peer_.String(),
                         RekeyTimeout / std::chrono::seconds(1), n);
    // The source address may be what keeps the answer away.
    peer_.ClearEndpointSrc();
    peer_.SendHandshakeInitiation(true);
    return;
  }
  peer_.Log().Verbosef("{} - Handshake did not complete after {} attempts, giving up", peer_.String(),
                       MaxHandshakeAttempts);
  handshake_attempts.store(0);
  if (peer_.TimersActive()) send_keepalive.Del();
  peer_.FlushStagedPackets();
  // A deadline set by an earlier session stands and is not extended.
  if (peer_.TimersActive() && !zero_key_material.IsPending()) zero_key_material.Mod(KeyZeroingDelay);
  peer_.ReportHandshakeTimeout();
}

void PeerTimers::ExpiredSendKeepalive() {
  peer_.SendKeepalive();
  // Armed after the send, because a send reported through AnyAuthenticatedPacketSent disarms this
  // timer.
  if (need_another_keepalive.exchange(false) && peer_.TimersActive()) send_keepalive.Mod(KeepaliveTimeout);
}

void PeerTimers::ExpiredNewHandshake() {
  peer_.Log().Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds", peer_.String(),
                       NewHandshakeDelay / std::chrono::seconds(1));
  peer_.ClearEndpointSrc();
  peer_.SendHandshakeInitiation(false);
}

void PeerTimers::ExpiredZeroKeyMaterial() {
  peer_.Log().Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds", peer_.String(),
                       KeyZeroingDelay / std::chrono::seconds(1));
  peer_.ZeroAndFlushAll();
}

void PeerTimers::ExpiredPersistentKeepalive() {
  // The interval may have been set to 0 since the timer was armed.
  if (peer_.PersistentKeepaliveInterval() > 0) peer_.SendKeepalive();
}

}  // namespace engine::device
