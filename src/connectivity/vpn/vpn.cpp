/*
 * Runs tunnel connections one after another. The caller's thread turns a request into an intent, a
 * posted task puts it in the queue, and one connection thread takes it through a state machine
 * until the tunnel is gone again. IntentRun does the work of a state and reports a signal;
 * NextIntentState maps the two to the next state. The attempts share State: a status left at
 * failed by one is what moves the automatic protocol picker along its rotation at the next. An
 * attempt counts as pending from before it is queued until its teardown has ended.
 */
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

// Leaves LocalIP unset: the address is known only after the driver's first Up, and DoConnected
// fills it in then. The manual flag is a parameter because the disconnect events pass how the
// attempt ended, not what the request said.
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

// Compares field by field because the gateway's server list may have been fetched anew since the
// last pick. A server with one changed field, such as a new public key, counts as a different
// server.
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
  // Started in the body, not in the initializer list: the thread uses members declared after
  // proc_, such as idle_mu_ and last_proto_, and they are all constructed by now.
  proc_ = std::thread([this] { ProcessConnections(); });
}

VPN::~VPN() { Close(); }

// May be called more than once, as the destructor calls it again after an explicit Close. It
// cancels no context: an established connection ends only through its own context or its driver,
// so a caller that wants a prompt return ends the contexts first.
void VPN::Close() {
  std::call_once(closed_, [this] {
    // The posted tasks use this object and the queue, so they must be finished before the queue
    // closes and the members go away.
    senders_.Wait();
    intents_.Close();
    if (proc_.joinable()) proc_.join();
  });
}

// Without a valid stored pair there is nothing to fall back on, so the upload runs under the
// caller's context alone and its result is final. With one, the upload gets at most
// kStoredKeyUploadWait.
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
  // Tests the caller's context, not the derived one: after the 15 seconds only the derived one has
  // ended, and that must lead to the stored pair. A caller who gave up, or a backend that refused
  // the key, still gets the error.
  if (r || ctx.Done() || api::client::common::IsRefusal(r.error())) return r;
  log.Infof(logging::kWarn, "connecting with the stored TarnWisp key: its upload failed: {}", r.error().Text());
  return {};
}

base::Channel<base::Error> VPN::Connect(const base::Context& ctx, core::ConnectRequest request) {
  auto log = logger_->WithField("procedure", "connect");
  base::Channel<base::Error> done(1);
  auto intent = NewIntent(ctx, std::move(request), done, *log);
  // A failure here never reaches the queue, so this branch does all the reporting itself, and the
  // attempt count stays untouched. The channel has room for one error, so the send succeeds before
  // anyone reads.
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

// The order matters: the server picker filters by the chosen protocol, and the DNS picker looks at
// the chosen server. Failures are logged with their cause, while the caller gets one fixed error
// per step, except that the key step passes its own error on.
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
  auto dns = d_.dns_picker.Pick(ctx, *server, request.Pass);
  if (!dns) {
    log.Error(base::WrapWithText(dns.error(), "dns: " + dns.error().Text()));
    return base::Fail(core::ErrVizidoRorovDNS);
  }
  // The link is read last, so the request carries the network as it is after the pickers' calls,
  // which may have taken a while.
  const core::NetworkStatus net = d_.state.NetworkStatus();
  request.Interface = core::NetInterface{net.Interface, static_cast<int>(net.InterfaceIndex)};
  return Intent{ctx, std::move(*server), *proto, std::move(*dns), std::move(request), std::move(done)};
}

// May change the request: on success its PrivateKey is filled, either by the caller or from the
// store. A key state already marked as uploaded skips the upload altogether.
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
  // Read again instead of reusing an earlier lookup, because PrepareKeys may just have created the
  // pair. A pair with an empty private half counts as no pair.
  auto pair = d_.keys.GetTarnWispKeypairByUser(ctx, d_.state.User().Identifier);
  if (!pair || pair->Private.empty()) {
    log.Error(core::ErrNoTarnWispKey);
    return base::Fail(core::ErrNoTarnWispKey);
  }
  request.PrivateKey = base::SecureString(pair->Private);
  // The plain copy is wiped only after the SecureString has been built from it; the other way
  // round the request would carry a wiped key.
  base::WipeString(pair->Private);
  return {};
}

