// The built program as users run it: an unreachable daemon, the spinner and CTRL-c in a real
// terminal (tmux), and the bash completion script.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "cmd/cli/testing_replies.h"
#include "cmd/cli/process.h"
#include "cmd/cli/tmux_harness.h"
#include "ipc/appversioning.pb.h"
#include "ipc/authentication.pb.h"
#include "ipc/status.pb.h"
#include "ipc/vpn.pb.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;
using ::testing::stubdaemon::StubDaemon;

// Most tests here follow one pattern. Each starts a stub daemon of its own and gives it replies
// for the calls it expects. It then runs the real binary against that daemon's socket, through
// RunProgram when no terminal is needed and inside Tmux when keys and the screen matter. The
// checks cover both sides: what the program printed and how it exited, and often which calls
// reached the daemon. In the terminal tests each key press has to follow a WaitFor for its prompt,
// since typing ahead would race with the program.
const std::string kProgram = SF_CLI_PROGRAM;
// The usual Linux uid of nobody. It is used only when the tests run as root, to give the program
// an account that file modes apply to.
constexpr uid_t kNobody = 65534;

// ASSERT macros need a function returning void, so a failed start is only recorded here and comes
// back as null. Callers therefore assert on the result before they use it.
std::unique_ptr<StubDaemon> StartDaemon() {
  auto d = StubDaemon::Start();
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

TEST(UnreachableDaemon, OneClearLineAndFailureNeverAHang) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  auto dir = std::filesystem::path(daemon->socket_path()).parent_path();
  FrozenSocket frozen((dir / "frozen.sock").string());
  ASSERT_TRUE(frozen.ok);
  // Without permission: a root-owned socket the user may not open (root itself may open
  // anything, so the program then runs as nobody).
  ::chmod(daemon->socket_path().c_str(), 0600);
  // Stays empty for a plain user, who owns the socket and could still open it with mode 0600,
  // hence mode 0 in that branch. As root, 0600 already shuts nobody out, and the directory is
  // opened up so that the refusal comes from the socket itself.
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = kNobody;
    ::chmod(dir.c_str(), 0755);
  } else {
    ::chmod(daemon->socket_path().c_str(), 0);
  }
  struct Case {
    std::string name;
    std::string socket;
    std::optional<uid_t> user;
    // An empty reason matches any text, because find("") returns 0 and never npos. The hanging
    // case thus checks only the common prefix and the line count.
    std::string reason;  // in the line
  };
  const Case cases[] = {
      {"not running", (dir / "missing.sock").string(), std::nullopt, "No such file or directory"},
      {"no permission", daemon->socket_path(), user, "Permission denied"},
      {"hangs", (dir / "frozen.sock").string(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto o = RunProgram(kProgram, {"--socket", c.socket, "status"}, c.user);
    EXPECT_FALSE(o.timed_out) << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_TRUE(o.err.starts_with("Could not receive status: ")) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << c.name << ": " << o.err;
    // Exactly one newline means one line of error output. A second message, or a reason that spans
    // lines, fails here.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.name << ": " << o.err;
    EXPECT_EQ(o.out.find("Could not"), std::string::npos) << c.name;
  }
}

// The argument strings of every process whose arguments hold marker, NULs turned to blanks.
std::vector<std::string> CommandLinesWith(const std::string& marker) {
  std::vector<std::string> out;
  // With an error code passed in, a /proc that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have purely numeric names. This also drops links such as /proc/self,
    // which would list a process a second time.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    base::UniqueFd fd(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    // A process may end between the listing and this open, so a failure here is normal and the
    // entry is skipped.
    if (!fd.IsValid()) continue;
    std::string line = base::ReadAll(fd.Get()).value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(Login, PasswordOptionIsGoneFromTheCommandLineWhileTheLoginRuns) {
  const std::string canary = "Argv-Canary-5150";
  // All four spellings are needed because the password sits differently in each: as an argument of
  // its own after -p or --password, or as the tail of one, as in -pArgv-Canary-5150, where only
  // part of the argument may be hidden.
  const std::vector<std::vector<std::string>> forms = {
      {"-p", canary}, {"-p" + canary}, {"--password", canary}, {"--password=" + canary}};
  for (const auto& form : forms) {
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    // The login's first call comes after the options were read: what other users see then.
    std::vector<std::string> seen;
    daemon->Handle("/Authentication/Begin", [&](const auto&) {
      // The program is still alive here, waiting for this reply, so /proc shows its arguments as
      // they stand during a login. The socket path serves as marker because it was passed with
      // --socket.
      seen = CommandLinesWith(daemon->socket_path());
      // An error reply ends the login at its first call, so the run never reaches a menu that
      // would wait for input.
      return Reply::Status(14, "stop here");
    });
    std::vector<std::string> args = {"--socket", daemon->socket_path(), "--silent", "login", "-o", "acme",
                                     "-e",       "user@example.com"};
    args.insert(args.end(), form.begin(), form.end());
    auto o = RunProgram(kProgram, args);
    EXPECT_FALSE(o.timed_out);
    // Guards the next check: with no process found, the missing password would prove nothing. It
    // also fails if the handler never ran.
    ASSERT_EQ(seen.size(), 1u) << form.back() << ": the running login was not found";
    EXPECT_EQ(seen[0].find(canary), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("user@example.com"), std::string::npos) << "only the password is hidden: " << seen[0];
  }
}

TEST(Interactive, SpinnerTurnsAndCtrlCEndsTheCommand) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/AppVersioning/Status", Reply::Ok(AppVersioningResponse()));
  // The status call hangs until the test ends.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  daemon->Handle("/Status/Get", [&](const auto&) {
    std::unique_lock lk(mu);
    // The predicate covers spurious wakeups and a release set before the wait began. The 60 s
    // limit ends the wait even if release is never set.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    return Reply::Status(1, "released");
  });
  Tmux tmux;
  // The shell's trap is reset to the default action in the program it starts.
  tmux.Start("trap : INT; " + kProgram + " --socket " + daemon->socket_path() + " status; echo exit=$?; sleep 60");
  std::string first = tmux.WaitFor([](const std::string& p) { return Has(p, "] Getting status..."); });
  ASSERT_TRUE(Has(first, "] Getting status...")) << first;
  // The spinner's character stands right before the bracket: in "[x] Getting status..." the text
  // is found at 2 and the frame is at 1.
  const char frame = first[first.find("] Getting status...") - 1];
  std::string turned = tmux.WaitFor([&](const std::string& p) {
    size_t at = p.find("] Getting status...");
    // Testing at > 0 before p[at - 1] keeps the index from wrapping when the text starts the
    // screen.
    return at != std::string::npos && at > 0 && p[at - 1] != frame;
  });
  EXPECT_TRUE(Has(turned, "] Getting status...")) << turned;
  EXPECT_NE(turned[turned.find("] Getting status...") - 1], frame) << turned;

  tmux.Keys("C-c");
  std::string ended = tmux.WaitFor([](const std::string& p) { return Has(p, "exit="); });
  // 130 is 128 + 2, the status a shell reports for a command ended by SIGINT, which is signal 2.
  EXPECT_TRUE(Has(ended, "exit=130")) << ended;
  EXPECT_FALSE(Has(ended, "Could not")) << ended;
  {
    // The flag changes under the mutex so that the handler cannot check it, miss the notification
    // and then sleep on. By now the program has ended; this only frees the handler from its wait.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(Interactive, CtrlCAtMenuWithoutHandlerEndsTheProcess) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  Tmux tmux;
  tmux.Start("trap : INT; " + kProgram + " --socket " + daemon->socket_path() + " alwaysonvpn; echo exit=$?; sleep 60");
  std::string menu = tmux.WaitFor([](const std::string& p) { return Has(p, "Select [number]:"); });
  ASSERT_TRUE(Has(menu, "1: Enable Temporary Internet Access")) << menu;
  // A number outside the menu must bring a message and leave the program running, so that the
  // CTRL-c below is what ends it.
  tmux.Keys("7 Enter");
  std::string again = tmux.WaitFor([](const std::string& p) { return Has(p, "Selection out of range"); });
  EXPECT_TRUE(Has(again, "Selection out of range:")) << again;
  tmux.Keys("C-c");
  std::string ended = tmux.WaitFor([](const std::string& p) { return Has(p, "exit="); });
  EXPECT_TRUE(Has(ended, "exit=130")) << ended;
  // Neither the rejected number nor the interrupt may have triggered the menu's action.
  EXPECT_TRUE(daemon->CallsTo("/AlwaysOn/TmpInetAccess").empty());
}

