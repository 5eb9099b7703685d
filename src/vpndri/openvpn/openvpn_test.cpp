// The driver against a stand-in OpenVPN program (testdata/fake_openvpn.py) that serves the
// management socket and plays a scenario; DNS goes to a recording configurator. The tunnel
// device of the scenarios is the loopback link, whose addresses every host has.
#include "base/file.h"
#include "vpndri/openvpn/openvpn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/dnsconfigurator/recording_configurator.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace vpndri::openvpn {
namespace {

namespace fsys = std::filesystem;

// A file that is missing or cannot be read comes back as an empty string. ProgramRunning needs
// this, because a process may end between the listing of /proc and the read of its command line.
std::string ReadFile(const fsys::path& p) { return base::ReadFile(p).value_or(""); }

using RecordingConfigurator = ::testing::dnsconfigurator::RecordingConfigurator;

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string of its own that it may
    // change.
    std::string tmpl = (fsys::temp_directory_path() / "sf-ovpnd-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // SF_SOURCE_DIR has to name the root of the source tree. The script is copied under the name
    // the settings use and then made executable for its owner.
    fsys::copy_file(fsys::path(std::getenv("SF_SOURCE_DIR")) / "src/vpndri/openvpn/testdata/fake_openvpn.py",
                    dir_ / "fake-openvpn");
    fsys::permissions(dir_ / "fake-openvpn", fsys::perms::owner_all);
    // Both files end without a newline, and the key has comment lines before its first marker, so
    // the driver is given files of that form too.
    std::ofstream(dir_ / "ca.crt") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    std::ofstream(dir_ / "ta.key") << "#\n# key\n#\n-----BEGIN OpenVPN Static key V1-----\n00\n"
                                      "-----END OpenVPN Static key V1-----";
    settings_.program = (dir_ / "fake-openvpn").string();
    // Nothing here creates this directory or its parent, so the driver has to. The path is unique
    // to the test through dir_, which lets ProgramRunning recognise the program by it.
    settings_.run_dir = (dir_ / "run/.openvpn").string();
    // The two file names are relative: they are looked up in the DirFS over dir_ that Make passes
    // to the driver.
    settings_.ca_file = "ca.crt";
    settings_.tls_auth_file = "ta.key";
    settings_.iproute_helper = "/usr/libexec/skyfarrow/skyfarrow-ip";
    SetDriverLogger(log_.Logger());
  }
  void TearDown() override {
    // The driver goes before the configurator, the logger and the directory, so that a connection
    // a failed test left open is ended while they are still there.
    driver_.reset();
    dns::SetGlobalConfigurator(nullptr);
    SetDriverLogger(nullptr);
    fsys::remove_all(dir_);
  }