void VPN::Queue(Intent intent) {
  // The intent waits for room in the queue on a task of its own.
  {
    // Counted before the task is posted, so a WaitIdle that starts right after Connect returns
    // cannot see zero while the intent is still on its way.
    std::lock_guard lk(idle_mu_);
    ++attempts_;
  }
  senders_.Add();
  base::DefaultRuntime().Post([this, intent = std::move(intent)]() mutable {
    // The queue holds one intent beside the one in hand. A third waits here until there is room or
    // its context ends, without blocking the caller of Connect.
    base::Select sel;
    int sent = sel.OnSend(intents_, intent);
    sel.OnDone(intent.ctx);
    // The connection thread will never see this intent, so the error, the closing of the channel
    // and the end of the count all happen here.
    if (sel.Wait() != sent || !sel.SendOk(sent)) {
      intent.done.TrySend(intent.ctx.Err() ? intent.ctx.Err() : base::NewError("connection queue closed"));
      intent.done.Close();
      AttemptOver();
    }
    // Must stay the last use of this object in the task: once the count of senders drops to zero,
    // Close goes on and the object may be destroyed.
    senders_.Done();
  });
}

// All or nothing: one bad text fails the whole list. An empty list gives an empty result, which is
// not an error.
base::Result<std::vector<base::IPAddr>> ParseDNSServers(const std::vector<std::string>& texts) {
  std::vector<base::IPAddr> servers;
  for (const auto& text : texts) {
    auto ip = base::ParseAddr(text);
    if (!ip) return base::Fail(base::Errorf("could not parse DNS server IP: {}", ip.error().Text()));
    servers.push_back(*ip);
  }
  return servers;
}

// The addresses are parsed before the connector is touched, so a bad one fails the start with no
// driver running.
base::Result<vpndri::EventChannel> VPN::StartDriver(Intent& in) {
  auto dns = ParseDNSServers(in.dns);
  if (!dns) return base::Fail(dns.error());
  in.request.Protocol = in.proto;
  in.request.Server = in.server;
  in.request.DNSServers = std::move(*dns);
  return connector_.Connect(in.ctx, in.request);
}

// Both callers clear the peer info first, so the rules are built from a State that no longer names
// a server. A failure is only logged, as the teardown has to go on.
void VPN::RebuildKillSwitch(const logging::Logger& log) {
  // The intent's context has usually ended by now (that is what ended the connection): the
  // rules for the disconnected state are built on a context of their own.
  auto [rebuild, cancel] = base::WithTimeout(base::Background(), kKillSwitchRebuildTimeout);
  if (auto r = d_.kill_switch.OnDataUpdate(rebuild); !r) log.Error(r.error());
  cancel();
}

// Runs once for each increment in Queue: from the posted task when the intent could not be queued,
// otherwise from the connection thread after the run.
void VPN::AttemptOver() {
  std::lock_guard lk(idle_mu_);
  --attempts_;
  idle_cv_.notify_all();
}

bool VPN::WaitIdle(const base::Context& ctx) {
  // Registered before idle_mu_ is taken, since the callback locks it too. Taking the lock there
  // keeps the wakeup from falling between the waiter's check of the context and its sleep.
  const uint64_t id = ctx.OnDone([this] {
    std::lock_guard lk(idle_mu_);
    idle_cv_.notify_all();
  });
  bool idle;
  {
    std::unique_lock lk(idle_mu_);
    idle_cv_.wait(lk, [&] { return attempts_ == 0 || ctx.Done(); });
    // Read under the lock and on the count alone: if the context ends just as the last attempt
    // does, the answer is still true.
    idle = attempts_ == 0;
  }
  ctx.RemoveOnDone(id);
  return idle;
}

void VPN::ProcessConnections() {
  while (auto intent = intents_.Recv()) {
    RunIntent(*intent);
    // Comes after the whole run, so an idle executor has also rebuilt the kill switch and closed
    // the attempt's result channel.
    AttemptOver();
  }
  logger_->WithField("procedure", "proc_queue")->Info(logging::kDebug, "exited");
}

