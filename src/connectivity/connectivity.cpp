#include "connectivity/connectivity.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/data/distance.h"
#include "core/errors.h"

namespace connectivity {

namespace {

using vpn::TargetConnected;
using vpn::TargetDisconnected;
using vpn::TargetUnchanged;

const base::Error ErrNoTunnelInTime = base::NewError("no tunnel within the connection's time limit");

const std::vector<event::Type> kStrategyEvents = {
    event::kReconnectRequested, event::kNetworkInterfaceChanged, event::kGatewaysUpdated,
    event::kUserLoggedOut,      event::kInactiveAccount,         event::kCredentialsUpdated,
};

TargetStatus HandleGatewaysUpdated(const base::Context& ctx, core::GatewayStore& store, core::data::State& state,
                                   const logging::LoggerPtr& logger) {
  auto log = logger->WithField("procedure", "handle");
  const core::PeerInfo peer = state.PeerInfo();
  auto gateways = store.GetGatewaysByUser(ctx, state.User().Identifier, "", peer.GatewayID);
  if (!gateways || gateways->empty()) {
    log->Info(logging::kDebug, "active gateway is deleted");
    return TargetDisconnected;
  }
  const auto& servers = gateways->front().Servers;
  for (const auto& s : servers) {
    if (s.Technology.str() == peer.Protocol.str() && s.Address == peer.Address) {
      if (TarnwispDNSChanged(peer.Address, peer.Protocol, peer.CustomDNS, servers)) {
        log->Info(logging::kDebug, "server's custom DNS changed, reconnecting");
        return TargetConnected;
      }
      return TargetUnchanged;
    }
  }
  log->Info(logging::kDebug, "server is deleted, reconnecting");
  return TargetConnected;
}

// A credentials or gateway change that the pass's own fetch found: the pass already works with
// the fresh data.
bool FetchedBy(const event::Event& e, uint64_t pass_id) {
  if (e.Type() != event::kCredentialsUpdated && e.Type() != event::kGatewaysUpdated) return false;
  for (const auto& p : e.Payload()) {
    if (const auto* f = std::get_if<core::FetchPayload>(&p); f && f->Origin == pass_id) return true;
  }
  return false;
}

}  // namespace

bool TarnwispDNSChanged(const std::string& address, const core::VPNProtocol& protocol,
                        const std::vector<std::string>& custom_dns, const core::Servers& servers) {
  if (protocol != core::kTarnWisp) return false;
  if (servers.empty()) return true;
  for (const auto& s : servers) {
    if (s.Address == address) return s.CustomDNS != custom_dns;
  }
  return true;
}

std::vector<event::Type> BaseStrategy::Events() const { return kStrategyEvents; }

std::vector<event::Type> UntrustedNetStrategy::Events() const {
  auto e = kStrategyEvents;
  e.push_back(event::kWifiSSIDChanged);
  return e;
}

TargetStatus BaseStrategy::Handle(const base::Context& ctx, const event::Event& e) {
  const auto& t = e.Type();
  if (t == event::kUserLoggedOut || t == event::kInactiveAccount) return TargetDisconnected;
  if (t == event::kGatewaysUpdated) return HandleGatewaysUpdated(ctx, gateways_, state_, logger_);
  if (t == event::kCredentialsUpdated || t == event::kReconnectRequested || t == event::kNetworkInterfaceChanged ||
      t == event::kWifiSSIDChanged) {
    return TargetConnected;
  }
  return TargetUnchanged;
}

bool AppLaunchesStrategy::MustConnect(const base::Context& ctx) {
  return ctx.Value<bool>(core::KeyFirstRun).value_or(false);
}

bool UntrustedNetStrategy::MustConnect(const base::Context& ctx) {
  if (ctx.Value<bool>(core::KeyInterrupted).value_or(false)) return false;
  auto trusted = networks_.GetTrustedNetworksByUser(ctx, state_.User().Identifier);
  if (!trusted) {
    logger_->WithField("procedure", "must_connect")
        ->Error(base::WrapWithText(trusted.error(), "failed to retrieve trusted networks: " + trusted.error().Text()));
    return true;
  }
  const core::SSID ssid = state_.NetworkStatus().SSID;
  for (const auto& n : *trusted) {
    if (n == ssid) return false;
  }
  return !state_.IsVpnManual();
}

base::Result<StrategyChoice> DefaultStrategyFactory::Create(const base::Context& ctx) {
  if (state_.IsVpnManual()) {
    return StrategyChoice{
        std::make_unique<ManualStrategy>(state_, gateways_, logger_->WithField("component", "manual_strategy")), true};
  }
  auto settings = settings_.GetSettingsByUser(ctx, state_.User().Identifier);
  if (!settings) return base::Fail(settings.error());
  switch (settings->AutoConnectSetting.Value) {
    case core::AutoConnect::kOnLaunch:
      return StrategyChoice{std::make_unique<AppLaunchesStrategy>(
                                state_, gateways_, logger_->WithField("component", "app_launches_strategy")),
                            false};
    case core::AutoConnect::kUntrustedWifi:
      return StrategyChoice{
          std::make_unique<UntrustedNetStrategy>(state_, gateways_, networks_,
                                                 logger_->WithField("component", "untrusted_network_strategy")),
          false};
    default: return base::Fail(core::ErrNoStrategy);
  }
}

base::Result<core::Gateway> ClosestGatewayPicker::Pick(const base::Context& ctx) {
  auto log = logger_->WithField("procedure", "pick");
  auto settings = settings_.GetSettingsByUser(ctx, state_.User().Identifier);
  if (!settings) return base::Fail(settings.error());
  auto gateways = renew_.FetchGateways(ctx, false);
  if (!gateways) return base::Fail(base::Wrap(gateways.error(), "failed to retrieve gateways"));
  if (gateways->empty()) return base::Fail(base::NewError("no gateways obtained"));
  for (const auto& g : *gateways) {
    if (g.Identifier == settings->AlwaysConnectToSetting.Value) return g;
  }
  core::IPInsights insights;
  // The location only orders the gateways: a backend that does not answer must not hold the
  // connection up for the minutes its repeated calls take.
  auto [located, cancel] = base::WithCancel(ctx);
  auto deadline = clock_.AfterFunc(kInsightsWait, cancel);
  auto i = renew_.FetchIPInsights(located, false);
  if (deadline) deadline->Stop();
  cancel();
  if (i) {
    insights = *i;
  } else {
    log->Error(i.error());
  }
  const auto distances = core::data::CalcDistances(*gateways, insights.Location.Lat, insights.Location.Lon);
  auto sorted = *gateways;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const core::Gateway& a, const core::Gateway& b) {
    if (a.Type == core::kGatewayPrivate && b.Type == core::kGatewayShared) return true;
    if (a.Type == core::kGatewayShared && b.Type == core::kGatewayPrivate) return false;
    auto da = distances.find(a.Identifier);
    auto db = distances.find(b.Identifier);
    return da != distances.end() && db != distances.end() && da->second < db->second;
  });
  return sorted.front();
}

