// The facade through which the RPC service obtains a login manager by method name: the backend's
// two base URLs and a registry of manager factories, one per login method.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/auth/auth.h"
#include "api/client/server/server.h"
#include "base/error.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::client {

struct Configuration {
  std::string BaseAuthURL;  // without trailing slash and version segment
  std::string BaseAPIURL;
  std::string IdentityToken;
};

using Factory = std::function<base::Result<auth::ManagerPtr>(const Configuration&)>;
using AuthExtensions = std::map<auth::Method, Factory>;

struct Extensions {
  AuthExtensions auth;
};

// "email_password" Basic, "2fa" TwoFactor, "oauth_token_fetch" OAuthTokenFetch, and the five
// identity providers one shared OAuth factory (the provider travels in each LoginRequest).
AuthExtensions DefaultAuthExtensions(httputil::ClientPtr client, logging::LoggerPtr logger);
Extensions DefaultExtensions(httputil::ClientPtr client, logging::LoggerPtr logger);

class Client {
 public:
  virtual ~Client() = default;
  // A new manager on every call; "<method> authentication method not loaded" for an unknown one.
  virtual base::Result<auth::ManagerPtr> GetAuthenticationManager(const auth::Method& method) const = 0;
  // The gateway-bundle client on the API base URL, sending IdentityToken as "X-Identity".
  virtual std::shared_ptr<server::Manager> GetServerManager() const = 0;
};

std::shared_ptr<Client> New(Configuration configuration, Extensions extensions, httputil::ClientPtr http_client,
                            logging::LoggerPtr logger);

}  // namespace api::client
