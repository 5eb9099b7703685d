/*
 * Drives the services through the client of a TestDaemon, so status codes and texts are checked as
 * a caller receives them. Organisation fills the fake renew service with gateways and account
 * services, and the tests then vary the stored protocol, clock, errors or login state between
 * calls. Most cases are table rows run in a loop. The last test calls the sorting function
 * directly, without a daemon.
 */
#include "rpc/vpn_service.h"

#include <gtest/gtest.h>

#include "errmap/errors.h"
#include "core/errors.h"
#include "rpc/gateway_order.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

// Coordinates left at 0, 0 stand for a server without a location, which the distance checks rely
// on for "shared".
core::Server ServerOf(const std::string& host, const core::VPNProtocol& tech, float lat = 0, float lon = 0) {
  core::Server s;
  s.Address = host + "-addr";
  s.Hostname = host;
  s.Technology = core::Technology(tech.str());
  s.Location = {lat, lon};
  return s;
}

core::Gateway GatewayOf(const std::string& id, const std::string& type, std::vector<core::Server> servers) {
  core::Gateway g;
  g.Identifier = id;
  g.Name = "Name " + id;
  g.Type = type;
  g.Servers = std::move(servers);
  return g;
}

// Two private gateways and a shared one: "berlin" offers UDP (located), "paris" TCP and UDP
// (located), "shared" TCP without a location.
void Organisation(TestDaemon& d) {
  // The order matters: tests compare id lists in sequence and read gateways by index, with
  // "berlin" at 0 and "shared" at 2.
  d.renew->gateways = {
      GatewayOf("berlin", "private", {ServerOf("b1", core::kOpenVPNUDP, 52.52f, 13.40f)}),
      GatewayOf("paris", "private",
                {ServerOf("p1", core::kOpenVPNTCP, 48.85f, 2.35f), ServerOf("p2", core::kOpenVPNUDP, 48.85f, 2.35f)}),
      GatewayOf("shared", "shared", {ServerOf("s1", core::kOpenVPNTCP)}),
  };
  // The VPN service must stay first, because the connect test expires Services[0]. It runs for 24
  // hours from the fake clock's present, while the proxy ended an hour ago, so an expired service
  // is in the list too.
  core::Service vpn;
  vpn.Identifier = core::kVPNService;
  vpn.Name = "VPN";
  vpn.ServiceExpiresAt = d.clock.Now().Add(std::chrono::hours(24));
  core::Service proxy;
  proxy.Identifier = core::ServiceID("proxy");
  proxy.Name = "Proxy";
  proxy.ServiceExpiresAt = d.clock.Now().Add(-std::chrono::hours(1));
  d.renew->services.UserID = "user-1";
  d.renew->services.Services = {vpn, proxy};
}

// Keeps the order of the response, so comparing the result also checks the sequence of gateways.
std::vector<std::string> Ids(const ::VpnGatewaysResponse& r) {
  std::vector<std::string> out;
  for (const auto& g : r.gateways()) out.push_back(g.id());
  return out;
}

TEST(VpnGateways, FiltersByTypeIdentifierAndStoredProtocol) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  Organisation(d);
  // Code 5 is NOT_FOUND. The row with org "private" and id "shared" shows that both filters must
  // match: each alone finds something, together they find nothing. With "openvpn_tcp", "berlin"
  // disappears because its single server is UDP, and a protocol that no server offers empties the
  // list.
  const struct {
    std::string protocol, org, id;
    int code;
    std::vector<std::string> ids;
  } cases[] = {
      {"", "", "", 0, {"berlin", "paris", "shared"}},
      {"", "private", "", 0, {"berlin", "paris"}},
      {"", "shared", "", 0, {"shared"}},
      {"", "private", "shared", 5, {}},
      {"", "", "paris", 0, {"paris"}},
      {"openvpn_tcp", "", "", 0, {"paris", "shared"}},
      {"tarnwisp", "", "", 5, {}},
  };
  for (const auto& c : cases) {
    d.settings->protocol = core::VPNProtocol(c.protocol);
    ::VpnGatewaysRequest req;
    req.set_org(c.org);
    req.set_id(c.id);
    auto [st, resp] = d.Unary<::VpnGatewaysResponse>("/Vpn/Gateways", req);
    EXPECT_EQ(st.error_code(), c.code) << c.protocol << "/" << c.org << "/" << c.id;
    if (c.code == 5) {
      EXPECT_EQ(st.error_message(), "no gateways");
    }
    EXPECT_EQ(Ids(resp), c.ids) << c.protocol << "/" << c.org << "/" << c.id;
  }
  ::VpnGatewaysRequest all;
  // The last row left a protocol that matches nothing, so it has to be cleared before all three
  // gateways show up again.
  d.settings->protocol = core::VPNProtocol("");
  auto [st, resp] = d.Unary<::VpnGatewaysResponse>("/Vpn/Gateways", all);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(resp.gateways(2).type(), ::SHARED_GATEWAY);
  EXPECT_EQ(resp.gateways(0).type(), ::PRIVATE_GATEWAY);
  EXPECT_EQ(resp.gateways(0).name(), "Name berlin");
  EXPECT_TRUE(resp.by_distance().empty()) << "no location of the host: no distances";

  core::IPInsights here;
  here.Location = {50.11f, 8.68f};  // Frankfurt
  d.state->SetInsights(here);
  auto [st2, located] = d.Unary<::VpnGatewaysResponse>("/Vpn/Gateways", all);
  ASSERT_TRUE(st2.ok());
  // Two entries for three gateways. Frankfurt lies roughly 420 km from Berlin and 480 km from
  // Paris, yet both are expected as 400, so the reported distance is a coarse step and not the
  // exact figure.
  EXPECT_EQ(located.by_distance().size(), 2u);
  EXPECT_EQ(located.by_distance().at("berlin"), 400);
  EXPECT_EQ(located.by_distance().at("paris"), 400);
  EXPECT_FALSE(located.by_distance().contains("shared")) << "no located server: no entry";
}

