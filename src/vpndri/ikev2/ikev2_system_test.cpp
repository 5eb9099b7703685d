// A real charon started by the driver (through skyfarrow-charon) against a charon responder,
// each in its own network and mount namespace. Each test runs twice: with ESP in userspace on
// both ends (kernel-libipsec), as on kernels without ESP, and with the kernel's ESP on both ends,
// as on Debian's own kernel (scripts/kernel-test runs it there; a kernel without ESP skips it).
// IKE, EAP-MSCHAPv2 and the SA are real.
// One test also runs a charon of the client host's own beside the driver's, as strongSwan's
// packages start one, with IPsec policies and routes of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "netctl/netctl.h"
#include "testing/netns/netns.h"
#include "testing/tempdir/temp_dir.h"
#include "vpndri/ikev2/ikev2.h"
#include "vpndri/ikev2/vici/vici.h"

#ifndef SF_CHARON_WRAPPER
#error "SF_CHARON_WRAPPER must name the built skyfarrow-charon"
#endif

namespace vpndri::ikev2 {
namespace {

using testing::netns::Netns;

std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

void Sh(const std::string& cmd) {
  auto run = base::RunProcess(base::Background(), "/bin/sh", {"-c", cmd});
  ASSERT_FALSE(run.start_error) << cmd << ": " << run.start_error.Text();
  ASSERT_FALSE(run.exit_error) << cmd << ": " << run.exit_error.Text() << "\n" << run.output;
}

// Debian's charon in the namespace and a mount namespace of its own with dir over /run, set up
// by dir/strongswan.conf with the plugins given, on the standard IKE ports; ended with the object.
class Charon {
 public:
  Charon(const Netns& ns, const std::string& dir, const std::string& plugins) : dir_(dir) {
    std::ofstream(dir + "/strongswan.conf") << "charon {\n  load_modular = no\n  load = " << plugins
                                            << "\n  plugins {\n    vici {\n      socket = unix:///run/charon.vici\n"
                                               "    }\n  }\n}\n";
    auto child = base::Launch(
        "ip",
        {.args = {"netns", "exec", ns.name(), "unshare", "-m", "sh", "-c",
                  "mount --bind \"$0\" /run && STRONGSWAN_CONF=/run/strongswan.conf exec /usr/lib/ipsec/charon", dir},
         .search_path = true,
         .fds = {{STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}}});
    EXPECT_TRUE(child) << child.error().Text();
    if (child) child_ = std::move(*child);
  }
  ~Charon() {
    if (child_.Valid()) {
      base::IgnoreError(child_.Signal(SIGTERM), "charon may have ended on its own");
      base::IgnoreError(child_.Wait(), "the test is over");
    }
  }

