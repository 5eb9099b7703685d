/*
 * Keeps the VPN connection in the state that the user, the settings and outside events ask for.
 * One worker thread alternates in Start between idling and running a Loop, whose passes each
 * choose a strategy, prepare a request, connect, and wait for a reason to stop, retry or
 * reconnect. NextPassState holds the order of those steps, while Loop does their work and reports
 * a signal back. Establish and Sever run on callers' threads and reach the worker through target_,
 * with the flags under sever_mu_ covering a pass that is still being set up.
 */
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

// Looks the active gateway up again and compares its servers with the peer in use. An empty or
// failed lookup ends the connection. A server with the same technology and address leaves it alone
// unless its custom DNS differs; without such a server the pass is restarted, so that a new one
// can be chosen.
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
  // Other event types are not filtered, whatever their payload: a logout or a network change must
  // reach the strategy even while the pass is fetching.
  if (e.Type() != event::kCredentialsUpdated && e.Type() != event::kGatewaysUpdated) return false;
  for (const auto& p : e.Payload()) {
    if (const auto* f = std::get_if<core::FetchPayload>(&p); f && f->Origin == pass_id) return true;
  }
  return false;
}

}  // namespace

// Compares the DNS list in use with that of the first server at the same address, order included,
// so {a, b} against {b, a} is a change. An empty server list or an unknown address also counts as
// changed, since nothing confirms the old list.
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

// A new SSID matters here because the trusted list is keyed by it. Handle answers the event with a
// reconnect, and the pass that follows asks MustConnect again for the new network.
std::vector<event::Type> UntrustedNetStrategy::Events() const {
  auto e = kStrategyEvents;
  e.push_back(event::kWifiSSIDChanged);
  return e;
}

// The answer is about a pass that is already running: TargetConnected ends it and starts another
// even if a tunnel is up, TargetDisconnected ends the loop, and TargetUnchanged keeps waiting.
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

// The flag is fixed for a whole Loop, so retries and reconnections within the first one still
// connect. Loops started later wait without connecting, until a restart event makes Start set the
// flag again.
bool AppLaunchesStrategy::MustConnect(const base::Context&, const PassFacts& pass) { return pass.first_run; }

// A disconnect by the user outweighs the network check. If the trusted list cannot be read, the
// network is treated as untrusted and the VPN connects.
bool UntrustedNetStrategy::MustConnect(const base::Context& ctx, const PassFacts& pass) {
  if (pass.interrupted) return false;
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
  // The factory picks this strategy only while the manual flag is off, but Establish can set it
  // from another thread in between; its request then starts a pass of its own.
  return !state_.IsVpnManual();
}

// Manual mode is decided before the settings are read, so a user's connect does not depend on
// them. A setting without a strategy gives ErrNoStrategy, which ends the loop and returns the
// worker to idling.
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

// Returns the gateway named in the settings if the fetched list has it. Otherwise it takes the
// first one after sorting, private before shared and then nearer before farther.
base::Result<core::Gateway> ClosestGatewayPicker::Pick(const base::Context& ctx, uint64_t pass) {
  auto log = logger_->WithField("procedure", "pick");
  auto settings = settings_.GetSettingsByUser(ctx, state_.User().Identifier);
  if (!settings) return base::Fail(settings.error());
  auto gateways = renew_.FetchGateways(ctx, {.pass = pass});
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
  auto i = renew_.FetchIPInsights(located, {.pass = pass});
  // The lookup is over, so the timer is stopped before the context is released.
  if (deadline) deadline->Stop();
  cancel();
  if (i) {
    insights = *i;
  } else {
    // Not fatal: the distances below are then worked out from the location of a default-made
    // IPInsights, and a gateway is still picked.
    log->Error(i.error());
  }
  const auto distances = core::data::CalcDistances(*gateways, insights.Location.Lat, insights.Location.Lon);
  auto sorted = *gateways;
  // Type outranks distance: of a shared gateway at 20, a private one at 900 and a private one at
  // 300, the last is chosen. Being stable, the sort keeps the fetched order between equals.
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
  // Built on Background and not on root_, because the two end different things: the end of root_
  // finishes a running loop, while the thread itself returns only once close_ctx_ is done.
  std::tie(close_ctx_, close_) = base::WithCancel(base::Background());
  // Started last, because Start uses the dependencies, the logger and close_ctx_ at once.
  thread_ = std::thread([this] { Start(); });
}

