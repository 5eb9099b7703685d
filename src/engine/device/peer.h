// One remote WireGuard peer of a device: its handshake, keypairs, cookie state, allowed-IPs
// entries, endpoint, queues and the two sequential tasks that keep its packets in order.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "engine/conn/bind.h"
#include "engine/conn/rwmutex.h"
#include "engine/device/allowedips.h"
#include "engine/device/connection_state.h"
#include "engine/device/constants.h"
#include "engine/device/cookie.h"
#include "engine/device/keypair.h"
#include "engine/device/noise_protocol.h"
#include "engine/device/pools.h"
#include "engine/device/timers.h"

namespace engine::device {

class Device;

extern const base::Error ErrNoEndpoint;  // "no known endpoint for Peer"

// Peers live in shared ownership: the device's map, the allowed-IPs table, the index table and
// queued elements all hold them, and a removed peer goes when the last of those lets go.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // device may be none for a peer that only takes part in an allowed-IPs table; such a peer
  // has no queues and never starts.
  Peer(Device* device, const NoisePublicKey& pk);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "peer(" + first four + "…" + characters 39 to 42 of the key's base64 + ")".
  std::string String() const { return name_; }
  const NoisePublicKey& PublicKey() const { return public_key_; }

  // Runs the sequential tasks; nothing on a closed device or a running peer.
  void Start();
  // Ends the sequential tasks and the timers, and wipes keys and handshake.
  void Stop();
  bool IsRunning() const { return is_running_.load(std::memory_order_acquire); }

  // The key mixed into every handshake with this peer; all zero when none.
  NoisePresharedKey PresharedKey() const;
  void SetPresharedKey(const NoisePresharedKey& key);

  // Derives the transport keypair of a finished handshake and rotates the keypair slots.
  base::Result<void> BeginSymmetricSession();
  // True when keypair was next and has now become current (the peer confirmed it).
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair);
  // Forgets all three keypairs and the handshake, with their indices, and drops staged packets.
  void ZeroAndFlushAll();
  // Ends the handshake in progress and makes the current and next keypair unusable for
  // sending, so that the next packet starts a new handshake.
  void ExpireCurrentKeypairs();

  // Sends buf to the endpoint through the device's bind; nothing on a closed device.
  base::Result<void> SendBuffer(std::span<const uint8_t> buf);
  // Sends bufs in order; sent counts those that went out (on an error, the index of the one
  // the error belongs to; nothing after it was sent). All count as sent on a closed device.
  base::Result<void> SendBuffers(std::span<const std::span<const uint8_t>> bufs, size_t& sent);
  // Roams to the endpoint a packet came from (a copy is kept unless it is the same one).
  void SetEndpointFromPacket(const std::shared_ptr<conn::Endpoint>& ep);
  void ReportConnectionState(ConnectionState s);

  // ---- data path ----

  void StagePacket(QueueOutboundElement* elem);
  void SendStagedPackets();
  void FlushStagedPackets();
  void SendKeepalive();
  // Starts a handshake. A fresh one (not a retry) opens an initiation cycle; at most one is
  // sent per 5 s. The error is a failure to build or send it.
  base::Result<void> SendHandshakeInitiation(bool is_retry);
  base::Result<void> SendHandshakeResponse();

 private:
  friend class Device;
  friend class DeviceUapi;
  friend class AllowedIPs;   // keeps trie_entries_
  friend struct TestAccess;  // tests' and benchmarks' way in: test_access.h

  // Whether the timers may be armed: the peer runs on a device that is up.
  bool TimersActive() const;

  // The sequential tasks: they keep the peer's packets in order.
  void RoutineSequentialSender();
  void RoutineSequentialReceiver();
  // Per-packet work of the sequential tasks, on sealed (opened) elements.
  void SendElements(std::span<QueueOutboundElement* const> elems);
  // What the receiver's checks of one batch leave for its end: the timers and the key's
  // freshness are seen to once per batch, as after its last packet, and what one packet
  // looked up serves the next of the same flow.
  struct ReceivedBatch {
    bool authenticated = false;                // an element opened and passed the replay filter
    int data = 0;                              // elements that carried a packet
    const conn::Endpoint* endpoint = nullptr;  // the last one taken as the peer's endpoint
    uint64_t allowed_generation = 0;
    std::array<uint8_t, 16> source{};
    size_t source_size = 0;  // 0: none checked yet
    bool source_allowed = false;
  };
  // The checks of an opened element: true when out (its buffer up to the packet's end) is to
  // be written to the TUN device.
  bool ReceiveElement(QueueInboundElement* elem, std::span<uint8_t>& out, ReceivedBatch& batch);
  // The timer events and the key check of a batch's authenticated elements.
  void ReceivedBatchDone(const ReceivedBatch& batch);
  // Whether src is among this peer's allowed prefixes; batch remembers the answer.
  bool SourceAllowed(std::span<const uint8_t> src, ReceivedBatch& batch);
  // Writes the packets to the TUN device in order, then flushes it when nothing more waits.
  void WriteToTUN(std::span<const std::span<uint8_t>> packets);
  void KeepKeyFreshSending();
  void KeepKeyFreshReceiving();

  // What the timers do to this peer.
  class TimerHooks : public TimerPeer {
   public:
    explicit TimerHooks(Peer& p) : p_(p) {}
    bool TimersActive() const override { return p_.TimersActive(); }
    const Logger& Log() const override;
    std::string String() const override { return p_.String(); }
    uint32_t PersistentKeepaliveInterval() const override { return p_.persistent_keepalive_interval_.load(); }
    void SendHandshakeInitiation(bool is_retry) override {
      base::IgnoreError(p_.SendHandshakeInitiation(is_retry), "the handshake timers retry");
    }
    void SendKeepalive() override { p_.SendKeepalive(); }
    void FlushStagedPackets() override { p_.FlushStagedPackets(); }
    void ZeroAndFlushAll() override { p_.ZeroAndFlushAll(); }
    void ClearEndpointSrc() override;
    void ReportHandshakeTimeout() override;
    void RecordHandshake(int64_t unix_nano) override { p_.stats_.last_handshake_nano.store(unix_nano); }

   private:
    Peer& p_;
  };

  std::atomic<bool> is_running_{false};
  conn::RWMutex mu_;  // guards endpoint_ and disable_roaming_
  Keypairs keypairs_;
  Handshake handshake_;
  Device* device_;
  std::shared_ptr<conn::Endpoint> endpoint_;

  struct {
    std::atomic<uint64_t> tx_bytes{0};
    std::atomic<uint64_t> rx_bytes{0};
    std::atomic<int64_t> last_handshake_nano{0};
  } stats_;
  bool disable_roaming_ = false;

  TimerHooks timer_hooks_{*this};
  PeerTimers timers_;

  struct {
    std::unique_ptr<Ring<QueueOutboundElement*>> staged;  // room for 128
    std::unique_ptr<AutodrainingOutboundQueue> outbound;
    std::unique_ptr<AutodrainingInboundQueue> inbound;
  } queue_;

  CookieGenerator cookie_generator_;
  TrieEntryList trie_entries_;                              // guarded by the device's AllowedIPs lock
  std::atomic<uint32_t> persistent_keepalive_interval_{0};  // seconds; 0: off

  std::mutex state_mu_;  // serialises Start and Stop
  std::thread sender_;
  std::thread receiver_;
  NoisePublicKey public_key_;
  std::string name_;
};

}  // namespace engine::device