// Has no side effects and depends on its arguments alone. A connection the user ends runs Begin,
// StartDriver (ok), WaitPreConnect (up), Connected, WaitConnected (cancelled), Cancelled, Teardown
// (ok), Drain (down), Finish, Done.
IntentState NextIntentState(IntentState state, IntentSignal signal) {
  using S = IntentState;
  using E = IntentSignal;
  switch (state) {
    case S::kBegin: return S::kStartDriver;
    case S::kStartDriver: return signal == E::kOk ? S::kWaitPreConnect : S::kStartFailed;
    case S::kStartFailed: return S::kDone;
    case S::kWaitPreConnect:
      switch (signal) {
        case E::kUp: return S::kConnected;
        case E::kDown:
        case E::kClosed: return S::kConnectFailed;
        case E::kTimeout: return S::kTimedOut;
        case E::kCancelled: return S::kCancelled;
        default: return S::kWaitPreConnect;  // Info: the quiet period starts over
      }
    case S::kConnected:
    case S::kUpAgain: return S::kWaitConnected;
    case S::kWaitConnected:
      switch (signal) {
        case E::kUp: return S::kUpAgain;
        case E::kDown:
        case E::kClosed: return S::kDropped;
        case E::kCancelled: return S::kCancelled;
        default: return S::kWaitConnected;
      }
    // Once a driver has started, every ending passes through Teardown, even when the driver itself
    // reported Down, so Disconnect is called in each case.
    case S::kConnectFailed:
    case S::kTimedOut:
    case S::kDropped:
    case S::kCancelled: return S::kTeardown;
    // A failed Disconnect leaves nothing to drain.
    case S::kTeardown: return signal == E::kOk ? S::kDrain : S::kFinish;
    // A late Up must not bring the attempt back to life, so Up and Info only lead to another wait.
    case S::kDrain:
      switch (signal) {
        case E::kDown:
        case E::kClosed: return S::kFinish;
        case E::kTimeout: return S::kStopDriver;
        default: return S::kDrain;  // anything else the driver still had to say
      }
    case S::kStopDriver: return S::kFinish;
    case S::kFinish:
    case S::kDone: return S::kDone;
  }
  // Reached only by a value outside the enum; ending the run keeps Run from looping on it.
  return S::kDone;
}

// Lives for one intent, on the connection thread, which is why it can use last_proto_ and
// holds_blackhole_ without a lock. It keeps references to the intent and the VPN, so both must
// outlive Run.
class VPN::IntentRun {
 public:
  IntentRun(VPN& vpn, Intent& in)
      : v_(vpn),
        d_(vpn.d_),
        in_(in),
        ctx_(in.ctx),
        log_(vpn.logger_->WithField("procedure", "proc_queue")),
        manual_(in.request.Manual),
        start_(StartPeerInfo(in.request, in.server, in.proto)) {}

  void Run() {
    while (next_ != IntentState::kDone) {
      const IntentState state = next_;
      // The step runs first and its signal picks the next state. Steps hand results to each other
      // through members, such as start_error_ and event_.
      next_ = NextIntentState(state, Step(state));
    }
  }

 private:
  IntentSignal Step(IntentState state) {
    switch (state) {
      case IntentState::kBegin: return DoBegin();
      case IntentState::kStartDriver: return DoStartDriver();
      case IntentState::kStartFailed: return DoStartFailed();
      // The limit is on silence, not on the whole attempt: with an Info at 45 seconds and nothing
      // after it, the timeout comes at 95 seconds, not at 50.
      case IntentState::kWaitPreConnect: return Receive(/*until_cancelled=*/true, kPreConnectTimeout);
      case IntentState::kConnected: return DoConnected();
      case IntentState::kWaitConnected: return DoWaitConnected();
      // A later Up refreshes State only. The event, the history row and the kill switch update
      // belong to the first Up.
      case IntentState::kUpAgain: return ApplyUp();
      case IntentState::kConnectFailed: return DoConnectFailed();
      case IntentState::kTimedOut: return DoTimedOut();
      case IntentState::kDropped: return DoDropped();
      case IntentState::kCancelled: return DoCancelled();
      case IntentState::kTeardown: return DoTeardown();
      case IntentState::kDrain: return DoDrain();
      case IntentState::kStopDriver: return DoStopDriver();
      case IntentState::kFinish: return DoFinish();
      case IntentState::kDone: break;
    }
    return IntentSignal::kOk;
  }

  // Has no local addresses, as the tunnel does not exist yet. The same value is restored when the
  // tunnel goes down and is the base for each Up.
  static core::PeerInfo StartPeerInfo(const core::ConnectRequest& request, const core::Server& server,
                                      const core::VPNProtocol& proto) {
    core::PeerInfo start;
    start.Address = server.Address;
    start.GatewayName = request.Gateway.Name;
    start.GatewayID = request.Gateway.Identifier;
    start.Protocol = proto;
    start.SmartAccessEnabled = request.Gateway.SmartAccessEnabled;
    start.CustomDNS = server.CustomDNS;
    return start;
  }

