// Start-up and shut-down figures of the daemon program: the time from exec to a socket that
// accepts and answers a status call, the resident memory and threads once it is idle, and the time
// from SIGTERM to its exit. Each run is in a network namespace of its own with a private socket,
// database and configuration. Prints the figures.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "testing/netns/netns.h"

namespace {

// A number field of /proc/PID/status ("VmRSS:", "Threads:").
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/daemon_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string config = dir + "/config.hcl", sock = dir + "/daemon.sock";
  std::ofstream(config)
      << "api {\n  baseAuthURL = \"https://127.0.0.1:9/v1\"\n  baseAPIURL = \"https://127.0.0.1:9/v1\"\n}\n"
      << "db {\n  path = \"" << dir << "/skyfarrow.db\"\n}\nvpn {}\n";
  std::vector<double> ready_ms, stop_ms, threads;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    auto ns = testing::netns::Netns::Create("dbench");
    if (!ns) {
      std::fprintf(stderr, "%s\n", ns.error().Text().c_str());
      return 1;
    }
    const std::string ns_path = ns->path();
    const auto start = std::chrono::steady_clock::now();
    auto daemon =
        base::Launch(SF_DAEMON_PROGRAM, {.args = {"-config", config, "-socket", sock}, .network_namespace = ns_path});
    if (!daemon) {
      std::fprintf(stderr, "%s\n", daemon.error().Text().c_str());
      return 1;
    }
    const pid_t pid = daemon->Pid();
    auto client = rpc::NewClient("unix://" + sock);
    auto stub = ::Status::NewStub(client->conn());
    bool ok = false;
    for (int attempt = 0; attempt < 10000 && !ok; ++attempt) {
      if (std::filesystem::exists(sock)) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
        StatusGetResponse resp;
        ok = stub->Get(&ctx, StatusGetRequest{}, &resp).ok();
      }
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto ready = std::chrono::steady_clock::now();
    // Idle: the first data-update pass has had time to finish.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss.push_back(StatusField(pid, "VmRSS:"));
    threads.push_back(static_cast<double>(StatusField(pid, "Threads:")));
    const auto stop = std::chrono::steady_clock::now();
    base::IgnoreError(daemon->Signal(SIGTERM), "the wait below tells how it ended");
    auto st = daemon->Wait();
    stop_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count());
    if (!st || !st->Success())
      std::fprintf(stderr, "run %d: the daemon ended: %s\n", i,
                   st ? st->AsError().Text().c_str() : st.error().Text().c_str());
    if (!ok) {
      std::fprintf(stderr, "run %d: the daemon never answered\n", i);
      return 1;
    }
    ready_ms.push_back(std::chrono::duration<double, std::milli>(ready - start).count());
  }
  std::sort(ready_ms.begin(), ready_ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("daemon exec to socket answering: median %.1f ms (min %.1f, max %.1f) over %d runs\n",
              ready_ms[ready_ms.size() / 2], ready_ms.front(), ready_ms.back(), runs);
  std::printf("daemon idle resident memory: median %.1f MiB (min %.1f, max %.1f)\n", rss[rss.size() / 2] / 1024.0,
              rss.front() / 1024.0, rss.back() / 1024.0);
  std::printf("daemon SIGTERM to exit: median %.1f ms (min %.1f, max %.1f)\n", Median(stop_ms),
              *std::min_element(stop_ms.begin(), stop_ms.end()), *std::max_element(stop_ms.begin(), stop_ms.end()));
  std::printf("daemon idle threads: median %.0f\n", Median(threads));
  std::filesystem::remove_all(dir);
  return 0;
}