  base::Result<std::unique_ptr<vici::Session>> Open() {
    const std::string sock = dir_ + "/charon.vici";
    base::Error last = base::NewError("socket never appeared");
    for (int i = 0; i < 100; ++i) {  // charon needs a moment to come up; bounded
      auto s = vici::Session::Open(sock);
      if (s) return s;
      last = s.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return base::Fail(last);
  }

  // Whether it is still running.
  bool Running() {
    auto ended = child_.WaitFor(std::chrono::milliseconds(0));
    return ended && !*ended;
  }

 private:
  std::string dir_;
  base::Child child_;
};

void MustSucceed(vici::Session& s, const char* cmd, const vici::Message& m) {
  auto r = s.CommandRequest(cmd, m);
  ASSERT_TRUE(r) << cmd << ": " << r.error().Text();
  ASSERT_EQ(r->Text("success"), "yes") << cmd << ": " << r->DebugText();
}

// Where both ends handle ESP.
enum class Esp { kUserspace, kKernel };

std::string EspName(const ::testing::TestParamInfo<Esp>& info) {
  return info.param == Esp::kKernel ? "KernelEsp" : "UserspaceEsp";
}

// Whether this kernel takes an ESP state (in a namespace of its own).
bool KernelHasEsp() {
  auto ns = Netns::Create("ikesp");
  if (!ns) return false;
  auto r = ns->ExecCommand({"ip", "xfrm", "state", "add", "src", "192.0.2.1", "dst", "192.0.2.2", "proto", "esp", "spi",
                            "0x100", "mode", "tunnel", "aead", "rfc4106(gcm(aes))",
                            "0x00112233445566778899aabbccddeeff00112233", "128"});
  return r && r->status == 0;
}

// A gateway in a namespace of its own and a client namespace joined to it, the driver's
// connection parameters and options; the driver's charon runs in the client namespace.
class IKEv2System : public ::testing::Test {
 protected:
  // Userspace ESP unless a parameterised suite below says otherwise.
  virtual Esp Mode() const { return Esp::kUserspace; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon not installed";
    kernel_esp_ = Mode() == Esp::kKernel;
    if (kernel_esp_ && !KernelHasEsp()) GTEST_SKIP() << "this kernel has no ESP";
    pki_ = tmp_.path() + "/pki";
    Sh("mkdir -p " + pki_ + "/cacerts && cd " + pki_ +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out cacerts/ca.pem -subj /CN=TestCA -days 2 "
       "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout gw.key -out gw.csr -subj /CN=gw.test 2>/dev/null "
       "&& printf 'subjectAltName=DNS:gw.test,IP:198.18.1.1\\n' > ext.cnf && openssl x509 -req -in gw.csr -CA "
       "cacerts/ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 2 -extfile ext.cnf 2>/dev/null");

    auto client = Netns::Create("ikc");
    auto gateway = Netns::Create("ikg");
    ASSERT_TRUE(client && gateway);
    client_.emplace(std::move(*client));
    gateway_.emplace(std::move(*gateway));
    ASSERT_TRUE(testing::netns::AddVethPair(*client_, "ikc0", *gateway_, "ikg0"));
    ASSERT_TRUE(testing::netns::AddAddress(*client_, "ikc0", "198.18.1.2/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*gateway_, "ikg0", "198.18.1.1/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*gateway_, "lo", "10.6.0.1/32"));

    const std::string gw_dir = tmp_.path() + "/gw";
    ASSERT_EQ(::mkdir(gw_dir.c_str(), 0700), 0);
    // The gateway handles ESP where the driver's charon does.
    responder_.emplace(*gateway_, gw_dir,
                       std::string("random nonce aes sha1 sha2 hmac kdf openssl pem pkcs1 pkcs8 x509 revocation "
                                   "constraints pubkey eap-identity eap-mschapv2 ") +
                           (kernel_esp_ ? "" : "kernel-libipsec ") + "kernel-netlink socket-default vici");
    auto rs = responder_->Open();
    ASSERT_TRUE(rs) << rs.error().Text();
    auto& s = **rs;
    vici::Message cert;
    cert.SetText("type", "X509");
    cert.SetText("flag", "NONE");
    cert.SetText("data", ReadFile(pki_ + "/gw.pem"));
    MustSucceed(s, "load-cert", cert);
    vici::Message key;
    key.SetText("type", "rsa");
    key.SetText("data", ReadFile(pki_ + "/gw.key"));
    MustSucceed(s, "load-key", key);
    vici::Message secret;
    secret.SetText("id", "alice");
    secret.SetText("type", "EAP");
    secret.SetText("data", "correct horse");
    secret.SetList("owners", {"alice"});
    MustSucceed(s, "load-shared", secret);
    vici::Message pool;
    pool.SetSection("clients").SetText("addrs", "10.6.1.0/24");
    MustSucceed(s, "load-pool", pool);
    MustSucceed(s, "load-conn", GatewayConnection(false));

    // The driver's charon inherits the namespace from the thread that connects.
    const std::string run_dir = tmp_.path() + "/client";
    ::setenv("SKYFARROW_IKEV2_DIR", run_dir.c_str(), 1);
    ::setenv("SKYFARROW_CHARON_CACERTS", (pki_ + "/cacerts").c_str(), 1);
    if (kernel_esp_) {
      ::unsetenv("SKYFARROW_CHARON_KERNEL");
    } else {
      ::setenv("SKYFARROW_CHARON_KERNEL", "libipsec", 1);
    }
    options_.run_dir = run_dir;
    options_.program = SF_CHARON_WRAPPER;
    options_.set_dns = [this](const dns::NetIface& i, const std::vector<base::IPAddr>& servers,
                              bool) -> base::Result<void> {
      dns_calls_.push_back("set " + i.Name + " " + servers.at(0).String());
      return {};
    };
    options_.reset_dns = [this](const dns::NetIface& i) -> base::Result<void> {
      dns_calls_.push_back("reset " + i.Name);
      return {};
    };
    params_.Protocol = core::kIKEv2IPSec;
    params_.Interface = {"ikc0", 2};
    params_.Username = "alice";
    params_.Password = base::SecureString("correct horse");
    params_.Server.Address = "198.18.1.1";
    params_.DNSServers = {*base::ParseAddr("10.6.0.53")};
  }

