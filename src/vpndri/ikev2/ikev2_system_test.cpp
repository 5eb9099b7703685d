// A real charon started by the driver (through skyfarrow-charon) against a charon responder,
// each in its own network and mount namespace. The kernels these tests run on may lack ESP, so
// both ends handle ESP in userspace (kernel-libipsec); IKE, EAP-MSCHAPv2 and the SA are real.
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

// The gateway side: a charon responder in the gateway namespace, configured over VICI.
class Responder {
 public:
  Responder(const Netns& ns, const std::string& dir, const std::string& pki) : dir_(dir) {
    auto child = base::Launch("ip", {.args = {"netns", "exec", ns.name(), SF_CHARON_WRAPPER},
                                     .env = base::EnvironmentWith({"SKYFARROW_IKEV2_DIR=" + dir,
                                                                   "SKYFARROW_CHARON_CACERTS=" + pki + "/cacerts",
                                                                   "SKYFARROW_CHARON_KERNEL=libipsec"}),
                                     .search_path = true,
                                     .fds = {{STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}}});
    EXPECT_TRUE(child) << child.error().Text();
    if (child) child_ = std::move(*child);
  }
  ~Responder() {
    if (child_.Valid()) {
      base::IgnoreError(child_.Signal(SIGTERM), "the responder may have ended on its own");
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

 private:
  std::string dir_;
  base::Child child_;
};

void MustSucceed(vici::Session& s, const char* cmd, const vici::Message& m) {
  auto r = s.CommandRequest(cmd, m);
  ASSERT_TRUE(r) << cmd << ": " << r.error().Text();
  ASSERT_EQ(r->Text("success"), "yes") << cmd << ": " << r->DebugText();
}

TEST(IKEv2System, TunnelComesUpCarriesTrafficAndIsCleared) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon not installed";
  testing::tempdir::TempDir tmp;
  const std::string pki = tmp.path() + "/pki";
  Sh("mkdir -p " + pki + "/cacerts && cd " + pki +
     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out cacerts/ca.pem -subj /CN=TestCA -days 2 "
     "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout gw.key -out gw.csr -subj /CN=gw.test 2>/dev/null "
     "&& printf 'subjectAltName=DNS:gw.test,IP:198.18.1.1\\n' > ext.cnf && openssl x509 -req -in gw.csr -CA "
     "cacerts/ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 2 -extfile ext.cnf 2>/dev/null");

  auto client = Netns::Create("ikc");
  auto gateway = Netns::Create("ikg");
  ASSERT_TRUE(client && gateway);
  ASSERT_TRUE(testing::netns::AddVethPair(*client, "ikc0", *gateway, "ikg0"));
  ASSERT_TRUE(testing::netns::AddAddress(*client, "ikc0", "198.18.1.2/24"));
  ASSERT_TRUE(testing::netns::AddAddress(*gateway, "ikg0", "198.18.1.1/24"));
  ASSERT_TRUE(testing::netns::AddAddress(*gateway, "lo", "10.6.0.1/32"));

  const std::string gw_dir = tmp.path() + "/gw";
  ASSERT_EQ(::mkdir(gw_dir.c_str(), 0700), 0);
  Responder responder(*gateway, gw_dir, pki);
  auto rs = responder.Open();
  ASSERT_TRUE(rs) << rs.error().Text();
  {
    auto& s = **rs;
    vici::Message cert;
    cert.SetText("type", "X509");
    cert.SetText("flag", "NONE");
    cert.SetText("data", ReadFile(pki + "/gw.pem"));
    MustSucceed(s, "load-cert", cert);
    vici::Message key;
    key.SetText("type", "rsa");
    key.SetText("data", ReadFile(pki + "/gw.key"));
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
    vici::Message conn;
    auto& c = conn.SetSection("gw");
    c.SetList("local_addrs", {"198.18.1.1"});
    c.SetList("pools", {"clients"});
    auto& local = c.SetSection("local");
    local.SetText("auth", "pubkey");
    local.SetList("certs", {ReadFile(pki + "/gw.pem")});
    auto& remote = c.SetSection("remote");
    remote.SetText("auth", "eap-mschapv2");
    remote.SetText("eap_id", "%any");
    c.SetSection("children").SetSection("tun").SetList("local_ts", {"0.0.0.0/0"});
    c.SetText("version", "2");
    MustSucceed(s, "load-conn", conn);
  }

  // The driver in the client namespace; its charon inherits the namespace from the thread.
  const std::string run_dir = tmp.path() + "/client";
  ::setenv("SKYFARROW_IKEV2_DIR", run_dir.c_str(), 1);
  ::setenv("SKYFARROW_CHARON_CACERTS", (pki + "/cacerts").c_str(), 1);
  ::setenv("SKYFARROW_CHARON_KERNEL", "libipsec", 1);
  Options o;
  o.run_dir = run_dir;
  o.program = SF_CHARON_WRAPPER;
  std::vector<std::string> dns_calls;
  o.set_dns = [&](const dns::NetIface& i, const std::vector<base::IPAddr>& servers, bool) -> base::Result<void> {
    dns_calls.push_back("set " + i.Name + " " + servers.at(0).String());
    return {};
  };
  o.reset_dns = [&](const dns::NetIface& i) -> base::Result<void> {
    dns_calls.push_back("reset " + i.Name);
    return {};
  };
  auto driver = std::make_unique<CharonIKEv2>(o);

  Parameters params;
  params["network_iface_name"] = "ikc0";
  params["network_iface_index"] = "2";
  params["eap_username"] = "alice";
  params["eap_password"] = "correct horse";
  params["address"] = "198.18.1.1";
  params["dns"] = "10.6.0.53";

  auto evt = client->RunIn([&] { return driver->Connect(base::Background(), params); });
  ASSERT_TRUE(evt);
  ASSERT_TRUE(*evt) << evt->error().Text();
  std::optional<Event> up;
  for (int i = 0; i < 200 && !up; ++i) {  // progress events come first; bounded
    auto e = (*evt)->RecvFor(std::chrono::seconds(20));
    ASSERT_TRUE(e) << "no Up event";
    if (e->Type == EventTypeUp) up = *e;
    ASSERT_NE(e->Type, EventTypeDown) << e->Text();
  }
  ASSERT_TRUE(up);
  const PeerInfo* info = up->As<PeerInfo>();
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->IPv4Addr);
  EXPECT_EQ(info->IPv4Addr->String().rfind("10.6.1.", 0), 0u) << info->IPv4Addr->String();

