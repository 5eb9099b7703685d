// The configurators with the real program runner and a stub helper script that records its
// argument lists, as the daemon would run the installed helper.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dns/dns.h"
#include "dns/exec.h"
#include "dns/resolvconf_configurator.h"
#include "testing/dnslog/log_capture.h"
#include "testing/tempdir/temp_dir.h"

namespace dns {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it takes only literals that parse.
IP A(const char* s) { return *base::ParseAddr(s); }
using Args = std::vector<std::string>;

// A stub helper in a temporary directory: appends each argument list to a log, one argument per
// line and a "--" line after each run; "set nameservers" writes the servers into the fake
// resolv.conf so later comparisons see them; exits with the status in the file "status".
class StubHelper : public ::testing::tempdir::TempDir {
 public:
  // TempDir::path() has to be qualified: path() in this class names the script, not the directory.
  StubHelper() : dir_(TempDir::path()) {
    fs::create_directories(dir_ + "/etc");
    // The stream is a temporary and closes at the end of this statement, before a test runs the
    // script. The directory is pasted between single quotes, so its path must contain none. "shift
    // 4" drops the words "--mechanism", its value, "set" and "nameservers", which leaves the
    // servers in "$@".
    std::ofstream(path()) << "#!/bin/sh\n"
                             "dir='"
                          << dir_
                          << "'\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/runs\"; done\n"
                             "echo -- >> \"$dir/runs\"\n"
                             "echo \"out:$*\"\n"
                             "echo \"err:$#\" >&2\n"
                             "case \"$*\" in\n"
                             "  *'set nameservers'*)\n"
                             "    shift 4; : > \"$dir/etc/resolv.conf\"\n"
                             "    for s in \"$@\"; do echo \"nameserver $s\" >> \"$dir/etc/resolv.conf\"; done;;\n"
                             "esac\n"
                             "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n";
    // A file created through ofstream has no execute bit, and the runner starts the script
    // directly by its path.
    fs::permissions(path(), fs::perms::owner_all);
  }
  std::string path() const { return dir_ + "/skyfarrow-resolvconf"; }
  std::string etc() const { return dir_ + "/etc"; }
  // Without this file the script exits with 0. The status holds for later runs until it is set
  // again, and a run that fails this way is still logged, because the script reads the status
  // last.
  void SetStatus(int status) { std::ofstream(dir_ + "/status") << status << "\n"; }
  void WriteResolvConf(const std::string& s) { std::ofstream(etc() + "/resolv.conf") << s; }

