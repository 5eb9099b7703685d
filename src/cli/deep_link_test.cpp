/*
 * Runs ParseDeepLink over one table of links and checks either the token it returns or the exact
 * error text. An empty token in a row selects the error check, so a row fills in one of the two
 * and leaves the other empty. The link is added to the message of each check.
 */
#include "cli/deep_link.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(DeepLink, TakesTheExchangeToken) {
  struct Case {
    std::string link;
    std::string token;  // empty: the error below
    std::string err;
  };
  // When the key repeats, the first value counts. %20 and + both decode to a space, so a%20b+c
  // reads "a b c"; the rows with ; and %G1 end as an empty token.
  const Case cases[] = {
      {"skyfarrow://auth?exchange_token=abc", "abc", ""},
      {"SkyFarrow://auth?exchange_token=abc&exchange_token=def", "abc", ""},
      {"skyfarrow://auth/path?x=1&exchange_token=a%20b+c#frag", "a b c", ""},
      {"skyfarrow://user@auth?exchange_token=t", "t", ""},
      {"skyfarrow://AUTH?exchange_token=t", "", "unexpected link"},
      {"skyfarrow://auth:80?exchange_token=t", "", "unexpected link"},
      {"skyfarrow:auth?exchange_token=t", "", "unexpected link"},
      {"http://auth?exchange_token=t", "", "unexpected scheme"},
      {"auth?exchange_token=t", "", "unexpected scheme"},
      {"skyfarrow://auth", "", "empty exchange token"},
      {"skyfarrow://auth?exchange_token=", "", "empty exchange token"},
      {"skyfarrow://auth?exchange_token=t;x=1", "", "empty exchange token"},
      {"skyfarrow://auth?exchange_token=%G1", "", "empty exchange token"},
      {"://auth", "", "parse link: missing protocol scheme"},
      {"skyfarrow://auth?exchange_token=t\n", "", "parse link: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto got = ParseDeepLink(c.link);
    if (c.token.empty()) {
      ASSERT_FALSE(got) << c.link;
      EXPECT_EQ(got.error().Text(), c.err) << c.link;
    } else {
      ASSERT_TRUE(got) << c.link << ": " << got.error().Text();
      EXPECT_EQ(*got, c.token) << c.link;
    }
  }
}

}  // namespace
}  // namespace cli
