// engine_uapi SOCKET
//
// Sends the configuration request on standard input to an engine_host's socket and prints the
// reply; exits 0 when the engine answered errno=0. The local lab's gateway configures its
// engine with it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "testing/enginehost/tunnel.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_uapi SOCKET < REQUEST\n");
    return 2;
  }
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto reply = testing::enginehost::UapiRequest(argv[1], request);
  if (!reply) {
    std::fprintf(stderr, "engine_uapi: %s\n", reply.error().Text().c_str());
    return 1;
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  return reply->ends_with("errno=0\n\n") ? 0 : 1;
}