  auto mtu = client->RunIn([] { return netctl::GetIfaceMTU("ikc0"); });
  ASSERT_TRUE(mtu && *mtu);
  EXPECT_EQ(**mtu, 1400);

  auto ping = client->ExecCommand({"ping", "-c", "2", "-W", "2", "10.6.0.1"});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 0) << ping->out << ping->err;

  auto down = client->RunIn([&] { return driver->Disconnect(); });
  ASSERT_TRUE(down && *down);
  // Charon's last log lines and its own report of the SA going down may come before or after the
  // driver's final Down (the reader hands them on on its own thread): look for that Down.
  std::optional<Event> last;
  while (auto e = (*evt)->RecvFor(std::chrono::seconds(20))) {
    if (e->Type == EventTypeDown && e->Payload == nullptr) {
      last = *e;
      break;
    }
  }
  ASSERT_TRUE(last) << "no final Down after Disconnect";

  mtu = client->RunIn([] { return netctl::GetIfaceMTU("ikc0"); });
  ASSERT_TRUE(mtu && *mtu);
  EXPECT_EQ(**mtu, 1500);
  EXPECT_EQ(dns_calls, (std::vector<std::string>{"set ikc0 10.6.0.53", "reset ikc0"}));
  auto states = client->Exec({"ip", "xfrm", "state"});
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, "");
  ping = client->ExecCommand({"ping", "-c", "1", "-W", "1", "10.6.0.1"});
  ASSERT_TRUE(ping);
  EXPECT_NE(ping->status, 0) << "traffic still reaches the gateway's inner address";
  driver.reset();
}

}  // namespace
}  // namespace vpndri::ikev2
