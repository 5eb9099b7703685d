// The command tree, the exit rule, the status translation and completion.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "cli/errors.h"
#include "cmd/cli/harness.h"
#include "cmd/cli/process.h"
#include "ipc/settings.pb.h"
#include "ipc/status.pb.h"
#include "ipc/vpn.pb.h"
#include "rpc/status_error.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;

// Runs each row through both ParseGrpcErr and WrapGrpcErr, so the wrapped text must be the same
// translation behind "Ctx: ".
TEST(StatusTranslation, TranslatesByCode) {
  struct Case {
    int code;
    std::string message;
    std::string want;
  };
  // An empty message falls back to the code's name, or to "Code(42)" for a number without one. For
  // code 14 the message decides: a closed, broken or reset connection reads as a stopped daemon,
  // while a refused one or a missing socket file keeps its text.
  const Case cases[] = {
      {1, "x", "context canceled"},
      {4, "x", "context deadline exceeded"},
      {16, "invalid session", "You’re logged out. Log in and try again."},
      {301028, "dup", "This device name is already used in this organization"},
      {9, "always on inactive", "always on inactive"},
      {14, "", "Unavailable"},
      {14, "Socket closed", ::cli::kDaemonStopped},
      {14, "Transport closed", ::cli::kDaemonStopped},
      {14, "failed to connect to all addresses; last error: UNAVAILABLE: unix:/run/x.sock: Socket closed",
       ::cli::kDaemonStopped},
      {14, "failed to connect to all addresses; last error: UNAVAILABLE: unix:/run/x.sock: Broken pipe",
       ::cli::kDaemonStopped},
      {14, "failed to connect to all addresses; last error: UNAVAILABLE: unix:/run/x.sock: Connection reset by peer",
       ::cli::kDaemonStopped},
      {14, "failed to connect to all addresses; last error: UNAVAILABLE: unix:/run/x.sock: Connection refused",
       "failed to connect to all addresses; last error: UNAVAILABLE: unix:/run/x.sock: Connection refused"},
      {14, "failed to connect to all addresses; last error: UNKNOWN: unix:/run/x.sock: No such file or directory",
       "failed to connect to all addresses; last error: UNKNOWN: unix:/run/x.sock: No such file or directory"},
      {2, "", "Unknown"},
      {42, "", "Code(42)"},
  };
  for (const auto& c : cases) {
    base::Error err = ::cli::ParseGrpcErr(rpc::StatusErrorOf(c.code, c.message));
    EXPECT_EQ(err.Text(), c.want) << c.code;
    EXPECT_EQ(::cli::WrapGrpcErr(rpc::StatusErrorOf(c.code, c.message), "Ctx").Text(), "Ctx: " + c.want);
  }
  // Translation and wrapping must keep the error's identity, not just its text, since Tree::Run
  // tests for ErrCanceled to exit 0.
  EXPECT_TRUE(base::Is(::cli::ParseGrpcErr(rpc::StatusErrorOf(1, "")), base::ErrCanceled));
  EXPECT_TRUE(base::Is(::cli::WrapGrpcErr(rpc::StatusErrorOf(1, ""), "Ctx"), base::ErrCanceled));
  // Code 0 is success and yields no error; below, an error that carries no status comes back
  // unchanged.
  EXPECT_TRUE(::cli::ParseGrpcErr(rpc::StatusErrorOf(0, "")).IsNil());
  base::Error plain = base::NewError("plain");
  EXPECT_EQ(::cli::ParseGrpcErr(plain), plain);
}