TEST(Interactive, LoginCtrlCAtMethodMenuLogsOutAndExitsZero) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/Authentication/Begin", Reply::Ok(Begin(5, {EMAIL_PASSWORD})));
  daemon->Script("/Authentication/Logout", Reply::Ok(LogoutResponse()));
  Tmux tmux;
  // No organization is given on the command line, so the login asks for it before it calls Begin
  // and shows the method menu.
  tmux.Start("trap : INT; " + kProgram + " --socket " + daemon->socket_path() + " login; echo exit=$?; sleep 60");
  std::string org = tmux.WaitFor([](const std::string& p) { return Has(p, "Organization:"); });
  ASSERT_TRUE(Has(org, "Organization:")) << org;
  tmux.Keys("acme Enter");
  std::string menu = tmux.WaitFor([](const std::string& p) { return Has(p, "Select [number]:"); });
  ASSERT_TRUE(Has(menu, "1: Email and password")) << menu;
  tmux.Keys("C-c");
  std::string ended = tmux.WaitFor([](const std::string& p) { return Has(p, "exit="); });
  // Unlike in the two tests above, CTRL-c here is a handled way out: the login that Begin started
  // is closed with a single Logout, and the status is 0 instead of 130.
  EXPECT_TRUE(Has(ended, "exit=0")) << ended;
  EXPECT_EQ(daemon->CallsTo("/Authentication/Logout").size(), 1u);
  EXPECT_TRUE(daemon->CallsTo("/Authentication/Authenticate").empty());
}

