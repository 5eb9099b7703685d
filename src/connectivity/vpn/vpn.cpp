#include "connectivity/vpn/vpn.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api/client/common/common.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "core/data/distance.h"
#include "core/errors.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace connectivity::vpn {

namespace {

core::VpnPayload Payload(const core::ConnectRequest& request, const core::VPNProtocol& proto,
                         const core::Server& server, bool manual) {
  core::VpnPayload p;
  p.Manual = manual;
  p.Protocol = proto;
  p.GatewayID = request.Gateway.Identifier;
  p.GatewayType = request.Gateway.Type;
  p.SmartAccessEnabled = request.Gateway.SmartAccessEnabled;
  p.ServerIP = server.Address;
  return p;
}

bool SameServer(const core::Server& a, const core::Server& b) {
  return a.Address == b.Address && a.Hostname == b.Hostname && a.Technology == b.Technology &&
         a.Location.Lat == b.Location.Lat && a.Location.Lon == b.Location.Lon && a.PublicKey == b.PublicKey &&
         a.TarnWispLocalIP == b.TarnWispLocalIP && a.CustomDNS == b.CustomDNS;
}

}  // namespace

VPN::VPN(Dependencies deps)
    : d_(std::move(deps)),
      logger_(d_.logger ? d_.logger : logging::Nop()),
      connector_(d_.registry),
      blackhole_(logger_, d_.blackhole_ops ? d_.blackhole_ops : ipv6::KernelRouteOps()) {
  proc_ = std::thread([this] { ProcessConnections(); });
}

VPN::~VPN() { Close(); }

void VPN::Close() {
  std::call_once(closed_, [this] {
    senders_.Wait();
    intents_.Close();
    if (proc_.joinable()) proc_.join();
  });
}

base::Result<void> VPN::PrepareKeys(const base::Context& ctx, const logging::Logger& log) {
  auto stored = d_.keys.GetTarnWispKeypairByUser(ctx, d_.state.User().Identifier);
  if (!stored || !stored->IsValid()) return d_.tarnwisp.PrepareKeys(ctx);
  // A pair stored by an earlier run was uploaded by it, as a rule. While the backend cannot take
  // the upload (no answer, a server error), connecting with that pair beats leaving an Always On
  // host without network; the upload is tried again on the next data update and connection.
  auto [upload, cancel] = base::WithCancel(ctx);
  auto deadline = d_.clock.AfterFunc(kStoredKeyUploadWait, cancel);
  auto r = d_.tarnwisp.PrepareKeys(upload);
  if (deadline) deadline->Stop();
  cancel();
  if (r || ctx.Done() || api::client::common::IsRefusal(r.error())) return r;
  log.Infof(logging::kWarn, "connecting with the stored TarnWisp key: its upload failed: {}", r.error().Text());
  return {};
}

base::Channel<base::Error> VPN::Connect(const base::Context& ctx, core::ConnectRequest request) {
  auto log = logger_->WithField("procedure", "connect");
  base::Channel<base::Error> done(1);
  auto intent = NewIntent(ctx, std::move(request), done, *log);
  if (!intent) {
    done.TrySend(intent.error());
    d_.state.SetVPNStatus(core::VPNStatus::kFailed);
    d_.events.Emit(event::kVpnFailed);
    done.Close();
    return done;
  }
  Queue(std::move(*intent));
  return done;
}

