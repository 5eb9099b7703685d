// The driver end to end: client, router and gateway namespaces; the gateway runs an engine host
// as the server and an address service on its tunnel address; the driver in the client namespace
// brings the tunnel up, keeps it through a rekey and a route change, and takes it down again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "engine/device/noise_types.h"
#include "testing/addressservice/address_service.h"
#include "testing/dnsconfigurator/recording_configurator.h"
#include "testing/fakeclock/skewed_clock.h"
#include "testing/enginehost/tunnel.h"
#include "vpndri/tarnwisp/tarnwisp.h"

namespace vpndri::tarnwisp {
namespace {

using testing::enginehost::Tunnel;

// A failed command is recorded as a test failure but does not stop the test: the caller gets an
// empty string and carries on.
std::string Exec(const testing::netns::Netns& ns, std::vector<std::string> argv) {
  auto out = ns.Exec(std::move(argv));
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The next event that is not Info, within a bound.
std::optional<Event> NextNonInfo(EventChannel& ch, std::vector<std::string>* infos = nullptr) {
  // Gives up after twenty Info events in a row, or as soon as one wait of 20 seconds brings
  // nothing.
  for (int i = 0; i < 20; ++i) {
    auto e = ch.RecvFor(std::chrono::seconds(20));
    if (!e) return std::nullopt;
    if (e->Type != EventTypeInfo) return e;
    if (infos) infos->push_back(e->Text());
  }
  return std::nullopt;
}

// One answered echo out of five is enough, so a packet lost during a handshake does not fail the
// test. The target is the server's tunnel address, which the client reaches only through the
// tunnel.
bool Pings(const testing::netns::Netns& ns) {
  for (int i = 0; i < 5; ++i) {
    auto r = ns.ExecCommand({"ping", "-c", "1", "-W", "2", "10.6.12.1"});
    if (r && r->status == 0) return true;
  }
  return false;
}

TEST(TarnwispDriverSystem, UpThroughRekeyAndRouteChangeThenDown) {
  testing::enginehost::TunnelOptions topts;
  // Side a gets no engine host of its own, because the driver under test builds the tunnel device
  // there.
  topts.start_a = false;
  auto tunnel = Tunnel::Create(topts);
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  auto& client = (*tunnel)->a();
  auto& gateway = (*tunnel)->b();

  auto client_key = engine::device::NewPrivateKey();
  auto server_key = engine::device::NewPrivateKey();
  ASSERT_TRUE(client_key && server_key);
  std::string server_hex;
  for (uint8_t c : server_key->bytes) server_hex += fmt::format("{:02x}", c);
  auto reply = testing::enginehost::UapiRequest(
      (*tunnel)->uapi_b(), "set=1\nprivate_key=" + server_hex + "\nlisten_port=51820\npublic_key=" +
                               client_key->PublicKey().ToHex() + "\nallowed_ip=10.6.12.2/32\n\n");
  ASSERT_TRUE(reply && *reply == "errno=0\n\n") << (reply ? *reply : reply.error().Text());
  Exec(gateway, {"ip", "addr", "add", "10.6.12.1/24", "dev", "wg0"});
  auto listener = gateway.RunIn(
      [] { return testing::addressservice::Listen(base::IPAddrPort(base::IPAddr::From4(10, 6, 12, 1), 4444)); });
  ASSERT_TRUE(listener && *listener) << (listener ? listener->error().Text() : listener.error().Text());
  testing::addressservice::AddressService service(std::move(**listener), "10.6.12.2");

  std::string dir = ::testing::TempDir() + "/tarnwisp-sys-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string ping = dir + "/ping";
  // The driver calls ping with "-c 1 -w 1 -s <size>", which makes the size the sixth argument. The
  // temporary stream closes at the end of the statement, so the script is complete before it is
  // run.
  std::ofstream(ping) << "#!/bin/sh\necho \"$*\" >> " << dir << "/argv\ncase \"$6\" in 1450) exit 0;; esac\nexit 1\n";
  ::chmod(ping.c_str(), 0755);

  auto dns = std::make_shared<::testing::dnsconfigurator::RecordingConfigurator>(dns::MechanismEtcResolvConf);
  dns::SetGlobalConfigurator(dns);
  fakeclock::SkewedClock engine_clock;  // the engine's keypairs age at once
  Options o;
  o.new_manager = LibraryManagerFactory(tarnwisplib::Options{.engine_clock = &engine_clock});
  o.ping = ping;
  Tarnwisp driver(o);

  // Interface indexes are per namespace, so a0 is looked up from inside the client's.
  auto index = client.RunIn([] { return netctl::GetLinkByName("a0"); });
  ASSERT_TRUE(index && *index);
  core::ConnectRequest params;
  params.Protocol = core::kTarnWisp;
  params.Server.Address = "10.0.2.2";
  // The same key pair as in the server's setup, but the request takes base64 where the engine's
  // control protocol takes hex.
  params.PrivateKey = base::SecureString(base::Base64Encode(client_key->bytes));
  params.Server.PublicKey = server_key->PublicKey().ToBase64();
  params.Server.TarnWispLocalIP = "10.6.12.2";
  params.Interface = {"a0", (*index)->index};
  // Run in the client namespace so that the device, rules and routes are made there. The outer
  // result is RunIn's and the inner one Connect's, and both are checked before the double
  // dereference.
  auto events = client.RunIn([&] { return driver.Connect(base::Background(), params); });
  ASSERT_TRUE(events && *events) << (events ? events->error().Text() : events.error().Text());
  EventChannel ch = **events;

  auto up = NextNonInfo(ch);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->Type, EventTypeUp) << up->Text();
  EXPECT_EQ(up->Text(), "local ipv4 address: 10.6.12.2");

  std::string addr = Exec(client, {"ip", "-4", "addr", "show", "dev", "qvx0"});
  EXPECT_NE(addr.find("inet 10.6.12.2/32"), std::string::npos) << addr;
  EXPECT_NE(addr.find("mtu 1390"), std::string::npos) << addr;  // only 1450 passed the probe
  // 0xca6c is 51820 in hex, the engine's mark. Unmarked packets go to table 51820 and its default
  // route into the tunnel, while the second rule lets the main table answer first with anything
  // more specific than a default route.
  auto check_routing = [&] {
    std::string rules = Exec(client, {"ip", "-4", "rule", "show"});
    EXPECT_EQ(Count(rules, "not from all fwmark 0xca6c lookup 51820"), 1u) << rules;
    EXPECT_EQ(Count(rules, "from all lookup main suppress_prefixlength 0"), 1u) << rules;
    EXPECT_EQ(Exec(client, {"ip", "-4", "route", "show", "table", "51820"}), "default dev qvx0 \n");
  };
  check_routing();
  EXPECT_TRUE(Pings(client));

  // A rekey: the engine's keypair is past its rekey age at the next packet it sends.
  engine_clock.offset_s += 125;
  // The skew of 125 seconds exceeds WireGuard's 120-second rekey age, and this ping is the traffic
  // that sets the rekey off.
  EXPECT_TRUE(Pings(client));
  std::vector<std::string> infos;
  auto again = NextNonInfo(ch, &infos);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Type, EventTypeUp) << again->Text();
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Reconnecting"), infos.end());
  check_routing();  // the route hook ran again and added no second pair of rules
  EXPECT_TRUE(Pings(client));
  // The address is asked for again on the second Up, so two Ups mean at least two requests.
  EXPECT_GE(service.requests(), 2);

