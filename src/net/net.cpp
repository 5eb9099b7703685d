/*
 * Picks the active link from the links and routes a Host returns and keeps a State's network
 * status in step with it. ListenNetworkEvents makes a first pass on the calling thread, then a
 * listener thread makes another each time the route watch reports a change. A pass reads both
 * lists afresh in ActiveLink, lets ChooseActiveLink decide, and turns the result into a
 * NetworkStatus. The destructor joins the listener, so its ctx must end first, and the State must
 * outlive the thread. Call ListenNetworkEvents once per Net, as there is room for one thread.
 */
#include "net/net.h"

#include <map>
#include <sstream>
#include <utility>

namespace net {

const base::Error ErrNoActiveLink = base::NewError("no active link");

namespace {

constexpr uint8_t kOperUp = 6;
constexpr uint32_t kMaxMetric = 2147483647;

// The interface names /proc/net/wireless lists: the word before ':' on each line after the two
// header lines.
std::set<std::string> WirelessNames(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // For "  wlan0: 0000" the name is "  wlan0" and becomes "wlan0"; a name of blanks only becomes
    // empty, since erase then runs to the end, and is dropped.
    name.erase(0, name.find_first_not_of(" \t"));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

void TraceLink(const logging::LoggerPtr& log, const std::optional<Link>& link) {
  if (!link) {
    log->Info(logging::kTrace, "no active link");
    return;
  }
  log->WithField("type", link->kind.empty() ? std::string("device") : link->kind)
      ->WithField("index", link->index)
      ->WithField("name", link->name)
      ->WithField("mtu", link->mtu)
      ->WithField("flags", link->flags)
      ->WithField("tx_qlen", link->tx_qlen)
      ->WithField("namespace", link->netns_id)
      ->WithField("promisc", link->promisc)
      ->WithField("oper_state", static_cast<int>(link->oper_state))
      ->Info(logging::kTrace, "highest priority link");
}

// The server of the connected tunnel: the route to it is what the tunnel needs. Nothing while
// no tunnel is connected, or when the server is known by name only.
std::optional<base::IPAddr> ConnectedServer(const core::data::State* state) {
  if (!state || state->VPNStatus() != core::VPNStatus::kConnected) return std::nullopt;
  auto ip = base::ParseAddr(state->PeerInfo().Address);
  if (!ip) return std::nullopt;
  // An IPv4 address written in mapped IPv6 form becomes plain IPv4, so that IPv4 routes can
  // contain it.
  return ip->Unmap();
}

}  // namespace

bool IsRFC1918(const base::IPAddr& ip) {
  if (!ip.Is4()) return false;
  auto b = ip.As4();
  // The mask keeps the high four bits of the second byte: 31 & 0xf0 is 16, so 172.31 is inside,
  // while 32 & 0xf0 is 32 and 172.32 is not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

Net::Net(event::Interface& events, logging::LoggerPtr logger, Options options)
    : events_(events),
      logger_(logger ? std::move(logger) : logging::Nop()),
      host_(options.host ? options.host : KernelHost()),
      kinds_(std::move(options.extra_kinds)),
      state_(options.state) {
  // Always present beside extra_kinds. A tunnel's own link, of kind "tun" say, cannot become the
  // active one unless its kind is added there.
  kinds_.insert("");
  kinds_.insert("bond");
}

Net::~Net() {
  if (listener_.joinable()) listener_.join();
}

base::Result<Link> ChooseActiveLink(const std::vector<Link>& links, const std::vector<Route>& routes,
                                    const std::set<std::string>& kinds, const std::optional<base::IPAddr>& server) {
  std::map<int, const Link*> usable;
  for (const auto& l : links) {
    if (kinds.contains(l.kind) && l.oper_state == kOperUp) usable.emplace(l.index, &l);
  }
  // The best route of those that match, by (prefix length, -metric); the first listed of equals.
  auto best_of = [&](auto&& matches) -> const Link* {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (r.metric >= kMaxMetric || !usable.contains(r.oif) || !matches(r)) continue;
      // A /24 with metric 600 beats a /0 with metric 100, since length is compared first; between
      // two /0 routes the 100 beats the 600. Strict comparisons keep the earlier of equals.
      if (!best || r.dst.Bits() > best->dst.Bits() || (r.dst.Bits() == best->dst.Bits() && r.metric < best->metric)) {
        best = &r;
      }
    }
    return best ? usable.at(best->oif) : nullptr;
  };
  const Link* active = nullptr;
  if (server && server->IsValid()) {
    active = best_of([&](const Route& r) { return r.dst.Contains(*server); });
  }
  // Address widths: IPv4 defaults are tried first, so one of metric 600 wins over an IPv6 default
  // of metric 100. A link already found for the server ends the loop at once.
  for (int family : {32, 128}) {
    if (active) break;
    active = best_of([&](const Route& r) { return r.dst.Bits() == 0 && r.dst.Addr().BitLen() == family; });
  }
  if (!active) return base::Fail(ErrNoActiveLink);
  return *active;
}

base::Result<Link> Net::ActiveLink() { return ActiveLink(state_); }

base::Result<Link> Net::ActiveLink(const core::data::State* state) {
  auto links = host_->Links();
  if (!links) return base::Fail(links.error());
  auto routes = host_->Routes();
  if (!routes) return base::Fail(routes.error());
  return ChooseActiveLink(*links, *routes, kinds_, ConnectedServer(state));
}

base::Result<core::NetworkStatus> Net::NetworkStatus(const Link& link) {
  core::NetworkStatus st;
  auto wireless = host_->Wireless();
  // A statistics file that cannot be read counts as no wireless interfaces, so the link is
  // reported as wired.
  if (wireless && WirelessNames(*wireless).contains(link.name)) {
    auto ssid = host_->SSID(link.name);
    if (!ssid) return base::Fail(base::Wrap(ssid.error(), link.name));
    st.SSID = core::SSID(ssid->value_or(""));
    st.ConnType = core::kNetworkWifi;
  } else {
    st.ConnType = core::kNetworkWired;
  }
  st.Interface = link.name;
  st.InterfaceIndex = link.index;
  return st;
}

base::Result<bool> Net::LocalNetworkIP4Private() {
  auto link = ActiveLink();
  if (!link) return base::Fail(link.error());
  auto addrs = host_->Addrs4(link->index);
  if (!addrs) return base::Fail(addrs.error());
  for (const auto& ip : *addrs) {
    if (!IsRFC1918(ip)) {
      logger_->WithField("ip", ip.String())->Info(logging::kWarn, "non-RFC1918 local ip");
      return false;
    }
  }
  return true;
}

base::Channel<bool> Net::ListenNetworkEvents(const base::Context& ctx, core::data::State& state,
                                             logging::LoggerPtr logger) {
  auto log = (logger ? logger : logger_)->WithField("procedure", "listen");
  log->Info(logging::kDebug, "started listening for network changes");
  std::optional<Link> remembered;
  if (auto link = ActiveLink(&state); !link) {
    log->Error(link.error());
  } else {
    core::NetworkStatus st;
    if (auto s = NetworkStatus(*link); s) {
      st = *s;
    } else {
      log->Error(s.error());
    }
    state.SetNetworkStatus(st);
    events_.Emit(event::kNetworkInterfaceChanged);
    events_.Emit(event::kWifiSSIDChanged);
    TraceLink(log, *link);
    remembered = *link;
  }

  base::Channel<bool> done(0);
  listener_ = std::thread([this, ctx, &state, log, done, remembered]() mutable {
    auto watch = host_->WatchRoutes();
    if (!watch) {
      log->Error(base::WrapWithText(watch.error(), "failed to subscribe: " + watch.error().Text()));
      ctx.Wait();
    } else {
      while ((*watch)->Next(ctx)) {
        const core::NetworkStatus old = state.NetworkStatus();
        core::NetworkStatus now;
        std::optional<Link> link;
        if (auto l = ActiveLink(&state); l) {
          link = *l;
          auto s = NetworkStatus(*l);
          if (!s) {
            log->Error(base::WrapWithText(s.error(), "failed to get network status: " + s.error().Text()));
            continue;
          }
          now = *s;
        } else if (!base::Is(l.error(), ErrNoActiveLink)) {
          // Other errors keep the last status and wait for the next change. ErrNoActiveLink falls
          // through instead, and now, still empty, clears the State.
          log->Error(l.error());
          continue;
        }
        if (link != remembered) TraceLink(log, link);
        // Stored before the events go out, so a handler that reads the State finds the new status.
        state.SetNetworkStatus(now);
        if (now.Interface != old.Interface) events_.Emit(event::kNetworkInterfaceChanged);
        // Moving to another Wi-Fi network on the same link changes the SSID but not the interface,
        // so only this event fires.
        if (now.SSID != old.SSID || now.ConnType != old.ConnType) events_.Emit(event::kWifiSSIDChanged);
        remembered = link;
      }
    }
    log->Info(logging::kDebug, "stopped listening for network changes");
    done.Close();
  });
  return done;
}

}  // namespace net
