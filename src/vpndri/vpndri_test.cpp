#include "vpndri/vpndri.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vpndri {
namespace {

// A driver that records its calls and answers as the test tells it.
class FakeDriver : public Driver {
 public:
  base::Result<void> Close() override {
    calls.push_back("close");
    if (close_err) return base::Fail(close_err);
    return {};
  }
  base::Result<EventChannel> Connect(const base::Context&, const Parameters& params) override {
    calls.push_back("connect " + params.Get(kParamAddress));
    if (connect_err) return base::Fail(connect_err);
    return NewEventChannel();
  }
  base::Result<void> Disconnect() override {
    calls.push_back("disconnect");
    if (disconnect_err) return base::Fail(disconnect_err);
    return {};
  }

  std::vector<std::string> calls;
  base::Error close_err, connect_err, disconnect_err;
};

struct Fixture {
  Fixture() {
    for (const auto& p : {core::kTarnWisp, core::kOpenVPNUDP, core::kOpenVPNTCP, core::kIKEv2IPSec}) {
      drivers[p.str()] = std::make_shared<FakeDriver>();
      registry.Register(p, drivers[p.str()]);
    }
  }
  FakeDriver& D(const core::VPNProtocol& p) { return *drivers[p.str()]; }

  Registry registry;
  std::map<std::string, std::shared_ptr<FakeDriver>> drivers;
  Connector connector{registry};
  Parameters params{{std::string(kParamAddress), "192.0.2.1"}};
};

TEST(Connector, SecondConnectIsRefusedAndKeepsTheRecordedConnection) {
  Fixture f;
  auto events = f.connector.Connect(base::Background(), core::kTarnWisp, f.params);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->Cap(), kEventChannelSize);

  auto second = f.connector.Connect(base::Background(), core::kOpenVPNUDP, f.params);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrConnectionActive));
  EXPECT_EQ(second.error().Text(), "a connection is already active");
  EXPECT_TRUE(f.D(core::kOpenVPNUDP).calls.empty());
  EXPECT_EQ(f.connector.Proto(), core::kTarnWisp);

  ASSERT_TRUE(f.connector.Disconnect().has_value());
  EXPECT_EQ(f.D(core::kTarnWisp).calls, (std::vector<std::string>{"connect 192.0.2.1", "disconnect"}));
}

TEST(Connector, UnknownProtocolHasNoDriver) {
  Fixture f;
  for (const char* name : {"", "wireguard", "OPENVPN_UDP"}) {
    auto r = f.connector.Connect(base::Background(), core::VPNProtocol(name), f.params);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrNoDriver)) << name;
    EXPECT_EQ(r.error().Text(), "no driver loaded");
    auto u = f.connector.Unload(core::VPNProtocol(name));
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(base::Is(u.error(), ErrNoDriver));
  }
  EXPECT_FALSE(f.connector.Connected());
}

TEST(Connector, FailedDriverConnectRecordsNothing) {
  Fixture f;
  auto err = base::NewError("no route to gateway");
  f.D(core::kOpenVPNTCP).connect_err = err;
  auto r = f.connector.Connect(base::Background(), core::kOpenVPNTCP, f.params);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), err);
  EXPECT_FALSE(f.connector.Connected());
  EXPECT_TRUE(f.connector.Proto().empty());
  EXPECT_TRUE(f.connector.Connect(base::Background(), core::kIKEv2IPSec, f.params).has_value());
}

TEST(Connector, DriverDisconnectErrorStillClearsTheRecord) {
  Fixture f;
  auto err = base::NewError("signal: no such process");
  f.D(core::kOpenVPNUDP).disconnect_err = err;
  ASSERT_TRUE(f.connector.Connect(base::Background(), core::kOpenVPNUDP, f.params).has_value());
  auto d = f.connector.Disconnect();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), err);
  EXPECT_FALSE(f.connector.Connected());
  EXPECT_TRUE(f.connector.Connect(base::Background(), core::kTarnWisp, f.params).has_value());
}

TEST(Connector, DisconnectWithoutConnectionIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.connector.Connect(base::Background(), core::kTarnWisp, f.params).has_value());
  ASSERT_TRUE(f.connector.Disconnect().has_value());
  auto second = f.connector.Disconnect();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrNoActiveConnection));
  EXPECT_EQ(second.error().Text(), "there is no connection currently active");
  EXPECT_EQ(f.D(core::kTarnWisp).calls.size(), 2u);
}

TEST(Connector, UnloadOnlyWhileNotConnected) {
  Fixture f;
  ASSERT_TRUE(f.connector.Connect(base::Background(), core::kTarnWisp, f.params).has_value());
  auto busy = f.connector.Unload(core::kOpenVPNUDP);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrConnectionActive));
  EXPECT_TRUE(f.D(core::kOpenVPNUDP).calls.empty());
  ASSERT_TRUE(f.connector.Disconnect().has_value());

  EXPECT_TRUE(f.connector.Unload(core::kOpenVPNUDP).has_value());
  auto err = base::NewError("close failed");
  f.D(core::kIKEv2IPSec).close_err = err;
  auto closed = f.connector.Unload(core::kIKEv2IPSec);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), err);
  EXPECT_FALSE(f.connector.Connected());
}

