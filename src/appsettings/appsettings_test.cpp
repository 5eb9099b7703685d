/*
 * Drives the settings reporter against a fake backend and compares the requests it sends, byte for
 * byte, with expected text. A Rig builds a fresh stack with a logged-in user, a standing answer to
 * the full report and one stored gateway. The tests then put settings in the store and call
 * OnDataUpdate, which sends one POST with the whole list, or pass a setting to OnSettingUpdate,
 * which sends a PATCH per identifier. Sent() reads back what arrived.
 */
#include "appsettings/appsettings.h"

#include <gtest/gtest.h>

#include "testing/apiclient/apiclient.h"
#include "testing/servicestack/servicestack.h"

namespace appsettings {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;
using namespace std::chrono_literals;

constexpr const char* kSettingsPath = "/v1/device-settings";

// Members initialize in declaration order, so s must stay first: client takes its URL, HTTP side
// and clock from s, and svc is built from both.
struct Rig {
  ss::Stack s;
  std::shared_ptr<api::client::appsettings::Remote> client =
      api::client::appsettings::NewRemote(s.server.URL(), "dev-1", s.http, logging::Nop(), &s.clock);
  Analytics svc{Dependencies{s.state, *client, *s.store, *s.store, *s.store, s.log.Logger()}};

  // Only the POST gets an answer here; a test that cares about the reply to a PATCH sets its own.
  // The checks use EXPECT because a gtest ASSERT returns from the function, which a constructor
  // does not allow.
  Rig() {
    s.LogIn(s.SessionExpiringIn(24h));
    s.server.Reply("POST", kSettingsPath, fb::Json(200, "{}"));
    core::Gateway hq;
    // The number by which reports name this gateway: a setting that stores "hq" is sent as 23.
    hq.ExternalID = 23;
    hq.Identifier = "hq";
    hq.Type = core::kGatewayPrivate;
    hq.UserID = ss::kUser;
    EXPECT_TRUE(s.store->StoreUserGateways(base::Background(), ss::kUser, {hq}));
  }
  // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
  void Set(const core::UserSetting& setting) {
    ASSERT_TRUE(s.store->StoreUserSetting(base::Background(), ss::kUser, setting));
  }
  // "<method> <path> <body>" of every device-settings request, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : s.server.Requests()) {
      // A prefix match, so the PATCH paths that end in a setting's identifier are kept as well.
      if (r.path.starts_with(kSettingsPath)) out.push_back(r.method + " " + r.path + " " + r.body);
    }
    return out;
  }
};

// 1700000000 s on the stack's clock.
constexpr const char* kAt = "\"unix_updated_at\":1700000000000";

// The full report's request with these JSON values, in the report's order of identifiers.
std::string FullReport(const std::vector<std::string>& values) {
  // Values pair with these names by position, so a caller passes at most six, in this order.
  static const char* const kOrder[] = {"protocol",
                                       "threat_block",
                                       "always_on_vpn",
                                       "auto_connect_to",
                                       "auto_connect_app_launch",
                                       "auto_connect_untrusted_wifi"};
  std::string settings;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) settings += ",";
    // The value goes in as raw JSON: a string brings its own quotes, as in "\"auto\"", while true,
    // 23 and null stand bare.
    settings += std::string(R"({"setting_identifier":")") + kOrder[i] + R"(","value":)" + values[i] + "}";
  }
  // The closing newline is part of the request body and so of the comparison.
  return std::string(R"(POST /v1/device-settings {"device_identifier":"dev-1","settings":[)") + settings + "]," + kAt +
         "}\n";
}

// Covers the retry after a refusal as well as the silence after a success.
TEST(SettingsReport, SendsTheFullListOncePerRun) {
  Rig r;
  r.Set(core::VPNProtocolSetting{core::kOpenVPNUDP});
  r.Set(core::VizidoRorovSetting{true});
  r.Set(core::AlwaysConnectToSetting{"hq"});
  r.Set(core::AutoConnectSetting{core::AutoConnect::kUntrustedWifi});
  // Used up by the first request; later ones get the standing 200 from the Rig.
  r.s.server.Enqueue("POST", kSettingsPath, fb::Json(500, ""));

  r.svc.OnDataUpdate(base::Background());  // refused: tried again on the next pass
  r.svc.OnDataUpdate(base::Background());
  r.svc.OnDataUpdate(base::Background());
  // Always-on was not set, so it is reported as false. The single auto-connect setting fills the
  // last two places: untrusted Wi-Fi gives false for launch and true for Wi-Fi.
  const std::string body = FullReport({"\"openvpn_udp\"", "true", "false", "23", "false", "true"});
  // Three passes give two equal bodies: the refused one and its repeat. The third pass sends
  // nothing.
  EXPECT_EQ(r.Sent(), (std::vector<std::string>{body, body}));
  EXPECT_EQ(r.s.server.Requests().back().Header("Authorization"), testing::apiclient::BasicFor("acc-token"));
}

