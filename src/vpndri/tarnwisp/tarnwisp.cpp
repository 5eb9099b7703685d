/*
 * Runs one userspace tunnel at a time and reports its state as driver events. Connect checks the
 * request, probes the path with ping for an MTU, builds the device, sets DNS and connects the
 * peer, in that order; once the device exists, Undo takes everything down on a failure. A
 * translator thread then turns the library's states into events until their channel ends. A
 * non-null manager_ marks the connection as active. Disconnect stops the translator's look-ups but
 * does not wait for the thread, which the next Connect or the destructor joins.
 */
#include "vpndri/tarnwisp/tarnwisp.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/secret.h"
#include "vpndri/default_dns.h"
#include "httputil/transport.h"
#include "netctl/netctl.h"

namespace vpndri::tarnwisp {

namespace {

const base::IPAddr kDefaultLocalIP = base::IPAddr::From4(10, 6, 12, 2);
// The order matters to FindMTU: if 1450 passes, only the larger 1480 is still tried and 1420 is
// skipped; if both fail, 1420 is the last resort.
constexpr int kProbeSizes[] = {1450, 1480, 1420};

// Puts the library's manager behind the Manager interface, so that Options can supply another one
// through new_manager. It owns the library object and only forwards calls.
class LibraryManager final : public Manager {
 public:
  explicit LibraryManager(std::unique_ptr<tarnwisplib::Manager> m) : m_(std::move(m)) {}
  base::Result<void> Close() override { return m_->Close(); }
  base::Result<base::Channel<tarnwisplib::PeerConnectionState>> Connect(const tarnwisplib::PeerConfig& p) override {
    return m_->Connect(p);
  }
  base::Result<void> Disconnect() override { return m_->Disconnect(); }
  bool IsConnectionActive() override { return m_->IsConnectionActive(); }
  base::Result<netctl::Link> VirtDevice() override { return m_->VirtDevice(); }

