/*
 * Runs a WireGuard engine inside the process and manages its peers over a socket pair.
 * CreateUserspaceDevice builds the TUN interface and the engine, but the first Connect is what
 * starts the two threads and sends the device configuration, through Init. One thread serves
 * requests in the engine; the other passes peer states to the channel registered under the peer's
 * key. init_mu_ guards the one-time setup, management_mu_ the request stream and event_mu_ the
 * channel map. Close ends the stream, the engine and the threads in that order, and the destructor
 * calls it too.
 */
#include "vpndri/tarnwisp/tarnwisplib/userspace.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "base/secret.h"
#include "engine/conn/linux_bind.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"

namespace vpndri::tarnwisp::tarnwisplib {

// Returns 0 once the other end has closed, which RecvSocketErrno reports as a cut reply. A read
// interrupted by a signal is retried.
base::Result<size_t> InternalConn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
  }
}

base::Result<void> InternalConn::Write(std::string_view data) {
  while (!data.empty()) {
    // May accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed other end into
    // an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes one direction: the engine sees the end of the requests, while a reply can still be read.
void InternalConn::ShutdownWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

base::Result<std::pair<base::UniqueFd, std::unique_ptr<InternalConn>>> NewInternalConn() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs the process starts; an inherited copy would hold
  // the stream open after Close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::ErrnoError(errno, "socketpair"));
  }
  return std::pair{base::UniqueFd(fds[0]), std::make_unique<InternalConn>(base::UniqueFd(fds[1]))};
}

base::Result<std::shared_ptr<engine::tun::Device>> CreateConfiguredTunnel(const std::string& name,
                                                                          const base::IPPrefix& address, int mtu) {
  auto tun = engine::tun::CreateTUN(name, mtu);
  if (!tun) return base::Fail(NewConfigError("tunnel", tun.error()));
  std::shared_ptr<engine::tun::Device> dev(std::move(*tun));
  base::Error err;
  if (auto r = SetLinkAddress(name, address); !r) err = NewConfigError("link_addr", r.error());
  // Tried even if setting the address failed, but the first error is the one kept and reported.
  if (auto r = SetLinkUp(name); !r && !err) err = NewConfigError("link_up", r.error());
  if (err) {
    base::IgnoreError(dev->Close(), "the configuration error is the one reported");
    return base::Fail(err);
  }
  return dev;
}

base::Result<std::unique_ptr<Userspace>> CreateUserspaceDevice(std::string_view prefix, const DeviceConfig& config,
                                                               const Options& options) {
  auto name = PickFreeInterfaceName(prefix, options.interface_exists);
  if (!name) return base::Fail(name.error());
  auto tun = CreateConfiguredTunnel(*name, config.Address, config.MTU);
  if (!tun) return base::Fail(tun.error());

  std::unique_ptr<Userspace> dev(new Userspace());
  dev->tunnel_ = *tun;
  // Kept because the engine is not configured until the first Connect; the private key in it stays
  // in memory until the destructor wipes it.
  dev->config_ = config;
  dev->ifname_ = *name;
  dev->peer_configured_ = options.peer_configured;
  engine::device::Logger log;
  log.error = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  engine::device::Device::Options engine_options;
  engine_options.clock = options.engine_clock;
  engine_options.prepend_key_to_endpoint = dev->prepend_key_to_endpoint_;
  dev->wg_dev_ =
      engine::device::NewDevice(dev->tunnel_, std::make_shared<engine::conn::LinuxSocketBind>(), log, engine_options);
  return dev;
}

Userspace::~Userspace() {
  base::IgnoreError(Close(), "nothing to report a close error to in a destructor");
  base::WipeMemory(config_.PrivKey.data(), config_.PrivKey.size());
}

base::Result<void> Userspace::Init() {
  auto conn = NewInternalConn();
  if (!conn) return base::Fail(conn.error());
  // The engine's end must be served before the request below is sent, or the wait for its reply
  // would not end. The thread borrows the engine by plain pointer, which holds because Close joins
  // it before wg_dev_ is destroyed.
  management_task_ =
      std::thread([dev = wg_dev_.get(), fd = std::move(conn->first)]() mutable { dev->IpcHandle(std::move(fd)); });
  management_socket_ = std::move(conn->second);
  // Room for one signal, so that Close can leave it there even when the reader is busy and not
  // waiting for it.
  base::Channel<std::monostate> signal(1);
  reader_task_ = std::thread([this, signal] { PeerEventsRoutine(signal); });
  events_signal_ = signal;
  return SendSetCommand(management_mu_, *management_socket_, {config_});
}

void Userspace::PeerEventsRoutine(base::Channel<std::monostate> stop) {
  auto states = wg_dev_->GetPeerConnectionStateChannel();
  for (;;) {
    base::Select sel;
    int stopped = sel.OnRecv(stop);
    int got = sel.OnRecv(states);
    int i = sel.Wait();
    if (i == stopped) return;
    (void)got;
    auto state = sel.TakeRecv<PeerConnectionState>(i);
    // No value means the engine's channel was closed, which ends the thread as the stop signal
    // does.
    if (!state) return;
    // Covers the lookup and the send together: channels are closed under the same lock, so none
    // can close between the two.
    std::lock_guard lk(event_mu_);
    auto it = events_.find(state->Static);
    if (it != events_.end()) it->second.Send(*state);
  }
}

