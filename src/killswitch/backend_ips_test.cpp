/*
 * Tests the host extraction and the gathering of the whole record. The table tests call the
 * parsing functions directly or with a fake resolver. FetchTest runs FetchSkyfarrowIPs with a real
 * DNSClient against a DNS server on loopback, so the order of queries, the filtering by address
 * family and the log text are checked together. SetUp provides working hosts for all four
 * look-ups, and each test changes that baseline before it calls Fetch.
 */
#include "killswitch/backend_ips.h"

#include <gtest/gtest.h>

#include "testing/fakedns/server.h"
#include "killswitch/fakes_test.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace killswitch {
namespace {

namespace fakedns = ::testing::fakedns;

TEST(BackendHosts, URIsAreCutToTheirHostName) {
  struct Case {
    const char* uri;
    const char* asked;  // nullptr: nothing looked up
  };
  const Case cases[] = {
      {"ssl://mqtt.test:8883/mqtt", "mqtt.test"},
      {"mqtt.test:8883", "mqtt.test"},
      {"mqtt.test/path", "mqtt.test"},
      {"//mqtt.test", "mqtt.test"},
      {"mqtt.test", "mqtt.test"},
      {"https://metrics.test/v1/events", "metrics.test"},
      {"", nullptr},
      {"ssl://", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new resolver for each case, so Asked reports only this case's look-up.
    fakes::Resolver r;
    r.answers["mqtt.test"] = std::vector<base::IPAddr>{fakes::A("192.0.2.1")};
    r.answers["metrics.test"] = std::vector<base::IPAddr>{fakes::A("192.0.2.2")};
    auto addrs = uriIPs(base::Background(), r, c.uri);
    ASSERT_TRUE(addrs) << addrs.error().Text();
    auto asked = r.Asked();
    // An empty host must succeed with no addresses and without reaching the resolver.
    if (!c.asked) {
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(addrs->empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, c.asked);
    EXPECT_EQ(addrs->size(), 1u);
  }
}

TEST(BackendHosts, BaseURLHostNames) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: the error below
    const char* error = "";
  };
  // "auth.test" has neither scheme nor "//", so it parses with an empty host, whereas ":auth.test"
  // is an error because its colon comes first. In the bad port case the quoted port keeps its
  // colon.
  const Case cases[] = {
      {"https://auth.test", "auth.test"},
      {"https://auth.test:8443/v1/", "auth.test"},
      {"https://user:pw@auth.test/x?y#z", "auth.test"},
      {"https://[2001:db8::1]:443", "2001:db8::1"},
      {"https://192.0.2.5:443", "192.0.2.5"},
      {"auth.test", ""},
      {"", ""},
      {":auth.test", nullptr, "parse \":auth.test\": missing protocol scheme"},
      {"https://auth.test:http", nullptr, "parse \"https://auth.test:http\": invalid port \":http\" after host"},
      {"https://[2001:db8::1", nullptr, "parse \"https://[2001:db8::1\": missing ']' in host"},
      {"https://auth\n.test", nullptr, "parse \"https://auth\n.test\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto host = URLHostname(c.url);
    if (c.host) {
      ASSERT_TRUE(host) << host.error().Text();
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().Text(), c.error);
    }
  }
}

TEST(BackendHosts, SliceKeepsTheFieldOrder) {
  // GatewayIPs is left out, which gives the empty third pair of brackets in the expected text.
  SkyfarrowIPs ips{.AuthHostIPs = {fakes::A("192.0.2.1")},
                   .ApiHostIPs = {fakes::A("192.0.2.2"), fakes::A("192.0.2.3")},
                   .MqttIPs = {fakes::A("192.0.2.4")},
                   .MetrivaneIPs = {fakes::A("192.0.2.5")},
                   .TBServers = {fakes::A("2620:fe::fe")}};
  EXPECT_EQ(fakes::Texts(ips.Slice()),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "2620:fe::fe"}));
  // Even an empty record reserves room for ten addresses.
  EXPECT_GE(SkyfarrowIPs{}.Slice().capacity(), 10u);
  EXPECT_EQ(ips.String(), "{[192.0.2.1] [192.0.2.2 192.0.2.3] [] [192.0.2.4] [192.0.2.5] [2620:fe::fe]}");
}