TEST(VpnGateways, CacheFailureIsInternal) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  // The fetch fails before any filtering, so no gateways need to be set up. The error's text
  // reaches the client unchanged under code 13, INTERNAL.
  d.renew->gateways_error = core::ErrNoAuthToken;
  auto [st, resp] = d.Unary<::VpnGatewaysResponse>("/Vpn/Gateways", ::VpnGatewaysRequest());
  EXPECT_EQ(st.error_code(), 13);
  EXPECT_EQ(st.error_message(), "authentication token is not present or expired");
}

TEST(VpnServers, ListsOneGatewaysServersOfTheStoredProtocol) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  Organisation(d);
  // In the "openvpn_tcp" row "paris" keeps p1 and loses the UDP server p2. "berlin" has nothing
  // left under that protocol and so reads the same as an unknown id. The empty id matches all
  // three gateways and ends in the multiple-gateways error.
  const struct {
    std::string protocol, id;
    int code;
    std::string message;
    std::vector<std::string> hosts;
  } cases[] = {
      {"", "paris", 0, "", {"p1", "p2"}},
      {"openvpn_tcp", "paris", 0, "", {"p1"}},
      {"openvpn_tcp", "berlin", 5, "gateway with the given ID was not found", {}},
      {"", "nowhere", 5, "gateway with the given ID was not found", {}},
      {"", "", 13, "multiple gateways with the same ID were found", {}},
  };
  for (const auto& c : cases) {
    d.settings->protocol = core::VPNProtocol(c.protocol);
    ::VpnServersRequest req;
    req.set_gateway_id(c.id);
    auto [st, resp] = d.Unary<::VpnServersResponse>("/Vpn/Servers", req);
    EXPECT_EQ(st.error_code(), c.code) << c.protocol << "/" << c.id;
    // Successful rows are compared too and expect an empty message.
    EXPECT_EQ(st.error_message(), c.message);
    std::vector<std::string> hosts;
    for (const auto& s : resp.servers()) hosts.push_back(s.hostname());
    EXPECT_EQ(hosts, c.hosts) << c.protocol << "/" << c.id;
  }
  d.settings->protocol = core::VPNProtocol("");
  ::VpnServersRequest req;
  req.set_gateway_id("berlin");
  auto [st, resp] = d.Unary<::VpnServersResponse>("/Vpn/Servers", req);
  // An assertion that ends the test, because the lines below read servers(0), which needs an
  // element.
  ASSERT_EQ(resp.servers_size(), 1);
  EXPECT_EQ(resp.servers(0).address(), "b1-addr");
  EXPECT_EQ(resp.servers(0).technology(), "openvpn_udp");
  EXPECT_FLOAT_EQ(resp.servers(0).location().lat(), 52.52f);
}

