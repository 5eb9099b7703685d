/*
 * Checks the settings ParseConfig and RemovalConfig build, using no socket and no kernel: one
 * valid device and peer pair first, then variants that must fail.
 */
#include "vpndri/tarnwisp/tarnwisplib/kernel.h"

#include <gtest/gtest.h>

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

// 44 base64 characters with one padding sign make the 32 bytes ParseKey insists on.
const std::string kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

TEST(KernelConfig, SendsPortAndMarkAlwaysAndRequiresAnEndpoint) {
  DeviceConfig d;
  d.PrivKey = kKey;
  PeerConfig p;
  p.PubKey = kKey;
  p.Endpoint = base::IPAddrPort(base::IPAddr::From4(192, 0, 2, 7), 51820);
  p.AllowedIPs = {*base::ParsePrefix("0.0.0.0/0")};
  p.PersistentKeepaliveInterval = 25;
  auto s = ParseConfig(d, p);
  ASSERT_TRUE(s) << s.error().Text();
  // d never sets port or mark, yet both must be present as 0 rather than absent, because only
  // present values are sent.
  EXPECT_EQ(s->listen_port, std::optional<uint16_t>(0));
  EXPECT_EQ(s->fwmark, std::optional<uint32_t>(0));
  EXPECT_TRUE(s->replace_peers);
  ASSERT_EQ(s->peers.size(), 1u);
  EXPECT_EQ(s->peers[0].keepalive, std::optional<uint16_t>(25));
  EXPECT_FALSE(s->peers[0].remove);
  EXPECT_EQ((*s->private_key)[31], 0x20);

  // Each case breaks one input and keeps the rest valid, so the expected text shows which check
  // refused it.
  struct Case {
    std::string name;
    DeviceConfig d;
    PeerConfig p;
    std::string want;
  } cases[] = {
      {"no endpoint", d, PeerConfig{kKey, std::nullopt, {}, 0}, "invalid endpoint"},
      {"short key", DeviceConfig{"AQID", 0, {}, 0, 0}, p, "wgtypes: incorrect key size: 3"},
      {"bad peer key", d, PeerConfig{"@@@@", p.Endpoint, {}, 0}, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.d, c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }

  auto rm = RemovalConfig(d, p);
  ASSERT_TRUE(rm);
  EXPECT_FALSE(rm->listen_port || rm->fwmark || rm->replace_peers);
  ASSERT_EQ(rm->peers.size(), 1u);
  EXPECT_TRUE(rm->peers[0].remove);
  EXPECT_FALSE(rm->peers[0].endpoint);
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
