#include "system/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"
#include "testing/tempdir/temp_dir.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

class FakeHost : public Host {
 public:
  base::Result<std::vector<std::string>> Users() override { return users; }
  base::Result<base::Duration> Uptime() override { return 42s; }
  std::vector<std::string> users;
};

class FakeTrace : public proctrace::ProcTraceIntf {
 public:
  void Close() override {}
  base::Result<std::shared_ptr<const proctrace::DeskEnv>> GuessDeskEnv(const base::Context&) override {
    ++guesses;
    if (!desk_env) return base::Fail(proctrace::ErrUnknownDeskEnv);
    return desk_env;
  }
  std::shared_ptr<const proctrace::DeskEnv> desk_env;
  int guesses = 0;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_shared<event::Events>(base::Background(), logging::Nop());
    trace_ = std::make_shared<FakeTrace>();
    host_ = std::make_shared<FakeHost>();
    auto trace = trace_;
    sys_ = NewSystem(
        base::Background(), [trace](auto&&...) { return trace; }, bus_, fs::DirFS(root_.path()),
        std::make_shared<proclist::ProcList>(), log_.Logger(), host_, clock_);
  }
  bool Interactive() { return sys_->HasInteractiveUser(base::Background()).value(); }

  ::testing::tempdir::TempDir root_;
  fakeclock::FakeClock clock_;
  testing::logcapture::Capture log_;
  std::shared_ptr<event::Events> bus_;
  std::shared_ptr<FakeTrace> trace_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<System> sys_;
};

TEST_F(SystemTest, WithoutDisplayManagerAnswersWhetherUsersAreLoggedIn) {
  EXPECT_FALSE(Interactive());
  host_->users = {"alice"};
  EXPECT_TRUE(Interactive());  // first user seen
  EXPECT_FALSE(log_.Contains("unknown desktop environment"));
  EXPECT_TRUE(Interactive());
  EXPECT_EQ(log_.Records().size(), 1u);  // logged at the first such call
  clock_.Advance(59min);
  host_->users = {};
  EXPECT_FALSE(Interactive());
  EXPECT_EQ(log_.Records().size(), 1u);  // less than an hour since the last failure
  clock_.Advance(61min);
  EXPECT_FALSE(Interactive());
  EXPECT_EQ(log_.Records().size(), 2u);
}

TEST_F(SystemTest, GreeterActivityEmitsEventAndHidesUserForFiveMinutes) {
  auto sub = bus_->Subscribe(5, {"system_user_change"});
  host_->users = {"alice"};
  EXPECT_TRUE(Interactive());
  trace_->desk_env = std::make_shared<proctrace::GDM>();
  sys_->OnProcessChange({5, "gdm-session-worker [pam/gdm-launch-environment]"}, proctrace::kStart, false);
  auto ev = sub->Chan().Recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type(), "system_user_change");
  EXPECT_FALSE(Interactive());
  clock_.Advance(300s);
  EXPECT_FALSE(Interactive());
  clock_.Advance(1s);
  EXPECT_TRUE(Interactive());
  sys_->OnProcessChange({6, "/usr/bin/nautilus"}, proctrace::kStart, false);  // stage 5: no event
  EXPECT_EQ(trace_->guesses, 1);                                              // guessed once, kept for good
  EXPECT_EQ(sub->Chan().Len(), 0u);
}

TEST_F(SystemTest, GuessFailureLoggedOnceAndRetried) {
  sys_->OnProcessChange({5, "x"}, proctrace::kStart, false);
  sys_->OnProcessChange({6, "y"}, proctrace::kStart, false);
  EXPECT_EQ(trace_->guesses, 2);
  auto records = log_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "unknown desktop environment");
  EXPECT_EQ(records[0].severity, logging::Severity::kInfo) << "a host without a desktop is no fault";
}

TEST_F(SystemTest, IsServer) {
  const std::string header = "  sl  local_address rem_address   st\n";
  struct Case {
    std::string tcp;
    bool docker;
    bool want;
  };
  const Case cases[] = {
      {header + "   0: 00000000:0016 00000000:0000 0A\n", false, true},
      {header + "   1: 0100007F:9C40 0100007F:0016 01\n", false, false},  // remote port 22 only
      {header + "   1: 0100007F:0016 0100007F:9C40 01\n", false, true},   // connected, any state
      {header + "   0: 00000000:0050 00000000:0000 0A\n", false, false},
      {"", true, true},
  };
  for (const auto& c : cases) {
    ::testing::tempdir::TempDir root;
    if (c.docker) root.Write(".dockerenv", "");
    else root.Write("proc/net/tcp", c.tcp);
    auto s = NewSystem(
        base::Background(), [](auto&&...) { return std::make_shared<FakeTrace>(); }, bus_, fs::DirFS(root.path()),
        std::make_shared<proclist::ProcList>(), logging::Nop(), host_, clock_);
    EXPECT_EQ(s->IsServer(base::Background()).value(), c.want) << c.tcp;
  }
  EXPECT_FALSE(sys_->IsServer(base::Background()));  // no /proc/net/tcp in the empty root
}

TEST(HostFiles, DistroIDAndKernelVersion) {
  struct Case {
    std::string os_release, version, signature;
    std::string want_id, want_kernel;
  };
  const std::string debian_version =
      "Linux version 5.10.0-8-amd64 (debian-kernel@lists.debian.org) (gcc-10 (Debian 10.2.1-6) 10.2.1 20210110) #1 "
      "SMP Debian 5.10.46-4 (2021-08-03)";
  const Case cases[] = {
      {"NAME=Debian\nID=debian\n", debian_version, "", "debian", "5.10.46"},
      {"ID=\"debian\"\n", "Linux version 6.1.0-13-amd64 (x) #1", "", "\"debian\"", "6.1.0"},
      {"ID=ubuntu\n", "Linux version 5.4.0-42-generic (x)", "Ubuntu 5.4.0-42.46-generic 5.4.44", "ubuntu", "5.4.44"},
      {"ID=arch\n", "Linux version -weird (x)", "", "arch", "-weird"},
  };
  for (const auto& c : cases) {
    ::testing::tempdir::TempDir root;
    root.Write("etc/os-release", c.os_release);
    root.Write("proc/version", c.version);
    if (!c.signature.empty()) root.Write("proc/version_signature", c.signature);
    auto fsys = fs::DirFS(root.path());
    auto id = DistroID(*fsys);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, c.want_id);
    EXPECT_EQ(KernelVersion(*fsys, *id).value(), c.want_kernel) << c.version;
  }
  ::testing::tempdir::TempDir root;
  root.Write("etc/os-release", "ID=debian\n\nVERSION=12\n");
  EXPECT_EQ(DistroID(*fs::DirFS(root.path())).error().Text(), "error parsing");
  root.Write("etc/os-release", "NAME=x\n");
  EXPECT_EQ(DistroID(*fs::DirFS(root.path())).error().Text(), "id not found");
  root.Write("proc/version", "Linux version");
  EXPECT_TRUE(base::Is(KernelVersion(*fs::DirFS(root.path()), "arch").error(), ErrUnexpectedVersion));
}

}  // namespace
}  // namespace sys
