// tarnwisp::Interface for tests of its callers: counts the key preparations, fails them while
// prepare_error is set, otherwise runs an optional step of the test's (storing a key pair, say),
// and hands every call to an optional hook so a test can note the calls in its own record.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tarnwisp/interface.h"

namespace testing::faketarnwisp {

class Keys final : public tarnwisp::Interface {
 public:
  base::Result<void> AfterUserLoggedIn(const base::Context&) override {
    Note("AfterUserLoggedIn");
    return {};
  }
  base::Result<void> OnDataUpdate(const base::Context&) override {
    Note("OnDataUpdate");
    return {};
  }
  base::Result<void> PrepareKeys(const base::Context& ctx) override {
    Note("PrepareKeys");
    ++prepared;
    if (prepare_error) return base::Fail(prepare_error);
    if (on_prepare) return on_prepare(ctx);
    return {};
  }

  // Set them before the code under test runs.
  base::Error prepare_error;
  std::function<base::Result<void>(const base::Context&)> on_prepare;
  std::function<void(std::string_view method)> on_call;  // on the caller's thread, first
  std::atomic<int> prepared{0};

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::faketarnwisp
