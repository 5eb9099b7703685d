/*
 * Reads and changes the user's settings, working from one fixed catalogue of entries. Get loads
 * gateways, services, stored values and organisation settings, then turns each available entry
 * into a message with its current value and choices. Set loads much the same data, finds the entry
 * by id and calls its setter through a function pointer, with a SetCall of references. The setter
 * checks the request, stores the value and returns a Change, from which Set reports to analytics
 * and emits an event. Entries are also addressed by position, so the order of the catalogue
 * matters.
 */
#include "rpc/settings_service.h"

#include <thread>
#include <utility>

#include "base/runtime.h"
#include "api/auth/auth.h"
#include "api/client/smartaccess/smartaccess.h"
#include "appsettings/appsettings.h"
#include "core/data/distance.h"
#include "isocodes/isocodes.h"
#include "rpc/errors.h"
#include "rpc/gateway_order.h"

namespace rpc {
namespace {

// Sent wrapped by Internal when a dependency that the call needs was not supplied.
const base::Error ErrUnavailable = base::NewError("service not available");

// Works in both directions for the preferred gateway: FormatAlwaysConnectTo shows it for an empty
// identifier and ParseAlwaysConnectTo turns it back into one, so both must keep using the same
// text.
constexpr std::string_view kDisabled = "Disabled";
constexpr std::string_view kEnabled = "Enabled";
constexpr std::string_view kUnrecognisedCountry = "Unrecognised country";
const core::ServiceID kProxyService{"proxy"};
// One limit for the whole of SetSmartAccess, shared by the backend call and the storage writes
// after it.
constexpr auto kSmartAccessDeadline = std::chrono::seconds(10);
// Bounds the analytics report, which runs apart from the call and so has no caller to cancel it.
constexpr auto kReportDeadline = std::chrono::seconds(120);

// What a change of one setting works on: the caller's request and what was read for it.
struct SetCall {
  // These are references into the service and into locals of Set, valid until Set returns. A
  // setter must copy whatever it hands to work that outlives the call.
  const SettingsService::Deps& d;
  const base::Context& ctx;
  const std::string& user;
  const ::SettingsSetRequest& req;
  const std::map<std::string, std::string>& org;
  const core::Gateways& gateways;
  // Read before the change, which is why setters can take the previous value from here.
  const core::UserSettings& stored;
};

// A change made: the setting before and after, and whether the settings analytics hear of it.
struct Change {
  core::UserSetting previous, current;
  // The device name and the trusted networks set this to false. The settings event is emitted
  // either way.
  bool report = true;
};

base::Result<Change> SetProtocol(const SetCall& c);
base::Result<Change> SetAutoConnect(const SetCall& c);
base::Result<Change> SetAlwaysConnectTo(const SetCall& c);
base::Result<Change> SetThreatBlock(const SetCall& c);
base::Result<Change> SetAlwaysOn(const SetCall& c);
base::Result<Change> SetSmartRemoteAccess(const SetCall& c);
base::Result<Change> SetTrustedNetworks(const SetCall& c);

// The fixed catalogue, the proxy servers last, with how a request changes each setting (none:
// the proxy servers are read-only).
struct Entry {
  SettingChoice choice;
  // Null marks an entry that cannot be changed. Set passes over it, so a request for it is
  // answered like an unknown id.
  base::Result<Change> (*set)(const SetCall&);
};

// Order is part of the contract: AvailableSettings copies entries 0 to 6, fills the choices of 0
// to 4 by index and adds entry 7 under a condition. Adding or moving an entry means changing those
// indexes too. The choices are left empty here because some depend on the user's gateways.
const std::vector<Entry>& Catalogue() {
  static const std::vector<Entry> entries = {
      {{"vpnprotocol", core::kKeyVPNProtocol, "VPN Protocol", "Preferred VPN Protocol", true, {}}, SetProtocol},
      {{"autoconnect", core::kKeyAutoConnect, "Auto-connect", "Auto-connect strategy", true, {}}, SetAutoConnect},
      {{"alwaysconnectto", core::kKeyAlwaysConnectTo, "Always connect to", "Preferred gateway", true, {}},
       SetAlwaysConnectTo},
      {{"vizidororov", core::kKeyThreatBlock, "VizidoRorov", "Toggle VizidoRorov", true, {}}, SetThreatBlock},
      {{"alwayson", core::kKeyAlwaysOn, "Always On", "Toggle Always On", false, {}}, SetAlwaysOn},
      {{"smartremoteaccess",
        core::kKeySmartAccess,
        "Smart remote access device name",
        "Device name for Smart remote access",
        true,
        {}},
       SetSmartRemoteAccess},
      {{"trustednetworks", core::kKeyTrustedNetworks, "Trusted networks", "List of trusted networks", false, {}},
       SetTrustedNetworks},
      {{"proxyservers", core::UserSettingKey("proxy_servers"), "Proxy servers", "List of proxy servers", false, {}},
       nullptr},
  };
  return entries;
}

// A display vocabulary: stored value to text and back, and the choices in menu order.
template <typename V>
struct Vocabulary {
  // Lookup order, which may differ from the menu order: AutoConnectModes lists "Disabled" first
  // here and last in choices. Each text in choices must also stand in this table, or Set would
  // refuse a choice that Get offered.
  std::vector<std::pair<V, std::string>> table;
  std::vector<std::string> choices;

