// The device's lifecycle over in-memory TUN device and bind: states, peers, bind updates, MTU
// events and connection-state reports.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/device/device.h"
#include "engine/device/fakes_test.h"
#include "engine/device/test_access.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeBind;
using testfakes::FakeTun;

// The same n gives the same key each time, so tests can look a peer up or add it again by number.
NoisePublicKey Key(uint8_t n) {
  Bytes32 b{};
  b[1] = n;  // the low bits of byte 0 are clamped away
  b[2] = 0x42;
  NoisePrivateKey sk(b);
  sk.Clamp();
  return sk.PublicKey();
}

// A running device whose log lines and connection states the test reads.
class Harness {
 public:
  explicit Harness(Device::Options options = {}) {
    // Both functions run on the device's threads. Errors get the prefix "ERROR ", so one queue
    // serves both kinds and keeps them apart.
    Logger log{.verbose = [this](std::string_view l) { (void)lines_.Send(std::string(l)); },
               .error = [this](std::string_view l) { (void)lines_.Send("ERROR " + std::string(l)); }};
    // Replaces whatever worker count the caller passed in.
    options.workers = 2;
    device = NewDevice(tun, bind, log, std::move(options));
    // The owner reads the state channel for the device's whole life.
    consumer_ = std::thread([this, ch = device->GetPeerConnectionStateChannel()] {
      while (auto s = ch.Recv()) {
        std::lock_guard lk(mu_);
        reports_.push_back(*s);
      }
      // Reached once the channel is closed and emptied.
      std::lock_guard lk(mu_);
      ++channel_closes_;
    });
  }
  // Destroying the device closes the state channel, which ends the consumer; joining first would
  // hang. The explicit reset also stops the device while lines_ and mu_ still exist, since members
  // declared after device are destroyed before it.
  ~Harness() {
    device.reset();
    JoinConsumer();
  }

  // Waits until the consumer has read everything up to the channel's close.
  void JoinConsumer() {
    if (consumer_.joinable()) consumer_.join();
  }

  // Waits for a log line (5 s failure guard); false when it never came.
  bool WaitLine(const std::string& want) {
    // Lines that do not match are dropped, so a test has to wait for lines in the order they are
    // logged. The limit of 10000 ends the search when other lines keep coming.
    for (int i = 0; i < 10000; ++i) {
      auto l = lines_.RecvFor(5s);
      if (!l) return false;
      if (*l == want) return true;
    }
    return false;
  }

  std::vector<PeerConnectionState> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  int ChannelCloses() {
    std::lock_guard lk(mu_);
    return channel_closes_;
  }

  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  std::shared_ptr<FakeBind> bind = std::make_shared<FakeBind>();
  std::unique_ptr<Device> device;

 private:
  // Large enough for the device to go on logging while the test is not reading.
  base::Channel<std::string> lines_{100000};
  std::mutex mu_;
  std::vector<PeerConnectionState> reports_;
  int channel_closes_ = 0;
  std::thread consumer_;
};

