// appsettings::Interface that hands every reported setting to a channel the test reads (a full
// channel drops it) and every call to an optional hook.
#pragma once

#include <functional>
#include <string_view>

#include "appsettings/appsettings.h"
#include "base/channel.h"
#include "base/context.h"
#include "core/settings.h"

namespace testing::fakeappsettings {

class AppSettings final : public appsettings::Interface {
 public:
  void OnDataUpdate(const base::Context&) override { Note("OnDataUpdate"); }
  void OnSettingUpdate(const base::Context&, const core::UserSetting& setting) override {
    Note("OnSettingUpdate");
    reported.TrySend(setting);
  }

  base::Channel<core::UserSetting> reported{16};
  std::function<void(std::string_view method)> on_call;  // on the caller's thread; set it first

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::fakeappsettings
