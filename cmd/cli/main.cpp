// skyfarrow: the terminal front end of the SkyFarrow daemon.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/build_version.h"
#include "cmd/cli/tree.h"
#include "rpc/client.h"
#include "signal/signal.h"

int main(int argc, char** argv) {
  signals::Install();  // before gRPC starts any thread, so every thread has the signals blocked
  cli::CLI cli{
      .Net = std::make_shared<cli::HostLocalNetwork>(),
      .RootCheck = std::make_shared<cli::RootCheck>(),
      .Term = cli::Terminal(0, 1),
      .BuildVersion = std::string(core::BuildVersion()),
  };
  rpc::KeepTransportUntilExit();
  int status = 0;
  {
    cmd::cli::Tree tree(cli);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    cmd::cli::HidePasswordArguments(argc, argv);
    status = tree.Run(args, 2);
  }
  // The command has ended and said all it has to say: the transport's threads are not wound
  // down one by one, the process ends with them.
  std::fflush(nullptr);
  std::_Exit(status);
}
