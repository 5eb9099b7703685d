/*
 * Drives a System whose surroundings are all under the test's control: the host's answers, the
 * process tracer, the clock and a temporary directory that serves as the root of the file system.
 * Process changes go in through OnProcessChange, where a login screen of the guessed desktop
 * environment makes HasInteractiveUser answer false for five minutes of fake time. Results are
 * read from return values, the captured log, the event bus and the call counters of the fakes. The
 * last test calls DistroID and KernelVersion directly on small file trees and needs no System.
 */
#include "system/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"
#include "testing/tempdir/temp_dir.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// Answers from public fields, so a test can log users in or out between two calls on the same
// System. Only the uptime is fixed.
class FakeHost : public Host {
 public:
  base::Result<std::vector<std::string>> Users() override { return users; }
  base::Result<base::Duration> Uptime() override { return 42s; }
  base::Result<std::optional<uint32_t>> UserID(const std::string& name) override {
    // Counted so that a test can show which decisions are made without asking for an account.
    ++lookups;
    auto it = uids.find(name);
    // An unknown account is a successful answer without a value, not an error; the rows run by
    // nobody rely on this, as that name is absent from the map.
    if (it == uids.end()) return std::optional<uint32_t>();
    return std::optional<uint32_t>(it->second);
  }
  std::vector<std::string> users;
  std::map<std::string, uint32_t> uids;
  int lookups = 0;
};

// A process as the host shows it: command line, real user ID, executable, host PID namespace.
proctrace::Process Proc(int32_t pid, std::string cmd, uint32_t uid, std::string exe, bool host_ns = true) {
  // The sixth member of Process, which the table below sets to true for a hidden executable, keeps
  // its default here. Rows that need it, or a process without an owner, spell out the braces
  // themselves.
  return {pid, std::move(cmd), uid, std::move(exe), host_ns};
}

// Stands in for the tracer. While desk_env is null each guess fails with ErrUnknownDeskEnv; a test
// sets the pointer to make the next guess succeed, and guesses tells how often the System asked.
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

// The System under test together with handles on everything it was built from, so that a test can
// change an input and look at the effect. Tests that need other inputs for each row build their
// own System and reuse the bus, the host and the clock from here.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_shared<event::Events>(base::Background(), logging::Nop());
    trace_ = std::make_shared<FakeTrace>();
    host_ = std::make_shared<FakeHost>();
    // A lambda cannot capture a member by its name alone, so a local copy of the pointer is
    // captured. The System and the test then share one FakeTrace, and a later change to
    // trace_->desk_env is seen by both.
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
  // Declared last and therefore released first, before the clock, the log and the directory it was
  // built with.
  std::shared_ptr<System> sys_;
};

// Follows the answer through a log-in and a log-out while no process change arrives, and checks
// that the log gets at most one record within an hour.
TEST_F(SystemTest, WithoutDisplayManagerAnswersWhetherUsersAreLoggedIn) {
  EXPECT_FALSE(Interactive());
  host_->users = {"alice"};
  EXPECT_TRUE(Interactive());  // first user seen
  // HasInteractiveUser does not guess the desktop environment; that happens on process changes,
  // and there are none in this test.
  EXPECT_FALSE(log_.Contains("unknown desktop environment"));
  EXPECT_TRUE(Interactive());
  EXPECT_EQ(log_.Records().size(), 1u);  // logged at the first such call
  clock_.Advance(59min);
  host_->users = {};
  EXPECT_FALSE(Interactive());
  EXPECT_EQ(log_.Records().size(), 1u);  // less than an hour since the last failure
  // The clock now stands at 120 minutes from the start and 61 from the previous call, so more than
  // an hour has passed by either measure and a second record is due.
  clock_.Advance(61min);
  EXPECT_FALSE(Interactive());
  EXPECT_EQ(log_.Records().size(), 2u);
}

