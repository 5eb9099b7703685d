#include "engine/device/device.h"

#include <mutex>
#include <thread>
#include <vector>

namespace engine::device {

const base::Error ErrDeviceClosed = base::NewError("device closed");
const base::Error ErrTooManyPeers = base::NewError("too many peers");
const base::Error ErrExistingPeer = base::NewError("adding existing Peer");

std::string String(DeviceState s) {
  switch (s) {
    case DeviceState::Down:
      return "Down";
    case DeviceState::Up:
      return "Up";
    case DeviceState::Closed:
      return "Closed";
  }
  return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

Device::Device(Options options)
    : clock(options.clock ? *options.clock : base::SystemClock()),
      random(std::move(options.random)),
      log(std::move(options.log)),
      rate(clock),
      index_table(random),
      cookie_checker(clock, random),
      pool(std::make_shared<Pools>()),
      on_route_checked_(std::move(options.on_route_checked)),
      max_peers_(options.max_peers) {
  index_table.Init();
}

Device::~Device() {
  if (started_) {
    Close();
  } else {
    RemoveAllPeers();
  }
  tasks_.JoinAll();
}

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, const bool* prepend_key_to_endpoint, Device::Options options) {
  options.log = std::move(logger);
  int workers = options.workers;
  auto dev = std::make_unique<Device>(std::move(options));
  dev->prepend_key_to_endpoint = prepend_key_to_endpoint && *prepend_key_to_endpoint;
  dev->net.bind = std::move(bind);
  dev->tun.device = std::move(tun_device);
  dev->Start(workers);
  return dev;
}

namespace {

// The MTU a device may take: larger ones would let padding and tag run past a message buffer.
// The text is the note for the log line, empty when the value stays.
std::pair<int32_t, std::string> CapMTU(int32_t mtu) {
  if (mtu <= MaxContentSize) return {mtu, ""};
  return {MaxContentSize, fmt::format(" (too large, capped at {})", MaxContentSize)};
}

}  // namespace

void Device::Start(int workers) {
  started_ = true;
  auto mtu = tun.device->MTU();
  if (!mtu) {
    log.Errorf("Trouble determining MTU, assuming default: {}", mtu.error());
    tun.mtu.store(DefaultMTU);
  } else {
    auto [value, too_large] = CapMTU(*mtu);
    if (!too_large.empty()) log.Verbosef("MTU {}{}", *mtu, too_large);
    tun.mtu.store(value);
  }
  rate.limiter.Init();

  int n = workers > 0 ? workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  queue.encryption.AddHold(n);  // the handshake workers write keepalives
  handshake_workers_.Add(n);
  for (int i = 1; i <= n; ++i) {
    tasks_.Go([this, i] { RoutineEncryption(i); });
    tasks_.Go([this, i] { RoutineDecryption(i); });
    tasks_.Go([this, i] { RoutineHandshake(i); });
  }
  state.stopping.Add(1);
  queue.encryption.AddHold();
  tasks_.Go([this] { RoutineReadFromTUN(); });
  tasks_.Go([this] { RoutineTUNEventReader(); });
}

// ---- state ----

base::Result<void> Device::Up() { return ChangeState(DeviceState::Up); }
base::Result<void> Device::Down() { return ChangeState(DeviceState::Down); }

base::Result<void> Device::ChangeState(DeviceState want) {
  std::lock_guard lk(state.mu);
  DeviceState old = State();
  if (old == DeviceState::Closed) {
    log.Verbosef("Interface closed, ignored requested State {}", String(want));
    return {};
  }
  if (want == old) return {};
  base::Result<void> err;
  if (want == DeviceState::Up) {
    state.state.store(static_cast<uint32_t>(DeviceState::Up), std::memory_order_release);
    err = UpLocked();
    if (!err) {
      state.state.store(static_cast<uint32_t>(DeviceState::Down), std::memory_order_release);
      (void)DownLocked();
    }
  } else {
    state.state.store(static_cast<uint32_t>(DeviceState::Down), std::memory_order_release);
    err = DownLocked();
  }
  log.Verbosef("Interface State was {}, requested {}, now {}", String(old), String(want), String(State()));
  return err;
}

std::vector<std::shared_ptr<Peer>> Device::PeerList() const {
  std::shared_lock lk(peers.mutex);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.key_map.size());
  for (auto& [pk, peer] : peers.key_map) all.push_back(peer);
  return all;
}

