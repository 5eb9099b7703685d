#include "killswitch/killswitch.h"

#include <cerrno>
#include <utility>

#include "configs/configs.h"
#include "core/fixed_addresses.h"

namespace killswitch {
namespace {

constexpr std::string_view kForceAlwaysOn = "force_always_on_vpn";
// The backend hosts' look-ups of a data update. The connection's "connected" event waits for the
// update after an Up, and the look-ups may go through a tunnel whose DNS does not answer: they
// are cut short rather than hold the event for the resolver's own timeouts.
constexpr auto kDataUpdateLookups = std::chrono::seconds(3);

// Every build names both tables, so it replaces whichever of them is in force in the same
// transaction: a failed build leaves the previous table, never none.
const std::vector<std::string> kReplaces = {std::string(kTable), std::string(kIPSecTable)};

// The fixed addresses, the servers, the fixed public resolvers and the backend, in this order.
std::vector<base::IPAddr> AllowedAddresses(const std::vector<base::IPAddr>& servers, const SkyfarrowIPs& ips) {
  std::vector<base::IPAddr> out = FixedAddresses();
  out.insert(out.end(), servers.begin(), servers.end());
  out.insert(out.end(), core::DefaultDNS.begin(), core::DefaultDNS.end());
  auto backend = ips.Slice();
  out.insert(out.end(), backend.begin(), backend.end());
  return out;
}

// The tunnel's own addresses: the WireGuard-based tunnel's default local address, which stays in
// the address set, and the local address of the tunnel in hand (OpenVPN's tunnel address, the
// IKEv2 virtual IP, the WireGuard-based tunnel's own) when there is one.
std::vector<base::IPAddr> TunnelAddresses(const base::IPAddr& local) {
  std::vector<base::IPAddr> out = {FixedAddresses()[3]};
  if (local.IsValid() && local.Is4()) out.push_back(local);
  return out;
}

}  // namespace

std::vector<base::IPAddr> FixedAddresses() {
  return {base::IPAddr::From4(127, 0, 0, 1), base::IPAddr::From4(127, 0, 0, 53), base::IPAddr::From4(10, 6, 12, 1),
          base::IPAddr::From4(10, 6, 12, 2)};
}

KillSwitch::KillSwitch(Dependencies deps)
    : d_(std::move(deps)),
      l_(d_.logger ? d_.logger : logging::Nop()),
      clock_(d_.clock ? *d_.clock : base::SystemClock()) {
  if (!d_.fw) d_.fw = std::make_shared<firewall::Firewall>();
  if (!d_.netctl) d_.netctl = std::make_shared<netctl::Netctl>();
  if (!d_.resolver) d_.resolver = std::make_shared<DNSClient>();
}

KillSwitch::~KillSwitch() {
  std::lock_guard g(emitters_mu_);
  for (auto& f : emitters_) f.wait();
}

base::Result<bool> KillSwitch::gates(const base::Context& ctx, Gates which) {
  if (auto up = d_.system->Uptime(ctx); !up) {
    l_->Error(up.error());
  } else if (*up < minUptime) {
    return false;
  }

  auto interactive = d_.system->HasInteractiveUser(ctx);
  auto server = d_.system->IsServer(ctx);
  if (interactive && server) {
    if (!*interactive && !*server) return false;
    if (*server && which == Gates::kActivated) l_->Info(logging::kDebug, "running on server");
  } else {
    if (!interactive) logInteractiveUserError(interactive.error());
    if (!server) l_->Error(server.error());
  }

  if (auto visit = currentPortalVisit(ctx); !visit) {
    l_->Error(visit.error());
  } else if (*visit) {
    l_->Info(logging::kTrace, which == Gates::kActivated ? "Portal visit in progress -- Killswitch inactive"
                                                         : "Portal visit in progress -- Killswitch not enforced");
    return false;
  }

  // From here a failed store read leaves the answer open rather than off: a locked database
  // must not open the host.
  auto user = lastLoggedInUserID(ctx);
  if (!user) {
    l_->Error(user.error());
    return base::Fail(user.error());
  }
  if (user->empty()) return false;

  std::optional<base::Error> unread;
  if (which == Gates::kActivated) {
    if (auto settings = d_.settings->GetSettingsByUser(ctx, *user); !settings) {
      l_->Error(settings.error());
      unread = settings.error();
    } else if (settings->AlwaysOnSetting.Value) {
      return true;
    }
  }

  auto org = d_.org_settings->GetOrgSettingsByUser(ctx, *user);
  if (!org) {
    l_->Error(org.error());
    return base::Fail(org.error());
  }
  for (const auto& s : org->Settings) {
    if (s.Identifier == kForceAlwaysOn && s.Value == "true") return true;
  }
  if (unread) return base::Fail(*unread);
  return false;
}

void KillSwitch::logInteractiveUserError(const base::Error& err) {
  if (base::ErrnoOf(err) == ENOENT && no_login_records_logged_.exchange(true)) {
    if (l_->Enabled(logging::kTrace)) l_->WithField("error", err.Text())->Info(logging::kTrace, "no login records");
    return;
  }
  l_->Error(err);
}

bool KillSwitch::Activated(const base::Context& ctx) { return activated(ctx).value_or(false); }

bool KillSwitch::Enforced(const base::Context& ctx) { return gates(ctx, Gates::kEnforced).value_or(false); }

base::Result<std::string> KillSwitch::lastLoggedInUserID(const base::Context& ctx) {
  if (auto current = d_.state->User(); !current.Identifier.empty()) return current.Identifier;
  auto users = d_.users->GetUsers(ctx);
  if (!users) return base::Fail(users.error());
  if (users->empty()) return std::string();
  const core::User* kept = &users->front();
  for (const auto& u : *users) {
    if (u.LastLogin.After(kept->LastLogin)) kept = &u;
  }
  return kept->Identifier;
}

SkyfarrowIPs KillSwitch::fetchSkyfarrowIPs(const base::Context& ctx) {
  auto ips = FetchSkyfarrowIPs(ctx, *d_.tb_store, *d_.state, *d_.resolver, d_.urls, *l_);
  std::lock_guard g(known_mu_);
  known_ips_ = ips;
  return ips;
}

SkyfarrowIPs KillSwitch::knownSkyfarrowIPs() {
  std::lock_guard g(known_mu_);
  return known_ips_;
}

SkyfarrowIPs KillSwitch::fetchSkyfarrowIPs(const base::Context& ctx, base::Duration limit) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto ips = fetchSkyfarrowIPs(limited);
  cancel();
  return ips;
}

