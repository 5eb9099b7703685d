// Runs host inspection against this machine's real files.
#include <gtest/gtest.h>

#include "system/system.h"

namespace sys {
namespace {

TEST(RealHost, ReadsThisMachine) {
  auto root = fs::DirFS("/");
  auto id = DistroID(*root);
  ASSERT_TRUE(id) << id.error().Text();
  auto kernel = KernelVersion(*root, *id);
  ASSERT_TRUE(kernel) << kernel.error().Text();
  EXPECT_FALSE(kernel->empty());
  auto host = RealHost();
  auto uptime = host->Uptime();
  ASSERT_TRUE(uptime) << uptime.error().Text();
  EXPECT_GT(uptime->count(), 0);
  auto users = host->Users();
  // A failed read of the login records skips the test instead of failing it, since a machine can
  // lack them; the kernel and uptime checks above have already run and still count.
  if (!users) GTEST_SKIP() << "no login records here: " << users.error().Text();
}

}  // namespace
}  // namespace sys
