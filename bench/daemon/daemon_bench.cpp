// Start-up and shut-down figures of the daemon program: the time from exec to a socket that
// accepts and answers a status call, the resident memory and threads once it is idle, and the time
// from SIGTERM to its exit. Each run is in a network namespace of its own with a private socket,
// database and configuration. Prints the figures with the machine's load.
//
//   daemon_bench [RUNS] [--daemon PATH ...]
//
// --daemon runs that daemon program as well (an older build, to compare in one session): the
// programs take turns in every run, the built one first. The time from SIGTERM to exit is taken
// with the bench's client connection open, closed, or holding a Listen stream, the runs taking
// turns, and printed apart.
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
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// One program's figures over the runs.
struct Figures {
  std::string program;
  std::vector<double> ready_ms, threads, rss_kib;
  // SIGTERM to exit with the bench's client connection still open (as a command-line client or
  // a tray would hold it), with it closed first, and with a Listen stream open on it (as a
  // status watcher holds it); the runs take turns.
  std::vector<double> stop_connected_ms, stop_alone_ms, stop_listening_ms;
};

// The load averages, to print beside the figures.
std::string Load() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("load {:.2f} {:.2f} {:.2f} on {} processors", a, b, c, std::thread::hardware_concurrency());
}

// Starts the program once, waits until it answers, then stops it; false when it never answered.
bool RunOnce(Figures& f, const std::string& config, const std::string& sock, int run) {
  auto ns = testing::netns::Netns::Create("dbench");
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().Text().c_str());
    return false;
  }
  const std::string ns_path = ns->path();
  std::filesystem::remove(sock);
  const auto start = std::chrono::steady_clock::now();
  auto daemon = base::Launch(f.program, {.args = {"-config", config, "-socket", sock}, .network_namespace = ns_path});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().Text().c_str());
    return false;
  }
  const pid_t pid = daemon->Pid();
  std::optional<base::Result<rpc::Client>> client(rpc::NewClient("unix://" + sock));
  auto stub = ::Status::NewStub((*client)->conn());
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
  f.rss_kib.push_back(static_cast<double>(StatusField(pid, "VmRSS:")));
  f.threads.push_back(static_cast<double>(StatusField(pid, "Threads:")));
  enum { kConnected, kAlone, kListening } mode = static_cast<decltype(kConnected)>(run % 3);
  if (mode == kAlone) {
    stub.reset();
    client.reset();
  }
  grpc::ClientContext listen_ctx;
  std::unique_ptr<grpc::ClientReader<StatusListenResponse>> listen;
  if (mode == kListening && ok) {
    listen = stub->Listen(&listen_ctx, StatusListenRequest{});
    StatusListenResponse first;
    if (!listen->Read(&first))
      std::fprintf(stderr, "%s, run %d: the Listen stream ended at once\n", f.program.c_str(), run);
  }
  const auto stop = std::chrono::steady_clock::now();
  base::IgnoreError(daemon->Signal(SIGTERM), "the wait below tells how it ended");
  auto st = daemon->Wait();
  (mode == kConnected ? f.stop_connected_ms
   : mode == kAlone   ? f.stop_alone_ms
                      : f.stop_listening_ms)
      .push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count());
  if (listen) {
    StatusListenResponse rest;
    while (listen->Read(&rest)) {}
    listen->Finish();  // ends with the daemon either way
  }
  if (!st || !st->Success())
    std::fprintf(stderr, "%s, run %d: the daemon ended: %s\n", f.program.c_str(), run,
                 st ? st->AsError().Text().c_str() : st.error().Text().c_str());
  if (!ok) {
    std::fprintf(stderr, "%s, run %d: the daemon never answered\n", f.program.c_str(), run);
    return false;
  }
  f.ready_ms.push_back(std::chrono::duration<double, std::milli>(ready - start).count());
  return true;
}

// "median M (min A, max B)" of a list.
std::string Spread(const std::vector<double>& v, double scale, const char* unit) {
  return fmt::format("median {:.1f} {} (min {:.1f}, max {:.1f})", Median(v) / scale, unit,
                     *std::min_element(v.begin(), v.end()) / scale, *std::max_element(v.begin(), v.end()) / scale);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 6;
  std::vector<Figures> programs(1);
  programs[0].program = SF_DAEMON_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon" && i + 1 < argc) {
      programs.push_back(Figures{.program = argv[++i]});
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::atoi(arg.c_str()) > 0) {
      runs = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: daemon_bench [RUNS] [--daemon PATH ...]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/daemon_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::printf("daemon bench, %d runs a program [%s]\n", runs, Load().c_str());
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      // Each program keeps a folder (database, socket) of its own over its runs, as an installed
      // daemon keeps its database over restarts.
      const std::string own = fmt::format("{}/{}", dir, p);
      std::filesystem::create_directories(own);
      const std::string config = own + "/config.hcl", sock = own + "/daemon.sock";
      std::ofstream(config)
          << "api {\n  baseAuthURL = \"https://127.0.0.1:9/v1\"\n  baseAPIURL = \"https://127.0.0.1:9/v1\"\n}\n"
          << "db {\n  path = \"" << own << "/skyfarrow.db\"\n}\nvpn {}\n";
      if (!RunOnce(programs[p], config, sock, i)) return 1;
    }
  }
  for (const Figures& f : programs) {
    std::printf("%s:\n", f.program.c_str());
    std::printf("  exec to socket answering: %s over %d runs\n", Spread(f.ready_ms, 1, "ms").c_str(), runs);
    std::printf("  idle resident memory: %s\n", Spread(f.rss_kib, 1024, "MiB").c_str());
    std::printf("  SIGTERM to exit, a client connected: %s\n", Spread(f.stop_connected_ms, 1, "ms").c_str());
    if (!f.stop_alone_ms.empty())
      std::printf("  SIGTERM to exit, no client connected: %s\n", Spread(f.stop_alone_ms, 1, "ms").c_str());
    if (!f.stop_listening_ms.empty())
      std::printf("  SIGTERM to exit, a client holding a Listen stream: %s\n",
                  Spread(f.stop_listening_ms, 1, "ms").c_str());
    std::printf("  idle threads: median %.0f\n", Median(f.threads));
  }
  std::printf("[%s]\n", Load().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
