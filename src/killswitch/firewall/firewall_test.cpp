#include "killswitch/firewall/firewall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fixed_addresses.h"
#include "killswitch/firewall/batch.h"
#include "killswitch/firewall/tables.h"
#include "netctl/netlink.h"
#include "testing/netns/netns.h"

namespace killswitch::firewall {
namespace {

using nlohmann::json;
using testing::netns::Netns;

const std::vector<std::string> kBoth = {"qv_killswitch", "qv_killswitch_ipsec"};

base::IPAddr A(const char* t) { return *base::ParseAddr(t); }

// What a table holds, read back through nft(8).
struct Listed {
  std::map<std::string, json> sets;           // name -> {"type", "flags", "elem"}
  std::map<std::string, json> chains;         // name -> {"type", "hook", "prio", "policy"}
  std::map<std::string, size_t> rule_counts;  // chain -> rules
};

std::map<std::string, Listed> ListRuleset(const Netns& ns) {
  std::map<std::string, Listed> tables;
  auto out = ns.Exec({"nft", "-j", "list", "ruleset"});
  if (!out) {
    ADD_FAILURE() << out.error().Text();
    return tables;
  }
  const json doc = json::parse(*out);
  for (const auto& item : doc["nftables"]) {
    if (item.contains("table")) {
      const auto& t = item["table"];
      tables[t["family"].get<std::string>() + " " + t["name"].get<std::string>()];
    } else if (item.contains("set")) {
      const auto& s = item["set"];
      json v = {
          {"type", s["type"]}, {"flags", s.value("flags", json::array())}, {"elem", s.value("elem", json::array())}};
      tables[s["family"].get<std::string>() + " " + s["table"].get<std::string>()].sets[s["name"]] = v;
    } else if (item.contains("chain")) {
      const auto& c = item["chain"];
      json v = {{"type", c["type"]}, {"hook", c["hook"]}, {"prio", c["prio"]}, {"policy", c["policy"]}};
      tables[c["family"].get<std::string>() + " " + c["table"].get<std::string>()].chains[c["name"]] = v;
    } else if (item.contains("rule")) {
      const auto& r = item["rule"];
      ++tables[r["family"].get<std::string>() + " " + r["table"].get<std::string>()].rule_counts[r["chain"]];
    }
  }
  return tables;
}

json Chain(const char* hook) { return {{"type", "filter"}, {"hook", hook}, {"prio", 0}, {"policy", "drop"}}; }
json AddrSet(json elems) { return {{"type", "ipv4_addr"}, {"flags", {"constant"}}, {"elem", std::move(elems)}}; }
json PortSet(json elems) { return {{"type", "inet_service"}, {"flags", {"constant"}}, {"elem", std::move(elems)}}; }

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("fw");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_.emplace(std::move(*ns));
  }

  base::Result<void> Block(std::vector<std::string> ifaces, std::vector<base::IPAddr> addrs, uint16_t drop_port,
                           std::vector<std::string> replaces = kBoth) {
    std::vector<uint16_t> ports = {67, 68};
    const std::vector<base::IPAddr> tunnel = {A("10.6.12.2")};
    auto r = ns_->RunIn([&] {
      return Firewall().NftBlock("qv_killswitch", ifaces, addrs, tunnel, ports, drop_port, *logging::Nop(), replaces);
    });
    if (!r) return base::Fail(r.error());
    return *r;
  }

  base::Result<void> BlockIpsec(std::vector<base::IPAddr> remote, std::vector<base::IPAddr> local, uint16_t drop_port,
                                uint32_t in_mark, uint32_t out_mark) {
    std::vector<uint16_t> ports = {67, 68};
    auto r = ns_->RunIn([&] {
      return Firewall().NftBlockIpSecIntf("qv_killswitch_ipsec", remote, local,
                                          std::vector<base::IPAddr>{local.front()}, ports, drop_port, in_mark, out_mark,
                                          *logging::Nop(), kBoth);
    });
    if (!r) return base::Fail(r.error());
    return *r;
  }

  std::optional<Netns> ns_;
};

