// What the daemon's services need of the backend clients. Each call takes the request context,
// which carries the session tokens and KeyUserID (see AppSessions::PopulateContext).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/types.h"

namespace core {

class UserApi {
 public:
  virtual ~UserApi() = default;
  virtual base::Result<Credentials> GetCredentials(const base::Context& ctx) = 0;
  virtual base::Result<User> GetCurrentUser(const base::Context& ctx) = 0;
  virtual base::Result<Services> GetServices(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const TarnWispKeypair& keypair) = 0;
};

class IPInsightsApi {
 public:
  virtual ~IPInsightsApi() = default;
  virtual base::Result<IPInsights> GetIPInsights(const base::Context& ctx) = 0;
};

class OrgSettingApi {
 public:
  virtual ~OrgSettingApi() = default;
  virtual base::Result<OrgSettings> GetOrgSettingsByUser(const base::Context& ctx, const std::string& user) = 0;
};

class CustomDNSApi {
 public:
  virtual ~CustomDNSApi() = default;
  virtual base::Result<ServerDNSAddresses> GetCustomDNS(const base::Context& ctx) = 0;
};

// Threat-blocking DNS servers.
class TBApi {
 public:
  virtual ~TBApi() = default;
  virtual base::Result<TBServers> GetTBServers(const base::Context& ctx) = 0;
};

}  // namespace core
