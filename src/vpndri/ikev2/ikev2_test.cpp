#include "vpndri/ikev2/ikev2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing/fakevici/fake_vici.h"
#include "testing/heapwatch/heapwatch.h"

namespace vpndri::ikev2 {
namespace {

using testing::fakevici::FakeVici;
using vici::Message;

class FakeNetctl : public netctl::Interface {
 public:
  base::Result<void> ClearIPsec(uint32_t reqid) override {
    EXPECT_EQ(reqid, kReqid);
    ++cleared;
    return {};
  }
  base::Result<void> SetXfrmOutputMarks(uint32_t, uint32_t, uint32_t) override { return {}; }
  base::Result<netctl::IPsecCarrier> FindIPsecCarrier(uint32_t, uint32_t) override { return netctl::IPsecCarrier{}; }
  std::atomic<int> cleared{0};
};

// Records host changes the driver makes.
struct Host {
  std::mutex mu;
  std::vector<std::string> calls;
  int mtu = 1500;
  bool mtu_readable = true;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

class IKEv2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ikev2-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_dir_ = dir_ + "/run";
    sock_ = dir_ + "/fake.vici";
    SetConnectionName("skyfarrow");
  }
  void TearDown() override {
    driver_.reset();
    vici_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    SetConnectionName("skyfarrow");
  }

  // A charon stand-in that records its arguments and links the fake VICI socket into place.
  std::string StandIn(const std::string& body) {
    std::string path = dir_ + "/charon";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string GoodStandIn() {
    return StandIn("echo \"$@\" > " + dir_ + "/args\nln -s " + sock_ + " " + run_dir_ + "/charon.vici\nexec sleep 600");
  }

  void MakeDriver(const std::string& program) {
    Options o;
    o.run_dir = run_dir_;
    o.program = program;
    o.netctl = netctl_;
    o.get_mtu = [this](std::string_view name) -> base::Result<int> {
      host_.Add("get_mtu " + std::string(name));
      if (!host_.mtu_readable) return base::Fail(base::NewError("no such device"));
      return host_.mtu;
    };
    o.set_mtu = [this](std::string_view name, int mtu) -> base::Result<void> {
      host_.Add("set_mtu " + std::string(name) + " " + std::to_string(mtu));
      return {};
    };
    o.set_dns = [this](const dns::NetIface& i, const std::vector<base::IPAddr>& s,
                       bool remember) -> base::Result<void> {
      std::string line = "set_dns " + i.Name + "/" + std::to_string(i.Index);
      for (const auto& ip : s) line += " " + ip.String();
      host_.Add(line + (remember ? " remember" : ""));
      return {};
    };
    o.reset_dns = [this](const dns::NetIface& i) -> base::Result<void> {
      host_.Add("reset_dns " + i.Name);
      return {};
    };
    o.clear_routes = [this]() -> base::Result<void> {
      ++routes_cleared_;
      return {};
    };
    o.stop_timeout = std::chrono::milliseconds(300);
    driver_ = std::make_unique<CharonIKEv2>(std::move(o));
  }

  static core::ConnectRequest Params() {
    core::ConnectRequest p;
    p.Protocol = core::kIKEv2IPSec;
    p.Interface = {"eth0", 7};
    p.Username = "alice";
    p.Password = base::SecureString("s3cret");
    p.Server.Address = "203.0.113.9";
    return p;
  }

  std::string dir_, run_dir_, sock_;
  Host host_;
  std::shared_ptr<FakeNetctl> netctl_ = std::make_shared<FakeNetctl>();
  std::atomic<int> routes_cleared_{0};
  std::unique_ptr<FakeVici> vici_;
  std::unique_ptr<CharonIKEv2> driver_;
};

TEST_F(IKEv2Test, SendsTheCommandSequenceAndReportsUpAndDown) {
  SetConnectionName("corp");
  vici_ = std::make_unique<FakeVici>(sock_);
  MakeDriver(GoodStandIn());
  auto p = Params();
  p.DNSServers = {*base::ParseAddr("10.0.0.53"), *base::ParseAddr("10.0.0.54")};
  auto evt = driver_->Connect(base::Background(), p);
  ASSERT_TRUE(evt) << evt.error().Text();

  std::ifstream args(dir_ + "/args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--debug-ike 0");
  struct stat st {};
  ASSERT_EQ(::stat(run_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(vici_->Log(),
            (std::vector<std::string>{
                "version {}",
                "register ike-updown",
                "register child-updown",
                "register log",
                "load-shared {id: alice type: EAP data: s3cret owners: [alice]}",
                "load-conn {corp: {vips: [0.0.0.0] local_addrs: [0.0.0.0/0] local: {auth: eap-mschapv2 "
                "id: alice} remote_addrs: [203.0.113.9] remote: {auth: pubkey} children: {corp: "
                "{local_ts: [10.6.0.0/16] remote_ts: [0.0.0.0/0] reqid: 2220220220}} version: 2 dpd_delay: 10s}}",
                "list-sas {}",
                "initiate {child: corp ike: corp timeout: 0 loglevel: 0}",
            }));
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"set_dns eth0/7 10.0.0.53 10.0.0.54 remember", "get_mtu eth0",
                                                    "set_mtu eth0 1400"}));

