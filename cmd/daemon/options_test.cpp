/*
 * Runs the command-line parser over a table of argument lists and compares the status and option
 * values with those expected. One loop serves every row, so a new case needs a new row and no new
 * code.
 */
#include "cmd/daemon/options.h"

#include <gtest/gtest.h>

namespace daemonmain {
namespace {

TEST(Options, ParsesGoStyleCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string config, socket, network, proxy;
    bool version;
  };
  // The row with "-config=" and "-socket" "-x" covers two edges at once: an empty value replaces
  // the default, and a dashed word is consumed as a value. "-h" before "-unknown" shows that help
  // ends the parse before the bad flag is seen.
  const std::vector<Case> cases = {
      {{}, -1, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-config", "/c.hcl", "--socket=/s.sock"}, -1, "/c.hcl", "/s.sock", "unix", "", false},
      {{"-network-type", "tcp", "-proxy=anything"}, -1, kDefaultConfig, kDefaultSocket, "tcp", "anything", false},
      {{"-version"}, -1, kDefaultConfig, kDefaultSocket, "unix", "", true},
      {{"-version=false"}, -1, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-version=T"}, -1, kDefaultConfig, kDefaultSocket, "unix", "", true},
      // Options end at the first other argument and at "--".
      {{"rest", "-version"}, -1, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"--", "-version"}, -1, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-config=", "-socket", "-x"}, -1, "", "-x", "unix", "", false},
      {{"-unknown"}, 2, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-socket"}, 2, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"---config=x"}, 2, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-version=yes"}, 2, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-help"}, 0, kDefaultConfig, kDefaultSocket, "unix", "", false},
      {{"-h", "-unknown"}, 0, kDefaultConfig, kDefaultSocket, "unix", "", false},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the trace is what tells which argument list failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = ParseOptions(c.args);
    EXPECT_EQ(p.exit_status, c.exit_status) << p.err;
    // Rows with status 0 or 2 stop here, so the defaults in their other columns assert nothing.
    if (c.exit_status != -1) continue;
    EXPECT_EQ(p.options.config, c.config);
    EXPECT_EQ(p.options.socket, c.socket);
    EXPECT_EQ(p.options.network_type, c.network);
    EXPECT_EQ(p.options.proxy, c.proxy);
    EXPECT_EQ(p.options.version, c.version);
  }
}

}  // namespace
}  // namespace daemonmain
