/*
 * Turns bus events into analytics records on a thread of its own. The Analytics constructor
 * subscribes and starts that thread; the loop takes one event at a time, Map turns it into zero,
 * one or two triples, and send completes each with the device fields before giving it to the
 * Sender. Requests run on the listener thread, so later events wait while one is under way. An
 * empty category marks a triple with nothing to report: it travels as far as send, which logs it
 * and stops there. Closing must end the subscription before joining the thread.
 */
#include "analytics/analytics.h"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "base/strings.h"
#include "core/settings.h"
#include "log/level_logger.h"
#include "util/util.h"

namespace analytics {
namespace {

struct Triple {
  std::string category, action, label;
};

// A method not listed here gives an empty action, yet the login is still reported: ToJSON leaves
// "ea" out and the label tells whether the login succeeded.
std::string LoginAction(const std::string& method) {
  if (method == "okta") return "Login with Okta";
  if (method == "google") return "Login with Google";
  if (method == "azure_ad") return "Login with Azure AD";
  if (method == "one_login") return "Login with OneLogin";
  if (method == "email_password") return "Login with password";
  return "";
}

// The format is picked at run time, so fmt::runtime turns off the compile-time check; a format
// asking for more than the three arguments would throw on the listener thread. With "Connected to
// {} Gateway {} using {}", a private gateway "de-ber" and tarnwisp, the label is "Connected to
// organization Gateway de-ber using tarnwisp". Any gateway type other than private, an empty one
// included, reads as shared.
std::string connLabel(std::string_view format, const core::VpnPayload& p) {
  std::string kind = p.GatewayType == core::kGatewayPrivate ? "organization" : "shared";
  return fmt::format(fmt::runtime(format), kind, p.GatewayID, p.Protocol.str());
}

// A setting that is not the auto-connect one reads as disabled, so callers need no separate test
// for a wrong variant.
core::AutoConnect ModeOf(const core::UserSetting& s) {
  if (const auto* a = std::get_if<core::AutoConnectSetting>(&s)) return a->Value;
  return core::AutoConnect::kDisabled;
}

// The key of the new value picks the branch. A change with nothing to report comes back as an
// empty Triple, whose empty category makes send skip it.
Triple formatSettingsUpdated(const core::UserSettingsUpdatedPayload& p) {
  const core::UserSettingKey key = core::SettingKey(p.Current);
  if (key == core::kKeyAutoConnect) {
    core::AutoConnect now = ModeOf(p.Current);
    if (now == core::AutoConnect::kOnLaunch) return {"Auto-connect", "When app launches", "Enabled when app launches"};
    if (now == core::AutoConnect::kUntrustedWifi) {
      return {"Auto-connect", "When using untrusted WiFi", "Enabled when using untrusted WiFi"};
    }
    if (now == core::AutoConnect::kDisabled) {
      // The new value only says that auto-connect is off, so the old one tells which mode was
      // left. Going from off to off matches neither test and gives the empty Triple.
      core::AutoConnect before = ModeOf(p.Previous);
      if (before == core::AutoConnect::kOnLaunch)
        return {"Auto-connect", "When app launches", "Disabled when app launches"};
      if (before == core::AutoConnect::kUntrustedWifi) {
        return {"Auto-connect", "When using untrusted WiFi", "Disabled when using untrusted WiFi"};
      }
    }
    return {};
  }
  if (key == core::kKeyVPNProtocol) {
    std::string proto;
    if (const auto* v = std::get_if<core::VPNProtocolSetting>(&p.Current)) proto = v->Value.str();
    // Stands for an empty protocol and for one not named below; the comparisons exclude each
    // other, so their order does not matter.
    std::string label = "Selected Automatic";
    if (proto == "tarnwisp") label = "Selected TarnWisp";
    if (proto == "ikev2_ipsec") label = "Selected IKEv2";
    if (proto == "openvpn_tcp") label = "Selected OpenVPN TCP";
    if (proto == "openvpn_udp") label = "Selected OpenVPN UDP";
    return {"VPN Protocol", "Select VPN Protocol", label};
  }
  if (key == core::kKeyAlwaysConnectTo) {
    std::string value;
    if (const auto* v = std::get_if<core::AlwaysConnectToSetting>(&p.Current)) value = v->Value;
    // Only the third part is used. "de | Germany | shared" splits into three and counts as a
    // shared gateway; "hq | private" has two parts and gives no triple worth sending.
    auto parts = base::Split(value, " | ");
    if (parts.size() == 3 && parts[2] == "shared") {
      return {"Auto-connect", "Select the Gateway", "Selected shared Gateway for auto-connect"};
    }
    if (parts.size() == 3 && parts[2] == "private") {
      return {"Auto-connect", "Select the Gateway", "Selected organization Gateway for auto-connect"};
    }
  }
  return {};
}

// The analytics events an event gives; none for a payload of the wrong kind.
std::vector<Triple> Map(const event::Event& e) {
  const auto& type = e.Type();
  // Tested ahead of the payload check because this event comes without a payload. The other kinds
  // need one, and front() on an empty vector would be undefined behaviour.
  if (type == event::kApplicationStarted) return {{"App", "App start", ""}};
  if (e.Payload().empty()) return {};
  const event::Payload& first = e.Payload().front();
  if (type == event::kOrganizationIDSubmitted) {
    if (const auto* p = std::get_if<core::OrgIDSubmittedPayload>(&first)) {
      return {{"Onboarding", "Enter organization ID",
               p->Success ? "Enter organization ID successful" : "Enter organization ID unsuccessful"}};
    }
  } else if (type == event::kUserLogin) {
    if (const auto* p = std::get_if<core::LoginPayload>(&first)) {
      return {{"Login", LoginAction(p->Method), p->Success ? "Login successful" : "Login unsuccessful"}};
    }
  } else if (type == event::kUserLoggedOut) {
    if (const auto* p = std::get_if<core::LogoutPayload>(&first)) {
      return {{"Account", "Log out", p->ByUser ? "Logout initiated by user" : "Logout initiated by app"}};
    }
  } else if (type == event::kUserSettingsUpdated) {
    // Gives exactly one triple even when it is empty, so an unreported settings change still
    // leaves a "skipped" line in the log.
    if (const auto* p = std::get_if<core::UserSettingsUpdatedPayload>(&first)) return {formatSettingsUpdated(*p)};
  } else if (type == event::kVpnConnecting) {
    if (const auto* p = std::get_if<core::VpnPayload>(&first)) {
      // One event, two records: the first has an action that differs between manual and automatic
      // connects, the second has the same action for both.
      return {
          {"VPN", p->Manual ? "Connect to Gateway" : "Auto-connect to Gateway",
           connLabel(p->Manual ? "Connect to {} Gateway {} using {}" : "Auto-connect to {} Gateway {} using {}", *p)},
          {"VPN", "Connecting to Gateway", connLabel("Connecting to {} Gateway {} using {}", *p)}};
    }
  } else if (type == event::kVpnConnected) {
    if (const auto* p = std::get_if<core::VpnPayload>(&first)) {
      return {{"VPN", "Connected to Gateway", connLabel("Connected to {} Gateway {} using {}", *p)}};
    }
  } else if (type == event::kVpnDisconnected) {
    if (const auto* p = std::get_if<core::VpnPayload>(&first)) {
      return {{"VPN", p->Manual ? "Disconnect to Gateway" : "Unknown disconnect from Gateway",
               connLabel(p->Manual ? "Disconnected from {} Gateway {} using {}"
                                   : "Unknown disconnect from {} Gateway {} using {}",
                         *p)}};
    }
  }
  return {};
}

}  // namespace

// The table fixes the order of the keys in the output. It holds pointers to the members, so no
// text is copied before the writer takes it.
std::string analyticsData::ToJSON() const {
  api::httpext::ObjectWriter w;
  const std::pair<std::string_view, const std::string*> members[] = {
      {"ec", &EventCategory}, {"ea", &EventAction}, {"el", &EventLabel},
      {"geoid", &GeoID},      {"t", &Type},         {"platform", &Platform},
      {"cid", &ClientID},     {"dh", &DocHost},     {"ua", &UserAgentOverride},
      {"z", &CacheBuster},
  };
  for (const auto& [key, value] : members) {
    if (!value->empty()) w.Add(key, *value);
  }
  return w.String();
}

// Doubled braces print as single ones. Empty fields keep their blank: with no triple and no
// country the text starts with "{", four blanks and "event".
std::string analyticsData::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", EventCategory, EventAction, EventLabel, GeoID, Type, Platform,
                     ClientID, DocHost, UserAgentOverride, CacheBuster);
}

