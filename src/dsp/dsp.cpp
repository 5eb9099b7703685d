/*
 * Follows the organisation's switch, keeps the rules fresh and turns them into a verdict on the
 * device. UpdateProfile downloads rules into the store, CurrentPosture reads them back with this
 * device's values, and EvaluatePosture posts the result and records the answer; the event methods
 * and Evaluate combine these three. dsp_status_mu_ guards switch and verdict, update_mu_ the
 * download time, evaluate_mu_ the last posture and the post times. Each lock is held only briefly,
 * not across a fetch, a download or a post, so readers of the status do not wait for the network.
 */
#include "dsp/dsp.h"

#include <algorithm>

#include "core/errors.h"

namespace dsp {
namespace {

constexpr std::string_view kOSVersion = "os_version";
constexpr std::string_view kAppVersion = "skyfarrow_version";
constexpr std::string_view kFileExists = "file_exists";

}  // namespace

bool SwitchOn(const core::OrgSettings& settings) { return settings.Get(kSwitch).Value == "true"; }

// rules_ is built from d_, not from deps, which has been moved from by then; d_ must therefore
// stay declared before rules_.
Service::Service(Dependencies deps)
    : d_(std::move(deps)), rules_(d_.dsp_client, api::httpext::DefaultRetry, d_.clock) {}

std::optional<bool> Service::Compliant() const {
  std::lock_guard lk(dsp_status_mu_);
  return dev_is_compliant_;
}

bool Service::Enabled() const {
  std::lock_guard lk(dsp_status_mu_);
  return dsp_is_enabled_;
}

void Service::SetVerdict(std::optional<bool> verdict) {
  std::lock_guard lk(dsp_status_mu_);
  dev_is_compliant_ = verdict;
}

void Service::AfterLogin(const base::Context& ctx) {
  {
    // Cleared before the fetch, so that nothing from an earlier login shows meanwhile, and a
    // failed fetch leaves the feature off.
    std::lock_guard lk(dsp_status_mu_);
    dsp_is_enabled_ = false;
    dev_is_compliant_.reset();
  }
  auto settings = d_.renew_service.FetchOrgSettings(ctx, {});
  if (!settings) {
    d_.logger->Error(settings.error());
    return;
  }
  const bool enabled = SwitchOn(*settings);
  {
    std::lock_guard lk(dsp_status_mu_);
    dsp_is_enabled_ = enabled;
  }
  if (!enabled) return;
  auto r = d_.dsp_client->CheckCompliance(ctx);
  if (r) {
    SetVerdict(true);
  } else if (base::Is(r.error(), api::client::dsp::ErrDeviceBlocked)) {
    SetVerdict(false);
    d_.logger->Error(r.error());
  } else {
    // The verdict stays unknown, as reset above.
    d_.logger->Error(r.error());
  }
}

void Service::OnDataUpdate(const base::Context& ctx) {
  core::OrgSettings settings;
  if (auto s = d_.renew_service.FetchOrgSettings(ctx, {}); s) {
    settings = std::move(*s);
  } else {
    // The settings stay empty, which SwitchOn reads as off: a failed fetch disables the feature
    // and drops the verdict.
    d_.logger->Error(s.error());
  }
  const bool enabled = SwitchOn(settings);
  {
    std::lock_guard lk(dsp_status_mu_);
    dsp_is_enabled_ = enabled;
    if (!enabled) {
      dev_is_compliant_.reset();
      return;
    }
  }
  bool due;
  {
    std::lock_guard lk(update_mu_);
    // Any stored download moves this time, a manual one too, so the three hours count from the
    // latest. Before the first one the initial value makes the update due.
    due = d_.clock.Since(last_scheduled_update_) >= kUpdateInterval;
  }
  if (due) {
    d_.logger->Info(logging::kDebug, "scheduled update");
    UpdateProfile(ctx);
  }
}

void Service::AfterSettingChange(const base::Context& ctx, const core::OrgSettings& settings) {
  const bool enabled = SwitchOn(settings);
  {
    std::lock_guard lk(dsp_status_mu_);
    dsp_is_enabled_ = enabled;
  }
  if (!enabled) return;
  d_.logger->Info(logging::kDebug, "update DSP rules");
  UpdateProfile(ctx);
  // Posts at once, without the check for an unchanged posture that an automatic Evaluate makes.
  if (auto posture = CurrentPosture(ctx)) EvaluatePosture(ctx, false, *posture);
}

void Service::AfterRulesChange(const base::Context& ctx) {
  d_.logger->Info(logging::kDebug, "update DSP rules");
  UpdateProfile(ctx);
}

void Service::AfterDeviceIsConfirmed(const base::Context& ctx) {
  d_.logger->Info(logging::kDebug, "device has been confirmed by the administrator");
  if (auto posture = CurrentPosture(ctx)) EvaluatePosture(ctx, false, *posture);
}

void Service::UpdateProfile(const base::Context& ctx) {
  base::Duration wait = kFirstRetryWait;
  // Only a failed download is tried again; a session or store error ends the call. The waits are
  // 4, 8, 16 and so on to 256 s, then 300 s, as 512 is over the cap.
  for (int attempt = 0; !ctx.Done(); ++attempt) {
    if (attempt > 0) {
      wait = std::min<base::Duration>(2 * wait, kMaxRetryWait);
      // Cut short when ctx ends: a shut-down must not wait out a five-minute pause.
      if (!d_.clock.Sleep(ctx, wait)) return;
    }
    auto c = d_.session_service.PopulateContext(ctx);
    if (!c) {
      d_.logger->Error(c.error());
      return;
    }
    auto profile = rules_.DSPProfile(*c, d_.data_state.User().Identifier);
    if (!profile) {
      d_.logger->Error(profile.error());
      continue;
    }
    if (auto r = d_.dsp_store.StoreUserDSPProfile(ctx, *profile); !r) {
      d_.logger->Error(r.error());
      return;
    }
    {
      // Moved only after the rules are stored, so a failure leaves the scheduled update due.
      std::lock_guard lk(update_mu_);
      last_scheduled_update_ = d_.clock.Now();
    }
    d_.logger->Info(logging::kDebug, "profile updated");
    return;
  }
}

std::optional<core::DSPProfile> Service::CurrentPosture(const base::Context& ctx) {
  auto profile = d_.dsp_store.GetDSPProfileByUser(ctx, d_.data_state.User().Identifier);
  if (!profile) {
    // Without readable rules an earlier verdict has nothing to stand on, so it is dropped.
    SetVerdict(std::nullopt);
    if (base::Is(profile.error(), core::ErrDSPProfileNotFound)) {
      d_.logger->Info(logging::kDebug, "DSP is not configured");
    } else {
      d_.logger->Error(profile.error());
    }
    return std::nullopt;
  }
  for (auto& v : profile->VersionCriteria) {
    if (v.Identifier == kOSVersion) {
      v.Value = d_.os_version;
    } else if (v.Identifier == kAppVersion) {
      v.Value = d_.app_version;
    }
  }
  for (auto& s : profile->StringCriteria) {
    // Other kinds, and a file rule without a path, keep the value they were stored with.
    if (s.Identifier != kFileExists || !s.Criteria) continue;
    auto st = d_.fs.Stat(*s.Criteria);
    d_.logger->WithField("file", *s.Criteria)
        ->WithField("err", st ? std::string("<nil>") : st.error().Text())
        ->Info(logging::kDebug, "file check");
    // Any Stat error counts as absent, not just a missing file.
    s.Value = st.has_value();
  }
  return std::move(*profile);
}

// Returns how long the caller can wait before the next evaluation; zero means the feature is off.
base::Duration Service::Evaluate(const base::Context& ctx, bool manual) {
  if (!Enabled()) return base::Duration::zero();
  if (manual) {
    d_.logger->Info(logging::kDebug, "manual evaluation");
    {
      std::lock_guard lk(evaluate_mu_);
      base::Duration since = d_.clock.Since(last_forced_evaluate_);
      // The min matters when the clock was set back: a since of -30 s would give 90 s, and is held
      // to 60.
      if (since < kManualInterval) return std::min(kManualInterval - since, kManualInterval);
    }
    {
      // The IPC call that asked has no deadline: the download gets a bounded time of its own.
      auto [bounded, cancel] = base::WithCancel(ctx);
      auto deadline = d_.clock.AfterFunc(kManualRulesWait, cancel);
      UpdateProfile(bounded);
      if (deadline) deadline->Stop();
      cancel();
    }
    // Uses ctx, not the ended bounded context: if the download ran out of time, the rules stored
    // earlier are still evaluated.
    auto posture = CurrentPosture(ctx);
    if (!posture) return kManualInterval;
    EvaluatePosture(ctx, true, *posture);
    return kManualInterval;
  }

  d_.logger->Info(logging::kDebug, "automatic evaluation");
  auto posture = CurrentPosture(ctx);
  if (!posture) return kUpdateInterval;
  {
    std::lock_guard lk(evaluate_mu_);
    base::Duration since = d_.clock.Since(last_scheduled_evaluate_);
    // Both must hold to skip the post. One hour after the last automatic post an unchanged posture
    // returns 2 h; a changed one is posted at once.
    if (posture->Equal(last_posture_) && since < kUpdateInterval) {
      d_.logger->Info(logging::kDebug, "nothing to do");
      return kUpdateInterval - since;
    }
  }
  EvaluatePosture(ctx, false, *posture);
  return kUpdateInterval;
}

void Service::EvaluatePosture(const base::Context& ctx, bool manual, const core::DSPProfile& posture) {
  d_.logger->Info(logging::kDebug, "evaluating");
  auto c = d_.session_service.PopulateContext(ctx);
  if (!c) {
    d_.logger->Error(c.error());
    return;
  }
  // Read before the post, since SetVerdict overwrites it.
  const bool was_allowed = Compliant() == std::optional<bool>(true);
  auto r = d_.dsp_client->Evaluate(*c, posture);
  if (r) {
    SetVerdict(true);
    d_.logger->Info(logging::kInfo, "device is allowed");
  } else if (base::Is(r.error(), api::client::dsp::ErrDeviceBlocked)) {
    SetVerdict(false);
    d_.logger->Error(r.error());
  } else {
    d_.logger->Error(r.error());
    // Returning before the times and posture are recorded lets the next call post again. A block,
    // by contrast, is an answer and is recorded.
    SetVerdict(std::nullopt);
    return;
  }
  {
    std::lock_guard lk(evaluate_mu_);
    last_posture_ = posture;
    (manual ? last_forced_evaluate_ : last_scheduled_evaluate_) = d_.clock.Now();
  }
  if (!was_allowed && Compliant() == std::optional<bool>(true)) {
    // A device let in again needs what was withheld while it was not.
    if (auto g = d_.renew_service.FetchGateways(*c, {.force = true}); !g) d_.logger->Error(g.error());
    if (auto cr = d_.renew_service.FetchUserCredentials(*c, {.force = true}); !cr) d_.logger->Error(cr.error());
  }
}

}  // namespace dsp