// --- Service ---------------------------------------------------------------------------------

Service::Service(const base::Context& root, Dependencies deps)
    : root_(root), d_(std::move(deps)), logger_(d_.logger ? d_.logger : logging::Nop()) {
  std::tie(close_ctx_, close_) = base::WithCancel(base::Background());
  thread_ = std::thread([this] { Start(); });
}

Service::~Service() { Close(); }

void Service::Close() {
  close_();
  if (thread_.joinable()) thread_.join();
}

void Service::Establish(const core::Gateway& gateway) {
  d_.state.SetManualGateway(gateway.Identifier);
  d_.state.SetIsVpnManual(true);
  // Before the request is taken: the caller finds it set from the moment this returns.
  d_.state.SetConnectionWanted(true);
  base::Select sel;
  sel.OnSend(target_, TargetConnected);
  sel.OnDone(close_ctx_);
  sel.Wait();
}

bool Service::OfferTarget(TargetStatus t) {
  base::Select sel;
  int sent = sel.OnSend(target_, t);
  sel.OnTimeout(d_.clock, std::chrono::seconds(1));
  return sel.Wait() == sent && sel.SendOk(sent);
}

base::Result<void> Service::Sever() {
  d_.state.SetIsVpnManual(false);
  {
    std::lock_guard lk(sever_mu_);
    sever_pending_ = true;
    sever_consumed_ = false;
  }
  const bool taken = OfferTarget(TargetDisconnected);
  std::lock_guard lk(sever_mu_);
  const bool consumed = sever_consumed_;
  sever_pending_ = false;
  sever_consumed_ = false;
  if (taken || consumed) return {};
  return base::Fail(core::ErrNoActiveConnection);
}

