// The daemon program run for real, each run in a network namespace of its own so that its
// firewall tables, routes and lookups never reach the host. The signals it handles are blocked
// before exec, so a SIGTERM sent at once stays pending until the daemon's signal watcher runs:
// no test waits on time.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "base/clock.h"
#include "core/types.h"
#include "log/logger.h"
#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/netns/netns.h"

namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::string ConfigText(const std::string& db_path, bool encrypted = true) {
  return "api {\n  baseAuthURL = \"https://127.0.0.1:9/v1\"\n  baseAPIURL = \"https://127.0.0.1:9/v1\"\n}\n"
         "db {\n  path = \"" +
         db_path + "\"\n" + (encrypted ? "" : "  disableEncryption = true\n") + "}\nvpn {}\n";
}

// A listening (or, closed, stale) Unix socket bound at path with mode 0600.
base::UniqueFd BoundSocket(const std::string& path, bool listening) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  mode_t old = ::umask(0177);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ::umask(old);
  if (listening) {
    EXPECT_EQ(::listen(fd.Get(), 16), 0);
  }
  return fd;
}

// Asks the daemon at the socket for its status, waiting until it serves (a minute at most):
// empty when it answered, else why not.
std::string StatusAt(const std::string& socket) {
  auto client = rpc::NewClient("unix://" + socket);
  if (!client) return client.error().Text();
  auto stub = ::Status::NewStub(client->conn());
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  StatusGetResponse resp;
  auto status = stub->Get(&ctx, StatusGetRequest{}, &resp);
  return status.ok() ? "" : "status: " + status.error_message();
}

struct Exit {
  int status = -1;
  std::string out;
  std::string err;
};

class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testing::netns::Netns::Create("daemon");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_.emplace(std::move(*ns));
    config_ = dir_.File("config.hcl");
    socket_ = dir_.File("run/daemon.sock");
    db_ = dir_.File("skyfarrow.db");
    fsys::create_directories(dir_.path() / "run");
    WriteConfig(ConfigText(db_));
  }

  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  std::vector<std::string> Args() const { return {"-config", config_, "-socket", socket_}; }

  // Starts the daemon in the namespace with SIGINT, SIGTERM and SIGABRT blocked. inherit, when
  // not -1, becomes descriptor 3; listen_fds, when set, is passed with this process's pid.
  pid_t Start(const std::vector<std::string>& args, int inherit = -1, const char* listen_fds = nullptr,
              bool own_pid = true) {
    std::vector<std::string> argv_s{SF_DAEMON_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_.File("stdout"), err = dir_.File("stderr"), ns_path = ns_->path();
    const std::string var_lib = bare_var_lib_, blank = bare_var_lib_.empty() ? "" : dir_.File("blank-machine-id");
    if (!blank.empty()) std::ofstream(blank).flush();
    const bool hide_etc_id = !blank.empty() && ::access("/etc/machine-id", F_OK) == 0;
    const bool read_only = read_only_var_lib_;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGABRT);
    std::string fds = listen_fds ? listen_fds : "";
    // Not through the launcher, on purpose: the daemon must start with these signals blocked (the
    // launcher clears the mask) and may be told its own process number in LISTEN_PID, known
    // only after the fork. Blocked across the fork, so that a signal sent right after it waits
    // for the daemon.
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
      int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(120);
      // A bare host: an empty /var/lib (no data folder, no D-Bus identity) and a blank
      // /etc/machine-id, seen by the daemon alone.
      if (!var_lib.empty()) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0)
          ::_exit(122);
        if (read_only && ::mount(nullptr, "/var/lib", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          ::_exit(124);
        if (hide_etc_id && ::mount(blank.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
      }
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(121);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (inherit >= 0) {
        if (inherit == 3) {
          ::fcntl(3, F_SETFD, 0);
        } else {
          ::dup2(inherit, 3);
        }
      }
      if (!fds.empty()) {
        char pidtext[32];
        std::snprintf(pidtext, sizeof(pidtext), "%d", own_pid ? ::getpid() : ::getpid() + 1);
        ::setenv("LISTEN_PID", pidtext, 1);
        ::setenv("LISTEN_FDS", fds.c_str(), 1);
      } else {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
  }

  Exit Wait(pid_t pid) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    Exit e;
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    e.out = Slurp(dir_.File("stdout"));
    e.err = Slurp(dir_.File("stderr"));
    return e;
  }

  Exit RunToEnd(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // Starts, asks for shut-down at once and waits for the end.
  Exit StartAndStop(const std::vector<std::string>& args, int inherit = -1, const char* listen_fds = nullptr) {
    pid_t pid = Start(args, inherit, listen_fds);
    ::kill(pid, SIGTERM);
    return Wait(pid);
  }

  ::testing::storefiles::TempDir dir_;
  std::optional<testing::netns::Netns> ns_;
  std::string config_, socket_, db_;
  std::string bare_var_lib_;        // when set, the daemon runs on a bare host with this as /var/lib
  bool read_only_var_lib_ = false;  // that /var/lib mounted read-only
};

TEST_F(DaemonRun, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"-version", "-config", "/nonexistent"},
       0,
       std::string("SkyFarrow daemon version ") + SF_PROJECT_VERSION + "\n",
       ""},
      {{"--version=true"}, 0, std::string("SkyFarrow daemon version ") + SF_PROJECT_VERSION + "\n", ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
      {{"-version=maybe"}, 2, "", "invalid boolean value"},
      {{"-h"}, 0, "", "Daemon IPC socket file"},
      {{"-config", "/nonexistent/config.hcl"}, 1, "failed to parse the config: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto e = RunToEnd(c.args);
    EXPECT_EQ(e.status, c.status) << e.out << e.err;
    EXPECT_THAT(e.out, StartsWith(c.out_prefix));
    EXPECT_THAT(e.err, HasSubstr(c.err_part));
  }
}

TEST_F(DaemonRun, ConfigurationWithoutApiBlockFailsWithMessageOnStdout) {
  WriteConfig("db {}\nvpn {}\n");
  auto e = RunToEnd(Args());
  EXPECT_EQ(e.status, 1);
  EXPECT_THAT(e.out, StartsWith("failed to parse the config: "));
}

TEST_F(DaemonRun, SigtermGivesOrderedShutdownAndStatusZero) {
  auto e = StartAndStop(Args());
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_THAT(e.err, HasSubstr("starting daemon"));
  EXPECT_THAT(e.err, HasSubstr("signal terminated received, shutting down"));
  EXPECT_THAT(e.err, Not(HasSubstr("libcurl was initialised without the wiping allocator")));
  // The database was made private and the socket was removed by the server's stop.
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fsys::exists(socket_));
}