Service::~Service() { Close(); }

// Cancels first, since the join waits for Start to see close_ctx_. The joinable check lets the
// destructor call this again after an explicit Close. It must not be called from the worker, for
// instance out of the on_idle or on_pass hooks, as a thread cannot join itself.
void Service::Close() {
  close_();
  if (thread_.joinable()) thread_.join();
}

// The gateway is stored before the manual flag is raised, so a worker that sees the flag in
// PickGateway also finds the identifier that belongs to it.
void Service::Establish(const core::Gateway& gateway) {
  d_.state.SetManualGateway(gateway.Identifier);
  d_.state.SetIsVpnManual(true);
  // Before the request is taken: the caller finds it set from the moment this returns.
  d_.state.SetConnectionWanted(true);
  // Unlike OfferTarget this has no time limit: the worker does not receive while it sets a pass up
  // or tears one down, and the request waits that out. Only Close makes it give up.
  base::Select sel;
  sel.OnSend(target_, TargetConnected);
  sel.OnDone(close_ctx_);
  sel.Wait();
}

// True only if the send was the case that fired and it went through; after one second without a
// receiver the offer lapses.
bool Service::OfferTarget(TargetStatus t) {
  base::Select sel;
  int sent = sel.OnSend(target_, t);
  sel.OnTimeout(d_.clock, std::chrono::seconds(1));
  return sel.Wait() == sent && sel.SendOk(sent);
}

// Offers the disconnect in two ways at once: over target_, for a worker that is waiting, and
// through sever_pending_, for one that is about to connect. Either one counts as success; if
// neither is taken within the second, the caller gets ErrNoActiveConnection.
base::Result<void> Service::Sever() {
  d_.state.SetIsVpnManual(false);
  {
    std::lock_guard lk(sever_mu_);
    sever_pending_ = true;
    sever_consumed_ = false;
  }
  // Sent without holding sever_mu_, because TakePendingSever needs that lock on the worker while
  // the offer is still open.
  const bool taken = OfferTarget(TargetDisconnected);
  std::lock_guard lk(sever_mu_);
  const bool consumed = sever_consumed_;
  // Withdrawn even when nobody took it, so an expired request cannot stop a pass that starts
  // later.
  sever_pending_ = false;
  sever_consumed_ = false;
  if (taken || consumed) return {};
  return base::Fail(core::ErrNoActiveConnection);
}

// A pass being set up takes a disconnect that found no one waiting, so it is never lost.
bool Service::TakePendingSever() {
  // Pending turns into consumed under a single lock, so Sever sees either an untouched request or
  // a taken one, and no request is taken twice.
  std::lock_guard lk(sever_mu_);
  if (!sever_pending_) return false;
  sever_pending_ = false;
  sever_consumed_ = true;
  return true;
}

// Decides whether an earlier disconnect still holds back automatic connections. A new SSID, or a
// settings change that selects untrusted Wi-Fi, lifts it; anything else, including a missing event
// or an empty payload, leaves the flag as it was. Only the first payload entry is examined.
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