TEST_F(FirewallTest, PlainTableReadsBackAsBuilt) {
  struct Case {
    const char* name;
    std::vector<std::string> ifaces;
    std::vector<base::IPAddr> addrs;
    uint16_t drop_port;
    json addr_elems;
    size_t rules;
  };
  const Case cases[] = {
      {"connected: tunnels, servers, port 53 dropped",
       {"qvx0", "ovpn0"},
       {A("127.0.0.1"), A("1.1.1.1"), A("1.1.1.1"), A("2001:db8::1"), base::IPAddr(), A("203.0.113.9")},
       53,
       {"1.1.1.1", "127.0.0.1", "203.0.113.9"},
       27},
      {"connecting: nothing dropped", {"qvx0", "ovpn0"}, {A("10.6.12.2")}, 0, {"10.6.12.2"}, 13},
      {"no interfaces, no addresses", {}, {}, 53, json::array(), 25},
      {"fifteen-byte interface name", {"abcdefghijklmno"}, {}, 0, json::array(), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Block(c.ifaces, c.addrs, c.drop_port);
    ASSERT_TRUE(r) << r.error().Text();
    auto tables = ListRuleset(*ns_);
    ASSERT_EQ(tables.size(), 1u);
    const Listed& t = tables["inet qv_killswitch"];
    EXPECT_EQ(t.sets.at("qv-used-addrs"), AddrSet(c.addr_elems));
    EXPECT_EQ(t.sets.at("qv-used-ports"), PortSet({67, 68}));
    EXPECT_EQ(t.sets.size(), 2u);
    EXPECT_EQ(t.chains.at("qvinput"), Chain("input"));
    EXPECT_EQ(t.chains.at("qvoutput"), Chain("output"));
    EXPECT_EQ(t.chains.at("qvforward"), Chain("forward"));
    // The outbound chains hold the drop of the tunnel address and of unmarked packets to the two
    // fixed resolvers besides; the forward chain lacks the two DHCP rules and the source rule.
    EXPECT_EQ(t.rule_counts,
              (std::map<std::string, size_t>{{"qvinput", c.rules}, {"qvoutput", c.rules + 3}, {"qvforward", c.rules}}));
  }
  auto names = ns_->Exec({"nft", "list", "chain", "inet", "qv_killswitch", "qvinput"});
  ASSERT_TRUE(names);
  EXPECT_NE(names->find("iifname \"abcdefghijklmno\" accept"), std::string::npos) << *names;
  auto out = ns_->Exec({"nft", "list", "chain", "inet", "qv_killswitch", "qvoutput"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("ip saddr 10.6.12.2 meta oiftype != loopback oifname != \"qvx*\" drop"), std::string::npos)
      << *out;
}

TEST_F(FirewallTest, IpsecTableReplacesThePlainOneInOneStep) {
  ASSERT_TRUE(Block({"qvx0"}, {A("1.1.1.1")}, 53));
  struct Case {
    uint32_t in_mark, out_mark;
    size_t pre, post;
  };
  // Postrouting: the tunnel address's drop and two resolver drops besides.
  for (const Case c : {Case{546, 273, 26, 29}, Case{0, 273, 25, 29}}) {
    auto r =
        BlockIpsec({A("198.51.100.7"), A("1.1.1.1")}, {A("10.10.0.2"), A("198.51.100.7")}, 53, c.in_mark, c.out_mark);
    ASSERT_TRUE(r) << r.error().Text();
    auto tables = ListRuleset(*ns_);
    ASSERT_EQ(tables.size(), 1u);
    const Listed& t = tables["inet qv_killswitch_ipsec"];
    EXPECT_EQ(t.sets.at("qv-ipsec-vpn-ip-remote"), AddrSet({"1.1.1.1", "198.51.100.7"}));
    EXPECT_EQ(t.sets.at("qv-ipsec-vpn-ip-local"), AddrSet({"10.10.0.2", "198.51.100.7"}));
    EXPECT_EQ(t.sets.at("qv-ipsec-used-ports"), PortSet({67, 68}));
    EXPECT_EQ(t.chains.at("qvprerouting_ipsec"), Chain("prerouting"));
    EXPECT_EQ(t.chains.at("qvpostrouting_ipsec"), Chain("postrouting"));
    EXPECT_EQ(t.rule_counts,
              (std::map<std::string, size_t>{{"qvprerouting_ipsec", c.pre}, {"qvpostrouting_ipsec", c.post}}));
  }
  auto listed = ns_->Exec({"nft", "list", "table", "inet", "qv_killswitch_ipsec"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("meta mark 0x00000111 accept"), std::string::npos) << *listed;
  EXPECT_NE(listed->find("ip daddr 1.1.1.1 meta oiftype != loopback meta mark != 0x0000cf3d drop"), std::string::npos)
      << *listed;
  EXPECT_NE(listed->find("ip saddr 10.10.0.2 meta oiftype != loopback rt ipsec missing drop"), std::string::npos)
      << *listed;
  EXPECT_NE(listed->find("ip saddr @qv-ipsec-vpn-ip-local fib saddr type local accept"), std::string::npos) << *listed;
  EXPECT_NE(listed->find("ip daddr 192.168.0.0-192.168.255.255 tcp dport 53 drop"), std::string::npos) << *listed;
}

TEST_F(FirewallTest, HasTableLooksAcrossFamiliesAndDeleteOnlyInet) {
  auto has = [&](const char* name) {
    auto r = ns_->RunIn([&] { return Firewall().NftHasTable(name); });
    EXPECT_TRUE(r && *r);
    return r && *r && **r;
  };
  EXPECT_FALSE(has("qv_killswitch"));
  ASSERT_TRUE(Block({}, {}, 0));
  EXPECT_TRUE(has("qv_killswitch"));
  EXPECT_FALSE(has("qv_killswitc"));

  auto del = ns_->RunIn([] { return Firewall().NftUnblockIntf("qv_killswitch"); });
  ASSERT_TRUE(del && *del);
  EXPECT_FALSE(has("qv_killswitch"));
  auto again = ns_->RunIn([] { return Firewall().NftDeleteTable("qv_killswitch"); });
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(base::ErrnoOf(again->error()), ENOENT);

  ASSERT_TRUE(ns_->Exec({"nft", "add", "table", "ip", "qv_killswitch"}));
  EXPECT_TRUE(has("qv_killswitch"));
  auto other = ns_->RunIn([] { return Firewall().NftUnblockIpSecIntf("qv_killswitch"); });
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(FirewallTest, FailedRebuildLeavesThePreviousTablesInForce) {
  ASSERT_TRUE(Block({"qvx0", "ovpn0"}, {A("1.1.1.1")}, 53));
  auto before = ns_->Exec({"nft", "-j", "list", "ruleset"});
  ASSERT_TRUE(before);

  // The kernel refuses the last message of a batch that has already removed both tables and
  // built most of the new one.
  auto halfway = ns_->RunIn([] {
    Batch b;
    for (const auto& name : kBoth) b.DeleteTableIfPresent(name);
    b.AddTable(IpsecTable("qv_killswitch_ipsec", {}, {}, {}, {}, 53, 546, 273, {}));
    b.AddRule("qv_killswitch_ipsec", Rule{"qvprerouting_ipsec",
                                          {Expr{.kind = Expr::Kind::kPayload, .base = 1, .offset = 16, .len = 4},
                                           Expr{.kind = Expr::Kind::kLookup, .set = "no-such-set"}}});
    auto sock = netctl::Socket::Open(NETLINK_NETFILTER);
    if (!sock) return base::Result<void>(base::Fail(sock.error()));
    return sock->SendBatch(b.Finish());
  });
  ASSERT_TRUE(halfway);
  ASSERT_FALSE(*halfway);
  EXPECT_EQ(base::ErrnoOf(halfway->error()), ENOENT);
  EXPECT_EQ(ns_->Exec({"nft", "-j", "list", "ruleset"}).value_or(""), *before);

  // Refused before anything is sent.
  auto too_long = Block({"abcdefghijklmnopq"}, {}, 0);
  EXPECT_FALSE(too_long);
  // A table of that name still in force and not named for replacement.
  auto exists = Block({}, {}, 0, {});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Text(), "flush: File exists");
  EXPECT_EQ(base::ErrnoOf(exists.error()), EEXIST);
  EXPECT_EQ(ns_->Exec({"nft", "-j", "list", "ruleset"}).value_or(""), *before);
}

// The builders themselves fail after the old table is in force: the kernel refuses the new table's
// name, and the removal of the tables it would replace, sent in the same batch, goes with it.
TEST_F(FirewallTest, RefusedBuildKeepsTheTableItWouldReplace) {
  const std::string refused(300, 't');  // longer than the kernel takes for a table name
  const std::vector<uint16_t> ports = {67, 68};
  const std::vector<base::IPAddr> addrs = {A("1.1.1.1")};
  struct Case {
    const char* name;
    std::function<base::Result<void>()> build;
  };
  const Case cases[] = {
      {"plain",
       [&] {
         const std::vector<std::string> ifaces = {"qvx0"};
         return Firewall().NftBlock(refused, ifaces, addrs, addrs, ports, 53, *logging::Nop(), kBoth);
       }},
      {"IKEv2",
       [&] {
         return Firewall().NftBlockIpSecIntf(refused, addrs, addrs, addrs, ports, 53, 546, 273, *logging::Nop(), kBoth);
       }},
  };
  ASSERT_TRUE(Block({"qvx0", "ovpn0"}, {A("1.1.1.1")}, 53));
  auto before = ns_->Exec({"nft", "-j", "list", "ruleset"});
  ASSERT_TRUE(before);
  ASSERT_EQ(ListRuleset(*ns_).count("inet qv_killswitch"), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ns_->RunIn(c.build);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r);
    EXPECT_EQ(ns_->Exec({"nft", "-j", "list", "ruleset"}).value_or(""), *before);
  }
}

// UDP probes between two namespaces joined by a veth pair. The kill switch sits in `client`.
class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Netns::Create("fwc");
    auto p = Netns::Create("fwp");
    ASSERT_TRUE(c && p);
    client_.emplace(std::move(*c));
    peer_.emplace(std::move(*p));
    ASSERT_TRUE(testing::netns::AddVethPair(*client_, "vc", *peer_, "vp"));
    for (const char* a : {"192.168.1.2/24", "203.0.113.2/24"})
      ASSERT_TRUE(testing::netns::AddAddress(*client_, "vc", a));
    for (const char* a : {"192.168.1.1/24", "203.0.113.1/24"}) ASSERT_TRUE(testing::netns::AddAddress(*peer_, "vp", a));
    // A tunnel stand-in: traffic for 198.51.100.0/24 leaves through "qvx0".
    ASSERT_TRUE(testing::netns::AddLink(*client_, "qvx0"));
    ASSERT_TRUE(testing::netns::AddAddress(*client_, "qvx0", "198.51.100.2/24"));
    // The tunnel's own address sits on the stand-in.
    ASSERT_TRUE(testing::netns::AddAddress(*client_, "qvx0", "10.6.12.2/32"));
    // The rest of the world, the fixed resolvers among it, lies behind the peer.
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", "203.0.113.1", "dev", "vc"}));
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  // A UDP socket of the namespace, bound to the port (0: any), with a bounded receive wait.
  int Udp(const Netns& ns, uint16_t port, const char* addr = nullptr) {
    auto fd = ns.RunIn([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      timeval tv{5, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      if (addr) ::inet_pton(AF_INET, addr, &sa.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
      return s;
    });
    EXPECT_TRUE(fd && *fd >= 0);
    int s = fd ? *fd : -1;
    fds_.push_back(s);
    return s;
  }

  // 0 when the datagram left, else the errno: a drop in the output hook is EPERM at once.
  static int Send(int fd, const char* dst, uint16_t port, std::string_view payload = "probe") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, dst, &sa.sin_addr);
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? errno : 0;
  }

  // The next datagram's payload; empty after the bounded wait.
  static std::string Receive(int fd) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  base::Result<void> Block(std::vector<base::IPAddr> addrs, uint16_t drop_port) {
    std::vector<std::string> ifaces = {"qvx0", "ovpn0"};
    std::vector<uint16_t> ports = {67, 68};
    const std::vector<base::IPAddr> tunnel = {A("10.6.12.2")};
    auto r = client_->RunIn([&] {
      return Firewall().NftBlock("qv_killswitch", ifaces, addrs, tunnel, ports, drop_port, *logging::Nop(), kBoth);
    });
    if (!r) return base::Fail(r.error());
    return *r;
  }

  // A namespace behind the client (a container, say) whose traffic the client forwards: 10.99.0.2
  // on its side of a veth pair, 10.99.0.1 on the client's ("vi").
  void AddBehind() {
    auto b = Netns::Create("fwb");
    ASSERT_TRUE(b);
    behind_.emplace(std::move(*b));
    ASSERT_TRUE(testing::netns::AddVethPair(*client_, "vi", *behind_, "vb"));
    ASSERT_TRUE(testing::netns::AddAddress(*client_, "vi", "10.99.0.1/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*behind_, "vb", "10.99.0.2/24"));
    ASSERT_TRUE(behind_->Exec({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "vb"}));
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  }

  std::optional<Netns> client_, peer_, behind_;
  std::vector<int> fds_;
};

TEST_F(TrafficTest, OutboundProbesMeetTheRules) {
  int out = Udp(*client_, 0);
  int dhcp = Udp(*client_, 68);
  int one = 1;
  ASSERT_EQ(::setsockopt(out, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
  ASSERT_EQ(::setsockopt(dhcp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
  ASSERT_EQ(::setsockopt(dhcp, SOL_SOCKET, SO_BINDTODEVICE, "vc", 3), 0);
  // A socket of the daemon's own look-ups.
  int lookup = Udp(*client_, 0);
  const uint32_t mark = core::kOwnLookupMark;
  ASSERT_EQ(::setsockopt(lookup, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  // Sockets of the tunnel's own address: one bound to the physical link as well (which needs no
  // privilege), one routed as the tables decide.
  int tunnel_on_link = Udp(*client_, 0, "10.6.12.2");
  ASSERT_EQ(::setsockopt(tunnel_on_link, SOL_SOCKET, SO_BINDTODEVICE, "vc", 3), 0);
  int tunnel = Udp(*client_, 0, "10.6.12.2");
  const std::vector<base::IPAddr> resolvers = core::DefaultDNS;
  struct Case {
    const char* name;
    std::vector<base::IPAddr> addrs;
    uint16_t drop_port;
    int fd;
    const char* dst;
    uint16_t port;
    int want;
  };
  const Case cases[] = {
      {"private range, port 53 dropped", {}, 53, out, "192.168.1.1", 53, EPERM},
      {"private range, port 123 accepted", {}, 53, out, "192.168.1.1", 123, 0},
      {"private range, port 53 while connecting", {}, 0, out, "192.168.1.1", 53, 0},
      {"public address not allowed", {}, 53, out, "203.0.113.1", 9999, EPERM},
      {"public address allowed", {A("203.0.113.1")}, 53, out, "203.0.113.1", 9999, 0},
      {"through the tunnel interface", {}, 53, out, "198.51.100.1", 53, 0},
      {"DHCP by its ports", {}, 53, dhcp, "203.0.113.1", 67, 0},
      {"DHCP to the broadcast address", {}, 53, dhcp, "255.255.255.255", 67, 0},
      {"any other port to DHCP's server port", {}, 53, out, "203.0.113.1", 67, EPERM},
      {"any other port to DHCP's server port, broadcast", {}, 0, out, "255.255.255.255", 67, EPERM},
      {"DHCP's client port to any other port", {}, 53, dhcp, "203.0.113.1", 9999, EPERM},
      {"DHCP's server port is no way out either", {}, 53, out, "203.0.113.1", 68, EPERM},
      {"a fixed resolver's port 53 while connecting", resolvers, 0, out, "1.1.1.1", 53, EPERM},
      {"the second fixed resolver's port 53 while connected", resolvers, 53, out, "1.0.0.1", 53, EPERM},
      {"a fixed resolver's port 53 from a look-up socket", resolvers, 0, lookup, "1.1.1.1", 53, 0},
      {"the second one from a look-up socket while connected", resolvers, 53, lookup, "1.0.0.1", 53, 0},
      {"a fixed resolver's other ports", resolvers, 0, out, "1.1.1.1", 443, EPERM},
      {"the other resolver's other ports while connected", resolvers, 53, out, "1.0.0.1", 443, EPERM},
      {"a fixed resolver's other ports from a look-up socket", resolvers, 0, lookup, "1.1.1.1", 443, 0},
      {"through the tunnel interface to a fixed resolver", resolvers, 53, out, "198.51.100.1", 443, 0},
      {"the tunnel address on the physical link", {}, 0, tunnel_on_link, "203.0.113.1", 9999, EPERM},
      {"the tunnel address on the physical link to an allowed address",
       {A("203.0.113.1")},
       0,
       tunnel_on_link,
       "203.0.113.1",
       9999,
       EPERM},
      {"the tunnel address on the physical link to a private range", {}, 0, tunnel_on_link, "192.168.1.1", 123, EPERM},
      {"the tunnel address with the tunnel's routes gone", {A("10.6.12.2")}, 0, tunnel, "203.0.113.1", 9999, EPERM},
      {"the tunnel address through the tunnel", {A("10.6.12.2")}, 53, tunnel, "198.51.100.1", 9999, 0},
      {"the tunnel address to itself over loopback", {A("10.6.12.2")}, 53, tunnel, "10.6.12.2", 9999, 0},
      {"port 53 of another allowed address", {A("203.0.113.1")}, 0, out, "203.0.113.1", 53, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Block(c.addrs, c.drop_port)) << c.name;
    EXPECT_EQ(Send(c.fd, c.dst, c.port), c.want) << c.name;
  }
  // Without the kill switch the same probe leaves.
  auto del = client_->RunIn([] { return Firewall().NftDeleteTable("qv_killswitch"); });
  ASSERT_TRUE(del && *del);
  EXPECT_EQ(Send(out, "203.0.113.1", 9999), 0);
}

// A namespace behind the client (a container, say) whose traffic the client forwards: what
// leaves through the physical link meets the outbound verdicts, so the private ranges stay
// reachable and a public address is not. The veth keeps order, so the first datagram that
// arrives shows whether the earlier one was let through.
TEST_F(TrafficTest, ForwardedTrafficMeetsTheOutboundVerdicts) {
  ASSERT_NO_FATAL_FAILURE(AddBehind());
  const Netns& behind = *behind_;
  int peer = Udp(*peer_, 9000);
  int sender = Udp(behind, 0);

  ASSERT_TRUE(Block({}, 53));
  ASSERT_EQ(Send(sender, "203.0.113.1", 9000, "public"), 0);
  ASSERT_EQ(Send(sender, "192.168.1.1", 9000, "private"), 0);
  EXPECT_EQ(Receive(peer), "private") << client_->Exec({"nft", "list", "ruleset"}).value_or("");

  // Without the kill switch the same datagram is forwarded.
  auto del = client_->RunIn([] { return Firewall().NftDeleteTable("qv_killswitch"); });
  ASSERT_TRUE(del && *del);
  ASSERT_EQ(Send(sender, "203.0.113.1", 9000, "open"), 0);
  EXPECT_EQ(Receive(peer), "open");
}

// A sender in `ns` that writes the source itself, as root in a container may (IP_TRANSPARENT):
// 0 when the datagram left, else the errno.
int SendFrom(const Netns& ns, const char* src, uint16_t sport, const char* dst, uint16_t dport,
             std::string_view payload) {
  auto r = ns.RunIn([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(sport);
    ::inet_pton(AF_INET, src, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dport);
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    int err = 0;
    if (fd < 0 || ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      err = errno;
    if (fd >= 0) ::close(fd);
    return err;
  });
  return r ? *r : -1;
}

// Root in a namespace behind the client (a container) writes any source into what it sends:
// the fixed resolvers', the fixed tunnel address', the gateway server's. Neither table lets such
// a packet out through the physical link to an address that is not allowed, nor a datagram from
// DHCP's client port to its server port; to the private ranges and to the allowed addresses the
// container's packets pass as before, and the host's own packets meet the verdicts they met. The
// client's check of the reverse path is loose for the container's link (rp_filter 2, systemd's
// default), so the kill switch alone stands in the way. The veth keeps order, so the first
// datagram that arrives shows whether the earlier ones were let through.
TEST_F(TrafficTest, ForwardedPacketsWithForgedSourcesStayIn) {
  ASSERT_NO_FATAL_FAILURE(AddBehind());
  const Netns& behind = *behind_;
  ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv4.conf.vi.rp_filter=2"}));
  // The peer takes any source that it would answer through the client.
  ASSERT_TRUE(peer_->Exec({"ip", "route", "add", "default", "via", "203.0.113.2", "dev", "vp"}));
  int peer = Udp(*peer_, 9000);
  int peer_dhcp = Udp(*peer_, 67);

  const char* gateway = "203.0.113.5";
  const std::vector<base::IPAddr> allowed = {A("127.0.0.1"), A("127.0.0.53"), A("10.6.12.1"), A("10.6.12.2"),
                                             A(gateway),     A("1.1.1.1"),    A("1.0.0.1")};
  const std::vector<uint16_t> ports = {67, 68};
  auto plain = [&](const std::vector<base::IPAddr>& addrs) { return Block(addrs, 53); };
  auto ipsec = [&](const std::vector<base::IPAddr>& addrs) {
    // The local set holds the virtual IP and every allowed address, as the kill switch gives it.
    std::vector<base::IPAddr> local = {A("10.10.0.2")};
    local.insert(local.end(), addrs.begin(), addrs.end());
    auto r = client_->RunIn([&] {
      return Firewall().NftBlockIpSecIntf("qv_killswitch_ipsec", addrs, local,
                                          std::vector<base::IPAddr>{A("10.10.0.2")}, ports, 53, 546, 273,
                                          *logging::Nop(), kBoth);
    });
    if (!r) return base::Result<void>(base::Fail(r.error()));
    return *r;
  };
  struct Forged {
    const char* src;
    uint16_t sport, dport;
  };
  const Forged forged[] = {
      {"1.1.1.1", 443, 9000}, {"1.0.0.1", 443, 9000}, {"10.6.12.1", 443, 9000},
      {gateway, 443, 9000},   {"1.1.1.1", 68, 67},    {"10.99.0.2", 68, 67},  // DHCP's ports
  };
  struct Build {
    const char* table;
    std::function<base::Result<void>(const std::vector<base::IPAddr>&)> block;
  };
  for (const Build& build : {Build{"plain", plain}, Build{"IKEv2", ipsec}}) {
    SCOPED_TRACE(build.table);
    ASSERT_TRUE(build.block(allowed));
    for (const Forged& f : forged) {
      SCOPED_TRACE(fmt::format("from {}:{} to port {}", f.src, f.sport, f.dport));
      ASSERT_EQ(SendFrom(behind, f.src, f.sport, "203.0.113.1", f.dport, "forged"), 0);
      ASSERT_EQ(SendFrom(behind, "10.99.0.2", 0, "192.168.1.1", f.dport, "private"), 0);
      EXPECT_EQ(Receive(f.dport == 67 ? peer_dhcp : peer), "private")
          << client_->Exec({"nft", "list", "ruleset"}).value_or("");
    }
    // To an allowed address a forged source passes, by the destination.
    std::vector<base::IPAddr> with_peer = allowed;
    with_peer.push_back(A("203.0.113.1"));
    ASSERT_TRUE(build.block(with_peer));
    ASSERT_EQ(SendFrom(behind, "1.1.1.1", 443, "203.0.113.1", 9000, "to an allowed address"), 0);
    EXPECT_EQ(Receive(peer), "to an allowed address");
  }

  // Without the kill switch every one of them is forwarded: the setup lets them through.
  auto del = client_->RunIn([] { return Firewall().NftDeleteTable("qv_killswitch_ipsec"); });
  ASSERT_TRUE(del && *del);
  for (const Forged& f : forged) {
    SCOPED_TRACE(fmt::format("open, from {}:{} to port {}", f.src, f.sport, f.dport));
    ASSERT_EQ(SendFrom(behind, f.src, f.sport, "203.0.113.1", f.dport, f.src), 0);
    EXPECT_EQ(Receive(f.dport == 67 ? peer_dhcp : peer), f.src);
  }

  // The host's own packets under the IKEv2 table, whose postrouting chain sees them and the
  // forwarded ones alike: from an allowed address of its own they pass as before, and so does its
  // DHCP client's datagram to the leasing server; from its other addresses they do not.
  ASSERT_TRUE(client_->Exec({"ip", "addr", "add", "10.6.12.1/32", "dev", "lo"}));
  ASSERT_TRUE(ipsec(allowed));
  int own = Udp(*client_, 0, "10.6.12.1");
  int dhcp = Udp(*client_, 68);
  ASSERT_EQ(::setsockopt(dhcp, SOL_SOCKET, SO_BINDTODEVICE, "vc", 3), 0);
  int other = Udp(*client_, 0);
  EXPECT_EQ(Send(own, "203.0.113.1", 9000, "own"), 0);
  EXPECT_EQ(Receive(peer), "own");
  EXPECT_EQ(Send(dhcp, "203.0.113.1", 67, "renew"), 0);
  EXPECT_EQ(Receive(peer_dhcp), "renew");
  EXPECT_EQ(Send(other, "203.0.113.1", 9000), EPERM);
  EXPECT_EQ(Send(other, "203.0.113.1", 67), EPERM);
}

// A TCP connection from `ns` to the address and port, begun without waiting for it.
int TcpConnect(const Netns& ns, const char* dst, uint16_t port) {
  auto r = ns.RunIn([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  return r ? *r : -1;
}

// Whether the connection is up within the bounded wait.
bool Connected(int fd, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  return ::poll(&p, 1, wait_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The connection's TCP state (TCP_SYN_SENT: no answer to its first segment yet).
int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Once connected, DNS to the private ranges is dropped over TCP as over UDP, from the host and
// from a container behind it, under either table: the connection's first segment does not leave.
// Other TCP to those ranges passes, and while connecting (no drop port) port 53 does too. The
// connection to port 53 is begun first; once the second is up, the first would have had its
// answer had its first segment left.
TEST_F(TrafficTest, TcpToPort53InThePrivateRangesIsDroppedOnceConnected) {
  ASSERT_NO_FATAL_FAILURE(AddBehind());
  const Netns& behind = *behind_;
  ASSERT_TRUE(peer_->Exec({"ip", "route", "add", "default", "via", "203.0.113.2", "dev", "vp"}));
  auto listeners = peer_->RunIn([&] {
    std::vector<int> fds;
    for (uint16_t port : {53, 853}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 64) != 0) break;
      fds.push_back(fd);
    }
    return fds;
  });
  ASSERT_TRUE(listeners);
  fds_.insert(fds_.end(), listeners->begin(), listeners->end());
  ASSERT_EQ(listeners->size(), 2u);

  const std::vector<uint16_t> ports = {67, 68};
  auto ipsec = [&](uint16_t drop_port) {
    auto r = client_->RunIn([&] {
      const std::vector<base::IPAddr> local = {A("10.10.0.2")};
      return Firewall().NftBlockIpSecIntf("qv_killswitch_ipsec", {}, local, local, ports, drop_port, 546, 273,
                                          *logging::Nop(), kBoth);
    });
    return r && *r;
  };
  struct Case {
    const char* name;
    std::function<bool()> block;
    const Netns* from;
    bool dns_passes;
  };
  const Case cases[] = {
      {"plain, connected, from the host", [&] { return bool(Block({}, 53)); }, &*client_, false},
      {"plain, connected, from a container", [&] { return bool(Block({}, 53)); }, &behind, false},
      {"plain, connecting, from the host", [&] { return bool(Block({}, 0)); }, &*client_, true},
      {"plain, connecting, from a container", [&] { return bool(Block({}, 0)); }, &behind, true},
      {"IKEv2, connected, from the host", [&] { return ipsec(53); }, &*client_, false},
      {"IKEv2, connected, from a container", [&] { return ipsec(53); }, &behind, false},
      {"IKEv2, connecting, from the host", [&] { return ipsec(0); }, &*client_, true},
      {"IKEv2, connecting, from a container", [&] { return ipsec(0); }, &behind, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.block());
    int dns = TcpConnect(*c.from, "192.168.1.1", 53);
    int other = TcpConnect(*c.from, "192.168.1.1", 853);
    fds_.insert(fds_.end(), {dns, other});
    ASSERT_TRUE(dns >= 0 && other >= 0);
    EXPECT_TRUE(Connected(other, 5000));
    if (c.dns_passes) {
      EXPECT_TRUE(Connected(dns, 5000));
    } else {
      EXPECT_EQ(TcpState(dns), TCP_SYN_SENT) << client_->Exec({"nft", "list", "ruleset"}).value_or("");
    }
  }
}

TEST_F(TrafficTest, AcceptedDatagramsArriveAndDroppedOnesDoNot) {
  ASSERT_TRUE(Block({}, 53));
  // Outbound to the peer's private address on 123 arrives.
  int peer_ntp = Udp(*peer_, 123);
  int out = Udp(*client_, 0);
  ASSERT_EQ(Send(out, "192.168.1.1", 123, "ntp"), 0);
  EXPECT_EQ(Receive(peer_ntp), "ntp");

  // Inbound to the client's public address: to DHCP's client port from a port the rules do not
  // know, or from DHCP's server port to another port, the datagram is dropped; from the server
  // port to the client port it passes. The veth keeps order, so the first datagram that arrives
  // shows whether the earlier ones were let in.
  int in = Udp(*client_, 68);
  int other = Udp(*client_, 9999);
  int peer_any = Udp(*peer_, 9000);
  int peer_dhcp = Udp(*peer_, 67);
  ASSERT_EQ(Send(peer_any, "203.0.113.2", 68, "unknown"), 0);
  ASSERT_EQ(Send(peer_dhcp, "203.0.113.2", 9999, "to another port"), 0);
  ASSERT_EQ(Send(peer_dhcp, "203.0.113.2", 68, "dhcp"), 0);
  EXPECT_EQ(Receive(in), "dhcp") << client_->Exec({"nft", "list", "ruleset"}).value_or("");
  // Once the peer's address is allowed, the first datagram on the other port is the one sent
  // then: the one from DHCP's server port never came in.
  ASSERT_TRUE(Block({A("203.0.113.1")}, 53));
  ASSERT_EQ(Send(peer_any, "203.0.113.2", 9999, "allowed"), 0);
  EXPECT_EQ(Receive(other), "allowed");
}

}  // namespace
}  // namespace killswitch::firewall
