// skyfarrow-ip's command line (the words after the program name, split at zero bytes), run up
// to the request it would send: the socket path is relative and the working directory cannot be
// read, so every accepted command stops there, before any connection.
#include <cstdint>
#include <sstream>

#include "cmd/iproute/iproute.h"
#include "fuzz/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = WordsOf(data, size);
  std::ostringstream out, err;
  cmd::iproute::Environment env{
      .socket = "skyfarrow.sock",
      .working_dir = []() -> base::Result<std::string> { return base::Fail(base::NewError("no working directory")); },
      .out = out,
      .err = err,
  };
  (void)cmd::iproute::Run(words, env);
  return 0;
}
