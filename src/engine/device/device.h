// One WireGuard interface running in this process: its TUN device and UDP bind, the static
// identity, the peers, the tables the handshake works on, the work queues and pools of the data
// path, and the channel on which it reports each peer's connection state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "engine/conn/bind.h"
#include "engine/conn/rwmutex.h"
#include "engine/device/allowedips.h"
#include "engine/device/connection_state.h"
#include "engine/device/cookie.h"
#include "engine/device/indextable.h"
#include "engine/device/logger.h"
#include "engine/device/noise_protocol.h"
#include "engine/device/peer.h"
#include "engine/device/pools.h"
#include "engine/device/queue.h"
#include "base/task_group.h"
#include "engine/ratelimiter/ratelimiter.h"
#include "engine/rwcancel/rwcancel.h"
#include "engine/tun/tun.h"

namespace engine::device {

inline constexpr size_t MaxPeers = 1 << 16;
inline constexpr int32_t DefaultMTU = 1420;
// The largest transport content: a message buffer less the transport header and tag.
inline constexpr int32_t MaxContentSize = MaxMessageSize - MessageTransportSize;
// The handshake queue counts as full from here on (an eighth of its room).
inline constexpr size_t UnderLoadQueueSize = QueueHandshakeSize / 8;
inline constexpr base::Duration UnderLoadAfterTime = std::chrono::seconds(1);
// Crypto and handshake workers of each kind when the options name none (fewer on a machine
// with fewer processors). A peer's own tasks seal and open its packets; the workers only take
// over a backlog. Measured on one busy peer (bench/engine-throughput): two give the throughput
// of one per processor at less CPU per packet than either one or one per processor.
inline constexpr int kDefaultWorkers = 2;

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
// "Down", "Up", "Closed"; any other value "deviceState(<n>)".
std::string String(DeviceState s);

extern const base::Error ErrDeviceClosed;  // "device closed"
extern const base::Error ErrTooManyPeers;  // "too many peers"
extern const base::Error ErrExistingPeer;  // "adding existing Peer"

class Device {
 public:
  struct Options {
    Logger log;
    base::Clock* clock = nullptr;  // the system clock when none
    RandomSource random = RandomBytes;
    int workers = 0;  // workers of each kind; 0: kDefaultWorkers
    size_t max_peers = MaxPeers;
    // Called after the route listener has looked at a peer's reply: whether it cleared the
    // peer's cached source. Lets a caller follow the listener without waiting on time.
    std::function<void(const Peer& peer, bool cleared)> on_route_checked;
    // Endpoints given to the bind's parser carry the peer's public key in front.
    bool prepend_key_to_endpoint = false;
  };

  // The tables and the identity alone: no TUN device, no bind, no tasks (what the handshake
  // needs). NewDevice builds a running device.
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- lifecycle ----

  // Destroys the device: reports Disconnecting then Disconnected for every peer, closes the TUN
  // device and the bind, removes the peers, ends every task and closes the connection-state
  // channel. A second call does nothing.
  void Close();
  // Closed at the end of Close.
  base::Channel<std::monostate> Wait() const { return closed_; }
  base::Result<void> Up();
  base::Result<void> Down();
  DeviceState State() const { return static_cast<DeviceState>(state_.state.load(std::memory_order_acquire)); }
  bool IsUp() const { return State() == DeviceState::Up; }
  bool IsClosed() const { return State() == DeviceState::Closed; }
  bool IsUnderLoad();

  // ---- identity and peers ----

  // Replaces the static identity: drops a peer that has the new public key, re-keys the
  // cookie checker and every peer's precomputed secret, and expires current sessions.
  void SetPrivateKey(const NoisePrivateKey& sk);
  NoisePublicKey PublicKey() const;
  NoisePrivateKey PrivateKey() const;
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) const;
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // A snapshot of the peers, so callers can act on them without holding the table's lock.
  std::vector<std::shared_ptr<Peer>> Peers() const;
  size_t PeerCount() const;
  // The routing table from inner addresses to peers; it locks itself.
  AllowedIPs& AllowedIps() { return allowedips_; }

  // ---- bind ----

