#include <curl/curl.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "httputil/transport.h"

namespace httputil {
namespace {

// libcurl keeps the allocator of its first initialisation: only a program that initialises through
// GlobalInit before anything else touches libcurl has its freed memory wiped. Each order runs in
// a process of its own, since the first initialisation is once per process.
TEST(GlobalInitDeathTest, WipingAllocatorOnlyWhenFirst) {
  EXPECT_EXIT(std::exit(GlobalInit() && GlobalInit() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        curl_easy_cleanup(curl_easy_init());  // e.g. a crash report sent before the HTTP client exists
        std::exit(GlobalInit() ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace httputil
