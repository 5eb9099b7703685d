/*
 * Drives the command both in process, through Run with string streams, and as a launched program,
 * against a stub daemon that records the calls it receives. The tables pair a command line with
 * the request, status and output it must lead to. The recorded calls show what reached the daemon,
 * and also prove that refused lines reached nothing. The socket path rules are checked directly as
 * well, without a daemon.
 */
#include "cmd/iproute/iproute.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cmd::iproute {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::stubdaemon::Call;
using ::testing::stubdaemon::Reply;
using ::testing::stubdaemon::StubDaemon;

// Splits on whitespace with no quoting, so a test line cannot hold an empty argument or one with a
// space; an empty line gives no arguments at all.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Decodes a recorded call by its method and prints it as one line of text. Fields at their default
// value are not printed, so "link set dev ovpn0 down" shows no activated field, and an "addr add"
// shows no action. An unknown method gives a text that no expected request matches.
std::string Describe(const Call& call) {
  if (call.method == "/IPRoute/Addr") return call.As<AddrRequest>().ShortDebugString();
  if (call.method == "/IPRoute/LinkSet") return call.As<LinkSetRequest>().ShortDebugString();
  if (call.method == "/IPRoute/Table") return call.As<TableRequest>().ShortDebugString();
  return "unexpected " + call.method;
}

struct Outcome {
  // Starts at a value that Run does not return, so an outcome that was never filled in cannot pass
  // for success or refusal.
  int status = -1;
  std::string out, err;
};

class IPRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = StubDaemon::Start();
    // A fatal assertion, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    for (const char* m : {"/IPRoute/Addr", "/IPRoute/LinkSet", "/IPRoute/Table"}) {
      // One empty message is a valid encoding of a protobuf response with no fields set, so the
      // three methods succeed until a test scripts something else.
      daemon_->Script(m, Reply{.messages = {""}});
    }
  }

  // Runs one line in process and collects its status and both outputs. An empty socket selects the
  // stub daemon, so the built-in default path cannot be reached from here; the SocketPath test
  // covers it. The working directory is consulted just for a relative socket.
  Outcome RunLine(const std::string& line, std::string socket = "", std::string working_dir = "/nowhere") {
    std::ostringstream out, err;
    // Environment holds references to the two streams, so they are declared first and outlive the
    // run.
    Environment env{
        .socket = socket.empty() ? daemon_->socket_path() : socket,
        .working_dir = [working_dir]() -> base::Result<std::string> { return working_dir; },
        .out = out,
        .err = err,
    };
    const auto args = Split(line);
    Outcome o;
    o.status = cmd::iproute::Run(args, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // The framework builds a new fixture for each test, so every test starts with a new daemon and
  // an empty call record.
  std::unique_ptr<StubDaemon> daemon_;
};

// Several rows pin down lenient parsing. In "metric x dev a table 5 dev b metric +7" the later
// device and metric win, and neither the unreadable "x" nor the unknown "table 5" causes an error.
// A metric of 99999999999 exceeds int32 and is left out of the request. In the -6 form of addr, "x
// y" ends up as broadcast "y", because the fixed words are taken by position.
TEST_F(IPRouteTest, WordFormsBecomeOneRequest) {
  const struct {
    std::string line;
    std::string method;
    std::string request;
  } cases[] = {
      {"addr add dev ovpn0 10.8.0.2/24 broadcast 10.8.0.255", "/IPRoute/Addr",
       R"(device: "ovpn0" cidr: "10.8.0.2/24" broadcast: "10.8.0.255")"},
      {"addr add dev ovpn0 10.8.0.2/24", "/IPRoute/Addr", R"(device: "ovpn0" cidr: "10.8.0.2/24")"},
      {"addr add dev ovpn0 10.8.0.2/24 broadcast 10.8.0.255 and more", "/IPRoute/Addr",
       R"(device: "ovpn0" cidr: "10.8.0.2/24" broadcast: "10.8.0.255")"},
      {"addr del dev ovpn0 10.8.0.2/24", "/IPRoute/Addr", R"(action: DelAddr device: "ovpn0" cidr: "10.8.0.2/24")"},
      {"-6 addr add fd00::2/64 dev ovpn0", "/IPRoute/Addr", R"(device: "ovpn0" cidr: "fd00::2/64" is_ipv6: true)"},
      {"addr add fd00::2/64 dev ovpn0 -6", "/IPRoute/Addr", R"(device: "ovpn0" cidr: "fd00::2/64" is_ipv6: true)"},
      {"addr --ipv6 del fd00::2/64 dev ovpn0 x y", "/IPRoute/Addr",
       R"(action: DelAddr device: "ovpn0" cidr: "fd00::2/64" broadcast: "y" is_ipv6: true)"},
      {"link set dev ovpn0 up", "/IPRoute/LinkSet", R"(device: "ovpn0" activated: true)"},
      {"link set dev ovpn0 down", "/IPRoute/LinkSet", R"(device: "ovpn0")"},
      {"link set dev ovpn0 up mtu 1500", "/IPRoute/LinkSet", R"(device: "ovpn0" activated: true mtu: 1500)"},
      {"link set dev ovpn0 down mtu +1400", "/IPRoute/LinkSet", R"(device: "ovpn0" mtu: 1400)"},
      {"-6 link set dev ovpn0 up", "/IPRoute/LinkSet", R"(device: "ovpn0" activated: true)"},
      {"route add 10.0.0.0/8 via 10.8.0.1 metric 101 dev ovpn0", "/IPRoute/Table",
       R"(device: "ovpn0" dest_cidr: "10.0.0.0/8" via_cidr: "10.8.0.1" metric: 101)"},
      {"route add 10.0.0.0/8 metric", "/IPRoute/Table", R"(dest_cidr: "10.0.0.0/8")"},
      {"route add 10.0.0.0/8", "/IPRoute/Table", R"(dest_cidr: "10.0.0.0/8")"},
      {"route add 10.0.0.0/8 metric x dev a table 5 dev b metric +7", "/IPRoute/Table",
       R"(device: "b" dest_cidr: "10.0.0.0/8" metric: 7)"},
      {"route add 10.0.0.0/8 metric 99999999999", "/IPRoute/Table", R"(dest_cidr: "10.0.0.0/8")"},
      {"route del 10.0.0.0/8 via 10.8.0.1 dev ovpn0", "/IPRoute/Table",
       R"(action: DelTable device: "ovpn0" dest_cidr: "10.0.0.0/8" via_cidr: "10.8.0.1")"},
      {"route del -6 2000::/3 dev ovpn0", "/IPRoute/Table",
       R"(action: DelTable device: "ovpn0" dest_cidr: "2000::/3" is_ipv6: true)"},
  };
  // The daemon's record grows over the whole table, so the n-th row expects n calls in total. A
  // row that sent none or two would be caught at once.
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = RunLine(c.line);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    const auto received = daemon_->Calls();
    // Fatal on a mismatch, so back() is not reached with an empty record when the first row sends
    // nothing.
    ASSERT_EQ(received.size(), ++calls) << "exactly one call per run";
    EXPECT_EQ(received.back().method, c.method);
    EXPECT_EQ(Describe(received.back()), c.request);
  }
}

