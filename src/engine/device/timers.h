// The five timers of a WireGuard peer (handshake retransmission, passive keepalive, new
// handshake after one-sided traffic, key zeroing, persistent keepalive), the events through
// which the send and receive paths arm them, and the handshake-attempt accounting.
//
// A retransmission cycle gives up after five initiations (about 25 s) and reports the peer's
// handshake timeout; while a cycle runs, traffic starts no further initiation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/device/constants.h"
#include "engine/device/logger.h"

namespace engine::device {

inline constexpr base::Duration NewHandshakeDelay = KeepaliveTimeout + RekeyTimeout;
inline constexpr base::Duration KeyZeroingDelay = RejectAfterTime * 3;
// Initiations per cycle: retries run while fewer than this many were made.
inline constexpr uint32_t MaxHandshakeAttempts = 5;

// 0 to 333 ms in whole milliseconds, uniformly; not security-relevant.
base::Duration TimerJitter();

// A one-shot timer whose expiry runs a function on a task of its own. Re-arming is cheap: the
// clock's timer is moved only when the new expiry is earlier than the armed one; a later
// expiry is picked up when the armed one fires early and re-arms for the rest.
class Timer {
 public:
  Timer(base::Clock& clock, std::function<void()> expiry);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to expire after d, moving it when it is armed already.
  void Mod(base::Duration d);
  void Del();
  // Del, then waits for a running expiry to finish; afterwards the expiry function runs only
  // after a new Mod.
  void DelSync();
  bool IsPending() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// What the timers do to their peer.
class TimerPeer {
 public:
  virtual ~TimerPeer() = default;
  // The peer is running, belongs to a device and the device is up.
  virtual bool TimersActive() const = 0;
  virtual const Logger& Log() const = 0;
  virtual std::string String() const = 0;
  virtual uint32_t PersistentKeepaliveInterval() const = 0;
  virtual void SendHandshakeInitiation(bool is_retry) = 0;
  virtual void SendKeepalive() = 0;
  virtual void FlushStagedPackets() = 0;
  virtual void ZeroAndFlushAll() = 0;
  // Forgets the endpoint's sticky source address, under the peer's lock.
  virtual void ClearEndpointSrc() = 0;
  virtual void ReportHandshakeTimeout() = 0;
  // Keeps the time of a completed handshake for the configuration dump.
  virtual void RecordHandshake(int64_t unix_nano) = 0;
};

class PeerTimers {
 public:
  PeerTimers(base::Clock& clock, TimerPeer& peer);
  PeerTimers(const PeerTimers&) = delete;
  PeerTimers& operator=(const PeerTimers&) = delete;

  // Disarms all five and waits for running expiries; never from one of this peer's expiries.
  void Stop();
  // The counters of a freshly started peer.
  void Start();

  // Events of the send and receive paths.
  void DataSent();
  void DataReceived();
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void HandshakeInitiated();
  // Also when the timers are not active: ends the cycle and records the handshake time.
  void HandshakeComplete();
  void SessionDerived();
  void AnyAuthenticatedPacketTraversal();

  // The initiation cycle's counter; 0 when no cycle runs.
  std::atomic<uint32_t> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};

  Timer retransmit_handshake;
  Timer send_keepalive;
  Timer new_handshake;
  Timer zero_key_material;
  Timer persistent_keepalive;

 private:
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();

  base::Clock& clock_;
  TimerPeer& peer_;
};

}  // namespace engine::device
