// `skyfarrow status` against the stub daemon, from process start to exit: prints the minimum,
// median and maximum of a number of runs, and the median processor time (default 50; the first argument overrides it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/cli/process.h"
#include "ipc/appversioning.pb.h"
#include "ipc/status.pb.h"
#include "testing/stubdaemon/stub_daemon.h"

int main(int argc, char** argv) {
  using ::testing::stubdaemon::Reply;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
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

  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto o = cmd::cli::testing::RunProgram(SF_CLI_PROGRAM, {"--socket", (*daemon)->socket_path(), "status"});
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (o.status != 0) {
      std::fprintf(stderr, "run %d failed (%d): %s", i, o.status, o.err.c_str());
      return 1;
    }
    ms.push_back(took);
    cpu.push_back(o.cpu_ms);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("skyfarrow status, %d runs, start to exit: min %.2f ms, median %.2f ms, max %.2f ms\n", runs, ms.front(),
              ms[ms.size() / 2], ms.back());
  // Wall time follows the machine's load; the processor time the program itself used does not.
  std::printf("processor time (user + system): median %.2f ms\n", cpu[cpu.size() / 2]);
  return 0;
}
