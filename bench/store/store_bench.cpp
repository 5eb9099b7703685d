// Storing and reading one user's gateway list, the largest write the renewal cache makes: 500
// gateways with 4 servers each, in a plain and in an encrypted database on the temp directory.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/store.h"

namespace {

// Measures the store through Google Benchmark. Each benchmark function opens its own Database in a
// new temporary folder, with argument 0 for plain and 1 for encrypted, and takes its list from
// UserGateways. Opening the database and building the list stay outside the timed loop, so the
// figures cover the store calls and the checks on their results.
constexpr int kGateways = 500;
constexpr int kServersEach = 4;

std::vector<core::Gateway> UserGateways(const std::string& user) {
  std::vector<core::Gateway> gws;
  const base::Time expiry = base::Time::FromUnix(1700000000);
  for (int g = 0; g < kGateways; ++g) {
    core::Gateway gw{.ExternalID = static_cast<uint64_t>(g),
                     .ExpiresAt = expiry,
                     .Type = g % 5 ? "shared" : "private",
                     .Name = fmt::format("Gateway {}", g),
                     .Identifier = fmt::format("gw-{}", g),
                     .UserID = user};
    for (int s = 0; s < kServersEach; ++s) {
      gw.Servers.push_back({.Address = fmt::format("10.{}.{}.1", g / 250, g % 250 + s),
                            .Hostname = fmt::format("s{}-{}.example.net", g, s),
                            .Technology = core::Technology(s % 2 ? "openvpn_udp" : "tarnwisp"),
                            .Location = {.Lat = 48.1f, .Lon = 11.5f},
                            .PublicKey = "q2Vb3mYw0fJ3oN1sV0lB8m1mW2Zr4pHc9xYdE5tKk0g=",
                            .TarnWispLocalIP = "100.64.0.2",
                            .CustomDNS = {"10.0.0.53", "10.0.1.53"}});
    }
    gws.push_back(std::move(gw));
  }
  return gws;
}

struct Database {
  std::filesystem::path dir;
  std::unique_ptr<store::Local> local;

  explicit Database(bool encrypted) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // mkdtemp has replaced the X's in tmpl in place, so the folder's name can be copied only after
    // it succeeds.
    dir = tmpl;
    const std::string path = (dir / "bench.db").string();
    auto opened = store::NewLocalStorage(encrypted ? path + "?_key=BENCHKEY" : path, logging::Nop());
    if (!opened) std::abort();
    local = std::move(*opened);
  }
  ~Database() {
    // Destroys the store before its folder is deleted; left to member destruction, it would go
    // only after remove_all.
    local.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_StoreUserGateways(benchmark::State& state) {
  Database db(state.range(0) != 0);
  const auto gws = UserGateways("user");
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    if (!db.local->StoreUserGateways(ctx, "user", gws)) state.SkipWithError("store failed");
  }
  // Counts gateways and servers alike: 500 * (1 + 4) = 2500 items an iteration.
  state.SetItemsProcessed(state.iterations() * kGateways * (1 + kServersEach));
  state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_StoreUserGateways)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetGatewaysByUser(benchmark::State& state) {
  Database db(state.range(0) != 0);
  const base::Context ctx = base::Background();
  // Fills the database once, before timing; an error here makes the loop below run zero
  // iterations.
  if (!db.local->StoreUserGateways(ctx, "user", UserGateways("user"))) state.SkipWithError("store failed");
  for (auto _ : state) {
    auto got = db.local->GetGatewaysByUser(ctx, "user", "", "");
    if (!got || got->size() != kGateways) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kGateways * (1 + kServersEach));
  state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_GetGatewaysByUser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