base::Result<void> KillSwitch::afterGenericStateChange(const base::Context& ctx, const SkyfarrowIPs& ips) {
  std::lock_guard rebuild(rebuild_mu_);
  auto in_force = activated(ctx);
  if (!in_force) return base::Fail(in_force.error());
  if (!*in_force) return unblock();
  auto peer = d_.state->PeerInfo();
  std::optional<base::IPAddr> server;
  if (!peer.Address.empty()) {
    auto addr = base::ParseAddr(peer.Address);
    if (!addr) return base::Fail(addr.error());
    server = *addr;
  }
  return block(peer.Protocol, allowedIfaces, server, peer.LocalAddress, ips);
}

base::Result<void> KillSwitch::beforeOrAfterVPNConnect(const base::Context& ctx, const core::VPNProtocol& proto,
                                                       const base::IPAddr& server, const base::IPAddr& local,
                                                       const SkyfarrowIPs& ips) {
  std::lock_guard rebuild(rebuild_mu_);
  auto in_force = activated(ctx);
  if (!in_force) return base::Fail(in_force.error());
  if (!*in_force) return unblock();
  return block(proto, allowedIfaces, server, local, ips);
}

TableChoice ChooseTable(const core::VPNProtocol& proto, const std::vector<std::string>& ifaces,
                        const std::optional<netctl::IPsecCarrier>& carrier) {
  if (proto != core::kIKEv2IPSec || !carrier) return {TableKind::kPlain, ifaces};
  if (carrier->kernel_states) return {TableKind::kIPsec, {}};
  std::vector<std::string> with_device = ifaces;
  if (!carrier->device.empty()) with_device.push_back(carrier->device);
  return {TableKind::kPlain, with_device};
}

