// Unary Status/Get round trips over the daemon's Unix socket: round trips per second, the 99th
// percentile latency and the threads started with 1, 8, 16 and 64 clients calling at once, each
// on its own connection, and the handler threads left 0 and 3 s after each run. The server runs
// with the real bus and State and a logger that discards everything (the call log still masks
// and formats each message). Prints one line per client count, with the machine's load.
//
// Threads are counted where they start (pthread_create, which this program interposes), so the
// figures come out the same way for any build of the server linked in.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "bench/rpc/bench_server.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/server.h"

std::atomic<uint64_t> threads_started{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_create"));
  ++threads_started;
  return real(thread, attr, start, arg);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kCallsPerRun = 60000;

struct Result {
  double per_second;
  double p99_us;
  int failed;
  uint64_t threads;
};

// This process's threads with the server's handler-thread name.
int HandlerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "ipc-call" ? 1 : 0;
  }
  return n;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return fmt::format("load {:.2f} on {} processors", a, std::thread::hardware_concurrency());
}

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
  const uint64_t threads_before = threads_started.load();
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t started = threads_started.load() - threads_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r{};
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  for (int f : failed) r.failed += f;
  r.threads = started;
  return r;
}

}  // namespace

int main() {
  auto server = bench_rpc::BenchServer::Start("rpc_bench");
  if (!server) return 1;
  fmt::print("{} calls a run [{}]\n", kCallsPerRun, Load());
  for (int clients : {1, 8, 16, 64}) {
    Result r = Run(server->target(), clients);
    const int at_end = HandlerThreads();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fmt::print(
        "Status/Get clients={} round_trips_per_s={:.0f} p99_us={:.1f} failed={} threads_started={} "
        "handler_threads_at_end={} handler_threads_3s_later={} [{}]\n",
        clients, r.per_second, r.p99_us, r.failed, r.threads, at_end, HandlerThreads(), Load());
  }
  return 0;
}