  // The gateway's connection; with encap it sends ESP in UDP as though a NAT lay between, as
  // most users' home routers make it.
  vici::Message GatewayConnection(bool encap) {
    vici::Message conn;
    auto& c = conn.SetSection("gw");
    c.SetList("local_addrs", {"198.18.1.1"});
    c.SetList("pools", {"clients"});
    if (encap) c.SetText("encap", "yes");
    auto& local = c.SetSection("local");
    local.SetText("auth", "pubkey");
    local.SetList("certs", {ReadFile(pki_ + "/gw.pem")});
    auto& remote = c.SetSection("remote");
    remote.SetText("auth", "eap-mschapv2");
    remote.SetText("eap_id", "%any");
    c.SetSection("children").SetSection("tun").SetList("local_ts", {"0.0.0.0/0"});
    c.SetText("version", "2");
    return conn;
  }

  // Connects in the client namespace and waits, bounded, for the Up event.
  void ConnectUp(CharonIKEv2& driver, std::optional<EventChannel>& evt) {
    auto connected = client_->RunIn([&] { return driver.Connect(base::Background(), params_); });
    ASSERT_TRUE(connected);
    ASSERT_TRUE(*connected) << connected->error().Text();
    evt = **connected;
    std::optional<Event> up;
    for (int i = 0; i < 200 && !up; ++i) {  // progress events come first; bounded
      auto e = evt->RecvFor(std::chrono::seconds(20));
      ASSERT_TRUE(e) << "no Up event";
      if (e->Type == EventTypeUp) up = *e;
      ASSERT_NE(e->Type, EventTypeDown) << e->Text();
    }
    ASSERT_TRUE(up);
    const PeerInfo* info = up->As<PeerInfo>();
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->IPv4Addr);
    EXPECT_EQ(info->IPv4Addr->String().rfind("10.6.1.", 0), 0u) << info->IPv4Addr->String();
    auto ping = client_->ExecCommand({"ping", "-c", "2", "-W", "2", "10.6.0.1"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 0) << ping->out << ping->err;
    // With the kernel's ESP the SAs of the connection are the kernel's; with kernel-libipsec none are.
    const std::string states = InClient({"ip", "xfrm", "state"});
    EXPECT_EQ(states.find("reqid " + std::to_string(kReqid)) != std::string::npos, kernel_esp_) << states;
  }

  // Disconnects in the client namespace and waits, bounded, for the driver's final Down.
  void Disconnect(CharonIKEv2& driver, EventChannel& evt) {
    auto down = client_->RunIn([&] { return driver.Disconnect(); });
    ASSERT_TRUE(down && *down);
    // Charon's last log lines and its own report of the SA going down may come before or after
    // the driver's final Down (the reader hands them on on its own thread): look for that Down.
    std::optional<Event> last;
    while (auto e = evt.RecvFor(std::chrono::seconds(20))) {
      if (e->Type == EventTypeDown && e->Payload == nullptr) {
        last = *e;
        break;
      }
    }
    ASSERT_TRUE(last) << "no final Down after Disconnect";
  }

  std::string InClient(const std::vector<std::string>& argv) {
    auto out = client_->Exec(argv);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or("");
  }

