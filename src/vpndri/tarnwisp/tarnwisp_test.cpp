/*
 * Checks the driver's logic without a real tunnel, DNS change or server. A Fixture wires one
 * driver to a fake manager, HTTP transport, clock, ping runner and DNS configurator, which note
 * what they were asked. Tests script errors and replies up front, push connection states into the
 * record's channel, and compare the resulting events and the order of the calls. The DNS
 * configurator and driver logger are process-wide, so a Fixture sets them on construction and
 * clears them at its end, and two must not overlap. The packet size probe and RunProgram are
 * tested with real child processes instead.
 */
#include "vpndri/tarnwisp/tarnwisp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/dnsconfigurator/recording_configurator.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace vpndri::tarnwisp {
namespace {

using engine::device::ConnectionState;
using tarnwisplib::PeerConnectionState;

// What the fake managers of one test saw and did.
struct ManagerRecord {
  // Guards calls, devices and peers, and also the Fixture's pings while they are written. The two
  // errors are read without it, so a test sets them before it calls Connect.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<tarnwisplib::DeviceConfig> devices;
  std::vector<tarnwisplib::PeerConfig> peers;
  // Copies of a channel share one queue: the driver reads from the copy Connect returned while the
  // test sends here. The buffer lets a test queue a whole run of states in one go.
  base::Channel<PeerConnectionState> states{32};
  // An empty error lets the step succeed. A set one is returned by the factory or by the manager's
  // Connect.
  base::Error build_error, connect_error;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Keeps its findings in the shared record, which the test can still read after the driver has
// destroyed the manager.
class FakeManager : public Manager {
 public:
  explicit FakeManager(std::shared_ptr<ManagerRecord> r) : r_(std::move(r)) {}
  base::Result<void> Close() override {
    r_->Add("close");
    return {};
  }
  base::Result<base::Channel<PeerConnectionState>> Connect(const tarnwisplib::PeerConfig& p) override {
    r_->Add("connect");
    // The call is noted before it is refused, so a failed attempt still shows as "connect". The
    // manager stays inactive and a later Disconnect sends nothing.
    if (r_->connect_error) return base::Fail(r_->connect_error);
    std::lock_guard lk(r_->mu);
    r_->peers.push_back(p);
    active_ = true;
    return r_->states;
  }
  base::Result<void> Disconnect() override {
    r_->Add("disconnect");
    // The last state goes out before the channel closes, so the driver can still turn it into a
    // Down event. Because the channel is closed here, one record serves a single successful
    // connection.
    if (active_) {
      r_->states.Send({ConnectionState::Disconnected, "server"});
      r_->states.Close();
    }
    active_ = false;
    return {};
  }
  bool IsConnectionActive() override { return active_; }
  // The name and index 12 come back in the DNS call expected for systemd-resolved, which is set on
  // the tunnel device.
  base::Result<netctl::Link> VirtDevice() override { return netctl::Link{"qvx0", 12, 1420, 0}; }