base::Result<void> MetrivaneSender::Send(const base::Context& ctx, const analyticsData& data) {
  auto req = api::httpext::NewRequestWithContextAndHeaders(ctx, "POST", uri_, data.ToJSON());
  if (!req) return base::Fail(req.error());
  auto resp = client_->Do(*req);
  if (!resp) return base::Fail(resp.error());
  return {};
}

std::shared_ptr<MetrivaneSender> NewMetrivaneSender(std::string uri, httputil::ClientPtr client,
                                                    logging::LoggerPtr logger) {
  if (!logger) logging::NewLogger()->Error(errmap::ErrDefaultLogger);
  return std::make_shared<MetrivaneSender>(std::move(uri), std::move(client));
}

Analytics::Analytics(const base::Context& ctx, std::string machine_id, std::string app_version, SenderPtr sender,
                     core::data::State& state, logging::LoggerPtr logger, const event::SubscribeFn& subscribe)
    : AppVersion(std::move(app_version)),
      MachineID(std::move(machine_id)),
      ds_(state),
      sender_(std::move(sender)),
      logger_(logger ? std::move(logger) : logging::Nop()) {
  // The list must cover the kinds that Map handles; one added to Map alone would never arrive
  // here.
  sub_ = subscribe(
      20, {event::kApplicationStarted, event::kOrganizationIDSubmitted, event::kUserLogin, event::kUserLoggedOut,
           event::kUserSettingsUpdated, event::kVpnConnecting, event::kVpnConnected, event::kVpnDisconnected});
  // Started last, because logAnalytics uses sub_ at once and the other members soon after. The
  // lambda copies ctx, as the constructor's reference may be gone while the thread still runs.
  listener_ = std::thread([this, ctx] { logAnalytics(ctx); });
}

