// `skyfarrow status` against the stub daemon, from process start to exit: prints the minimum,
// median and maximum of a number of runs, and the median processor time (default 50; the first
// argument overrides it). Further arguments name other builds of the program to compare: the runs
// of all of them take turns, so each meets the same load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cli/process.h"
#include "ipc/appversioning.pb.h"
#include "ipc/status.pb.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace {

struct Program {
  std::string path;
  std::vector<double> ms, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  using ::testing::stubdaemon::Reply;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<Program> programs;
  for (int i = 2; i < argc; ++i) programs.push_back({argv[i], {}, {}});
  if (programs.empty()) programs.push_back({SF_CLI_PROGRAM, {}, {}});
  auto daemon = ::testing::stubdaemon::StubDaemon::Start();
  if (!daemon) {
    std::fprintf(stderr, "stub daemon: %s\n", daemon.error().Text().c_str());
    return 1;
  }
  (*daemon)->Script("/AppVersioning/Status", Reply::Ok(AppVersioningResponse()));
  StatusGetResponse state;
  state.mutable_state()->set_login_status(LOGGED_IN);
  state.mutable_state()->set_vpn_status(CONNECTED);
  (*daemon)->Script("/Status/Get", Reply::Ok(state));

  for (int i = 0; i < runs; ++i) {
    for (auto& p : programs) {
      auto start = std::chrono::steady_clock::now();
      auto o = cmd::cli::testing::RunProgram(p.path, {"--socket", (*daemon)->socket_path(), "status"});
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (o.status != 0) {
        std::fprintf(stderr, "%s: run %d failed (%d): %s", p.path.c_str(), i, o.status, o.err.c_str());
        return 1;
      }
      p.ms.push_back(took);
      p.cpu.push_back(o.cpu_ms);
    }
  }
  for (auto& p : programs) {
    std::sort(p.ms.begin(), p.ms.end());
    std::sort(p.cpu.begin(), p.cpu.end());
    if (programs.size() > 1) std::printf("%s\n", p.path.c_str());
    std::printf("skyfarrow status, %d runs, start to exit: min %.2f ms, median %.2f ms, max %.2f ms\n", runs,
                p.ms.front(), p.ms[p.ms.size() / 2], p.ms.back());
    // Wall time follows the machine's load; the processor time the program itself used does not.
    std::printf("processor time (user + system): median %.2f ms\n", p.cpu[p.cpu.size() / 2]);
  }
  return 0;
}