  // Charon's events become driver events.
  Message log;
  log.SetText("msg", "establishing CHILD_SA");
  vici_->SendEvent("log", log);
  Message up;
  up.SetText("up", "yes");
  Message& sa = up.SetSection("corp");
  sa.SetText("state", "ESTABLISHED");
  sa.SetList("local-vips", {"10.6.1.5"});
  sa.SetText("local-host", "192.168.1.20");
  // The IKE SA up is no Up yet: the child SA, which carries the traffic, is.
  vici_->SendEvent("ike-updown", up);
  vici_->SendEvent("child-updown", up);
  Message other = up;
  other.SetText("up", "no");
  vici_->SendEvent("ike-updown", other);
  Message foreign;
  foreign.SetText("other", "x");  // no section under the connection name: no event
  vici_->SendEvent("ike-updown", foreign);

  auto e1 = evt->Recv();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->Type, EventTypeInfo);
  EXPECT_EQ(e1->Text(), "establishing CHILD_SA");
  auto e2 = evt->Recv();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Type, EventTypeUp);
  EXPECT_EQ(e2->Text(), "local ipv4 address: 10.6.1.5");
  auto e3 = evt->Recv();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->Type, EventTypeDown);
  EXPECT_EQ(e3->Text(), "local ipv4 address: 10.6.1.5");

  // What skyfarrow-charon writes beside charon's files.
  std::ofstream(run_dir_ + "/strongswan.conf") << "charon {}\n";
  ASSERT_TRUE(driver_->Disconnect());
  auto last = evt->Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Type, EventTypeDown);
  EXPECT_EQ(last->Payload, nullptr);
  EXPECT_EQ(vici_->Log().back(), "terminate {child: corp ike: corp timeout: 2000}");
  // Nothing of the connection stays in the run directory, nor the directory itself.
  EXPECT_NE(::stat(run_dir_.c_str(), &st), 0) << "the run directory stays";
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"set_mtu eth0 1500", "reset_dns eth0"}));
  EXPECT_EQ(netctl_->cleared, 1);
  EXPECT_EQ(routes_cleared_, 1);

  // The lowered MTU is never read back as the original one.
  auto again = driver_->Connect(base::Background(), Params());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"set_dns eth0/7 1.1.1.1 1.0.0.1 remember", "set_mtu eth0 1400"}));
  ASSERT_TRUE(driver_->Disconnect());
}

// No connection outlives charon: charon ending, its VICI session closing or the child SA going
// down is one Down with its reason before any Disconnect; Disconnect then stops charon (killing
// one that ignores SIGTERM), clears what it left and delivers the final Down.
TEST_F(IKEv2Test, EndOfCharonOrOfItsTunnelIsADown) {
  struct Case {
    const char* name;
    std::string trap;  // shell line run before charon's sleep
    std::function<void(int pid)> end;
    std::string down;  // the reason of the Down before Disconnect; empty: none
  };
  Message child_down;
  Message& sa = child_down.SetSection("skyfarrow");
  sa.SetList("local-vips", {"10.6.1.5"});
  const std::vector<Case> cases = {
      {"charon killed", "", [](int pid) { ::kill(pid, SIGKILL); }, "charon exited: signal: killed"},
      {"session closed", "", [this](int) { vici_.reset(); }, "charon's VICI session closed"},
      {"child SA down", "", [&](int) { vici_->SendEvent("child-updown", child_down); }, "local ipv4 address: 10.6.1.5"},
      {"SIGTERM ignored", "trap '' TERM", [](int) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vici_ = std::make_unique<FakeVici>(sock_);
    MakeDriver(StandIn(c.trap + "\necho $$ > " + dir_ + "/pid\nln -sf " + sock_ + " " + run_dir_ +
                       "/charon.vici\nexec sleep 600"));
    auto evt = driver_->Connect(base::Background(), Params());
    ASSERT_TRUE(evt) << evt.error().Text();
    int pid = 0;
    std::ifstream(dir_ + "/pid") >> pid;
    ASSERT_GT(pid, 0);
    c.end(pid);
    if (!c.down.empty()) {
      auto e = evt->RecvFor(std::chrono::seconds(30));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Type, EventTypeDown);
      EXPECT_EQ(e->Text(), c.down);
    }
    EXPECT_TRUE(driver_->Disconnect());
    auto last = evt->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Type, EventTypeDown);
    EXPECT_EQ(last->Payload, nullptr) << last->Text();
    EXPECT_FALSE(evt->TryRecv()) << "one Down before Disconnect at most";
    EXPECT_NE(::kill(pid, 0), 0) << "charon is gone";
    driver_.reset();
    vici_.reset();
  }
  EXPECT_EQ(routes_cleared_, static_cast<int>(cases.size()));
}

