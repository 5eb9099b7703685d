// Daemon answers the client's tests script into the stub daemon: a settings catalogue, states,
// login steps and two-factor methods.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/2fa.pb.h"
#include "ipc/authentication.pb.h"
#include "ipc/settings.pb.h"
#include "ipc/status.pb.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cmd::cli::testing {

// Replies per method path, scripted in order.
using Script = std::vector<std::pair<std::string, std::vector<::testing::stubdaemon::Reply>>>;

// Hands over the replies of a path in one call, in their listed order.
inline void Apply(::testing::stubdaemon::StubDaemon& daemon, const Script& script) {
  for (const auto& [method, replies] : script) daemon.Script(method, replies);
}

// The order of choices gives the menu numbers, starting at 1. Whether current is among them is not
// checked. The trailing underscore in set_mutable_ comes from protobuf, because mutable is a C++
// keyword.
inline Setting Sel(const std::string& id, const std::string& name, const std::string& current,
                   std::vector<std::string> choices, bool mut = true, bool reconnectable = false) {
  Setting s;
  s.set_id(id);
  s.set_name(name);
  s.set_mutable_(mut);
  s.set_reconnectable(reconnectable);
  s.mutable_selection()->set_current(current);
  for (auto& c : choices) s.mutable_selection()->add_choices(c);
  return s;
}

// Leaves the id empty and the flags at their protobuf default of false, so a setting that must be
// found by id or changed needs more than this.
inline Setting BasicSetting(const std::string& name, const std::string& value) {
  Setting s;
  s.set_name(name);
  s.mutable_basic()->set_current(value);
  return s;
}

inline Setting ComboSetting(const std::string& name, std::vector<Setting> items) {
  Setting s;
  s.set_name(name);
  auto* combo = s.mutable_combo();
  for (auto& i : items) *combo->add_items() = std::move(i);
  return s;
}

// The catalogue the settings commands see; trusted is the trusted-network list.
inline SettingsGetResponse Catalogue(std::vector<std::string> trusted = {}) {
  // Tests reach Auto-connect as settings(1) and type menu numbers, so the order matters and new
  // entries belong at the end. One setting is reconnectable, VPN protocol, and one is not mutable,
  // the enforced one.
  SettingsGetResponse r;
  *r.add_settings() =
      Sel("vpnprotocol", "VPN protocol", "Automatic", {"Automatic", "TarnWisp", "OpenVPN UDP"}, true, true);
  *r.add_settings() =
      Sel("autoconnect", "Auto-connect", "Disabled", {"Disabled", "When app launches", "When using untrusted Wi-Fi"});
  *r.add_settings() = Sel("vizidororov", "VizidoRorov", "Enabled", {"Enabled", "Disabled"}, false);
  *r.add_settings() = Sel("alwayson", "Always On VPN", "Disabled", {"Enabled", "Disabled"});
  // Built by hand because BasicSetting sets neither an id nor the mutable flag.
  Setting name;
  name.set_id("smartaccess");
  name.set_name("Smart remote access");
  name.set_mutable_(true);
  name.mutable_basic()->set_current("laptop1");
  *r.add_settings() = name;
  Setting networks;
  networks.set_id("trustednetworks");
  networks.set_name("Trusted networks");
  networks.set_mutable_(true);
  networks.mutable_collection();  // an empty list is still a collection
  for (auto& n : trusted) networks.mutable_collection()->add_current(n);
  *r.add_settings() = networks;
  return r;
}

// The number is cast without a check, so a test can also pass a state the enum does not name. The
// SSID is filled in for wired and unknown networks too.
inline StatusGetResponse StatusOf(int vpn, NetworkType type = WIFI, const std::string& ssid = "home") {
  StatusGetResponse r;
  r.mutable_state()->set_vpn_status(static_cast<VPNStatus>(vpn));
  r.mutable_state()->set_network_type(type);
  r.mutable_state()->set_wifi_ssid(ssid);
  return r;
}

// The leading colons pick the protobuf message: tmux_harness.h declares another Step in this
// namespace.
inline ::Step MakeStep(Method m, Action a) {
  ::Step s;
  s.set_method(m);
  s.set_action(a);
  return s;
}

// Offers the methods in the given order, each without an action.
inline BeginResponse Begin(uint32_t session, std::vector<Method> methods) {
  BeginResponse r;
  r.set_session(session);
  for (auto m : methods) *r.add_next() = MakeStep(m, NO_ACTION);
  return r;
}

// An empty vector gives a reply with no further steps.
inline AuthenticateResponse Next(std::vector<::Step> steps) {
  AuthenticateResponse r;
  for (auto& s : steps) *r.add_next() = s;
  return r;
}

// Each pair is a method and whether it is enabled; disabled ones are included in the reply as
// well.
inline TwoFactorStatusResponse Methods(std::vector<std::pair<TWO_FACTOR_METHOD, bool>> methods) {
  TwoFactorStatusResponse r;
  for (auto [id, enabled] : methods) {
    auto* m = r.add_methods();
    m->set_id(id);
    m->set_enabled(enabled);
  }
  return r;
}

}  // namespace cmd::cli::testing
