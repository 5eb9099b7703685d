// skyfarrow-fakebackend: the test backend as a program, for running the daemon by hand before a
// lab exists. It serves both base URLs on 127.0.0.1 (of the network namespace it runs in),
// writes a daemon configuration into the directory given, prints the environment that makes the
// daemon trust this server, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/fakebackend/fakebackend.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  testing::fakebackend::Backend backend;
  namespace fb = testing::fakebackend;
  backend.Reply("GET", "/v1/app-versions/status",
                fb::Json(200, R"({"status": "supported", "supported_version": "3.0.0"})"));

  std::ofstream(dir + "/config.hcl") << "api {\n  baseAuthURL = \"" << backend.URL() << "\"\n  baseAPIURL = \""
                                     << backend.URL() << "\"\n}\ndb {\n  path = \"" << dir
                                     << "/skyfarrow.db\"\n}\nvpn {}\n";
  std::string pin;
  for (uint8_t b : backend.KeyDigest()) {
    static constexpr char kHex[] = "0123456789abcdef";
    pin += kHex[b >> 4];
    pin += kHex[b & 15];
  }
  std::printf("SKYFARROW_BACKEND_CA=%s\nSKYFARROW_BACKEND_PIN=%s\nURL=%s\nready\n", backend.CAFile().c_str(),
              pin.c_str(), backend.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
