// core::Settings in memory.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/store.h"
#include "testing/fakestore/failures.h"

namespace testing::fakestore {

// Keeps per-user settings in a public map that a test fills and inspects directly. The lock and
// the failure table come from the virtual base Failures, so fakes combined in one object share a
// single copy. GetSettingsByUser and StoreUserSetting take the lock, ask for a scripted failure
// and then touch the data.
class Settings : public core::Settings, public virtual Failures {
 public:
  std::map<std::string, core::UserSettings> settings;
  // Every StoreUserSetting call, in order.
  std::vector<std::pair<std::string, core::UserSetting>> stored_settings;

  void AlwaysOn(const std::string& user, bool on) {
    std::lock_guard g(mu_);
    settings[user].UserID = user;
    settings[user].AlwaysOnSetting.Value = on;
  }

  base::Result<std::vector<core::UserSettings>> GetSettings(const base::Context&) override { return {}; }
  base::Result<core::UserSettings> GetSettingsByUser(const base::Context&, const std::string& user) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("GetSettingsByUser")) return base::Fail(*e);
    auto it = settings.find(user);
    // An unknown user is no error: the caller gets settings carrying just the UserID, and the map
    // gains no entry.
    if (it == settings.end()) return core::UserSettings{.UserID = user};
    return it->second;
  }
  base::Result<void> StoreUserSetting(const base::Context&, const std::string& user,
                                      const core::UserSetting& s) override {
    std::lock_guard g(mu_);
    if (auto e = Failure("StoreUserSetting")) return base::Fail(*e);
    stored_settings.emplace_back(user, s);
    // Of the setting kinds, auto-connect alone reaches the map, so a later GetSettingsByUser shows
    // it.
    if (auto* ac = std::get_if<core::AutoConnectSetting>(&s)) settings[user].AutoConnectSetting = *ac;
    return {};
  }
};

}  // namespace testing::fakestore