  testing::tempdir::TempDir tmp_;
  bool kernel_esp_ = false;
  std::string pki_;
  std::optional<Netns> client_, gateway_;
  std::optional<Charon> responder_;
  Options options_;
  core::ConnectRequest params_;
  std::vector<std::string> dns_calls_;
};

// Each test with both ESPs.
class IKEv2BothEsp : public IKEv2System, public ::testing::WithParamInterface<Esp> {
 protected:
  Esp Mode() const override { return GetParam(); }
};

TEST_P(IKEv2BothEsp, TunnelComesUpCarriesTrafficAndIsCleared) {
  auto driver = std::make_unique<CharonIKEv2>(options_);
  std::optional<EventChannel> evt;
  ConnectUp(*driver, evt);
  if (HasFatalFailure()) return;

  auto mtu = client_->RunIn([] { return netctl::GetIfaceMTU("ikc0"); });
  ASSERT_TRUE(mtu && *mtu);
  EXPECT_EQ(**mtu, 1400);

  Disconnect(*driver, *evt);
  if (HasFatalFailure()) return;

  mtu = client_->RunIn([] { return netctl::GetIfaceMTU("ikc0"); });
  ASSERT_TRUE(mtu && *mtu);
  EXPECT_EQ(**mtu, 1500);
  EXPECT_EQ(dns_calls_, (std::vector<std::string>{"set ikc0 10.6.0.53", "reset ikc0"}));
  EXPECT_EQ(InClient({"ip", "xfrm", "state"}), "");
  auto ping = client_->ExecCommand({"ping", "-c", "1", "-W", "1", "10.6.0.1"});
  ASSERT_TRUE(ping);
  EXPECT_NE(ping->status, 0) << "traffic still reaches the gateway's inner address";
  driver.reset();
}

// The kill switch's IKEv2 table lets out what the host's IPsec processing marked: behind a NAT
// the kernel's SAs of the connection carry ESP in UDP to and from the IKE port 4500, and the
// output marks go on them (the outbound SA, to the gateway's port, gets the second mark) while
// the tunnel keeps carrying traffic. With ESP in userspace the kernel holds no SA to mark.
TEST_P(IKEv2BothEsp, OutputMarksGoOnTheSAsOfTheIKEPorts) {
  auto rs = responder_->Open();
  ASSERT_TRUE(rs) << rs.error().Text();
  MustSucceed(**rs, "load-conn", GatewayConnection(true));
  auto driver = std::make_unique<CharonIKEv2>(options_);
  std::optional<EventChannel> evt;
  ConnectUp(*driver, evt);
  if (HasFatalFailure()) return;

  auto marked = client_->RunIn([] { return netctl::Netctl().SetXfrmOutputMarks(kReqid, 546, 273); });
  ASSERT_TRUE(marked);
  const std::string states = InClient({"ip", "xfrm", "state"});
  if (!kernel_esp_) {
    ASSERT_FALSE(*marked);
    EXPECT_TRUE(base::Is(marked->error(), netctl::ErrUnexpectedConfiguration)) << marked->error().Text();
  } else {
    ASSERT_TRUE(*marked) << marked->error().Text() << "\n" << states;
    // ip(8) lists a state as "src A dst B" and then its details, the output mark among them.
    struct Want {
      const char* from;
      const char* encap;
      const char* mark;
    };
    for (const Want w : {Want{"src 198.18.1.2 dst 198.18.1.1", "dport 4500 ", "output-mark 0x111"},
                         Want{"src 198.18.1.1 dst 198.18.1.2", "sport 4500 ", "output-mark 0x222"}}) {
      auto at = states.find(w.from);
      ASSERT_NE(at, std::string::npos) << w.from << "\n" << states;
      const std::string block = states.substr(at, states.find("\nsrc ", at + 1) - at);
      EXPECT_NE(block.find(w.encap), std::string::npos) << block;
      EXPECT_NE(block.find(w.mark), std::string::npos) << block;
    }
    auto ping = client_->ExecCommand({"ping", "-c", "2", "-W", "2", "10.6.0.1"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 0) << "no traffic through the marked SAs\n" << ping->out << ping->err;
  }
  Disconnect(*driver, *evt);
  driver.reset();
}

// What carries the connection, as the kill switch is told from the Up on, and nothing once it is
// down: with the kernel's ESP the kernel's xfrm states; with ESP in userspace charon's TUN device,
// into which its routes (in its own table) lead, and no xfrm state in the kernel.
TEST_P(IKEv2BothEsp, WhatCarriesTheConnectionIsFound) {
  auto driver = std::make_unique<CharonIKEv2>(options_);
  netctl::Netctl nc;
  auto carrier = [&] {
    auto found = client_->RunIn([&] { return nc.FindIPsecCarrier(kReqid, kCharonTable); });
    EXPECT_TRUE(found && *found) << (found ? found->error().Text() : found.error().Text());
    return found && *found ? **found : netctl::IPsecCarrier{.kernel_states = true, .device = "unread"};
  };
  EXPECT_EQ(carrier(), netctl::IPsecCarrier{});
  std::optional<EventChannel> evt;
  ConnectUp(*driver, evt);
  if (HasFatalFailure()) return;
  const netctl::IPsecCarrier up = carrier();
  if (kernel_esp_) {
    EXPECT_EQ(up, netctl::IPsecCarrier{.kernel_states = true});
  } else {
    EXPECT_FALSE(up.kernel_states);
    ASSERT_NE(up.device, "");
    EXPECT_NE(InClient({"ip", "-d", "link", "show", "dev", up.device}).find(" tun "), std::string::npos);
    EXPECT_NE(InClient({"ip", "route", "show", "table", std::to_string(kCharonTable), "dev", up.device}), "");
  }
  Disconnect(*driver, *evt);
  if (HasFatalFailure()) return;
  EXPECT_EQ(carrier(), netctl::IPsecCarrier{});
  driver.reset();
}

// The host's own charon, as strongSwan's packages run it: UDP 500 and 4500 on every address,
// routes in table 220 under a rule of priority 220. Beside it the driver's charon connects, and
// neither a disconnect nor the clearing after a killed charon takes the host's IPsec policies,
// routes or rule.
TEST_P(IKEv2BothEsp, LivesBesideTheHostsOwnCharon) {
  const std::string host_dir = tmp_.path() + "/host";
  ASSERT_EQ(::mkdir(host_dir.c_str(), 0700), 0);
  Charon host_charon(*client_, host_dir, "random nonce openssl kernel-netlink socket-default vici");
  auto host_vici = host_charon.Open();
  ASSERT_TRUE(host_vici) << host_vici.error().Text();
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {  // charon needs a moment to come up; bounded
    const std::string udp = InClient({"ss", "-Hulnp"});
    listening = udp.find(":500 ") != std::string::npos && udp.find(":4500 ") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << "the host's charon does not hold UDP 500 and 4500";
  // The host's own connection as its charon installs it: policies of reqid 1, a route in 220.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip",  "xfrm",  "policy", "add",  "src",        "172.16.5.0/24", "dst",         "172.17.0.0/16",
            "dir", "out",   "tmpl",   "src",  "198.18.1.2", "dst",           "198.18.1.77", "proto",
            "esp", "reqid", "1",      "mode", "tunnel"},
           {"ip",  "xfrm",  "policy", "add",  "src",         "172.17.0.0/16", "dst",        "172.16.5.0/24",
            "dir", "in",    "tmpl",   "src",  "198.18.1.77", "dst",           "198.18.1.2", "proto",
            "esp", "reqid", "1",      "mode", "tunnel"},
           {"ip", "route", "add", "blackhole", "172.17.0.0/16", "table", "220"},
       }) {
    InClient(args);
  }
  const std::string host_policies = InClient({"ip", "xfrm", "policy"});
  const std::string host_routes = InClient({"ip", "route", "show", "table", "220"});
  auto host_rule = [&] { return InClient({"ip", "rule", "show", "priority", "220"}); };
  ASSERT_NE(host_rule(), "") << "the host's charon installed no rule for table 220";
  const std::string own_table = std::to_string(kCharonTable);

