/*
 * Runs the life of one device: starts its workers, moves it between Down, Up and Closed, opens and
 * closes the UDP bind to match, and keeps the peer table. Every state change runs under state_.mu
 * and goes through UpLocked or DownLocked, which open or close the bind and start or stop the
 * peers. Locks nest in a fixed order: state_.mu, net_.mu, peers_.mutex, then a peer's own mutex;
 * the identity lock also comes before peers_.mutex. Peers are detached under the locks and stopped
 * after they are released.
 */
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
    case DeviceState::Down: return "Down";
    case DeviceState::Up: return "Up";
    case DeviceState::Closed: return "Closed";
  }
  // A value outside the enum still gives readable text: 3 becomes "deviceState(3)".
  return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

// Members are initialised in the order the header declares them, so clock_ and random_ are ready
// when rate_, the index table, the cookie checker and the pools take them. They must come from the
// members here: options.random has already been moved from.
Device::Device(Options options)
    : clock_(options.clock ? *options.clock : base::SystemClock()),
      random_(std::move(options.random)),
      log_(std::move(options.log)),
      prepend_key_to_endpoint_(options.prepend_key_to_endpoint),
      rate_(clock_),
      index_table_(random_),
      cookie_checker_(clock_, random_),
      pool_(std::make_shared<Pools>(clock_)),
      on_route_checked_(std::move(options.on_route_checked)),
      max_peers_(options.max_peers) {
  index_table_.Init();
}

Device::~Device() {
  // A device that was never started has no tasks, holds or TUN device to wind up, so only its
  // peers are taken down.
  if (started_) {
    Close();
  } else {
    RemoveAllPeers();
  }
  // Close waits for the receive tasks, the TUN reader and the handshake workers, but not for the
  // crypto workers or the event reader. The event reader may itself be waiting in ChangeState for
  // state_.mu, which Close holds. All of them use this object, so they must end before its members
  // go.
  tasks_.Wait();
}

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, Device::Options options) {
  options.log = std::move(logger);
  // Read out before the options are moved into the device.
  int workers = options.workers;
  auto dev = std::make_unique<Device>(std::move(options));
  dev->net_.bind = std::move(bind);
  dev->tun_.device = std::move(tun_device);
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

// Runs once, after the TUN device and the bind are in place. The MTU is stored before any task
// starts, so no task sees the initial 0.
void Device::Start(int workers) {
  started_ = true;
  auto mtu = tun_.device->MTU();
  if (!mtu) {
    log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.error());
    tun_.mtu.store(DefaultMTU);
  } else {
    auto [value, too_large] = CapMTU(*mtu);
    if (!too_large.empty()) log_.Verbosef("MTU {}{}", *mtu, too_large);
    tun_.mtu.store(value);
  }
  rate_.limiter.Init();
  log_.Verbosef("TUN device: {}", tun_.device->Mode());

  // With workers 0 on eight processors this gives min(2, 8) = 2, and on a single processor 1.
  // hardware_concurrency may return 0 when the count is unknown, which max turns into 1. A
  // positive option is taken as it is, with no upper limit.
  int n = workers > 0 ? workers
                      : std::min(kDefaultWorkers, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  queue_.encryption.AddHold(n);  // the handshake workers write keepalives
  // Counted before the workers start, so that the wait in Close cannot see zero while one is still
  // coming up.
  handshake_workers_.Add(n);
  for (int i = 1; i <= n; ++i) {
    tasks_.Start([this, i] { RoutineEncryption(i); });
    tasks_.Start([this, i] { RoutineDecryption(i); });
    tasks_.Start([this, i] { RoutineHandshake(i); });
  }
  // This count and the hold below are taken for the TUN reader started next.
  state_.stopping.Add(1);
  queue_.encryption.AddHold();
  tasks_.Start([this] { RoutineReadFromTUN(); });
  tasks_.Start([this] { RoutineTUNEventReader(); });
}

// ---- state ----

base::Result<void> Device::Up() { return ChangeState(DeviceState::Up); }
base::Result<void> Device::Down() { return ChangeState(DeviceState::Down); }

base::Result<void> Device::ChangeState(DeviceState want) {
  std::lock_guard lk(state_.mu);
  DeviceState old = State();
  // Closed is final: a later request is logged and reported as success, so a TUN event that
  // arrives late does no harm.
  if (old == DeviceState::Closed) {
    log_.Verbosef("Interface closed, ignored requested State {}", String(want));
    return {};
  }
  if (want == old) return {};
  base::Result<void> err;
  if (want == DeviceState::Up) {
    // Stored before UpLocked runs, because BindUpdate opens sockets only when IsUp() holds.
    state_.state.store(static_cast<uint32_t>(DeviceState::Up), std::memory_order_release);
    err = UpLocked();
    // A failed start goes back to Down and undoes what was opened. The caller still gets the error
    // from UpLocked, not the one from the clean-up.
    if (!err) {
      state_.state.store(static_cast<uint32_t>(DeviceState::Down), std::memory_order_release);
      base::IgnoreError(DownLocked(), "the device is closing either way");
    }
  } else {
    // Stored before the bind is closed, so that a SetListenPort running alongside, which does not
    // take state_.mu, finds the device Down and does not open the sockets again.
    state_.state.store(static_cast<uint32_t>(DeviceState::Down), std::memory_order_release);
    err = DownLocked();
  }
  log_.Verbosef("Interface State was {}, requested {}, now {}", String(old), String(want), String(State()));
  return err;
}

std::vector<std::shared_ptr<Peer>> Device::Peers() const {
  std::shared_lock lk(peers_.mutex);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers_.key_map.size());
  for (auto& [pk, peer] : peers_.key_map) all.push_back(peer);
  return all;
}

