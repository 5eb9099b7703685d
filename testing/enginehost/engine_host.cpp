// engine_host --tun NAME --uapi PATH [--mtu N] [--workers N] [--no-offloads] [--verbose]
//
// Runs one engine device on the TUN interface NAME, serves the configuration protocol on the
// Unix socket PATH (one task per connection; --workers overrides the engine's default count of
// crypto workers of each kind) and prints every connection-state report as
// "state <n> <base64 public key>". Prints "ready" once the socket listens. Ends on SIGINT or
// SIGTERM, closing the device and removing the socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/tun/tun.h"

namespace {

std::mutex out_mu;

void Print(std::string_view line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: engine_host --tun NAME --uapi PATH [--mtu N] [--workers N] [--no-offloads] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun_name, uapi_path;
  int mtu = 1420;
  bool verbose = false;
  bool offloads = true;
  int workers = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tun" && i + 1 < argc) {
      tun_name = argv[++i];
    } else if (a == "--uapi" && i + 1 < argc) {
      uapi_path = argv[++i];
    } else if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--no-offloads") {
      offloads = false;
    } else {
      return Usage();
    }
  }
  if (tun_name.empty() || uapi_path.empty()) return Usage();

  // The main thread waits for these; every other thread has them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tun = engine::tun::CreateTUN(tun_name, mtu, engine::tun::Options{.offloads = offloads});
  if (!tun) {
    std::fprintf(stderr, "create TUN: %s\n", tun.error().Text().c_str());
    return 1;
  }
  engine::device::Logger log;
  log.error = [](std::string_view l) { Print(fmt::format("error: {}", l)); };
  if (verbose) log.verbose = [](std::string_view l) { Print(fmt::format("debug: {}", l)); };
  auto dev = engine::device::NewDevice(std::shared_ptr<engine::tun::Device>(std::move(*tun)),
                                       std::make_shared<engine::conn::LinuxSocketBind>(), log,
                                       engine::device::Device::Options{.workers = workers});

  std::thread states([ch = dev->GetPeerConnectionStateChannel()] {
    while (auto s = ch.Recv()) Print(fmt::format("state {} {}", std::to_underlying(s->State), s->Static));
  });

  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!listener || uapi_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "uapi socket: bad path or no socket\n");
    return 1;
  }
  std::memcpy(addr.sun_path, uapi_path.data(), uapi_path.size());
  ::unlink(uapi_path.c_str());
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.Get(), 16) != 0) {
    std::fprintf(stderr, "uapi socket %s: %s\n", uapi_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::mutex conns_mu;
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      std::lock_guard lk(conns_mu);
      conns.emplace_back([&dev, fd] { dev->IpcHandle(base::UniqueFd(fd)); });
    }
  });
  Print("ready");

  int sig = 0;
  sigwait(&stop, &sig);
  ::shutdown(listener.Get(), SHUT_RDWR);
  acceptor.join();
  dev->Close();
  states.join();
  {
    std::lock_guard lk(conns_mu);
    // Clients close their connections when they are done; the device is closed by now.
    for (auto& t : conns) t.detach();
  }
  ::unlink(uapi_path.c_str());
  Print("closed");
  std::_Exit(0);
}