 private:
  std::unique_ptr<tarnwisplib::Manager> m_;
};

// Callers can use the result without a null check. The driver logger is asked for on each call, so
// one that is set later is picked up.
logging::LoggerPtr Log() {
  auto l = DriverLogger();
  return l ? l : logging::Nop();
}

std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

ManagerFactory LibraryManagerFactory(tarnwisplib::Options options) {
  // The options are captured by value because the factory outlives this call and is used again for
  // each connection.
  return [options](tarnwisplib::Mode mode, const tarnwisplib::DeviceConfig& config,
                   const tarnwisplib::RoutingHooks& hooks) -> base::Result<std::unique_ptr<Manager>> {
    auto m = tarnwisplib::NewManager(mode, config, hooks, options);
    if (!m) return base::Fail(m.error());
    return std::make_unique<LibraryManager>(std::move(*m));
  };
}

// argv must not be empty: its first entry is the program, looked up in the search path, and the
// rest are its arguments. A program that could not be started and one that ended badly are both
// errors, which is how Try learns that a ping got no answer.
base::Result<void> RunProgram(const base::Context& ctx, const std::vector<std::string>& argv) {
  const std::vector<std::string> env = base::ChildEnvironment();
  auto run = base::RunProcess(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                              {.env = &env, .search_path = true});
  if (run.start_error) return base::Fail(run.start_error);
  if (run.exit_error) return base::Fail(run.exit_error);
  return {};
}

// Takes a plain IPv4 address or an IPv4 prefix, of which only the address counts. It never fails:
// IPv6 or unreadable text is logged and replaced by the default, so a bad entry does not stop
// Connect.
base::IPAddr ParseLocalIP(std::string_view text) {
  if (auto a = base::ParseAddr(text); a && a->Is4()) return *a;
  auto p = base::ParsePrefix(text);
  if (p && p->Addr().Is4()) return p->Addr();
  // An IPv6 prefix parses without an error, so one has to be made for the log.
  base::Error cause = p ? base::Errorf("netip.ParsePrefix({}): not an IPv4 prefix", Quoted(text)) : p.error();
  Log()->Error(base::Wrap(cause, "local ip"));
  return kDefaultLocalIP;
}

std::string ApiUrl(const base::IPAddr& local) {
  auto b = local.As4();
  return fmt::format("http://{}.{}.{}.{}:{}/ip", b[0], b[1], b[2], 1, kAddressServicePort);
}

// http_ is initialised from options_ and not from the moved-from parameter, so options_ has to
// stay declared before http_ in the class.
Tarnwisp::Tarnwisp(Options options)
    : options_(std::move(options)),
      http_(options_.transport ? options_.transport : std::make_shared<httputil::Transport>(), kHTTPTimeout) {
  if (!options_.new_manager) options_.new_manager = LibraryManagerFactory();
  if (!options_.run) options_.run = RunProgram;
  if (!options_.clock) options_.clock = &base::SystemClock();
}

// Disconnect comes first because it cancels the look-ups and closes the manager, and the join
// waits for the thread to finish. The join does not depend on manager_: after an earlier
// Disconnect the thread may still be joinable, and destroying a joinable std::thread ends the
// program.
Tarnwisp::~Tarnwisp() {
  if (manager_) base::IgnoreError(Disconnect(), "nothing to report a disconnect error to in a destructor");
  if (translator_.joinable()) translator_.join();
}

// Sends one ping and gives it one second. "-M do" forbids fragmentation, so a packet too large for
// the path fails instead of being split. The size is the payload alone: 1450 makes an IPv4 packet
// of 1478 bytes with 8 bytes of ICMP and 20 of IP header.
base::Result<void> Tarnwisp::Try(const base::Context& ctx, int size, const std::string& iface,
                                 const base::IPAddr& target) {
  // The probe goes to a fixed resolver outside any tunnel, which the kill switch lets through only
  // for packets with the mark of the daemon's own look-ups.
  return options_.run(ctx, {options_.ping, "-c", "1", "-w", "1", "-s", std::to_string(size), "-M", "do", "-m",
                            std::to_string(kOwnTrafficMark), "-I", iface, target.String()});
}

// Returns the largest size that got through less kMTUOverhead, but at least kMinMTU. It never
// fails: when nothing gets through or the context ends early, it works with what it has, down to
// the minimum.
int Tarnwisp::FindMTU(const base::Context& ctx, const std::string& iface, const base::IPAddr& target,
                      const logging::Logger& log) {
  int best = 0;
  for (size_t i = 0; i < std::size(kProbeSizes); ++i) {
    int size = kProbeSizes[i];
    // The pause lies between tries, not before the first, and is 1000 to 1099 ms long. Without
    // random bytes it is just 1000 ms.
    if (i > 0) {
      base::Duration pause = std::chrono::milliseconds(1000);
      uint32_t r = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
        log.Error(base::NewError("random pause: no random bytes"));
      } else {
        pause += std::chrono::milliseconds(r % 100);
      }
      // The probe is called off with its context (the connection's end, or the probe's
      // deadline, after which every try fails at once anyway).
      if (!options_.clock->Sleep(ctx, pause)) break;
    }
    // After a success smaller sizes cannot improve the result, so they are not sent.
    if (size < best) continue;
    if (auto r = Try(ctx, size, iface, target); r) {
      best = std::max(best, size);
    } else {
      // A size that does not fit is an ordinary outcome of the probe, so it is logged for
      // debugging only.
      log.Infof(logging::kDebug, "check packet size {} on {}: {}", size, iface, r.error());
    }
  }
  if (best < 1) {
    log.Infof(logging::kInfo, "unable to optimize MTU for {}", iface);
  } else {
    log.Infof(logging::kInfo, "interface {} supports at least MTU of {}", iface, best);
  }
  return std::max(best - kMTUOverhead, kMinMTU);
}

// Asks the address service through the tunnel which address the peer shows. The call blocks, and
// ending ctx calls it off.
base::Result<base::IPAddr> Tarnwisp::GetLocalAddr(const base::IPAddr& local, const base::Context& ctx) {
  httputil::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = ApiUrl(local);
  auto resp = http_.Do(req);
  if (!resp) return base::Fail(resp.error());
  // With the last argument false a malformed reply gives a discarded value instead of an
  // exception, which would end the program if it left the translator thread.
  auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (body.is_discarded()) return base::Fail(base::NewError("invalid character in the address service's reply"));
  std::string ip;
  // An object without dynamic_ip and a JSON null both leave ip empty and the verdict to ParseAddr;
  // any other kind of value is an error here.
  if (body.is_object()) {
    auto it = body.find("dynamic_ip");
    if (it != body.end()) {
      if (!it->is_string()) return base::Fail(base::NewError("dynamic_ip is not a string"));
      ip = it->get<std::string>();
    }
  } else if (!body.is_null()) {
    return base::Fail(base::NewError("the address service's reply is not an object"));
  }
  return base::ParseAddr(ip);
}

// Runs on translator_ and takes its arguments by value, as it goes on after Connect has returned.
// It does not touch manager_ or the DNS fields, which Connect and Disconnect change without a
// lock.
void Tarnwisp::TranslateEvents(base::IPAddr local, EventChannel events,
                               base::Channel<tarnwisplib::PeerConnectionState> states, base::Context ctx) {
  using namespace engine::device;
  // Ends when the state channel is closed and empty, not when ctx is cancelled: ctx only cuts the
  // address look-up short.
  while (auto s = states.Recv()) {
    switch (s->State) {
      case ConnectionState::Disconnected: events.Send(Down("Disconnected")); break;
      case ConnectionState::Connecting: events.Send(Info("Connecting")); break;
      case ConnectionState::Connected: {
        // The service is asked only now because it is reached through the tunnel. States that
        // arrive meanwhile wait in the channel. A failed look-up is reported as Down although the
        // peer is connected.
        auto addr = GetLocalAddr(local, ctx);
        if (!addr) {
          events.Send(Down(fmt::format("failed to get local IP: {}", addr.error())));
        } else if (addr->Is4()) {
          events.Send(Up(PeerInfo(*addr, std::nullopt)));
        } else {
          events.Send(Event{EventTypeUp, nullptr});
        }
        break;
      }
      case ConnectionState::Disconnecting: events.Send(Info("Disconnecting")); break;
      case ConnectionState::HandshakeTimeout: events.Send(Down("Handshake timeout")); break;
      case ConnectionState::Reconnecting: events.Send(Info("Reconnecting")); break;
      // A state not known here counts as Down, without a reason.
      default: events.Send(Event{EventTypeDown, nullptr});
    }
  }
}

// Takes down a half-made connection for Connect. Errors are only logged, so that the caller gets
// the one that made Connect fail.
void Tarnwisp::Undo() {
  stop_translator_();
  // The flag is needed because dns_iface_ stays empty under /etc/resolv.conf even when DNS was
  // set.
  if (dns_set_) {
    if (auto r = dns::Reset(dns_iface_); !r) Log()->Error(base::Wrap(r.error(), "reset DNS"));
  }
  if (manager_) {
    // The peer may not have been connected yet, so Disconnect depends on the state, while Close is
    // due in either case.
    if (manager_->IsConnectionActive()) {
      if (auto r = manager_->Disconnect(); !r) Log()->Error(r.error());
    }
    if (auto r = manager_->Close(); !r) Log()->Error(r.error());
  }
  manager_.reset();
  dns_iface_ = {};
  dns_set_ = false;
}

base::Result<EventChannel> Tarnwisp::Connect(const base::Context& ctx, const core::ConnectRequest& request) {
  if (request.Server.Address.empty()) return base::Fail(base::NewError("didn't provide the peer address"));
  if (request.PrivateKey.Empty()) return base::Fail(base::NewError("didn't provide the client's private key"));
  if (request.Server.PublicKey.empty()) return base::Fail(base::NewError("didn't provide the server's public key"));
  if (manager_) return base::Fail(ErrConnectionActive);
  // The previous connection's thread may not have been joined yet, and assigning to a joinable
  // std::thread ends the program.
  if (translator_.joinable()) translator_.join();

  base::IPAddr local = ParseLocalIP(request.Server.TarnWispLocalIP);
  // No Undo is needed for a failure here: BuildDevice stores the manager only after its last step
  // that can fail.
  if (auto r = BuildDevice(ctx, request, local); !r) return base::Fail(r.error());

  // From here on a failure takes down what was made before it is returned.
  auto fail = [this](base::Error err) -> base::Result<EventChannel> {
    Undo();
    return base::Fail(std::move(err));
  };
  if (auto r = SetDNS(request); !r) return fail(r.error());
  auto states = ConnectPeer(request);
  if (!states) return fail(states.error());

  EventChannel events = NewEventChannel();
  // Derived from the background and not from ctx, so the end of the caller's context does not stop
  // the look-ups. Disconnect and Undo do that through stop_translator_.
  auto [translator_ctx, stop] = base::WithCancel(base::Background());
  stop_translator_ = stop;
  translator_ = std::thread([this, local, events, states = *states, translator_ctx] {
    TranslateEvents(local, events, states, translator_ctx);
  });
  return events;
}

base::Result<void> Tarnwisp::BuildDevice(const base::Context& ctx, const core::ConnectRequest& request,
                                         const base::IPAddr& local) {
  auto log = Log();
  int mtu;
  {
    // The deadline covers all tries together. Its expiry only cuts the probe short, while the
    // check below looks at the caller's ctx, whose end does stop the connection.
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, kMTUProbeDeadline);
    // The tunnel does not exist yet, so the probe measures the path over the physical interface.
    mtu = FindMTU(probe_ctx, request.Interface.Name, DefaultDNS[0], *log);
    cancel();
  }
  // A connection called off while its path was probed is not started.
  if (ctx.Done()) return base::Fail(ctx.Err());