// A gateway name that is not in the store does not hold back the report: its value becomes null
// and a log line names it. The settings that were not stored appear with defaults, "auto" for the
// protocol and false for the flags.
TEST(SettingsReport, DefaultsAndAnUnknownGatewayAreReportedAsSuch) {
  Rig r;
  r.Set(core::AlwaysConnectToSetting{"nowhere"});
  r.svc.OnDataUpdate(base::Background());
  EXPECT_EQ(r.Sent(), std::vector<std::string>{FullReport({"\"auto\"", "false", "false", "null", "false", "false"})});
  EXPECT_TRUE(r.s.log.Contains("gateway 'nowhere' not found")) << r.s.log.Text();
}

TEST(SettingsReport, NothingWithoutASession) {
  Rig r;
  // The Rig has already logged in, so the session is taken out of the store again before either
  // entry point runs.
  ASSERT_TRUE(r.s.store->DeleteSession(base::Background()));
  r.svc.OnDataUpdate(base::Background());
  r.svc.OnSettingUpdate(base::Background(), core::AlwaysOnSetting{true});
  EXPECT_TRUE(r.Sent().empty());
}

TEST(SettingUpdate, ReportsEachChangedSetting) {
  struct Case {
    const char* name;
    core::UserSetting setting;
    std::vector<std::string> want;  // "<identifier> <value>" per request
    const char* want_log;
  };
  // An auto-connect setting makes two requests, one per flag, so choosing one mode also turns the
  // other off at the backend. The value 7 lies outside the enum and turns both off. Where the list
  // of requests is empty, the setting is only logged.
  const Case cases[] = {
      {"protocol", core::VPNProtocolSetting{core::kTarnWisp}, {"protocol \"tarnwisp\""}, nullptr},
      {"unknown protocol",
       core::VPNProtocolSetting{core::VPNProtocol("wireguard")},
       {"protocol \"auto\""},
       "unknown VPN protocol: wireguard"},
      {"threat blocking", core::VizidoRorovSetting{true}, {"threat_block true"}, nullptr},
      {"always on", core::AlwaysOnSetting{true}, {"always_on_vpn true"}, nullptr},
      {"auto-connect gateway", core::AlwaysConnectToSetting{"hq"}, {"auto_connect_to 23"}, nullptr},
      {"auto-connect on launch",
       core::AutoConnectSetting{core::AutoConnect::kOnLaunch},
       {"auto_connect_app_launch true", "auto_connect_untrusted_wifi false"},
       nullptr},
      {"auto-connect on untrusted Wi-Fi",
       core::AutoConnectSetting{core::AutoConnect::kUntrustedWifi},
       {"auto_connect_app_launch false", "auto_connect_untrusted_wifi true"},
       nullptr},
      {"auto-connect value out of range",
       core::AutoConnectSetting{static_cast<core::AutoConnect>(7)},
       {"auto_connect_app_launch false", "auto_connect_untrusted_wifi false"},
       "unknown auto-connect value: 7"},
      {"trusted networks", core::TrustedNetworksSetting{{core::SSID("home")}}, {}, "unknown setting"},
      {"smart access", core::SmartAccessSetting{"laptop"}, {}, "unknown setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per case keeps requests and log lines of earlier cases out of the checks.
    Rig r;
    r.svc.OnSettingUpdate(base::Background(), c.setting);
    std::vector<std::string> want;
    for (const auto& w : c.want) {
      // Splits at the first space: "auto_connect_to 23" becomes a PATCH to
      // /v1/device-settings/auto_connect_to with "value":23.
      auto space = w.find(' ');
      want.push_back("PATCH /v1/device-settings/" + w.substr(0, space) + R"( {"device_identifier":"dev-1",)" + kAt +
                     R"(,"value":)" + w.substr(space + 1) + "}\n");
    }
    EXPECT_EQ(r.Sent(), want);
    // A null want_log means the log is not looked at, not that it must be empty.
    if (c.want_log) {
      EXPECT_TRUE(r.s.log.Contains(c.want_log)) << r.s.log.Text();
    }
  }
}

TEST(SettingUpdate, AFailedEntryDoesNotStopTheNext) {
  Rig r;
  // The launch flag is sent first, so its failure comes before the Wi-Fi flag's turn.
  r.s.server.Reply("PATCH", "/v1/device-settings/auto_connect_app_launch", fb::Json(500, ""));
  r.s.server.Reply("PATCH", "/v1/device-settings/auto_connect_untrusted_wifi", fb::Json(200, "{}"));
  r.svc.OnSettingUpdate(base::Background(), core::AutoConnectSetting{core::AutoConnect::kOnLaunch});
  // Two requests also mean that the failed one was not repeated within the call.
  EXPECT_EQ(r.Sent().size(), 2u);
}

}  // namespace
}  // namespace appsettings