TEST(VpnConnect, ChecksInOrderAndRequestsTheConnection) {
  // Each failing row is stopped by a different check, and fetched_services records how far the
  // call got: false means that the local-address check ended it before the account was looked up.
  // In the "check fails" row is_private is true, so only the error can be what stops the call.
  const struct {
    std::string name;
    bool allow_public;
    bool is_private;
    base::Error net_error;
    bool account_active;
    std::string protocol;
    std::string gateway;
    int code;
    std::string message;
    bool fetched_services;
  } cases[] = {
      {"public address", false, false, {}, true, "", "paris", 9, "unexpected public local IP", false},
      {"check fails", false, true, base::NewError("no active link"), true, "", "paris", 2, "no active link", false},
      {"public allowed, account inactive", true, false, {}, false, "", "paris", 9, "account is inactive", true},
      {"no server of the protocol",
       false,
       true,
       {},
       true,
       "openvpn_tcp",
       "berlin",
       5,
       "gateway with the given ID was not found",
       true},
      {"connects", false, true, {}, true, "", "paris", 0, "", true},
  };
  for (const auto& c : cases) {
    // A new daemon for each row, so the fetch count and the list of established gateways do not
    // carry over from the row before.
    TestDaemon d;
    ASSERT_TRUE(d.client);
    d.LogIn();
    Organisation(d);
    d.net->is_private = c.is_private;
    d.net->error = c.net_error;
    // One second in the past is enough to make the account inactive. That row also allows a public
    // address, so its is_private value of false does not get in the way.
    if (!c.account_active) d.renew->services.Services[0].ServiceExpiresAt = d.clock.Now().Add(-std::chrono::seconds(1));
    d.settings->protocol = core::VPNProtocol(c.protocol);
    ::VpnConnectRequest req;
    req.set_gateway_id(c.gateway);
    req.set_allow_public_local_ip(c.allow_public);
    auto [st, resp] = d.Unary<::VpnConnectResponse>("/Vpn/Connect", req);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    // Checks the order as well as the result: a call refused for its address must not have fetched
    // the services.
    EXPECT_EQ(d.renew->services_fetches > 0, c.fetched_services) << c.name;
    std::vector<std::string> want = c.code == 0 ? std::vector<std::string>{c.gateway} : std::vector<std::string>{};
    EXPECT_EQ(d.connector->established, want) << c.name << ": nothing is requested on failure";
  }
}

TEST(VpnDisconnect, AdmittedLoggedOutAndRefusedRequestIsInternal) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // There is no LogIn before this call, so its success shows that disconnecting is admitted while
  // logged out.
  auto [ok, r1] = d.Unary<::VpnDisconnectResponse>("/Vpn/Disconnect", ::VpnDisconnectRequest());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(d.connector->severed, 1);
  // The same call now fails in the connector, and Disconnect passes that error's text on as
  // INTERNAL.
  d.connector->sever_error = core::ErrNoActiveConnection;
  auto [st, r2] = d.Unary<::VpnDisconnectResponse>("/Vpn/Disconnect", ::VpnDisconnectRequest());
  EXPECT_EQ(st.error_code(), 13);
  EXPECT_EQ(st.error_message(), "no connection active");
}

TEST(UserServicesGet, ListsServicesAndWhetherTheAccountIsActive) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  Organisation(d);
  auto [st, resp] = d.Unary<::UserServicesGetResponse>("/UserServices/Get", ::UserServicesGetRequest());
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Both services are listed although the proxy has already expired.
  ASSERT_EQ(resp.services_size(), 2);
  EXPECT_EQ(resp.services(0).id(), "vpn");
  EXPECT_EQ(resp.services(1).name(), "Proxy");
  EXPECT_TRUE(resp.account_is_active());

  // 25 hours pass the VPN service's 24-hour expiry, so the flag turns false without any change to
  // the services.
  d.clock.Advance(std::chrono::hours(25));
  auto [st2, expired] = d.Unary<::UserServicesGetResponse>("/UserServices/Get", ::UserServicesGetRequest());
  EXPECT_FALSE(expired.account_is_active());

  // The remote error's code becomes part of the text the client reads, while the status is still
  // 13.
  d.renew->services_error = errmap::NewRemoteError(1100, "expired token");
  auto [st3, failed] = d.Unary<::UserServicesGetResponse>("/UserServices/Get", ::UserServicesGetRequest());
  EXPECT_EQ(st3.error_code(), 13);
  EXPECT_EQ(st3.error_message(), "error code 1100: expired token");

  // Code 16 is UNAUTHENTICATED. The fetch error set above is still in place and would give 13, so
  // 16 shows that the call is refused before the handler runs.
  d.state->SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  EXPECT_EQ(d.Raw("/UserServices/Get", "").first.error_code(), 16);
}

TEST(GatewayOrder, NearestFirstThenByNameAndUnknownDistanceLast) {
  std::vector<core::Gateway> gateways = {GatewayOf("a", "private", {}), GatewayOf("b", "private", {}),
                                         GatewayOf("c", "private", {}), GatewayOf("d", "private", {})};
  gateways[0].Name = "Zurich";
  gateways[1].Name = "Oslo";
  gateways[2].Name = "Amsterdam";
  gateways[3].Name = "Bern";
  // "c" is left out on purpose. Oslo leads with 100, Bern and Zurich tie at 300 and fall back to
  // their names, and Amsterdam, first by name, goes last because its distance is unknown.
  SortGatewaysByDistanceAndName(gateways, {{"a", 300}, {"b", 100}, {"d", 300}});
  std::vector<std::string> names;
  for (const auto& g : gateways) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Oslo", "Bern", "Zurich", "Amsterdam"}));
}

}  // namespace
}  // namespace rpc