// Runs a loop if the user is logged in, then idles until something warrants another. first_run is
// cleared only after a loop has really run, so a service started before login still treats the
// first loop after it as the launch.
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
    // Called once the subscription exists, so an event emitted from here on reaches it.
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
        // With no loop running there is nothing to disconnect. The message is still received,
        // which lets Sever finish, and the same subscription goes on waiting.
        if (!target || *target == TargetDisconnected) continue;
        // Set again: the end of the loop before may have cleared what the request had set.
        d_.state.SetConnectionWanted(true);
        asked = true;
        log->Info(logging::kTrace, "activate via signal");
        idle = false;
      } else if (fired == on_event) {
        // Acts like a fresh launch: an on-launch strategy may connect again and an earlier
        // disconnect by the user is forgotten.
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

// Doubles with each failure up to 64 times the minimum: 0 failures give 1 x kMinRetryWait, 3 give
// 8 x, and 6 or more give 64 x, which also bounds the shift. A draw of 10 then cuts 8 x to 7.2 x,
// and kMaxRetryWait is applied last.
base::Duration Service::RetryWait(int failures) {
  base::Duration wait = kMinRetryWait * (int64_t{1} << std::min(failures, 6));
  thread_local std::minstd_rand rng(std::random_device{}());
  // Up to a fifth shorter, so many clients do not retry in step.
  wait -= wait * std::uniform_int_distribution<int>(0, 20)(rng) / 100;
  return std::min(wait, kMaxRetryWait);
}

// Fetches the list itself before choosing, so both modes fail early on an empty one. Automatic
// mode leaves the choice to the picker; manual mode looks for the user's gateway and falls back to
// the first in the list if it is gone.
base::Result<core::Gateway> Service::PickGateway(const base::Context& ctx, uint64_t pass) {
  auto gateways = d_.renew.FetchGateways(ctx, {.pass = pass});
  if (!gateways) return base::Fail(gateways.error());
  if (gateways->empty()) return base::Fail(base::NewError("no gateways obtained"));
  if (!d_.state.IsVpnManual()) return d_.gateway_picker.Pick(ctx, pass);
  const std::string wanted = d_.state.ManualGateway();
  for (const auto& g : *gateways) {
    if (g.Identifier == wanted) return g;
  }
  return gateways->front();
}

// Joins the chosen gateway with the fetched credentials and the keys from DoReadKeys, which are
// default-made if no key was uploaded. The fetch carries the pass number so that FetchedBy can
// recognise a change it finds.
base::Result<core::ConnectRequest> Service::NewRequest(const base::Context& ctx, uint64_t pass,
                                                       const core::Gateway& gateway, bool manual,
                                                       const core::TarnWispKeypair& keys) {
  auto creds = d_.renew.FetchUserCredentials(ctx, {.pass = pass});
  if (!creds) return base::Fail(base::Wrap(creds.error(), "cannot get credentials"));
  core::ConnectRequest request;
  request.Gateway = gateway;
  request.Manual = manual;
  request.Username = creds->Username;
  request.Password = base::SecureString(creds->Password);
  request.PrivateKey = base::SecureString(keys.Private);
  request.Pass = pass;
  return request;
}

// Allows up to 10 seconds for the connection to start and then 70 for it to leave kConnecting. If
// it starts after 3 seconds and never gets further, this acts at second 73. Any other status seen
// in the second stage, or the end of the pass, makes it return without acting.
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
  // The channel holds one value, so this does not block when the loop is busy elsewhere.
  signal.TrySend(true);
  signal.Close();
  d_.state.SetVPNStatus(core::VPNStatus::kFailed);
  d_.events.Emit(event::kVpnFailed);
  // The loop may already be leaving because of the signal and no longer receive from target_. The
  // timeout and the end of the pass bound this send, because DoPassOver joins this thread and
  // would otherwise hang.
  base::Select sel;
  sel.OnSend(target_, TargetDisconnected);
  sel.OnTimeout(d_.clock, std::chrono::seconds(1));
  sel.OnDone(pass);
  sel.Wait();
}

