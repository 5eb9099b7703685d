// appversioning::Interface answering Status from plain fields (error when set, else status) and
// handing every other call to an optional hook, so a test can note the calls in its own record.
#pragma once

#include <functional>
#include <string_view>

#include "appversioning/appversioning.h"
#include "base/context.h"
#include "base/error.h"
#include "core/types.h"

namespace testing::fakeappversioning {

class AppVersioning final : public appversioning::Interface {
 public:
  base::Result<void> AfterLaunch(const base::Context&) override {
    Note("AfterLaunch");
    return {};
  }
  void OnDataUpdate(const base::Context&, const core::Session&) override { Note("OnDataUpdate"); }
  base::Result<core::AppVersionStatus> Status(const base::Context&) override {
    if (error) return base::Fail(error);
    return status;
  }

  // Set them before the code under test runs.
  core::AppVersionStatus status = core::AppVersionStatus::kInvalid;
  base::Error error;
  std::function<void(std::string_view method)> on_call;  // on the caller's thread

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::fakeappversioning
