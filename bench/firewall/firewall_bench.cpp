// Building and installing the plain kill-switch table with many server addresses, inside a
// network namespace of its own. Needs root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "killswitch/firewall/batch.h"
#include "killswitch/firewall/firewall.h"
#include "killswitch/firewall/tables.h"
#include "testing/netns/netns.h"

namespace {

using killswitch::firewall::Firewall;

// Measures the table build by itself, then the build together with its installation in the kernel.
// Both benchmarks take their addresses from Servers and share the constants below, which hold the
// tunnel address in two forms because PlainTable and NftBlock take different types. The addresses
// differ from each other, so removing duplicates does not shrink the table.
std::vector<base::IPAddr> Servers(int n) {
  std::vector<base::IPAddr> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(base::IPAddr::From4(100, static_cast<uint8_t>(64 + i / 65536), static_cast<uint8_t>(i / 256),
                                      static_cast<uint8_t>(i % 256)));
  }
  return out;
}

const std::vector<std::string> kIfaces = {"qvx0", "ovpn0"};
const std::vector<uint16_t> kPorts = {67, 68};
const std::vector<killswitch::firewall::IPv4Bytes> kTunnel = {{10, 6, 12, 2}};
const std::vector<base::IPAddr> kTunnelAddrs = {base::IPAddr::From4(10, 6, 12, 2)};
const std::vector<std::string> kTables = {"qv_killswitch", "qv_killswitch_ipsec"};

// Encoding only: the table as values and its batch, no kernel.
void BM_BuildBatch(benchmark::State& state) {
  auto addrs = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<killswitch::firewall::IPv4Bytes> v4;
    for (const auto& a : killswitch::firewall::UniqIPv4(addrs)) v4.push_back(a.As4());
    auto table = killswitch::firewall::PlainTable("qv_killswitch", kIfaces, v4, kTunnel, kPorts, 53,
                                                  {{{1, 1, 1, 1}, {1, 0, 0, 1}}, 53053});
    killswitch::firewall::Batch batch;
    // The deletions go ahead of the new table in the batch; behind it, they would remove what was
    // just added.
    for (const auto& t : kTables) batch.DeleteTableIfPresent(t);
    batch.AddTable(*table);
    benchmark::DoNotOptimize(batch.Finish().size());
  }
}
BENCHMARK(BM_BuildBatch)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Build and install: each round replaces the previous table in one transaction.
void BM_InstallTable(benchmark::State& state) {
  auto ns = testing::netns::Netns::Create("bench");
  if (!ns) {
    state.SkipWithError(ns.error().Text().c_str());
    return;
  }
  auto addrs = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ns->RunIn([&] {
      return Firewall().NftBlock("qv_killswitch", kIfaces, addrs, kTunnelAddrs, kPorts, 53, *logging::Nop(), kTables);
    });
    if (!r || !*r) {
      // The outer result tells whether RunIn worked, the inner one whether NftBlock did, so the
      // text comes from the level that failed. SkipWithError does not leave the loop, hence the
      // return.
      state.SkipWithError(r ? r->error().Text().c_str() : r.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_InstallTable)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