  // A stored value missing from the table gives an empty text, which Get then sends as the current
  // selection.
  std::string Name(const V& v) const {
    for (const auto& [value, text] : table) {
      if (value == v) return text;
    }
    return "";
  }
  // The match is exact and case-sensitive: "Enabled" is found, while "enabled" gives nullopt and
  // ends as ErrInvalidSettingValue.
  std::optional<V> Value(std::string_view text) const {
    for (const auto& [value, t] : table) {
      if (t == text) return value;
    }
    return std::nullopt;
  }
};

// The left side is what storage holds, the right side is what travels to and from the client.
// Changing a text changes what Set accepts; changing an identifier orphans values already stored.
const Vocabulary<core::VPNProtocol>& Protocols() {
  static const Vocabulary<core::VPNProtocol> v{{{core::VPNProtocol(""), "Automatic"},
                                                {core::VPNProtocol("tarnwisp"), "TarnWisp"},
                                                {core::VPNProtocol("ikev2_ipsec"), "IKEv2/IPSec"},
                                                {core::VPNProtocol("openvpn_tcp"), "OpenVPN TCP"},
                                                {core::VPNProtocol("openvpn_udp"), "OpenVPN UDP"}},
                                               {"Automatic", "TarnWisp", "IKEv2/IPSec", "OpenVPN TCP", "OpenVPN UDP"}};
  return v;
}

const Vocabulary<core::AutoConnect>& AutoConnectModes() {
  static const Vocabulary<core::AutoConnect> v{{{core::AutoConnect::kDisabled, "Disabled"},
                                                {core::AutoConnect::kOnLaunch, "When app launches"},
                                                {core::AutoConnect::kUntrustedWifi, "When using untrusted Wi-Fi"}},
                                               {"When app launches", "When using untrusted Wi-Fi", "Disabled"}};
  return v;
}

// VizidoRorov and Always On share their texts.
const Vocabulary<bool>& OnOff() {
  static const Vocabulary<bool> v{{{false, "Disabled"}, {true, "Enabled"}}, {"Disabled", "Enabled"}};
  return v;
}

// Gives the bare identifier, without the name and kind that the choices carry.
// ParseAlwaysConnectTo accepts both forms.
std::string FormatAlwaysConnectTo(const std::string& id) { return id.empty() ? std::string(kDisabled) : id; }

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // This is the index of the last character kept, hence the + 1 in the length: for "  gw1 " b is 2
  // and e is 4, which takes three characters, "gw1".
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Replaces a final sep+from by sep+to.
std::string RewriteDomain(const std::string& s, char sep, std::string_view from, std::string_view to) {
  // Including the separator makes the match cover a whole domain. With '.', "old.net" and
  // "new.net", "us1.old.net" becomes "us1.new.net", while "us1old.net" is returned unchanged.
  std::string old = std::string(1, sep) + std::string(from);
  if (!EndsWith(s, old)) return s;
  return s.substr(0, s.size() - old.size()) + sep + std::string(to);
}

// Two characters, two ASCII letters, then a dot somewhere after them.
bool ProxyHostShape(std::string_view host) {
  // Five is the shortest length that fits: four characters and the dot. The test also guards the
  // indexing below.
  if (host.size() < 5 || host[0] == '\n' || host[1] == '\n') return false;
  // Host names are ASCII; a multi-byte start is not one.
  if (static_cast<unsigned char>(host[0]) >= 0x80 || static_cast<unsigned char>(host[1]) >= 0x80) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(host[2]) || !letter(host[3])) return false;
  // The search starts after the two letters, so a dot among the first two characters does not
  // count.
  return host.find('.', 4) != std::string_view::npos;
}

// Changes ASCII letters and nothing else, independent of the locale. That is enough for country
// codes, whose letters ProxyHostShape has already checked.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The organisation must have the setting with a value other than "false", and at least one private
// gateway must have the feature enabled. Get leaves the setting out and Set refuses it by this
// same test, so what is offered and what is accepted agree.
bool SmartAccessAvailable(const std::map<std::string, std::string>& org, const core::Gateways& gateways) {
  auto it = org.find("smart_access");
  if (it == org.end() || it->second == "false") return false;
  for (const auto& g : gateways) {
    if (g.Type == core::kGatewayPrivate && g.SmartAccessEnabled) return true;
  }
  return false;
}

// Just the exact value "true" locks a setting; a missing key leaves it free. SmartAccessAvailable
// reads its key differently, accepting anything but "false".
bool Forced(const std::map<std::string, std::string>& org, const std::string& id) {
  auto it = org.find(id);
  return it != org.end() && it->second == "true";
}

void SetSelection(::Setting& s, const std::string& current, const std::vector<std::string>& choices) {
  auto* sel = s.mutable_selection();
  sel->set_current(current);
  for (const auto& c : choices) sel->add_choices(c);
}

::Setting BasicItem(const std::string& name, const std::string& value) {
  ::Setting s;
  s.set_name(name);
  s.mutable_basic()->set_current(value);
  return s;
}

// The chosen text of a selection setting as a value of vocabulary; the organisation's lock
// (when force names one) is checked before the request's shape.
template <typename V>
base::Result<V> Selected(const SetCall& c, const Vocabulary<V>& vocabulary, const std::string& force = "") {
  if (!force.empty() && Forced(c.org, force)) return base::Fail(ErrSettingManaged);
  if (!c.req.has_selection()) return base::Fail(ErrWrongSettingType);
  // The client sends back the display text, not the stored value, so the vocabulary is both the
  // translation and the validation.
  auto v = vocabulary.Value(c.req.selection().current());
  if (!v) return base::Fail(ErrInvalidSettingValue);
  return *v;
}

// On failure no Change is returned, so Set neither reports nor emits an event for a value that was
// not stored.
base::Result<Change> Store(const SetCall& c, core::UserSetting previous, core::UserSetting current) {
  if (auto r = c.d.Settings->StoreUserSetting(c.ctx, c.user, current); !r) return base::Fail(Internal(r.error()));
  return Change{std::move(previous), std::move(current)};
}

base::Result<Change> SetProtocol(const SetCall& c) {
  auto v = Selected(c, Protocols());
  if (!v) return base::Fail(v.error());
  return Store(c, c.stored.VPNProtocolSetting, core::VPNProtocolSetting{*v});
}

base::Result<Change> SetAutoConnect(const SetCall& c) {
  auto v = Selected(c, AutoConnectModes());
  if (!v) return base::Fail(v.error());
  return Store(c, c.stored.AutoConnectSetting, core::AutoConnectSetting{*v});
}

// Has no fixed vocabulary, because the valid targets are the user's own gateways. "gw1 | Paris |
// shared" is cut down to "gw1" and then compared with their identifiers.
base::Result<Change> SetAlwaysConnectTo(const SetCall& c) {
  if (!c.req.has_selection()) return base::Fail(ErrWrongSettingType);
  std::string gateway = ParseAlwaysConnectTo(c.req.selection().current());
  // An empty identifier means no preferred gateway, so there is nothing to look up.
  if (!gateway.empty()) {
    bool known = false;
    for (const auto& g : c.gateways) known = known || g.Identifier == gateway;
    if (!known) return base::Fail(ErrInvalidSettingValue);
  }
  return Store(c, c.stored.AlwaysConnectToSetting, core::AlwaysConnectToSetting{gateway});
}

base::Result<Change> SetThreatBlock(const SetCall& c) {
  // Get tests the same organisation key to show the setting as locked, so the two places must
  // change together.
  auto v = Selected(c, OnOff(), "force_ward_lume");
  if (!v) return base::Fail(v.error());
  return Store(c, c.stored.VizidoRorovSetting, core::VizidoRorovSetting{*v});
}

// Always On also rebuilds the kill switch, and switched on with auto-connect off it turns
// auto-connect on at launch and restarts the connectivity service.
base::Result<Change> SetAlwaysOn(const SetCall& c) {
  auto v = Selected(c, OnOff(), "force_always_on_vpn");
  if (!v) return base::Fail(v.error());
  auto change = Store(c, c.stored.AlwaysOnSetting, core::AlwaysOnSetting{*v});
  if (!change) return change;
  // Runs after the value is stored. A failure is logged and does not undo or fail the change.
  if (c.d.KillSwitch) {
    if (auto r = c.d.KillSwitch->AfterSettingsChange(c.ctx); !r) c.d.Logger->Error(r.error());
  }
  // Looks at the auto-connect value from before this call. Switching Always On off leaves
  // auto-connect as it is.
  if (*v && c.stored.AutoConnectSetting.Value == core::AutoConnect::kDisabled) {
    if (auto r = c.d.Settings->StoreUserSetting(c.ctx, c.user, core::AutoConnectSetting{core::AutoConnect::kOnLaunch});
        !r) {
      c.d.Logger->Error(r.error());
      return base::Fail(Internal(r.error()));
    }
    // Reached when auto-connect was changed above. The Change returned below describes Always On
    // alone, not the auto-connect value.
    if (c.d.Events) c.d.Events->Emit(event::kRestartConnectivity);
  }
  return change;
}

// Works in a fixed order: backend registration, then the stored host name, then the user setting.
// If the backend refuses, the call ends before either local write, and the stored name still
// matches what was registered.
base::Result<void> SetSmartAccess(const SettingsService::Deps& d, const base::Context& call_ctx,
                                  const std::string& user, const std::string& name) {
  // Get and Set do not require these three, so they are checked here, before the first use.
  if (!d.Sessions || !d.DnsRegistration || !d.SmartAccess) return base::Fail(Internal(ErrUnavailable));
  auto session = d.Sessions->GetSession(call_ctx);
  if (!session) return base::Fail(Internal(session.error()));
  // The deadline runs on the service's clock, like every other wait of the daemon.
  auto [ctx, cancel] = base::WithCancel(base::WithValue(call_ctx, api::auth::KeyAccessToken, session->Token));
  // Cancels the context when the time is up, which is how the limit reaches the calls below.
  auto deadline = d.Clock->AfterFunc(kSmartAccessDeadline, cancel);
  // Stops the timer and cancels the context on every return path. It refers to deadline, which
  // must therefore be declared before it so as to be destroyed after it.
  struct Release {
    base::CancelFunc f;
    std::unique_ptr<base::Timer>& timer;
    ~Release() {
      if (timer) timer->Stop();
      f();
    }
  } release{cancel, deadline};
  // An empty name is the request to give up the registration.
  if (!name.empty()) {
    auto fqdn = d.DnsRegistration->Register(ctx, name);
    if (!fqdn) return base::Fail(RpcError(fqdn.error()));
    // The backend has already accepted the name at this point, so a failed local write is logged
    // and the call goes on.
    if (auto r = d.SmartAccess->StoreSmartAccessFQDN(ctx, *fqdn); !r) {
      d.Logger->WithField("procedure", "store_smart_access_fqdn")->Error(r.error());
    }
  } else {
    if (auto r = d.DnsRegistration->Unregister(ctx); !r) return base::Fail(RpcError(r.error()));
    if (auto r = d.SmartAccess->DeleteSmartAccessFQDN(ctx); !r) {
      d.Logger->WithField("procedure", "delete_smart_access_fqdn")->Error(r.error());
    }
  }
  if (auto r = d.Settings->StoreUserSetting(ctx, user, core::SmartAccessSetting{name}); !r) {
    return base::Fail(Internal(r.error()));
  }
  return {};
}

// The device name is registered with the backend and stored by that registration.
base::Result<Change> SetSmartRemoteAccess(const SetCall& c) {
  // Availability is checked before the shape of the request, so a user without the feature gets
  // ErrSettingDisabled whatever was sent.
  if (!SmartAccessAvailable(c.org, c.gateways)) return base::Fail(ErrSettingDisabled);
  if (!c.req.has_basic()) return base::Fail(ErrWrongSettingType);
  const std::string& name = c.req.basic().current();
  if (auto r = SetSmartAccess(c.d, c.ctx, c.user, name); !r) return base::Fail(r.error());
  // Builds the Change by hand because SetSmartAccess has already stored the setting, so Store is
  // not used.
  return Change{c.stored.SmartAccessSetting, core::SmartAccessSetting{name}, false};
}

base::Result<Change> SetTrustedNetworks(const SetCall& c) {
  if (!c.req.has_collection()) return base::Fail(ErrWrongSettingType);
  // Must come before the replacement, as the old list is what the event reports as the previous
  // value.
  auto old = c.d.Networks->GetTrustedNetworksByUser(c.ctx, c.user);
  if (!old) return base::Fail(Internal(old.error()));
  std::vector<core::SSID> names;
  // The request carries the complete new list, not additions to the present one.
  for (const auto& n : c.req.collection().current()) names.emplace_back(n);
  // One transaction: a failure half-way keeps the old list.
  if (auto r = c.d.Networks->ReplaceUserTrustedNetworks(c.ctx, c.user, names); !r) {
    return base::Fail(Internal(r.error()));
  }
  // names may be moved from here because the replacement has finished with it.
  return Change{core::TrustedNetworksSetting{*old}, core::TrustedNetworksSetting{std::move(names)}, false};
}

}  // namespace