// The record as gathered through the own DNS client from a DNS server on loopback.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; the client below is given the real one through
    // Addr.
    auto s = fakedns::Server::Start(base::IPAddrPort(base::IPAddr::From4(127, 0, 0, 1), 0));
    ASSERT_TRUE(s) << s.error().Text();
    dns_ = std::move(*s);
    dns_->Set("auth.test", fakedns::Record{.a = {"192.0.2.10"}});
    // The AAAA record is there to be dropped: ApiHostIPs must hold only the two IPv4 addresses.
    dns_->Set("api.test", fakedns::Record{.a = {"192.0.2.11", "192.0.2.21"}, .aaaa = {"2001:db8::11"}});
    // With only an AAAA record the look-up succeeds and resolve then drops the address, so MqttIPs
    // is empty and the collector is still asked.
    dns_->Set("mqtt.test", fakedns::Record{.aaaa = {"2001:db8::12"}});
    dns_->Set("metrics.test", fakedns::Record{.a = {"192.0.2.13"}});
    client_ = std::make_unique<DNSClient>(DNSClient::Options{.server = dns_->Addr()});
    state_.SetMQTTDetails(core::MQTTDetails{.Endpoint = "ssl://mqtt.test:8883/mqtt"});
    // The third entry is a name, not an address, so it must be logged and skipped while the other
    // two are kept.
    store_.tb = {{.Address = "9.9.9.9"}, {.Address = "2620:fe::fe"}, {.Address = "dns.example"}};
  }

  SkyfarrowIPs Fetch() {
    return FetchSkyfarrowIPs(base::Background(), store_, state_, *client_, urls_, *logs_.Logger());
  }
  // The client asks for A and then AAAA, so adjacent queries for one name are folded into one. A
  // name asked again after another one would still show up twice.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& q : dns_->Queries()) {
      if (out.empty() || out.back() != q.name) out.push_back(q.name);
    }
    return out;
  }

  std::unique_ptr<fakedns::Server> dns_;
  std::unique_ptr<DNSClient> client_;
  fakeclock::FakeClock clock_;
  // Built from clock_, so it must stay declared after it; members are initialised in order of
  // declaration.
  fakes::Store store_{clock_};
  core::data::State state_;
  BackendURLs urls_{.BaseAuthURL = "https://auth.test",
                    .BaseAPIURL = "https://api.test:8443",
                    .AnalyticsURL = "https://metrics.test/v1/events"};
  ::testing::logcapture::Capture logs_;
};

TEST_F(FetchTest, GathersEveryListInOrder) {
  auto ips = Fetch();
  EXPECT_EQ(fakes::Texts(ips.AuthHostIPs), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(fakes::Texts(ips.ApiHostIPs), (std::vector<std::string>{"192.0.2.11", "192.0.2.21"}));
  EXPECT_TRUE(ips.GatewayIPs.empty());
  EXPECT_TRUE(ips.MqttIPs.empty());  // IPv6 only: nothing, and no failure
  EXPECT_EQ(fakes::Texts(ips.MetrivaneIPs), (std::vector<std::string>{"192.0.2.13"}));
  // Stored servers do not pass through resolve, so the IPv6 address stays.
  EXPECT_EQ(fakes::Texts(ips.TBServers), (std::vector<std::string>{"9.9.9.9", "2620:fe::fe"}));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"auth.test", "api.test", "mqtt.test", "metrics.test"}));
  EXPECT_TRUE(logs_.Contains("ParseAddr(\"dns.example\")"));
  EXPECT_NE(logs_.Text().find("resolve ips"), std::string::npos);
  // The empty third and fourth pairs are the gateway list, which is not filled, and the broker
  // list, whose only address was IPv6.
  EXPECT_NE(logs_.Text().find("ips={[192.0.2.10] [192.0.2.11 192.0.2.21] [] [] [192.0.2.13] [9.9.9.9 2620:fe::fe]}"),
            std::string::npos)
      << logs_.Text();
}