TEST(Interactive, LoginPasswordIsNotEchoed) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/Authentication/Begin", Reply::Ok(Begin(5, {EMAIL_PASSWORD})));
  daemon->Script("/Authentication/Authenticate", Reply::Ok(AuthenticateResponse()));
  Tmux tmux;
  tmux.Start("trap : INT; " + kProgram + " --socket " + daemon->socket_path() +
             " --silent login -o acme -e user@example.com; echo exit=$?; sleep 60");
  tmux.WaitFor([](const std::string& p) { return Has(p, "Select [number]:"); });
  tmux.Keys("1 Enter");
  std::string prompt = tmux.WaitFor([](const std::string& p) { return Has(p, "Password:"); });
  ASSERT_TRUE(Has(prompt, "Password:")) << prompt;
  tmux.Keys("Tty-Secret-42 Enter");
  std::string ended = tmux.WaitFor([](const std::string& p) { return Has(p, "exit="); });
  EXPECT_TRUE(Has(ended, "Logged in.")) << ended;
  EXPECT_TRUE(Has(ended, "exit=0")) << ended;
  // The terminal itself would show the typed text if echo were left on, so this looks at the
  // screen after the command has ended.
  EXPECT_FALSE(Has(ended, "Tty-Secret-42")) << ended;
  EXPECT_FALSE(Has(ended, "Fallback")) << ended;
  auto auth = daemon->CallsTo("/Authentication/Authenticate");
  ASSERT_EQ(auth.size(), 1u);
  // Shows that the password was really typed and sent. Otherwise its absence from the screen could
  // just mean that it never arrived.
  EXPECT_EQ(auth[0].As<AuthenticateRequest>().email_password().password(), "Tty-Secret-42");
}