// The transition table, free of side effects. A failed connection goes kWait, kFailed, kBackOff,
// kEndPass, perhaps kAwaitTeardown, then kPassOver, and from there to kCreateStrategy, so a retry
// sets everything up afresh.
PassState NextPassState(PassState state, PassSignal signal) {
  using S = PassState;
  using E = PassSignal;
  const bool ok = signal == E::kOk;
  switch (state) {
    // Every failed set-up ends the loop; the next activation starts over.
    case S::kCreateStrategy: return ok ? S::kReadKeys : S::kEnd;
    case S::kReadKeys: return ok ? S::kDecide : S::kEnd;
    case S::kDecide:
      // A pass that need not connect still waits, because a later event or request can call for a
      // connection.
      if (signal == E::kSkip) return S::kWait;
      return ok ? S::kPickGateway : S::kEnd;
    case S::kPickGateway: return ok ? S::kCheckNetwork : S::kEnd;
    case S::kCheckNetwork: return ok ? S::kNewRequest : S::kEnd;
    case S::kNewRequest: return ok ? S::kConnect : S::kEnd;
    // A user's disconnect that came while the pass was set up ends it before it connects.
    case S::kConnect: return ok ? S::kWait : S::kEnd;
    case S::kWait:
      if (signal == E::kUnchanged) return S::kWait;
      return signal == E::kRetry ? S::kFailed : S::kEndPass;
    case S::kFailed: return S::kBackOff;
    case S::kBackOff: return signal == E::kUnchanged ? S::kBackOff : S::kEndPass;
    case S::kEndPass: return signal == E::kPending ? S::kAwaitTeardown : S::kPassOver;
    case S::kAwaitTeardown: return signal == E::kPending ? S::kAwaitTeardown : S::kPassOver;
    case S::kPassOver: return signal == E::kReconnect ? S::kCreateStrategy : S::kEnd;
    case S::kEnd:
    case S::kDone: return S::kDone;
  }
  return S::kDone;
}