  // Closes the sockets and, when Up, opens them again on the configured port.
  base::Result<void> BindUpdate();
  // Configures the port (0: any) and updates the bind; the port reads 0 again when opening fails.
  base::Result<void> SetListenPort(uint16_t port);
  uint16_t ListenPort() const;
  base::Result<void> BindSetMark(uint32_t mark);
  base::Result<void> BindClose();
  std::shared_ptr<conn::Bind> Bind();
  void SendKeepalivesToPeersWithCurrentKeypair();
  void DisableSomeRoamingForBrokenMobileSemantics();

  // ---- connection states ----

  base::Channel<PeerConnectionState> GetPeerConnectionStateChannel() const { return conn_state_.peer_state_change; }
  void NotifyPeersStateChange(ConnectionState s);
  // Stores and sends s for peer unless it equals the stored state; Connecting after Connected
  // or Reconnecting is sent as Reconnecting. Waits while the channel is full.
  void ReportConnectionState(const Peer& peer, ConnectionState s);

  // ---- configuration ----

  // Serves configuration requests on a connected stream until it ends, then closes it.
  void IpcHandle(base::UniqueFd conn);
  // The configuration dump, and a set request, over in-memory text.
  base::Result<std::string> IpcGet();
  base::Result<void> IpcSet(std::string_view config);

  // ---- pools ----

  MessageBuffer* GetMessageBuffer() { return pool_->GetMessageBuffer(); }
  void PutMessageBuffer(MessageBuffer* b) { pool_->PutMessageBuffer(b); }
  QueueInboundElement* GetInboundElement() { return pool_->GetInboundElement(); }
  void PutInboundElement(QueueInboundElement* e) { pool_->PutInboundElement(e); }
  QueueOutboundElement* GetOutboundElement() { return pool_->GetOutboundElement(); }
  void PutOutboundElement(QueueOutboundElement* e) { pool_->PutOutboundElement(e); }
  // An outbound element with a message buffer.
  QueueOutboundElement* NewOutboundElement();

  // ---- handshake messages (beside the protocol) ----

  base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  base::Result<MessageResponse> CreateMessageResponse(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);
  // Removes keypair's index from the index table; nothing for none.
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  const Logger& Log() const { return log_; }
  // The MTU packets are padded to, as the TUN device last reported it (capped).
  int32_t MTU() const { return tun_.mtu.load(std::memory_order_relaxed); }