TEST(CommandTree, HelpParserErrorsAndExitRule) {
  Harness h;
  // With no arguments the root is the chosen command; it has no action, so its help is printed
  // with exit code 0.
  auto help = h.RunRaw({});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("skyfarrow is a CLI frontend for SkyFarrow\n")) << help.out;
  EXPECT_EQ(help.err, "");
  auto settings = h.RunRaw({"settings"});
  EXPECT_EQ(settings.status, 0);
  EXPECT_NE(settings.out.find("Manages user settings."), std::string::npos);
  auto click = h.RunRaw({"click"});
  EXPECT_EQ(click.status, 0);
  // Comparing with the root's help catches click printing its own, which is what help() would do
  // after a subcommand was parsed.
  EXPECT_EQ(click.out, help.out);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first three rows fail in the parser, the others in the completion action. Both kinds must
  // exit 1 with one line on the error output and nothing on standard output.
  const Case errors[] = {
      {{"bogus"}, "The following argument was not expected: bogus\n"},
      {{"status", "--bogus"}, "The following argument was not expected: --bogus\n"},
      {{"status", "--socket"}, "--socket: 1 required TEXT missing\n"},
      {{"completion"}, "You need to specify the type of completions you want.\n"},
      {{"completion", "powershell"}, "The specified completion format powershell is not supported.\n"},
      {{"completion", "bash", "-o", "/nonexistent-dir/x"}, "Failed to generate bash completion file.\n"},
  };
  for (const auto& c : errors) EXPECT_EQ(h.RunRaw(c.args), (Outcome{1, "", c.err})) << c.args.at(0);
  // None of the runs above may have reached the daemon.
  EXPECT_TRUE(h.daemon->Calls().empty());
}

TEST(CommandTree, RelativeSocketIsDialledFromWorkingDirectory) {
  Harness h;
  auto dir = std::filesystem::path(h.daemon->socket_path()).parent_path();
  auto cwd = std::filesystem::current_path();
  // Moves one level above the socket's directory, so that the path set below, directory name plus
  // file name, resolves only from here.
  std::filesystem::current_path(dir.parent_path());
  h.socket = dir.filename().string() + "/skyfarrow.sock";
  h.daemon->Script("/Status/Get", Reply::Ok(StatusGetResponse()));
  auto o = h.Run({"status", "--silent"});
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked and later tests run.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(o.status, 0) << o.err;
}