  // The file is truncated on each call, so a case in a loop replaces the scenario of the one
  // before. The temporary stream is closed at the end of the statement, which puts the text on
  // disk before Connect can start the program.
  void Scenario(const std::string& text) { std::ofstream(dir_ / "scenario") << text; }
  // The test keeps the same object that is installed globally, so it can read the recorded calls
  // and make SetDNS fail later.
  std::shared_ptr<RecordingConfigurator> Mechanism(dns::Mechanism m) {
    auto c = std::make_shared<RecordingConfigurator>(m);
    dns::SetGlobalConfigurator(c);
    return c;
  }
  // The returned reference is good until the next Make or driver_.reset(). A driver that is still
  // there is destroyed only after the new one has been constructed.
  OpenVPN& Make(const Protocol& proto = openvpnsupport::openvpn::kUDP) {
    driver_ = std::make_unique<OpenVPN>(proto, settings_, fs::DirFS(dir_.string()));
    return *driver_;
  }
  // Connect on a thread of its own while the test moves the fake clock on whenever the driver
  // waits on it.
  // Unless the program never serves its socket, time moves only once the program says (through a
  // FIFO) that the socket is there, so the driver's attempts are not used up before it started.
  base::Result<EventChannel> ConnectDrivingClock(OpenVPN& d, const base::Context& ctx, const core::ConnectRequest& p,
                                                 fakeclock::FakeClock& clock, bool socket_served = true) {
    std::string ready = (dir_ / "ready").string();
    if (socket_served) {
      // The FIFO has to exist before the thread below starts the program, which announces its
      // socket through it.
      EXPECT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    }
    // Only this flag is shared while the thread runs. The result itself is a plain variable and is
    // read after the join alone.
    std::atomic<bool> done{false};
    base::Result<EventChannel> result = base::Fail(base::NewError("not run"));
    std::thread t([&] {
      result = d.Connect(ctx, p);
      done = true;
    });
    if (socket_served) {
      // Opening a FIFO for reading blocks until someone opens it for writing, and that is the wait
      // for the program. With a program that never writes it would block for good, hence the
      // socket_served switch.
      base::UniqueFd fifo(::open(ready.c_str(), O_RDONLY | O_CLOEXEC));
      char c;
      EXPECT_EQ(::read(fifo.Get(), &c, 1), 1);
      ::unlink(ready.c_str());
    }
    // Each round waits up to 20 ms of real time for the driver to sleep on the clock and then
    // moves it one second. The 1000 rounds thus cover up to 1000 seconds of driver time in about
    // 20 real seconds at most. After them the join waits without moving the clock.
    for (int i = 0; i < 1000 && !done; ++i) {
      if (clock.BlockUntil(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::seconds(1));
    }
    t.join();
    return result;
  }
  // A timeout of 30 real seconds fails the test with the captured log, and the default Event lets
  // the caller run on to its own checks.
  Event NextEvent(const EventChannel& ch) {
    auto ev = ch.RecvFor(std::chrono::seconds(30));
    EXPECT_TRUE(ev.has_value()) << log_.Text();
    return ev.value_or(Event{});
  }
  // Events up to and including the first Down.
  std::vector<std::string> UntilDown(const EventChannel& ch) {
    std::vector<std::string> out;
    // The bound of 20 events and the timeout keep a missing Down from hanging the test. Neither
    // fails here: the list just ends without a Down, and the caller's comparison shows it.
    for (int i = 0; i < 20; ++i) {
      auto ev = ch.RecvFor(std::chrono::seconds(30));
      if (!ev) break;
      // The number in front is the event type's enum value, as in "0 encountered SIGINT".
      out.push_back(fmt::format("{} {}", static_cast<int>(ev->Type), ev->Text()));
      if (ev->Type == EventTypeDown) break;
    }
    return out;
  }
  // Looks for the run directory in every command line under /proc; the program has it there
  // through the socket and configuration paths. A process that has ended but was not yet waited
  // for has an empty command line and does not count.
  bool ProgramRunning() {
    for (const auto& e : fsys::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      // Only entries that start with a digit are processes. The cast is needed because isdigit is
      // undefined for negative char values.
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      if (ReadFile(e.path() / "cmdline").find(settings_.run_dir) != std::string::npos) return true;
    }
    return false;
  }
  // The password is a distinctive word so that a search of the log can prove its absence. The
  // interface name and index come back in the recorded DNS calls as 'eth9' 7.
  core::ConnectRequest Params() {
    core::ConnectRequest r;
    r.Protocol = core::kOpenVPNUDP;
    r.Server.Address = "192.0.2.10";
    r.Username = "user";
    r.Password = base::SecureString("canary-password-4711");
    r.Interface = {"eth9", 7};
    return r;
  }

  fsys::path dir_;
  Settings settings_;
  // Declared before driver_, so it is destroyed after it and can take the driver's last lines.
  testing::logcapture::Capture log_;
  std::unique_ptr<OpenVPN> driver_;
};

// Follows one TCP connection from start to end: the DNS servers, the events, the program's
// arguments and configuration, the management dialogue, and then what Disconnect leaves.
TEST_F(Driver, PushedDNSUpOnceSignalLinesAndDisconnect) {
  auto dns = Mechanism(dns::MechanismEtcResolvConf);
  Scenario(
      "push=route-gateway 10.8.0.1,dhcp-option DNS 10.1.1.1,ifconfig 10.8.0.2 255.255.255.0,"
      "dhcp-option DNS bogus\nafter=SIGUSR1[soft,ping-restart] received, process restarting\n");
  auto& d = Make(openvpnsupport::openvpn::kTCP);
  auto events = d.Connect(base::Background(), Params());
  ASSERT_TRUE(events.has_value()) << events.error().Text() << log_.Text();
  EXPECT_EQ(dns->Calls(), std::vector<std::string>{"set '' 0 10.1.1.1 remember"});

  // The "dev" entries before UP and after the first one give nothing; the SIGUSR1 output line
  // gives a Down. Output and management notifications are read apart, so their order is open.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Event ev = NextEvent(*events);
    got.insert(fmt::format("{} {}", static_cast<int>(ev.Type), ev.Text()));
  }
  EXPECT_EQ(
      got, (std::set<std::string>{"1 local ipv4 address: 127.0.0.1, local ipv6 address: ::1", "0 encountered SIGHUP"}));

