// Times one `skyfarrow connect`: starts the command-line client and, beside it, asks the daemon
// for its state every few milliseconds. Prints one line,
//   daemon_ms=<start of the command to the daemon reporting connected> cli_ms=<start to the command's exit>
// and exits 0 once both happened; exits 1 (with the reason on standard error) when the command
// failed or the time bound passed.
//   connect_timer SKYFARROW_PROGRAM GATEWAY_ID [SOCKET] [TIMEOUT_SECONDS]
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(5);

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The daemon's VPN state, or -1 when it did not answer.
int VpnStatus(::Status::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  StatusGetResponse resp;
  if (!stub.Get(&ctx, StatusGetRequest{}, &resp).ok()) return -1;
  return resp.state().vpn_status();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connect_timer SKYFARROW_PROGRAM GATEWAY_ID [SOCKET] [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const std::string program = argv[1], gateway = argv[2];
  const std::string socket = argc > 3 ? argv[3] : "/run/skyfarrow/skyfarrow.sock";
  const int timeout_s = argc > 4 ? std::max(1, std::atoi(argv[4])) : 60;

  auto client = rpc::NewClient("unix://" + socket);
  if (!client) {
    std::fprintf(stderr, "connect_timer: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto stub = ::Status::NewStub(client->conn());
  // A connection left from before would be read as this one's.
  for (int i = 0;; ++i) {
    const int st = VpnStatus(*stub);
    if (st != CONNECTED && st != CONNECTING && st != DISCONNECTING && st != -1) break;
    if (i >= 2000) {
      std::fprintf(stderr, "connect_timer: the daemon is not idle (state %d)\n", st);
      return 1;
    }
    std::this_thread::sleep_for(kPoll);
  }

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), "connect", gateway.c_str(), "--silent", nullptr);
    ::_exit(127);
  }
  double daemon_ms = -1, cli_ms = -1;
  int cli_status = -1;
  bool failed = false;
  while (daemon_ms < 0 || cli_ms < 0) {
    if (MsSince(start) > timeout_s * 1000.0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "connect_timer: not connected within %d s\n", timeout_s);
      return 1;
    }
    // A failed connection shows as the command's exit status (the state may still read
    // CONNECTION_FAILED from an earlier attempt until the daemon takes this one).
    if (daemon_ms < 0 && VpnStatus(*stub) == CONNECTED) daemon_ms = MsSince(start);
    if (cli_ms < 0) {
      int ws = 0;
      if (::waitpid(pid, &ws, WNOHANG) == pid) {
        cli_ms = MsSince(start);
        cli_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (cli_status != 0) failed = true;
      }
    }
    if (failed) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (failed) {
    if (cli_ms < 0) {
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      cli_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    std::fprintf(stderr, "connect_timer: the connection failed (skyfarrow exit status %d)\n", cli_status);
    return 1;
  }
  std::printf("daemon_ms=%.1f cli_ms=%.1f\n", daemon_ms, cli_ms);
  return 0;
}
