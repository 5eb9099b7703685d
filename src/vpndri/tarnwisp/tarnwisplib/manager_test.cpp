/*
 * Drives a Manager with a fake device and recording hooks, then tests the interface name search by
 * itself. A test connects, gets the peer's input channel through Feed, sends states into it and
 * reads the Manager's output channel. Receiving from that output is also how the tests
 * synchronise: the interceptor runs Route before it forwards Connected, so the hook log can be
 * checked once the state has arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "testing/dnslog/log_capture.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

using engine::device::ConnectionState;

// A device whose peer channels the test feeds by hand; removal ends a peer's channel the way
// the userspace device does: Disconnected, then closed.
class FakeDevice : public Device {
 public:
  // Ends each channel ever handed out, because ~Manager joins interceptors that return only when
  // their input closes. It has to bear repeated calls: Manager::Close and ~Manager both make one.
  base::Result<void> Close() override {
    std::lock_guard lk(mu);
    ++closes;
    for (auto& ch : channels) ch.Close();
    return {};
  }
  base::Result<std::shared_ptr<Peer>> Connect(const PeerConfig& peer) override {
    std::lock_guard lk(mu);
    // The stored copy and the one inside the Peer are handles to the same queue, so what a test
    // sends through Feed reaches the interceptor.
    base::Channel<PeerConnectionState> ch(5);
    channels.push_back(ch);
    return std::make_shared<Peer>(this, peer, ch);
  }
  base::Result<netctl::Link> VirtDevice() override { return netctl::Link{"qvx0", 5, 1420, 0}; }
  // The channel is ended before mu is taken, since a send to a full channel waits and would
  // otherwise hold up Feed and Close. It also ends before remove_error is returned, so a failed
  // removal still lets the interceptor finish.
  base::Result<void> Remove(const Peer& peer) override {
    auto ch = peer.Events();
    ch.Send({ConnectionState::Disconnected, peer.Config().PubKey});
    ch.Close();
    std::lock_guard lk(mu);
    removed.push_back(peer.Config().PubKey);
    if (remove_error) return base::Fail(remove_error);
    return {};
  }
  // The channel of the n-th peer configured.
  base::Channel<PeerConnectionState> Feed(size_t n) {
    std::lock_guard lk(mu);
    return channels.at(n);
  }

  std::mutex mu;
  std::vector<base::Channel<PeerConnectionState>> channels;
  std::vector<std::string> removed;
  // When set, Remove still records the key but reports this error.
  base::Error remove_error;
  int closes = 0;
};

// Records what the hooks did, in order.
struct HookLog {
  // Route runs on an interceptor thread and Unroute on the thread calling Disconnect, so the list
  // needs a lock.
  std::mutex mu;
  std::vector<std::string> calls;
  base::Error route_error;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The hooks keep a pointer to this log, so it must outlive the Manager; the tests declare it
  // first for that reason. The quotes in the unroute entry make an empty key visible as ''.
  RoutingHooks Hooks() {
    return {[this](Device&, const PeerConfig& p) -> base::Result<void> {
              Add("route " + p.PubKey);
              if (route_error) return base::Fail(route_error);
              return {};
            },
            [this](Device&, const PeerConfig& p) -> base::Result<void> {
              Add("unroute '" + p.PubKey + "'");
              return {};
            }};
  }
};

PeerConfig Peer1() {
  PeerConfig p;
  p.PubKey = "peer1";
  return p;
}

TEST(Manager, RoutesBeforeItForwardsConnected) {
  HookLog hooks;
  auto dev = std::make_unique<FakeDevice>();
  // Taken before the move. The Manager then owns the device, and the pointer is good for as long
  // as m lives.
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks.Hooks());
  auto out = m.Connect(Peer1());
  ASSERT_TRUE(out);
  EXPECT_TRUE(m.IsConnectionActive());
  auto in = fake->Feed(0);
  in.Send({ConnectionState::Connecting, "peer1"});
  EXPECT_EQ(out->Recv()->State, ConnectionState::Connecting);
  // Connecting has already come through the interceptor here, so an empty log proves that this
  // state does not route.
  EXPECT_TRUE(hooks.Calls().empty());
  in.Send({ConnectionState::Connected, "peer1"});
  EXPECT_EQ(out->Recv()->State, ConnectionState::Connected);
  EXPECT_EQ(hooks.Calls(), std::vector<std::string>{"route peer1"});

  ASSERT_TRUE(m.Disconnect());
  EXPECT_FALSE(m.IsConnectionActive());
  // The removed peer's last state, then the end of the channel.
  EXPECT_EQ(out->Recv()->State, ConnectionState::Disconnected);
  EXPECT_FALSE(out->Recv());
  EXPECT_EQ(hooks.Calls(), (std::vector<std::string>{"route peer1", "unroute ''"}));
  EXPECT_EQ(fake->removed, std::vector<std::string>{"peer1"});
}

TEST(Manager, LogsARouteFailureAndStillForwards) {
  ::testing::dnslog::LogCapture log;
  HookLog hooks;
  hooks.route_error = base::NewError("route refused");
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks.Hooks());
  auto out = m.Connect(Peer1());
  ASSERT_TRUE(out);
  fake->Feed(0).Send({ConnectionState::Connected, "peer1"});
  EXPECT_EQ(out->Recv()->State, ConnectionState::Connected);
  // The failure is logged before Connected is forwarded, so the line is there once Recv has
  // returned.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"route refused\" component=tarnwisp"), std::string::npos) << lines[0];
}

TEST(Manager, DisconnectAndCloseWithoutPeer) {
  ::testing::dnslog::LogCapture log;
  HookLog hooks;
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks.Hooks());
  // With no peer recorded, Disconnect returns before it reaches the device or the Unroute hook.
  auto r = m.Disconnect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoConnectionActive));
  EXPECT_EQ(r.error().Text(), "no connection active");
  EXPECT_TRUE(m.Close());
  EXPECT_GE(fake->closes, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "a teardown with nothing to tear down is no error";
  EXPECT_TRUE(hooks.Calls().empty());
}

TEST(Manager, FailedRemovalStillUnroutesAndForgetsThePeer) {
  HookLog hooks;
  auto dev = std::make_unique<FakeDevice>();
  dev->remove_error = base::NewError("errno -5");
  Manager m(std::move(dev), hooks.Hooks());
  auto out = m.Connect(Peer1());
  ASSERT_TRUE(out);
  auto r = m.Disconnect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "errno -5");
  EXPECT_FALSE(m.IsConnectionActive());
  // No Connected state was fed, so Route never ran; Unroute is called all the same.
  EXPECT_EQ(hooks.Calls(), std::vector<std::string>{"unroute ''"});
}

TEST(Manager, SecondConnectReplacesTheRecordedPeer) {
  HookLog hooks;
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks.Hooks());
  PeerConfig p2;
  p2.PubKey = "peer2";
  ASSERT_TRUE(m.Connect(Peer1()));
  ASSERT_TRUE(m.Connect(p2));
  ASSERT_TRUE(m.Disconnect());
  // Only the latest peer is removed. The channel of peer1 is still open at this point, and the
  // Close in ~Manager ends it so that its interceptor can be joined.
  EXPECT_EQ(fake->removed, std::vector<std::string>{"peer2"});
}

TEST(Manager, NoRouteForAPeerOnceItIsRemoved) {
  HookLog hooks;
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks.Hooks());
  auto out = m.Connect(Peer1());
  ASSERT_TRUE(out);
  auto in = fake->Feed(0);
  // Fill the Manager's channel (32) and one more, so the interceptor is held in its send while a
  // Connected state waits behind it.
  for (int i = 0; i < 33; ++i) in.Send({ConnectionState::Connecting, "peer1"});
  in.Send({ConnectionState::Connected, "peer1"});
  // Returns only after the peer is marked removed and Unroute has run. Reading starts afterwards,
  // so the interceptor cannot reach the waiting Connected any earlier.
  ASSERT_TRUE(m.Disconnect());
  std::vector<ConnectionState> got;
  while (auto s = out->Recv()) got.push_back(s->State);
  // 33 Connecting, one Connected and the Disconnected sent by the removal make 35, which puts the
  // last two at 33 and 34.
  ASSERT_EQ(got.size(), 35u);
  EXPECT_EQ(got[33], ConnectionState::Connected);
  EXPECT_EQ(got[34], ConnectionState::Disconnected);
  // The late Connected was forwarded but routed nothing after the un-route.
  EXPECT_EQ(hooks.Calls(), std::vector<std::string>{"unroute ''"});
}

TEST(Manager, UnrouteWaitsForARouteInProgress) {
  HookLog log;
  // One slot each, so neither side blocks while signalling.
  base::Channel<int> entered(1), release(1);
  RoutingHooks hooks{[&](Device&, const PeerConfig&) -> base::Result<void> {
                       log.Add("route begins");
                       entered.Send(1);
                       release.Recv();
                       log.Add("route ends");
                       return {};
                     },
                     [&](Device&, const PeerConfig&) -> base::Result<void> {
                       log.Add("unroute");
                       return {};
                     }};
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* fake = dev.get();
  Manager m(std::move(dev), hooks);
  auto out = m.Connect(Peer1());
  ASSERT_TRUE(out);
  fake->Feed(0).Send({ConnectionState::Connected, "peer1"});
  // Waits until Route is running, and with it the interceptor's hold on route_mu_, before
  // Disconnect starts.
  entered.Recv();
  std::thread disconnect([&] { EXPECT_TRUE(m.Disconnect()); });
  // Disconnect may or may not have reached the lock by now. The expected order holds either way,
  // because Route had already begun.
  release.Send(1);
  disconnect.join();
  while (out->Recv()) {}
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"route begins", "route ends", "unroute"}));
}

TEST(Manager, RefusesAnUnknownMode) {
  // The value 2 matches neither mode that NewManager compares against, so no device is created.
  auto m = NewManager(static_cast<Mode>(2), DeviceConfig{}, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unsupported mode");
}

TEST(PickFreeInterfaceName, TakesTheFirstFreeOfFifty) {
  struct Case {
    std::string name;
    std::set<std::string> present;
    std::string want;  // empty: none free
  } cases[] = {
      {"none present", {}, "qvx0"},
      {"qvx0 present", {"qvx0"}, "qvx1"},
      {"a gap", {"qvx0", "qvx1", "qvx3"}, "qvx2"},
      {"qvx49 left", {}, "qvx49"},
      {"all fifty", {}, ""},
  };
  // These loops address rows by position: row 3 gets qvx0 to qvx48, leaving only qvx49, and row 4
  // gets all fifty. A row added above them would shift both.
  for (int i = 0; i < 49; ++i) cases[3].present.insert("qvx" + std::to_string(i));
  for (int i = 0; i < 50; ++i) cases[4].present.insert("qvx" + std::to_string(i));
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = PickFreeInterfaceName("qvx", [&](const std::string& n) {
      asked.push_back(n);
      return c.present.count(n) > 0;
    });
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "could not find a suitable interface name");
      // Fifty questions ending at qvx49 show that the search gives up there and does not go on to
      // qvx50.
      EXPECT_EQ(asked.size(), 50u);
      EXPECT_EQ(asked.back(), "qvx49");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