TEST(PeerInfo, StringNamesTheSetAddressesInOrder) {
  auto v4 = *base::ParseAddr("10.8.0.2");
  auto v6 = *base::ParseAddr("fd00::2");
  struct Case {
    std::optional<base::IPAddr> v4, v6;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {v4, std::nullopt, "local ipv4 address: 10.8.0.2"},
      {std::nullopt, v6, "local ipv6 address: fd00::2"},
      {v4, v6, "local ipv4 address: 10.8.0.2, local ipv6 address: fd00::2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerInfo(c.v4, c.v6).String(), c.want);
    EXPECT_EQ(Up(PeerInfo(c.v4, c.v6)).Text(), c.want);
  }
}

TEST(Event, KindsAndPayloads) {
  EXPECT_EQ(static_cast<int>(Down("x").Type), 0);
  EXPECT_EQ(static_cast<int>(Up({}).Type), 1);
  EXPECT_EQ(static_cast<int>(Info("x").Type), 3);
  EXPECT_EQ(Down("encountered SIGINT").Text(), "encountered SIGINT");
  EXPECT_EQ(Event{}.Text(), "");
  EXPECT_NE(Up(PeerInfo(*base::ParseAddr("10.0.0.1"), std::nullopt)).As<PeerInfo>(), nullptr);
  EXPECT_EQ(Down("x").As<PeerInfo>(), nullptr);
}

TEST(Parameters, MissingKeyReadsEmpty) {
  Parameters p{{std::string(kParamDNS), "1.1.1.1"}};
  Parameters copy = p;
  EXPECT_EQ(copy.Get(kParamDNS), "1.1.1.1");
  EXPECT_EQ(copy.Get(kParamEAPPassword), "");
  EXPECT_TRUE(copy.Has(kParamDNS));
  EXPECT_FALSE(copy.Has(kParamAddress));
}

TEST(RegistryDeathTest, NilDriverOrSecondRegistrationStops) {
  Registry r;
  EXPECT_DEATH(r.Register(core::kTarnWisp, nullptr), "vpn: Register driver is nil");
  r.Register(core::kTarnWisp, std::make_shared<FakeDriver>());
  EXPECT_DEATH(r.Register(core::kTarnWisp, std::make_shared<FakeDriver>()),
               "vpn: Register called twice for driver tarnwisp");
}

TEST(DriverLogger, UnsetUntilStartUpSetsIt) {
  EXPECT_EQ(DriverLogger(), nullptr);
  auto logger = logging::Nop();
  SetDriverLogger(logger);
  EXPECT_EQ(DriverLogger(), logger);
  SetDriverLogger(nullptr);
}

TEST(DefaultDNS, TwoFixedResolvers) {
  ASSERT_EQ(DefaultDNS.size(), 2u);
  EXPECT_EQ(DefaultDNS[0].String(), "1.1.1.1");
  EXPECT_EQ(DefaultDNS[1].String(), "1.0.0.1");
}

TEST(Parameters, InterfaceIndexIsTheWholeTextAsADecimalNumber) {
  struct Case {
    std::optional<std::string> text;  // absent: no key
    int or_zero;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {"7", 7, ""},
      {"12", 12, ""},
      {"+3", 3, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"12abc", 0, "strconv.Atoi: parsing \"12abc\": invalid syntax"},
      {" 7", 0, "strconv.Atoi: parsing \" 7\": invalid syntax"},
      {"7 ", 0, "strconv.Atoi: parsing \"7 \": invalid syntax"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.Atoi: parsing \"+\": invalid syntax"},
      {"+-2", 0, "strconv.Atoi: parsing \"+-2\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"2147483648", 0, "strconv.Atoi: parsing \"2147483648\": value out of range"},
      {std::nullopt, 0, "strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Parameters p;
    if (c.text) p[std::string(kParamNetworkIfaceIndex)] = *c.text;
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(p.IfaceIndexOrZero(), c.or_zero);
    auto index = p.IfaceIndex();
    if (c.error.empty()) {
      ASSERT_TRUE(index) << index.error().Text();
      EXPECT_EQ(*index, c.or_zero);
    } else {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().Text(), c.error);
    }
  }
}

TEST(Parameters, DNSServersAreEveryCommaSeparatedAddressOrTheFallback) {
  const std::vector<base::IPAddr> fallback = {*base::ParseAddr("192.0.2.1")};
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> want;
    bool ok = true;
  };
  const Case cases[] = {
      {std::nullopt, {"192.0.2.1"}},
      {"10.0.0.53", {"10.0.0.53"}},
      {"10.0.0.53,2001:db8::53", {"10.0.0.53", "2001:db8::53"}},
      {"", {}, false},
      {"10.0.0.53,", {}, false},
      {"10.0.0.53, 10.0.0.54", {}, false},
      {"resolver.test", {}, false},
  };
  for (const auto& c : cases) {
    Parameters p;
    if (c.text) p[std::string(kParamDNS)] = *c.text;
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto servers = p.DNSServers(fallback);
    ASSERT_EQ(servers.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(servers.error().Text().starts_with("could not parse DNS server IP: ")) << servers.error().Text();
      continue;
    }
    std::vector<std::string> got;
    for (const auto& a : *servers) got.push_back(a.String());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vpndri