// Needs state_.mu held and the state already Up. When the bind fails, no peer is started.
base::Result<void> Device::UpLocked() {
  if (auto r = BindUpdate(); !r) {
    log_.Errorf("Unable to update bind: {}", r.error());
    return r;
  }
  for (auto& peer : Peers()) {
    peer->Start();
    if (peer->persistent_keepalive_interval_.load() != 0) peer->SendKeepalive();
  }
  return {};
}

// Closing the bind first also waits for the receive tasks, so none of them is still handing
// packets to a peer being stopped. A failed close does not keep the peers from stopping; its error
// is returned afterwards.
base::Result<void> Device::DownLocked() {
  auto r = BindClose();
  if (!r) log_.Errorf("Bind close failed: {}", r.error());
  // Stopped outside the table's lock, for the same reason as in DetachPeerLocked.
  for (auto& peer : Peers()) peer->Stop();
  return r;
}

// Load is remembered for UnderLoadAfterTime after the queue was last seen at the threshold. Seen
// full at 10.0 s, the device counts as under load until just before 11.0 s even if the queue
// drains at once, and each further sighting moves the end on.
bool Device::IsUnderLoad() {
  base::Time now = clock_.Now();
  if (queue_.handshake.Size() >= UnderLoadQueueSize) {
    rate_.under_load_until.store(now.Add(UnderLoadAfterTime).UnixNano(), std::memory_order_relaxed);
    return true;
  }
  return now.UnixNano() < rate_.under_load_until.load(std::memory_order_relaxed);
}