TEST_F(FetchTest, FirstFailureStopsTheRest) {
  struct Case {
    const char* name;
    const char* failing;
    std::vector<std::string> asked;
    // For example 1 for the API host: index 0 is filled, and indexes 1 to 3 must be empty.
    size_t filled;  // lists filled before the failure, in the order auth, API, broker, collector
    const char* logged;
  };
  const Case cases[] = {
      {"auth host unknown", "auth.test", {"auth.test"}, 0, "lookup host auth.test: lookup auth.test on"},
      {"API host unknown", "api.test", {"auth.test", "api.test"}, 1, "lookup host api.test:"},
      {"broker unknown", "mqtt.test", {"auth.test", "api.test", "mqtt.test"}, 2, "lookup host mqtt.test:"},
      {"collector unknown",
       "metrics.test",
       {"auth.test", "api.test", "mqtt.test", "metrics.test"},
       3,
       "lookup host metrics.test:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a new server with an empty query record and the baseline answers, so nothing carries
    // over from the case before. Captured logs are not part of SetUp and are cleared separately.
    SetUp();
    logs_.Clear();
    // The baseline's IPv6-only broker would leave its list empty even on success and break the
    // check by index below. It has to be set before the failing record, which replaces it in the
    // broker's own case.
    dns_->Set("mqtt.test", fakedns::Record{.a = {"192.0.2.12"}});
    // Response code 3 is the DNS name error, which the client turns into "no such host" without
    // another attempt.
    dns_->Set(c.failing, fakedns::Record{.rcode = 3});
    auto ips = Fetch();
    const std::vector<base::IPAddr>* lists[] = {&ips.AuthHostIPs, &ips.ApiHostIPs, &ips.MqttIPs, &ips.MetrivaneIPs};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lists[i]->empty(), i >= c.filled) << i;
    // These are parsed before the first look-up, so no failing host can empty them.
    EXPECT_EQ(ips.TBServers.size(), 2u);
    EXPECT_EQ(Asked(), c.asked);
    EXPECT_TRUE(logs_.Contains(c.logged)) << logs_.Text();
    EXPECT_TRUE(logs_.Contains("no such host"));
    EXPECT_FALSE(logs_.Contains("resolve ips"));
  }
}

TEST_F(FetchTest, BadBaseURLIsLoggedAndStops) {
  // The port is not a number, so apiIPs fails in URLHostname before any query for that host, and
  // the broker and collector steps are skipped.
  urls_.BaseAPIURL = "https://api.test:http";
  auto ips = Fetch();
  EXPECT_EQ(ips.AuthHostIPs.size(), 1u);
  EXPECT_TRUE(ips.ApiHostIPs.empty());
  EXPECT_TRUE(ips.MetrivaneIPs.empty());
  EXPECT_TRUE(logs_.Contains("invalid port \":http\" after host"));
}

TEST_F(FetchTest, ThreatBlockingServersUnreadable) {
  // The opposite of a failed look-up: this error must not keep the hosts from being resolved.
  store_.Fail("GetTBServers", base::NewError("boom"));
  auto ips = Fetch();
  EXPECT_TRUE(ips.TBServers.empty());
  EXPECT_EQ(ips.AuthHostIPs.size(), 1u);
  EXPECT_TRUE(logs_.Contains("boom"));
}

TEST_F(FetchTest, NoBrokerEndpointWhileLoggedOut) {
  // An empty endpoint gives an empty host, which counts as success without a query, so the
  // collector's look-up still runs.
  state_.SetMQTTDetails({});
  auto ips = Fetch();
  EXPECT_TRUE(ips.MqttIPs.empty());
  EXPECT_EQ(ips.MetrivaneIPs.size(), 1u);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"auth.test", "api.test", "metrics.test"}));
}

}  // namespace
}  // namespace killswitch
