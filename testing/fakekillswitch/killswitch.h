// killswitch::Interface answering from plain fields: whether it is in force, the running portal
// visit, and a failure per method. It counts every call and hands each to an optional hook, so a
// test can note the calls in its own record or look at what the caller had set up by then.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/types.h"
#include "killswitch/interface.h"

namespace testing::fakekillswitch {

class KillSwitch final : public killswitch::Interface {
 public:
  bool Activated(const base::Context&) override {
    Note("Activated");
    return activated;
  }
  bool Enforced(const base::Context&) override {
    Note("Enforced");
    return enforced;
  }
  base::Result<std::optional<core::PortalVisit>> CurrentPortalVisit(const base::Context& ctx) override {
    if (auto failed = Answer("CurrentPortalVisit", ctx); !failed) return base::Fail(failed.error());
    std::lock_guard lock(mu_);
    if (visit_error) return base::Fail(visit_error);
    return visit;
  }
  base::Result<void> AfterLaunch(const base::Context& ctx) override { return Answer("AfterLaunch", ctx); }
  base::Result<void> AfterSettingsChange(const base::Context& ctx) override {
    return Answer("AfterSettingsChange", ctx);
  }
  base::Result<void> AfterSuccessfulLogin(const base::Context& ctx) override {
    return Answer("AfterSuccessfulLogin", ctx);
  }
  base::Result<void> BeforeExit(const base::Context& ctx) override { return Answer("BeforeExit", ctx); }
  base::Result<void> OnDataUpdate(const base::Context& ctx) override { return Answer("OnDataUpdate", ctx); }
  base::Result<void> PortalVisitStart(const base::Context& ctx) override { return Answer("PortalVisitStart", ctx); }
  base::Result<void> StopTimedOutPortalVisits(const base::Context& ctx) override {
    return Answer("StopTimedOutPortalVisits", ctx);
  }

  // What the method (by its name) returns from now on.
  void Fail(const std::string& method, base::Error err) {
    std::lock_guard lock(mu_);
    fail_[method] = std::move(err);
  }
  // How many times the method (by its name) was called.
  int Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
  }
  // How many of them were made with a context that had already ended.
  int CallsOnEndedContext(const std::string& method) {
    std::lock_guard lock(mu_);
    auto it = ended_.find(method);
    return it == ended_.end() ? 0 : it->second;
  }

  std::atomic<bool> activated = false;
  std::atomic<bool> enforced = false;
  // What CurrentPortalVisit answers: visit_error when set, else visit. Set them between calls.
  std::optional<core::PortalVisit> visit;
  base::Error visit_error;
  // Runs on the caller's thread with the method's name at every call, before the answer.
  // Set it before the code under test runs.
  std::function<void(std::string_view method)> on_call;

 private:
  void Note(const std::string& method) {
    {
      std::lock_guard lock(mu_);
      ++calls_[method];
    }
    if (on_call) on_call(method);
  }
  base::Result<void> Answer(const std::string& method, const base::Context& ctx) {
    Note(method);
    std::lock_guard lock(mu_);
    if (ctx.Done()) ++ended_[method];
    if (auto it = fail_.find(method); it != fail_.end()) return base::Fail(it->second);
    return {};
  }

  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> ended_;
  std::map<std::string, base::Error> fail_;
};

}  // namespace testing::fakekillswitch
