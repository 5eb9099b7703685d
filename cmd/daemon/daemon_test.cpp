#include "cmd/daemon/daemon.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/stdlog/stdlog.h"

namespace daemonmain {
namespace {

using namespace std::chrono_literals;

TEST(BuildValues, BackendRefillComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    std::optional<base::Duration> refill;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt}, {"", true, std::nullopt},     {"200ms", true, 200ms},        {"6s", true, 6s},
      {"0s", false, std::nullopt},   {"-1s", false, std::nullopt}, {"fast", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.value) ::setenv("SKYFARROW_BACKEND_REFILL", c.value, 1);
    else ::unsetenv("SKYFARROW_BACKEND_REFILL");
    auto got = LoadBuildValues();
    ASSERT_EQ(got.has_value(), c.ok) << shown;
    if (got) EXPECT_EQ(got->backend_refill, c.refill) << shown;
    else EXPECT_NE(got.error().Text().find("SKYFARROW_BACKEND_REFILL"), std::string::npos) << got.error().Text();
  }
  ::unsetenv("SKYFARROW_BACKEND_REFILL");
}

// In a child of its own, so the test program stays as it was: afterwards the process is not
// dumpable and its core size limit, which the programs it starts inherit, is 0 for good.
TEST(LibraryLines, TakeTheDaemonsOwnLineForm) {
  std::vector<std::string> lines;
  auto sink = logging::stdlog::Settings::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  WriteLibraryLinesAsOurs(false);
  logging::stdlog::WithField("component", "tarnwisp").WithField("error", "errno -5").Error("route refused");
  logging::stdlog::WithField("component", "dns").Trace("below the threshold, as before");
  logging::stdlog::Settings::SetFormat(nullptr);
  logging::stdlog::Settings::SetOutput(sink);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_TRUE(l.starts_with("ERRO[")) << l;
  EXPECT_NE(l.find("] route refused "), std::string::npos) << l;
  EXPECT_TRUE(l.ends_with(" component=tarnwisp error=errno -5\n")) << l;
  EXPECT_EQ(l.find("level="), std::string::npos) << l;
  EXPECT_EQ(l.find("time="), std::string::npos) << l;
}

TEST(KeepOutOfCoreDumps, NoCoreOfTheProcessNorOfItsChildren) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls and _exit: the code says what went wrong.
    const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
    const rlimit some{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_CORE, &any) != 0 && ::setrlimit(RLIMIT_CORE, &some) != 0) ::_exit(10);
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(11);
    if (!KeepOutOfCoreDumps()) ::_exit(12);
    if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(13);
    rlimit now{};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(14);
    // The hard limit went too: nothing in the process can raise it again.
    if (::setrlimit(RLIMIT_CORE, &some) == 0 && ::geteuid() != 0) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As a service manager starts it: a soft limit under a higher hard one. Only the soft limit moves,
// so the test's own limits are put back afterwards.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, 2u);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  const rlim_t hard = saved.rlim_max;
  const rlimit start{hard / 2, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(raised->was, hard / 2);
  EXPECT_EQ(raised->now, hard);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
  // Already at the hard limit: nothing changes.
  raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(raised->was, hard);
  EXPECT_EQ(raised->now, hard);
}

}  // namespace
}  // namespace daemonmain