// Holds state_.mu to the end, so a second caller waits and then finds the device Closed. Both
// notifications walk the peer table and so must come before RemoveAllPeers.
void Device::Close() {
  std::lock_guard lk(state_.mu);
  if (IsClosed()) return;
  NotifyPeersStateChange(ConnectionState::Disconnecting);
  state_.state.store(static_cast<uint32_t>(DeviceState::Closed), std::memory_order_release);
  log_.Verbosef("Device closing");
  NotifyPeersStateChange(ConnectionState::Disconnected);

  if (tun_.device) base::IgnoreError(tun_.device->Close(), "the device is closing either way");
  base::IgnoreError(DownLocked(), "the device is closing either way");
  RemoveAllPeers();

  // The device's own holds go only after DownLocked has waited out the receive tasks. Those taken
  // in Start and BindUpdate are counted separately.
  queue_.encryption.ReleaseHold();
  queue_.decryption.ReleaseHold();
  queue_.handshake.ReleaseHold();
  state_.stopping.Wait();
  handshake_workers_.Wait();
  // Reports come only from tasks that have ended by now.
  conn_state_.peer_state_change.Close();

  rate_.limiter.Close();
  log_.Verbosef("Device closed");
  // Last, so that whoever waits on Wait() finds the connection-state channel already closed.
  closed_.Close();
}

// ---- identity and peers ----

void Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::shared_ptr<Peer> removed;  // stopped once the locks below are released
  SetPrivateKeyLocked(sk, removed);
  if (removed) StopDetachedPeer(removed);
}

void Device::SetPrivateKeyLocked(const NoisePrivateKey& sk, std::shared_ptr<Peer>& removed) {
  std::unique_lock id_lock(static_identity_.mutex);
  // Setting the same key again leaves the sessions running.
  if (sk.Equals(static_identity_.private_key)) return;

  std::unique_lock peers_lock(peers_.mutex);
  NoisePublicKey pk = sk.PublicKey();
  // A peer with our own public key would be a handshake with ourselves.
  if (auto it = peers_.key_map.find(pk); it != peers_.key_map.end()) {
    // A reference of its own, since detaching erases the entry that it points to.
    removed = it->second;
    DetachPeerLocked(removed);
  }

  static_identity_.private_key = sk;
  static_identity_.public_key = pk;
  cookie_checker_.Init(pk);

  // Each precomputed secret depends on our private key. The identity lock stays held exclusively
  // until all are replaced, so nobody holding that lock sees the new key beside an old secret.
  for (auto& [key, peer] : peers_.key_map) {
    std::unique_lock hs(peer->handshake_.mutex);
    peer->handshake_.precomputed_static_static = sk.SharedSecret(peer->handshake_.remote_static);
  }
  for (auto& [key, peer] : peers_.key_map) peer->ExpireCurrentKeypairs();
}

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return base::Fail(ErrDeviceClosed);
  // Held until the peer is in the table. Otherwise SetPrivateKey could walk the table in between,
  // miss this peer and leave it with a secret made from the old key.
  std::shared_lock id_lock(static_identity_.mutex);
  std::unique_lock peers_lock(peers_.mutex);
  // Checked before the duplicate test, so a full table answers ErrTooManyPeers even for a key it
  // already holds.
  if (peers_.key_map.size() >= max_peers_) return base::Fail(ErrTooManyPeers);
  if (peers_.key_map.contains(pk)) return base::Fail(ErrExistingPeer);
  auto peer = std::make_shared<Peer>(this, pk);
  std::unique_lock peer_lock(peer->mu_);
  {
    std::unique_lock hs(peer->handshake_.mutex);
    peer->handshake_.precomputed_static_static = static_identity_.private_key.SharedSecret(pk);
    peer->handshake_.remote_static = pk;
  }
  peer->endpoint_.reset();
  peers_.key_map.emplace(pk, peer);
  // UpLocked starts only the peers present at that moment, so one added later is started here,
  // with the table's lock and its own mutex still held.
  if (IsUp()) peer->Start();
  return peer;
}

NoisePublicKey Device::PublicKey() const {
  std::shared_lock lk(static_identity_.mutex);
  return static_identity_.public_key;
}

NoisePrivateKey Device::PrivateKey() const {
  std::shared_lock lk(static_identity_.mutex);
  return static_identity_.private_key;
}