// A pass being set up takes a disconnect that found no one waiting, so it is never lost.
bool Service::TakePendingSever() {
  std::lock_guard lk(sever_mu_);
  if (!sever_pending_) return false;
  sever_pending_ = false;
  sever_consumed_ = true;
  return true;
}

bool Service::HandleInterrupted(bool interrupted, const std::optional<event::Event>& e) {
  auto log = logger_->WithField("procedure", "handle_interrupted");
  log->Info(logging::kDebug, "processing");
  if (!e) {
    log->Info(logging::kWarn, "nil event");
    return interrupted;
  }
  if (e->Type() == event::kWifiSSIDChanged) {
    log->Info(logging::kDebug, "handled after wifi ssid change");
    return false;
  }
  if (e->Type() == event::kUserSettingsUpdated) {
    if (e->Payload().empty()) {
      log->Info(logging::kWarn, "no payload");
      return interrupted;
    }
    if (const auto* p = std::get_if<core::UserSettingsUpdatedPayload>(&e->Payload().front())) {
      if (const auto* ac = std::get_if<core::AutoConnectSetting>(&p->Current);
          ac && ac->Value == core::AutoConnect::kUntrustedWifi) {
        log->Info(logging::kDebug, "handled after wifi setting was enabled");
        return false;
      }
    }
  }
  log->Info(logging::kDebug, "conditions were not met");
  return interrupted;
}

void Service::Start() {
  auto log = logger_->WithField("procedure", "start");
  bool first_run = true;
  bool interrupted = false;
  bool asked = false;
  for (;;) {
    if (d_.state.LoginStatus() == core::LoginStatus::kLoggedIn) {
      interrupted = AutoConnect(first_run, interrupted, asked);
      first_run = false;
    }
    asked = false;
    d_.state.SetConnectionWanted(false);
    auto sub = d_.events.Subscribe(
        5, {event::kUserLoggedIn, event::kUserSettingsUpdated, event::kWifiSSIDChanged, event::kRestartConnectivity});
    if (d_.on_idle) d_.on_idle();
    for (bool idle = true; idle;) {
      base::Select sel;
      int on_close = sel.OnDone(close_ctx_);
      std::optional<TargetStatus> target;
      int on_target = sel.OnRecv(target_, [&](std::optional<TargetStatus> t) { target = t; });
      std::optional<event::Event> ev;
      int on_event = sel.OnRecv(sub->Chan(), [&](std::optional<event::Event> e) { ev = std::move(e); });
      int fired = sel.Wait();
      if (fired == on_close) {
        log->Info(logging::kTrace, "quitting");
        return;
      }
      if (fired == on_target) {
        if (!target || *target == TargetDisconnected) continue;
        // Set again: the end of the loop before may have cleared what the request had set.
        d_.state.SetConnectionWanted(true);
        asked = true;
        log->Info(logging::kTrace, "activate via signal");
        idle = false;
      } else if (fired == on_event) {
        if (ev && ev->Type() == event::kRestartConnectivity) {
          log->Info(logging::kTrace, "restart");
          first_run = true;
          interrupted = false;
        } else {
          interrupted = HandleInterrupted(interrupted, ev);
          log->Info(logging::kTrace, "activate via app event");
        }
        idle = false;
      }
    }
    sub->Close();
  }
}

base::Duration Service::RetryWait(int failures) {
  base::Duration wait = kMinRetryWait * (int64_t{1} << std::min(failures, 6));
  thread_local std::minstd_rand rng(std::random_device{}());
  // Up to a fifth shorter, so many clients do not retry in step.
  wait -= wait * std::uniform_int_distribution<int>(0, 20)(rng) / 100;
  return std::min(wait, kMaxRetryWait);
}

base::Result<core::Gateway> Service::PickGateway(const base::Context& ctx) {
  auto gateways = d_.renew.FetchGateways(ctx, false);
  if (!gateways) return base::Fail(gateways.error());
  if (gateways->empty()) return base::Fail(base::NewError("no gateways obtained"));
  if (!d_.state.IsVpnManual()) return d_.gateway_picker.Pick(ctx);
  const std::string wanted = d_.state.ManualGateway();
  for (const auto& g : *gateways) {
    if (g.Identifier == wanted) return g;
  }
  return gateways->front();
}

