// dsp::Interface answering from plain fields: whether posture checks are enabled, the verdict,
// and what Evaluate answers. It records the manual flag of each evaluation, hands each rules,
// settings and confirmation notice to a channel the test can wait on, and every call to an
// optional hook.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/time.h"
#include "core/types.h"
#include "dsp/interface.h"

namespace testing::fakedsp {

class Dsp final : public dsp::Interface {
 public:
  void AfterDeviceIsConfirmed(const base::Context&) override {
    Note("AfterDeviceIsConfirmed");
    confirmed.TrySend(true);
  }
  void AfterLogin(const base::Context&) override { Note("AfterLogin"); }
  void AfterRulesChange(const base::Context&) override {
    Note("AfterRulesChange");
    rules.TrySend(true);
  }
  void AfterSettingChange(const base::Context&, const core::OrgSettings& s) override {
    Note("AfterSettingChange");
    settings.TrySend(s);
  }
  std::optional<bool> Compliant() const override { return compliant; }
  bool Enabled() const override { return enabled; }
  base::Duration Evaluate(const base::Context&, bool manual) override {
    Note(manual ? "Evaluate(manual)" : "Evaluate");
    evaluations.push_back(manual);
    return cooldown_left;
  }
  void OnDataUpdate(const base::Context&) override { Note("OnDataUpdate"); }

  // What Enabled, Compliant and Evaluate answer. Set them between calls.
  bool enabled = false;
  std::optional<bool> compliant;
  base::Duration cooldown_left{};
  // The manual flag of each Evaluate call; read it once the calls are done.
  std::vector<bool> evaluations;
  // A value for each notice; a full channel drops it.
  base::Channel<bool> confirmed{10}, rules{10};
  base::Channel<core::OrgSettings> settings{10};
  // Runs on the caller's thread with the method's name ("Evaluate(manual)" for a manual
  // evaluation) at every call but Enabled and Compliant. Set it before the code under test runs.
  std::function<void(std::string_view method)> on_call;

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::fakedsp