  // A run is added only when its "--" line is reached, and an empty line counts as an empty
  // argument: the lines "--intf", "eth 0", "" and "--" become one run of three arguments. With no
  // log yet the result is empty.
  std::vector<Args> Runs() const {
    std::ifstream in(dir_ + "/runs");
    std::vector<Args> out;
    Args cur;
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

 private:
  const std::string& dir_;
};

// The space in "eth 0" and the empty last argument show that each argument arrives whole, not
// split again by a shell. "$*" joins the three with spaces, hence the blank before the newline in
// the first expected text; "err:3" is written to standard error and must turn up in the same
// output.
TEST(DefaultExec, RunsTheProgramAndCollectsItsOutput) {
  StubHelper stub;
  ::testing::dnslog::LogCapture log;
  auto res = DefaultExec(stub.path(), {"--intf", "eth 0", ""});
  EXPECT_FALSE(res.error) << res.error.Text();
  EXPECT_NE(res.output.find("out:--intf eth 0 \n"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("err:3\n"), std::string::npos) << res.output;
  EXPECT_EQ(stub.Runs(), (std::vector<Args>{{"--intf", "eth 0", ""}}));
  EXPECT_EQ(log.Matching({"level=trace", "msg=\"running cmd\"", "arg=\"[--intf eth 0 ]\"", "component=dns",
                          "name=" + stub.path(), "procedure=exec"})
                .size(),
            1u);
}

TEST(DefaultExec, TheHelperGetsNoneOfTheDaemonsOwnVariables) {
  ASSERT_EQ(::setenv("SF_DAEMON_CANARY", "canary-2718", 1), 0);
  // Run without arguments, env prints the environment it was given, so the output shows what a
  // child of the daemon sees.
  auto res = DefaultExec("/usr/bin/env", {});
  ::unsetenv("SF_DAEMON_CANARY");
  EXPECT_FALSE(res.error) << res.error.Text();
  EXPECT_EQ(res.output.find("canary-2718"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("PATH="), std::string::npos) << "the helper finds its programs: " << res.output;
}

TEST(DefaultExec, FailuresNameTheirCause) {
  StubHelper stub;
  stub.SetStatus(3);
  auto failed = DefaultExec(stub.path(), {"save"});
  EXPECT_EQ(failed.error.Text(), "exit status 3");
  // Output collected before a non-zero exit is still returned beside the error.
  EXPECT_NE(failed.output.find("out:save"), std::string::npos);

  // No file has this path, so the program never starts and the error carries the system's reason
  // in place of an exit status.
  auto missing = DefaultExec(stub.path() + "-missing", {});
  EXPECT_EQ(missing.error.Text(), "fork/exec " + stub.path() + "-missing: No such file or directory");
}

TEST(StubHelperRuns, EtcResolvConfSavesOnceAndRevertsOnlyAfterAChange) {
  StubHelper stub;
  stub.WriteResolvConf("nameserver 192.168.1.1\n");
  EtcResolvConfConfigurator conf(DefaultExec, stub.etc(), stub.path());

  // Nothing has been rewritten yet, so this runs no helper.
  ASSERT_TRUE(conf.Reset({}).has_value());
  // Saves, then sets. The stub writes both servers into the fake file, which is what makes the
  // next, identical call a match.
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1"), A("10.0.0.2")}, true).has_value());
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1"), A("10.0.0.2")}, true).has_value());  // file already says so
  // Differs from the file, so it sets again, but the backup is already held and no second save
  // runs.
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.3")}, true).has_value());
  ASSERT_TRUE(conf.Reset({}).has_value());
  ASSERT_TRUE(conf.Reset({}).has_value());

  EXPECT_EQ(stub.Runs(), (std::vector<Args>{
                             {"save"},
                             {"--mechanism", "/etc/resolv.conf", "set", "nameservers", "10.0.0.1", "10.0.0.2"},
                             {"--mechanism", "/etc/resolv.conf", "set", "nameservers", "10.0.0.3"},
                             {"revert"},
                         }));
}

TEST(StubHelperRuns, FailedHelperFailsTheChange) {
  StubHelper stub;
  stub.SetStatus(1);
  ::testing::dnslog::LogCapture log;
  EtcResolvConfConfigurator etc(DefaultExec, stub.etc(), stub.path());
  auto r = etc.SetDNS({}, {A("10.0.0.1")}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "/etc/resolv.conf: exit status 1");
  EXPECT_EQ(stub.Runs(), (std::vector<Args>{{"save"}}));  // no set after a failed backup

  ResolvConfToolConfigurator tool(DefaultExec, stub.path());
  auto t = tool.SetDNS({"eth0", 2}, {A("10.0.0.1"), A("10.0.0.2")}, true);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "resolvconf: exit status 1");
  // The run log still holds the "save" of the first configurator, so only the last entry is looked
  // at.
  EXPECT_EQ(stub.Runs().back(),
            (Args{"--mechanism", "resolvconf", "--intf", "eth0", "set", "nameservers", "10.0.0.1", "10.0.0.2"}));
  // The stub echoes its arguments, so finding them in the record shows that the helper's output is
  // what gets logged.
  EXPECT_EQ(
      log.Matching({"level=error", "component=resolv_conf_tool_dns", "procedure=set_dns", "out:--mechanism"}).size(),
      1u);
}

// The helper, or the resolvconf tool behind it, hangs on "set": the DNS front holds its lock
// across the run, so the next change waits behind it, but only until the run's bound kills it.
TEST(StubHelperRuns, OneThatNeverEndsHoldsTheNextChangeOnlyUntilItsBound) {
  ::testing::tempdir::TempDir dir;
  const std::string helper = dir.path() + "/skyfarrow-resolvconf";
  // A revert ends at once, so only the set can hang. With "exec", sleep takes the place of the
  // shell instead of running as its child.
  std::ofstream(helper) << "#!/bin/sh\n"
                           "case \"$*\" in *revert*) exit 0;; esac\n"
                           "exec sleep 1000\n";
  fs::permissions(helper, fs::perms::owner_all);
  ::testing::dnslog::LogCapture log;

  std::promise<void> set_began;
  Exec bounded = [&, within = ExecWithin(std::chrono::milliseconds(200))](const std::string& program,
                                                                          const std::vector<std::string>& args) {
    if (args.back() != "revert") set_began.set_value();
    return within(program, args);
  };
  SetGlobalConfigurator(std::make_shared<ResolvConfToolConfigurator>(bounded, helper));
  base::Result<> set;
  std::thread setter([&] { set = SetDNS({"eth0", 2}, {A("10.0.0.1")}, true); });
  // Without this wait Reset could take the lock first, and the test would show no waiting.
  set_began.get_future().wait();
  // Waits for the front's lock, which the hung run holds.
  auto reset = Reset({"eth0", 2});
  // The setter thread writes its result into "set", so that may be read only after the join.
  setter.join();
  SetGlobalConfigurator(nullptr);

  EXPECT_TRUE(reset.has_value()) << reset.error().Text();
  ASSERT_FALSE(set.has_value());
  // The deadline error is still recognised beneath the "resolvconf: " prefix that the configurator
  // adds.
  EXPECT_TRUE(base::Is(set.error(), base::ErrDeadlineExceeded)) << set.error().Text();
  EXPECT_EQ(set.error().Text(), "resolvconf: " + helper + " killed with its process group: context deadline exceeded");
  EXPECT_EQ(log.Matching({"level=error", "component=dns", "procedure=exec", "name=" + helper, "killed"}).size(), 1u);
}

}  // namespace
}  // namespace dns
