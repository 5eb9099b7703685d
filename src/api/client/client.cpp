/*
 * Hands out login managers and the gateway-bundle client from one stored configuration.
 * DefaultAuthExtensions maps method names to factories, New moves the map and the configuration
 * into a Facade, and the Facade looks up a factory and calls it with that configuration when a
 * login manager is asked for.
 */
#include "api/client/client.h"

#include <fmt/format.h>

#include "errmap/errmap.h"

namespace api::client {
namespace {

// The HTTP client and logger held here serve GetServerManager only; the default login factories
// captured their own when the map was built.
class Facade final : public Client {
 public:
  Facade(Configuration c, AuthExtensions a, httputil::ClientPtr h, logging::LoggerPtr l)
      : configuration_(std::move(c)),
        auth_extensions_(std::move(a)),
        http_client_(std::move(h)),
        logger_(std::move(l)) {}

  base::Result<auth::ManagerPtr> GetAuthenticationManager(const auth::Method& method) const override {
    // find leaves the map unchanged for an unknown method, which then becomes an error.
    auto it = auth_extensions_.find(method);
    if (it == auth_extensions_.end()) return base::Fail(base::Errorf("{} authentication method not loaded", method));
    // The factory's own failure goes to the caller as it is.
    return it->second(configuration_);
  }

  std::shared_ptr<server::Manager> GetServerManager() const override {
    return server::NewRemote(configuration_.BaseAPIURL, configuration_.IdentityToken, http_client_, logger_);
  }

 private:
  Configuration configuration_;
  AuthExtensions auth_extensions_;
  httputil::ClientPtr http_client_;
  logging::LoggerPtr logger_;
};

}  // namespace

AuthExtensions DefaultAuthExtensions(httputil::ClientPtr client, logging::LoggerPtr logger) {
  AuthExtensions ext;
  // The client and logger are captured by value, so the factory can run after this function has
  // returned. The base URL is read from the configuration passed in at call time, so the map can
  // be built before one exists.
  ext["email_password"] = [client, logger](const Configuration& c) -> base::Result<auth::ManagerPtr> {
    return auth::NewBasic(c.BaseAuthURL, client, errmap::ErrorCodes, logger);
  };
  // Unlike its neighbours, this manager is given no error code map.
  ext["2fa"] = [client, logger](const Configuration& c) -> base::Result<auth::ManagerPtr> {
    return auth::NewTwoFactor(c.BaseAuthURL, client, logger);
  };
  ext["oauth_token_fetch"] = [client, logger](const Configuration& c) -> base::Result<auth::ManagerPtr> {
    return auth::NewOAuthTokenFetch(c.BaseAuthURL, client, errmap::ErrorCodes, logger);
  };
  Factory oauth = [client, logger](const Configuration& c) -> base::Result<auth::ManagerPtr> {
    return auth::NewOAuth(c.BaseAuthURL, client, errmap::ErrorCodes, logger);
  };
  // Each name gets a copy of the same factory, which is not told under which name it was found.
  for (const char* provider : {"google", "azure_ad", "okta", "one_login", "jumpcloud"}) ext[provider] = oauth;
  return ext;
}

Extensions DefaultExtensions(httputil::ClientPtr client, logging::LoggerPtr logger) {
  return Extensions{DefaultAuthExtensions(std::move(client), std::move(logger))};
}

std::shared_ptr<Client> New(Configuration configuration, Extensions extensions, httputil::ClientPtr http_client,
                            logging::LoggerPtr logger) {
  return std::make_shared<Facade>(std::move(configuration), std::move(extensions.auth), std::move(http_client),
                                  std::move(logger));
}

}  // namespace api::client
