// core::Users in memory.
#pragma once

#include <string>
#include <vector>

#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

// Lists the users a test put in the public vector, under the shared lock and unless a failure is
// scripted. Lookup by ID succeeds with a default user, and storing leaves the list alone.
class Users : public core::Users, public virtual Failures {
 public:
  std::vector<core::User> users;

  base::Result<core::User> GetUserByID(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<core::User>> GetUsers(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetUsers")) return base::Fail(*e);
    return users;
  }
  base::Result<void> StoreUser(const base::Context&, const core::User&) override { return {}; }
};

}  // namespace testing::fakestore