// One run of passes, living on the worker's stack. It owns what passes hand on to each other, such
// as the failure count and the interrupted flag, as well as the subscription, result channel and
// watchdog of the current pass.
class Service::Loop {
 public:
  Loop(Service& s, bool first_run, bool interrupted, bool asked)
      : s_(s),
        d_(s.d_),
        log_(s.logger_->WithField("procedure", "autoconnect")),
        loop_(s.root_),
        first_run_(first_run),
        interrupted_(interrupted),
        asked_(asked) {
    log_->Info(logging::kDebug, "started");
  }
  ~Loop() {
    // Destroying a joinable std::thread terminates the program. On the usual path DoPassOver has
    // joined it already.
    if (watchdog_.joinable()) watchdog_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Returns the interrupted flag.
  bool Run() {
    while (next_ != PassState::kDone) {
      const PassState state = next_;
      next_ = NextPassState(state, Step(state));
    }
    return interrupted_;
  }

 private:
  PassSignal Step(PassState state) {
    switch (state) {
      case PassState::kCreateStrategy: return DoCreateStrategy();
      case PassState::kReadKeys: return DoReadKeys();
      case PassState::kDecide: return DoDecide();
      case PassState::kPickGateway: return DoPickGateway();
      case PassState::kCheckNetwork: return DoCheckNetwork();
      case PassState::kNewRequest: return DoNewRequest();
      case PassState::kConnect: return DoConnect();
      case PassState::kWait: return DoWait();
      case PassState::kFailed: return DoFailed();
      case PassState::kBackOff: return DoBackOff();
      case PassState::kEndPass: return DoEndPass();
      case PassState::kAwaitTeardown: return DoAwaitTeardown();
      case PassState::kPassOver: return DoPassOver();
      case PassState::kEnd: return DoEnd();
      case PassState::kDone: break;
    }
    return PassSignal::kOk;
  }

  static PassSignal SignalOf(TargetStatus t) {
    if (t == TargetConnected) return PassSignal::kReconnect;
    if (t == TargetDisconnected) return PassSignal::kDisconnect;
    return PassSignal::kUnchanged;
  }

  PassSignal DoCreateStrategy() {
    auto choice = d_.strategies.Create(loop_);
    if (!choice) {
      log_->Error(choice.error());
      return PassSignal::kError;
    }
    choice_ = std::move(*choice);
    return PassSignal::kOk;
  }

  PassSignal DoReadKeys() {
    // Cleared first, so keys from the previous pass are not carried over when the current user has
    // none uploaded.
    keys_ = core::TarnWispKeypair{};
    if (d_.state.IsTarnWispKeyUploaded()) {
      auto k = d_.keys.GetTarnWispKeypairByUser(loop_, d_.state.User().Identifier);
      if (!k) {
        log_->Error(k.error());
        return PassSignal::kError;
      }
      keys_ = *k;
    }
    return PassSignal::kOk;
  }

  PassSignal DoDecide() {
    // A connect the user asked for that cannot start, or gets no tunnel in time, ends with its
    // failure shown. Any other pass (a reconnection, a retry, an automatic pass) is tried again
    // however it failed: a host behind the kill switch stays offline otherwise.
    users_own_attempt_ = choice_->manual && asked_;
    // Spent by this pass: the next one counts as the user's own only if OnCommon receives another
    // request meanwhile.
    asked_ = false;
    base::Context pass_ctx;
    // A child of the loop's context, so cancelling it stops the fetches, the connection and the
    // watchdog of this pass while the loop can go on.
    std::tie(pass_ctx, cancel_pass_) = base::WithCancel(loop_);
    // The pass's own fetches carry its number, so the changes they find do not restart it.
    pass_id_ = ++s_.passes_;
    pass_ = pass_ctx;
    // New for each pass, because a watchdog that fired has closed the old one.
    watchdog_signal_ = base::Channel<bool>(1);
    const bool must =
        choice_->strategy->MustConnect(pass_, PassFacts{.first_run = first_run_, .interrupted = interrupted_});
    d_.state.SetConnectionWanted(must);

    // Subscribed before the connection starts, so nothing that happens meanwhile is missed.
    sub_ = d_.events.Subscribe(3, choice_->strategy->Events());
    if (d_.on_pass) d_.on_pass();
    result_.reset();
    result_closed_ = false;
    watchdog_fired_ = false;
    outcome_ = TargetUnchanged;
    if (must) return PassSignal::kOk;
    pass_start_ = d_.clock.Now();
    return PassSignal::kSkip;
  }

  PassSignal DoPickGateway() {
    auto gateway = s_.PickGateway(pass_, pass_id_);
    if (!gateway) {
      log_->Error(base::Wrap(gateway.error(), "failed to retrieve gateways"));
      return PassSignal::kError;
    }
    gateway_ = std::move(*gateway);
    return PassSignal::kOk;
  }

  // Stops only automatic passes, and only when the check clearly answers that the local network is
  // not private. If the check itself fails, that is logged and the pass goes on.
  PassSignal DoCheckNetwork() {
    auto priv = d_.net.LocalNetworkIP4Private();
    if (!priv) log_->Error(priv.error());
    if (priv && !*priv && !choice_->manual) {
      log_->Error(base::NewError("automatic connection to non-RFC1918 local ip net prevented"));
      return PassSignal::kError;
    }
    return PassSignal::kOk;
  }

  PassSignal DoNewRequest() {
    auto request = s_.NewRequest(pass_, pass_id_, gateway_, choice_->manual, keys_);
    if (!request) {
      log_->Error(request.error());
      return PassSignal::kError;
    }
    request_ = std::move(*request);
    return PassSignal::kOk;
  }

  PassSignal DoConnect() {
    // The last point before the connection starts. Setting interrupted_ here keeps
    // UntrustedNetStrategy from connecting straight away in the next loop.
    if (s_.TakePendingSever()) {
      interrupted_ = true;
      return PassSignal::kDisconnect;
    }
    // Narrower than pass_, so the watchdog can abort the connection while the pass stays alive to
    // see the teardown through.
    auto [conn, cancel_conn] = base::WithCancel(pass_);
    result_ = d_.connector.Connect(conn, std::move(request_));
    if (choice_->manual) {
      // Copies are captured so that the thread does not read Loop's fields while the worker
      // changes them.
      watchdog_ = std::thread([&s = s_, pass = pass_, cancel_conn = cancel_conn, signal = watchdog_signal_] {
        s.Watchdog(pass, cancel_conn, signal);
      });
    }
    pass_start_ = d_.clock.Now();
    return PassSignal::kOk;
  }

  // What both waits of a pass take: a strategy event, a user's request, the end of the daemon.
  void OnCommon(base::Select& sel) {
    sel.OnRecv(sub_->Chan(), [this](std::optional<event::Event> e) {
      if (e && FetchedBy(*e, pass_id_)) {
        log_->WithField("event", e->Type())->Info(logging::kDebug, "change found by the pass itself");
        return;
      }
      // For a new SSID this lifts the flag while Handle asks for a reconnect, so the next pass
      // judges the network without the old disconnect in the way.
      interrupted_ = s_.HandleInterrupted(interrupted_, e);
      outcome_ = e ? choice_->strategy->Handle(pass_, *e) : TargetUnchanged;
    });
    sel.OnRecv(s_.target_, [this](std::optional<TargetStatus> t) {
      if (!t) return;
      if (*t == TargetDisconnected) interrupted_ = true;
      if (*t == TargetConnected) {
        // Only a user's request comes this way: the next pass is theirs.
        asked_ = true;
        d_.state.SetConnectionWanted(true);
      }
      outcome_ = *t;
    });
    // Shutdown is treated as a disconnect, so the pass still goes through its normal teardown
    // before the loop returns.
    sel.OnDone(s_.root_, [this] { outcome_ = TargetDisconnected; });
    sel.OnDone(s_.close_ctx_, [this] { outcome_ = TargetDisconnected; });
  }

  // The executor's result: a failure that ends the loop, or one that is tried again.
  void OnResult(const std::optional<base::Error>& e) {
    // An empty value means the channel was closed: the executor is done and reported no error.
    // Noting it here lets DoEndPass skip the wait for a teardown that is already over.
    if (!e) {
      result_closed_ = true;
      if (users_own_attempt_) {
        outcome_ = TargetDisconnected;
      } else {
        failure_ = ErrNoTunnelInTime;
      }
      return;
    }
    // These end the loop instead of being retried. ErrConnectionAttempt is among them only for the
    // user's own attempt; on a reconnection the same error lands in failure_ and leads to a pause.
    if (base::Is(*e, base::ErrCanceled) || base::Is(*e, base::ErrDeadlineExceeded) ||
        base::Is(*e, core::ErrInvalidGateway) || base::Is(*e, core::ErrNoProtocol) ||
        (base::Is(*e, core::ErrConnectionAttempt) && users_own_attempt_)) {
      outcome_ = TargetDisconnected;
      return;
    }
    failure_ = *e;
  }

  PassSignal DoWait() {
    base::Select sel;
    OnCommon(sel);
    // A pass that decided not to connect has no result channel and waits only for events, requests
    // and shutdown.
    if (result_ && !result_closed_) sel.OnRecv(*result_, [this](std::optional<base::Error> e) { OnResult(e); });
    if (watchdog_.joinable() && !watchdog_fired_) {
      sel.OnRecv(watchdog_signal_, [this](std::optional<bool>) {
        watchdog_fired_ = true;
        outcome_ = TargetDisconnected;
      });
    }
    sel.Wait();
    // A failure takes precedence: outcome_ is still TargetUnchanged then and would only prolong
    // the wait.
    return failure_ ? PassSignal::kRetry : SignalOf(outcome_);
  }

  // A failed attempt is tried again after a pause that grows while attempts keep failing; a
  // connection that held for a while starts the pauses over.
  PassSignal DoFailed() {
    log_->Error(*failure_);
    // Cleared here, or the next pass would see it in DoWait and fail again at once.
    failure_.reset();
    if (d_.clock.Since(pass_start_) >= kHeldConnection) failures_ = 0;
    // The count goes in before it is raised, so the first failure waits about the minimum and the
    // third in a row, passed as 2, about four times that.
    pause_ = s_.RetryWait(failures_++);
    return PassSignal::kOk;
  }

  // A connect request or a reconnecting event cuts the pause short, and a disconnect ends the
  // loop. An event that changes nothing leads back here, where the pause is counted from its
  // start.
  PassSignal DoBackOff() {
    base::Select sel;
    OnCommon(sel);
    sel.OnTimeout(d_.clock, pause_, [this] { outcome_ = TargetConnected; });
    sel.Wait();
    return SignalOf(outcome_);
  }

  PassSignal DoEndPass() {
    sub_->Close();
    cancel_pass_();
    // The executor tears the connection down; its result channel closes when it is done.
    return result_ && !result_closed_ ? PassSignal::kPending : PassSignal::kOk;
  }

  // Takes one message per call and drops late errors, since the outcome of the pass is already
  // settled. Requests are not received here, so Establish stays blocked until the next wait.
  PassSignal DoAwaitTeardown() {
    bool closed = false;
    base::Select sel;
    sel.OnRecv(*result_, [&](std::optional<base::Error> e) {
      if (!e) closed = true;
    });
    if (watchdog_.joinable() && !watchdog_fired_) {
      sel.OnRecv(watchdog_signal_, [this](std::optional<bool>) { watchdog_fired_ = true; });
    }
    sel.Wait();
    return closed || watchdog_fired_ ? PassSignal::kOk : PassSignal::kPending;
  }

  PassSignal DoPassOver() {
    // Must come before another pass, since assigning to a joinable std::thread terminates the
    // program. DoEndPass has cancelled the pass, so the watchdog wakes from its sleep and the join
    // is short.
    if (watchdog_.joinable()) watchdog_.join();
    return SignalOf(outcome_);
  }

  PassSignal DoEnd() {
    cancel_pass_();
    log_->Info(logging::kDebug, "ended");
    return PassSignal::kOk;
  }

  Service& s_;
  Dependencies& d_;
  logging::LoggerPtr log_;
  PassState next_ = PassState::kCreateStrategy;
  // The loop's memory across passes.
  base::Context loop_;
  const bool first_run_;
  bool interrupted_;
  bool asked_;
  int failures_ = 0;
  // The pass in hand.
  std::optional<StrategyChoice> choice_;
  core::TarnWispKeypair keys_;
  bool users_own_attempt_ = false;
  base::Context pass_;
  base::CancelFunc cancel_pass_;
  uint64_t pass_id_ = 0;
  base::Channel<bool> watchdog_signal_{1};
  event::SubscriptionPtr sub_;
  core::Gateway gateway_;
  core::ConnectRequest request_;
  std::optional<base::Channel<base::Error>> result_;
  std::thread watchdog_;
  base::Time pass_start_{};
  bool result_closed_ = false;
  bool watchdog_fired_ = false;
  // Written by the Select callbacks and read through SignalOf. It outlives the wait, because
  // DoPassOver uses it again to choose between another pass and the end.
  TargetStatus outcome_ = TargetUnchanged;
  // Set only by OnResult; its presence is what sends a wait into the retry path.
  std::optional<base::Error> failure_;
  base::Duration pause_{};
};

// Blocks the worker until the loop is over. Start passes the returned flag on to the next loop, so
// a disconnect is remembered between them.
bool Service::AutoConnect(bool first_run, bool interrupted, bool asked) {
  return Loop(*this, first_run, interrupted, asked).Run();
}

}  // namespace connectivity