std::vector<SettingChoice> AvailableSettings(const core::Gateways& gateways, const core::Services& services,
                                             base::Time now) {
  // The choices run "Disabled", then private gateways, then shared ones, each group in the order
  // received. A shared A followed by a private B is offered as Disabled, B, A.
  std::vector<std::string> targets = {std::string(kDisabled)};
  for (const auto& g : gateways) {
    // Any type other than shared is labelled private.
    if (g.Type != core::kGatewayShared) targets.push_back(g.Identifier + " | " + g.Name + " | private");
  }
  for (const auto& g : gateways) {
    if (g.Type == core::kGatewayShared) targets.push_back(g.Identifier + " | " + g.Name + " | shared");
  }
  std::vector<SettingChoice> out;
  for (size_t i = 0; i < 7; ++i) out.push_back(Catalogue()[i].choice);
  // The indexes are the positions in Catalogue: protocol, auto-connect, preferred gateway, then
  // the two on/off settings. Entries 5 and 6 have no choices to fill.
  out[0].Choices = Protocols().choices;
  out[1].Choices = AutoConnectModes().choices;
  out[2].Choices = std::move(targets);
  out[3].Choices = OnOff().choices;
  out[4].Choices = OnOff().choices;
  // The proxy entry is offered while the user's proxy service is active at the given time, and it
  // stays last.
  if (services.ServiceIsActive(kProxyService, now)) out.push_back(Catalogue()[7].choice);
  return out;
}