  auto driver = std::make_unique<CharonIKEv2>(options_);
  std::optional<EventChannel> evt;
  ConnectUp(*driver, evt);
  if (HasFatalFailure()) return;
  // The driver's charon routes in its own table, the one the driver clears.
  EXPECT_NE(InClient({"ip", "route", "show", "table", own_table}), "");
  Disconnect(*driver, *evt);
  if (HasFatalFailure()) return;
  EXPECT_EQ(InClient({"ip", "route", "show", "table", own_table}), "");
  EXPECT_EQ(InClient({"ip", "xfrm", "policy"}), host_policies);
  EXPECT_EQ(InClient({"ip", "route", "show", "table", "220"}), host_routes);
  EXPECT_NE(host_rule(), "");

  // A charon killed outright (as with its daemon) leaves its routes; clearing them at the next
  // start leaves the host's.
  ConnectUp(*driver, evt);
  if (HasFatalFailure()) return;
  int pid = 0;
  std::ifstream(options_.run_dir + "/" + kProcessRecordName) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  for (auto e = evt->RecvFor(std::chrono::seconds(20)); e && e->Type != EventTypeDown;
       e = evt->RecvFor(std::chrono::seconds(20))) {}
  EXPECT_NE(InClient({"ip", "route", "show", "table", own_table}), "");
  // The kernel's SAs outlive the killed charon until the clearing.
  if (kernel_esp_) {
    EXPECT_NE(InClient({"ip", "xfrm", "state"}), "");
  }
  auto cleared = client_->RunIn([&] { ClearLeftovers(options_, *logging::Nop()); });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(InClient({"ip", "route", "show", "table", own_table}), "");
  EXPECT_EQ(InClient({"ip", "rule", "show", "table", own_table}), "");
  EXPECT_EQ(InClient({"ip", "xfrm", "state"}), "");
  EXPECT_EQ(InClient({"ip", "xfrm", "policy"}), host_policies);
  EXPECT_EQ(InClient({"ip", "route", "show", "table", "220"}), host_routes);
  EXPECT_NE(host_rule(), "");
  EXPECT_TRUE(host_charon.Running()) << "the host's charon ended";
  driver.reset();
}

INSTANTIATE_TEST_SUITE_P(Esp, IKEv2BothEsp, ::testing::Values(Esp::kUserspace, Esp::kKernel), EspName);

}  // namespace
}  // namespace vpndri::ikev2