// The two commands report the same dead socket differently: status adds its own context in front,
// version passes the error on without a "Could not" prefix.
TEST(CommandTree, StoppedDaemonFailsWithCommandContext) {
  Harness h;
  h.socket = "/nonexistent-skyfarrow-dir/skyfarrow.sock";
  auto status = h.Run({"status", "--silent"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(status.err.starts_with("Could not receive status: ")) << status.err;
  // The one line break is the one Run appends, so the error text itself must not contain any.
  EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1);
  auto version = h.Run({"version"});
  EXPECT_EQ(version.status, 1);
  EXPECT_FALSE(version.err.starts_with("Could not")) << version.err;
  EXPECT_NE(version.err.find("skyfarrow.sock"), std::string::npos) << version.err;
}

TEST(CommandTree, WritesCompletionScripts) {
  Harness h;
  auto dir = std::filesystem::path(h.daemon->socket_path()).parent_path();
  for (std::string shell : {"bash", "zsh", "fish"}) {
    auto path = (dir / shell).string();
    // The script goes to the file alone, so both output streams stay empty.
    EXPECT_EQ(h.RunRaw({"completion", shell, "--output", path}), (Outcome{0, "", ""}));
    // The temporary UniqueFd lives until the end of the full expression, so the descriptor is
    // still open while ReadFile uses it.
    auto script = ReadFile(base::UniqueFd(::open(path.c_str(), O_RDONLY)).Get());
    EXPECT_NE(script.find("__complete"), std::string::npos) << shell;
  }
}

TEST(Completion, AnswersFromTreeAndDaemon) {
  Harness h;
  VpnGatewaysResponse gws;
  for (auto id : {"fra1", "fra2", "ams1"}) {
    auto* g = gws.add_gateways();
    g->set_id(id);
    // Gives ams1 an unknown type, and the expected lists below still contain it: completion does
    // not filter by type.
    g->set_type(id[0] == 'f' ? PRIVATE_GATEWAY : UNKNOWN_GATEWAY);
  }
  h.daemon->Script("/Vpn/Gateways", Reply::Ok(gws));
  SettingsGetResponse settings;
  auto add = [&](std::string id, bool is_mutable, int kind) {
    auto* s = settings.add_settings();
    s->set_id(id);
    // The trailing underscore is protobuf's, as mutable is a C++ keyword. The mutable_ calls below
    // mark the matching submessage as present.
    s->set_mutable_(is_mutable);
    if (kind == 0) s->mutable_basic();
    if (kind == 1) s->mutable_selection();
    if (kind == 2) s->mutable_toggle();
  };
  add("protocol", true, 1);
  add("device_name", false, 0);
  // Can be changed but is a toggle; the expected lists below leave it out for both get and set.
  add("killswitch", true, 2);
  h.daemon->Script("/Settings/Get", Reply::Ok(settings));

  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The cases cover each source of candidates. In {"c", "fra1", "fr"} the alias selects connect,
  // fra1 is passed over as an argument, and "fr" filters the gateways down to two.
  const Case cases[] = {
      {{"connect", ""}, "fra1\nfra2\nams1\n:0\n"},
      {{"c", "fra1", "fr"}, "fra1\nfra2\n:0\n"},
      {{"connect", "zzz"}, ":1\n"},
      {{"dis"}, "disconnect\tDisconnect from VPN.\n:4\n"},
      {{"completion", ""}, "bash\nfish\nzsh\n:0\n"},
      {{"gateways", "--f"}, "--format\tSupply a custom template for the output formatting\n:4\n"},
      {{"status", ""}, ":0\n"},
  };
  // The settings look-ups, which the settings commands hand to the shell.
  ::cli::CLI client{.Net = h.net, .RootCheck = h.root, .Term = ::cli::Terminal(0, 1)};
  const auto socket = h.daemon->socket_path();
  EXPECT_EQ(client.AutocompleteSettings(base::Background(), socket, false, ""),
            (std::vector<std::string>{"protocol", "device_name"}));
  EXPECT_EQ(client.AutocompleteSettings(base::Background(), socket, true, ""), (std::vector<std::string>{"protocol"}));
  EXPECT_EQ(client.AutocompleteSettings(base::Background(), socket, false, "dev"),
            (std::vector<std::string>{"device_name"}));
  // An unreachable daemon gives an empty list and not an error, which Complete then turns into
  // ":1".
  EXPECT_TRUE(client.AutocompleteSettings(base::Background(), "/nonexistent-dir/s.sock", false, "").empty());

  for (const auto& c : cases) {
    // Placing --socket before the words also checks that Complete skips its value and uses it to
    // reach the daemon.
    std::vector<std::string> args = {"__complete", "--socket", h.daemon->socket_path()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(h.RunRaw(args), (Outcome{0, c.want, ""})) << c.words.at(0) << " " << c.words.back();
  }
}

// An empty SUDO_USER must count the same as an unset one, so both are in the table.
TEST(RootCheck, SudoNeedsNonEmptySudoUser) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"alice", true}};
  const char* saved = std::getenv("SUDO_USER");
  // Copied because later setenv calls may invalidate the pointer from getenv; after this, saved
  // serves only to tell whether the variable was set.
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.value) ::setenv("SUDO_USER", c.value, 1);
    else ::unsetenv("SUDO_USER");
    EXPECT_EQ(::cli::RootCheck().IsSudo(), c.want) << (c.value ? c.value : "unset");
  }
  if (saved) ::setenv("SUDO_USER", keep.c_str(), 1);
  else ::unsetenv("SUDO_USER");
}

// Covers two ways of getting no answer: a socket file that does not exist and one that stays
// silent. Either way the shell must get ":1", exit code 0 and no error text.
TEST(Completion, OffersNothingWhenDaemonIsStoppedOrHangs) {
  Harness h;
  auto dir = std::filesystem::path(h.daemon->socket_path()).parent_path();
  FrozenSocket frozen((dir / "frozen.sock").string());
  // Without the frozen socket the second case would merely repeat the missing one, so the test
  // stops here.
  ASSERT_TRUE(frozen.ok);
  for (std::string socket : {(dir / "missing.sock").string(), (dir / "frozen.sock").string()}) {
    EXPECT_EQ(h.RunRaw({"__complete", "--socket", socket, "connect", ""}), (Outcome{0, ":1\n", ""})) << socket;
  }
}

}  // namespace
}  // namespace cmd::cli::testing