  tarnwisplib::DeviceConfig device;
  device.PrivKey = std::string(request.PrivateKey.View());
  device.ListenPort = kServerPort;
  device.Address = base::IPPrefix(local, 32);
  device.FWMark = kDeviceFWMark;
  device.MTU = mtu;
  auto manager = options_.new_manager(tarnwisplib::Mode::Userspace, device, tarnwisplib::FWMarkRouting);
  // The key was copied into a plain string for the library. The copy is wiped before the result is
  // looked at, so it goes on failure too.
  base::WipeString(device.PrivKey);
  if (!manager) return base::Fail(manager.error());
  manager_ = std::move(*manager);
  dns_iface_ = {};
  dns_set_ = false;
  return {};
}

base::Result<void> Tarnwisp::SetDNS(const core::ConnectRequest& request) {
  const std::vector<base::IPAddr>& servers = request.DNSServers.empty() ? DefaultDNS : request.DNSServers;
  dns::Mechanism mechanism = dns::GlobalMechanism();
  switch (mechanism) {
    case dns::MechanismNetworkManager:
    case dns::MechanismResolvConfTool: dns_iface_ = {request.Interface.Name, request.Interface.Index}; break;
    case dns::MechanismSystemdResolved: {
      // systemd-resolved ties servers to a link, here the tunnel's own, so the device has to be
      // built before SetDNS runs.
      auto link = manager_->VirtDevice();
      if (!link) return base::Fail(base::NewError("failed to get virtual device"));
      dns_iface_ = {link->name, link->index};
      break;
    }
    case dns::MechanismEtcResolvConf: break;
    default: return base::Fail(base::Wrap(dns::ErrNoMechanism, "failed to set DNS"));
  }
  // Set before the attempt, so that Undo resets DNS after a failed call as well.
  dns_set_ = true;
  return dns::SetDNS(dns_iface_, servers, mechanism != dns::MechanismEtcResolvConf);
}

