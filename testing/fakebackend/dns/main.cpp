// skyfarrow-fakedns --listen ADDRESS:PORT... [--name NAME=ADDRESS...]
//
// The test DNS server as a program, for the local lab's "internet" resolvers: answers A
// questions for the names given and NXDOMAIN for every other, on each listening address. Prints
// "ready" once all listen; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fakebackend/fakebackend.h"

int main(int argc, char** argv) {
  std::vector<base::IPAddrPort> listen;
  std::vector<std::pair<std::string, base::IPAddr>> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      auto at = base::ParseAddrPort(argv[++i]);
      if (!at) return std::fprintf(stderr, "skyfarrow-fakedns: bad address %s\n", argv[i]), 2;
      listen.push_back(*at);
    } else if (a == "--name" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto eq = spec.find('=');
      auto addr = eq == std::string::npos ? base::Result<base::IPAddr>(base::Fail(base::NewError("no ="))) : base::ParseAddr(spec.substr(eq + 1));
      if (!addr) return std::fprintf(stderr, "skyfarrow-fakedns: bad name %s\n", spec.c_str()), 2;
      names.emplace_back(spec.substr(0, eq), *addr);
    } else {
      std::fprintf(stderr, "usage: skyfarrow-fakedns --listen ADDRESS:PORT... [--name NAME=ADDRESS...]\n");
      return 2;
    }
  }
  if (listen.empty()) return std::fprintf(stderr, "skyfarrow-fakedns: nothing to listen on\n"), 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::unique_ptr<testing::fakebackend::FakeDNS>> servers;
  try {
    for (const auto& at : listen) {
      servers.push_back(std::make_unique<testing::fakebackend::FakeDNS>(at));
      for (const auto& [name, addr] : names) servers.back()->Add(name, addr);
    }
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "skyfarrow-fakedns: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
