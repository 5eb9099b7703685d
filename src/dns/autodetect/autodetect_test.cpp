/*
 * Runs Init and NewConfigurator with a temporary directory in place of the host's root and with
 * callbacks that count or record commands, so a test can tell which mechanism was chosen, what was
 * logged and what was run. Init installs a process-wide configurator, so both Init tests clear it
 * at their end; the NewConfigurator tests only build objects.
 */
#include "dns/autodetect/autodetect.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/dnslog/log_capture.h"
#include "testing/tempdir/temp_dir.h"

namespace dns::autodetect {
namespace {

namespace fs = std::filesystem;

using Host = ::testing::tempdir::TempDir;

// Stages one resolver layout per case and checks that the return value, the global mechanism and
// the log line agree.
TEST(Init, DetectsLogsAndInstalls) {
  struct Case {
    std::string name;
    std::string link;  // empty: a plain file
    bool tool;
    Mechanism want;
    std::string logged;
  };
  // The link targets are not created by the test, so a case rests on where the link points:
  // "../run/systemd/..." is relative, "/run/NetworkManager/..." absolute. The two plain-file cases
  // differ only in whether the resolvconf tool is present.
  const Case cases[] = {
      {"systemd", "../run/systemd/resolve/stub-resolv.conf", false, MechanismSystemdResolved, "systemd-resolve"},
      {"NetworkManager", "/run/NetworkManager/resolv.conf", false, MechanismNetworkManager, "NetworkManager"},
      {"plain file", "", false, MechanismEtcResolvConf, "/etc/resolv.conf"},
      {"resolvconf", "", true, MechanismResolvConfTool, "resolvconf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::dnslog::LogCapture log;
    Host host;
    fs::create_directories(host.path() + "/etc");
    std::string resolv_conf = host.path() + "/etc/resolv.conf";
    if (c.link.empty()) {
      std::ofstream(resolv_conf) << "nameserver 192.168.1.1\n";
    } else {
      fs::create_symlink(c.link, resolv_conf);
    }
    // The tool case gets both the program and its interfaces directory under the temporary root;
    // an empty file is enough for the program.
    if (c.tool) {
      fs::create_directories(host.path() + "/usr/sbin");
      std::ofstream(host.path() + "/usr/sbin/resolvconf") << "";
      fs::create_directories(host.path() + "/var/run/resolvconf/interfaces");
    }
    int runs = 0;
    int connects = 0;
    Options opts;
    opts.resolv_conf = resolv_conf;
    opts.root = host.path();
    opts.etc_dir = host.path() + "/etc";
    opts.exec = [&runs](const std::string&, const std::vector<std::string>&) {
      ++runs;
      return ExecResult{};
    };
    opts.dbus.conn_provider = [&connects]() -> base::Result<dbus::bus::ConnectionPtr> {
      ++connects;
      return base::Fail(base::NewError("no bus in this test"));
    };

    EXPECT_EQ(Init(opts), c.want);
    EXPECT_EQ(GlobalMechanism(), c.want);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=info msg=\"Detected " + c.logged +
                            " control method\" component=dns_autodetect procedure=init\n"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(runs, 0);  // nothing is run or connected until DNS is changed
    EXPECT_EQ(connects, 0);
  }
  // The last configurator was built from callbacks that refer to counters local to the loop, so it
  // must not stay installed after the test.
  SetGlobalConfigurator(nullptr);
}

// A marker file tells Init that the present resolv.conf is a leftover, which makes it run the
// helper's revert before returning.
TEST(Init, RestoresAFileAnEarlierProcessLeftRewritten) {
  ::testing::dnslog::LogCapture log;
  Host host;
  fs::create_directories(host.path() + "/etc/skyfarrow");
  std::ofstream(host.path() + "/etc/resolv.conf") << "nameserver 10.8.0.1\n";
  const std::string mark = host.path() + "/resolv.conf-saved";
  std::ofstream(mark) << "";
  std::vector<std::vector<std::string>> runs;
  Options opts;
  opts.resolv_conf = host.path() + "/etc/resolv.conf";
  opts.root = host.path();
  opts.etc_dir = host.path() + "/etc";
  opts.backup_held_marker = mark;
  opts.exec = [&runs](const std::string&, const std::vector<std::string>& args) {
    runs.push_back(args);
    return ExecResult{};
  };

  EXPECT_EQ(Init(opts), MechanismEtcResolvConf);
  // One run with the single argument "revert"; the marker must then be gone, or each later start
  // would revert again.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"revert"}}));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(log.Matching({"level=info", "procedure=revert_leftover"}).size(), 1u);

  runs.clear();
  EXPECT_EQ(Init(opts), MechanismEtcResolvConf);  // restored once: the next start runs nothing
  EXPECT_TRUE(runs.empty());
  SetGlobalConfigurator(nullptr);
}

// The value 7 matches no case of the switch and so ends at the fallback, whose errors must also be
// recognisable as ConfigError.
TEST(NewConfigurator, UnknownMechanismGivesTheInvalidConfigurator) {
  auto c = NewConfigurator(static_cast<Mechanism>(7), Options{});
  EXPECT_EQ(c->Mechanism(), MechanismNone);
  auto set = c->SetDNS({"eth0", 2}, {}, true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "invalid configurator");
  EXPECT_NE(base::As<ConfigError>(set.error()), nullptr);
  auto reset = c->Reset({"eth0", 2});
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().Text(), "invalid configurator");
}

TEST(NewConfigurator, EveryMechanismHasItsConfigurator) {
  // Guards the mapping in both directions: the object built for a mechanism must report that same
  // mechanism, MechanismNone included.
  for (Mechanism m : {MechanismNetworkManager, MechanismSystemdResolved, MechanismEtcResolvConf,
                      MechanismResolvConfTool, MechanismNone}) {
    EXPECT_EQ(NewConfigurator(m, Options{})->Mechanism(), m);
  }
}

}  // namespace
}  // namespace dns::autodetect