base::Result<VPN::Intent> VPN::NewIntent(const base::Context& ctx, core::ConnectRequest request,
                                         base::Channel<base::Error> done, const logging::Logger& log) {
  auto proto = d_.protocol_picker.Pick(ctx, request.Gateway);
  if (!proto) {
    log.Error(base::WrapWithText(proto.error(), "protocol: " + proto.error().Text()));
    return base::Fail(core::ErrNoProtocol);
  }
  if (*proto == core::kTarnWisp) {
    if (auto r = TakeTunnelKey(ctx, request, log); !r) return base::Fail(r.error());
  }
  auto server = d_.server_picker.Pick(request.Gateway, *proto);
  if (!server) {
    log.Error(base::WrapWithText(server.error(), "gateway: " + server.error().Text()));
    return base::Fail(core::ErrInvalidGateway);
  }
  auto dns = d_.dns_picker.Pick(ctx, *server);
  if (!dns) {
    log.Error(base::WrapWithText(dns.error(), "dns: " + dns.error().Text()));
    return base::Fail(core::ErrVizidoRorovDNS);
  }
  const core::NetworkStatus net = d_.state.NetworkStatus();
  request.Interface = core::NetInterface{net.Interface, static_cast<int>(net.InterfaceIndex)};
  return Intent{ctx, std::move(*server), *proto, std::move(*dns), std::move(request), std::move(done)};
}

base::Result<void> VPN::TakeTunnelKey(const base::Context& ctx, core::ConnectRequest& request,
                                      const logging::Logger& log) {
  if (!d_.state.IsTarnWispKeyUploaded()) {
    if (auto r = PrepareKeys(ctx, log); !r) {
      auto err = base::NewError("TarnWisp keys are not uploaded");
      log.Error(err);
      return base::Fail(err);
    }
  }
  // The driver must never start without a key: when the supervisor read none (it had not been
  // uploaded yet), take the one just prepared.
  if (!request.PrivateKey.Empty()) return {};
  auto pair = d_.keys.GetTarnWispKeypairByUser(ctx, d_.state.User().Identifier);
  if (!pair || pair->Private.empty()) {
    log.Error(core::ErrNoTarnWispKey);
    return base::Fail(core::ErrNoTarnWispKey);
  }
  request.PrivateKey = base::SecureString(pair->Private);
  base::WipeString(pair->Private);
  return {};
}

void VPN::Queue(Intent intent) {
  // The intent waits for room in the queue on a task of its own.
  {
    std::lock_guard lk(idle_mu_);
    ++attempts_;
  }
  senders_.Add();
  base::DefaultRuntime().Post([this, intent = std::move(intent)]() mutable {
    base::Select sel;
    int sent = sel.OnSend(intents_, intent);
    sel.OnDone(intent.ctx);
    if (sel.Wait() != sent || !sel.SendOk(sent)) {
      intent.done.TrySend(intent.ctx.Err() ? intent.ctx.Err() : base::NewError("connection queue closed"));
      intent.done.Close();
      AttemptOver();
    }
    senders_.Done();
  });
}

base::Result<std::vector<base::IPAddr>> ParseDNSServers(const std::vector<std::string>& texts) {
  std::vector<base::IPAddr> servers;
  for (const auto& text : texts) {
    auto ip = base::ParseAddr(text);
    if (!ip) return base::Fail(base::Errorf("could not parse DNS server IP: {}", ip.error().Text()));
    servers.push_back(*ip);
  }
  return servers;
}

base::Result<vpndri::EventChannel> VPN::StartDriver(Intent& in) {
  auto dns = ParseDNSServers(in.dns);
  if (!dns) return base::Fail(dns.error());
  in.request.Protocol = in.proto;
  in.request.Server = in.server;
  in.request.DNSServers = std::move(*dns);
  return connector_.Connect(in.ctx, in.request);
}

void VPN::RebuildKillSwitch(const logging::Logger& log) {
  // The intent's context has usually ended by now (that is what ended the connection): the
  // rules for the disconnected state are built on a context of their own.
  auto [rebuild, cancel] = base::WithTimeout(base::Background(), kKillSwitchRebuildTimeout);
  if (auto r = d_.kill_switch.OnDataUpdate(rebuild); !r) log.Error(r.error());
  cancel();
}

void VPN::AttemptOver() {
  std::lock_guard lk(idle_mu_);
  --attempts_;
  idle_cv_.notify_all();
}

