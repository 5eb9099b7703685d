// core::TBStore (the threat-blocking DNS servers) in memory.
#pragma once

#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

// Hands out the servers a test put in tb, under the shared lock and after the check for a scripted
// failure. Storing reports success and leaves tb unchanged.
class TBStore : public core::TBStore, public virtual Failures {
 public:
  core::TBServers tb;

  base::Result<core::TBServers> GetTBServers(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetTBServers")) return base::Fail(*e);
    return tb;
  }
  base::Result<void> StoreTBServers(const base::Context&, const core::TBServers&) override { return {}; }
};

}  // namespace testing::fakestore