// Destroying a std::thread that is still joinable ends the process, so the join happens here while
// the members the thread uses are alive.
Analytics::~Analytics() { Close(); }

// The order matters: the thread blocks in Recv, and joining before the subscription is closed
// could wait forever. After an explicit Close the destructor runs this again; joinable() is then
// false and the join is left out. Must not be called on the listener thread, which cannot join
// itself.
void Analytics::Close() {
  if (sub_) sub_->Close();
  if (listener_.joinable()) listener_.join();
}

void Analytics::logAnalytics(const base::Context& ctx) {
  auto ch = sub_->Chan();
  while (auto e = ch.Recv()) {
    for (const auto& t : Map(*e)) send(ctx, t.category, t.action, t.label);
  }
}

void Analytics::send(const base::Context& ctx, const std::string& category, const std::string& action,
                     const std::string& label) {
  auto logger = logger_->WithField("procedure", "send");
  analyticsData d;
  d.Type = "event";
  d.Platform = "linux";
  d.DocHost = std::string(kDocHost);
  d.EventCategory = category;
  d.EventAction = action;
  d.EventLabel = label;
  d.CacheBuster = util::RandomString(18);
  // Read for each record, so a record carries the country known when it is sent, not when the
  // event was emitted; the key is absent while the country is empty.
  d.GeoID = ds_.Insights().CountryCode;
  d.UserAgentOverride = AppVersion;
  d.ClientID = MachineID;
  // Checked once the record is filled, so that the log line shows all of it. Without a machine
  // identifier no record leaves at all.
  if (category.empty() || MachineID.empty()) {
    logger->Infof(logging::kTrace, "skipped: {}", d.String());
    return;
  }
  logger->Infof(logging::kTrace, "sending: {}", d.String());
  if (auto r = sender_->Send(ctx, d); !r) logger->Info(logging::kDebug, r.error().Text());
}

std::unique_ptr<Analytics> NewAnalytics(const base::Context& ctx, std::string machine_id, std::string app_version,
                                        SenderPtr sender, core::data::State& state, logging::LoggerPtr logger,
                                        const event::SubscribeFn& subscribe) {
  return std::make_unique<Analytics>(ctx, std::move(machine_id), std::move(app_version), std::move(sender), state,
                                     std::move(logger), subscribe);
}

}  // namespace analytics