bool VPN::WaitIdle(const base::Context& ctx) {
  const uint64_t id = ctx.OnDone([this] {
    std::lock_guard lk(idle_mu_);
    idle_cv_.notify_all();
  });
  bool idle;
  {
    std::unique_lock lk(idle_mu_);
    idle_cv_.wait(lk, [&] { return attempts_ == 0 || ctx.Done(); });
    idle = attempts_ == 0;
  }
  ctx.RemoveOnDone(id);
  return idle;
}

void VPN::ProcessConnections() {
  while (auto intent = intents_.Recv()) {
    RunIntent(*intent);
    AttemptOver();
  }
  logger_->WithField("procedure", "proc_queue")->Info(logging::kDebug, "exited");
}

void VPN::RunIntent(Intent& in) {
  auto log = logger_->WithField("procedure", "proc_queue");
  const base::Context& ctx = in.ctx;
  log->WithField("gateway", in.request.Gateway.Identifier)
      ->WithField("network", d_.state.NetworkStatus().ConnType.str())
      ->WithField("protocol", in.proto.str())
      ->Info(logging::kInfo, "connecting");

  if (!last_proto_.empty() && last_proto_ != in.proto) {
    if (auto r = connector_.Unload(last_proto_); !r) log->Error(r.error());
  }
  last_proto_ = in.proto;

  d_.state.SetFailureReason("");
  d_.state.SetVPNStatus(core::VPNStatus::kConnecting);
  const bool manual = in.request.Manual;
  d_.events.Emit(event::kVpnConnecting, {Payload(in.request, in.proto, in.server, manual)});

  core::PeerInfo start;
  start.Address = in.server.Address;
  start.GatewayName = in.request.Gateway.Name;
  start.GatewayID = in.request.Gateway.Identifier;
  start.Protocol = in.proto;
  start.SmartAccessEnabled = in.request.Gateway.SmartAccessEnabled;
  start.CustomDNS = in.server.CustomDNS;
  d_.state.SetPeerInfo(start);

  if (auto r = d_.kill_switch.OnDataUpdate(ctx); !r) log->Error(r.error());

  auto evt = StartDriver(in);
  if (!evt) {
    log->Error(evt.error());
    if (ctx.Done()) {
      // Called off while the driver started (it gave up because of that): a disconnect, not a
      // failure.
      in.done.TrySend(ctx.Err());
      d_.state.SetVPNStatus(core::VPNStatus::kDisconnected);
      d_.events.Emit(event::kVpnDisconnected, {Payload(in.request, in.proto, in.server, true)});
    } else {
      // All tunnel device names taken: no other protocol or retry helps until the user frees one.
      if (base::Is(evt.error(), vpndri::tarnwisp::tarnwisplib::ErrNoInterfaceName)) {
        d_.state.SetFailureReason(vpndri::tarnwisp::tarnwisplib::ErrNoInterfaceName.Text());
      }
      d_.state.SetVPNStatus(core::VPNStatus::kFailed);
      d_.events.Emit(event::kVpnFailed);
      in.done.TrySend(core::ErrConnectionAttempt);
    }
    // The way to the server that the kill switch opened for the attempt closes again.
    d_.state.SetPeerInfo(core::PeerInfo{});
    RebuildKillSwitch(*log);
    in.done.Close();
    return;
  }

  auto apply_up = [&](const vpndri::Event& e) {
    core::PeerInfo info = start;
    if (const auto* p = e.As<vpndri::PeerInfo>()) {
      if (p->IPv4Addr) info.LocalAddress = *p->IPv4Addr;
      if (p->IPv6Addr) info.LocalAddress6 = *p->IPv6Addr;
    }
    d_.state.SetPeerInfo(info);
    d_.state.SetVPNStatus(core::VPNStatus::kConnected);
  };

  bool cancelled = false;
  bool up = false;
  // The pre-connect wait: every event that does not end it starts a new period.
  log->Info(logging::kDebug, "processing pre-connect events");
  for (bool waiting = true; waiting;) {
    std::optional<vpndri::Event> ev;
    bool closed = false;
    base::Select sel;
    int on_event = sel.OnRecv(*evt, [&](std::optional<vpndri::Event> e) {
      if (e) {
        ev = std::move(*e);
      } else {
        closed = true;
      }
    });
    int on_done = sel.OnDone(ctx);
    int on_timeout = sel.OnTimeout(d_.clock, kPreConnectTimeout);
    int fired = sel.Wait();
    if (fired == on_event) {
      if (closed) {
        // A driver that gives up its channel before Disconnect is treated as a failure.
        d_.state.SetPeerInfo(start);
        d_.state.SetVPNStatus(core::VPNStatus::kFailed);
        in.done.TrySend(base::NewError("driver ended the connection"));
        log->Error(base::NewError("failed to connect"));
        d_.events.Emit(event::kVpnFailed);
        waiting = false;
      } else if (ev->Type == vpndri::EventTypeUp) {
        apply_up(*ev);
        up = true;
        waiting = false;
      } else if (ev->Type == vpndri::EventTypeDown) {
        d_.state.SetPeerInfo(start);
        d_.state.SetVPNStatus(core::VPNStatus::kFailed);
        in.done.TrySend(base::NewError(ev->Text()));
        log->Error(base::NewError("failed to connect"));
        d_.events.Emit(event::kVpnFailed);
        waiting = false;
      }
    } else if (fired == on_timeout) {
      log->Error(base::NewError("timeout: failed to connect"));
      d_.state.SetVPNStatus(core::VPNStatus::kFailed);
      d_.events.Emit(event::kVpnFailed);
      waiting = false;
    } else if (fired == on_done) {
      in.done.TrySend(ctx.Err());
      d_.state.SetVPNStatus(core::VPNStatus::kDisconnecting);
      cancelled = true;
      waiting = false;
    }
  }

  if (up) {
    core::VpnPayload payload = Payload(in.request, in.proto, in.server, manual);
    if (auto ip = d_.state.PeerInfo().LocalAddress; ip.IsValid() && ip.Is4()) payload.LocalIP = ip;
    // The status says connected from here on: the kill switch's connected table (with its DNS
    // drop) goes in first, before anything else is set up, and the event waits for it.
    if (auto r = d_.kill_switch.OnDataUpdate(ctx); !r) log->Error(r.error());
    if (auto r = blackhole_.AfterVPNConnect(); !r) log->Error(r.error());
    holds_blackhole_ = true;
    log->Info(logging::kInfo, "connected");
    d_.events.Emit(event::kVpnConnected, {payload});
    core::Connection row;
    row.UserID = d_.state.User().Identifier;
    row.SSID = d_.state.NetworkStatus().SSID;
    row.Address = in.server.Address;
    row.Protocol = in.proto;
    base::IgnoreError(d_.connections.StoreUserConnection(base::Background(), row), "best effort: history only");

    log->Info(logging::kDebug, "handling events");
    for (bool waiting = true; waiting;) {
      std::optional<vpndri::Event> ev;
      bool closed = false;
      base::Select sel;
      int on_event = sel.OnRecv(*evt, [&](std::optional<vpndri::Event> e) {
        if (e) {
          ev = std::move(*e);
        } else {
          closed = true;
        }
      });
      sel.OnDone(ctx);
      if (sel.Wait() == on_event) {
        if (closed || ev->Type == vpndri::EventTypeDown) {
          d_.state.SetPeerInfo(start);
          d_.state.SetVPNStatus(core::VPNStatus::kFailed);
          in.done.TrySend(base::NewError(closed ? "driver ended the connection" : ev->Text()));
          d_.events.Emit(event::kVpnFailed);
          waiting = false;
        } else {
          log->WithField("event", static_cast<int>(ev->Type))->Info(logging::kDebug, "received event");
          if (ev->Type == vpndri::EventTypeUp) apply_up(*ev);
        }
      } else {
        in.done.TrySend(ctx.Err());
        d_.state.SetVPNStatus(core::VPNStatus::kDisconnecting);
        cancelled = true;
        waiting = false;
      }
    }
  }

  // Teardown.
  log->Info(logging::kDebug, "attempting to disconnect");
  d_.events.Emit(event::kVpnDisconnecting);
  if (auto r = connector_.Disconnect(); !r) {
    log->Error(r.error());
  } else {
    log->Info(logging::kDebug, "disconnecting");
    // The driver owes one last Down (or the end of its channel); a driver that never delivers it
    // is stopped and reported instead of holding up every later connection.
    for (bool draining = true; draining;) {
      base::Select sel;
      bool finished = false;
      int on_event =
          sel.OnRecv(*evt, [&](std::optional<vpndri::Event> e) { finished = !e || e->Type == vpndri::EventTypeDown; });
      int on_timeout = sel.OnTimeout(d_.clock, kDisconnectTimeout);
      int fired = sel.Wait();
      if (fired == on_event && finished) {
        log->Info(logging::kTrace, "received disconnect event");
        draining = false;
      } else if (fired == on_timeout) {
        log->Error(base::Errorf("driver {} did not report its end within {}s; stopping it", in.proto.str(),
                                std::chrono::duration_cast<std::chrono::seconds>(kDisconnectTimeout).count()));
        if (auto r = connector_.Unload(in.proto); !r) log->Error(r.error());
        draining = false;
      }
    }
  }
  if (holds_blackhole_) {
    if (auto r = blackhole_.AfterVPNDisconnect(); !r) log->Error(r.error());
  }
  // The tunnel is down: the way to its server closes with it, so the rules after a disconnect
  // are the same whichever servers were used before.
  d_.state.SetPeerInfo(core::PeerInfo{});
  RebuildKillSwitch(*log);
  log->Info(logging::kInfo, "disconnected");
  d_.events.Emit(event::kVpnDisconnected, {Payload(in.request, in.proto, in.server, cancelled)});
  if (cancelled) d_.state.SetVPNStatus(core::VPNStatus::kDisconnected);
  in.done.Close();
  log->Info(logging::kDebug, "intent completed");
}

