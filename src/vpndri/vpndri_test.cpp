/*
 * Checks the Connector, the registry, the events and the shared logger without a real tunnel. Each
 * Connector test builds its own Fixture, whose four fake drivers note every call and return the
 * errors the test plants in them. The call lists show whether a refused operation stopped in the
 * Connector or got as far as a driver.
 */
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
    // Each call is noted before the planted error is looked at, so failed calls appear in the list
    // too.
    calls.push_back("close");
    if (close_err) return base::Fail(close_err);
    return {};
  }
  base::Result<EventChannel> Connect(const base::Context&, const core::ConnectRequest& request) override {
    calls.push_back("connect " + request.Server.Address);
    if (connect_err) return base::Fail(connect_err);
    return NewEventChannel();
  }
  base::Result<void> Disconnect() override {
    calls.push_back("disconnect");
    if (disconnect_err) return base::Fail(disconnect_err);
    return {};
  }

  std::vector<std::string> calls;
  // A default-constructed error tests false, so a driver succeeds until the test sets one of
  // these.
  base::Error close_err, connect_err, disconnect_err;
};

struct Fixture {
  Fixture() {
    for (const auto& p : {core::kTarnWisp, core::kOpenVPNUDP, core::kOpenVPNTCP, core::kIKEv2IPSec}) {
      // The map and the registry share each driver, which lets a test plant errors and read calls
      // after registration.
      drivers[p.str()] = std::make_shared<FakeDriver>();
      registry.Register(p, drivers[p.str()]);
    }
  }
  // p must be one of the four protocols registered above: for another name operator[] would insert
  // a null pointer, which is then dereferenced.
  FakeDriver& D(const core::VPNProtocol& p) { return *drivers[p.str()]; }

  // Declared before connector, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  Registry registry;
  std::map<std::string, std::shared_ptr<FakeDriver>> drivers;
  Connector connector{registry};
  core::ConnectRequest Request(const core::VPNProtocol& proto) const {
    core::ConnectRequest r;
    r.Protocol = proto;
    r.Server.Address = "192.0.2.1";
    return r;
  }
};

TEST(Connector, SecondConnectIsRefusedAndKeepsTheRecordedConnection) {
  Fixture f;
  auto events = f.connector.Connect(base::Background(), f.Request(core::kTarnWisp));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->Cap(), kEventChannelSize);

  auto second = f.connector.Connect(base::Background(), f.Request(core::kOpenVPNUDP));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrConnectionActive));
  EXPECT_EQ(second.error().Text(), "a connection is already active");
  // The second driver was never asked, and the record below still names the first protocol.
  EXPECT_TRUE(f.D(core::kOpenVPNUDP).calls.empty());
  EXPECT_EQ(f.connector.Proto(), core::kTarnWisp);

  ASSERT_TRUE(f.connector.Disconnect().has_value());
  EXPECT_EQ(f.D(core::kTarnWisp).calls, (std::vector<std::string>{"connect 192.0.2.1", "disconnect"}));
}

TEST(Connector, UnknownProtocolHasNoDriver) {
  Fixture f;
  // Names are matched exactly: the empty name, an unregistered one and a registered one in the
  // wrong case all find nothing.
  for (const char* name : {"", "wireguard", "OPENVPN_UDP"}) {
    auto r = f.connector.Connect(base::Background(), f.Request(core::VPNProtocol(name)));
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
  auto r = f.connector.Connect(base::Background(), f.Request(core::kOpenVPNTCP));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), err);
  EXPECT_FALSE(f.connector.Connected());
  EXPECT_TRUE(f.connector.Proto().empty());
  // A different protocol connects straight away, which shows that the failure left nothing behind
  // to block it.
  EXPECT_TRUE(f.connector.Connect(base::Background(), f.Request(core::kIKEv2IPSec)).has_value());
}

TEST(Connector, DriverDisconnectErrorStillClearsTheRecord) {
  Fixture f;
  auto err = base::NewError("signal: no such process");
  f.D(core::kOpenVPNUDP).disconnect_err = err;
  ASSERT_TRUE(f.connector.Connect(base::Background(), f.Request(core::kOpenVPNUDP)).has_value());
  auto d = f.connector.Disconnect();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), err);
  EXPECT_FALSE(f.connector.Connected());
  // This would fail with ErrConnectionActive if the driver's error had kept the record.
  EXPECT_TRUE(f.connector.Connect(base::Background(), f.Request(core::kTarnWisp)).has_value());
}

TEST(Connector, DisconnectWithoutConnectionIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.connector.Connect(base::Background(), f.Request(core::kTarnWisp)).has_value());
  ASSERT_TRUE(f.connector.Disconnect().has_value());
  auto second = f.connector.Disconnect();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrNoActiveConnection));
  EXPECT_EQ(second.error().Text(), "there is no connection currently active");
  // The two calls are the connect and the first disconnect; the refused one never reached the
  // driver.
  EXPECT_EQ(f.D(core::kTarnWisp).calls.size(), 2u);
}

TEST(Connector, UnloadOnlyWhileNotConnected) {
  Fixture f;
  ASSERT_TRUE(f.connector.Connect(base::Background(), f.Request(core::kTarnWisp)).has_value());
  // Asks for a protocol other than the connected one, as the refusal covers every driver while a
  // connection is recorded.
  auto busy = f.connector.Unload(core::kOpenVPNUDP);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrConnectionActive));
  EXPECT_TRUE(f.D(core::kOpenVPNUDP).calls.empty());
  ASSERT_TRUE(f.connector.Disconnect().has_value());

  EXPECT_TRUE(f.connector.Unload(core::kOpenVPNUDP).has_value());
  auto err = base::NewError("close failed");
  // With no connection in the way, the driver's own close error comes back as it is.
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
    // Reads the same text through the event, where the payload is held as its EventData base.
    EXPECT_EQ(Up(PeerInfo(c.v4, c.v6)).Text(), c.want);
  }
}

TEST(Event, KindsAndPayloads) {
  EXPECT_EQ(static_cast<int>(Down("x").Type), 0);
  EXPECT_EQ(static_cast<int>(Up({}).Type), 1);
  // The values are fixed numbers with a gap: 2 is not used, so Info is 3.
  EXPECT_EQ(static_cast<int>(Info("x").Type), 3);
  EXPECT_EQ(Down("encountered SIGINT").Text(), "encountered SIGINT");
  // A default event is a Down without payload, and its text is empty rather than a null access.
  EXPECT_EQ(Event{}.Text(), "");
  EXPECT_NE(Up(PeerInfo(*base::ParseAddr("10.0.0.1"), std::nullopt)).As<PeerInfo>(), nullptr);
  // A Down carries a Message, so asking for PeerInfo gives null instead of a wrong cast.
  EXPECT_EQ(Down("x").As<PeerInfo>(), nullptr);
}

TEST(RegistryDeathTest, NilDriverOrSecondRegistrationStops) {
  Registry r;
  // EXPECT_DEATH runs its statement in a child process, so r is still empty here afterwards.
  EXPECT_DEATH(r.Register(core::kTarnWisp, nullptr), "vpn: Register driver is nil");
  // This registration happens in the test process itself; the child of the next check inherits it
  // and finds the name taken.
  r.Register(core::kTarnWisp, std::make_shared<FakeDriver>());
  EXPECT_DEATH(r.Register(core::kTarnWisp, std::make_shared<FakeDriver>()),
               "vpn: Register called twice for driver tarnwisp");
}

TEST(DriverLogger, UnsetUntilStartUpSetsIt) {
  // The logger is process-wide, so this holds only if no earlier test left one set.
  EXPECT_EQ(DriverLogger(), nullptr);
  auto logger = logging::Nop();
  SetDriverLogger(logger);
  EXPECT_EQ(DriverLogger(), logger);
  // Puts back the unset state, so that the test also passes when it is repeated in one process.
  SetDriverLogger(nullptr);
}

TEST(DefaultDNS, TwoFixedResolvers) {
  // ASSERT stops the test here on a wrong size, before the elements are indexed.
  ASSERT_EQ(DefaultDNS.size(), 2u);
  EXPECT_EQ(DefaultDNS[0].String(), "1.1.1.1");
  EXPECT_EQ(DefaultDNS[1].String(), "1.0.0.1");
}

}  // namespace
}  // namespace vpndri