base::Result<void> KillSwitch::block(const core::VPNProtocol& proto, const std::vector<std::string>& ifaces,
                                     const std::optional<base::IPAddr>& server, const base::IPAddr& local,
                                     const SkyfarrowIPs& ips) {
  std::optional<netctl::IPsecCarrier> carrier;
  if (proto == core::kIKEv2IPSec) {
    // Asked at every build, not remembered: the same connection is carried by nothing while
    // charon negotiates, then by the kernel's states or charon's own device.
    auto found = d_.netctl->FindIPsecCarrier(netctl::kOwnReqid, netctl::kOwnRoutingTable);
    if (found) {
      carrier = std::move(*found);
    } else {
      // Nothing is known to carry the tunnel: the plain table, which lets nothing of it out.
      l_->Error(base::Wrap(found.error(), "find what carries the IPsec connection"));
      carrier = netctl::IPsecCarrier{};
    }
  }
  const TableChoice choice = ChooseTable(proto, ifaces, carrier);
  if (choice.kind == TableKind::kIPsec) return blockIPSec(server, local, ips);
  if (carrier && carrier->device.empty() && l_->Enabled(logging::kDebug)) {
    l_->Info(logging::kDebug, "IPsec connection not set up yet: plain table with the server");
  }
  std::vector<base::IPAddr> servers;
  if (server) servers.push_back(*server);
  return blockDefault(choice.ifaces, servers, local, ips);
}

base::Result<void> KillSwitch::unblock() {
  auto plain = d_.fw->NftHasTable(kTable);
  if (!plain) return base::Fail(plain.error());
  auto ipsec = d_.fw->NftHasTable(kIPSecTable);
  if (!ipsec) return base::Fail(ipsec.error());
  if (*plain) {
    if (auto r = d_.fw->NftUnblockIntf(kTable); !r) return r;
  }
  if (*ipsec) {
    if (auto r = d_.fw->NftUnblockIpSecIntf(kIPSecTable); !r) return r;
  }
  return {};
}

uint16_t KillSwitch::dropPort() const {
  return d_.state->VPNStatus() == core::VPNStatus::kConnected ? kDNSDropPort : 0;
}

base::Result<void> KillSwitch::blockDefault(const std::vector<std::string>& ifaces,
                                            const std::vector<base::IPAddr>& servers, const base::IPAddr& local,
                                            const SkyfarrowIPs& ips) {
  auto addrs = AllowedAddresses(servers, ips);
  return d_.fw->NftBlock(kTable, ifaces, addrs, TunnelAddresses(local), allowedPorts, dropPort(), *l_, kReplaces);
}

base::Result<void> KillSwitch::blockIPSec(const std::optional<base::IPAddr>& server, const base::IPAddr& local,
                                          const SkyfarrowIPs& ips) {
  if (auto r = d_.netctl->SetXfrmOutputMarks(netctl::kOwnReqid, kInboundMark, kOutboundMark); !r) {
    // The connection's states exist but none is UDP-encapsulated on an IKE port (plain ESP,
    // without NAT on the way): nothing takes a mark. The table still carries the tunnel, since
    // ESP goes to the server and the decrypted packets to the local address, both in its sets.
    if (!base::Is(r.error(), netctl::ErrUnexpectedConfiguration)) return r;
    if (l_->Enabled(logging::kDebug)) {
      l_->WithField("error", r.error().Text())->Info(logging::kDebug, "IPsec states without output marks");
    }
  }
  std::vector<base::IPAddr> servers;
  if (server) servers.push_back(*server);
  auto remote = AllowedAddresses(servers, ips);
  std::vector<base::IPAddr> local_list = {local};
  local_list.insert(local_list.end(), remote.begin(), remote.end());
  return d_.fw->NftBlockIpSecIntf(kIPSecTable, remote, local_list, TunnelAddresses(local), allowedPorts, dropPort(),
                                  kInboundMark, kOutboundMark, *l_, kReplaces);
}