  IntentSignal DoBegin() {
    log_->WithField("gateway", in_.request.Gateway.Identifier)
        ->WithField("network", d_.state.NetworkStatus().ConnType.str())
        ->WithField("protocol", in_.proto.str())
        ->Info(logging::kInfo, "connecting");
    // Unloads the previous driver only when the protocol changes, and must run before last_proto_
    // is overwritten. A failed unload is logged and the attempt goes on.
    if (!v_.last_proto_.empty() && v_.last_proto_ != in_.proto) {
      if (auto r = v_.connector_.Unload(v_.last_proto_); !r) log_->Error(r.error());
    }
    v_.last_proto_ = in_.proto;
    d_.state.SetFailureReason("");
    d_.state.SetVPNStatus(core::VPNStatus::kConnecting);
    d_.events.Emit(event::kVpnConnecting, {Payload(in_.request, in_.proto, in_.server, manual_)});
    // Set before the kill switch update, so that State names the server when the rules are
    // rebuilt, and both come before the driver starts, which needs the way to the server open.
    d_.state.SetPeerInfo(start_);
    if (auto r = d_.kill_switch.OnDataUpdate(ctx_); !r) log_->Error(r.error());
    return IntentSignal::kOk;
  }

  IntentSignal DoStartDriver() {
    auto evt = v_.StartDriver(in_);
    if (!evt) {
      start_error_ = evt.error();
      return IntentSignal::kError;
    }
    events_ = std::move(*evt);
    log_->Info(logging::kDebug, "processing pre-connect events");
    return IntentSignal::kOk;
  }

  // This path goes straight to Done, past Teardown and Finish, so it has to do its own cleanup:
  // peer info, kill switch and result channel.
  IntentSignal DoStartFailed() {
    log_->Error(start_error_);
    if (ctx_.Done()) {
      // Called off while the driver started (it gave up because of that): a disconnect, not a
      // failure.
      in_.done.TrySend(ctx_.Err());
      d_.state.SetVPNStatus(core::VPNStatus::kDisconnected);
      d_.events.Emit(event::kVpnDisconnected, {Payload(in_.request, in_.proto, in_.server, true)});
    } else {
      // All tunnel device names taken: no other protocol or retry helps until the user frees one.
      if (base::Is(start_error_, vpndri::tarnwisp::tarnwisplib::ErrNoInterfaceName)) {
        d_.state.SetFailureReason(vpndri::tarnwisp::tarnwisplib::ErrNoInterfaceName.Text());
      }
      d_.state.SetVPNStatus(core::VPNStatus::kFailed);
      d_.events.Emit(event::kVpnFailed);
      // The caller gets a general error; the driver's own cause is in the log line above.
      in_.done.TrySend(core::ErrConnectionAttempt);
    }
    // The way to the server that the kill switch opened for the attempt closes again.
    d_.state.SetPeerInfo(core::PeerInfo{});
    v_.RebuildKillSwitch(*log_);
    in_.done.Close();
    return IntentSignal::kOk;
  }

  // The one wait on the driver's events: for the next event and, when asked, the end of the
  // attempt's context or a quiet period (measured from this call, so every event starts it over).
  IntentSignal Receive(bool until_cancelled, std::optional<base::Duration> quiet) {
    // Cleared first so that after a closed channel no earlier event is left over: MarkDown takes
    // an empty event_ to mean that the driver gave up its channel.
    event_.reset();
    bool closed = false;
    base::Select sel;
    sel.OnRecv(*events_, [&](std::optional<vpndri::Event> e) {
      if (e) {
        event_ = std::move(*e);
      } else {
        closed = true;
      }
    });
    // The -1 stands for an arm that was not added, so it matches no arm that fires.
    const int on_done = until_cancelled ? sel.OnDone(ctx_) : -1;
    const int on_timeout = quiet ? sel.OnTimeout(d_.clock, *quiet) : -1;
    const int fired = sel.Wait();
    if (fired == on_done) return IntentSignal::kCancelled;
    if (fired == on_timeout) return IntentSignal::kTimeout;
    // Must be checked before event_ is read, because a closed channel leaves it empty. Past this
    // point an event has been received.
    if (closed) return IntentSignal::kClosed;
    if (event_->Type == vpndri::EventTypeUp) return IntentSignal::kUp;
    if (event_->Type == vpndri::EventTypeDown) return IntentSignal::kDown;
    return IntentSignal::kInfo;
  }

