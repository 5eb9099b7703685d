/*
 * Fetches the backend's verdict on this version, keeps it in the store and forces a logout when it
 * is critical and this version is too old. AfterLaunch and OnDataUpdate both stamp a fresh verdict
 * with the own version, store it and then call AssertNotCritical, which reads the stored copy back
 * instead of using the fetched one. Status only reads the store and weighs the verdict for
 * display. The mutex guards nothing but the time of the last hourly check.
 */
#include "appversioning/appversioning.h"

#include <fmt/format.h>

namespace appversioning {
namespace {

const base::Error ErrNilVersion = base::NewError("nil version");
const base::Error ErrUnknownStatus = base::NewError("unknown status");

// Doubled braces are fmt's way to print a literal brace.
std::string Describe(const std::optional<core::AppVersionSummary>& s) {
  if (!s) return "none";
  return fmt::format("{{UserAgent:{} Status:{} CheckedVersion:{} SupportedVersion:{}}}", s->UserAgent, s->Status,
                     s->CheckedVersion, s->SupportedVersion);
}

}  // namespace

// Parses the version text anew at each call. Callers treat an empty result differently:
// AfterLaunch stops, OnDataUpdate goes on, NeedsLogout takes it as too old.
std::optional<core::Version> AppVersioning::OwnVersion() const {
  auto v = core::ParseVersion(d_.version);
  if (!v) d_.logger->Error(ErrNilVersion);
  return v;
}

base::Result<void> AppVersioning::AfterLaunch(const base::Context& ctx) {
  auto stored = d_.store.GetAppVersionSummary(ctx);
  if (!stored) return base::Fail(stored.error());
  auto own = OwnVersion();
  if (!own) return {};
  // The order matters: the summary is dereferenced only once it is known to exist. Expiry has an
  // hour's grace, so a verdict that expired 30 minutes ago is kept and one that expired 61 minutes
  // ago is replaced. A verdict for 2.9.0 is replaced by 3.0.0 even before it expires.
  const bool needed = !stored->has_value() || (*stored)->ExpiresAt.Before(d_.clock.Now().Add(-kCheckInterval)) ||
                      !(*stored)->CheckedVersion.Equal(*own);
  if (needed) {
    auto fresh = d_.client.GetStatus(ctx);
    if (!fresh) return base::Fail(fresh.error());
    // Without this stamp the next start would find a different checked version and fetch again.
    fresh->CheckedVersion = *own;
    if (auto r = d_.store.StoreAppVersionSummary(ctx, *fresh); !r) return r;
  }
  // Runs even when nothing was fetched, so a stored critical verdict still takes effect at start.
  if (auto r = AssertNotCritical(ctx); !r) d_.logger->Error(r.error());
  return {};
}

void AppVersioning::OnDataUpdate(const base::Context& ctx, const core::Session&) {
  {
    // The lock covers just the check and the new time, not the fetch: a second caller meanwhile
    // sees the new time and returns. At exactly one hour the check runs again.
    std::lock_guard lk(mu_);
    // Taken before the fetch: a failed fetch is tried again only an hour later.
    if (!last_update_.IsZero() && d_.clock.Since(last_update_) < kCheckInterval) return;
    last_update_ = d_.clock.Now();
  }
  auto own = OwnVersion();
  d_.logger->Info(logging::kDebug, "scheduled update");
  auto fresh = d_.client.GetStatus(ctx);
  if (!fresh) {
    d_.logger->Error(fresh.error());
    return;
  }
  // Unlike at start, an unreadable own version does not prevent storing, so a critical verdict can
  // still log the user out.
  if (own) fresh->CheckedVersion = *own;
  if (auto r = d_.store.StoreAppVersionSummary(ctx, *fresh); !r) d_.logger->Error(r.error());
  if (auto r = AssertNotCritical(ctx); !r) d_.logger->Error(r.error());
}

bool AppVersioning::NeedsLogout(const std::optional<core::AppVersionSummary>& summary,
                                const std::optional<core::Version>& own) const {
  if (!summary || summary->Status != core::AppVersionStatus::kCritical) return false;
  // Without a version of its own the client cannot show that it is new enough.
  if (!own) return true;
  if (summary->SupportedVersion.IsZero()) {
    d_.logger->Info(logging::kWarn, "critical version but no supported version");
    return true;
  }
  // For 3.0.0, a supported version of 3.0.1 means logout and 3.0.0 does not. When the two cannot
  // be compared, the user stays logged in.
  auto less = own->Less(summary->SupportedVersion);
  if (!less) {
    d_.logger->Error(less.error());
    return false;
  }
  return *less;
}

// Success means the check was made, not that the version is fine; only a failed read of the store
// is an error. No logout is remembered, so each critical check forces one again.
base::Result<void> AppVersioning::AssertNotCritical(const base::Context& ctx) {
  auto stored = d_.store.GetAppVersionSummary(ctx);
  if (!stored) return base::Fail(stored.error());
  auto own = OwnVersion();
  d_.logger->WithField("app_version_summary", Describe(*stored))
      ->Info(logging::kTrace, "retrieved app version summary");
  if (NeedsLogout(*stored, own)) {
    d_.logger->Info(logging::kWarn, "critical app version: force logout");
    d_.sessions.ForceLogout(ctx);
  }
  return {};
}

base::Result<core::AppVersionStatus> AppVersioning::Status(const base::Context& ctx) {
  auto stored = d_.store.GetAppVersionSummary(ctx);
  if (!stored) return base::Fail(stored.error());
  if (!stored->has_value()) {
    d_.logger->Error(ErrUnknownStatus);
    return core::AppVersionStatus::kSupported;
  }
  const auto& summary = **stored;
  if (summary.SupportedVersion.IsZero()) return summary.Status;
  auto own = core::ParseVersion(d_.version);
  if (!own) {
    d_.logger->Error(ErrNilVersion);
    return summary.Status;
  }
  auto less = own->Less(summary.SupportedVersion);
  if (!less) {
    d_.logger->Error(less.error());
    return summary.Status;
  }
  // A critical verdict with supported version 2.5.0 shows 3.0.0 as supported. Where no comparison
  // is possible, the returns above pass the stored status on unchanged.
  return *less ? summary.Status : core::AppVersionStatus::kSupported;
}

}  // namespace appversioning