// --- Pickers ---------------------------------------------------------------------------------

std::vector<core::VPNProtocol> Rotation(const std::vector<core::Connection>& history) {
  int t = 0, i = 0, u = 0, p = 0;
  for (const auto& c : history) {
    if (c.Protocol == core::kTarnWisp) ++t;
    if (c.Protocol == core::kIKEv2IPSec) ++i;
    if (c.Protocol == core::kOpenVPNUDP) ++u;
    if (c.Protocol == core::kOpenVPNTCP) ++p;
  }
  const auto T = core::kTarnWisp, I = core::kIKEv2IPSec, U = core::kOpenVPNUDP, P = core::kOpenVPNTCP;
  if (t > 0) return {T, T, T, T, T, I, I, U, P};
  if (t + i + u + p < 5) return {T, T, I, U, P};
  if (i > 0) return {I, I, I, I, I, T, T, U, P};
  if (u == 0) return {P, P, P, P, U, T, I};
  if (p > 0) return {U, P, U, P, T, I};
  return {U, U, U, U, P, T, I};
}

AutoProtocolPicker::AutoProtocolPicker(core::Settings& settings, core::ConnectionStore& connections,
                                       core::data::State& state, logging::LoggerPtr logger)
    : settings_(settings), connections_(connections), state_(state), logger_(logger ? logger : logging::Nop()) {}

