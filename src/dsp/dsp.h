// The device's standing with the organisation's device security posture rules. When the
// organisation enables the feature, the service downloads the rules for the Linux platform,
// fills in this device's values, posts them to the backend and keeps the verdict: allowed,
// blocked, or none known. It compares nothing itself: the backend judges the values.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "api/client/dsp/dsp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "core/data/state.h"
#include "core/dsp.h"
#include "core/services.h"
#include "core/store.h"
#include "core/version.h"
#include "dsp/interface.h"
#include "fs/fs.h"
#include "log/logger.h"

namespace dsp {

// The organisation setting that switches the feature on with the value "true".
inline constexpr std::string_view kSwitch = "device_security_posture";

// Rules are downloaded again, and an unchanged posture posted again, after this long.
inline constexpr base::Duration kUpdateInterval = std::chrono::hours(3);
// Manual evaluations post at most once in this long.
inline constexpr base::Duration kManualInterval = std::chrono::seconds(60);
// A failed rules download is repeated after 4 s, 8 s, ... doubling up to this.
inline constexpr base::Duration kFirstRetryWait = std::chrono::seconds(2);
inline constexpr base::Duration kMaxRetryWait = std::chrono::seconds(300);
// How long a manual evaluation waits for the rules: the IPC call that asks has no deadline.
inline constexpr base::Duration kManualRulesWait = std::chrono::seconds(60);

struct Dependencies {
  core::Version os_version;   // the running kernel's
  core::Version app_version;  // this build's
  fs::FS& fs;                 // rooted at "/"; only Stat is used
  core::data::State& data_state;
  core::AppSessions& session_service;
  core::RenewService& renew_service;
  core::DSP& dsp_store;
  api::client::dsp::ClientPtr dsp_client;
  logging::LoggerPtr logger;  // component "dsp"
  base::Clock& clock;
};

// True when the first setting named kSwitch has exactly the value "true".
bool SwitchOn(const core::OrgSettings& settings);

class Service final : public Interface {
 public:
  explicit Service(Dependencies deps);

  void AfterDeviceIsConfirmed(const base::Context& ctx) override;
  void AfterLogin(const base::Context& ctx) override;
  void AfterRulesChange(const base::Context& ctx) override;
  void AfterSettingChange(const base::Context& ctx, const core::OrgSettings& settings) override;
  std::optional<bool> Compliant() const override;
  bool Enabled() const override;
  base::Duration Evaluate(const base::Context& ctx, bool manual) override;
  void OnDataUpdate(const base::Context& ctx) override;

 private:
  // Downloads and stores the rules, trying again with a growing wait until it succeeds or ctx
  // ends.
  void UpdateProfile(const base::Context& ctx);
  // The stored rules with this device's values, or none (and no verdict) without rules.
  std::optional<core::DSPProfile> CurrentPosture(const base::Context& ctx);
  // Posts the posture and keeps the verdict.
  void EvaluatePosture(const base::Context& ctx, bool manual, const core::DSPProfile& posture);
  void SetVerdict(std::optional<bool> verdict);

  Dependencies d_;
  api::client::dsp::Retry rules_;

  mutable std::mutex update_mu_;
  base::Time last_scheduled_update_;

  mutable std::mutex evaluate_mu_;
  base::Time last_scheduled_evaluate_;
  base::Time last_forced_evaluate_;
  core::DSPProfile last_posture_;

  mutable std::mutex dsp_status_mu_;
  bool dsp_is_enabled_ = false;
  std::optional<bool> dev_is_compliant_;
};

}  // namespace dsp