// A daemon killed while connected cannot restore the physical interface's MTU nor stop charon:
// the next one does both at start, from what the run directory records. Of the host's TUN
// devices it deletes only those the recorded charon or its children hold: "ipsec0" of a charon
// the host runs itself stays.
TEST_F(IKEv2Test, LeftoversOfAKilledRunAreClearedAtStart) {
  vici_ = std::make_unique<FakeVici>(sock_);
  MakeDriver(GoodStandIn());
  ASSERT_TRUE(driver_->Connect(base::Background(), Params()));
  std::ifstream record(run_dir_ + "/" + kProcessRecordName);
  int pid = 0;
  record >> pid;
  ASSERT_GT(pid, 0);
  host_.Take();

  Options o;
  o.run_dir = run_dir_;
  o.set_mtu = [this](std::string_view name, int mtu) -> base::Result<void> {
    host_.Add("set_mtu " + std::string(name) + " " + std::to_string(mtu));
    return {};
  };
  o.clear_routes = [this]() -> base::Result<void> {
    ++routes_cleared_;
    return {};
  };
  o.stop_timeout = std::chrono::milliseconds(300);
  o.netctl = netctl_;
  // The descriptors as the kernel shows them: the recorded process holds a TUN device and a
  // plain file, its child (charon) another TUN device; nothing of the run holds "ipsec0".
  o.proc_root = dir_ + "/proc";
  const std::string self = fmt::format("{}/{}", o.proc_root, pid);
  const std::string child = o.proc_root + "/4242";
  for (const auto& d : {self + "/fdinfo", self + "/task/" + std::to_string(pid), child + "/fdinfo"}) {
    std::filesystem::create_directories(d);
  }
  std::ofstream(self + "/task/" + std::to_string(pid) + "/children") << "4242 ";
  std::ofstream(self + "/fdinfo/3") << "pos:\t0\nflags:\t0100002\nmnt_id:\t26\nino:\t7\n";
  std::ofstream(self + "/fdinfo/4") << "pos:\t0\nflags:\t0104002\nmnt_id:\t26\nino:\t8\niff:\tipsec1\n";
  std::ofstream(child + "/fdinfo/5") << "pos:\t0\nflags:\t0104002\nmnt_id:\t26\nino:\t9\niff:\tipsec2\n";
  o.delete_links =
      [this](const std::function<bool(std::string_view)>& owned) -> base::Result<std::vector<std::string>> {
    std::string line = "delete_links";
    for (const char* name : {"ipsec0", "ipsec1", "ipsec2", "ipsec"}) line += fmt::format(" {}={}", name, owned(name));
    host_.Add(line);
    return std::vector<std::string>{};
  };
  const int cleared = netctl_->cleared;
  ClearLeftovers(o, *logging::Nop());
  EXPECT_EQ(netctl_->cleared, cleared + 1);
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"set_mtu eth0 1500",
                                                    "delete_links ipsec0=false ipsec1=true ipsec2=true ipsec=false"}));
  EXPECT_EQ(routes_cleared_, 1);
  // The stand-in ended (the driver reaps it); the records are gone.
  EXPECT_FALSE(std::ifstream(run_dir_ + "/" + kProcessRecordName).good());
  EXPECT_FALSE(std::ifstream(run_dir_ + "/mtu").good());
  // Nothing recorded: nothing to do.
  ClearLeftovers(o, *logging::Nop());
  EXPECT_TRUE(host_.Take().empty());
  EXPECT_EQ(routes_cleared_, 1);
  // A record whose process is gone (the number given to another since, with another start
  // time): no device is taken for its charon's.
  std::filesystem::create_directories(run_dir_);
  std::ofstream(run_dir_ + "/" + kProcessRecordName) << pid << " 1\n";
  ClearLeftovers(o, *logging::Nop());
  EXPECT_TRUE(host_.Take().empty());
}