std::string ParseAlwaysConnectTo(std::string_view text) {
  if (text == kDisabled) return "";
  // Without a '|' find returns npos and substr takes the whole text, so a bare identifier works as
  // well. For "gw1 | Paris | shared" the cut leaves "gw1 ", and Trim drops the space.
  return Trim(text.substr(0, text.find('|')));
}

// Errors leave here already wrapped by Internal, so callers pass them on as they are.
base::Result<std::map<std::string, std::string>> SettingsService::OrgSettingsMap(const base::Context& ctx) {
  auto org = d_.RenewService->FetchOrgSettings(ctx, {});
  if (!org) return base::Fail(Internal(org.error()));
  std::map<std::string, std::string> out;
  // If an identifier occurs twice, the later value replaces the earlier one.
  for (const auto& s : org->Settings) out[s.Identifier] = s.Value;
  return out;
}

// Builds a nested list: one item per gateway, holding one item per proxy server. Returns nullopt
// when no server qualifies, and Get then leaves the setting out.
std::optional<::Combo> SettingsService::ProxyList(const core::Gateways& gateways) {
  // Sorted as a copy, since the caller's list is const and Get goes on using it.
  core::Gateways sorted = gateways;
  core::Location here = d_.DataState->Insights().Location;
  SortGatewaysByDistanceAndName(sorted, core::data::CalcDistances(sorted, here.Lat, here.Lon));

  std::map<std::string, std::string> countries;
  auto names = isocodes::GetCountryNames(d_.CountriesPath.empty() ? isocodes::kCountriesPath : d_.CountriesPath);
  // A missing country list is not fatal: the map stays empty and the servers are labelled as an
  // unrecognised country.
  if (names) {
    countries = std::move(*names);
  } else {
    d_.Logger->WithField("procedure", "get")
        ->Infof(logging::kWarn, "failed to retrieve the country list: {}", names.error().Text());
  }

  core::Credentials creds = d_.DataState->Credentials();
  const std::string suffix = "." + std::string(kProxyDomain);

  ::Combo gateway_items;
  for (const auto& g : sorted) {
    std::vector<std::pair<std::string, std::string>> items;  // label, host
    for (const auto& s : g.Servers) {
      if (s.Technology.str() != "proxy_ssl") continue;
      // Rewritten before the suffix test, so that hosts still under the legacy domain pass it.
      std::string host = RewriteDomain(s.Hostname, '.', kLegacyProxyDomain, kProxyDomain);
      if (!EndsWith(host, suffix) || !ProxyHostShape(host)) continue;
      // The country code is the third and fourth characters; the shape test above guarantees two
      // letters there.
      std::string code = Upper(host.substr(2, 2));
      // The ISO code for the United Kingdom is GB, so a UK host needs this to find its country.
      if (code == "UK") code = "GB";
      auto it = countries.find(code);
      items.emplace_back(it == countries.end() ? "" : it->second, std::move(host));
    }
    if (items.empty()) continue;
    // Totals are counted before labelling so that the first of several equal labels gets a number
    // too. Two servers in France and one in Spain give "France #1", "France #2" and "Spain". Both
    // maps are local to the loop, so numbering restarts for each gateway.
    std::map<std::string, int> count, seen;
    for (const auto& [label, host] : items) ++count[label];
    ::Setting* gateway = gateway_items.add_items();
    gateway->set_name(g.Name);
    auto* servers = gateway->mutable_combo();
    for (const auto& [label, host] : items) {
      std::string text = label.empty() ? std::string(kUnrecognisedCountry) : label;
      // Counting goes by the original label, so unrecognised servers share the empty key and are
      // numbered together.
      if (count[label] > 1) text = fmt::format("{} #{}", text, ++seen[label]);
      *servers->add_items() = BasicItem(text, host);
    }
  }
  if (gateway_items.items().empty()) return std::nullopt;

  ::Combo proxy;
  *proxy.add_items() = BasicItem("Username", RewriteDomain(creds.Username, '@', kLegacyProxyDomain, kProxyDomain));
  *proxy.add_items() = BasicItem("Password", creds.Password);
  ::Setting* all = proxy.add_items();
  // Follows the username and password items, which apply to the servers of all the gateways
  // listed.
  all->set_name("Gateways");
  *all->mutable_combo() = std::move(gateway_items);
  return proxy;
}