base::Result<void> Device::UpLocked() {
  if (auto r = BindUpdate(); !r) {
    log.Errorf("Unable to update bind: {}", r.error());
    return r;
  }
  for (auto& peer : PeerList()) {
    peer->Start();
    if (peer->persistent_keepalive_interval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

base::Result<void> Device::DownLocked() {
  auto r = BindClose();
  if (!r) log.Errorf("Bind close failed: {}", r.error());
  // Stopped outside the table's lock, for the same reason as in DetachPeerLocked.
  for (auto& peer : PeerList()) peer->Stop();
  return r;
}

bool Device::IsUnderLoad() {
  base::Time now = clock.Now();
  if (queue.handshake.Size() >= UnderLoadQueueSize) {
    rate.under_load_until.store(now.Add(UnderLoadAfterTime).UnixNano(), std::memory_order_relaxed);
    return true;
  }
  return now.UnixNano() < rate.under_load_until.load(std::memory_order_relaxed);
}

void Device::Close() {
  std::lock_guard lk(state.mu);
  if (IsClosed()) return;
  NotifyPeersStateChange(ConnectionStateDisconnecting);
  state.state.store(static_cast<uint32_t>(DeviceState::Closed), std::memory_order_release);
  log.Verbosef("Device closing");
  NotifyPeersStateChange(ConnectionStateDisconnected);

  if (tun.device) (void)tun.device->Close();
  (void)DownLocked();
  RemoveAllPeers();

  queue.encryption.ReleaseHold();
  queue.decryption.ReleaseHold();
  queue.handshake.ReleaseHold();
  state.stopping.Wait();
  handshake_workers_.Wait();
  // Reports come only from tasks that have ended by now.
  conn_state.peer_state_change.Close();

  rate.limiter.Close();
  log.Verbosef("Device closed");
  closed_.Close();
}

// ---- identity and peers ----

void Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::shared_ptr<Peer> removed;  // stopped once the locks below are released
  SetPrivateKeyLocked(sk, removed);
  if (removed) StopDetachedPeer(removed);
}

void Device::SetPrivateKeyLocked(const NoisePrivateKey& sk, std::shared_ptr<Peer>& removed) {
  std::unique_lock id_lock(static_identity.mutex);
  if (sk.Equals(static_identity.private_key)) return;

  std::unique_lock peers_lock(peers.mutex);
  NoisePublicKey pk = sk.PublicKey();
  // A peer with our own public key would be a handshake with ourselves.
  if (auto it = peers.key_map.find(pk); it != peers.key_map.end()) {
    removed = it->second;
    DetachPeerLocked(removed);
  }

  static_identity.private_key = sk;
  static_identity.public_key = pk;
  cookie_checker.Init(pk);

  for (auto& [key, peer] : peers.key_map) {
    std::unique_lock hs(peer->handshake.mutex);
    peer->handshake.precomputed_static_static = sk.SharedSecret(peer->handshake.remote_static);
  }
  for (auto& [key, peer] : peers.key_map) peer->ExpireCurrentKeypairs();
}

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return base::Fail(ErrDeviceClosed);
  std::shared_lock id_lock(static_identity.mutex);
  std::unique_lock peers_lock(peers.mutex);
  if (peers.key_map.size() >= max_peers_) return base::Fail(ErrTooManyPeers);
  if (peers.key_map.contains(pk)) return base::Fail(ErrExistingPeer);
  auto peer = std::make_shared<Peer>(this, pk);
  std::unique_lock peer_lock(peer->mu);
  {
    std::unique_lock hs(peer->handshake.mutex);
    peer->handshake.precomputed_static_static = static_identity.private_key.SharedSecret(pk);
    peer->handshake.remote_static = pk;
  }
  peer->endpoint.reset();
  peers.key_map.emplace(pk, peer);
  peer->TimersInit();
  if (IsUp()) peer->Start();
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock lk(peers.mutex);
  auto it = peers.key_map.find(pk);
  return it == peers.key_map.end() ? nullptr : it->second;
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lk(peers.mutex);
    auto it = peers.key_map.find(pk);
    if (it == peers.key_map.end()) return;
    peer = it->second;
    DetachPeerLocked(peer);
  }
  StopDetachedPeer(peer);
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::unique_lock lk(peers.mutex);
    all.reserve(peers.key_map.size());
    for (auto& [pk, peer] : peers.key_map) all.push_back(peer);
    for (auto& peer : all) DetachPeerLocked(peer);
    peers.key_map = {};
  }
  for (auto& peer : all) StopDetachedPeer(peer);
}

// Stopping a peer waits for its timers, and a timer that is building an initiation needs the
// identity lock, so removal takes the peer out of the trie and the table under the locks and
// stops it only after they are released.
void Device::DetachPeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips.RemoveByPeer(*peer);
  peers.key_map.erase(peer->PublicKey());
}

// The stored connection state stays: a peer added again with the same key continues from it.
void Device::StopDetachedPeer(const std::shared_ptr<Peer>& peer) {
  peer->Stop();
  // A peer that never ran may still hold a handshake whose index keeps it reachable.
  peer->ZeroAndFlushAll();
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (keypair) index_table.Delete(keypair->local_index);
}

// ---- bind ----

