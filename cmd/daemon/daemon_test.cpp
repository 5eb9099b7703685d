#include "cmd/daemon/daemon.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// As a service manager starts it: soft limit 1024 under a higher hard one. In a child, so the
// test's own limit stays.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit start{1024, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &start) != 0) ::_exit(11);
    auto raised = RaiseDescriptorLimit();
    if (!raised || raised->was != 1024 || raised->now != 4096) ::_exit(12);
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 4096 || now.rlim_max != 4096) ::_exit(13);
    // Already at the hard limit: nothing changes.
    raised = RaiseDescriptorLimit();
    if (!raised || raised->was != 4096 || raised->now != 4096) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace daemonmain