 private:
  std::shared_ptr<ManagerRecord> r_;
  bool active_ = false;
};

using FakeDNS = ::testing::dnsconfigurator::RecordingConfigurator;

// Answers every request with the next scripted body, or fails with the scripted error.
class FakeHTTP : public httputil::RoundTripper {
 public:
  base::Result<httputil::Response> RoundTrip(const httputil::Request& req) override {
    // Requests come from the driver's translator thread, not from the test's own.
    std::lock_guard lk(mu);
    urls.push_back(req.url);
    // The URL is already noted at this point, so a refused request counts in urls as well.
    if (replies.empty()) return base::Fail(base::NewError("dial tcp: connection refused"));
    std::string body = replies.front();
    replies.erase(replies.begin());
    httputil::Response r;
    // The status is fixed at 200, so a useless answer has to be scripted through its body, such as
    // "{}".
    r.status = 200;
    r.body = body;
    return r;
  }
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> replies;
};

struct Fixture {
  explicit Fixture(dns::Mechanism m = dns::MechanismEtcResolvConf) : dns(std::make_shared<FakeDNS>(m)) {
    // With MechanismNone no configurator is installed and Connect finds no way to set DNS. The
    // fake still exists, so dns can be read in either case.
    dns::SetGlobalConfigurator(m == dns::MechanismNone ? nullptr : dns);
    SetDriverLogger(log.Logger());
    clock.SleepReturnsAtOnce();
    Options o;
    o.new_manager = [this](tarnwisplib::Mode mode, const tarnwisplib::DeviceConfig& c,
                           const tarnwisplib::RoutingHooks& hooks) -> base::Result<std::unique_ptr<Manager>> {
      EXPECT_EQ(mode, tarnwisplib::Mode::Userspace);
      EXPECT_TRUE(hooks.Route && hooks.Unroute);
      // Noted before the error check, so a build that fails is still on record.
      record->Add("build");
      if (record->build_error) return base::Fail(record->build_error);
      std::lock_guard lk(record->mu);
      record->devices.push_back(c);
      return std::make_unique<FakeManager>(record);
    };
    // No size ever passes here, so FindMTU ends at its floor of 1280 in tests that use the
    // Fixture.
    o.run = [this](const base::Context&, const std::vector<std::string>& argv) -> base::Result<void> {
      std::lock_guard lk(record->mu);
      pings.push_back(argv);
      return base::Fail(base::NewError("exit status 1"));
    };
    o.clock = &clock;
    o.transport = http;
    driver = std::make_unique<Tarnwisp>(o);
  }
  ~Fixture() {
    // The driver goes first, while the configurator and logger it may use when taken down are
    // still installed.
    driver.reset();
    dns::SetGlobalConfigurator(nullptr);
    SetDriverLogger(nullptr);
  }
  // A complete request that Connect accepts; tests change one part of it. It names no DNS servers,
  // which selects the defaults.
  core::ConnectRequest Params() {
    core::ConnectRequest r;
    r.Protocol = core::kTarnWisp;
    r.Server.Address = "192.0.2.7";
    r.PrivateKey = base::SecureString("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
    r.Server.PublicKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
    // Written with host bits and a /16 to show that the address is kept as written and that the
    // service address comes from its /24: 10.7.1.1.
    r.Server.TarnWispLocalIP = "10.7.1.9/16";
    r.Interface = {"eth9", 3};
    return r;
  }

  testing::logcapture::Capture log;
  std::shared_ptr<FakeDNS> dns;
  std::shared_ptr<ManagerRecord> record = std::make_shared<ManagerRecord>();
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  fakeclock::FakeClock clock;  // never pauses: the probe's pauses have their own test
  std::vector<std::vector<std::string>> pings;
  std::unique_ptr<Tarnwisp> driver;
};

TEST(TarnwispDriver, RegistersUnderItsProtocolName) {
  Registry registry;
  // The default options stand for the real manager and programs, but none is started because the
  // test never connects.
  RegisterDriver(registry);
  auto d = registry.GetDriver(core::kTarnWisp);
  ASSERT_TRUE(d);
  EXPECT_NE(dynamic_cast<Tarnwisp*>(d->get()), nullptr);
  EXPECT_TRUE((*d)->Close());
  auto none = (*d)->Disconnect();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoActiveConnection));
}

TEST(TarnwispDriver, RefusesMissingParametersBeforeTouchingAnything) {
  struct Case {
    std::string drop;
    std::function<void(core::ConnectRequest&)> clear;
    std::string want;
  } cases[] = {
      {"address", [](core::ConnectRequest& r) { r.Server.Address.clear(); }, "didn't provide the peer address"},
      {"client_private_key", [](core::ConnectRequest& r) { r.PrivateKey.Clear(); },
       "didn't provide the client's private key"},
      {"server_public_key", [](core::ConnectRequest& r) { r.Server.PublicKey.clear(); },
       "didn't provide the server's public key"},
  };
  // Besides the error text, the empty records show that the check comes before the probe, the
  // device and the DNS change.
  for (const auto& c : cases) {
    Fixture f;
    auto p = f.Params();
    c.clear(p);
    auto r = f.driver->Connect(base::Background(), p);
    ASSERT_FALSE(r) << c.drop;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(f.pings.empty());
    EXPECT_TRUE(f.record->Calls().empty());
    EXPECT_TRUE(f.dns->Calls().empty());
  }
}

TEST(TarnwispDriver, ConnectsAndTranslatesTheStates) {
  Fixture f;
  // One reply for each Connected state sent below, used in that order: an IPv4 address, an IPv6
  // address and an object without the field.
  f.http->replies = {R"({"dynamic_ip":"10.7.1.9"})", R"({"dynamic_ip":"2001:db8::9"})", "{}"};
  auto events = f.driver->Connect(base::Background(), f.Params());
  ASSERT_TRUE(events) << events.error().Text();

  // Nothing passed the probe: the floor, after three sizes through the physical interface.
  ASSERT_EQ(f.pings.size(), 3u);
  // With the program name at index 0, the packet size is at index 6, which the next two checks
  // rely on.
  EXPECT_EQ(f.pings[0], (std::vector<std::string>{"ping", "-c", "1", "-w", "1", "-s", "1450", "-M", "do", "-m", "53053",
                                                  "-I", "eth9", "1.1.1.1"}));
  EXPECT_EQ(f.pings[1][6], "1480");
  EXPECT_EQ(f.pings[2][6], "1420");
  EXPECT_TRUE(f.log.Contains("unable to optimize MTU for eth9"));
  ASSERT_EQ(f.record->devices.size(), 1u);
  const auto& dev = f.record->devices[0];
  EXPECT_EQ(dev.MTU, 1280);
  EXPECT_EQ(dev.ListenPort, 51820);
  EXPECT_EQ(dev.FWMark, 51820u);
  // The device gets the address alone as a /32, although the request gave a /16.
  EXPECT_EQ(dev.Address.String(), "10.7.1.9/32");
  EXPECT_EQ(dev.PrivKey, "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
  ASSERT_EQ(f.record->peers.size(), 1u);
  const auto& peer = f.record->peers[0];
  EXPECT_EQ(peer.Endpoint->String(), "192.0.2.7:51820");
  ASSERT_EQ(peer.AllowedIPs.size(), 1u);
  EXPECT_EQ(peer.AllowedIPs[0].String(), "0.0.0.0/0");
  EXPECT_EQ(peer.PersistentKeepaliveInterval, 25);
  EXPECT_EQ(f.dns->Calls(), std::vector<std::string>{"set '' 0 1.1.1.1 1.0.0.1"});

  // All eight states are queued at once and translated in order, so each Connected takes the next
  // HTTP reply. The last value matches no state the driver has a text for.
  for (auto s : {ConnectionState::Connecting, ConnectionState::Connected, ConnectionState::Reconnecting,
                 ConnectionState::Connected, ConnectionState::Disconnecting, ConnectionState::HandshakeTimeout,
                 ConnectionState::Connected, static_cast<ConnectionState>(9)}) {
    f.record->states.Send({s, "server"});
  }
  struct Want {
    EventType type;
    std::string text;
  } want[] = {
      {EventTypeInfo, "Connecting"},
      {EventTypeUp, "local ipv4 address: 10.7.1.9"},
      {EventTypeInfo, "Reconnecting"},
      {EventTypeUp, ""},  // an IPv6 answer: Up without addresses
      {EventTypeInfo, "Disconnecting"},
      {EventTypeDown, "Handshake timeout"},
      {EventTypeDown, "failed to get local IP: ParseAddr(\"\"): unable to parse IP"},
      {EventTypeDown, ""},
  };
  // A Down does not end the stream: more events follow the handshake timeout and the failed
  // address question. The latter comes from "{}", whose absent address is parsed as an empty
  // string.
  for (const auto& w : want) {
    auto e = events->RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(e) << w.text;
    EXPECT_EQ(e->Type, w.type) << w.text;
    EXPECT_EQ(e->Text(), w.text);
  }
  // Three requests for three Connected states; the other five states ask nothing.
  EXPECT_EQ(f.http->urls, std::vector<std::string>(3, "http://10.7.1.1:4444/ip"));

  ASSERT_TRUE(f.driver->Disconnect());
  auto last = events->RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Type, EventTypeDown);
  EXPECT_EQ(last->Text(), "Disconnected");
  // The peer is disconnected before the manager is closed.
  EXPECT_EQ(f.record->Calls(), (std::vector<std::string>{"build", "connect", "disconnect", "close"}));
  EXPECT_EQ(f.dns->Calls(), (std::vector<std::string>{"set '' 0 1.1.1.1 1.0.0.1", "reset '' 0"}));

  // The first Disconnect let go of the manager, so a second one is an error and not a silent
  // success.
  auto again = f.driver->Disconnect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "there is no connection currently active");
}

