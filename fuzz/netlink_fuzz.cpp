// Datagrams of netlink messages as the walkers over the kernel's answers read them: the
// nftables batch answers, the TUN device's link messages, the engine's route answers, the
// WireGuard driver's rule dump and generic-netlink family answer, and Wi-Fi information
// elements. The first byte picks the walker; the rest is the datagram, in a buffer of its exact
// size so that a read past it is caught.
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/device/route_listener.h"
#include "engine/tun/tun.h"
#include "fuzz/check.h"
#include "net/wifi_ie.h"
#include "netctl/netlink.h"
#include "vpndri/tarnwisp/tarnwisplib/messages.h"

namespace tl = vpndri::tarnwisp::tarnwisplib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Netlink messages are read in place as structures, so the copy is aligned as a receive
  // buffer is.
  std::vector<uint32_t> storage((size - 1 + 3) / 4);
  std::span<uint8_t> dgram(reinterpret_cast<uint8_t*>(storage.data()), size - 1);
  if (!dgram.empty()) std::memcpy(dgram.data(), data + 1, dgram.size());
  // Exactly the datagram: an aligned copy may carry up to three bytes of slack.
  std::vector<uint8_t> exact(dgram.begin(), dgram.end());

  switch (data[0] % 6) {
    case 0: {
      if (dgram.size() % 4 != 0) return 0;  // the kernel pads every message; the walk reads whole words
      base::IgnoreError(
          netctl::BatchAnswers(std::span<const char>(reinterpret_cast<const char*>(dgram.data()), dgram.size())),
          "only the walk matters");
      break;
    }
    case 1: {
      int events = 0;
      engine::tun::LinkEvents(exact, 7, [&](engine::tun::Event) { ++events; });
      FUZZ_CHECK(static_cast<size_t>(events) <= 2 * (exact.size() / sizeof(nlmsghdr)),
                 "two events per message at most");
      break;
    }
    case 2: {
      engine::device::WalkRouteMessages(
          exact, [](uint32_t seq, uint32_t) { return seq % 2 == 0; }, [] {});
      break;
    }
    case 3: {
      (void)tl::IsRule(exact.data(), exact.size(), tl::RuleKind::NotMark);
      (void)tl::IsRule(exact.data(), exact.size(), tl::RuleKind::MainSuppress);
      break;
    }
    case 4: (void)tl::ParseFamilyId(exact.data(), exact.size()); break;
    default: {
      auto ssid = net::SSIDFromIEs(exact);
      if (ssid) FUZZ_CHECK(ssid->size() <= 32, "an SSID has at most 32 bytes");
      break;
    }
  }
  return 0;
}