// No machine identity anywhere and no data folder (outside systemd nothing makes it): the
// daemon makes the folder, keeps its fallback identity there and opens the default database,
// and the next start derives the same key from it.
TEST_F(DaemonRun, BareHostStartsWithoutDataFolderOrMachineIdentity) {
  bare_var_lib_ = dir_.File("var-lib");
  fsys::create_directories(bare_var_lib_);
  WriteConfig(ConfigText(""));
  const std::string folder = bare_var_lib_ + "/skyfarrow";
  std::string identity;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto e = StartAndStop(Args());
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_THAT(e.err, Not(HasSubstr("machine id")));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/skyfarrow.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string id = Slurp(folder + "/machine-id");
    EXPECT_FALSE(id.empty());
    if (run == 0) identity = id;
    EXPECT_EQ(id, identity);
  }
}

// A read-only data folder ends the start with one line that names the database.
TEST_F(DaemonRun, ReadOnlyDataFolderNamesTheDatabase) {
  bare_var_lib_ = dir_.File("var-lib");
  fsys::create_directories(bare_var_lib_);
  WriteConfig(ConfigText(""));
  auto first = StartAndStop(Args());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  read_only_var_lib_ = true;
  auto e = RunToEnd(Args());
  EXPECT_EQ(e.status, 1) << e.out << e.err;
  EXPECT_EQ(e.out,
            "error opening /var/lib/skyfarrow/skyfarrow.db: open /var/lib/skyfarrow/skyfarrow.db: Read-only file "
            "system\n");
}

// A user who last logged in with the kill switch on, in a plain database the test can write.
void StoreKillSwitchUser(const std::string& db, bool always_on) {
  auto local = store::NewLocalStorage(db, logging::Nop());
  ASSERT_TRUE(local) << local.error().Text();
  const auto ctx = base::Background();
  ASSERT_TRUE((*local)->StoreUser(ctx, {.Identifier = "u1", .LastLogin = base::SystemClock().Now()}));
  ASSERT_TRUE((*local)->StoreUserSetting(ctx, "u1", core::AlwaysOnSetting{always_on}));
  ASSERT_TRUE((*local)->Close());
}

// What the daemon leaves in its namespace: firewall tables and blackhole routes.
std::string HostTraces(const testing::netns::Netns& ns) {
  auto tables = ns.Exec({"nft", "list", "tables"});
  auto routes = ns.Exec({"ip", "-6", "route", "show", "table", "all", "type", "blackhole"});
  EXPECT_TRUE(tables) << tables.error().Text();
  EXPECT_TRUE(routes) << routes.error().Text();
  return tables.value_or("?") + routes.value_or("?");
}

// At SIGTERM the kill switch's tables stay while the user's setting keeps it in force (the host
// stays closed after the daemon has gone), and go when it is off.
TEST_F(DaemonRun, KillSwitchTableOutlivesShutdownOnlyWhileInForce) {
  for (bool always_on : {true, false}) {
    SCOPED_TRACE(always_on);
    ASSERT_TRUE(ns_->Exec({"nft", "flush", "ruleset"}));
    fsys::remove(db_);
    StoreKillSwitchUser(db_, always_on);
    WriteConfig(ConfigText(db_, false));
    auto e = StartAndStop(Args());
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_THAT(e.out, Not(HasSubstr("killswitch:")));
    const std::string traces = HostTraces(*ns_);
    EXPECT_EQ(traces.find("qv_killswitch") != std::string::npos, always_on) << traces;
    EXPECT_THAT(traces, Not(HasSubstr("blackhole")));
  }
}