base::Result<core::VPNProtocol> AutoProtocolPicker::Pick(const base::Context& ctx, const core::Gateway& gateway) {
  auto log = logger_->WithField("procedure", "pick");
  const core::User user = state_.User();
  auto settings = settings_.GetSettingsByUser(ctx, user.Identifier);
  if (!settings) return base::Fail(base::Wrap(settings.error(), "failed to retrieve user settings"));
  const auto supported = gateway.Protocols();
  auto is_supported = [&](const core::VPNProtocol& p) {
    auto it = supported.find(p);
    return it != supported.end() && it->second;
  };
  const core::VPNProtocol chosen = settings->VPNProtocolSetting.Value;
  if (!chosen.empty()) {
    log->Info(logging::kDebug, "returning protocol choice from settings");
    if (is_supported(chosen)) return chosen;
    return base::Fail(base::Errorf("gateway '{}' doesn't support {} protocol", gateway.Identifier, chosen.str()));
  }
  auto history = connections_.GetConnectionsByUser(ctx, user.Identifier, state_.NetworkStatus().SSID);
  if (!history) return base::Fail(base::Wrap(history.error(), "failed to retrieve connection history"));
  const auto full = Rotation(*history);
  std::vector<core::VPNProtocol> valid;
  for (const auto& p : full) {
    if (is_supported(p)) valid.push_back(p);
  }
  if (valid.empty()) return base::Fail(core::ErrInvalidGateway);
  size_t index = state_.VPNStatus() == core::VPNStatus::kFailed ? tried_.size() % valid.size() : 0;
  if (index == 0) tried_.clear();
  auto names = [](const std::vector<core::VPNProtocol>& v) {
    std::vector<std::string> s;
    for (const auto& p : v) s.push_back(p.str());
    return fmt::format("[{}]", fmt::join(s, " "));
  };
  log->WithField("full_rotation", names(full))
      ->WithField("valid_rotation", names(valid))
      ->WithField("failed_protocols", names(tried_))
      ->WithField("protocol", valid[index].str())
      ->Info(logging::kDebug, "protocol selected");
  tried_.push_back(valid[index]);
  return valid[index];
}

