#include "cmd/daemon/daemon.h"

#include <stdlib.h>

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

}  // namespace
}  // namespace daemonmain
