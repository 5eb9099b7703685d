/*
 * Checks the admission rule alone, as a table of made-up callers, so neither the running user nor
 * the host's group database has a say in the result.
 */
#include "cmd/resolvconf/privileges.h"

#include <gtest/gtest.h>

#include <vector>

namespace cmd::resolvconf {
namespace {

TEST(Admitted, RootAndTheGroupOnly) {
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    // Unset means that the lookup found no such group; then uid 0 alone gets in.
    std::optional<gid_t> group;
    bool admitted;
  };
  const Case cases[] = {
      {"root", 0, 0, {}, std::nullopt, true},
      {"root in another group", 0, 100, {100}, 4242, true},
      {"group as the primary group", 1000, 4242, {}, 4242, true},
      {"group among the supplementary ones", 1000, 1000, {27, 4242}, 4242, true},
      {"another user", 1000, 1000, {27, 100}, 4242, false},
      {"nobody", 65534, 65534, {}, 4242, false},
      {"no such group on the host", 1000, 1000, {1000}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Admitted(c.uid, c.gid, c.groups, c.group), c.admitted) << c.name;
}

}  // namespace
}  // namespace cmd::resolvconf
