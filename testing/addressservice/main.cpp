// address_service --listen ADDRESS:PORT [--ip ADDRESS]
//
// The tarnwisp gateway's address service as a program, for the local lab: answers "GET /ip"
// with the fixed address or, without --ip, the address the request came from. Prints "ready"
// once it listens; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "testing/addressservice/address_service.h"

int main(int argc, char** argv) {
  std::string listen, ip;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--ip" && i + 1 < argc) {
      ip = argv[++i];
    } else {
      listen.clear();
      break;
    }
  }
  auto at = base::ParseAddrPort(listen);
  if (!at) {
    std::fprintf(stderr, "usage: address_service --listen ADDRESS:PORT [--ip ADDRESS]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto fd = testing::addressservice::Listen(*at);
  if (!fd) {
    std::fprintf(stderr, "address_service: %s\n", fd.error().Text().c_str());
    return 1;
  }
  testing::addressservice::AddressService service(std::move(*fd), ip);
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
