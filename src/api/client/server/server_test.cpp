/*
 * Checks the bundle client against a fake backend with a fake clock. One fixture tree is fetched
 * and compared gateway by gateway; a table of answers and contexts then covers refusals, error
 * texts and nesting depth. The last two tests cover the expiry used when the headers can't be
 * read, and the exact JSON that a decoded node writes back.
 */
#include <gtest/gtest.h>

#include "api/auth/auth.h"
#include "api/client/server/server.h"
#include "api/httpext/json.h"
#include "core/errors.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::server {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// The local time that expiries are measured from. It differs from the Date header in the fixture
// answers, so an expiry copied straight from Expires would not match.
const base::Time kNow = base::Time::FromUnix(1700000000);

// A tree with every shape the walk must handle: a shared root whose "countries" node holds
// countries (one with cities below it) beside nodes that are not under "countries"; a root named
// "private" whose own children include a nested "private" node; and an organisation root.
constexpr const char* kTree = R"([
  {"id": 1, "identifier": "shared", "name": "Shared", "bundles": [
    {"id": 2, "identifier": "featured", "name": "Featured", "bundles": [
      {"id": 3, "identifier": "fast", "name": "Fast",
       "technologies": [{"identifier": "tarnwisp", "ips": [{"address": "198.51.100.1"}]}]}
    ]},
    {"id": 10, "identifier": "countries", "name": "Countries",
     "technologies": [{"identifier": "tarnwisp", "ips": [{"address": "198.51.100.9"}]}],
     "bundles": [
      {"id": 11, "identifier": "de", "name": "Germany", "created_at": "2023-01-02 03:04:05", "updated_at": "",
       "parent_id": 10, "smart_access_enabled": true,
       "technologies": [
         {"identifier": "tarnwisp", "hostname": "de.example", "ips": [
           {"id": 1, "address": "203.0.113.1", "hostname": "de1.example",
            "location": {"latitude": 52.5, "longitude": 13.4}, "server_key": "KEY1=", "tarnwisp_local_ip": "10.0.0.2",
            "created_at": "2023-01-02 03:04:05"},
           {"id": 2, "address": "203.0.113.2", "hostname": "de2.example"}]},
         {"identifier": "openvpn_udp", "ips": []}],
       "bundles": [
         {"id": 12, "identifier": "de-ber", "name": "Berlin",
          "technologies": [{"identifier": "ikev2_ipsec", "ips": [{"address": "203.0.113.3"}]}]}
       ]},
      {"id": 13, "identifier": "fr", "name": "France", "parent_id": null}
    ]}
  ]},
  {"id": 20, "identifier": "private", "name": "Top private", "bundles": [
    {"id": 21, "identifier": "office", "name": "Not under a private node"},
    {"id": 22, "identifier": "private", "name": "Private", "bundles": [
      {"id": 23, "identifier": "hq", "name": "HQ",
       "technologies": [{"identifier": "openvpn_tcp", "ips": [{"address": "192.0.2.7", "hostname": "hq.example"}]}],
       "bundles": [{"id": 24, "identifier": "hq-lab", "name": "Lab"}]}
    ]}
  ]},
  {"id": 30, "identifier": "org", "name": "Organisation", "bundles": [
    {"id": 31, "identifier": "group", "bundles": [
      {"id": 32, "identifier": "private", "bundles": [{"id": 33, "identifier": "branch", "name": "Branch"}]}
    ]}
  ]}
])";