// Traces the five-minute window at its edge: the greeter starts at 0 s, the user is still hidden
// at exactly 300 s and visible again at 301 s.
TEST_F(SystemTest, GreeterActivityEmitsEventAndHidesUserForFiveMinutes) {
  // Subscribed before the process change, so that the event has a receiver when it is emitted.
  auto sub = bus_->Subscribe(5, {"system_user_change"});
  host_->users = {"alice"};
  EXPECT_TRUE(Interactive());
  // Set before the first process change, so the very first guess succeeds. The Interactive call
  // above did not guess, which the count of one at the end confirms.
  trace_->desk_env = std::make_shared<proctrace::GDM>();
  sys_->OnProcessChange(
      Proc(5, "gdm-session-worker [pam/gdm-launch-environment]", 0, "/usr/libexec/gdm-session-worker"),
      proctrace::kStart, false);
  auto ev = sub->Chan().Recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type(), "system_user_change");
  // alice is still in the host's list of users; the false comes from the greeter alone.
  EXPECT_FALSE(Interactive());
  clock_.Advance(300s);
  EXPECT_FALSE(Interactive());
  clock_.Advance(1s);
  EXPECT_TRUE(Interactive());
  sys_->OnProcessChange({6, "/usr/bin/nautilus"}, proctrace::kStart, false);  // stage 5: no event
  EXPECT_EQ(trace_->guesses, 1);                                              // guessed once, kept for good
  // Recv above took the only event. Neither the end of the window nor the start of the file
  // manager has added another.
  EXPECT_EQ(sub->Chan().Len(), 0u);
}