// A start-up that fails at the IPC listener (a live socket holds the address) unwinds what it
// applied: nothing of this run stays, and tables in force from before stay in force.
TEST_F(DaemonRun, FailedStartUpLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool in_force_before;  // an earlier run left the kill switch's tables, as it should
  };
  for (const Case& c : {Case{"clean host", false}, Case{"kill switch in force", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns_->Exec({"nft", "flush", "ruleset"}));
    fsys::remove(db_);
    fsys::remove(socket_);
    StoreKillSwitchUser(db_, c.in_force_before);
    WriteConfig(ConfigText(db_, false));
    if (c.in_force_before) {
      auto e = StartAndStop(Args());
      ASSERT_EQ(e.status, 0) << e.out << e.err;
    }
    const std::string before = HostTraces(*ns_);
    ASSERT_EQ(before.find("qv_killswitch") != std::string::npos, c.in_force_before) << before;

    auto live = BoundSocket(socket_, true);
    auto e = StartAndStop(Args());
    EXPECT_EQ(e.status, 1) << e.out << e.err;
    EXPECT_THAT(e.out, HasSubstr(socket_));
    EXPECT_EQ(HostTraces(*ns_), before);
    EXPECT_TRUE(fsys::exists(socket_)) << "the live socket is not the daemon's to remove";
  }
}

// The running daemon is out of core dumps: started with a core size limit as high as this
// process may set, it ends by a signal whose default action dumps core (SIGQUIT) without one.
TEST_F(DaemonRun, RunningDaemonLeavesNoCoreDump) {
  const std::string activated = dir_.File("activated.sock");
  auto listener = BoundSocket(activated, true);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  ASSERT_NE(before.rlim_max, 0u) << "no core size limit to give the daemon";
  const rlimit raised{before.rlim_max, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  pid_t pid = Start(Args(), listener.Get(), "1");
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
  // Answering, the daemon is well past its start, where it leaves core dumps.
  auto answer = StatusAt(activated);
  if (!answer.empty()) ::kill(pid, SIGKILL);
  ASSERT_EQ(answer, "");

  ASSERT_EQ(::kill(pid, SIGQUIT), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(st)) << "the kernel dumped the daemon's memory";
}

TEST_F(DaemonRun, MissingSocketDirectoryIsCreated) {
  const std::string nested = dir_.File("fresh/daemon.sock");
  auto e = StartAndStop({"-config", config_, "-socket", nested});
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(DaemonRun, StaleSocketIsReplacedButLiveOneIsNot) {
  { auto stale = BoundSocket(socket_, false); }
  ASSERT_TRUE(fsys::exists(socket_));
  auto e = StartAndStop(Args());
  EXPECT_EQ(e.status, 0) << e.out << e.err;

  auto live = BoundSocket(socket_, true);
  e = StartAndStop(Args());
  EXPECT_EQ(e.status, 1) << e.out << e.err;
  EXPECT_FALSE(e.out.empty());
  EXPECT_TRUE(fsys::exists(socket_));
}

TEST_F(DaemonRun, DatabaseThatIsNotOneIsReplacedOnlyUnderItsOwnName) {
  struct Case {
    std::string file;
    std::string message;
    bool removed;
  };
  const std::vector<Case> cases = {
      {db_, "wrong database format (replace old database): ", true},
      {dir_.File("other.db"), "unexpected database name: " + dir_.File("other.db"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(c.file) << std::string(4096, 'x');
    WriteConfig(ConfigText(c.file));
    auto e = RunToEnd(Args());
    EXPECT_EQ(e.status, 1);
    EXPECT_THAT(e.out, HasSubstr(c.message));
    EXPECT_EQ(fsys::exists(c.file), !c.removed);
  }
  // The next start makes a new, empty database.
  WriteConfig(ConfigText(db_));
  auto e = StartAndStop(Args());
  EXPECT_EQ(e.status, 0) << e.out << e.err;
}

TEST_F(DaemonRun, SocketActivationServesDescriptorThree) {
  const std::string activated = dir_.File("activated.sock");
  auto listener = BoundSocket(activated, true);
  pid_t pid = Start(Args(), listener.Get(), "1");
  // The daemon answers on the inherited socket.
  EXPECT_EQ(StatusAt(activated), "");
  EXPECT_FALSE(fsys::exists(socket_));
  ::kill(pid, SIGTERM);
  auto e = Wait(pid);
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_FALSE(fsys::exists(socket_));
}

TEST_F(DaemonRun, ActivationVariablesNotForThisProcessAreIgnored) {
  const std::string activated = dir_.File("activated.sock");
  auto listener = BoundSocket(activated, true);
  // Two descriptors: not the single socket the daemon takes; it makes its own at -socket and
  // fails when that address is held by a live socket.
  auto live = BoundSocket(socket_, true);
  auto e = StartAndStop(Args(), listener.Get(), "2");
  EXPECT_EQ(e.status, 1) << e.out << e.err;
}

}  // namespace