base::Result<void> SettingsService::Get(const Call& call, const ::SettingsGetRequest&, ::SettingsGetResponse& resp) {
  // These are used below without further tests. Other dependencies are optional and are checked
  // where they are needed.
  if (!d_.DataState || !d_.Gateways || !d_.Settings || !d_.Networks || !d_.RenewService) {
    return base::Fail(Internal(ErrUnavailable));
  }
  const std::string user = d_.DataState->User().Identifier;
  // Carries the user's identifier to the calls below, in addition to the explicit user argument
  // that some of them take.
  base::Context ctx = base::WithValue(call.ctx, core::KeyUserID, user);

  auto gateways = d_.Gateways->GetGatewaysByUser(ctx, user, "", "");
  if (!gateways) return base::Fail(Internal(gateways.error()));
  auto services = d_.RenewService->FetchUserServices(ctx, {});
  if (!services) return base::Fail(Internal(services.error()));
  auto catalogue = AvailableSettings(*gateways, *services, d_.Clock->Now());
  auto stored = d_.Settings->GetSettingsByUser(ctx, user);
  if (!stored) return base::Fail(Internal(stored.error()));
  auto org = OrgSettingsMap(ctx);
  if (!org) return base::Fail(org.error());

  // Each message is built in a local and added at the end, so a continue drops the setting without
  // leaving a partial item in the response.
  for (const auto& entry : catalogue) {
    ::Setting s;
    s.set_id(entry.ID);
    s.set_name(entry.Name);
    s.set_description(entry.Description);
    s.set_reconnectable(entry.Reconnectable);
    s.set_mutable_(true);
    const auto& key = entry.Key;
    if (key == core::kKeyVPNProtocol) {
      SetSelection(s, Protocols().Name(stored->VPNProtocolSetting.Value), entry.Choices);
    } else if (key == core::kKeyAutoConnect) {
      SetSelection(s, AutoConnectModes().Name(stored->AutoConnectSetting.Value), entry.Choices);
    } else if (key == core::kKeyAlwaysConnectTo) {
      SetSelection(s, FormatAlwaysConnectTo(stored->AlwaysConnectToSetting.Value), entry.Choices);
    } else if (key == core::kKeyThreatBlock || key == core::kKeyAlwaysOn) {
      const bool threat = key == core::kKeyThreatBlock;
      bool value = threat ? stored->VizidoRorovSetting.Value : stored->AlwaysOnSetting.Value;
      // A locked setting is shown as enabled whatever is stored, and the stored value is left
      // alone. Set refuses the change with ErrSettingManaged.
      if (Forced(*org, threat ? "force_ward_lume" : "force_always_on_vpn")) {
        s.set_mutable_(false);
        value = true;
      }
      SetSelection(s, OnOff().Name(value), entry.Choices);
    } else if (key == core::kKeySmartAccess) {
      if (!SmartAccessAvailable(*org, *gateways)) continue;
      s.mutable_basic()->set_current(stored->SmartAccessSetting.Value);
    } else if (key == core::kKeyTrustedNetworks) {
      auto networks = d_.Networks->GetTrustedNetworksByUser(ctx, user);
      if (!networks) return base::Fail(Internal(networks.error()));
      auto* c = s.mutable_collection();
      for (const auto& n : *networks) c->add_current(n.str());
    } else {
      // The proxy entry is the one key without a branch above. A new catalogue entry needs its own
      // branch, or it would be answered with the proxy list.
      auto proxy = ProxyList(*gateways);
      if (!proxy) continue;
      s.set_mutable_(false);
      *s.mutable_combo() = std::move(*proxy);
    }
    *resp.add_settings() = std::move(s);
  }
  return {};
}