void Userspace::RegisterEventChannel(const std::string& key, base::Channel<PeerConnectionState> ch) {
  std::lock_guard lk(event_mu_);
  events_.insert_or_assign(key, std::move(ch));
}

void Userspace::UnregisterEventChannel(const std::string& key) {
  std::lock_guard lk(event_mu_);
  auto it = events_.find(key);
  if (it == events_.end()) return;
  // Sent before the close so that it is the last state a reader gets. An unknown key returns
  // above, so removing a peer twice sends it once.
  it->second.Send(PeerConnectionState{engine::device::ConnectionState::Disconnected, key});
  auto ch = it->second;
  events_.erase(it);
  ch.Close();
}

void Userspace::DropEventChannel(const std::string& key, const base::Channel<PeerConnectionState>& ch) {
  std::lock_guard lk(event_mu_);
  // Compares the channel as well as the key, since another Connect for the same key may have put
  // its own channel there in the meantime.
  if (auto it = events_.find(key); it != events_.end() && it->second == ch) events_.erase(it);
  ch.Close();
}

base::Result<std::shared_ptr<Peer>> Userspace::Connect(const PeerConfig& peer) {
  {
    std::lock_guard lk(init_mu_);
    if (!initialized_) {
      // Set before Init runs, so setup is tried once: if it fails, later calls get the same error
      // from init_result_ rather than a new attempt.
      initialized_ = true;
      init_result_ = Init();
    }
    if (!init_result_) return base::Fail(init_result_.error());
  }
  // The peer's channel is in place before the engine hears of the peer: configuring it sends
  // the first initiation, and on a short path the answer (Connected) is reported before the
  // request returns. A state with no channel is dropped, and the engine reports no state twice,
  // so a channel made afterwards would wait for a Connected that never comes.
  base::Channel<PeerConnectionState> events(5);
  RegisterEventChannel(peer.PubKey, events);
  if (auto r = SendSetCommand(management_mu_, *management_socket_, {peer}); !r) {
    DropEventChannel(peer.PubKey, events);
    return base::Fail(r.error());
  }
  if (peer_configured_) peer_configured_();
  return std::make_shared<Peer>(this, peer, events);
}

base::Result<void> Userspace::Remove(const Peer& peer) {
  base::Result<void> r;
  {
    std::lock_guard lk(init_mu_);
    if (!initialized_ || !init_result_) r = base::Fail(base::NewError("device not configured"));
  }
  if (r) {
    PeerConfig only_key;
    only_key.PubKey = peer.Config().PubKey;
    r = SendSetCommand(management_mu_, *management_socket_, {only_key, std::string("remove=true")});
  }
  // Done even when the request failed or the device was not configured, so whoever reads the
  // peer's states is released; the error is still returned.
  UnregisterEventChannel(peer.Config().PubKey);
  return r;
}

base::Result<netctl::Link> Userspace::VirtDevice() { return netctl::GetLinkByName(ifname_); }

base::Result<void> Userspace::Close() {
  // A second caller waits here for the first to finish and then gets success, even if the first
  // reported a failure.
  std::lock_guard close_lk(close_mu_);
  if (closed_) return {};
  closed_ = true;
  {
    // A request cut short by a failed write leaves the engine's handler inside it, holding the
    // lock the engine's Close needs: the end of the stream lets it finish first.
    std::lock_guard lk(init_mu_);
    if (management_socket_) management_socket_->ShutdownWrite();
  }
  wg_dev_->Close();
  // The engine closed the TUN device already; a second close reports nothing unless it failed.
  // A failure is what Close reports, but the tasks still end here: none may outlive the device.
  base::Result<void> result = tunnel_->Close();
  {
    std::lock_guard lk(init_mu_);
    // Without a Connect there is no socket, thread or peer channel to end.
    if (!initialized_) return result;
  }
  if (management_socket_) {
    auto r = management_socket_->Close();
    if (result && !r) result = r;
  }
  // Must come before the join, since the reader may be waiting with no state on its way.
  if (events_signal_) events_signal_->TrySend(std::monostate{});
  if (management_task_.joinable()) management_task_.join();
  if (reader_task_.joinable()) reader_task_.join();
  // Peers never removed still have their channels: end them, so whoever reads them ends too.
  std::lock_guard lk(event_mu_);
  // These channels just end, without the Disconnected state that UnregisterEventChannel sends.
  // Both threads are joined by now, so the reader can no longer send to a closed one.
  for (auto& [key, ch] : events_) ch.Close();
  events_.clear();
  return result;
}

}  // namespace vpndri::tarnwisp::tarnwisplib