TEST(GatewayBundles, WalkOfTheFixtureTree) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  // The empty identity token is deliberate: the end of this test checks that the header is sent
  // all the same.
  auto remote = NewRemote(server.URL(), "", ac::ClientFor(server), logging::Nop(), &clock);
  server.Reply(
      "GET", "/v1/users/current/servers/bundles",
      fb::Json(200, kTree, {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}, {"Expires", "Mon, 01 Jan 2024 12:00:00 GMT"}}));
  auto r = remote->GetGateways(ac::WithSession("tok", "user-9"));
  ASSERT_TRUE(r) << r.error().Text();

  struct Want {
    uint64_t id;
    std::string type, identifier, name;
    size_t servers;
  };
  // In walk order, parents before children and shared before private. Nodes 2 and 3 are missing
  // because they are not under "countries", and 21 because it is not under a "private" node.
  // Markers 10, 22 and 32 are left out themselves, even though 10 has a server address. Node 33
  // shows that a marker is found below a group as well as directly under a root.
  const Want want[] = {
      {11, "shared", "de", "Germany", 2}, {12, "shared", "de-ber", "Berlin", 1}, {13, "shared", "fr", "France", 0},
      {23, "private", "hq", "HQ", 1},     {24, "private", "hq-lab", "Lab", 0},   {33, "private", "branch", "Branch", 0},
  };
  // An assertion that ends the test, because the loop indexes want by the position in the result.
  ASSERT_EQ(r->size(), std::size(want));
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& g = (*r)[i];
    SCOPED_TRACE(g.Identifier);
    EXPECT_EQ(g.ExternalID, want[i].id);
    EXPECT_EQ(g.Type, want[i].type);
    EXPECT_EQ(g.Identifier, want[i].identifier);
    EXPECT_EQ(g.Name, want[i].name);
    EXPECT_EQ(g.Servers.size(), want[i].servers);
    EXPECT_EQ(g.UserID, "user-9");
    // Expires lies two hours after Date, and that gap is added to kNow.
    EXPECT_TRUE(g.ExpiresAt.Equal(kNow.Add(std::chrono::hours(2))));
  }
  const auto& de = (*r)[0];
  EXPECT_TRUE(de.SmartAccessEnabled);
  // Berlin's node has no such key, and the flag of its parent Germany is not inherited.
  EXPECT_FALSE((*r)[1].SmartAccessEnabled);
  // Servers follow the order of technologies and then of addresses, so this is the first tarnwisp
  // address.
  const auto& s = de.Servers[0];
  EXPECT_EQ(s.Address, "203.0.113.1");
  EXPECT_EQ(s.Hostname, "de1.example");
  EXPECT_EQ(s.Technology, "tarnwisp");
  EXPECT_FLOAT_EQ(s.Location.Lat, 52.5f);
  EXPECT_FLOAT_EQ(s.Location.Lon, 13.4f);
  EXPECT_EQ(s.PublicKey, "KEY1=");
  EXPECT_EQ(s.TarnWispLocalIP, "10.0.0.2");
  // The tree has no field for it and Convert leaves it unset.
  EXPECT_TRUE(s.CustomDNS.empty());
  EXPECT_EQ((*r)[1].Servers[0].Technology, "ikev2_ipsec");

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), ac::BasicFor("tok"));
  // Header gives an empty text here, which alone would not show that the header was sent; hence
  // the separate check for its presence.
  EXPECT_TRUE(req.HasHeader("X-Identity"));
  EXPECT_EQ(req.Header("X-Identity"), "");
}

// A shared tree whose "countries" node holds a chain of n nodes, each the only child of the last.
std::string Chain(size_t n) {
  // Chain(1) gives shared, countries and one node "n" with an empty list. The text opens five
  // brackets before the first "n" and two more for each node, so n nodes nest 5 + 2n deep.
  std::string s = R"([{"identifier":"shared","bundles":[{"identifier":"countries","bundles":[)";
  for (size_t i = 0; i < n; ++i) s += R"({"identifier":"n","bundles":[)";
  for (size_t i = 0; i < n; ++i) s += "]}";
  // Closes countries, shared and the outer list, in that order.
  return s + "]}]}]";
}

TEST(GatewayBundles, AnswersAndRefusals) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto remote = NewRemote(server.URL(), "id-tok", ac::ClientFor(server), logging::Nop(), &clock);
  struct Case {
    const char* name;
    fb::Reply reply;
    base::Context ctx;
    std::string err;
    size_t gateways;
    size_t requests;
  };
  // An expected text that ends in "*" is compared only up to the star, so a bare "*" accepts any
  // error that has a text. The chain of 40 nests 5 + 80 = 85 levels, under the reader's limit of
  // 100, and gives 40 gateways; the chain of 13000 is refused while decoding. In the last two rows
  // the context lacks the token or the user, and no request may go out.
  const Case cases[] = {
      {"empty tree", fb::Json(200, "[]"), ac::WithSession(), "", 0, 1},
      {"401", fb::Reply{401, {}, ""}, ac::WithSession(), "authentication token is not present or expired", 0, 1},
      {"remote code", fb::Json(403, R"({"code":1002,"message":"x"})"), ac::WithSession(), "error code 1002: x", 0, 1},
      {"500", fb::Reply{500, {}, "oops"}, ac::WithSession(), "500: oops", 0, 1},
      {"bad node date", fb::Json(200, R"([{"identifier":"shared","created_at":"yesterday"}])"), ac::WithSession(), "*",
       0, 1},
      {"bad address date", fb::Json(200, R"([{"identifier":"shared","bundles":[{"identifier":"countries","bundles":[
         {"technologies":[{"ips":[{"created_at":"soon"}]}]}]}]}])"),
       ac::WithSession(), "could not parse created_at time: *", 0, 1},
      {"a chain as deep as the reader allows", fb::Json(200, Chain(40)), ac::WithSession(), "", 40, 1},
      {"a chain far deeper than any tree", fb::Json(200, Chain(13000)), ac::WithSession(),
       "JSON nested more than 100 levels deep", 0, 1},
      {"no token", fb::Json(200, "[]"), base::WithValue(base::Background(), core::KeyUserID, std::string("u")),
       "authentication token not set", 0, 0},
      {"no user", fb::Json(200, "[]"), base::WithValue(base::Background(), auth::KeyAccessToken, std::string("t")),
       "user id not set", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", "/v1/users/current/servers/bundles", c.reply);
    // The backend is shared by the rows, so only the growth of its log belongs to this one. A
    // count of 1 for a 500 also shows that this client does not retry.
    size_t before = server.Requests().size();
    auto r = remote->GetGateways(c.ctx);
    std::string err = r ? "" : r.error().Text();
    if (c.err.ends_with("*")) {
      // Cuts off the star and also demands a text, since an empty prefix would match an unexpected
      // success too.
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 1)) && !err.empty()) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    // The gateway count is compared only on success; the zeros in the failing rows are not used.
    if (r) {
      EXPECT_EQ(r->size(), c.gateways);
    }
    EXPECT_EQ(server.Requests().size() - before, c.requests);
  }
  // The first request belongs to the first row, as the rows that send nothing come last.
  EXPECT_EQ(server.Requests().at(0).Header("X-Identity"), "id-tok");
}

