// What the rest of the daemon asks of the kill switch, apart from how it is built: callers that
// only hold one include this, not the firewall, netctl and host inspection behind killswitch.h.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/types.h"

namespace killswitch {

// How long a portal visit lasts; the status service reports the time left from it too.
inline constexpr base::Duration PortalVisitTimeout = std::chrono::seconds(180);

inline const base::Error ErrPortalVisitInProgress = base::NewError("portal visit already in progress");

// A portal visit refused because the previous ones were too recent: the time still to wait.
class ErrPortalVisitDelay final : public base::ErrorBase {
 public:
  explicit ErrPortalVisitDelay(base::Duration delay) : delay_(delay) {}
  base::Duration Delay() const { return delay_; }
  // "Portal visit delayed by 1m0s": the wait rounded up to whole seconds.
  std::string Text() const override;

 private:
  base::Duration delay_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The kill switch is in force now.
  virtual bool Activated(const base::Context& ctx) = 0;
  virtual base::Result<void> AfterLaunch(const base::Context& ctx) = 0;
  virtual base::Result<void> AfterSettingsChange(const base::Context& ctx) = 0;
  virtual base::Result<void> AfterSuccessfulLogin(const base::Context& ctx) = 0;
  // Leaves the tables in place while the kill switch is in force, so they outlive the daemon.
  virtual base::Result<void> BeforeExit(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<core::PortalVisit>> CurrentPortalVisit(const base::Context& ctx) = 0;
  // The organisation forces the kill switch now.
  virtual bool Enforced(const base::Context& ctx) = 0;
  virtual base::Result<void> OnDataUpdate(const base::Context& ctx) = 0;
  // ErrPortalVisitInProgress, an ErrPortalVisitDelay, or a store or rebuild failure.
  virtual base::Result<void> PortalVisitStart(const base::Context& ctx) = 0;
  virtual base::Result<void> StopTimedOutPortalVisits(const base::Context& ctx) = 0;
};

}  // namespace killswitch
