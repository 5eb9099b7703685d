// Whether this build of the client is still supported: the backend's verdict (an app-version
// summary) is fetched at start when the stored one is stale or was obtained for another version,
// and hourly while a user is logged in; it is kept in the store, reported to the IPC service, and
// a critical verdict logs the user out.
#pragma once

#include <mutex>
#include <string>

#include "api/client/appversioning/appversioning.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/services.h"
#include "core/store.h"
#include "core/types.h"
#include "log/logger.h"

namespace appversioning {

// How often the verdict is fetched while logged in; a stored verdict older than this past its
// expiry is fetched again at start.
inline constexpr base::Duration kCheckInterval = std::chrono::hours(1);

class Interface {
 public:
  virtual ~Interface() = default;
  // The start check; an error is the store's or the fetch's.
  virtual base::Result<void> AfterLaunch(const base::Context& ctx) = 0;
  // The hourly check; failures are logged. The session is not used.
  virtual void OnDataUpdate(const base::Context& ctx, const core::Session& session) = 0;
  // The status to show: supported when nothing is stored or this version is not older than the
  // supported one, else the stored status.
  virtual base::Result<core::AppVersionStatus> Status(const base::Context& ctx) = 0;
};

struct Dependencies {
  api::client::appversioning::Interface& client;
  core::AppVersionStore& store;
  core::AppSessions& sessions;  // ForceLogout only
  logging::LoggerPtr logger;    // component "appversioning"
  std::string version;          // this build's version text
  base::Clock& clock;
};

class AppVersioning final : public Interface {
 public:
  explicit AppVersioning(Dependencies deps) : d_(std::move(deps)) {}

  base::Result<void> AfterLaunch(const base::Context& ctx) override;
  void OnDataUpdate(const base::Context& ctx, const core::Session& session) override;
  base::Result<core::AppVersionStatus> Status(const base::Context& ctx) override;

 private:
  std::optional<core::Version> OwnVersion() const;
  // Logs the user out when the stored verdict says this version is critical.
  base::Result<void> AssertNotCritical(const base::Context& ctx);
  bool NeedsLogout(const std::optional<core::AppVersionSummary>& summary,
                   const std::optional<core::Version>& own) const;

  Dependencies d_;
  std::mutex mu_;
  base::Time last_update_;  // of the last hourly check
};

}  // namespace appversioning