// Only the display manager's own processes show a login screen; a process that merely reads
// like one (its command line is its own to choose) is ignored, and the first such is logged.
TEST_F(SystemTest, LoginScreenCountsOnlyFromTheDisplayManagersOwnProcesses) {
  // alice is logged in below and bob merely has an account, which separates the two lock screen
  // cases. kNobody has no entry in the fake's account map.
  constexpr uint32_t kRoot = 0, kAlice = 1000, kBob = 1001, kLightDM = 110, kSDDM = 111, kNobody = 65534;
  const std::string gdm_greeter = "gdm-session-worker [pam/gdm-launch-environment]";
  const std::string gdm_password = "gdm-session-worker [pam/gdm-password]";
  const std::string gdm_worker = "/usr/libexec/gdm-session-worker";
  const std::string lightdm_greeter = "/usr/sbin/lightdm-gtk-greeter";
  const std::string xfce_lock = "/usr/libexec/xfce4-screensaver-dialog";
  const std::string sddm_greeter = "/usr/bin/sddm-greeter";
  const std::string kde_lock = "/usr/lib/x86_64-linux-gnu/libexec/kscreenlocker_greet";
  const std::string kcheckpass = "/usr/lib/x86_64-linux-gnu/libexec/kcheckpass";
  // One process change and whether it must count as a login screen under the given desktop
  // environment.
  struct Case {
    std::string name;
    std::shared_ptr<const proctrace::DeskEnv> de;
    proctrace::Process p;
    proctrace::StartOrExit ev;
    bool counted;
  };
  auto gdm = std::make_shared<proctrace::GDM>();
  auto lightdm = std::make_shared<proctrace::LightDM>();
  auto sddm = std::make_shared<proctrace::SDDM>();
  using proctrace::kExit;
  using proctrace::kStart;
  // Most refused rows differ from an accepted one in a single respect: the owner, the path of the
  // executable or the PID namespace. A greeter may run as root or as its own display manager's
  // account, so 110 passes for lightdm but not for sddm. A lock screen must belong to a logged-in
  // user, so 1000 passes and 1001 does not. Linux appends " (deleted)" to the executable's link
  // once the file is gone, which makes the path differ from the expected one.
  const Case cases[] = {
      {"gdm greeter worker", gdm, Proc(7, gdm_greeter, kRoot, gdm_worker), kStart, true},
      {"gdm password worker", gdm, Proc(7, gdm_password, kRoot, gdm_worker), kStart, true},
      {"gdm password worker exits", gdm, Proc(7, gdm_password, kRoot, gdm_worker), kExit, true},
      {"gdm worker in /usr/sbin", gdm, Proc(7, gdm_greeter, kRoot, "/usr/sbin/gdm-session-worker"), kStart, true},
      {"forged by nobody (exec -a)", gdm, Proc(7, gdm_greeter, kNobody, "/usr/bin/sleep"), kStart, false},
      {"real worker run by nobody", gdm, Proc(7, gdm_greeter, kNobody, gdm_worker), kStart, false},
      {"real worker run by the session user", gdm, Proc(7, gdm_greeter, kAlice, gdm_worker), kStart, false},
      {"password worker forged by a user", gdm, Proc(7, gdm_password, kAlice, "/usr/bin/bash"), kExit, false},
      {"root shell posing", gdm, Proc(7, gdm_greeter, kRoot, "/usr/bin/bash"), kStart, false},
      {"copy in a user's folder", gdm, Proc(7, gdm_greeter, kRoot, "/home/alice/gdm-session-worker"), kStart, false},
      {"copy in /tmp", gdm, Proc(7, gdm_greeter, kRoot, "/tmp/usr/libexec/gdm-session-worker"), kStart, false},
      {"program replaced since", gdm, Proc(7, gdm_greeter, kRoot, gdm_worker + " (deleted)"), kStart, false},
      {"executable unreadable", gdm, Proc(7, gdm_greeter, kRoot, ""), kStart, false},
      {"root in a container", gdm, Proc(7, gdm_greeter, kRoot, gdm_worker, false), kStart, false},
      {"owner unknown", gdm, {7, gdm_greeter, std::nullopt, gdm_worker, true}, kStart, false},
      // Without the right to inspect a process its executable is hidden: the owner decides.
      {"root's worker, executable hidden", gdm, {7, gdm_greeter, kRoot, "", true, true}, kStart, true},
      {"nobody's look-alike, executable hidden", gdm, {7, gdm_greeter, kNobody, "", true, true}, kStart, false},
      {"hidden, in a container", gdm, {7, gdm_greeter, kRoot, "", false, true}, kStart, false},
      {"lightdm greeter", lightdm, Proc(8, lightdm_greeter, kLightDM, lightdm_greeter), kStart, true},
      {"lightdm greeter as root", lightdm, Proc(8, lightdm_greeter, kRoot, lightdm_greeter), kStart, true},
      {"lightdm greeter by the session user", lightdm, Proc(8, lightdm_greeter, kAlice, lightdm_greeter), kStart,
       false},
      {"lightdm greeter by the sddm account", lightdm, Proc(8, lightdm_greeter, kSDDM, lightdm_greeter), kStart, false},
      {"xfce lock screen of the session user", lightdm, Proc(8, xfce_lock, kAlice, xfce_lock), kStart, true},
      {"xfce lock screen of a user without login", lightdm, Proc(8, xfce_lock, kBob, xfce_lock), kStart, false},
      {"xfce lock screen by nobody", lightdm, Proc(8, xfce_lock, kNobody, xfce_lock), kStart, false},
      {"xfce lock screen forged", lightdm, Proc(8, xfce_lock, kAlice, "/usr/bin/python3.11"), kStart, false},
      {"xfce lock screen, executable hidden", lightdm, {8, xfce_lock, kAlice, "", true, true}, kStart, true},
      {"hidden, user without login", lightdm, {8, xfce_lock, kBob, "", true, true}, kStart, false},
      {"sddm greeter", sddm, Proc(9, sddm_greeter, kSDDM, sddm_greeter), kStart, true},
      {"sddm greeter by lightdm's account", sddm, Proc(9, sddm_greeter, kLightDM, sddm_greeter), kStart, false},
      {"sddm greeter by nobody", sddm, Proc(9, "sddm-greeter", kNobody, "/usr/bin/sleep"), kStart, false},
      {"kde lock screen of the session user", sddm, Proc(9, kde_lock, kAlice, kde_lock), kStart, true},
      {"kde lock screen by another user", sddm, Proc(9, kde_lock, kBob, kde_lock), kStart, false},
      {"kcheckpass of the session user", sddm, Proc(9, "kcheckpass", kAlice, kcheckpass), kStart, true},
      {"kcheckpass ends", sddm, Proc(9, "kcheckpass", kAlice, kcheckpass), kExit, true},
      {"kcheckpass by nobody", sddm, Proc(9, "kcheckpass", kNobody, kcheckpass), kExit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log of its own for each row, as the number of ignored messages is counted from zero.
    testing::logcapture::Capture log;
    // A successful guess is kept for the life of a System, so each row needs a new one to get its
    // own desktop environment.
    auto trace = std::make_shared<FakeTrace>();
    trace->desk_env = c.de;
    host_->users = {"alice"};
    host_->uids = {{"alice", kAlice}, {"bob", kBob}, {"lightdm", kLightDM}, {"sddm", kSDDM}};
    auto s = NewSystem(
        base::Background(), [trace](auto&&...) { return trace; }, bus_, fs::DirFS(root_.path()),
        std::make_shared<proclist::ProcList>(), log.Logger(), host_, clock_);
    // Establishes the baseline. Without a visible user here, the false expected after a counted
    // change would prove nothing.
    ASSERT_TRUE(s->HasInteractiveUser(base::Background()).value());  // the first user seen
    s->OnProcessChange(c.p, c.ev, false);
    // The same change again: for a look-alike this shows that the second one is not logged.
    s->OnProcessChange(c.p, c.ev, false);
    // The clock does not move within a row, so a counted login screen is still inside its five
    // minutes and hides alice. An ignored process leaves the baseline answer of true.
    EXPECT_EQ(s->HasInteractiveUser(base::Background()).value(), !c.counted);
    EXPECT_EQ(log.Contains("login screen"), c.counted);
    // The first look-alike is logged, at debug level, once.
    int ignored = 0;
    for (const auto& r : log.Records()) {
      // Other messages may be in the log as well; only those about ignored processes are counted
      // and held to debug level.
      if (r.message.find("ignored") == std::string::npos) continue;
      ++ignored;
      EXPECT_EQ(r.severity, logging::Severity::kDebug);
    }
    // Two changes were sent, yet a look-alike leaves one message and a genuine process none.
    EXPECT_EQ(ignored, c.counted ? 0 : 1);
    // The bus outlives the row and is handed to the next System, so this one is closed first.
    s->Close();
  }
  // Root's processes need no account look-up.
  trace_->desk_env = gdm;
  // The systems of the table used the same host, so their look-ups must be cleared from the
  // counter.
  host_->lookups = 0;
  sys_->OnProcessChange(Proc(7, gdm_greeter, kRoot, gdm_worker), proctrace::kStart, false);
  EXPECT_EQ(host_->lookups, 0);
}

// A failed guess is not remembered, unlike a successful one: two process changes cause two
// guesses. The message about it still appears once.
TEST_F(SystemTest, GuessFailureLoggedOnceAndRetried) {
  sys_->OnProcessChange({5, "x"}, proctrace::kStart, false);
  sys_->OnProcessChange({6, "y"}, proctrace::kStart, false);
  EXPECT_EQ(trace_->guesses, 2);
  auto records = log_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "unknown desktop environment");
  EXPECT_EQ(records[0].severity, logging::Severity::kInfo) << "a host without a desktop is no fault";
}

