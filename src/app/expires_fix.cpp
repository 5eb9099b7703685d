/*
 * Goes through the stores one after another, reading the entries, pulling in expiry times that lie
 * too far ahead and writing the entries back. The first failure returns at once and leaves the
 * earlier stores already rewritten. The session comes first, so without one nothing else is
 * touched.
 */
#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "util/util.h"

namespace app {

base::Result<void> ExpiresFix::BeforeLaunch(const base::Context& ctx, const base::Clock& clock,
                                            core::Sessions& sessions, core::OrgSettingStore& org_settings,
                                            core::GatewayStore& gateways, core::TBStore& tb, core::DSP& dsp,
                                            core::AppVersionStore& app_versions) {
  const base::Time now = clock.Now();
  const base::Time limit = now.Add(std::chrono::hours(2));
  const auto seed = static_cast<uint64_t>(now.UnixNano());
  const base::Time new_expiry = util::RandExpirationDate(seed, now);
  // Reports whether it changed t. A late time becomes new_expiry, not the limit: 3 h from now is
  // replaced, while exactly 2 h or 30 min stays.
  auto clamp = [&](base::Time& t) {
    if (!t.After(limit)) return false;
    t = new_expiry;
    return true;
  };

  auto session = sessions.GetSession(ctx);
  if (!session) return base::Fail(session.error());
  clamp(session->ExpiresAt);
  if (auto r = sessions.StoreSession(ctx, *session); !r) return r;

  auto settings = org_settings.GetOrgSettings(ctx);
  if (!settings) return base::Fail(settings.error());
  for (auto& s : *settings) {
    if (!s.Expires().After(limit)) continue;
    for (auto& one : s.Settings) one.ExpiresAt = new_expiry;
    if (auto r = org_settings.StoreUserOrgSettings(ctx, s); !r) return r;
  }

  auto all = gateways.GetGateways(ctx);
  if (!all) return base::Fail(all.error());
  std::vector<std::string> owners;
  for (auto& g : *all) {
    // clamp must stand first in the condition, or a second gateway of a listed owner would be
    // skipped. If one owner has gateways at 3 h and 30 min, both are written back; an owner with
    // only 30 min is not stored.
    if (clamp(g.ExpiresAt) && std::find(owners.begin(), owners.end(), g.UserID) == owners.end()) {
      owners.push_back(g.UserID);
    }
  }
  for (const auto& owner : owners) {
    std::vector<core::Gateway> list;
    for (const auto& g : *all) {
      if (g.UserID == owner) list.push_back(g);
    }
    if (auto r = gateways.StoreUserGateways(ctx, owner, list); !r) return r;
  }

  auto servers = tb.GetTBServers(ctx);
  if (!servers) return base::Fail(servers.error());
  for (auto& s : *servers) clamp(s.ExpiresAt);
  if (auto r = tb.StoreTBServers(ctx, *servers); !r) return r;

  auto profiles = dsp.GetDSPProfiles(ctx);
  if (!profiles) return base::Fail(profiles.error());
  for (auto& p : *profiles) {
    clamp(p.ExpiresAt);
    if (auto r = dsp.StoreUserDSPProfile(ctx, p); !r) return r;
  }

  auto summary = app_versions.GetAppVersionSummary(ctx);
  if (!summary) return base::Fail(summary.error());
  // The read can succeed with no summary stored, and then there is nothing to clamp.
  if (*summary && clamp((*summary)->ExpiresAt)) {
    if (auto r = app_versions.StoreAppVersionSummary(ctx, **summary); !r) return r;
  }
  return {};
}

}  // namespace app