base::Result<void> Device::CloseBindLocked() {
  if (net.netlink_cancel) {
    (void)net.netlink_cancel->Cancel();
    net.netlink_cancel.reset();
  }
  base::Result<void> err;
  if (net.bind) err = net.bind->Close();
  net.stopping.Wait();
  return err;
}

void Device::ClearPeerSourcesLocked() {
  std::shared_lock lk(peers.mutex);
  for (auto& [pk, peer] : peers.key_map) {
    std::unique_lock pl(peer->mu);
    if (peer->endpoint) peer->endpoint->ClearSrc();
  }
}

base::Result<void> Device::BindUpdate() {
  std::unique_lock lk(net.mu);
  if (auto r = CloseBindLocked(); !r) return r;
  if (!IsUp() || !net.bind) return {};

  auto opened = net.bind->Open(net.port);
  if (!opened) {
    net.port = 0;
    return base::Fail(opened.error());
  }
  net.port = opened->port;
  auto listener = StartRouteListener(net.bind);
  if (!listener) {
    (void)net.bind->Close();
    net.port = 0;
    return base::Fail(listener.error());
  }
  net.netlink_cancel = std::move(*listener);
  if (net.fwmark != 0) {
    if (auto r = net.bind->SetMark(net.fwmark); !r) return r;
  }
  ClearPeerSourcesLocked();

  auto k = static_cast<int64_t>(opened->fns.size());
  net.stopping.Add(k);
  queue.decryption.AddHold(k);
  queue.handshake.AddHold(k);
  for (auto& fn : opened->fns) {
    tasks_.Go([this, fn = std::move(fn)]() mutable { RoutineReceiveIncoming(std::move(fn)); });
  }
  log.Verbosef("UDP bind has been updated");
  return {};
}

base::Result<void> Device::BindClose() {
  std::unique_lock lk(net.mu);
  return CloseBindLocked();
}

base::Result<void> Device::BindSetMark(uint32_t mark) {
  std::unique_lock lk(net.mu);
  if (mark == net.fwmark) return {};
  net.fwmark = mark;
  if (IsUp() && net.bind) {
    if (auto r = net.bind->SetMark(mark); !r) return r;
  }
  ClearPeerSourcesLocked();
  return {};
}

std::shared_ptr<conn::Bind> Device::Bind() {
  std::shared_lock lk(net.mu);
  return net.bind;
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (!IsUp()) return;
  std::shared_lock lk(peers.mutex);
  for (auto& [pk, peer] : peers.key_map) {
    auto kp = peer->keypairs.Current();
    if (kp && clock.Since(kp->created) <= RejectAfterTime) peer->SendKeepalive();
  }
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  std::shared_lock lk(peers.mutex);
  for (auto& [pk, peer] : peers.key_map) {
    std::unique_lock pl(peer->mu);
    peer->disable_roaming = peer->endpoint != nullptr;
  }
}

// ---- connection states ----

void Device::ReportConnectionState(const Peer& peer, ConnectionState s) {
  {
    std::lock_guard lk(conn_state.mu);
    auto it = conn_state.peer_states.find(peer.PublicKey());
    ConnectionState stored = it == conn_state.peer_states.end() ? ConnectionStateDisconnected : it->second;
    if (s == stored) return;
    if (s == ConnectionStateConnecting &&
        (stored == ConnectionStateConnected || stored == ConnectionStateReconnecting)) {
      s = ConnectionStateReconnecting;
    }
    conn_state.peer_states[peer.PublicKey()] = s;
  }
  (void)conn_state.peer_state_change.Send(PeerConnectionState{s, peer.PublicKey().ToBase64()});
}

void Device::NotifyPeersStateChange(ConnectionState s) {
  std::unique_lock lk(peers.mutex);
  for (auto& [pk, peer] : peers.key_map) ReportConnectionState(*peer, s);
}

// ---- TUN events ----

void Device::RoutineTUNEventReader() {
  log.Verbosef("Routine: event worker - started");
  auto events = tun.device->Events();
  while (auto ev = events.Recv()) {
    if (*ev & tun::EventMTUUpdate) {
      auto mtu = tun.device->MTU();
      if (!mtu) {
        log.Errorf("Failed to load updated MTU of device: {}", mtu.error());
        continue;
      }
      if (*mtu < 0) {
        log.Errorf("MTU not updated to negative value: {}", *mtu);
        continue;
      }
      auto [value, too_large] = CapMTU(*mtu);
      if (tun.mtu.exchange(value) != value) log.Verbosef("MTU updated: {}{}", value, too_large);
    }
    if (*ev & tun::EventUp) {
      log.Verbosef("Interface up requested");
      (void)ChangeState(DeviceState::Up);
    }
    if (*ev & tun::EventDown) {
      log.Verbosef("Interface down requested");
      (void)ChangeState(DeviceState::Down);
    }
  }
  log.Verbosef("Routine: event worker - stopped");
}

}  // namespace engine::device
