// Portal visits: short windows in which the kill switch is lifted so a captive portal or an
// identity provider can be reached. The more visits are stored, the longer the next one waits.
#include <utility>

#include "base/timetext.h"
#include "killswitch/killswitch.h"

namespace killswitch {
namespace {

constexpr base::Duration kLongestBackoff = std::chrono::seconds(10800);

// The first of two times when it is strictly after the second, else the second.
base::Time maxTime(const base::Time& a, const base::Time& b) { return a.After(b) ? a : b; }

}  // namespace

std::string ErrPortalVisitDelay::Text() const {
  base::Duration whole = base::Truncate(delay_, std::chrono::seconds(1));
  if (whole < delay_) whole += std::chrono::seconds(1);
  return "Portal visit delayed by " + base::FormatDuration(whole);
}

base::Duration PortalVisitBackoff(size_t visits) {
  using std::chrono::seconds;
  switch (visits) {
    case 0:
    case 1:
    case 2: return seconds(0);
    case 3: return seconds(60);
    case 4: return seconds(600);
    case 5: return seconds(1800);
    case 6: return seconds(3600);
    default: return kLongestBackoff;
  }
}

base::Result<std::optional<core::PortalVisit>> KillSwitch::currentPortalVisit(const base::Context& ctx) {
  auto visits = d_.portal_visits->GetPortalVisits(ctx);
  if (!visits) return base::Fail(visits.error());
  for (const auto& v : *visits) {
    if (v.End.IsZero()) return std::optional<core::PortalVisit>(v);
  }
  return std::optional<core::PortalVisit>();
}

base::Result<base::Time> KillSwitch::lastPortalVisit(const base::Context& ctx) {
  auto visits = d_.portal_visits->GetPortalVisits(ctx);
  if (!visits) return base::Fail(visits.error());
  base::Time last;
  for (const auto& v : *visits) last = maxTime(maxTime(v.Start, v.End), last);
  return last;
}

base::Duration KillSwitch::backoffDuration(const base::Context& ctx) {
  auto visits = d_.portal_visits->GetPortalVisits(ctx);
  if (!visits) {
    l_->Error(visits.error());
    return kLongestBackoff;
  }
  return PortalVisitBackoff(visits->size());
}

base::Result<void> KillSwitch::PortalVisitStart(const base::Context& ctx) {
  {
    std::lock_guard g(mu_);
    auto current = currentPortalVisit(ctx);
    if (!current) return base::Fail(current.error());
    if (*current) return base::Fail(ErrPortalVisitInProgress);
    auto last = lastPortalVisit(ctx);
    if (!last) return base::Fail(last.error());
    base::Duration wait = backoffDuration(ctx) - clock_.Since(*last);
    if (wait > base::Duration::zero()) return base::Fail(base::Make<ErrPortalVisitDelay>(wait));

    l_->Info(logging::kDebug, "create portal visit");
    if (auto created = d_.portal_visits->CreatePortalVisit(ctx); !created) return base::Fail(created.error());
  }
  // Looked up without the lock; the rebuild decides again from the store, so a hook that ran
  // meanwhile is not undone.
  auto ips = fetchSkyfarrowIPs(ctx, std::chrono::seconds(5));
  // The new visit runs, so the kill switch is not in force: this removes the tables.
  return afterGenericStateChange(ctx, ips);
}

base::Result<bool> KillSwitch::portalVisitEnd(const base::Context& ctx) {
  auto current = currentPortalVisit(ctx);
  if (!current) return base::Fail(current.error());
  if (!*current) return false;
  core::PortalVisit visit = **current;
  visit.End = clock_.Now();
  if (auto r = d_.portal_visits->UpdatePortalVisit(ctx, visit); !r) return base::Fail(r.error());
  return true;
}

base::Result<void> KillSwitch::PortalVisitEnd(const base::Context& ctx) {
  base::Result<bool> ended;
  {
    std::lock_guard g(mu_);
    ended = portalVisitEnd(ctx);
  }
  if (!ended) return base::Fail(ended.error());
  if (!*ended) return {};
  auto ips = fetchSkyfarrowIPs(ctx, std::chrono::seconds(15));
  return afterGenericStateChange(ctx, ips);
}

base::Result<std::optional<core::PortalVisit>> KillSwitch::CurrentPortalVisit(const base::Context& ctx) {
  std::lock_guard g(mu_);
  return currentPortalVisit(ctx);
}

base::Result<void> KillSwitch::StopTimedOutPortalVisits(const base::Context& ctx) {
  // Decided without the lock; PortalVisitEnd looks again under it, so a visit ended meanwhile
  // is not ended twice.
  auto current = currentPortalVisit(ctx);
  if (!current) return base::Fail(current.error());
  if (*current && clock_.Since((*current)->Start) >= PortalVisitTimeout) return PortalVisitEnd(ctx);
  return {};
}

}  // namespace killswitch
