/*
 * Checks the rules of the plain value types: status texts, expiry of records and lists, lookups
 * that meet duplicates or no match, setting keys, and the secret buffers of a connection request.
 * Tables of inputs and wanted results drive several tests. Times come from At, so an hour of 0 in
 * a table means an unset time, and the current time is passed in as a value. The request test
 * compares a shared buffer count with its starting value.
 */
#include "core/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/connect_request.h"
#include "core/errors.h"
#include "core/settings.h"

namespace core {
namespace {

// Times on one day, by hour; 0 stands for the zero (unset) time.
base::Time At(int hour) { return hour == 0 ? base::Time() : base::Time::FromUnix(1700000000 + hour * 3600); }

// The casts make numbers without an enumerator, which the fixed int64_t base allows: 2 and -1 lie
// just outside the login values, 6 just past the VPN ones. The last row goes through the fmt
// formatter instead of String.
TEST(Statuses, HaveTheirTexts) {
  const struct {
    std::string got, want;
  } cases[] = {
      {String(LoginStatus::kNotLoggedIn), "not logged in"},
      {String(LoginStatus::kLoggedIn), "logged in"},
      {String(static_cast<LoginStatus>(2)), "undefined"},
      {String(static_cast<LoginStatus>(-1)), "undefined"},
      {String(VPNStatus::kNotConnected), "not connected"},
      {String(VPNStatus::kConnecting), "connecting"},
      {String(VPNStatus::kConnected), "connected"},
      {String(VPNStatus::kDisconnecting), "disconnecting"},
      {String(VPNStatus::kDisconnected), "disconnected"},
      {String(VPNStatus::kFailed), "failed"},
      {String(static_cast<VPNStatus>(6)), "undefined"},
      {String(AppVersionStatus::kSupported), "supported"},
      {String(AppVersionStatus::kWarning), "warning"},
      {String(AppVersionStatus::kCritical), "critical"},
      {String(AppVersionStatus::kInvalid), "invalid"},
      {String(static_cast<AppVersionStatus>(9)), "invalid"},
      {fmt::format("{}", VPNStatus::kConnected), "connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// kInvalid has no way back: String writes "invalid" for it, but parsing refuses that text.
// "Supported" fails because case counts.
TEST(AppVersionStatus, ParsesOnlyTheThreeVerdicts) {
  for (auto s : {AppVersionStatus::kSupported, AppVersionStatus::kWarning, AppVersionStatus::kCritical}) {
    auto got = ParseAppVersionStatus(String(s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s);
  }
  for (std::string bad : {"invalid", "", "Supported", "undefined"}) {
    auto got = ParseAppVersionStatus(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), ErrAppVersionStatus);
  }
}

// An unset expiry discards those before it, and the minimum is taken over what follows. {9, 0, 10}
// gives 10, as the 0 drops the 9; {10, 0} gives 0, as nothing follows.
TEST(ListExpiry, IsEarliestAfterTheLastUnsetExpiry) {
  const struct {
    std::vector<int> hours;
    int want;
  } cases[] = {
      {{10, 9}, 9}, {{10, 0}, 0}, {{0, 10}, 10}, {{9, 0, 10}, 10}, {{}, 0}, {{11, 10, 12}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hours));
    Gateways gateways;
    Services services;
    OrgSettings settings;
    for (int h : c.hours) {
      gateways.push_back(Gateway{.ExpiresAt = At(h)});
      services.Services.push_back(Service{.ExpiresAt = At(h)});
      settings.Settings.push_back(OrgSetting{.ExpiresAt = At(h)});
    }
    EXPECT_TRUE(Expires(gateways).Equal(At(c.want)));
    EXPECT_TRUE(services.Expires().Equal(At(c.want)));
    EXPECT_TRUE(settings.Expires().Equal(At(c.want)));
  }
}

// The ignored entry stands last, so its zero expiry also discards the 9 before it. With the two
// swapped, the list would expire at 9.
TEST(ListExpiry, ServiceThatIgnoresItsExpiryCountsAsUnset) {
  Services services{.Services = {Service{.ExpiresAt = At(9)}, Service{.ExpiresAt = At(8), .IgnoreExpiresAt = true}}};
  EXPECT_TRUE(services.Services[1].Expires().IsZero());
  EXPECT_TRUE(services.Expires().IsZero());
}

// No minimum is taken here: the second server expires sooner, at 9, yet 10 is wanted.
TEST(TBServers, ExpiryIsTheFirstServers) {
  EXPECT_TRUE(Expires(TBServers{{"a", At(10)}, {"b", At(9)}}).Equal(At(10)));
  EXPECT_TRUE(Expires(TBServers{}).IsZero());
}

// The bound is inclusive: renewable until 10, the session is alive at 10 and expired at 11,
// whatever ExpiresAt says. An empty session has a zero renewal time, which lies before At(1), so
// it is expired.
TEST(Session, ExpiredWhenItCanNoLongerBeRenewed) {
  Session s{.ExpiresAt = At(1), .RenewExpiresAt = At(10)};
  EXPECT_TRUE(s.Expires().Equal(At(1)));
  EXPECT_FALSE(s.Expired(At(9)));
  EXPECT_FALSE(s.Expired(At(10)));
  EXPECT_TRUE(s.Expired(At(11)));
  EXPECT_TRUE(Session{}.Expired(At(1)));
}

// The end must lie strictly after now, so a service ending at 10 is already inactive at 10. An
// unset end does not mean endless, even with IgnoreExpiresAt. An ended entry must not hide a
// running one with the same identifier.
TEST(Services, ActiveWhileTheSubscriptionRuns) {
  const base::Time now = At(10);
  const struct {
    std::string name;
    std::vector<Service> services;
    bool vpn_active;
  } cases[] = {
      {"empty", {}, false},
      {"running", {{.ServiceExpiresAt = At(11), .Identifier = kVPNService}}, true},
      {"running, cache ignored",
       {{.ServiceExpiresAt = At(11), .IgnoreExpiresAt = true, .Identifier = kVPNService}},
       true},
      {"unset end", {{.IgnoreExpiresAt = true, .Identifier = kVPNService}}, false},
      {"ended", {{.ServiceExpiresAt = At(9), .Identifier = kVPNService}}, false},
      {"ends now", {{.ServiceExpiresAt = At(10), .Identifier = kVPNService}}, false},
      {"other service", {{.ServiceExpiresAt = At(11), .Identifier = ServiceID("mail")}}, false},
      {"second entry",
       {{.ServiceExpiresAt = At(9), .Identifier = kVPNService},
        {.ServiceExpiresAt = At(12), .Identifier = kVPNService}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services s{.UserID = "u", .Services = c.services};
    EXPECT_EQ(s.AccountIsActive(now), c.vpn_active);
    EXPECT_EQ(s.ServiceIsActive(kVPNService, now), c.vpn_active);
  }
}

// Negative zero equals zero, so it counts as unknown. NaN equals nothing, so one NaN makes the
// location known, and 1e-30 shows that there is no tolerance around zero.
TEST(Location, ZeroOnlyWhenBothCoordinatesAreExactlyZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(Location{}.IsZero());
  EXPECT_TRUE((Location{-0.0f, 0.0f}).IsZero());
  EXPECT_FALSE((Location{0, 1e-30f}).IsZero());
  EXPECT_FALSE((Location{nan, 0}).IsZero());
}

TEST(Gateway, ProtocolsNameAllFourAndFilterKeepsOrder) {
  Gateway empty;
  auto p = empty.Protocols();
  ASSERT_EQ(p.size(), 4u);
  for (const auto& proto : {kTarnWisp, kIKEv2IPSec, kOpenVPNTCP, kOpenVPNUDP}) {
    // Presence is checked before p[proto], since operator[] on a map would insert a missing name
    // as false and hide its absence.
    ASSERT_TRUE(p.contains(proto)) << proto.str();
    EXPECT_FALSE(p[proto]);
  }

  // "proxy_ssl" is none of the four protocols and must add no fifth key. Servers 1 and 4 share a
  // technology, so the filter must return both in list order.
  Gateway g{.Servers = {{.Address = "1", .Technology = Technology("tarnwisp")},
                        {.Address = "2", .Technology = Technology("proxy_ssl")},
                        {.Address = "3", .Technology = Technology("openvpn_udp")},
                        {.Address = "4", .Technology = Technology("tarnwisp")}}};
  p = g.Protocols();
  EXPECT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[kTarnWisp]);
  EXPECT_TRUE(p[kOpenVPNUDP]);
  EXPECT_FALSE(p[kOpenVPNTCP]);
  EXPECT_FALSE(p[kIKEv2IPSec]);

  auto tw = FilterByProto(g.Servers, kTarnWisp);
  ASSERT_EQ(tw.size(), 2u);
  EXPECT_EQ(tw[0].Address, "1");
  EXPECT_EQ(tw[1].Address, "4");
  EXPECT_TRUE(FilterByProto(g.Servers, kIKEv2IPSec).empty());
}

// The duplicate "a" must give "1", not "3"; a missing identifier gives an empty record instead of
// an error.
TEST(OrgSettings, GetGivesFirstMatchOrEmpty) {
  OrgSettings s{.Settings = {{.Identifier = "a", .Value = "1"},
                             {.Identifier = "b", .Value = "2"},
                             {.Identifier = "a", .Value = "3"}}};
  EXPECT_EQ(s.Get("a").Value, "1");
  EXPECT_EQ(s.Get("b").Value, "2");
  OrgSetting none = s.Get("c");
  EXPECT_EQ(none.Value, "");
  EXPECT_EQ(none.Identifier, "");
}

TEST(TarnWispKeypair, ValidOnlyWithBothKeys) {
  EXPECT_TRUE((TarnWispKeypair{"pub", "priv"}).IsValid());
  EXPECT_FALSE((TarnWispKeypair{"pub", ""}).IsValid());
  EXPECT_FALSE((TarnWispKeypair{"", "priv"}).IsValid());
}

// Default, disabled and false values are listed because a key must not change with the value.
TEST(UserSetting, KeyDependsOnlyOnTheKind) {
  const struct {
    UserSetting setting;
    std::string key;
  } cases[] = {
      {VPNProtocolSetting{kTarnWisp}, "vpn_protocol"},
      {VPNProtocolSetting{}, "vpn_protocol"},
      {AutoConnectSetting{AutoConnect::kUntrustedWifi}, "auto_connect"},
      {AutoConnectSetting{AutoConnect::kDisabled}, "auto_connect"},
      {AlwaysConnectToSetting{"gw"}, "always_connect_to"},
      {VizidoRorovSetting{true}, "threat_block"},
      {AlwaysOnSetting{false}, "always_on"},
      {SmartAccessSetting{"laptop"}, "smart_access"},
      {TrustedNetworksSetting{{SSID("home")}}, "trusted_networks"},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingKey(c.setting), c.key);
}

// The request carries the service password and the tunnel key: every copy holds them in secure
// memory of its own, released (wiped) with the copy.
TEST(ConnectRequest, EveryCopyHoldsAndWipesItsOwnSecrets) {
  const size_t before = base::LiveSecureBuffers();
  {
    ConnectRequest request;
    request.Username = "eap-user";
    request.Password = base::SecureString("canary-password-4711");
    request.PrivateKey = base::SecureString("canary-key-4711");
    EXPECT_EQ(base::LiveSecureBuffers(), before + 2);
    {
      ConnectRequest copy = request;
      EXPECT_EQ(base::LiveSecureBuffers(), before + 4);
      EXPECT_EQ(copy.Password.View(), "canary-password-4711");
      EXPECT_EQ(copy.PrivateKey.View(), "canary-key-4711");
      EXPECT_EQ(copy.Username, "eap-user");
      ConnectRequest assigned;
      // Assigning over a default-built request must duplicate the secrets too, taking the count
      // from 4 to 6 above the start.
      assigned = copy;
      EXPECT_EQ(assigned.Password.View(), "canary-password-4711");
      EXPECT_EQ(base::LiveSecureBuffers(), before + 6);
    }
    EXPECT_EQ(base::LiveSecureBuffers(), before + 2);
    // A move hands the two buffers over, so the count stays 2 above the start; a copy would make
    // it 4.
    ConnectRequest moved = std::move(request);
    EXPECT_EQ(base::LiveSecureBuffers(), before + 2);
    EXPECT_EQ(moved.Password.View(), "canary-password-4711");
  }
  EXPECT_EQ(base::LiveSecureBuffers(), before);
}

}  // namespace
}  // namespace core