TEST(Interactive, LoginCtrlCAtCodePromptGoesBackToTheMethodMenu) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/Authentication/Begin", Reply::Ok(Begin(5, {EMAIL_PASSWORD})));
  AuthenticateResponse second;
  second.add_next()->set_method(TWO_FACTOR);
  second.mutable_next(0)->set_action(SUBMIT_2FA_TOTP_CODE);
  // One reply for each expected call: the password is answered with a request for a TOTP code, and
  // the code with a finished login.
  daemon->Script("/Authentication/Authenticate", std::vector{Reply::Ok(second), Reply::Ok(AuthenticateResponse())});
  Tmux tmux;
  tmux.Start("trap : INT; " + kProgram + " --socket " + daemon->socket_path() +
             " --silent login -o acme -e user@example.com -p pw; echo exit=$?; sleep 60");
  tmux.WaitFor([](const std::string& p) { return Has(p, "Select [number]:"); });
  tmux.Keys("1 Enter");
  tmux.WaitFor([](const std::string& p) { return Has(p, "Available 2FA methods:"); });
  tmux.Keys("1 Enter");
  std::string code = tmux.WaitFor([](const std::string& p) { return Has(p, "Enter code from your authenticator:"); });
  ASSERT_TRUE(Has(code, "Press CTRL-c to go back to the last step.")) << code;
  tmux.Keys("C-c");
  // The first menu is still on the screen, so a plain search would match at once, before the
  // program had reacted. Looking again from first + 1 finds only a second showing.
  std::string again = tmux.WaitFor([](const std::string& p) {
    size_t first = p.find("Available 2FA methods:");
    return first != std::string::npos && p.find("Available 2FA methods:", first + 1) != std::string::npos;
  });
  ASSERT_FALSE(Has(again, "exit=")) << again;
  tmux.Keys("1 Enter");
  // As with the menu, only the second prompt counts; the one that was cancelled is still visible.
  tmux.WaitFor([](const std::string& p) {
    size_t first = p.find("Enter code from your authenticator:");
    return first != std::string::npos && p.find("Enter code from your authenticator:", first + 1) != std::string::npos;
  });
  tmux.Keys("424242 Enter");
  std::string ended = tmux.WaitFor([](const std::string& p) { return Has(p, "exit="); });
  EXPECT_TRUE(Has(ended, "Logged in.")) << ended;
  EXPECT_TRUE(Has(ended, "exit=0")) << ended;
  auto auth = daemon->CallsTo("/Authentication/Authenticate");
  // One call for the password and one for the code: the cancelled prompt sent nothing, and going
  // back did not send the password again.
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[1].As<AuthenticateRequest>().two_factor_code(), "424242");
  EXPECT_TRUE(daemon->CallsTo("/Authentication/Logout").empty());
}

TEST(BashCompletion, OffersGatewayIdsAndNothingWithoutDaemon) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  VpnGatewaysResponse gws;
  for (auto id : {"fra1", "fra2", "ams1"}) gws.add_gateways()->set_id(id);
  daemon->Script("/Vpn/Gateways", Reply::Ok(gws));
  auto dir = std::filesystem::path(daemon->socket_path()).parent_path();
  const std::string script = (dir / "skyfarrow.bash").string();
  ASSERT_EQ(RunProgram(kProgram, {"completion", "bash", "-o", script}).status, 0);

  // Runs the completion function as bash would, with COMP_WORDS and COMP_CWORD set by hand. The
  // lone _ fills $0, so script, program and socket become $1 to $3. The words are pasted into the
  // single-quoted source, so they may hold double quotes but no single ones. cword counts from 0:
  // program, --socket, socket, connect, fr puts fr at 4.
  auto complete = [&](const std::string& socket, const std::string& words, int cword) {
    std::string cmd = "bash -c 'source \"$1\"; COMP_WORDS=(\"$2\" --socket \"$3\" " + words +
                      "); COMP_CWORD=" + std::to_string(cword) +
                      "; _skyfarrow_complete; printf \"<%s>\\n\" \"${COMPREPLY[@]}\"' _ " + script + " " + kProgram +
                      " " + socket;
    return Capture(cmd);
  };
  EXPECT_EQ(complete(daemon->socket_path(), "connect fr", 4), "<fra1>\n<fra2>\n");
  EXPECT_EQ(complete(daemon->socket_path(), "disc", 3), "<disconnect>\n");
  // Nobody listens on this path. With an empty COMPREPLY, printf still applies its format once, so
  // "<>" stands for no offers and no error text.
  EXPECT_EQ(complete((dir / "stopped.sock").string(), "connect \"\"", 4), "<>\n");
}

