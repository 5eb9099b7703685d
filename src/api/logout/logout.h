// Revocation of an access token at the backend.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::logout {

class LogoutManager {
 public:
  virtual ~LogoutManager() = default;
  virtual base::Result<void> Logout(const base::Context& ctx, const std::string& token) = 0;
};

class Remote final : public LogoutManager {
 public:
  Remote(std::string url, httputil::ClientPtr client, logging::LoggerPtr logger)
      : url_(std::move(url)), client_(std::move(client)), logger_(std::move(logger)) {}
  // DELETE <base>/v1/tokens/<token>: the token in the path names what is revoked, so no
  // Authorization header goes with it; the token is escaped so it can name nothing else.
  base::Result<void> Logout(const base::Context& ctx, const std::string& token) override;

 private:
  std::string url_;
  httputil::ClientPtr client_;
  logging::LoggerPtr logger_;
};

// A null client or logger is replaced by the default one and logged.
std::shared_ptr<Remote> NewRemote(std::string base_auth_url, httputil::ClientPtr client, logging::LoggerPtr logger);

}  // namespace api::logout
