// core::OrgSettingStore in memory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

// GetOrgSettingsByUser is the one call served from org; the list of all settings comes back empty
// and storing reports success without keeping anything.
class OrgSettingStore : public core::OrgSettingStore, public virtual Failures {
 public:
  // Keyed by user ID.
  std::map<std::string, core::OrgSettings> org;

  // The organisation forces Always-On for the user ("true"/"false", or any other text).
  void ForceAlwaysOn(const std::string& user, const std::string& value) {
    std::lock_guard g(mu_);
    org[user].UserID = user;
    // Replaces the user's whole list, so settings placed there before are gone.
    org[user].Settings = {core::OrgSetting{.Identifier = "force_always_on_vpn", .Value = value}};
  }

  base::Result<std::vector<core::OrgSettings>> GetOrgSettings(const base::Context&) override { return {}; }
  base::Result<core::OrgSettings> GetOrgSettingsByUser(const base::Context&, const std::string& user) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetOrgSettingsByUser")) return base::Fail(*e);
    auto it = org.find(user);
    // A user without an entry is no error: the answer is default settings carrying just the user's
    // ID.
    if (it == org.end()) return core::OrgSettings{.UserID = user};
    return it->second;
  }
  base::Result<void> StoreUserOrgSettings(const base::Context&, const core::OrgSettings&) override { return {}; }
};

}  // namespace testing::fakestore