TEST_F(IKEv2Test, FailedCommandsUndoTheHostAndStopTheSequence) {
  struct Case {
    const char* name;
    std::string cmd;
    Message reply;
    std::string want_error;
    std::string last_cmd;
  };
  Message errmsg;
  errmsg.SetText("success", "no");
  errmsg.SetText("errmsg", "unknown proposal");
  Message bare_no;
  bare_no.SetText("success", "no");
  std::vector<Case> cases = {
      {"load-conn errmsg", "load-conn", errmsg, "unknown proposal", "load-conn"},
      {"load-conn without success", "load-conn", bare_no, "load-conn: command failed", "load-conn"},
      {"initiate without success", "initiate", bare_no, "initiate: command failed", "initiate"},
      {"load-shared errmsg", "load-shared", errmsg, "unknown proposal", "load-shared"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vici_ = std::make_unique<FakeVici>(sock_);
    vici_->Reply(c.cmd, c.reply);
    MakeDriver(GoodStandIn());
    auto evt = driver_->Connect(base::Background(), Params());
    ASSERT_FALSE(evt);
    EXPECT_EQ(evt.error().Text(), c.want_error);
    auto log = vici_->Log();
    EXPECT_EQ(log.back().substr(0, c.last_cmd.size()), c.last_cmd);
    // DNS and MTU are put back; charon is gone.
    auto calls = host_.Take();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "set_mtu eth0 1500");
    EXPECT_EQ(calls.back(), "reset_dns eth0");
    EXPECT_FALSE(std::filesystem::exists(run_dir_)) << "the run directory stays";
    driver_.reset();
    vici_.reset();
  }
}

// The EAP password goes to charon and leaves no copy in the memory Connect frees, whether charon
// takes it or refuses it. Only the connecting thread's frees are searched: the stand-in's side of
// the socket keeps its own record.
TEST_F(IKEv2Test, PasswordLeavesNoCopyInFreedMemory) {
  const std::string password = "Zq8!eap-canary-password-5d0b97c1";
  Message refused;
  refused.SetText("success", "no");
  refused.SetText("errmsg", "bad secret");
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    vici_ = std::make_unique<FakeVici>(sock_);
    if (!accept) vici_->Reply("load-shared", refused);
    MakeDriver(GoodStandIn());
    auto p = Params();
    p.Password = base::SecureString(password);
    {
      testing::heapwatch::Watch watch(password);
      auto evt = driver_->Connect(base::Background(), p);
      EXPECT_EQ(bool(evt), accept);
      EXPECT_EQ(watch.Found(), 0u) << "a freed buffer still held the password";
    }
    EXPECT_EQ(vici_->Log().at(4).find("load-shared {id: alice type: EAP data: " + password), 0u);
    if (accept) {
      ASSERT_TRUE(driver_->Disconnect());
    }
    driver_.reset();
    vici_.reset();
  }
}

TEST_F(IKEv2Test, UnreadableMTUIsNeitherLoweredNorRestored) {
  vici_ = std::make_unique<FakeVici>(sock_);
  MakeDriver(GoodStandIn());
  host_.mtu_readable = false;
  ASSERT_TRUE(driver_->Connect(base::Background(), Params()));
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"set_dns eth0/7 1.1.1.1 1.0.0.1 remember", "get_mtu eth0"}));
  ASSERT_TRUE(driver_->Disconnect());
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"reset_dns eth0"}));
  host_.mtu_readable = true;
  ASSERT_TRUE(driver_->Connect(base::Background(), Params()));
  EXPECT_EQ(host_.Take(),
            (std::vector<std::string>{"set_dns eth0/7 1.1.1.1 1.0.0.1 remember", "get_mtu eth0", "set_mtu eth0 1400"}));
  ASSERT_TRUE(driver_->Disconnect());
}

TEST_F(IKEv2Test, CharonEndingEarlyFailsConnect) {
  MakeDriver(StandIn("exit 3"));
  auto evt = driver_->Connect(base::Background(), Params());
  ASSERT_FALSE(evt);
  EXPECT_EQ(evt.error().Text(), "exit status 3");
  EXPECT_TRUE(host_.Take().empty());
}

TEST_F(IKEv2Test, SocketThatNeverAppearsFailsAfterSixAttempts) {
  MakeDriver(StandIn("exec sleep 600"));
  auto evt = driver_->Connect(base::Background(), Params());
  ASSERT_FALSE(evt);
  EXPECT_EQ(evt.error().Text().rfind("charon initialization failure: ", 0), 0u) << evt.error().Text();
}

TEST_F(IKEv2Test, ConnectAfterAFailureKillsTheOldCharon) {
  // The first stand-in writes its pid; the second start must find it gone.
  vici_ = std::make_unique<FakeVici>(sock_);
  Message bad;
  bad.SetText("errmsg", "boom");
  vici_->Reply("initiate", bad);
  MakeDriver(StandIn("echo $$ > " + dir_ + "/pid\nln -s " + sock_ + " " + run_dir_ + "/charon.vici\nexec sleep 600"));
  ASSERT_FALSE(driver_->Connect(base::Background(), Params()));
  std::ifstream in(dir_ + "/pid");
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
}  // namespace vpndri::ikev2
