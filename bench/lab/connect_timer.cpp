// Times one `skyfarrow connect`: listens to the daemon's state stream, starts the command-line
// client and prints one line,
//   daemon_ms=<start of the command to the daemon announcing connected> cli_ms=<start to the command's exit>
// It exits 0 once both happened; 1 (the reason on standard error) when the command failed or the
// time bound passed. The stream pushes every state change, so the daemon figure has no polling
// step (polling Status.Get would also load the daemon: every answer reads the kill switch gates).
//   lab_connect_timer SKYFARROW_PROGRAM GATEWAY_ID [SOCKET] [TIMEOUT_SECONDS]
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lab_connect_timer SKYFARROW_PROGRAM GATEWAY_ID [SOCKET] [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const std::string program = argv[1], gateway = argv[2];
  const std::string socket = argc > 3 ? argv[3] : "/run/skyfarrow/skyfarrow.sock";
  const int timeout_s = argc > 4 ? std::max(1, std::atoi(argv[4])) : 60;

  auto client = rpc::NewClient("unix://" + socket);
  if (!client) {
    std::fprintf(stderr, "lab_connect_timer: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto stub = ::Status::NewStub(client->conn());
  grpc::ClientContext stream_ctx;
  stream_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s + 10));
  auto stream = stub->Listen(&stream_ctx, StatusListenRequest{});
  // The first message is the state as it is: a connection left from before would be read as
  // this one's.
  StatusListenResponse msg;
  if (!stream->Read(&msg)) {
    std::fprintf(stderr, "lab_connect_timer: no state from the daemon: %s\n", stream->Finish().error_message().c_str());
    return 1;
  }
  if (msg.state().vpn_status() == CONNECTED || msg.state().vpn_status() == CONNECTING) {
    std::fprintf(stderr, "lab_connect_timer: the daemon is already connected or connecting\n");
    return 1;
  }

  std::atomic<bool> connected{false};
  Clock::time_point connected_at;
  Clock::time_point start;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    StatusListenResponse m;
    while (stream->Read(&m)) {
      if (started && m.state().vpn_status() == CONNECTED) {
        connected_at = Clock::now();
        connected = true;
        return;
      }
    }
  });

  start = Clock::now();
  started = true;
  auto command =
      base::Launch(program, {.args = {"connect", gateway, "--silent"}, .fds = {{STDERR_FILENO, STDERR_FILENO}}});
  if (!command) return 1;
  int status = -1;
  Clock::time_point exited_at;
  for (;;) {
    // Ends as soon as the command does; the short bound only paces the time check.
    auto ended = command->WaitFor(std::chrono::milliseconds(2));
    if (!ended) break;
    if (*ended) {
      exited_at = Clock::now();
      status = (*ended)->signal != 0 ? 128 + (*ended)->signal : (*ended)->code;
      break;
    }
    if (MsBetween(start, Clock::now()) > timeout_s * 1000.0) {
      base::IgnoreError(command->Signal(SIGTERM), "it may have ended just now");
      base::IgnoreError(command->Wait(), "a timed-out run counts as failed");
      break;
    }
  }
  // The command polls the state, which the daemon sets before it announces the connection: the
  // announcement waits for the kill switch's update (slow on a first connection), so the stream
  // may tell connected well after the command exits. Wait for it up to the time bound.
  while (!connected && status == 0 && MsBetween(start, Clock::now()) < timeout_s * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stream_ctx.TryCancel();
  reader.join();
  if (status != 0 || !connected) {
    std::fprintf(stderr, "lab_connect_timer: %s (skyfarrow exit status %d)\n",
                 status < 0    ? "not connected in time"
                 : status == 0 ? "the daemon's state stream told no connection in time"
                               : "the connection failed",
                 status);
    return 1;
  }
  std::printf("daemon_ms=%.1f cli_ms=%.1f\n", MsBetween(start, connected_at), MsBetween(start, exited_at));
  return 0;
}
