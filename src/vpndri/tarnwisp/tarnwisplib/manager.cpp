/*
 * Keeps one current peer on a userspace or kernel device and ties routing to its state. Connect
 * starts an interceptor thread that reads the device's states, runs the Route hook on Connected
 * and forwards each state to the caller. Disconnect removes the peer, marks it removed and runs
 * Unroute. peer_mu_ guards the current connection, route_mu_ the removed flag together with the
 * hooks, and threads_mu_ the thread list; peer_mu_ is taken before either of the others.
 */
#include <fmt/format.h>

#include "log/stdlog/stdlog.h"
#include "vpndri/tarnwisp/tarnwisplib/kernel.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"
#include "vpndri/tarnwisp/tarnwisplib/userspace.h"

namespace vpndri::tarnwisp::tarnwisplib {

const base::Error ErrUnsupportedMode = base::NewError("unsupported mode");
const base::Error ErrNoConnectionActive = base::NewError("no connection active");

std::string ConfigError::Text() const { return fmt::format("failed to configure [{}]: {}", subject_, underlying_); }

base::Error NewConfigError(std::string subject, base::Error underlying) {
  return base::Make<ConfigError>(std::move(subject), std::move(underlying));
}

std::string UAPIError::Text() const {
  std::string s = fmt::format("uapi {} error on line '{}'", type_, line_);
  if (underlying_) s += ": " + underlying_.Text();
  return s;
}

// An absent cause gives an empty list, not a list holding an empty error.
std::vector<base::Error> UAPIError::Causes() const {
  if (!underlying_) return {};
  return {underlying_};
}

base::Error NewUAPIError(std::string type, std::string line, base::Error underlying) {
  return base::Make<UAPIError>(std::move(type), std::move(line), std::move(underlying));
}

void LogError(const base::Error& err) { logging::stdlog::WithField("component", "tarnwisp").Error(err); }

// Goes straight to the device, so a Manager's recorded peer and its Unroute hook are not involved.
base::Result<void> Peer::Disconnect() { return parent_->Remove(*this); }

// The interceptors use dev_, hooks_ and route_mu_ through this, so they must be joined before the
// members are destroyed.
Manager::~Manager() {
  // Closing the device ends every peer channel, and with them the interceptors.
  base::IgnoreError(dev_->Close(), "nothing to report a close error to in a destructor");
  std::lock_guard lk(threads_mu_);
  for (auto& t : interceptors_) t.join();
}

base::Channel<PeerConnectionState> Manager::InterceptEvents(std::shared_ptr<Connection> conn) {
  base::Channel<PeerConnectionState> out(32);
  std::lock_guard lk(threads_mu_);
  interceptors_.emplace_back([this, conn, out] {
    auto in = conn->peer->Events();
    while (auto state = in.Recv()) {
      // Route runs before the state is forwarded, so a caller that sees Connected knows routing
      // was already attempted. A failure is logged and the state still goes out.
      if (state->State == engine::device::ConnectionState::Connected && hooks_.Route) {
        std::lock_guard route_lk(route_mu_);
        // A peer already removed is un-routed already: routing it now would leave rules behind.
        if (!conn->removed) {
          if (auto r = hooks_.Route(*dev_, conn->peer->Config()); !r) LogError(r.error());
        }
      }
      out.Send(*state);
    }
    out.Close();
  });
  return out;
}

// A second Connect replaces conn_ without removing the earlier peer, whose interceptor runs on
// until its channel ends. A failed one leaves conn_ as it was.
base::Result<base::Channel<PeerConnectionState>> Manager::Connect(const PeerConfig& peer) {
  std::lock_guard lk(peer_mu_);
  auto p = dev_->Connect(peer);
  if (!p) return base::Fail(p.error());
  auto conn = std::make_shared<Connection>();
  conn->peer = *p;
  auto out = InterceptEvents(conn);
  conn_ = conn;
  return out;
}

base::Result<void> Manager::Disconnect() {
  std::lock_guard lk(peer_mu_);
  if (!conn_) return base::Fail(ErrNoConnectionActive);
  // Taken out before the removal, so a peer is forgotten even when the device reports an error.
  auto conn = std::move(conn_);
  conn_.reset();
  auto removed = dev_->Remove(*conn->peer);
  // If the interceptor holds this lock, its Route finishes first and Unroute follows it. If
  // Disconnect gets it first, the flag stops any later Route.
  std::lock_guard route_lk(route_mu_);
  conn->removed = true;
  if (hooks_.Unroute) {
    if (auto r = hooks_.Unroute(*dev_, PeerConfig{}); !r) LogError(r.error());
  }
  return removed;
}

bool Manager::IsConnectionActive() {
  std::lock_guard lk(peer_mu_);
  return conn_ != nullptr;
}

base::Result<void> Manager::Close() {
  // Every teardown after a disconnect finds no peer left: that is the usual case, not a fault.
  if (auto r = Disconnect(); !r && !base::Is(r.error(), ErrNoConnectionActive)) LogError(r.error());
  return dev_->Close();
}

// An unknown mode is refused before any device is made. The prefix leads to names such as qvx0.
base::Result<std::unique_ptr<Manager>> NewManager(Mode mode, const DeviceConfig& config, RoutingHooks hooks,
                                                  const Options& options) {
  std::unique_ptr<Device> dev;
  if (mode == Mode::Userspace) {
    auto d = CreateUserspaceDevice("qvx", config, options);
    if (!d) return base::Fail(d.error());
    dev = std::move(*d);
  } else if (mode == Mode::Kernel) {
    auto d = CreateKernelDevice("qvx", config, options);
    if (!d) return base::Fail(d.error());
    dev = std::move(*d);
  } else {
    return base::Fail(ErrUnsupportedMode);
  }
  return std::make_unique<Manager>(std::move(dev), std::move(hooks));
}

}  // namespace vpndri::tarnwisp::tarnwisplib