  std::string args = ReadFile(dir_ / "args");
  // The whole argument list is compared, one argument per line, so an added or reordered option
  // shows up here.
  EXPECT_EQ(args, "--suppress-timestamps\n--iproute\n/usr/libexec/skyfarrow/skyfarrow-ip\n--management\n" +
                      settings_.run_dir + "/openvpn.sock\nunix\n--config\n" + settings_.run_dir + "/.config.ovpn");
  std::string config = ReadFile(settings_.run_dir + "/.config.ovpn");
  // The request carries no port, so 8443 comes from the driver's side and not from Params.
  EXPECT_NE(config.find("proto tcp\nremote 192.0.2.10 8443\n"), std::string::npos);
  // The exact text fixes the order of the dialogue: the hold is released first, then the name and
  // the password are sent, each one once.
  EXPECT_EQ(ReadFile(dir_ / "commands"),
            "hold release\nusername \"Auth\" \"user\"\npassword \"Auth\" \"canary-password-4711\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings_.run_dir.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the directory must be
  // open to its owner and have nothing else set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(d.Disconnect().has_value());
  // The Down of the restart was read above, so the next one belongs to Disconnect. The channel can
  // still be read after Disconnect has returned.
  EXPECT_EQ(UntilDown(*events), std::vector<std::string>{"0 encountered SIGINT"});
  EXPECT_EQ(dns->Calls().back(), "reset '' 0");
  EXPECT_FALSE(ProgramRunning());
  EXPECT_FALSE(fsys::exists(settings_.run_dir)) << "nothing of the connection stays";
  EXPECT_TRUE(log_.Contains("failed to parse DNS address"));
  EXPECT_TRUE(log_.Contains("an error line"));
  // The password did reach the program, as the commands above show, but it must not turn up in the
  // log.
  EXPECT_FALSE(log_.Contains("canary-password-4711"));
  // The first call ended the connection, so a second one reports that there is none instead of
  // succeeding quietly.
  auto again = d.Disconnect();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrNoActiveConnection));
}

