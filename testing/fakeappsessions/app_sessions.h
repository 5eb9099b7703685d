// core::AppSessions answering from plain fields: PopulateContext adds the access token and user
// the test set (or fails with core::ErrNoAuthToken while populate_fails is set). It counts forced
// logouts and hands every call to an optional hook, so a test can note the calls in its own record.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "api/auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "core/errors.h"
#include "core/services.h"

namespace testing::fakeappsessions {

class AppSessions final : public core::AppSessions {
 public:
  base::Result<void> AfterLaunch(const base::Context&) override {
    Note("AfterLaunch");
    if (after_launch_error) return base::Fail(after_launch_error);
    return {};
  }
  base::Result<void> AfterLogin(const base::Context&) override {
    Note("AfterLogin");
    return {};
  }
  void ForceLogout(const base::Context&) override {
    Note("ForceLogout");
    ++logouts;
  }
  void Forced2FALastMethodDisabled(const base::Context&) override { Note("Forced2FALastMethodDisabled"); }
  void OnDataUpdate(const base::Context&) override { Note("OnDataUpdate"); }
  base::Result<base::Context> PopulateContext(const base::Context& ctx) override {
    Note("PopulateContext");
    if (populate_fails) return base::Fail(core::ErrNoAuthToken);
    base::Context out = ctx;
    if (!access_token.empty()) out = base::WithValue(out, api::auth::KeyAccessToken, access_token);
    if (!user_id.empty()) out = base::WithValue(out, core::KeyUserID, user_id);
    return out;
  }

  // What PopulateContext adds; an empty one is left out. Set them before the code under test runs.
  std::string access_token;
  std::string user_id;
  std::atomic<bool> populate_fails{false};
  // What AfterLaunch fails with; nothing while unset.
  base::Error after_launch_error;
  std::atomic<int> logouts{0};
  // Runs on the caller's thread with the method's name at every call, before the answer.
  // Set it before the code under test runs.
  std::function<void(std::string_view method)> on_call;

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::fakeappsessions
