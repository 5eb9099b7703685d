/*
 * Checks the settings client against a fake backend: first the identifier and JSON value of the
 * setting types on their own, then the requests that Save and Update produce, then the errors they
 * return. A fake clock fixes the timestamp, so whole request bodies can be compared as text.
 */
#include <gtest/gtest.h>

#include "api/client/appsettings/appsettings.h"
#include "api/httpext/json.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::appsettings {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// 1700000000.123 s after the epoch.
const base::Time kNow = base::Time::FromUnix(1700000000, 123'456'789);

// Needs no backend, since identifier() and value() depend on the setting alone.
TEST(DeviceSettings, ValueEncodings) {
  struct Case {
    const char* name;
    SettingPtr s;
    std::string id;
    std::string value;
  };
  // The mode 0 row shows that identifier and value are independent: the identifier is empty, yet
  // the value still follows Enabled.
  const Case cases[] = {
      {"automatic protocol", std::make_shared<VPNProtocolSetting>(""), "protocol", "\"auto\""},
      {"known protocol", std::make_shared<VPNProtocolSetting>("openvpn_tcp"), "protocol", "\"openvpn_tcp\""},
      {"unknown protocol", std::make_shared<VPNProtocolSetting>("pptp"), "protocol", "null"},
      {"auto-connect on launch", std::make_shared<AutoConnectSetting>(core::AutoConnect::kOnLaunch, true),
       "auto_connect_app_launch", "true"},
      {"auto-connect untrusted", std::make_shared<AutoConnectSetting>(core::AutoConnect::kUntrustedWifi, false),
       "auto_connect_untrusted_wifi", "false"},
      {"auto-connect mode 0", std::make_shared<AutoConnectSetting>(core::AutoConnect::kDisabled, true), "", "true"},
      {"gateway", std::make_shared<AutoConnectToSetting>(uint64_t{42}), "auto_connect_to", "42"},
      {"no gateway", std::make_shared<AutoConnectToSetting>(std::nullopt), "auto_connect_to", "null"},
      {"threat blocking", std::make_shared<VizidoRorovSetting>(true), "threat_block", "true"},
      {"always on", std::make_shared<AlwaysOnVPNSetting>(false), "always_on_vpn", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s->identifier(), c.id);
    // Comparing the dumped text tells the string "auto", with its quotes, from a bare null or
    // true.
    EXPECT_EQ(c.s->value().dump(), c.value);
  }
}

TEST(DeviceSettings, SaveAndUpdateBodies) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  // A sleep on this clock does not block, so no wait can hold the test up.
  clock.SleepReturnsAtOnce();
  auto remote = NewRemote(server.URL(), "DEV9", ac::ClientFor(server), logging::Nop(), &clock);
  // Both 204 and 200 with an empty body must count as success, since Send ignores what the answer
  // holds.
  server.Reply("POST", "/v1/device-settings", fb::Reply{204, {}, ""});
  server.Reply("PATCH", "/v1/device-settings/threat_block", fb::Reply{200, {}, ""});
  // Answers the update whose setting has an empty identifier.
  server.Reply("PATCH", "/v1/device-settings/", fb::Reply{200, {}, ""});

  Settings all = {std::make_shared<VPNProtocolSetting>("tarnwisp"),
                  std::make_shared<VizidoRorovSetting>(true),
                  std::make_shared<AlwaysOnVPNSetting>(false),
                  std::make_shared<AutoConnectToSetting>(std::nullopt),
                  std::make_shared<AutoConnectSetting>(core::AutoConnect::kOnLaunch, true),
                  std::make_shared<AutoConnectSetting>(core::AutoConnect::kUntrustedWifi, false)};
  ASSERT_TRUE(remote->Save(ac::WithSession("tok"), all));
  // No session and no settings: the call must still succeed and send an empty array.
  ASSERT_TRUE(remote->Save(base::Background(), {}));
  ASSERT_TRUE(remote->Update(ac::WithSession("tok"), VizidoRorovSetting(false)));
  ASSERT_TRUE(remote->Update(ac::WithSession("tok"), AutoConnectSetting(core::AutoConnect::kDisabled, false)));

  auto reqs = server.Requests();
  // One request for each of the four calls, in call order, so the indexes below match them.
  ASSERT_EQ(reqs.size(), 4u);
  // The text is compared exactly, so key order matters, as does the single newline at the end of
  // the body. The array elements carry no newline of their own. The clock's 1700000000 s and
  // 123456789 ns appear as 1700000000123.
  EXPECT_EQ(
      reqs[0].body,
      R"({"device_identifier":"DEV9","settings":[{"setting_identifier":"protocol","value":"tarnwisp"},)"
      R"({"setting_identifier":"threat_block","value":true},{"setting_identifier":"always_on_vpn","value":false},)"
      R"({"setting_identifier":"auto_connect_to","value":null},)"
      R"({"setting_identifier":"auto_connect_app_launch","value":true},)"
      R"({"setting_identifier":"auto_connect_untrusted_wifi","value":false}],"unix_updated_at":1700000000123})"
      "\n");
  EXPECT_EQ(reqs[0].Header("Authorization"), ac::BasicFor("tok"));
  EXPECT_EQ(reqs[1].body, R"({"device_identifier":"DEV9","settings":[],"unix_updated_at":1700000000123})"
                          "\n");
  // The header is present even without a token; its password part is empty.
  EXPECT_EQ(reqs[1].Header("Authorization"), ac::BasicFor(""));
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].path, "/v1/device-settings/threat_block");
  // The body leaves out the setting's identifier, which is found only in the path.
  EXPECT_EQ(reqs[2].body, R"({"device_identifier":"DEV9","unix_updated_at":1700000000123,"value":false})"
                          "\n");
  // A mode without an identifier still goes out, to the collection followed by "/".
  EXPECT_EQ(reqs[3].path, "/v1/device-settings/");
}

TEST(DeviceSettings, RefusalsAreReturned) {
  fb::Backend server;
  // The real clock will do here, because no timestamp is compared.
  auto remote = NewRemote(server.URL(), "DEV9", ac::ClientFor(server), logging::Nop());
  // A 200 answer whose body carries an error code must be returned as a failure too.
  server.Reply("POST", "/v1/device-settings", fb::Json(200, R"({"code":1002,"message":"x"})"));
  server.Reply("PATCH", "/v1/device-settings/protocol", fb::Reply{500, {}, "boom"});
  auto s = remote->Save(ac::WithSession(), {});
  auto u = remote->Update(ac::WithSession(), VPNProtocolSetting(""));
  ASSERT_FALSE(s);
  ASSERT_FALSE(u);
  EXPECT_EQ(s.error().Text(), "error code 1002: x");
  EXPECT_EQ(u.error().Text(), "500: boom");
  // One request for each call: neither the coded error nor the 500 was retried.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace api::client::appsettings