TEST(TarnwispDriver, ChoosesTheDNSInterfaceByMechanism) {
  struct Case {
    dns::Mechanism mechanism;
    std::vector<std::string> dns;  // empty: none in the request
    std::string want_set;          // empty: Connect fails with want_error
    std::string want_error;
  } cases[] = {
      {dns::MechanismNetworkManager, {"9.9.9.9", "8.8.8.8"}, "set 'eth9' 3 9.9.9.9 8.8.8.8 remember", ""},
      {dns::MechanismResolvConfTool, {}, "set 'eth9' 3 1.1.1.1 1.0.0.1 remember", ""},
      {dns::MechanismSystemdResolved, {}, "set 'qvx0' 12 1.1.1.1 1.0.0.1 remember", ""},
      {dns::MechanismEtcResolvConf, {"9.9.9.9"}, "set '' 0 9.9.9.9", ""},
      {dns::MechanismNone, {}, "", "failed to set DNS: no applicable mechanism found"},
  };
  // NetworkManager and the resolvconf tool get the physical interface, eth9 with index 3,
  // systemd-resolved gets the tunnel device, and resolv.conf gets none. Servers in the request
  // replace the defaults instead of being added to them.
  for (const auto& c : cases) {
    Fixture f(c.mechanism);
    auto p = f.Params();
    for (const auto& a : c.dns) p.DNSServers.push_back(*base::ParseAddr(a));
    auto r = f.driver->Connect(base::Background(), p);
    if (c.want_set.empty()) {
      ASSERT_FALSE(r) << c.want_error;
      EXPECT_EQ(r.error().Text(), c.want_error);
      // What the failed Connect built is gone again.
      EXPECT_EQ(f.record->Calls(), (std::vector<std::string>{"build", "close"})) << c.want_error;
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto calls = f.dns->Calls();
    ASSERT_FALSE(calls.empty());
    // Only the first call is compared, so the row does not depend on what follows it.
    EXPECT_EQ(calls[0], c.want_set);
    ASSERT_TRUE(f.driver->Disconnect());
  }
}

TEST(TarnwispDriver, AFailedConnectTakesDownWhatItMade) {
  {
    Fixture f;
    auto p = f.Params();
    // DNS is already set when forming the endpoint fails, so it has to be reset. The manager's own
    // Connect is never reached, which is why the calls lack "connect".
    p.Server.Address = "2001:db8::7";  // no endpoint can be formed from it
    auto r = f.driver->Connect(base::Background(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(f.record->Calls(), (std::vector<std::string>{"build", "close"}));
    EXPECT_EQ(f.dns->Calls(), (std::vector<std::string>{"set '' 0 1.1.1.1 1.0.0.1", "reset '' 0"}));
  }
  {
    Fixture f(dns::MechanismNetworkManager);
    f.record->connect_error = base::NewError("errno -98");
    auto r = f.driver->Connect(base::Background(), f.Params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "errno -98");
    EXPECT_EQ(f.record->Calls(), (std::vector<std::string>{"build", "connect", "close"}));
    // The reset must name the same interface and index as the set, or the change on eth9 would
    // stay.
    EXPECT_EQ(f.dns->Calls(), (std::vector<std::string>{"set 'eth9' 3 1.1.1.1 1.0.0.1 remember", "reset 'eth9' 3"}));
    // Nothing is held: a new Connect is taken.
    f.record->connect_error = {};
    ASSERT_TRUE(f.driver->Connect(base::Background(), f.Params()));
    ASSERT_TRUE(f.driver->Disconnect());
  }
  {
    Fixture f;
    // Building the device comes before DNS, so a failure here leaves no DNS change to undo.
    f.record->build_error = base::NewError("could not find a suitable interface name");
    auto r = f.driver->Connect(base::Background(), f.Params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "could not find a suitable interface name");
    EXPECT_TRUE(f.dns->Calls().empty());
  }
}

TEST(TarnwispDriver, LocalAddressAndItsService) {
  struct Case {
    std::string text;
    std::string want, url;
    bool logged;
  } cases[] = {
      {"10.7.1.9/16", "10.7.1.9", "http://10.7.1.1:4444/ip", false},
      {"10.8.0.77", "10.8.0.77", "http://10.8.0.1:4444/ip", false},
      {"", "10.6.12.2", "http://10.6.12.1:4444/ip", true},
      {"2001:db8::1", "10.6.12.2", "http://10.6.12.1:4444/ip", true},
      {"bogus/x", "10.6.12.2", "http://10.6.12.1:4444/ip", true},
  };
  for (const auto& c : cases) {
    testing::logcapture::Capture log;
    SetDriverLogger(log.Logger());
    auto ip = ParseLocalIP(c.text);
    EXPECT_EQ(ip.String(), c.want) << c.text;
    EXPECT_EQ(ApiUrl(ip), c.url) << c.text;
    EXPECT_EQ(log.Contains("local ip: "), c.logged) << c.text << log.Text();
    SetDriverLogger(nullptr);
  }
}

// A stand-in ping: records its arguments and passes the sizes listed in its name's file.
class StandInPing {
 public:
  // The argument is pasted into the script as a shell case pattern: "1450|1480" passes two sizes,
  // and "none" matches no size at all.
  explicit StandInPing(const std::string& passing) {
    // The process id and a counter keep the directories of parallel test runs and of several
    // instances apart.
    dir_ = ::testing::TempDir() + "/ping-" + std::to_string(::getpid()) + "-" + std::to_string(++n_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/ping";
    std::ofstream(path_) << "#!/bin/sh\necho \"$*\" >> " << dir_ << "/argv\n"
                         << "case \"$6\" in " << passing << ") exit 0;; esac\nexit 1\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~StandInPing() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // Gives one line per run, the arguments joined by spaces. If the program never ran there is no
  // file, and the list is empty.
  std::vector<std::string> Argv() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/argv");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  static inline int n_ = 0;
  std::string dir_, path_;
};

TEST(FindMTU, TriesTheSizesInOrderWithPauses) {
  struct Case {
    std::string passing;
    int want;
    std::vector<std::string> tried;
    std::string logged;
  } cases[] = {
      {"none", 1280, {"1450", "1480", "1420"}, "unable to optimize MTU for eth9"},
      {"1450|1480", 1420, {"1450", "1480"}, "interface eth9 supports at least MTU of 1480"},
      {"1450", 1390, {"1450", "1480"}, "interface eth9 supports at least MTU of 1450"},
      {"1420", 1360, {"1450", "1480", "1420"}, "interface eth9 supports at least MTU of 1420"},
  };
  // 1480 is tried whether or not 1450 passed, and 1420 only when both failed. The result is the
  // largest passing size less 60, so 1480 gives 1420 and 1450 gives 1390.
  for (const auto& c : cases) {
    StandInPing ping(c.passing);
    fakeclock::FakeClock clock;
    Options o;
    o.ping = ping.path();
    o.clock = &clock;
    Tarnwisp driver(o);
    testing::logcapture::Capture log;
    int got = 0;
    // FindMTU blocks in the fake clock's sleep, so it needs its own thread while this one moves
    // the time. The result is read only after the join.
    std::thread probe([&] { got = driver.FindMTU(base::Background(), "eth9", DefaultDNS[0], *log.Logger()); });
    for (int pause = 0; pause < 2; ++pause) {
      // Waits until the probe is really asleep; time advanced before that would not count towards
      // its pause. Two pauses occur in each case, even where only two sizes are tried.
      ASSERT_TRUE(clock.BlockUntil(1)) << c.passing;
      // The pause is at least a second: a moment short of it releases nothing.
      clock.Advance(std::chrono::milliseconds(999));
      ASSERT_EQ(clock.Pending(), 1u);
      // Brings the total to 1099 milliseconds, which must end the pause and so bounds it from
      // above.
      clock.Advance(std::chrono::milliseconds(100));
    }
    probe.join();
    EXPECT_EQ(got, c.want) << c.passing;
    std::vector<std::string> want_argv;
    for (const auto& size : c.tried) want_argv.push_back("-c 1 -w 1 -s " + size + " -M do -m 53053 -I eth9 1.1.1.1");
    EXPECT_EQ(ping.Argv(), want_argv) << c.passing;
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST(FindMTU, EveryTryFailsAtOnceAfterTheDeadline) {
  StandInPing ping("1450|1480|1420");
  Options o;
  o.ping = ping.path();
  fakeclock::FakeClock clock;
  // Nobody advances this clock, so a real fake pause would block the test for good.
  clock.SleepReturnsAtOnce();
  o.clock = &clock;
  Tarnwisp driver(o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(driver.FindMTU(ctx, "eth9", DefaultDNS[0], *logging::Nop()), 1280);
  EXPECT_TRUE(ping.Argv().empty());
}

TEST(RunProgram, KillsTheProgramWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may come before or after the program starts, and the result must be the same. The
  // function is copied by an init-capture because a C++17 lambda cannot capture a structured
  // binding directly.
  std::thread stop([&, c = cancel] { c(); });
  auto r = RunProgram(ctx, {"sleep", "30"});
  stop.join();
  ASSERT_FALSE(r);
  // The caller sees the context's error, not the signal that killed the program.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(RunProgram(base::Background(), {"true"}));
  EXPECT_EQ(RunProgram(base::Background(), {"false"}).error().Text(), "exit status 1");
}

}  // namespace
}  // namespace vpndri::tarnwisp