  IntentSignal ApplyUp() {
    // Starts from start_, not from the current State, so nothing stale survives. If the first Up
    // brought IPv4 and IPv6 addresses and a later one only IPv4, the IPv6 address is gone again.
    core::PeerInfo info = start_;
    if (const auto* p = event_->As<vpndri::PeerInfo>()) {
      if (p->IPv4Addr) info.LocalAddress = *p->IPv4Addr;
      if (p->IPv6Addr) info.LocalAddress6 = *p->IPv6Addr;
    }
    d_.state.SetPeerInfo(info);
    d_.state.SetVPNStatus(core::VPNStatus::kConnected);
    return IntentSignal::kOk;
  }

  IntentSignal DoConnected() {
    // Comes first because the rest reads State: the payload takes its local address from there,
    // and the kill switch update has to find the connected status.
    ApplyUp();
    core::VpnPayload payload = Payload(in_.request, in_.proto, in_.server, manual_);
    if (auto ip = d_.state.PeerInfo().LocalAddress; ip.IsValid() && ip.Is4()) payload.LocalIP = ip;
    // The status says connected from here on: the kill switch's connected table (with its DNS
    // drop) goes in first, before anything else is set up, and the event waits for it.
    if (auto r = d_.kill_switch.OnDataUpdate(ctx_); !r) log_->Error(r.error());
    if (auto r = v_.blackhole_.AfterVPNConnect(); !r) log_->Error(r.error());
    // Set even if adding the route failed, so DoFinish still calls the counterpart and clears
    // whatever was put in place.
    v_.holds_blackhole_ = true;
    log_->Info(logging::kInfo, "connected");
    d_.events.Emit(event::kVpnConnected, {payload});
    // These rows are what AutoProtocolPicker reads back by user and SSID, so a protocol that
    // worked on this network weighs in the next rotation. The background context lets the row be
    // stored even if the attempt is cancelled at this moment.
    core::Connection row;
    row.UserID = d_.state.User().Identifier;
    row.SSID = d_.state.NetworkStatus().SSID;
    row.Address = in_.server.Address;
    row.Protocol = in_.proto;
    base::IgnoreError(d_.connections.StoreUserConnection(base::Background(), row), "best effort: history only");
    log_->Info(logging::kDebug, "handling events");
    return IntentSignal::kOk;
  }

  IntentSignal DoWaitConnected() {
    // No quiet limit here: an established tunnel may have nothing to report for hours.
    const IntentSignal seen = Receive(/*until_cancelled=*/true, std::nullopt);
    if (seen == IntentSignal::kUp || seen == IntentSignal::kInfo) {
      log_->WithField("event", static_cast<int>(event_->Type))->Info(logging::kDebug, "received event");
    }
    return seen;
  }

  // The driver reported the end of the tunnel (or gave up its channel, which counts the same).
  void MarkDown() {
    d_.state.SetPeerInfo(start_);
    d_.state.SetVPNStatus(core::VPNStatus::kFailed);
    in_.done.TrySend(base::NewError(event_ ? event_->Text() : "driver ended the connection"));
  }

  IntentSignal DoConnectFailed() {
    MarkDown();
    log_->Error(base::NewError("failed to connect"));
    d_.events.Emit(event::kVpnFailed);
    return IntentSignal::kOk;
  }

  IntentSignal DoDropped() {
    MarkDown();
    d_.events.Emit(event::kVpnFailed);
    return IntentSignal::kOk;
  }

  // Sends no error on the result channel, so its reader sees it close without a value, unlike
  // after a Down or a cancellation.
  IntentSignal DoTimedOut() {
    log_->Error(base::NewError("timeout: failed to connect"));
    d_.state.SetVPNStatus(core::VPNStatus::kFailed);
    d_.events.Emit(event::kVpnFailed);
    return IntentSignal::kOk;
  }

  // Only this path sets cancelled_, which later makes DoFinish report a manual disconnect and end
  // in the disconnected status.
  IntentSignal DoCancelled() {
    in_.done.TrySend(ctx_.Err());
    d_.state.SetVPNStatus(core::VPNStatus::kDisconnecting);
    cancelled_ = true;
    return IntentSignal::kOk;
  }

