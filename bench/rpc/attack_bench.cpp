// What a hostile member of the socket's group can make the daemon hold, and whether root is
// answered meanwhile: the daemon program runs in a network namespace of its own with a private
// socket, database and configuration; for each attack the member (rpc_h2_member, as uid 65534)
// runs while root's status calls are timed, each on a connection made afresh (once as the
// command-line client dials, retrying a failed connect, and once with a single connect
// attempt), and the daemon's anonymous memory (RssAnon) and threads are read every 100 ms; the
// figures after are read 3 s after the member has gone. Prints one row per attack with the
// machine's load.
//
//   rpc_attack_bench [--daemon PATH ...]
//
// --daemon runs that daemon program as well (an older build, to compare in one session), after
// the built one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/process.h"
#include "base/unique_fd.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "testing/netns/netns.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kMember = 65534;

struct Attack {
  const char* name;
  const char* amount;
  int seconds;
};

// The attacks of the audit, each bounded in what the member sends and how long it tries.
constexpr Attack kAttacks[] = {
    {"continuation", "536870912", 15}, {"longvalue", "536870912", 15}, {"declared", "4294967295", 15},
    {"streams", "13107", 15},          {"headeronly", "64", 40},       {"churn", "100000000", 15},
};

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

double Load() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return a;
}

// One status call of root's on a new connection; its time in ms, or -1 when it failed.
double RootStatus(const std::string& sock, bool dial) {
  const auto start = Clock::now();
  auto client = rpc::NewClient("unix://" + sock, {.own_connection = true});
  if (!client) return -1;
  if (dial) (void)client->Connect(rpc::kDialPatience);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  StatusGetResponse resp;
  const bool ok = ::Status::NewStub(client->conn())->Get(&ctx, StatusGetRequest{}, &resp).ok();
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

struct Calls {
  int ok = 0, total = 0;
  std::vector<double> ms;
  void Add(double t) {
    ++total;
    if (t >= 0) {
      ++ok;
      ms.push_back(t);
    }
  }
  std::string Text() {
    if (ms.empty()) return fmt::format("{}/{}", ok, total);
    std::sort(ms.begin(), ms.end());
    return fmt::format("{}/{} p50 {:.0f} max {:.0f} ms", ok, total, ms[ms.size() / 2], ms.back());
  }
};

void RunAttack(const Attack& a, pid_t pid, const std::string& sock) {
  const long rss_before = StatusField(pid, "RssAnon:"), threads_before = StatusField(pid, "Threads:");
  int report[2], hold[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
  base::UniqueFd report_read(report[0]), report_write(report[1]), hold_read(hold[0]), hold_write(hold[1]);
  base::LaunchOptions opts;
  opts.args = {sock, a.name, a.amount, std::to_string(a.seconds)};
  opts.fds = {{report_write.Get(), 3}, {hold_read.Get(), 4}};
  opts.gid = kMember;
  opts.uid = kMember;
  auto member = base::Launch(SF_H2_MEMBER, std::move(opts));
  if (!member) {
    std::fprintf(stderr, "%s\n", member.error().Text().c_str());
    return;
  }
  report_write.Reset();
  hold_read.Reset();
  long rss_peak = rss_before, threads_peak = threads_before;
  Calls dialled, single;
  std::string line;
  double load_peak = Load();
  const auto give_up = Clock::now() + std::chrono::seconds(a.seconds + 20);
  auto last_call = Clock::now() - 1s;
  while (line.find('\n') == std::string::npos && Clock::now() < give_up) {
    pollfd p{report_read.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(report_read.Get(), buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    rss_peak = std::max(rss_peak, StatusField(pid, "RssAnon:"));
    threads_peak = std::max(threads_peak, StatusField(pid, "Threads:"));
    load_peak = std::max(load_peak, Load());
    if (Clock::now() - last_call >= 500ms) {
      last_call = Clock::now();
      dialled.Add(RootStatus(sock, true));
      single.Add(RootStatus(sock, false));
    }
  }
  hold_write.Reset();
  base::IgnoreError(member->Wait(), "the figures are printed");
  std::this_thread::sleep_for(3s);  // the daemon's trim after a burst, 1 s after its end
  const bool alive = ::kill(pid, 0) == 0 && RootStatus(sock, true) >= 0;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  fmt::print("| {} | {} | {} | {:.1f} / {:.1f} / {:.1f} | {} / {} / {} | {} | {:.1f} | {} |\n", a.name, dialled.Text(),
             single.Text(), rss_before / 1024.0, rss_peak / 1024.0, StatusField(pid, "RssAnon:") / 1024.0,
             threads_before, threads_peak, StatusField(pid, "Threads:"), alive ? "yes" : "NO", load_peak, line);
  std::fflush(stdout);
}

bool Run(const std::string& program, const std::string& dir) {
  auto ns = testing::netns::Netns::Create("abench");
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().Text().c_str());
    return false;
  }
  const std::string config = dir + "/config.hcl", sock = dir + "/daemon.sock";
  std::ofstream(config)
      << "api {\n  baseAuthURL = \"https://127.0.0.1:9/v1\"\n  baseAPIURL = \"https://127.0.0.1:9/v1\"\n}\n"
      << "db {\n  path = \"" << dir << "/skyfarrow.db\"\n}\nvpn {}\n";
  std::filesystem::remove(sock);
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto daemon = base::Launch(program, {.args = {"-config", config, "-socket", sock},
                                       .fds = {{null.Get(), 1}, {null.Get(), 2}},
                                       .network_namespace = ns->path()});
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().Text().c_str());
    return false;
  }
  const pid_t pid = daemon->Pid();
  bool ok = false;
  for (int attempt = 0; attempt < 10000 && !ok; ++attempt) {
    ok = std::filesystem::exists(sock) && RootStatus(sock, false) >= 0;
    if (!ok) std::this_thread::sleep_for(1ms);
  }
  if (!ok) {
    std::fprintf(stderr, "%s: the daemon never answered\n", program.c_str());
    base::IgnoreError(daemon->Signal(SIGKILL), "the bench fails either way");
    base::IgnoreError(daemon->Wait(), "the bench fails either way");
    return false;
  }
  // The member reaches the socket as a member of its group would.
  ::chmod(dir.c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  std::this_thread::sleep_for(2s);  // the first data-update pass has run
  fmt::print(
      "{}\n| attack | root status, dialled (ok/n, ms) | root status, one connect | RssAnon MiB before / peak / "
      "after | threads before / peak / after | lives | peak load | member's report |\n|---|---|---|---|---|---|---|---|\n",
      program);
  for (const auto& a : kAttacks) {
    if (::kill(pid, 0) != 0) break;
    RunAttack(a, pid, sock);
  }
  base::IgnoreError(daemon->Signal(SIGTERM), "the wait below tells how it ended");
  auto st = daemon->Wait();
  if (!st || !st->Success()) std::fprintf(stderr, "%s: the daemon did not end cleanly\n", program.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs = {SF_DAEMON_PROGRAM};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon" && i + 1 < argc) {
      programs.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: rpc_attack_bench [--daemon PATH ...]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/rpc_attack_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::chmod(tmpl, 0755);
  fmt::print("attack bench [load {:.2f} on {} processors]\n", Load(), std::thread::hardware_concurrency());
  for (size_t p = 0; p < programs.size(); ++p) {
    const std::string own = fmt::format("{}/{}", tmpl, p);
    std::filesystem::create_directories(own);
    if (!Run(programs[p], own)) return 1;
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