// Covers words that parse as a command but do not form a request. Some rows fix which check comes
// first: "on txqueuelen 100" has both a bad action and a bad setting, and the action is reported.
// An MTU of 2147483648 is one above the int32 maximum and gets the same text as 0 or "1500b".
TEST_F(IPRouteTest, RefusedWordsNeverReachTheDaemon) {
  const struct {
    std::string line;
    std::string err;
  } cases[] = {
      {"addr add dev ovpn0", "incomplete arguments"},
      {"addr add", "incomplete arguments"},
      {"addr del dev ovpn0 10.8.0.2/24 broadcast", "incomplete arguments"},
      {"-6 addr add fd00::2/64 dev ovpn0 broadcast", "incomplete arguments"},
      {"link set dev ovpn0", "incomplete arguments"},
      {"link set dev ovpn0 up mtu", "incomplete arguments"},
      {"link set dev ovpn0 up mtu 1500 extra", "incomplete arguments"},
      {"link set dev ovpn0 on", "link action must be either up or down"},
      {"link set dev ovpn0 UP", "link action must be either up or down"},
      {"link set dev ovpn0 on txqueuelen 100", "link action must be either up or down"},
      {"link set dev ovpn0 up txqueuelen 100", "additional link setting invalid"},
      {"link set dev ovpn0 up mtu 0", "MTU must be a non-zero numerical value"},
      {"link set dev ovpn0 up mtu +0", "MTU must be a non-zero numerical value"},
      {"link set dev ovpn0 up mtu 1500b", "MTU must be a non-zero numerical value"},
      {"link set dev ovpn0 up mtu 2147483648", "MTU must be a non-zero numerical value"},
      {"route add", "not enough arguments"},
      {"route del -6", "not enough arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = RunLine(c.line);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err + "\n");
    EXPECT_EQ(o.out, "");
  }
  // One check after the loop is enough for the whole table, because the record is never cleared
  // between rows.
  EXPECT_TRUE(daemon_->Calls().empty());
}

// Separates two kinds of unknown word. Below a known group, as in "addr show", the group's help is
// printed with status 0; at the top level, as in "neigh add", it is an error. The "metric -5" row
// shows that a word with a leading dash is taken for flags before the route words are looked at,
// so it fails as an unknown shorthand.
TEST_F(IPRouteTest, GroupsPrintTheirHelpAndParserErrorsEndWithStatusOne) {
  const struct {
    std::string line;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected at the start of standard error
  } cases[] = {
      {"", 0, "iproute utility that instructs the daemon to perform network configuration", ""},
      {"addr", 0, "Assign addresses and netmasks", ""},
      {"addr show dev ovpn0", 0, "Delete an address for device", ""},
      {"link", 0, "Configure an interface", ""},
      {"link set ovpn0 up", 0, "Set an option for a device", ""},
      {"-6 route", 0, "Add/Delete routing table entries", ""},
      {"route add --help", 0, "Add a route", ""},
      {"help route", 0, "Add/Delete routing table entries", ""},
      {"-h", 0, "Inform the application that ipv6 is involved", ""},
      {"neigh add", 1, "unknown command \"neigh\" for \"skyfarrow-ip\"\n",
       "Error: unknown command \"neigh\" for \"skyfarrow-ip\"\n"},
      {"addr add --bogus dev ovpn0 10.8.0.2/24", 1, "unknown flag: --bogus\n", "Error: unknown flag: --bogus\n"},
      {"-x route add 10.0.0.0/8", 1, "unknown shorthand flag: 'x' in -x\n",
       "Error: unknown shorthand flag: 'x' in -x\n"},
      {"route add 10.0.0.0/8 metric -5", 1, "unknown shorthand flag: '5' in -5\n",
       "Error: unknown shorthand flag: '5' in -5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = RunLine(c.line);
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(o.out, HasSubstr(c.out));
    // Help is matched by a fragment because its full text is longer. For errors standard output
    // must equal the text exactly, while standard error goes on with the usage.
    if (c.status == 1) {
      EXPECT_EQ(o.out, c.out) << "the error text alone on standard output";
      EXPECT_THAT(o.err, StartsWith(c.err));
      EXPECT_THAT(o.err, HasSubstr("Usage:")) << "with the usage";
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
  EXPECT_TRUE(daemon_->Calls().empty());
}

// The numbers are gRPC status codes: 16, 3 and 13 must be printed by name as Unauthenticated,
// InvalidArgument and Internal, followed by the daemon's own message.
TEST_F(IPRouteTest, DaemonRefusalsAreIPRouteFailures) {
  const struct {
    Reply reply;
    std::string err;
  } cases[] = {
      {Reply::Status(16, "invalid session"),
       "iproute failure: rpc error: code = Unauthenticated desc = invalid session\n"},
      {Reply::Status(3, "unknown action"),
       "iproute failure: rpc error: code = InvalidArgument desc = unknown action\n"},
      {Reply::Status(13, "link not found"), "iproute failure: rpc error: code = Internal desc = link not found\n"},
  };
  for (const auto& c : cases) {
    // Takes the place of the success reply scripted in SetUp, and of the one from the previous
    // row.
    daemon_->Script("/IPRoute/Table", c.reply);
    const Outcome o = RunLine("route add 10.0.0.0/8 dev ovpn0");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// The path is well formed but nothing listens there, so creating the client succeeds and the
// failure surfaces as the status of the call. That is why the text starts with "iproute failure"
// and not with "no response from the daemon".
TEST_F(IPRouteTest, MissingDaemonIsAnIPRouteFailure) {
  const Outcome o = RunLine("link set dev ovpn0 up", daemon_->socket_path() + ".absent");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("iproute failure: rpc error: code = Unavailable desc = "));
  EXPECT_TRUE(daemon_->Calls().empty());
}

// With the slash the path has 201 characters, more than a Unix socket address can hold (108 bytes
// on Linux). The client is refused before a call is tried, which takes the other error branch of
// Run.
TEST_F(IPRouteTest, UnusableSocketPathIsNoResponseFromTheDaemon) {
  const Outcome o = RunLine("link set dev ovpn0 up", "/" + std::string(200, 's'));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("no response from the daemon: invalid target"));
}

TEST_F(IPRouteTest, RelativeSocketPathIsTakenFromTheWorkingDirectory) {
  const std::string dir = daemon_->socket_path().substr(0, daemon_->socket_path().rfind('/'));
  // Cleaning works on the text alone, so "sub" need not exist: the path becomes the daemon's
  // directory plus "skyfarrow.sock". The test relies on the stub daemon using that file name.
  const Outcome o = RunLine("link set dev ovpn0 up", "./sub/../skyfarrow.sock", dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(daemon_->CallsTo("/IPRoute/LinkSet").size(), 1u);
}

// An absolute path keeps its doubled slash, while a relative one is joined and cleaned:
// "a/./b/../c.sock" under "/w/d/" becomes "/w/d/a/c.sock". Too many ".." stop at the root. The
// last row has a relative path and no working directory, so the lookup's error must come back.
TEST(SocketPath, DefaultsAndMadeAbsolute) {
  const struct {
    std::string socket;
    std::string working_dir;  // "" makes the working directory unknown
    std::string want;         // "" expects an error
  } cases[] = {
      {"", "/w", "/run/skyfarrow/skyfarrow.sock"}, {"/var/run//x.sock", "/w", "/var/run//x.sock"},
      {"x.sock", "/w/d", "/w/d/x.sock"},           {"a/./b/../c.sock", "/w/d/", "/w/d/a/c.sock"},
      {"../../../c.sock", "/w", "/c.sock"},        {"x.sock", "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    Environment env{
        .socket = c.socket,
        .working_dir = [&c]() -> base::Result<std::string> {
          // Stands in for a failed directory lookup; its text is compared below to show that
          // SocketPath passes the error on unchanged.
          if (c.working_dir.empty()) return base::Fail(base::NewError("getwd: no such file"));
          return c.working_dir;
        },
        .out = out,
        .err = err,
    };
    auto got = SocketPath(env);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.socket;
      EXPECT_EQ(got.error().Text(), "getwd: no such file");
    } else {
      ASSERT_TRUE(got.has_value()) << c.socket;
      EXPECT_EQ(*got, c.want) << c.socket;
    }
  }
}

// The program itself: environment, working directory, exit status and silence on success.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& socket, const std::string& dir) {
  Outcome o;
  auto child = base::Launch(SF_IPROUTE_PROGRAM, {.args = args,
                                                 .env = base::EnvironmentWith({"SKYFARROW_SOCKET=" + socket}),
                                                 .stdout_pipe = true,
                                                 .stderr_pipe = true,
                                                 .dir = dir});
  if (!child) {
    // The shell's usual status for a command that could not be started, distinct from the 0 and 1
    // that Run returns.
    o.status = 127;
    o.err = child.error().Text();
    return o;
  }
  // The output is read before Wait, because a child blocked on a full pipe could not exit.
  o.out = base::ReadAll(child->Stdout().Get()).value_or("");
  o.err = base::ReadAll(child->Stderr().Get()).value_or("");
  auto status = child->Wait();
  // A child ended by a signal, or a failed wait, becomes -1, so a crash is not mistaken for an
  // ordinary exit status.
  o.status = status && status->signal == 0 ? status->code : -1;
  return o;
}

// The socket is given as a bare file name, so the call arrives just when the program reads the
// variable and resolves the name against the directory it was started in.
TEST_F(IPRouteTest, ProgramReadsItsSocketFromTheEnvironment) {
  const std::string dir = daemon_->socket_path().substr(0, daemon_->socket_path().rfind('/'));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"addr", "add", "dev", "ovpn0", "10.8.0.2/24"}, 0, ""},
      {{"route", "add"}, 1, "not enough arguments\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunProgram(c.args, "skyfarrow.sock", dir);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // Two runs but one call: "route add" without words was refused before connecting. The assertion
  // is fatal because the next line reads element 0.
  ASSERT_EQ(daemon_->Calls().size(), 1u);
  EXPECT_EQ(Describe(daemon_->Calls()[0]), R"(device: "ovpn0" cidr: "10.8.0.2/24")");
}

}  // namespace
}  // namespace cmd::iproute