// Feeds states into a fresh peer and compares what arrives on the channel. What is sent depends on
// the stored state, which starts as Disconnected.
TEST(ConnectionState, ReportsAreSuppressedAndMapped) {
  struct Case {
    const char* name;
    std::vector<ConnectionState> reported;
    std::vector<ConnectionState> sent;
  };
  using enum ConnectionState;
  // A state equal to the stored one is dropped, which gives the first two cases. Connecting is
  // turned into Reconnecting when the stored state is Connected or Reconnecting, and that is sent
  // even when repeated; a HandshakeTimeout in between ends the mapping.
  const Case cases[] = {
      {"first disconnected is the stored state", {Disconnected}, {}},
      {"a repeat is not sent", {Connecting, Connecting}, {Connecting}},
      {"connecting after connected is reconnecting",
       {Connecting, Connected, Connecting},
       {Connecting, Connected, Reconnecting}},
      {"reconnecting repeats while connecting is reported",
       {Connecting, Connected, Connecting, Connecting},
       {Connecting, Connected, Reconnecting, Reconnecting}},
      {"after a timeout connecting stays connecting",
       {Connecting, HandshakeTimeout, Connecting},
       {Connecting, HandshakeTimeout, Connecting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(Device::Options{});
    auto peer = dev.NewPeer(Key(1));
    ASSERT_TRUE(peer);
    for (auto s : c.reported) (*peer)->ReportConnectionState(s);
    std::vector<ConnectionState> sent;
    auto ch = dev.GetPeerConnectionStateChannel();
    // No consumer is needed: the few reports fit in the channel's buffer, and TryRecv stops when
    // it is empty.
    while (auto r = ch.TryRecv()) {
      EXPECT_EQ(r->Static, Key(1).ToBase64());
      sent.push_back(r->State);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// The last state is kept per key beyond the peer's removal. The new peer's Connecting therefore
// follows the stored Connected and is sent as Reconnecting.
TEST(ConnectionState, PeerAddedAgainContinuesFromItsStoredState) {
  Device dev(Device::Options{});
  auto first = dev.NewPeer(Key(1));
  ASSERT_TRUE(first);
  (*first)->ReportConnectionState(ConnectionState::Connected);
  dev.RemovePeer(Key(1));
  auto again = dev.NewPeer(Key(1));
  ASSERT_TRUE(again);
  (*again)->ReportConnectionState(ConnectionState::Connecting);
  auto ch = dev.GetPeerConnectionStateChannel();
  EXPECT_EQ(ch.TryRecv()->State, ConnectionState::Connected);
  EXPECT_EQ(ch.TryRecv()->State, ConnectionState::Reconnecting);
}

TEST(ConnectionState, FullChannelHoldsTheReporterUntilOneIsTaken) {
  Device dev(Device::Options{});
  auto peer = dev.NewPeer(Key(1));
  ASSERT_TRUE(peer);
  auto ch = dev.GetPeerConnectionStateChannel();
  // Alternates two states because a repeat would be suppressed and leave the channel short of 128.
  // Connecting after a timeout is not remapped, so each of the 128 reports is sent.
  for (int i = 0; i < 128; ++i) {
    (*peer)->ReportConnectionState(i % 2 ? ConnectionState::HandshakeTimeout : ConnectionState::Connecting);
  }
  ASSERT_EQ(ch.Len(), 128u);
  std::thread reporter([&] { (*peer)->ReportConnectionState(ConnectionState::Connected); });
  // Either order of the two threads works. If the reporter is already waiting, this makes room for
  // it; if it has not started, it finds 127 entries. Both ways end with 128.
  ASSERT_TRUE(ch.Recv());
  reporter.join();  // would hang if the reporter never resumed
  EXPECT_EQ(ch.Len(), 128u);
}

// Closes a device with three peers twice and checks that each peer reports its two closing states
// just once, and that no peer can be added afterwards.
TEST(DeviceLifecycle, CloseReportsDisconnectingThenDisconnectedOncePerPeer) {
  Harness h;
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(h.device->NewPeer(Key(i)));
  h.device->Close();
  h.device->Close();
  EXPECT_TRUE(h.device->IsClosed());
  EXPECT_FALSE(h.device->Wait().Recv().has_value());  // closed
  // The consumer may still be reading when Close returns, so the reports are complete only after
  // the join.
  h.JoinConsumer();

  // Grouped by key because the order between peers is not part of the check, while the order
  // within one peer is.
  std::map<std::string, std::vector<ConnectionState>> per_peer;
  for (const auto& r : h.Reports()) per_peer[r.Static].push_back(r.State);
  ASSERT_EQ(per_peer.size(), 3u);
  for (const auto& [key, states] : per_peer)
    EXPECT_EQ(states, (std::vector{ConnectionState::Disconnecting, ConnectionState::Disconnected})) << key;
  EXPECT_EQ(h.tun->closes, 1);
  EXPECT_EQ(h.device->PeerCount(), 0u);
  auto late = h.device->NewPeer(Key(9));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrDeviceClosed));
  EXPECT_EQ(h.ChannelCloses(), 1);
}

// With a limit of 4, keys 1 to 4 are accepted and key 5 is refused.
TEST(DeviceLifecycle, PeerLimitAndExistingPeers) {
  Device dev(Device::Options{.max_peers = 4});
  std::shared_ptr<Peer> first;
  for (uint8_t i = 1; i <= 4; ++i) {
    auto p = dev.NewPeer(Key(i));
    ASSERT_TRUE(p) << p.error().Text();
    if (i == 1) first = *p;
  }
  auto over = dev.NewPeer(Key(5));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "too many peers");

  // Frees a slot, so that the next refusal comes from the duplicate key and not from the limit.
  dev.RemovePeer(Key(4));
  auto again = dev.NewPeer(Key(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "adding existing Peer");
  // The refused call must leave the first peer object in place.
  EXPECT_EQ(dev.LookupPeer(Key(1)), first);
}

// A device must not be its own peer, so taking on a private key removes the peer with the matching
// public key. Other peers stay and have their shared secret computed anew.
TEST(DeviceLifecycle, SetPrivateKeyDropsThePeerWithTheNewPublicKey) {
  Device dev(Device::Options{});
  Bytes32 b{};
  // Byte 2 stays 0 here, whereas Key sets it, so this key differs from each Key(n).
  b[1] = 7;
  NoisePrivateKey sk(b);
  sk.Clamp();
  ASSERT_TRUE(dev.NewPeer(sk.PublicKey()));
  ASSERT_TRUE(dev.NewPeer(Key(1)));
  dev.SetPrivateKey(sk);
  EXPECT_EQ(dev.LookupPeer(sk.PublicKey()), nullptr);
  ASSERT_NE(dev.LookupPeer(Key(1)), nullptr);
  // Held by the peer's handshake and dependent on both keys, so it has to follow a change of the
  // device's private key.
  Bytes32 before = TestAccess::HandshakeOf(*dev.LookupPeer(Key(1))).precomputed_static_static;
  EXPECT_EQ(before, sk.SharedSecret(Key(1)));
  dev.SetPrivateKey(sk);  // the same key changes nothing
  EXPECT_EQ(TestAccess::HandshakeOf(*dev.LookupPeer(Key(1))).precomputed_static_static, before);
}

// Drives the device through TUN events alone. Each event is handled on another thread, so the
// state-change log line serves as the signal that the bind and the peers can be checked.
TEST(DeviceLifecycle, LinkEventsTakeTheDeviceUpAndDown) {
  Harness h;
  auto peer = h.device->NewPeer(Key(1));
  ASSERT_TRUE(peer);
  EXPECT_FALSE((*peer)->IsRunning());

  h.tun->Send(tun::EventUp);
  ASSERT_TRUE(h.WaitLine("Interface State was Down, requested Up, now Up"));
  EXPECT_TRUE(h.device->IsUp());
  EXPECT_TRUE(h.bind->IsOpen());
  EXPECT_TRUE((*peer)->IsRunning());
  // The device asked for port 0, and FakeBind answers that with 51820.
  EXPECT_EQ(h.device->ListenPort(), 51820);

  h.tun->Send(tun::EventDown);
  ASSERT_TRUE(h.WaitLine("Interface State was Up, requested Down, now Down"));
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_FALSE((*peer)->IsRunning());
  EXPECT_EQ(h.device->ListenPort(), 51820);  // kept for the next time up

  // Stays set, so this attempt to come up fails at the bind. The error line is logged before the
  // state line, and WaitLine needs them awaited in that order.
  h.bind->fail_open = true;
  h.tun->Send(tun::EventUp);
  ASSERT_TRUE(h.WaitLine("ERROR Unable to update bind: bind: Address already in use"));
  ASSERT_TRUE(h.WaitLine("Interface State was Down, requested Up, now Down"));
  // A failed open resets the port, unlike the ordinary way down above, which kept it.
  EXPECT_EQ(h.device->ListenPort(), 0);
  EXPECT_FALSE((*peer)->IsRunning());
}

TEST(DeviceLifecycle, BindUpdateFollowsTheState) {
  Harness h;
  EXPECT_TRUE(h.device->BindUpdate());  // Down: closes, opens nothing
  EXPECT_EQ(h.bind->opens, 0);
  ASSERT_TRUE(h.device->Up());
  EXPECT_EQ(h.bind->opens, 1);
  ASSERT_TRUE(h.device->BindSetMark(51820));
  // A single entry: the mark is applied at once to the open bind, and the open made by Up had none
  // to set.
  EXPECT_EQ(h.bind->marks, std::vector<uint32_t>{51820});
  ASSERT_TRUE(h.device->BindUpdate());  // reopens and sets the mark again
  EXPECT_EQ(h.bind->opens, 2);
  // The second entry comes from the reopening, since new sockets start without the mark.
  EXPECT_EQ(h.bind->marks, (std::vector<uint32_t>{51820, 51820}));

  // The device is up here, so the update closes the bind and then fails to open it again.
  h.bind->fail_open = true;
  auto r = h.device->BindUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(base::ErrnoOf(r.error()), EADDRINUSE);
  EXPECT_EQ(h.device->ListenPort(), 0);
}

TEST(DeviceLifecycle, MtuFromTheDeviceAndItsEvents) {
  {
    Harness h;
    EXPECT_EQ(h.device->MTU(), 1420);
  }
  struct Case {
    int mtu;
    bool error;
    std::string line;
    int32_t stored;
  };
  // 70000 is above the cap and is stored as 65503. A negative or unreadable MTU is logged as an
  // error and leaves the earlier 1500 in place.
  const Case cases[] = {
      {1280, false, "MTU updated: 1280", 1280},
      {70000, false, "MTU updated: 65503 (too large, capped at 65503)", 65503},
      {-1, false, "ERROR MTU not updated to negative value: -1", 1500},
      {1300, true, "ERROR Failed to load updated MTU of device: no such device", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    // 1500 differs from the 1420 read at creation, so a kept value can be told from a return to
    // the starting one.
    h.tun->mtu = 1500;
    h.tun->Send(tun::EventMTUUpdate);
    // Waits until the first event is handled; if mtu were changed sooner, that event could already
    // read the new value.
    ASSERT_TRUE(h.WaitLine("MTU updated: 1500"));
    h.tun->mtu = c.mtu;
    h.tun->mtu_error = c.error;
    // With a bad MTU the rest of the event (here: up) is ignored.
    h.tun->Send(tun::EventMTUUpdate | tun::EventUp);
    ASSERT_TRUE(h.WaitLine(c.line));
    EXPECT_EQ(h.device->MTU(), c.stored);
  }
}

TEST(DeviceLifecycle, UnreadableMtuAtCreationAssumesTheDefault) {
  auto tun = std::make_shared<FakeTun>();
  tun->mtu_error = true;
  std::vector<std::string> errors;
  std::mutex mu;
  // Captures errors and mu by reference, so both are declared before dev and outlive it.
  Logger log{.error = [&](std::string_view l) {
    std::lock_guard lk(mu);
    errors.emplace_back(l);
  }};
  auto dev = NewDevice(tun, std::make_shared<FakeBind>(), log, Device::Options{.workers = 1});
  EXPECT_EQ(dev->MTU(), DefaultMTU);
  dev->Close();
  // Declared after dev, so the lock is released before dev is destroyed and a line logged during
  // destruction can still take mu.
  std::lock_guard lk(mu);
  ASSERT_FALSE(errors.empty());
  // The MTU is read while the device is being created, so its error comes first.
  EXPECT_EQ(errors[0], "Trouble determining MTU, assuming default: no such device");
}

// The MTU the device reports when it is created is capped like a changed one: above the cap a
// padded packet and its tag would no longer fit in a message buffer.
TEST(DeviceLifecycle, MtuAtCreationIsCappedLikeAChangedOne) {
  struct Case {
    int mtu;
    int32_t stored;
  };
  // Covers an ordinary value, the cap itself, which is kept, the first value above it, and two far
  // beyond it.
  const Case cases[] = {{1420, 1420},
                        {MaxContentSize, MaxContentSize},
                        {MaxContentSize + 1, MaxContentSize},
                        {65535, MaxContentSize},
                        {70000, MaxContentSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    auto tun = std::make_shared<FakeTun>();
    tun->mtu = c.mtu;
    auto dev = NewDevice(tun, std::make_shared<FakeBind>(), Logger{}, Device::Options{.workers = 1});
    EXPECT_EQ(dev->MTU(), c.stored);
    dev->Close();
  }
}

TEST(DeviceLifecycle, StateNames) {
  EXPECT_EQ(String(DeviceState::Down), "Down");
  EXPECT_EQ(String(DeviceState::Up), "Up");
  EXPECT_EQ(String(DeviceState::Closed), "Closed");
  // A value outside the enum is printed with its number instead of a name.
  EXPECT_EQ(String(static_cast<DeviceState>(7)), "deviceState(7)");
}

}  // namespace
}  // namespace engine::device