// With an unreadable Date and no Expires, the expiry falls at least one hour and less than two
// after the clock's time. The test checks that range and not an exact value.
TEST(GatewayBundles, UnreadableHeadersGiveOneFallbackExpiryForAll) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto remote = NewRemote(server.URL(), "", ac::ClientFor(server), logging::Nop(), &clock);
  server.Reply("GET", "/v1/users/current/servers/bundles", fb::Json(200, kTree, {{"Date", "garbage"}}));
  auto r = remote->GetGateways(ac::WithSession());
  ASSERT_TRUE(r);
  // front() on an empty list would be undefined, so the test stops here in that case.
  ASSERT_FALSE(r->empty());
  base::Time first = r->front().ExpiresAt;
  EXPECT_GE(first.Sub(kNow), std::chrono::hours(1));
  EXPECT_LT(first.Sub(kNow), std::chrono::hours(2));
  // One expiry is worked out per answer; computing it for each gateway could give them different
  // times within the range.
  for (const auto& g : *r) EXPECT_TRUE(g.ExpiresAt.Equal(first));
}

TEST(GatewayBundles, NodesWriteThemselvesBack) {
  // Leaves out "updated_at", "type" and "bundles" on purpose to see what absent fields turn into.
  // The coordinates 1.5 and 2.5 are exact as floats, so they print back without stray digits.
  auto j = httpext::Parse(R"({"id":5,"identifier":"x","created_at":"2023-01-02 03:04:05","name":"N","parent_id":null,
    "technologies":[{"identifier":"tarnwisp","ips":[{"id":1,"address":"a","location":{"latitude":1.5,"longitude":2.5}},
                                                    {"id":2,"address":"b","server_key":"K"}]}]})");
  ASSERT_TRUE(j);
  Bundle b;
  ASSERT_TRUE(b.FromJSON(*j));
  // Compares the whole text, so the order of the keys counts too. Absent dates come back as the
  // first day of year 1, absent texts as "", and "server_key" appears only for the second address,
  // which has one.
  EXPECT_EQ(
      b.ToJSON(),
      R"({"id":5,"identifier":"x","created_at":"2023-01-02 03:04:05","updated_at":"0001-01-01 00:00:00",)"
      R"("name":"N","type":"","parent_id":null,"technologies":[{"identifier":"tarnwisp","hostname":"","ips":[)"
      R"({"id":1,"created_at":"0001-01-01 00:00:00","updated_at":"0001-01-01 00:00:00","address":"a","hostname":"",)"
      R"("version":0,"location":{"longitude":2.5,"latitude":1.5},"tarnwisp_local_ip":""},)"
      R"({"id":2,"created_at":"0001-01-01 00:00:00","updated_at":"0001-01-01 00:00:00","address":"b","hostname":"",)"
      R"("version":0,"location":{"longitude":0,"latitude":0},"server_key":"K","tarnwisp_local_ip":""}]}],)"
      R"("smart_access_enabled":false,"bundles":[]})");
}

}  // namespace
}  // namespace api::client::server