ClosestServerPicker::ClosestServerPicker(core::data::State& state, uint32_t seed) : state_(state), rng_(seed) {}

base::Result<core::Server> ClosestServerPicker::Pick(const core::Gateway& gateway, const core::VPNProtocol& protocol) {
  const auto candidates = core::FilterByProto(gateway.Servers, protocol);
  const auto loc = state_.Insights().Location;
  const auto bands = core::data::GroupServersByDistance(candidates, loc.Lat, loc.Lon);
  if (bands.empty()) return base::Fail(base::NewError("no valid servers in gateway"));
  std::vector<core::Server> band = bands.begin()->second;
  if (band.size() > 1 && last_picked_) {
    for (auto it = band.begin(); it != band.end(); ++it) {
      if (SameServer(*it, *last_picked_)) {
        band.erase(it);
        break;
      }
    }
  }
  core::Server chosen = band[std::uniform_int_distribution<size_t>(0, band.size() - 1)(rng_)];
  last_picked_ = chosen;
  return chosen;
}

base::Result<std::vector<std::string>> ManualDNSPicker::ThreatBlockServers(const base::Context& ctx) {
  auto servers = renew_.FetchTBServers(ctx, false);
  if (!servers) return base::Fail(servers.error());
  std::vector<std::string> out;
  for (const auto& s : *servers) out.push_back(s.Address);
  return out;
}

base::Result<std::vector<std::string>> ManualDNSPicker::Pick(const base::Context& ctx, const core::Server& server) {
  auto org = renew_.FetchOrgSettings(ctx, false);
  if (!org) return base::Fail(org.error());
  for (const auto& s : org->Settings) {
    if (s.Identifier == "force_ward_lume" && s.Value == "true") return ThreatBlockServers(ctx);
  }
  auto settings = settings_.GetSettingsByUser(ctx, state_.User().Identifier);
  if (!settings) return base::Fail(settings.error());
  if (settings->VizidoRorovSetting.Value) return ThreatBlockServers(ctx);
  if (settings->VPNProtocolSetting.Value == core::kTarnWisp && !server.CustomDNS.empty()) {
    return server.CustomDNS;
  }
  return std::vector<std::string>{};
}

}  // namespace connectivity::vpn