size_t Device::PeerCount() const {
  std::shared_lock lk(peers_.mutex);
  return peers_.key_map.size();
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock lk(peers_.mutex);
  auto it = peers_.key_map.find(pk);
  return it == peers_.key_map.end() ? nullptr : it->second;
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lk(peers_.mutex);
    auto it = peers_.key_map.find(pk);
    if (it == peers_.key_map.end()) return;
    peer = it->second;
    DetachPeerLocked(peer);
  }
  StopDetachedPeer(peer);
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::unique_lock lk(peers_.mutex);
    all.reserve(peers_.key_map.size());
    for (auto& [pk, peer] : peers_.key_map) all.push_back(peer);
    // Walks the copy, because detaching erases from key_map and would invalidate an iterator over
    // it.
    for (auto& peer : all) DetachPeerLocked(peer);
    peers_.key_map = {};
  }
  for (auto& peer : all) StopDetachedPeer(peer);
}

// Stopping a peer waits for its timers, and a timer that is building an initiation needs the
// identity lock, so removal takes the peer out of the trie and the table under the locks and
// stops it only after they are released.
void Device::DetachPeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips_.RemoveByPeer(*peer);
  peers_.key_map.erase(peer->PublicKey());
}

// The stored connection state stays: a peer added again with the same key continues from it.
void Device::StopDetachedPeer(const std::shared_ptr<Peer>& peer) {
  peer->Stop();
  // A peer that never ran may still hold a handshake whose index keeps it reachable.
  peer->ZeroAndFlushAll();
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (keypair) index_table_.Delete(keypair->local_index);
}

// ---- bind ----

base::Result<void> Device::CloseBindLocked() {
  if (net_.netlink_cancel) {
    base::IgnoreError(net_.netlink_cancel->Cancel(), "closing goes on regardless");
    net_.netlink_cancel.reset();
  }
  base::Result<void> err;
  if (net_.bind) err = net_.bind->Close();
  net_.stopping.Wait();
  return err;
}

void Device::ClearPeerSourcesLocked() {
  std::shared_lock lk(peers_.mutex);
  for (auto& [pk, peer] : peers_.key_map) {
    std::unique_lock pl(peer->mu_);
    if (peer->endpoint_) peer->endpoint_->ClearSrc();
  }
}

