// skyfarrow-fakedns --listen ADDRESS:PORT... [--name NAME=ADDRESS...]
//
// The test DNS server as a program, for the local lab's "internet" resolvers: answers A
// questions for the names given and "no such name" for every other, over UDP and TCP on each
// listening address. Prints "ready" once all listen; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakedns/server.h"

int main(int argc, char** argv) {
  std::vector<base::IPAddrPort> listen;
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      auto at = base::ParseAddrPort(argv[++i]);
      if (!at) {
        std::fprintf(stderr, "skyfarrow-fakedns: bad address %s\n", argv[i]);
        return 2;
      }
      listen.push_back(*at);
    } else if (a == "--name" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto eq = spec.find('=');
      if (eq == std::string::npos || !base::ParseAddr(spec.substr(eq + 1))) {
        std::fprintf(stderr, "skyfarrow-fakedns: bad name %s (want NAME=ADDRESS)\n", spec.c_str());
        return 2;
      }
      names.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      listen.clear();
      break;
    }
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: skyfarrow-fakedns --listen ADDRESS:PORT... [--name NAME=ADDRESS...]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::unique_ptr<testing::fakedns::Server>> servers;
  for (const auto& at : listen) {
    auto server = testing::fakedns::Server::Start(at);
    if (!server) {
      std::fprintf(stderr, "skyfarrow-fakedns: %s: %s\n", at.String().c_str(), server.error().Text().c_str());
      return 1;
    }
    for (const auto& [name, addr] : names) (*server)->Set(name, testing::fakedns::Record{.a = {addr}});
    servers.push_back(std::move(*server));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