base::Result<base::Channel<tarnwisplib::PeerConnectionState>> Tarnwisp::ConnectPeer(
    const core::ConnectRequest& request) {
  auto endpoint = base::ParseAddrPort(request.Server.Address + ":" + std::to_string(kServerPort));
  if (!endpoint) return base::Fail(endpoint.error());
  tarnwisplib::PeerConfig peer;
  peer.PubKey = request.Server.PublicKey;
  peer.Endpoint = *endpoint;
  peer.AllowedIPs = {base::IPPrefix(base::IPAddr::IPv4Unspecified(), 0)};
  peer.PersistentKeepaliveInterval = kPersistentKeepalive;
  return manager_->Connect(peer);
}

base::Result<void> Tarnwisp::Disconnect() {
  stop_translator_();
  base::Error dns_err;
  // DNS is reset before the check for an active connection. Under /etc/resolv.conf the link is
  // empty, so the mechanism has to be asked as well.
  if (!dns_iface_.Name.empty() || dns_iface_.Index != 0 || dns::GlobalMechanism() == dns::MechanismEtcResolvConf) {
    if (auto r = dns::Reset(dns_iface_); !r) dns_err = r.error();
  }
  dns_iface_ = {};
  dns_set_ = false;
  if (!manager_) return base::Fail(ErrNoActiveConnection);
  // Moved out first, so the driver is free for a new Connect even when a step below fails.
  auto manager = std::move(manager_);
  auto disc = manager->Disconnect();
  auto closed = manager->Close();
  // All steps have run by now. Of several errors the one from Close is returned first, then the
  // one from Disconnect, then the one from DNS.
  if (!closed) return closed;
  if (!disc) return disc;
  if (dns_err) return base::Fail(dns_err);
  return {};
}

void ClearLeftovers(const logging::Logger& logger) {
  auto links = netctl::DeleteLinks([](std::string_view name) {
    // Matches the prefix followed by digits alone, such as the prefix and "12". The bare prefix,
    // or one with letters after it, may belong to someone else and is left.
    if (!name.starts_with(kDevicePrefix) || name.size() == kDevicePrefix.size()) return false;
    return name.find_first_not_of("0123456789", kDevicePrefix.size()) == std::string_view::npos;
  });
  if (!links) logger.Error(base::Wrap(links.error(), "delete the tunnel devices a killed run left"));
  // Runs even if the links could not be deleted. Both errors are only logged, so leftovers do not
  // keep the caller from going on.
  if (auto r = tarnwisplib::RemoveFWMarkRules(); !r) {
    logger.Error(base::Wrap(r.error(), "delete the routing rules a killed run left"));
  }
}

void RegisterDriver(Registry& registry, Options options) {
  registry.Register(core::kTarnWisp, std::make_shared<Tarnwisp>(std::move(options)));
}

}  // namespace vpndri::tarnwisp