  IntentSignal DoTeardown() {
    log_->Info(logging::kDebug, "attempting to disconnect");
    d_.events.Emit(event::kVpnDisconnecting);
    if (auto r = v_.connector_.Disconnect(); !r) {
      log_->Error(r.error());
      return IntentSignal::kError;
    }
    log_->Info(logging::kDebug, "disconnecting");
    return IntentSignal::kOk;
  }

  // The driver owes one last Down (or the end of its channel); a driver that never delivers it is
  // stopped and reported instead of holding up every later connection.
  IntentSignal DoDrain() {
    // Does not listen to the context: after a cancellation it has already ended and would cut the
    // wait short at once. Each event before the Down starts the 30 seconds over.
    const IntentSignal seen = Receive(/*until_cancelled=*/false, kDisconnectTimeout);
    if (seen == IntentSignal::kDown || seen == IntentSignal::kClosed) {
      log_->Info(logging::kTrace, "received disconnect event");
    }
    return seen;
  }

  IntentSignal DoStopDriver() {
    log_->Error(base::Errorf("driver {} did not report its end within {}s; stopping it", in_.proto.str(),
                             std::chrono::duration_cast<std::chrono::seconds>(kDisconnectTimeout).count()));
    // Whatever Unload returns, Finish comes next, so a stuck driver cannot block the queue.
    if (auto r = v_.connector_.Unload(in_.proto); !r) log_->Error(r.error());
    return IntentSignal::kOk;
  }

  IntentSignal DoFinish() {
    if (v_.holds_blackhole_) {
      if (auto r = v_.blackhole_.AfterVPNDisconnect(); !r) log_->Error(r.error());
    }
    // The tunnel is down: the way to its server closes with it, so the rules after a disconnect
    // are the same whichever servers were used before.
    d_.state.SetPeerInfo(core::PeerInfo{});
    v_.RebuildKillSwitch(*log_);
    log_->Info(logging::kInfo, "disconnected");
    // The manual flag tells an attempt ended through its context from one that failed or dropped.
    d_.events.Emit(event::kVpnDisconnected, {Payload(in_.request, in_.proto, in_.server, cancelled_)});
    // After a failure the status stays at failed, which the protocol picker needs to see in order
    // to move on. After a cancellation its next pick starts from the front.
    if (cancelled_) d_.state.SetVPNStatus(core::VPNStatus::kDisconnected);
    // Closed after the rules are rebuilt, so a reader that sees the channel closed knows the
    // teardown is over.
    in_.done.Close();
    log_->Info(logging::kDebug, "intent completed");
    return IntentSignal::kOk;
  }

  VPN& v_;
  Dependencies& d_;
  Intent& in_;
  const base::Context& ctx_;
  logging::LoggerPtr log_;
  const bool manual_;
  const core::PeerInfo start_;
  IntentState next_ = IntentState::kBegin;
  base::Error start_error_;
  std::optional<vpndri::EventChannel> events_;
  std::optional<vpndri::Event> event_;  // the last one received; none after the channel closed
  bool cancelled_ = false;
};

void VPN::RunIntent(Intent& in) { IntentRun(*this, in).Run(); }

// --- Pickers ---------------------------------------------------------------------------------