  // A route change that has nothing to do with the tunnel makes the engine look its routes up.
  Exec(client, {"ip", "route", "add", "192.0.2.0/24", "via", "10.0.1.1"});
  EXPECT_TRUE(Pings(client));
  Exec(client, {"ip", "route", "del", "192.0.2.0/24", "via", "10.0.1.1"});
  EXPECT_TRUE(Pings(client));

  auto down = client.RunIn([&] { return driver.Disconnect(); });
  ASSERT_TRUE(down && *down) << (down ? down->error().Text() : down.error().Text());
  auto last = NextNonInfo(ch);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Type, EventTypeDown);
  EXPECT_EQ(last->Text(), "Disconnected");
  std::string rules = Exec(client, {"ip", "-4", "rule", "show"});
  // The text 51820 would show up in the lookup part of a leftover rule, the mark itself being
  // printed in hex.
  EXPECT_EQ(Count(rules, "51820"), 0u) << rules;
  EXPECT_EQ(Count(rules, "suppress_prefixlength"), 0u) << rules;
  EXPECT_EQ(Exec(client, {"ip", "-4", "route", "show", "table", "51820"}), "");
  // Calls the namespace directly because the Exec helper would record this wanted failure as a
  // test failure.
  EXPECT_FALSE(client.Exec({"ip", "link", "show", "qvx0"}));
  // The request names no DNS servers, so the defaults are set. Writing resolv.conf is not tied to
  // an interface, hence the empty name and index 0.
  EXPECT_EQ(dns->Calls(), (std::vector<std::string>{"set '' 0 1.1.1.1 1.0.0.1", "reset '' 0"}));
  dns::SetGlobalConfigurator(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vpndri::tarnwisp