// zsh and fish load the scripts the program writes, and complete a command and a gateway id
// asked of the daemon. fish completes for real (complete -C); zsh runs the script's function
// with the words its completion system would set, and stand-ins for the two helpers it calls
// (_describe, _files) that print what they are handed.
TEST(ShellCompletion, ZshAndFishScriptsLoadAndComplete) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  VpnGatewaysResponse gws;
  for (auto id : {"fra1", "fra2", "ams1"}) gws.add_gateways()->set_id(id);
  daemon->Script("/Vpn/Gateways", Reply::Ok(gws));
  const auto dir = std::filesystem::path(daemon->socket_path()).parent_path();
  const std::string socket = daemon->socket_path();
  // fish's script runs the program by its name.
  const std::string program_dir = std::filesystem::path(kProgram).parent_path().string();

  auto zsh = [&](const std::string& script, const std::string& words, int current) {
    return Capture(
        "zsh -f -c '_describe() { print -rl -- \"${(@P)2}\"; }; _files() { print -- \"<files>\"; }; "
        "compdef() { print -- \"compdef $*\"; }; source \"$1\"; words=(\"$2\" --socket \"$3\" " +
        words + "); CURRENT=" + std::to_string(current) + "; _skyfarrow' _ " + script + " " + kProgram + " " + socket);
  };
  // The unnamed last parameter only makes this fit the type of Case::run; complete -C works out
  // the current word from the line itself. In fish $argv counts from 1, so the script is $argv[1]
  // and the socket $argv[2].
  auto fish = [&](const std::string& script, const std::string& words, int) {
    return Capture("PATH=" + program_dir +
                   ":$PATH fish --no-config -c 'source $argv[1]; complete -C \"skyfarrow "
                   "--socket $argv[2] " +
                   words + "\"' " + script + " " + socket);
  };
  struct Case {
    std::string shell;
    std::function<std::string(const std::string&, const std::string&, int)> run;
    std::string words;
    // The words start with program, --socket and socket, so disc is number 4 and the fr after
    // connect number 5. The fish cases pass 0, which is ignored.
    int current;  // zsh: 1-based index of the word being completed
    std::string want;
  };
  const Case cases[] = {
      {"zsh", zsh, "disc", 4, "compdef _skyfarrow skyfarrow\ndisconnect:Disconnect from VPN.\n"},
      {"zsh", zsh, "connect fr", 5, "compdef _skyfarrow skyfarrow\nfra1\nfra2\n"},
      {"fish", fish, "disc", 0, "disconnect\tDisconnect from VPN.\n"},
      {"fish", fish, "connect fr", 0, "fra1\nfra2\n"},
  };
  for (const auto& c : cases) {
    const std::string script = (dir / ("skyfarrow." + c.shell)).string();
    ASSERT_EQ(RunProgram(kProgram, {"completion", c.shell, "-o", script}).status, 0) << c.shell;
    EXPECT_EQ(c.run(script, c.words, c.current), c.want) << c.shell << " " << c.words;
  }
}

// One build version for every program: the project's, shown alike by the client and the daemon.
TEST(BuildVersion, ClientAndDaemonShowTheProjectVersion) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/AppVersioning/Status", Reply::Ok(AppVersioningResponse()));
  // As a plain user, so that no advice about root comes before the version.
  std::optional<uid_t> user;
  // Running as nobody also needs access: the directory must be searchable, and connecting to a
  // Unix socket takes write permission on it.
  if (::geteuid() == 0) {
    user = kNobody;
    ::chmod(std::filesystem::path(daemon->socket_path()).parent_path().c_str(), 0755);
    ::chmod(daemon->socket_path().c_str(), 0666);
  }
  auto client = RunProgram(kProgram, {"--socket", daemon->socket_path(), "version"}, user);
  EXPECT_EQ(client.status, 0) << client.err;
  // The whole output is compared, so any extra line on standard output fails as well.
  EXPECT_EQ(client.out, std::string("SkyFarrow console client version ") + SF_PROJECT_VERSION + "\n");
  // This runs the real daemon program, not the stub, only to print its version.
  auto own = RunProgram(SF_DAEMON_PROGRAM, {"-version"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, std::string("SkyFarrow daemon version ") + SF_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace cmd::cli::testing