// Ports in /proc/net/tcp are hexadecimal: 0016 is 22, 0050 is 80 and 9C40 is 40000. A host counts
// as a server when 22 is the local port of some row, whatever the connection state; the second
// case has 22 on the remote side only and gives false.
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
    // The docker case writes no proc/net/tcp at all, so its true can come only from the .dockerenv
    // file, and the missing table must not turn into an error.
    if (c.docker) root.Write(".dockerenv", "");
    else root.Write("proc/net/tcp", c.tcp);
    auto s = NewSystem(
        base::Background(), [](auto&&...) { return std::make_shared<FakeTrace>(); }, bus_, fs::DirFS(root.path()),
        std::make_shared<proclist::ProcList>(), logging::Nop(), host_, clock_);
    EXPECT_EQ(s->IsServer(base::Background()).value(), c.want) << c.tcp;
  }
  // This tests the Result and not the bool inside it: an unreadable table is an error, distinct
  // from the plain false of the cases above.
  EXPECT_FALSE(sys_->IsServer(base::Background()));  // no /proc/net/tcp in the empty root
}

// Feeds both functions from files written for each case, then checks the error for each kind of
// malformed input.
TEST(HostFiles, DistroIDAndKernelVersion) {
  struct Case {
    std::string os_release, version, signature;
    std::string want_id, want_kernel;
  };
  const std::string debian_version =
      "Linux version 5.10.0-8-amd64 (debian-kernel@lists.debian.org) (gcc-10 (Debian 10.2.1-6) 10.2.1 20210110) #1 "
      "SMP Debian 5.10.46-4 (2021-08-03)";
  // The first case takes 5.10.46 from the text after "Debian", not the 5.10.0 of the release name.
  // The second keeps the quotes in the ID and, with no such text, yields the release up to its
  // first dash. Ubuntu's answer is the last field of the signature file, 5.4.44 rather than 5.4.0.
  // A release that starts with a dash would be cut to nothing, so it is returned whole.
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
    // Cases without a signature run with the file absent, not empty.
    if (!c.signature.empty()) root.Write("proc/version_signature", c.signature);
    auto fsys = fs::DirFS(root.path());
    auto id = DistroID(*fsys);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, c.want_id);
    EXPECT_EQ(KernelVersion(*fsys, *id).value(), c.want_kernel) << c.version;
  }
  ::testing::tempdir::TempDir root;
  // The blank line makes the whole file fail, even though a valid ID stands before it.
  root.Write("etc/os-release", "ID=debian\n\nVERSION=12\n");
  EXPECT_EQ(DistroID(*fs::DirFS(root.path())).error().Text(), "error parsing");
  root.Write("etc/os-release", "NAME=x\n");
  EXPECT_EQ(DistroID(*fs::DirFS(root.path())).error().Text(), "id not found");
  // The text ends where the release should follow, so there is no third word to take a version
  // from.
  root.Write("proc/version", "Linux version");
  EXPECT_TRUE(base::Is(KernelVersion(*fs::DirFS(root.path()), "arch").error(), ErrUnexpectedVersion));
}

}  // namespace
}  // namespace sys
