// core::GatewayStore in memory.
#pragma once

#include <string>
#include <vector>

#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

// Only GetGateways has content: the lookup by user answers an empty list, and storing reports
// success but keeps nothing.
class GatewayStore : public core::GatewayStore, public virtual Failures {
 public:
  // Open to the test without a lock, while GetGateways reads it under mu_; fill it before other
  // threads call in.
  core::Gateways gateways;

  base::Result<std::vector<core::Gateway>> GetGateways(const base::Context&) override {
    std::lock_guard g(mu_);
    // Failure needs mu_, taken above.
    if (auto e = Failure("GetGateways")) return base::Fail(*e);
    return gateways;
  }
  base::Result<std::vector<core::Gateway>> GetGatewaysByUser(const base::Context&, const std::string&,
                                                             const std::string&, const std::string&) override {
    return {};
  }
  base::Result<void> StoreUserGateways(const base::Context&, const std::string&,
                                       const std::vector<core::Gateway>&) override {
    return {};
  }
};

}  // namespace testing::fakestore