base::Result<void> Device::BindUpdate() {
  std::unique_lock lk(net_.mu);
  if (auto r = CloseBindLocked(); !r) return r;
  // When Down this only closes; the port stays stored for the next Up.
  if (!IsUp() || !net_.bind) return {};

  auto opened = net_.bind->Open(net_.port);
  if (!opened) {
    net_.port = 0;
    return base::Fail(opened.error());
  }
  // Keeps the port really opened. If 0 was configured and the bind got 40000, ListenPort reads
  // 40000 and the next update asks for 40000 again.
  net_.port = opened->port;
  auto listener = StartRouteListener(net_.bind);
  if (!listener) {
    base::IgnoreError(net_.bind->Close(), "the listener's error is the one reported");
    net_.port = 0;
    return base::Fail(listener.error());
  }
  net_.netlink_cancel = std::move(*listener);
  if (net_.fwmark != 0) {
    if (auto r = net_.bind->SetMark(net_.fwmark); !r) return r;
  }
  ClearPeerSourcesLocked();

  // One task runs per receive function: with two, k is 2 and each count grows by 2. They are added
  // before the tasks start, so a following CloseBindLocked cannot miss one.
  auto k = static_cast<int64_t>(opened->fns.size());
  net_.stopping.Add(k);
  queue_.decryption.AddHold(k);
  queue_.handshake.AddHold(k);
  for (auto& fn : opened->fns) {
    tasks_.Start([this, fn = std::move(fn)]() mutable { RoutineReceiveIncoming(std::move(fn)); });
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

base::Result<void> Device::SetListenPort(uint16_t port) {
  {
    std::unique_lock lk(net_.mu);
    net_.port = port;
  }
  // Called with net_.mu released, since BindUpdate locks it itself.
  return BindUpdate();
}

uint16_t Device::ListenPort() const {
  std::shared_lock lk(net_.mu);
  return net_.port;
}

base::Result<void> Device::BindClose() {
  std::unique_lock lk(net_.mu);
  return CloseBindLocked();
}

base::Result<void> Device::BindSetMark(uint32_t mark) {
  std::unique_lock lk(net_.mu);
  if (mark == net_.fwmark) return {};
  // While Down the mark is only stored; BindUpdate sets it on the bind when it next opens.
  net_.fwmark = mark;
  if (IsUp() && net_.bind) {
    if (auto r = net_.bind->SetMark(mark); !r) return r;
  }
  ClearPeerSourcesLocked();
  return {};
}

std::shared_ptr<conn::Bind> Device::Bind() {
  std::shared_lock lk(net_.mu);
  return net_.bind;
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (!IsUp()) return;
  std::shared_lock lk(peers_.mutex);
  for (auto& [pk, peer] : peers_.key_map) {
    auto kp = peer->keypairs_.Current();
    if (kp && clock_.Since(kp->created) <= RejectAfterTime) peer->SendKeepalive();
  }
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  std::shared_lock lk(peers_.mutex);
  for (auto& [pk, peer] : peers_.key_map) {
    std::unique_lock pl(peer->mu_);
    // Only a peer that has an endpoint now is pinned to it; one without can still learn its
    // endpoint.
    peer->disable_roaming_ = peer->endpoint_ != nullptr;
  }
}

// ---- connection states ----

void Device::ReportConnectionState(const Peer& peer, ConnectionState s) {
  {
    std::lock_guard lk(conn_state_.mu);
    auto it = conn_state_.peer_states.find(peer.PublicKey());
    // A peer with no entry counts as Disconnected, so a first report of Disconnected is not sent.
    ConnectionState stored = it == conn_state_.peer_states.end() ? ConnectionState::Disconnected : it->second;
    // Compares s as passed in, before it is changed below. With Connected stored, Connecting is
    // stored and sent as Reconnecting, and a further Connecting is sent as Reconnecting again.
    if (s == stored) return;
    if (s == ConnectionState::Connecting &&
        (stored == ConnectionState::Connected || stored == ConnectionState::Reconnecting)) {
      s = ConnectionState::Reconnecting;
    }
    conn_state_.peer_states[peer.PublicKey()] = s;
  }
  (void)conn_state_.peer_state_change.Send(PeerConnectionState{s, peer.PublicKey().ToBase64()});
}

// Sends with the peer table locked, and a send waits while the channel is full, so the channel's
// reader must keep draining it without needing that lock.
void Device::NotifyPeersStateChange(ConnectionState s) {
  std::unique_lock lk(peers_.mutex);
  for (auto& [pk, peer] : peers_.key_map) ReportConnectionState(*peer, s);
}

// ---- TUN events ----

void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  auto events = tun_.device->Events();
  while (auto ev = events.Recv()) {
    // Events are bit flags, so one event can carry an MTU change and a link change together.
    if (*ev & tun::EventMTUUpdate) {
      auto mtu = tun_.device->MTU();
      if (!mtu) {
        log_.Errorf("Failed to load updated MTU of device: {}", mtu.error());
        continue;
      }
      // CapMTU limits only from above, so a negative value has to be turned away here.
      if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", *mtu);
        continue;
      }
      auto [value, too_large] = CapMTU(*mtu);
      if (tun_.mtu.exchange(value) != value) log_.Verbosef("MTU updated: {}{}", value, too_large);
    }
    if (*ev & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      base::IgnoreError(ChangeState(DeviceState::Up), "ChangeState logs its own failure");
    }
    if (*ev & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      base::IgnoreError(ChangeState(DeviceState::Down), "ChangeState logs its own failure");
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace engine::device
