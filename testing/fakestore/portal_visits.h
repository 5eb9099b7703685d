// core::PortalVisits in memory; a new visit starts at the clock's now.
#pragma once

#include <vector>

#include "base/clock.h"
#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

class PortalVisits : public core::PortalVisits, public virtual Failures {
 public:
  // Keeps a reference, so the clock must outlive this object.
  explicit PortalVisits(base::Clock& clock) : clock_(clock) {}

  std::vector<core::PortalVisit> visits;

  // A copy taken under the lock, for tests that look while other threads call in.
  std::vector<core::PortalVisit> Visits() {
    std::lock_guard g(mu_);
    return visits;
  }

  base::Result<core::PortalVisit> CreatePortalVisit(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("CreatePortalVisit")) return base::Fail(*e);
    // IDs count up from 1: with two visits held the next gets 3. After DeletePortalVisits the list
    // is empty and numbering starts at 1 again.
    core::PortalVisit v{.ID = visits.size() + 1, .Start = clock_.Now()};
    visits.push_back(v);
    return v;
  }
  base::Result<void> DeletePortalVisits(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("DeletePortalVisits")) return base::Fail(*e);
    visits.clear();
    return {};
  }
  base::Result<std::vector<core::PortalVisit>> GetPortalVisits(const base::Context&) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetPortalVisits")) return base::Fail(*e);
    return visits;
  }
  base::Result<void> UpdatePortalVisit(const base::Context&, core::PortalVisit& visit) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("UpdatePortalVisit")) return base::Fail(*e);
    for (auto& v : visits) {
      // Matches by ID and overwrites the entire visit. An ID that isn't held changes nothing and
      // still reports success.
      if (v.ID == visit.ID) v = visit;
    }
    return {};
  }

 private:
  base::Clock& clock_;
};

}  // namespace testing::fakestore
