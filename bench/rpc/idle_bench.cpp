// The daemon's anonymous memory (RssAnon) before, during and after a crowd of idle connections
// to its socket: the daemon program is started in a network namespace of its own with a private
// socket, database and configuration; once it answers, the bench opens N connections that never
// call (as root, who has no connection cap), reads the memory with them open, waits past the
// daemon's idle bound and counts the connections the daemon closed by itself, closes the rest,
// and reads the memory again 60 s later. Prints the figures with the machine's load.
//
//   rpc_idle_bench [CONNECTIONS] [--daemon PATH ...]
//
// --daemon runs that daemon program as well (an older build, to compare in one session), after
// the built one. The bench raises its soft descriptor limit to the hard one and the daemons
// inherit it, so that an older daemon that does not raise its own can hold the crowd too.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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

// How long after opening the crowd the daemon's own closes are counted: past its 30 s bound.
constexpr auto kPastIdleBound = 40s;
constexpr auto kAfter = 60s;

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return fmt::format("load {:.2f} on {} processors", a, std::thread::hardware_concurrency());
}

base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

// The connections among fds that the other end has closed. What the daemon sent on the others
// (gRPC's first frames) is read and dropped.
int ClosedByDaemon(const std::vector<base::UniqueFd>& fds) {
  int n = 0;
  for (const auto& fd : fds) {
    char buf[512];
    for (;;) {
      ssize_t got = ::recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT);
      if (got > 0) continue;
      n += got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
      break;
    }
  }
  return n;
}

bool Run(const std::string& program, const std::string& dir, int count) {
  auto ns = testing::netns::Netns::Create("ibench");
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
  {
    auto client = rpc::NewClient("unix://" + sock);
    auto stub = ::Status::NewStub(client->conn());
    for (int attempt = 0; attempt < 10000 && !ok; ++attempt) {
      if (std::filesystem::exists(sock)) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 1s);
        StatusGetResponse resp;
        ok = stub->Get(&ctx, StatusGetRequest{}, &resp).ok();
      }
      if (!ok) std::this_thread::sleep_for(1ms);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "%s: the daemon never answered\n", program.c_str());
    base::IgnoreError(daemon->Signal(SIGKILL), "the bench fails either way");
    base::IgnoreError(daemon->Wait(), "the bench fails either way");
    return false;
  }
  std::this_thread::sleep_for(2s);  // the first data-update pass has run
  const long before = StatusKiB(pid, "RssAnon:");
  std::vector<base::UniqueFd> crowd;
  for (int i = 0; i < count; ++i) {
    auto fd = Connect(sock);
    if (!fd) break;
    crowd.push_back(std::move(fd));
  }
  const size_t open_count = crowd.size();
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const long during = StatusKiB(pid, "RssAnon:");
  const long fds_during =
      static_cast<long>(std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)), {}));
  std::this_thread::sleep_until(opened + kPastIdleBound);
  const int closed = ClosedByDaemon(crowd);
  const long at_bound = StatusKiB(pid, "RssAnon:");
  crowd.clear();
  std::this_thread::sleep_for(kAfter);
  const long after = StatusKiB(pid, "RssAnon:");
  fmt::print(
      "{}:\n  RssAnon before {:.1f} MiB, with {} idle connections open {:.1f} MiB ({} descriptors), "
      "{} s after opening {:.1f} MiB, {} s after the rest closed {:.1f} MiB\n"
      "  closed by the daemon within {} s: {} of {} [{}]\n",
      program, before / 1024.0, open_count, during / 1024.0, fds_during,
      std::chrono::duration_cast<std::chrono::seconds>(kPastIdleBound).count(), at_bound / 1024.0,
      std::chrono::duration_cast<std::chrono::seconds>(kAfter).count(), after / 1024.0,
      std::chrono::duration_cast<std::chrono::seconds>(kPastIdleBound).count(), closed, count, Load());
  base::IgnoreError(daemon->Signal(SIGTERM), "the wait below tells how it ended");
  auto st = daemon->Wait();
  if (!st || !st->Success()) std::fprintf(stderr, "%s: the daemon did not end cleanly\n", program.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000;
  std::vector<std::string> programs = {SF_DAEMON_PROGRAM};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon" && i + 1 < argc) {
      programs.push_back(argv[++i]);
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::atoi(arg.c_str()) > 0) {
      count = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: rpc_idle_bench [CONNECTIONS] [--daemon PATH ...]\n");
      return 2;
    }
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  char tmpl[] = "/tmp/rpc_idle_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fmt::print("idle connections bench, {} connections, descriptor limit {} [{}]\n", count, lim.rlim_cur, Load());
  for (size_t p = 0; p < programs.size(); ++p) {
    const std::string own = fmt::format("{}/{}", tmpl, p);
    std::filesystem::create_directories(own);
    if (!Run(programs[p], own, count)) return 1;
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
