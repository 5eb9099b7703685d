/*
 * Gathers the socket variable, the working directory and the standard streams into an Environment
 * and hands it with the arguments to Run, whose result is the exit status.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/iproute/iproute.h"

int main(int argc, char** argv) {
  const char* socket = std::getenv("SKYFARROW_SOCKET");
  cmd::iproute::Environment env{
      .socket = socket != nullptr ? socket : "",
      .working_dir = []() -> base::Result<std::string> {
        std::vector<char> buf(4096);
        if (getcwd(buf.data(), buf.size()) == nullptr) {
          return base::Fail(base::ErrnoError(errno, "getwd"));
        }
        return std::string(buf.data());
      },
      .out = std::cout,
      .err = std::cerr,
  };
  // With argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cmd::iproute::Run(args, env);
}
