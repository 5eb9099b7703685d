// The window between the VPN status turning connected and the kill switch's connected table (the
// one that drops DNS to the local network) holding in the kernel: the kill switch's data update
// with the real nftables inside a network namespace of its own. The store, the host inspection
// and the name look-ups are the in-memory fakes of the unit tests, so the figure is the kill
// switch's own work and the kernel's. Needs root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include "killswitch/firewall/firewall.h"
#include "killswitch/lifecycle_test.h"
#include "testing/netns/netns.h"

namespace {

using killswitch::firewall::Firewall;
using Clock = std::chrono::steady_clock;

// The kernel's firewall, noting when the first plain table with the DNS drop went in.
class Timed final : public killswitch::firewall::Interface {
 public:
  std::optional<Clock::time_point> dropping;

  base::Result<void> NftBlock(std::string_view table, std::span<const std::string> ifaces,
                              std::span<const base::IPAddr> addrs, std::span<const base::IPAddr> tunnel,
                              std::span<const uint16_t> ports, uint16_t drop_port, const logging::Logger& logger,
                              std::span<const std::string> replaces) override {
    auto r = fw_.NftBlock(table, ifaces, addrs, tunnel, ports, drop_port, logger, replaces);
    if (r && drop_port != 0 && !dropping) dropping = Clock::now();
    return r;
  }
  base::Result<void> NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                       std::span<const base::IPAddr> local, std::span<const base::IPAddr> tunnel,
                                       std::span<const uint16_t> ports, uint16_t drop_port, uint32_t inbound_mark,
                                       uint32_t outbound_mark, const logging::Logger& logger,
                                       std::span<const std::string> replaces) override {
    return fw_.NftBlockIpSecIntf(table, remote, local, tunnel, ports, drop_port, inbound_mark, outbound_mark, logger,
                                 replaces);
  }
  base::Result<void> NftDeleteTable(std::string_view table) override { return fw_.NftDeleteTable(table); }
  base::Result<bool> NftHasTable(std::string_view table) override { return fw_.NftHasTable(table); }
  base::Result<void> NftUnblockIntf(std::string_view table) override { return fw_.NftUnblockIntf(table); }
  base::Result<void> NftUnblockIpSecIntf(std::string_view table) override { return fw_.NftUnblockIpSecIntf(table); }

 private:
  Firewall fw_;
};

// Each round: the connecting table, then the status turns connected and the update runs; the
// time counted is from the status change to the connected table in force.
void BM_ConnectedTableAfterStatus(benchmark::State& state) {
  auto ns = testing::netns::Netns::Create("ksbench");
  if (!ns) {
    state.SkipWithError(ns.error().Text().c_str());
    return;
  }
  auto fw = std::make_shared<Timed>();
  killswitch::lifecycle::World w(fw);
  w.LogIn();
  w.store->AlwaysOn(killswitch::lifecycle::kUser, true);
  for (auto _ : state) {
    auto r = ns->RunIn([&] {
      w.Connect(core::VPNStatus::kConnecting, core::kOpenVPNUDP);
      if (!w.ks->OnDataUpdate(base::Background())) return -1.0;
      fw->dropping.reset();
      const auto start = Clock::now();
      w.Connect(core::VPNStatus::kConnected, core::kOpenVPNUDP);
      if (!w.ks->OnDataUpdate(base::Background()) || !fw->dropping) return -1.0;
      return std::chrono::duration<double>(*fw->dropping - start).count();
    });
    if (!r || *r < 0) {
      state.SkipWithError("data update failed");
      return;
    }
    state.SetIterationTime(*r);
  }
}
BENCHMARK(BM_ConnectedTableAfterStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