base::Result<core::ConnectRequest> Service::NewRequest(const base::Context& ctx, const core::Gateway& gateway,
                                                       bool manual, const core::TarnWispKeypair& keys) {
  auto creds = d_.renew.FetchUserCredentials(ctx, false);
  if (!creds) return base::Fail(base::Wrap(creds.error(), "cannot get credentials"));
  core::ConnectRequest request;
  request.Gateway = gateway;
  request.Manual = manual;
  request.Username = creds->Username;
  request.Password = base::SecureString(creds->Password);
  request.PrivateKey = base::SecureString(keys.Private);
  return request;
}

void Service::Watchdog(const base::Context& pass, base::CancelFunc cancel_conn, base::Channel<bool> signal) {
  auto connecting = [&] { return d_.state.VPNStatus() == core::VPNStatus::kConnecting; };
  for (int i = 0; i < 10 && !connecting(); ++i) {
    if (!d_.clock.Sleep(pass, std::chrono::seconds(1))) return;
  }
  for (int i = 0; i < 70; ++i) {
    if (!d_.clock.Sleep(pass, std::chrono::seconds(1))) return;
    if (!connecting()) return;
  }
  cancel_conn();
  signal.TrySend(true);
  signal.Close();
  d_.state.SetVPNStatus(core::VPNStatus::kFailed);
  d_.events.Emit(event::kVpnFailed);
  base::Select sel;
  sel.OnSend(target_, TargetDisconnected);
  sel.OnTimeout(d_.clock, std::chrono::seconds(1));
  sel.OnDone(pass);
  sel.Wait();
}