 private:
  friend std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device>, std::shared_ptr<conn::Bind>, Logger, Options);
  friend class Peer;
  friend class DeviceUapi;
  friend struct TestAccess;  // tests' and benchmarks' way in: test_access.h

  void Start(int workers);
  // The data path's tasks.
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  void RoutineReadFromTUN();
  void RoutineReceiveIncoming(conn::ReceiveFunc recv);
  void RoutineTUNEventReader();
  base::Result<void> ChangeState(DeviceState want);
  base::Result<void> UpLocked();
  base::Result<void> DownLocked();
  base::Result<void> CloseBindLocked();
  void ClearPeerSourcesLocked();
  void SetPrivateKeyLocked(const NoisePrivateKey& sk, std::shared_ptr<Peer>& removed);
  void DetachPeerLocked(const std::shared_ptr<Peer>& peer);
  void StopDetachedPeer(const std::shared_ptr<Peer>& peer);
  base::Result<std::shared_ptr<rwcancel::RWCancel>> StartRouteListener(const std::shared_ptr<conn::Bind>& bind);
  void RoutineRouteListener(int fd, std::shared_ptr<rwcancel::RWCancel> cancel);

  // Per-packet work of the data path, called by the tasks above.
  // The route of the packets read before, used again while the routing table stays unchanged:
  // the packets of one segment all go to one peer.
  struct RouteCache {
    uint64_t generation = 0;
    std::array<uint8_t, 16> dst{};
    size_t dst_size = 0;  // 0: nothing remembered
    std::shared_ptr<Peer> peer;
  };
  // A packet read from the TUN device into elem; elem is set to none when it was taken, and
  // the peer whose staging queue took it is returned (route.peer holds it): the caller sends
  // its staged packets on.
  Peer* HandleTunPacket(QueueOutboundElement*& elem, size_t size, RouteCache& route);
  // The wake-ups a receive task owes at the end of its batch, so that a batch costs one each,
  // and the batch's last session found: the datagrams of a batch mostly share one.
  struct PendingWakes {
    std::shared_ptr<Peer> peer;  // its receiver was given packets without being woken
    bool decryption = false;     // the decryption workers were given packets without being woken
    uint32_t index = 0;          // the receiver index last looked up, while entry holds a session
    uint64_t index_generation = 0;
    IndexTableEntry entry;
  };
  // A datagram received into buffer from ep; buffer is set to none when it was taken. Wake-ups
  // it leaves owed go into wakes (a peer there before another is woken first); the caller
  // settles them with WakePending at the end of its batch.
  void HandleDatagram(MessageBuffer*& buffer, size_t size, std::shared_ptr<conn::Endpoint>& ep, PendingWakes& wakes);
  // The datagram at datagram, which lies in buffer: whether it was queued, its element then
  // holding buffer too. ep as above.
  bool QueueDatagram(MessageBuffer* buffer, std::span<uint8_t> datagram, std::shared_ptr<conn::Endpoint>& ep,
                     PendingWakes& wakes);
  void WakePending(PendingWakes& wakes);
  // A buffer of size bytes holding datagrams of segment bytes each (the last may be shorter),
  // coalesced by the kernel from one sender: each is handled as HandleDatagram does, in place;
  // buffer is set to none while one of them still lies in it.
  void HandleCoalesced(MessageBuffer*& buffer, size_t size, size_t segment, std::shared_ptr<conn::Endpoint>& ep,
                       PendingWakes& wakes);
  void EncryptElement(QueueOutboundElement* elem);
  void DecryptElement(QueueInboundElement* elem);
  void HandleHandshakeElement(QueueHandshakeElement& elem);
  // Answers a handshake message refused under load with a cookie reply.
  base::Result<void> SendHandshakeCookie(const QueueHandshakeElement& elem);

  base::Clock& clock_;
  const RandomSource random_;
  Logger log_;
  const bool prepend_key_to_endpoint_;

  struct {
    std::atomic<uint32_t> state{static_cast<uint32_t>(DeviceState::Down)};
    base::WaitGroup stopping;  // the TUN reader
    std::mutex mu;             // serialises every change of state
  } state_;

  struct {
    base::WaitGroup stopping;  // the UDP receive tasks
    mutable conn::RWMutex mu;
    std::shared_ptr<conn::Bind> bind;
    std::shared_ptr<rwcancel::RWCancel> netlink_cancel;  // the route listener's; none when none runs
    uint16_t port = 0;
    std::atomic<uint32_t> fwmark{0};  // written under mu; the route listener reads it without
  } net_;

  struct {
    mutable std::shared_mutex mutex;
    NoisePrivateKey private_key;
    NoisePublicKey public_key;
  } static_identity_;

  struct Rate {
    explicit Rate(const base::Clock& c) : limiter(c) {}
    std::atomic<int64_t> under_load_until{0};  // Unix nanoseconds
    ratelimiter::Ratelimiter limiter;
  } rate_;

  struct {
    mutable std::shared_mutex mutex;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> key_map;
  } peers_;

  AllowedIPs allowedips_;
  IndexTable index_table_;
  CookieChecker cookie_checker_;

  std::shared_ptr<Pools> pool_;

  struct {
    WorkQueue<QueueOutboundElement*> encryption{QueueOutboundSize};
    WorkQueue<QueueInboundElement*> decryption{QueueInboundSize};
    WorkQueue<QueueHandshakeElement> handshake{QueueHandshakeSize};
  } queue_;

  struct {
    std::mutex mu;
    std::unordered_map<NoisePublicKey, ConnectionState, NoisePublicKeyHash> peer_states;
    base::Channel<PeerConnectionState> peer_state_change{128};
  } conn_state_;

  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<int32_t> mtu{0};
  } tun_;

  std::shared_mutex ipc_mutex_;  // the configuration protocol's

  std::function<void(const Peer&, bool)> on_route_checked_;
  size_t max_peers_;
  bool started_ = false;
  base::WaitGroup handshake_workers_;
  base::Channel<std::monostate> closed_{0};
  base::TaskGroup tasks_;  // last: waited for first when the device goes
};

// Builds a device over tun and bind and starts its tasks; it is Down until the TUN device
// reports the link up. The owner must read the connection-state channel until Close has
// closed it.
std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
                                  Device::Options options = {});

}  // namespace engine::device