void KillSwitch::initForceAOVVar(const base::Context& ctx) {
  auto user = lastLoggedInUserID(ctx);
  if (!user) {
    l_->Error(user.error());
    return;
  }
  if (user->empty()) return;
  auto org = d_.org_settings->GetOrgSettingsByUser(ctx, *user);
  if (!org) {
    l_->Error(org.error());
    return;
  }
  forceAOV_ = org->Get(kForceAlwaysOn).Value == "true";
}

base::Result<void> KillSwitch::afterLaunch(const base::Context& ctx, const SkyfarrowIPs& ips) {
  std::lock_guard rebuild(rebuild_mu_);
  auto in_force = activated(ctx);
  if (!in_force) return base::Fail(in_force.error());
  if (!*in_force) {
    if (auto r = unblock(); !r) return base::Fail(base::Wrap(r.error(), "unblock"));
    return {};
  }
  // The tables in force stay until the new one replaces them, so a launch that fails half-way
  // leaves the host as protected as it found it.
  auto gateways = d_.gateways->GetGateways(ctx);
  if (!gateways) return base::Fail(base::Wrap(gateways.error(), "get gateways"));
  std::vector<base::IPAddr> servers;
  for (const auto& gw : *gateways) {
    for (const auto& s : gw.Servers) {
      auto addr = base::ParseAddr(s.Address);
      if (!addr) return base::Fail(base::Wrap(addr.error(), "parse addr"));
      servers.push_back(*addr);
    }
  }
  l_->WithField("qvIPs", logging::FieldValue::Other(ips.String()))->Info(logging::kDebug, "block default");
  if (auto r = blockDefault(allowedIfaces, servers, base::IPAddr(), ips); !r) {
    return base::Fail(base::Wrap(r.error(), "block default"));
  }
  return {};
}

base::Result<void> KillSwitch::AfterLaunch(const base::Context& ctx) {
  l_->Info(logging::kTrace, "after launch");
  const auto ips = fetchSkyfarrowIPs(ctx, std::chrono::seconds(10));
  base::Result<void> result;
  {
    std::lock_guard g(mu_);
    initForceAOVVar(ctx);
    result = afterLaunch(ctx, ips);
  }
  l_->Info(logging::kTrace, "after launch processed");
  return result;
}

base::Result<void> KillSwitch::OnDataUpdate(const base::Context& ctx) {
  if (d_.state->LoginStatus() != core::LoginStatus::kLoggedIn) {
    auto ips = fetchSkyfarrowIPs(ctx, kDataUpdateLookups);
    return afterGenericStateChange(ctx, ips);
  }
  auto vpn = d_.state->VPNStatus();
  if (vpn == core::VPNStatus::kConnecting || vpn == core::VPNStatus::kConnected) {
    if (vpn == core::VPNStatus::kConnected) deletePortalVisits(ctx);
    auto peer = d_.state->PeerInfo();
    base::IPAddr server;
    if (auto addr = base::ParseAddr(peer.Address); !addr) {
      l_->Error(addr.error());
    } else {
      server = *addr;
    }
    if (vpn == core::VPNStatus::kConnecting) {
      const auto ips = fetchSkyfarrowIPs(ctx, kDataUpdateLookups);
      return beforeOrAfterVPNConnect(ctx, peer.Protocol, server, peer.LocalAddress, ips);
    }
    // Connected: the status already says so, so the connected table (with its DNS drop) goes in
    // at once with the backend addresses known from the last look-ups; the look-ups, which may
    // wait on a resolver through the fresh tunnel, come after and rebuild only when they change
    // what the table holds (or when the first build failed).
    const auto known = knownSkyfarrowIPs();
    auto first = beforeOrAfterVPNConnect(ctx, peer.Protocol, server, peer.LocalAddress, known);
    if (!first) l_->Error(first.error());
    const auto ips = fetchSkyfarrowIPs(ctx, kDataUpdateLookups);
    if (first && ips == known) return first;
    return beforeOrAfterVPNConnect(ctx, peer.Protocol, server, peer.LocalAddress, ips);
  }
  auto ips = fetchSkyfarrowIPs(ctx, kDataUpdateLookups);
  if (auto r = afterGenericStateChange(ctx, ips); !r) return r;
  return handleOrgSetting(ctx);
}

