/*
 * Checks the two configurators without starting a program: a fake runner records each argument
 * list and returns success or a chosen failure. The fake never touches resolv.conf, so a test that
 * needs the file to look rewritten or restored writes that content itself. Most of the checks
 * compare the recorded runs with an expected sequence, which shows when a save, set or revert is
 * issued and when it is left out. The restart test builds several configurators in turn on one
 * marker file, so that the marker is all that passes from one to the next.
 */
#include "dns/resolvconf_configurator.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/dnslog/log_capture.h"
#include "testing/tempdir/temp_dir.h"

namespace dns {
namespace {

IP A(const char* s) { return *base::ParseAddr(s); }

using Args = std::vector<std::string>;

// Records each run; answers with the failures it was given, keyed by the first argument that
// names the command ("save", "set", "revert").
struct FakeExec {
  // Grows across calls; tests clear it to look at the runs of a single phase.
  std::vector<Args> runs;
  std::map<std::string, std::string> fail;  // command -> output
  // The returned function keeps a pointer to this object, so the FakeExec must outlive the
  // configurator and stay in place. Because "fail" is looked up at each run, a test can switch
  // failures on and off after the configurator is built.
  Exec Get() {
    return [this](const std::string& program, const Args& args) {
      EXPECT_EQ(program, "/helper");
      runs.push_back(args);
      for (const auto& a : args) {
        if (auto it = fail.find(a); it != fail.end()) return ExecResult{it->second, base::NewError("exit status 1")};
      }
      // An ExecResult without an error stands for exit status 0.
      return ExecResult{};
    };
  }
};

class EtcDir : public ::testing::tempdir::TempDir {
 public:
  // This one-argument Write hides the base's two-argument one, so the call has to name TempDir.
  void Write(const std::string& content) { TempDir::Write("resolv.conf", content); }
  const std::string& dir() const { return path(); }
};

const Args kSave = {"save"};
const Args kRevert = {"revert"};
// With no servers the list ends at "nameservers", the form expected when all servers are to be
// removed.
Args SetArgs(std::vector<std::string> servers) {
  Args a = {"--mechanism", "/etc/resolv.conf", "set", "nameservers"};
  a.insert(a.end(), servers.begin(), servers.end());
  return a;
}

TEST(ParseConfig, ReadsNameserverLines) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<IP> want;
    std::string error;
  };
  // "nameservers" must not pass for the keyword "nameserver", and a trailing carriage return is
  // trimmed. In the bad-address row the valid first server does not rescue the result. The long
  // line has over 70000 characters, more than the limit of 65536, and fails before its address is
  // looked at.
  const Case cases[] = {
      {"two lines", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {A("10.0.0.1"), A("10.0.0.2")}, ""},
      {"two on one line", "nameserver 10.0.0.1 2001:db8::1\n", {A("10.0.0.1"), A("2001:db8::1")}, ""},
      {"comments and blanks",
       "# nameserver 1.1.1.1\n; nameserver 1.0.0.1\n\n   \t nameserver 10.0.0.3\r\nnameserver\n",
       {A("10.0.0.3")},
       ""},
      {"other keywords", "search example.com\noptions edns0\nnameservers 10.0.0.9\n", {}, ""},
      {"zone", "nameserver fe80::1%eth0\n", {A("fe80::1%eth0")}, ""},
      {"bad address",
       "nameserver 10.0.0.1\nnameserver dns.example\n",
       {},
       "ParseAddr(\"dns.example\"): unexpected character in IPv4 address"},
      {"line too long", "nameserver 10.0.0.1 " + std::string(70000, 'x') + "\n", {}, "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtcDir etc;
    etc.Write(c.content);
    // parseConfig never runs the helper, so an empty Exec will do here.
    auto got = EtcResolvConfConfigurator(nullptr, etc.dir()).parseConfig();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  EtcDir empty;
  auto missing = EtcResolvConfConfigurator(nullptr, empty.dir()).parseConfig();
  ASSERT_FALSE(missing.has_value());
  // SetDNS relies on this errno to tell a missing file, which it does not log, from other read
  // errors.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

TEST(EtcResolvConf, SetDNSRewritesOnlyWhenTheServersDiffer) {
  struct Case {
    std::string name;
    // An absent value leaves the directory empty, which differs from an empty string: that creates
    // a file listing no servers.
    std::optional<std::string> file;  // none: no resolv.conf
    std::vector<IP> wanted;
    std::vector<Args> runs;
  };
  const Case cases[] = {
      {"same servers, same order", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {A("10.0.0.1"), A("10.0.0.2")}, {}},
      {"other order",
       "nameserver 10.0.0.2\nnameserver 10.0.0.1\n",
       {A("10.0.0.1"), A("10.0.0.2")},
       {kSave, SetArgs({"10.0.0.1", "10.0.0.2"})}},
      {"other second server",
       "nameserver 10.0.0.1\nnameserver 10.0.0.3\n",
       {A("10.0.0.1"), A("10.0.0.2")},
       {kSave, SetArgs({"10.0.0.1", "10.0.0.2"})}},
      {"two on one line equal two wanted", "nameserver 10.0.0.1 10.0.0.2\n", {A("10.0.0.1"), A("10.0.0.2")}, {}},
      {"none wanted, none listed", "search lan\n", {}, {}},
      {"none wanted, some listed", "nameserver 10.0.0.1\n", {}, {kSave, SetArgs({})}},
      {"unparsable file", "nameserver bogus\n", {A("10.0.0.1")}, {kSave, SetArgs({"10.0.0.1"})}},
      {"no file", std::nullopt, {A("10.0.0.1")}, {kSave, SetArgs({"10.0.0.1"})}},
      {"IPv6 with zone", "", {A("fe80::1%eth0")}, {kSave, SetArgs({"fe80::1%eth0"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::dnslog::LogCapture log;
    EtcDir etc;
    if (c.file) etc.Write(*c.file);
    FakeExec exec;
    EtcResolvConfConfigurator conf(exec.Get(), etc.dir(), "/helper");
    ASSERT_TRUE(conf.SetDNS({}, c.wanted, true).has_value());
    EXPECT_EQ(exec.runs, c.runs);
    // Both the unparsable and the missing file lead to a save and a set, but only the former is
    // logged as an error.
    bool bad = c.name == "unparsable file";
    EXPECT_EQ(log.Matching({"level=error", "component=etc_resolv_conf_dns", "procedure=set_dns"}).size(),
              bad ? 1u : 0u);
    if (!c.file) {
      EXPECT_TRUE(log.Lines().empty());  // a missing file is not worth a line
    }
  }
}

TEST(EtcResolvConf, SavesTheOriginalOnceAndRevertsOnlyAfterAChange) {
  EtcDir etc;
  etc.Write("nameserver 192.168.1.1\n");
  FakeExec exec;
  EtcResolvConfConfigurator conf(exec.Get(), etc.dir(), "/helper");

  ASSERT_TRUE(conf.Reset({}).has_value());  // nothing changed yet
  EXPECT_TRUE(exec.runs.empty());

  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1")}, true).has_value());
  etc.Write("nameserver 10.0.0.1\n");                                // what the helper would have written
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1")}, true).has_value());   // already so: nothing run
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.2")}, false).has_value());  // the backup must stay the host's
  ASSERT_TRUE(conf.Reset({}).has_value());
  // The changed state ended with the Reset above, so this adds no second revert.
  ASSERT_TRUE(conf.Reset({}).has_value());
  EXPECT_EQ(exec.runs, (std::vector<Args>{kSave, SetArgs({"10.0.0.1"}), SetArgs({"10.0.0.2"}), kRevert}));

  // After the revert the file is the host's again, so the next rewrite saves anew.
  etc.Write("nameserver 192.168.1.1\n");
  // From here on only the runs after the revert are compared.
  exec.runs.clear();
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1")}, true).has_value());
  EXPECT_EQ(exec.runs, (std::vector<Args>{kSave, SetArgs({"10.0.0.1"})}));
}

TEST(EtcResolvConf, FailedRunsAreConfigErrors) {
  struct Case {
    std::string name;
    std::string failing;
    std::vector<Args> runs;  // of SetDNS
    bool reset_runs_revert;  // whether a following Reset still has a change to undo
  };
  // A failed save stops before the set, so only one run is recorded. In both rows SetDNS returns
  // before it marks the file as updated, which is why the Reset that follows runs nothing.
  const Case cases[] = {
      {"save fails", "save", {kSave}, false},
      {"set fails", "set", {kSave, SetArgs({"10.0.0.1"})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::dnslog::LogCapture log;
    EtcDir etc;
    etc.Write("nameserver 192.168.1.1\n");
    FakeExec exec;
    exec.fail[c.failing] = "helper said no";
    EtcResolvConfConfigurator conf(exec.Get(), etc.dir(), "/helper");
    auto r = conf.SetDNS({}, {A("10.0.0.1")}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "/etc/resolv.conf: exit status 1");
    // The message holds just the prefix; the helper's "exit status 1" appears only in the full
    // error text.
    EXPECT_EQ(base::As<ConfigError>(r.error())->Message(), "/etc/resolv.conf");
    EXPECT_EQ(exec.runs, c.runs);
    // The helper's output goes to the log and is not part of the returned error.
    EXPECT_EQ(log.Matching({"level=trace", "msg=\"helper said no\"", "procedure=set_dns"}).size(), 1u);
    exec.runs.clear();
    ASSERT_TRUE(conf.Reset({}).has_value());
    EXPECT_TRUE(exec.runs.empty());
  }

  // A failed revert still ends the changed state: the next Reset runs nothing.
  ::testing::dnslog::LogCapture log;
  EtcDir etc;
  // No resolv.conf is written in this part, so each SetDNS finds the file missing and goes on to a
  // rewrite.
  FakeExec exec;
  EtcResolvConfConfigurator conf(exec.Get(), etc.dir(), "/helper");
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1")}, true).has_value());
  // Takes effect on the configurator already built, so the save and set above succeeded and only
  // the revert fails.
  exec.fail["revert"] = "no backup";
  auto r = conf.Reset({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "/etc/resolv.conf: exit status 1");
  EXPECT_EQ(log.Matching({"level=trace", "msg=\"no backup\"", "procedure=reset"}).size(), 1u);
  exec.runs.clear();
  ASSERT_TRUE(conf.Reset({}).has_value());
  EXPECT_TRUE(exec.runs.empty());

  // The file may still hold the tunnel's servers, so the backup is the only copy of the host's:
  // the next rewrite keeps it, and only a revert that worked lets a later rewrite save anew.
  exec.fail.clear();
  // The backup is still held, so this runs a set without a save; its success marks the file as
  // changed again and gives the next Reset something to undo.
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.2")}, true).has_value());
  ASSERT_TRUE(conf.Reset({}).has_value());
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.3")}, true).has_value());
  // The first revert that succeeds releases the backup, which is why "save" reappears only before
  // 10.0.0.3.
  EXPECT_EQ(exec.runs, (std::vector<Args>{SetArgs({"10.0.0.2"}), kRevert, kSave, SetArgs({"10.0.0.3"})}));
}

// The daemon restarts (a new configurator on the same marker file) while the backup holds the
// host's file: the new run never saves over it, and its first Reset brings the host's back.
TEST(EtcResolvConf, BackupHeldAcrossARestartIsNeverSavedOver) {
  struct Case {
    std::string name;
    bool revert_failed;      // else the first run ended without any Reset (a crash)
    std::vector<IP> second;  // the servers the second run sets; empty: it only resets
    std::vector<Args> second_runs;
  };
  const Case cases[] = {
      {"failed revert, other servers", true, {A("10.0.0.2")}, {SetArgs({"10.0.0.2"}), kRevert}},
      {"failed revert, same servers", true, {A("10.0.0.1")}, {kRevert}},
      {"crash while connected, then set", false, {A("10.0.0.2")}, {SetArgs({"10.0.0.2"}), kRevert}},
      {"crash while connected, only reset", false, {}, {kRevert}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::dnslog::LogCapture log;
    EtcDir etc;
    const std::string marker = etc.path() + "/state/resolv.conf-saved";
    // SetHeld creates the marker file but not its directory, so the directory has to exist first.
    std::filesystem::create_directory(etc.path() + "/state");
    etc.Write("nameserver 192.168.1.1\n");
    FakeExec exec;
    {
      // The inner block destroys this configurator without a further Reset, so the flags in memory
      // are lost and only the marker remains.
      EtcResolvConfConfigurator first(exec.Get(), etc.dir(), "/helper", marker);
      ASSERT_TRUE(first.SetDNS({}, {A("10.0.0.1")}, true).has_value());
      EXPECT_TRUE(std::filesystem::exists(marker));
      etc.Write("nameserver 10.0.0.1\n");  // what the helper wrote
      if (c.revert_failed) {
        exec.fail["revert"] = "read-only file system";
        EXPECT_FALSE(first.Reset({}).has_value());
        exec.fail.clear();
      }
    }
    EXPECT_TRUE(std::filesystem::exists(marker)) << "only a revert that worked ends the held backup";
    exec.runs.clear();

    // Finds the marker at construction and so starts with a backup held and a rewrite to undo.
    EtcResolvConfConfigurator second(exec.Get(), etc.dir(), "/helper", marker);
    if (!c.second.empty()) {
      ASSERT_TRUE(second.SetDNS({}, c.second, true).has_value());
    }
    ASSERT_TRUE(second.Reset({}).has_value());
    // The revert just before has cleared the state, so this second Reset must add no run.
    ASSERT_TRUE(second.Reset({}).has_value());
    EXPECT_EQ(exec.runs, c.second_runs);
    // Removed by the successful revert; if it stayed, the third configurator would skip its save.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The host's file is back, so a third run saves it anew.
    exec.runs.clear();
    etc.Write("nameserver 192.168.1.1\n");
    EtcResolvConfConfigurator third(exec.Get(), etc.dir(), "/helper", marker);
    // Without a marker there is nothing to undo, so this Reset leaves no entry in the runs
    // compared below.
    ASSERT_TRUE(third.Reset({}).has_value());
    ASSERT_TRUE(third.SetDNS({}, {A("10.0.0.3")}, true).has_value());
    EXPECT_EQ(exec.runs, (std::vector<Args>{kSave, SetArgs({"10.0.0.3"})}));
    // Holds for the failed revert as well, since this configurator logs the helper's output only
    // at trace level.
    EXPECT_TRUE(log.Matching({"level=error"}).empty());
  }
}

// A marker that cannot be written is logged; the run goes on with the state in memory.
TEST(EtcResolvConf, UnwritableMarkerKeepsTheStateInMemory) {
  ::testing::dnslog::LogCapture log;
  EtcDir etc;
  etc.Write("nameserver 192.168.1.1\n");
  FakeExec exec;
  // The "missing" directory does not exist, so creating the marker fails while saving and setting
  // still work.
  EtcResolvConfConfigurator conf(exec.Get(), etc.dir(), "/helper", etc.path() + "/missing/resolv.conf-saved");
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.1")}, true).has_value());
  // SetDNS succeeded all the same: the marker's failure is only logged, not returned.
  EXPECT_EQ(log.Matching({"level=error", "procedure=set_dns", "resolv.conf-saved"}).size(), 1u);
  exec.fail["revert"] = "no";
  EXPECT_FALSE(conf.Reset({}).has_value());
  exec.fail.clear();
  // The failed revert left the backup flag set in memory, so no second save comes before this set.
  ASSERT_TRUE(conf.SetDNS({}, {A("10.0.0.2")}, true).has_value());
  EXPECT_EQ(exec.runs, (std::vector<Args>{kSave, SetArgs({"10.0.0.1"}), kRevert, SetArgs({"10.0.0.2"})}));
}

TEST(ResolvConfTool, PassesTheInterfaceAndServers) {
  FakeExec exec;
  ResolvConfToolConfigurator conf(exec.Get(), "/helper");
  ASSERT_TRUE(conf.Reset({"eth0", 2}).has_value());  // always asks the tool, changed or not
  ASSERT_TRUE(conf.SetDNS({"eth0", 2}, {A("10.0.0.1"), A("10.0.0.2")}, true).has_value());
  ASSERT_TRUE(conf.SetDNS({"eth0", 2}, {A("10.0.0.1"), A("10.0.0.2")}, false).has_value());  // no comparison
  // An empty list is still sent, and the arguments then end at "nameservers".
  ASSERT_TRUE(conf.SetDNS({"wlan0", 3}, {}, false).has_value());
  ASSERT_TRUE(conf.Reset({"eth0", 2}).has_value());
  const Args set = {"--mechanism", "resolvconf", "--intf", "eth0", "set", "nameservers", "10.0.0.1", "10.0.0.2"};
  const Args revert = {"--mechanism", "resolvconf", "--intf", "eth0", "revert"};
  // Five calls give five runs in call order, including the repeated set and the Reset that came
  // before any set.
  EXPECT_EQ(exec.runs,
            (std::vector<Args>{
                revert, set, set, {"--mechanism", "resolvconf", "--intf", "wlan0", "set", "nameservers"}, revert}));
  EXPECT_EQ(conf.Mechanism(), MechanismResolvConfTool);
}

TEST(ResolvConfTool, FailuresAreLoggedAtErrorLevel) {
  struct Case {
    std::string name;
    bool set;
    std::string procedure;
  };
  const Case cases[] = {{"set", true, "set_dns"}, {"revert", false, "reset"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::dnslog::LogCapture log;
    FakeExec exec;
    // The case name doubles as the failing command, so it has to be a word the configurator really
    // passes: "set" or "revert".
    exec.fail[c.name] = "resolvconf: cannot write";
    ResolvConfToolConfigurator conf(exec.Get(), "/helper");
    auto r = c.set ? conf.SetDNS({"eth0", 2}, {A("10.0.0.1")}, false) : conf.Reset({"eth0", 2});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "resolvconf: exit status 1");
    // The helper's output is the log message, while the returned error carries only the mechanism
    // and the exit status.
    EXPECT_EQ(log.Matching({"level=error", "msg=\"resolvconf: cannot write\"", "component=resolv_conf_tool_dns",
                            "procedure=" + c.procedure})
                  .size(),
              1u);
  }
}

}  // namespace
}  // namespace dns