std::vector<core::VPNProtocol> Rotation(const std::vector<core::Connection>& history) {
  // Rows with any other protocol count for nothing, not even toward the minimum of five below.
  int t = 0, i = 0, u = 0, p = 0;
  for (const auto& c : history) {
    if (c.Protocol == core::kTarnWisp) ++t;
    if (c.Protocol == core::kIKEv2IPSec) ++i;
    if (c.Protocol == core::kOpenVPNUDP) ++u;
    if (c.Protocol == core::kOpenVPNTCP) ++p;
  }
  const auto T = core::kTarnWisp, I = core::kIKEv2IPSec, U = core::kOpenVPNUDP, P = core::kOpenVPNTCP;
  // The first match wins. One kTarnWisp row among twenty is enough for the first list; three
  // kIKEv2IPSec rows alone are too few and give the second; six give the third. Below that only
  // the two OpenVPN kinds remain, with at least five rows: TCP alone leads with TCP, both kinds
  // alternate, and UDP alone leads with UDP.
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
  // A protocol missing from the map and one listed as false are both unsupported.
  auto is_supported = [&](const core::VPNProtocol& p) {
    auto it = supported.find(p);
    return it != supported.end() && it->second;
  };
  const core::VPNProtocol chosen = settings->VPNProtocolSetting.Value;
  if (!chosen.empty()) {
    log->Info(logging::kDebug, "returning protocol choice from settings");
    // An explicit choice is never replaced by another protocol: if the gateway lacks it, the pick
    // fails.
    if (is_supported(chosen)) return chosen;
    return base::Fail(base::Errorf("gateway '{}' doesn't support {} protocol", gateway.Identifier, chosen.str()));
  }
  auto history = connections_.GetConnectionsByUser(ctx, user.Identifier, state_.NetworkStatus().SSID);
  if (!history) return base::Fail(base::Wrap(history.error(), "failed to retrieve connection history"));
  const auto full = Rotation(*history);
  std::vector<core::VPNProtocol> valid;
  // Keeps order and repeats: from T, T, I, U, P with only T and U supported it makes T, T, U.
  for (const auto& p : full) {
    if (is_supported(p)) valid.push_back(p);
  }
  if (valid.empty()) return base::Fail(core::ErrInvalidGateway);
  // With three valid entries, successive failures pick index 0, 1, 2, and then 3 % 3 = 0, where
  // the list of tried ones is cleared. Any status other than failed also starts again at 0. The
  // modulo relies on the check above that valid is not empty.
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

// A fixed seed makes the sequence of picks repeatable; the default takes a random one.
ClosestServerPicker::ClosestServerPicker(core::data::State& state, uint32_t seed) : state_(state), rng_(seed) {}

base::Result<core::Server> ClosestServerPicker::Pick(const core::Gateway& gateway, const core::VPNProtocol& protocol) {
  const auto candidates = core::FilterByProto(gateway.Servers, protocol);
  const auto loc = state_.Insights().Location;
  const auto bands = core::data::GroupServersByDistance(candidates, loc.Lat, loc.Lon);
  // Also covers a gateway that has servers, but none for this protocol.
  if (bands.empty()) return base::Fail(base::NewError("no valid servers in gateway"));
  std::vector<core::Server> band = bands.begin()->second;
  // Only a band with more than one server loses the last pick, so at least one is left and size()
  // - 1 below cannot wrap around. In a band of two, the picks therefore alternate.
  if (band.size() > 1 && last_picked_) {
    for (auto it = band.begin(); it != band.end(); ++it) {
      if (SameServer(*it, *last_picked_)) {
        band.erase(it);
        break;
      }
    }
  }
  core::Server chosen = band[std::uniform_int_distribution<size_t>(0, band.size() - 1)(rng_)];
  // Remembered at the pick, whether or not the connection works, so a retry after a failure turns
  // to another server of the band if there is one.
  last_picked_ = chosen;
  return chosen;
}

base::Result<std::vector<std::string>> ManualDNSPicker::ThreatBlockServers(const base::Context& ctx, uint64_t pass) {
  auto servers = renew_.FetchTBServers(ctx, {.pass = pass});
  if (!servers) return base::Fail(servers.error());
  std::vector<std::string> out;
  for (const auto& s : *servers) out.push_back(s.Address);
  return out;
}

// The organization's setting is read first and overrides the user's. A failed fetch of either
// fails the pick, so a forced setting is not skipped just because it could not be read.
base::Result<std::vector<std::string>> ManualDNSPicker::Pick(const base::Context& ctx, const core::Server& server,
                                                             uint64_t pass) {
  auto org = renew_.FetchOrgSettings(ctx, {.pass = pass});
  if (!org) return base::Fail(org.error());
  for (const auto& s : org->Settings) {
    if (s.Identifier == "force_ward_lume" && s.Value == "true") return ThreatBlockServers(ctx, pass);
  }
  auto settings = settings_.GetSettingsByUser(ctx, state_.User().Identifier);
  if (!settings) return base::Fail(settings.error());
  if (settings->VizidoRorovSetting.Value) return ThreatBlockServers(ctx, pass);
  // Looks at the user's explicit choice, not at the protocol in use: when the automatic rotation
  // arrives at kTarnWisp, the server's custom DNS is not taken.
  if (settings->VPNProtocolSetting.Value == core::kTarnWisp && !server.CustomDNS.empty()) {
    return server.CustomDNS;
  }
  return std::vector<std::string>{};
}

}  // namespace connectivity::vpn