base::Result<void> KillSwitch::handleOrgSetting(const base::Context& ctx) {
  auto user = d_.state->User();
  if (user.Identifier.empty()) return {};
  auto settings = d_.settings->GetSettingsByUser(ctx, user.Identifier);
  if (!settings) return base::Fail(settings.error());
  if (settings->AlwaysOnSetting.Value) return {};
  auto org = d_.org_settings->GetOrgSettingsByUser(ctx, user.Identifier);
  if (!org) return base::Fail(org.error());
  const bool forced = org->Get(kForceAlwaysOn).Value == "true";
  {
    std::lock_guard g(mu_);
    if (forced == forceAOV_) return {};
    forceAOV_ = forced;
  }
  onOrgSettingUpdate(ctx, user.Identifier, forced, settings->AutoConnectSetting.Value);
  return {};
}

void KillSwitch::onOrgSettingUpdate(const base::Context& ctx, const std::string& user, bool forced,
                                    core::AutoConnect auto_connect) {
  if (!forced || auto_connect != core::AutoConnect::kDisabled) return;
  core::UserSetting setting = core::AutoConnectSetting{core::AutoConnect::kOnLaunch};
  if (auto r = d_.settings->StoreUserSetting(ctx, user, setting); !r) {
    l_->Error(r.error());
    return;
  }
  // The bus may make an emitter wait while its queue is full; the caller must not.
  std::lock_guard g(emitters_mu_);
  std::erase_if(emitters_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  emitters_.push_back(
      std::async(std::launch::async, [events = d_.events] { events->Emit(event::kRestartConnectivity); }));
}

void KillSwitch::deletePortalVisits(const base::Context& ctx) {
  if (auto r = d_.portal_visits->DeletePortalVisits(ctx); !r) l_->Error(r.error());
}

base::Result<void> KillSwitch::AfterSettingsChange(const base::Context& ctx) {
  l_->Info(logging::kTrace, "after settings change");
  const auto ips = fetchSkyfarrowIPs(ctx);
  base::Result<void> result;
  {
    std::lock_guard g(mu_);
    result = afterGenericStateChange(ctx, ips);
  }
  l_->Info(logging::kTrace, "after settings change processed");
  return result;
}

base::Result<void> KillSwitch::AfterSuccessfulLogin(const base::Context& ctx) {
  const auto ips = fetchSkyfarrowIPs(ctx);
  std::lock_guard g(mu_);
  deletePortalVisits(ctx);
  return afterGenericStateChange(ctx, ips);
}

base::Result<void> KillSwitch::BeforeExit(const base::Context& ctx) {
  l_->Info(logging::kTrace, "before exit");
  if (auto r = PortalVisitEnd(ctx); !r) l_->Error(r.error());
  base::Result<void> result;
  {
    std::lock_guard g(mu_);
    std::lock_guard rebuild(rebuild_mu_);
    // In force, or unknown after a failed store read: the tables stay and keep the host closed
    // after the daemon has gone.
    auto in_force = activated(ctx);
    if (!in_force) {
      result = base::Fail(in_force.error());
    } else if (!*in_force) {
      result = unblock();
    }
  }
  l_->Info(logging::kTrace, "before exit processed");
  return result;
}

std::unique_ptr<KillSwitch> NewKillSwitch(Dependencies deps) {
  if (deps.urls.BaseAuthURL.empty() && deps.urls.BaseAPIURL.empty()) {
    deps.urls.BaseAuthURL = configs::Config().API.BaseAuthURL;
    deps.urls.BaseAPIURL = configs::Config().API.BaseAPIURL;
  }
  deps.logger = (deps.logger ? deps.logger : logging::Nop())->WithField("component", "killswitch");
  return std::make_unique<KillSwitch>(std::move(deps));
}

}  // namespace killswitch