// The mechanism decides which link the DNS servers are tied to: the physical one ('eth9' 7) for
// NetworkManager and the resolvconf tool, the tunnel ('lo' 1) for systemd-resolved. Servers given
// in the request win over the pushed 10.1.1.1.
TEST_F(Driver, DNSByMechanism) {
  struct Case {
    std::string name;
    dns::Mechanism mechanism;
    bool dns_param;
    bool fail_set;
    std::vector<std::string> want_calls;
    std::string want_first_event;
  } cases[] = {
      {"given servers on the physical link, pushed ones ignored",
       dns::MechanismNetworkManager,
       true,
       false,
       {"set 'eth9' 7 10.2.2.2 10.3.3.3"},
       "1 local ipv4 address: 127.0.0.1, local ipv6 address: ::1"},
      {"resolvconf tool uses the physical link too",
       dns::MechanismResolvConfTool,
       false,
       false,
       {"set 'eth9' 7 10.1.1.1"},
       "1 local ipv4 address: 127.0.0.1, local ipv6 address: ::1"},
      // The servers are given, so they are known before the link can come up.
      {"systemd-resolved sets DNS on the tunnel link when it comes up",
       dns::MechanismSystemdResolved,
       true,
       false,
       {"set 'lo' 1 10.2.2.2 10.3.3.3"},
       "1 local ipv4 address: 127.0.0.1, local ipv6 address: ::1"},
      {"systemd-resolved refusing gives Down",
       dns::MechanismSystemdResolved,
       true,
       true,
       {"set 'lo' 1 10.2.2.2 10.3.3.3"},
       "0 failed to set DNS servers: resolver refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so that Calls() starts out empty.
    auto dns = Mechanism(c.mechanism);
    if (c.fail_set) dns->FailSetDNS(base::NewError("resolver refused"));
    Scenario("push=dhcp-option DNS 10.1.1.1\n");
    auto& d = Make();
    auto params = Params();
    if (c.dns_param) params.DNSServers = {*base::ParseAddr("10.2.2.2"), *base::ParseAddr("10.3.3.3")};
    auto events = d.Connect(base::Background(), params);
    // Connect succeeds even where the resolver refuses: under systemd-resolved DNS is set only
    // when the link comes up, so the refusal arrives as an event.
    ASSERT_TRUE(events.has_value()) << events.error().Text();
    Event first = NextEvent(*events);
    EXPECT_EQ(fmt::format("{} {}", static_cast<int>(first.Type), first.Text()), c.want_first_event);
    // Under systemd-resolved the call comes from the event translator, before its first event.
    EXPECT_EQ(dns->Calls(), c.want_calls);
    ASSERT_TRUE(d.Disconnect().has_value());
    // In the refusing case the first Down has already been read, so this is a second one, and it
    // comes from Disconnect.
    EXPECT_EQ(UntilDown(*events).back(), "0 encountered SIGINT");
    // The reset has to name the link the servers were set on. It is expected after a refused set
    // too.
    std::string reset = c.mechanism == dns::MechanismSystemdResolved ? "reset 'lo' 1" : "reset 'eth9' 7";
    EXPECT_EQ(dns->Calls().back(), reset);
    driver_.reset();
    // Removed once the driver is gone, so the next case's program does not find the commands of
    // this one.
    fsys::remove(dir_ / "commands");
  }
}

// The scenario pushes no options, so Connect waits for them on the fake clock until it gives up,
// and no real time is spent on that.
TEST_F(Driver, NoPushedOptionsWithinFiveSecondsUsesDefaults) {
  auto dns = Mechanism(dns::MechanismEtcResolvConf);
  Scenario("down=1\n");
  fakeclock::FakeClock clock;
  settings_.clock = &clock;
  auto& d = Make();
  auto events = ConnectDrivingClock(d, base::Background(), Params(), clock);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  // OpenVPN reporting the interface down before any Disconnect is a Down with its reason.
  EXPECT_EQ(UntilDown(*events), (std::vector<std::string>{"1 local ipv4 address: 127.0.0.1, local ipv6 address: ::1",
                                                          "0 network interface removed"}));
  EXPECT_TRUE(log_.Contains("could not get Custom DNS, using defaults"));
  EXPECT_EQ(dns->Calls(), std::vector<std::string>{"set '' 0 1.1.1.1 1.0.0.1 remember"});
  // A Down does not end the connection for the caller: Disconnect is still due after it and
  // succeeds.
  ASSERT_TRUE(d.Disconnect().has_value());
}

// A Connect that fails takes down what it started: no process, configuration or socket stays.
TEST_F(Driver, FailedConnectLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string scenario;
    dns::Mechanism mechanism;
    bool fail_set;
    std::string want;  // the error text, or its start
  } cases[] = {
      {"hold release refused", "hold=refuse\n", dns::MechanismNone, false, "hold refused by test"},
      {"DNS cannot be set", "push=dhcp-option DNS 10.1.1.1\n", dns::MechanismNetworkManager, true, "resolver refused"},
      {"management never served", "management=never\n", dns::MechanismNone, false, "dial unix "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = Mechanism(c.mechanism);
    if (c.fail_set) dns->FailSetDNS(base::NewError("resolver refused"));
    Scenario(c.scenario);
    fakeclock::FakeClock clock;
    settings_.clock = &clock;
    auto& d = Make();
    // Where the socket is never served nobody would write to the FIFO, so that case moves the
    // clock from the start and lets the driver use up its attempts.
    auto r = ConnectDrivingClock(d, base::Background(), Params(), clock, c.scenario != "management=never\n");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the dial error goes on with more text after "dial unix
    // ".
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_FALSE(ProgramRunning());
    EXPECT_FALSE(fsys::exists(settings_.run_dir + "/.config.ovpn"));
    EXPECT_FALSE(fsys::exists(settings_.run_dir + "/openvpn.sock"));
    EXPECT_FALSE(fsys::exists(settings_.run_dir)) << "nothing of the connection stays";
    if (c.fail_set) {
      // Setting DNS failed, yet a reset for the same link is expected, so that nothing a refused
      // call may have done stays.
      EXPECT_EQ(dns->Calls().back(), "reset 'eth9' 7");
    }
    // The driver was given a pointer to this turn's clock, so it has to go before the clock does.
    driver_.reset();
  }
}

// The address ends up on the "remote" line of the configuration. With "x\nup /bin/sh" the part
// after the newline would become a directive of its own, so such an address has to be refused
// before a configuration is written or a process started.
TEST_F(Driver, BadInputFailsBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::function<void(core::ConnectRequest&)> change;
    std::string want;
  } cases[] = {
      {"server address adding a directive", [](core::ConnectRequest& p) { p.Server.Address = "x\nup /bin/sh"; },
       "invalid server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = Make();
    auto p = Params();
    c.change(p);
    auto r = d.Connect(base::Background(), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_FALSE(ProgramRunning());
  }
  // With the CA file gone a valid request fails as well, and the error still carries ENOENT for
  // callers that ask for the errno.
  fsys::remove(dir_ / "ca.crt");
  auto missing_ca = Make().Connect(base::Background(), Params());
  ASSERT_FALSE(missing_ca.has_value());
  EXPECT_EQ(base::ErrnoOf(missing_ca.error()), ENOENT);
}

// However the connection ends, OpenVPN is stopped in order where it can be, a Down reports the
// end, and no process stays: the end of the connection's context kills nothing (Disconnect
// stops OpenVPN with SIGINT, so that it can tell the server), one that ignores SIGINT is killed
// after the limit, and one that dies on its own is a Down before any Disconnect.
TEST_F(Driver, EveryEndIsADownAndLeavesNoProcess) {
  struct Case {
    std::string name;
    std::string scenario;
    bool cancel_context;
    bool kill_program;                // SIGKILL from outside while connected
    // These are alternatives: the exit of the process and the closing of its socket are noticed
    // apart, and whichever comes first gives the one Down.
    std::vector<std::string> before;  // the Downs before Disconnect, at most one
    std::string after;                // the Down after Disconnect
    bool killed_after_limit;
  } cases[] = {
      {"context ended", "", true, false, {}, "0 encountered SIGINT", false},
      {"program killed",
       "",
       false,
       true,
       {"0 OpenVPN exited", "0 OpenVPN management connection closed"},
       "0 disconnected",
       false},
      // Last: the log keeps its line.
      {"SIGINT ignored", "sigint=ignore\n", false, false, {}, "0 disconnected", true},
  };
  // This is real time, kept short so that the case that ignores SIGINT reaches the kill soon. It
  // has to be set before Make.
  settings_.stop_timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = Mechanism(dns::MechanismEtcResolvConf);
    Scenario("push=dhcp-option DNS 10.1.1.1\n" + c.scenario);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto& d = Make();
    auto events = d.Connect(ctx, Params());
    ASSERT_TRUE(events.has_value()) << events.error().Text();
    EXPECT_EQ(NextEvent(*events).Type, EventTypeUp);
    if (c.cancel_context) {
      cancel();
      EXPECT_TRUE(ProgramRunning()) << "the context's end leaves the stop to Disconnect";
    }
    if (c.kill_program) {
      const std::string pid = ReadFile(dir_ / "pid");
      ASSERT_FALSE(pid.empty());
      ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
      auto down = UntilDown(*events);
      ASSERT_EQ(down.size(), 1u);
      EXPECT_TRUE(std::find(c.before.begin(), c.before.end(), down[0]) != c.before.end()) << down[0];
    }
    auto r = d.Disconnect();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // A killed program has nothing left to report, so the text is the plain "disconnected" and not
    // the one for SIGINT.
    EXPECT_EQ(UntilDown(*events), std::vector<std::string>{c.after});
    EXPECT_FALSE(events->TryRecv()) << "one Down after Disconnect";
    EXPECT_EQ(dns->Calls().back(), "reset '' 0");
    EXPECT_FALSE(ProgramRunning());
    EXPECT_EQ(log_.Contains("did not end within"), c.killed_after_limit);
    driver_.reset();
    // Releases the context in the cases that did not cancel it; for the first case it is a
    // repeated call.
    cancel();
  }
}

TEST(PushedOptions, Parts) {
  auto logger = logging::Nop();
  auto got =
      parsePushedOptions(*logger, {"route-gateway 10.8.0.1", "dhcp-option DNS 10.0.0.1",
                                   "ifconfig 10.8.0.6 255.255.255.0", "dhcp-option DNS fd00::53", "dhcp-option DNS x",
                                   "ifconfig 10.8.0.7 x", "dhcp-option DOMAIN example.com"});
  ASSERT_EQ(got.dns.size(), 2u);
  EXPECT_EQ(got.dns[0].String(), "10.0.0.1");
  EXPECT_EQ(got.dns[1].String(), "fd00::53");
  ASSERT_TRUE(got.localIP.has_value());
  EXPECT_EQ(got.localIP->String(), "10.8.0.7");
  auto none = parsePushedOptions(*logger, {});
  EXPECT_TRUE(none.dns.empty());
  EXPECT_FALSE(none.localIP.has_value());
}

TEST(IprouteHelper, DefaultPath) {
  // With the variable set in the environment the default path is not what can be expected, so the
  // test steps aside.
  if (std::getenv("SKYFARROW_IPROUTE")) GTEST_SKIP();
  EXPECT_EQ(IprouteHelperPath(), "/usr/libexec/skyfarrow/skyfarrow-ip");
}

}  // namespace
}  // namespace vpndri::openvpn
