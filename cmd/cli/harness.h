// Runs the command tree in-process against the stub daemon, with standard input, output and
// error on memory files, and returns what each received.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cmd/cli/process.h"
#include "cmd/cli/tree.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/memterminal/memterminal.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cmd::cli::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status " << o.status << ", out \"" << o.out << "\", err \"" << o.err << "\"}";
}

class FakeNet : public ::cli::LocalNetwork {
 public:
  base::Result<bool> LocalNetworkIP4Private() override {
    ++calls;
    if (err) return base::Fail(err);
    return is_private;
  }
  bool is_private = true;
  base::Error err;
  int calls = 0;
};

class FakeRootCheck : public ::cli::RootCheckIntf {
 public:
  base::Result<bool> IsRoot() const override { return root; }
  bool IsSudo() const override { return sudo; }
  bool root = false;
  bool sudo = false;
};

using ::testing::memterminal::MemFile;

class Harness {
 public:
  Harness() {
    clock.SleepReturnsAtOnce();
    auto d = ::testing::stubdaemon::StubDaemon::Start();
    EXPECT_TRUE(d) << d.error().Text();
    daemon = std::move(*d);
  }

  // Runs "skyfarrow --socket <stub> args..." with input on standard input.
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--socket", socket.empty() ? daemon->socket_path() : socket});
    return RunRaw(args, input);
  }

  Outcome RunRaw(const std::vector<std::string>& args, const std::string& input = "") {
    int in = MemFile(input), out = MemFile(""), err = MemFile("");
    ::cli::CLI c{
        .Net = net, .RootCheck = root, .Term = ::cli::Terminal(in, out), .Clock = &clock, .BuildVersion = "1.2.3"};
    Tree tree(c);
    Outcome o;
    o.status = tree.Run(args, err);
    o.out = ReadFile(out);
    o.err = ReadFile(err);
    ::close(in);
    ::close(out);
    ::close(err);
    return o;
  }

  std::unique_ptr<::testing::stubdaemon::StubDaemon> daemon;
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::shared_ptr<FakeRootCheck> root = std::make_shared<FakeRootCheck>();
  // Stands still; sleeps return at once and their durations are kept.
  fakeclock::FakeClock clock;
  std::string socket;  // overrides the stub's socket when set
};

}  // namespace cmd::cli::testing
