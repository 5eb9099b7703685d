// Unary Status/Get round trips over the daemon's Unix socket: round trips per second and the
// 99th percentile latency with 1 and 8 clients calling at once, each on its own connection.
// The server runs with the real bus and State and a logger that discards everything (the call
// log still masks and formats each message). Prints one line per client count.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "bench/rpc/bench_server.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kCallsPerRun = 40000;

struct Result {
  double per_second;
  double p99_us;
  int failed;
};

Result Run(const std::string& target, int clients) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<int> failed(clients, 0);
  const int each = kCallsPerRun / clients;
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto client = rpc::NewClient(target);
      if (!client) std::abort();
      auto stub = ::Status::NewStub(client->conn());
      auto call = [&] {
        grpc::ClientContext ctx;
        ::StatusGetResponse resp;
        return stub->Get(&ctx, ::StatusGetRequest(), &resp).ok();
      };
      for (int w = 0; w < kWarmUp; ++w) call();
      ++ready;
      while (!go) std::this_thread::yield();
      latencies[i].reserve(each);
      for (int n = 0; n < each; ++n) {
        auto start = Clock::now();
        if (!call()) ++failed[i];
        latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r{};
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  for (int f : failed) r.failed += f;
  return r;
}

}  // namespace

int main() {
  auto server = bench_rpc::BenchServer::Start("rpc_bench");
  if (!server) return 1;
  for (int clients : {1, 8}) {
    Result r = Run(server->target(), clients);
    fmt::print("Status/Get clients={} round_trips_per_s={:.0f} p99_us={:.1f} failed={}\n", clients, r.per_second,
               r.p99_us, r.failed);
  }
  return 0;
}