bool Service::AutoConnect(bool first_run, bool interrupted, bool asked) {
  auto log = logger_->WithField("procedure", "autoconnect");
  log->Info(logging::kDebug, "started");
  base::Context loop = base::WithValue(root_, core::KeyUserID, d_.state.User().Identifier);
  loop = base::WithValue(loop, core::KeyFirstRun, first_run);
  int failures = 0;
  auto end = [&] {
    log->Info(logging::kDebug, "ended");
    return interrupted;
  };

  for (;;) {
    auto choice = d_.strategies.Create(loop);
    if (!choice) {
      log->Error(choice.error());
      return end();
    }
    core::TarnWispKeypair keys;
    if (d_.state.IsTarnWispKeyUploaded()) {
      auto k = d_.keys.GetTarnWispKeypairByUser(loop, d_.state.User().Identifier);
      if (!k) {
        log->Error(k.error());
        return end();
      }
      keys = *k;
    }
    // A connect the user asked for that cannot start, or gets no tunnel in time, ends with its
    // failure shown. Any other pass (a reconnection, a retry, an automatic pass) is tried again
    // however it failed: a host behind the kill switch stays offline otherwise.
    const bool users_own_attempt = choice->manual && asked;
    asked = false;
    auto [pass_ctx, cancel_pass] = base::WithCancel(loop);
    // The pass's own fetches carry its number, so the changes they find do not restart it.
    const uint64_t pass_id = ++passes_;
    const base::Context pass = base::WithValue(pass_ctx, core::KeyFetchOrigin, pass_id);
    base::Channel<bool> watchdog_signal(1);
    const bool must = choice->strategy->MustConnect(base::WithValue(pass, core::KeyInterrupted, interrupted));
    d_.state.SetConnectionWanted(must);

    // Subscribed before the connection starts, so nothing that happens meanwhile is missed.
    auto sub = d_.events.Subscribe(3, choice->strategy->Events());
    if (d_.on_pass) d_.on_pass();
    std::optional<base::Channel<base::Error>> result;
    base::Context handle_ctx = pass;
    std::thread watchdog;
    if (must) {
      auto gateway = PickGateway(pass);
      if (!gateway) {
        log->Error(base::Wrap(gateway.error(), "failed to retrieve gateways"));
        cancel_pass();
        return end();
      }
      auto priv = d_.net.LocalNetworkIP4Private();
      if (!priv) log->Error(priv.error());
      if (priv && !*priv && !choice->manual) {
        log->Error(base::NewError("automatic connection to non-RFC1918 local ip net prevented"));
        cancel_pass();
        return end();
      }
      auto request = NewRequest(pass, *gateway, choice->manual, keys);
      if (!request) {
        log->Error(request.error());
        cancel_pass();
        return end();
      }
      if (TakePendingSever()) {
        cancel_pass();
        interrupted = true;
        return end();
      }
      auto [conn, cancel_conn] = base::WithCancel(pass);
      result = d_.connector.Connect(conn, std::move(*request));
      if (choice->manual) {
        watchdog = std::thread([this, pass = pass, cancel_conn = cancel_conn, watchdog_signal] {
          Watchdog(pass, cancel_conn, watchdog_signal);
        });
      }
    }

    const base::Time pass_start = d_.clock.Now();
    bool result_closed = false;
    bool watchdog_fired = false;
    TargetStatus outcome = TargetUnchanged;
    // Handles a strategy event, a user's request or the end of the daemon; true when handled.
    auto common = [&](base::Select& sel, std::function<void(TargetStatus)> done) {
      sel.OnRecv(sub->Chan(), [&, done](std::optional<event::Event> e) {
        if (e && FetchedBy(*e, pass_id)) {
          log->WithField("event", e->Type())->Info(logging::kDebug, "change found by the pass itself");
          return;
        }
        interrupted = HandleInterrupted(interrupted, e);
        done(e ? choice->strategy->Handle(handle_ctx, *e) : TargetUnchanged);
      });
      sel.OnRecv(target_, [&, done](std::optional<TargetStatus> t) {
        if (!t) return;
        if (*t == TargetDisconnected) interrupted = true;
        if (*t == TargetConnected) {
          // Only a user's request comes this way: the next pass is theirs.
          asked = true;
          d_.state.SetConnectionWanted(true);
        }
        done(*t);
      });
      sel.OnDone(root_, [done] { done(TargetDisconnected); });
      sel.OnDone(close_ctx_, [done] { done(TargetDisconnected); });
    };

    while (outcome == TargetUnchanged) {
      base::Select sel;
      common(sel, [&](TargetStatus t) { outcome = t; });
      std::optional<base::Error> failure;
      if (result && !result_closed) {
        sel.OnRecv(*result, [&](std::optional<base::Error> e) {
          if (!e) {
            result_closed = true;
            if (users_own_attempt) {
              outcome = TargetDisconnected;
            } else {
              failure = ErrNoTunnelInTime;
            }
            return;
          }
          if (base::Is(*e, base::ErrCanceled) || base::Is(*e, base::ErrDeadlineExceeded) ||
              base::Is(*e, core::ErrInvalidGateway) || base::Is(*e, core::ErrNoProtocol) ||
              (base::Is(*e, core::ErrConnectionAttempt) && users_own_attempt)) {
            outcome = TargetDisconnected;
            return;
          }
          failure = *e;
        });
      }
      if (watchdog.joinable() && !watchdog_fired) {
        sel.OnRecv(watchdog_signal, [&](std::optional<bool>) {
          watchdog_fired = true;
          outcome = TargetDisconnected;
        });
      }
      sel.Wait();
      if (!failure) continue;

      // A failed attempt is tried again after a pause that grows while attempts keep failing;
      // a connection that held for a while starts the pauses over.
      log->Error(*failure);
      if (d_.clock.Since(pass_start) >= kHeldConnection) failures = 0;
      const base::Duration wait = RetryWait(failures++);
      while (outcome == TargetUnchanged) {
        base::Select pause;
        common(pause, [&](TargetStatus t) { outcome = t; });
        pause.OnTimeout(d_.clock, wait, [&] { outcome = TargetConnected; });
        pause.Wait();
      }
    }
    sub->Close();
    cancel_pass();

    if (result && !result_closed) {
      // The executor tears the connection down; its result channel closes when it is done.
      for (bool waiting = true; waiting;) {
        base::Select sel;
        sel.OnRecv(*result, [&](std::optional<base::Error> e) {
          if (!e) waiting = false;
        });
        if (watchdog.joinable() && !watchdog_fired) {
          sel.OnRecv(watchdog_signal, [&](std::optional<bool>) { watchdog_fired = true; });
        }
        sel.Wait();
        if (watchdog_fired) waiting = false;
      }
    }
    if (watchdog.joinable()) watchdog.join();
    if (outcome == TargetDisconnected) return end();
  }
}

}  // namespace connectivity