base::Result<void> SettingsService::Set(const Call& call, const ::SettingsSetRequest& req, ::SettingsSetResponse&) {
  if (!d_.DataState || !d_.Gateways || !d_.Settings || !d_.Networks || !d_.RenewService) {
    return base::Fail(Internal(ErrUnavailable));
  }
  const std::string user = d_.DataState->User().Identifier;
  base::Context ctx = base::WithValue(call.ctx, core::KeyUserID, user);

  auto org = OrgSettingsMap(ctx);
  if (!org) return base::Fail(org.error());
  auto gateways = d_.Gateways->GetGatewaysByUser(ctx, user, "", "");
  if (!gateways) return base::Fail(Internal(gateways.error()));
  // Read before the setter runs, so that it holds the values the event gives as previous.
  auto stored = d_.Settings->GetSettingsByUser(ctx, user);
  if (!stored) return base::Fail(Internal(stored.error()));

  const Entry* entry = nullptr;
  for (const auto& e : Catalogue()) {
    if (e.choice.ID == req.id() && e.set != nullptr) entry = &e;
  }
  // Covers both an id that is not in the catalogue and one that is read-only.
  if (entry == nullptr) return base::Fail(ErrUnknownSetting);
  auto change = entry->set(SetCall{d_, ctx, user, req, *org, *gateways, *stored});
  if (!change) return base::Fail(change.error());
  // Binds by reference into change, which ends with this call. The posted task below therefore
  // takes its own copy of current.
  auto& [previous, current, report] = *change;

  if (report && d_.SettingsAnalytics) {
    // Runs beside the call and may outlive it, under a context of its own.
    base::DefaultRuntime().Post([analytics = d_.SettingsAnalytics, setting = current] {
      // Starts from Background because the call's context may already be cancelled when this runs.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kReportDeadline);
      analytics->OnSettingUpdate(ctx, setting);
      cancel();
    });
  }
  // Reached after the setter has succeeded, and independent of report, so changes kept from
  // analytics are announced here too.
  if (d_.Events) {
    d_.Events->Emit(event::kUserSettingsUpdated,
                    {core::UserSettingsUpdatedPayload{.Previous = previous, .Current = current}});
  }
  return {};
}

// Each handler holds a copy of the shared pointer, so the service lives as long as the method
// table does.
void SettingsService::Register(Registrar& r, std::shared_ptr<SettingsService> s) {
  r.Unary<::SettingsGetRequest, ::SettingsGetResponse>(
      "/Settings/Get", [s](const Call& c, const auto& req, auto& resp) { return s->Get(c, req, resp); });
  r.Unary<::SettingsSetRequest, ::SettingsSetResponse>(
      "/Settings/Set", [s](const Call& c, const auto& req, auto& resp) { return s->Set(c, req, resp); });
}

}  // namespace rpc
