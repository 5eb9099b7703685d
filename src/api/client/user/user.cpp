/*
 * Reads the account endpoints into core records and uploads the tunnel key. Each read decodes the
 * answer into a private body struct, gives up with the fetch error if there is one, and otherwise
 * copies the fields and adds an expiry on the local clock. The upload turns one backend code into
 * success, and the error-handling layer has its own version of it so that other codes keep their
 * numbers. The factories build the layers from the inside out: a call passes down to Remote, and
 * its error is translated or retried on the way back up.
 */
#include "api/client/user/user.h"

#include "api/httpext/json.h"
#include "core/errors.h"
#include "errmap/errmap.h"

namespace api::client::user {
namespace {

struct UserBody {
  // A key absent from the answer is no error: an answer of {} decodes and leaves a profile of
  // empty strings.
  std::string name, email, identifier;
  bool show_tos = false;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v)
        .Read("name", name)
        .Read("email", email)
        .Read("identifier", identifier)
        .Read("show_tos", show_tos)
        .Done();
  }
};

struct ServiceName {
  std::string name, identifier;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("name", name).Read("identifier", identifier).Done();
  }
};

struct ServiceBody {
  // Kept as text, because translating it to the local clock needs the answer's Date header, which
  // is out of reach while decoding.
  std::string expires_at;
  bool ignore_expires_at = false;
  ServiceName service;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v)
        .Read("expires_at", expires_at)
        .Read("ignore_expires_at", ignore_expires_at)
        .Read("service", service)
        .Done();
  }
};

struct CredentialsBody {
  std::string username, password;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("username", username).Read("password", password).Done();
  }
};

}  // namespace

base::Result<core::User> Remote::GetCurrentUser(const base::Context& ctx) {
  UserBody body;
  auto header = resource_.Fetch(ctx, {.path = "/v1/users/current", .no_auth_on_4xx = true}, body);
  if (!header) return base::Fail(header.error());
  core::User u;
  u.Name = body.name;
  u.Email = body.email;
  u.Identifier = body.identifier;
  u.IsProvisioned = body.show_tos;
  // Derived from the answer's headers: with Date 10:00 and Expires 11:00 the record expires one
  // hour from the local now.
  u.ExpiresAt = resource_.Expiry(*header);
  return u;
}

base::Result<core::Services> Remote::GetServices(const base::Context& ctx) {
  std::vector<ServiceBody> body;
  // An empty base::Error in refusal means there is no objection. Without a user ID in the context
  // the call ends in ErrUserIDNotSet and no request goes out.
  auto header = resource_.Fetch(ctx,
                                {.path = "/v1/users/current/services",
                                 .refusal = common::UserID(ctx) ? base::Error() : common::ErrUserIDNotSet,
                                 .no_auth_on_4xx = true},
                                body);
  if (!header) return base::Fail(header.error());
  // Read once, so that every expiry taken from this answer is measured from the same instant.
  base::Time now = resource_.Now();
  std::string date = header->Get("Date");
  base::Time expires = httpext::ParseExpires(resource_.logger(), now, date, header->Get("Expires"));
  core::Services out;
  // The ID comes from the context, not from the answer, so even an empty list of services names
  // its user.
  out.UserID = common::UserID(ctx).value_or("");
  out.Services.reserve(body.size());
  for (const auto& b : body) {
    core::Service s;
    // All records share the answer's own expiry; ServiceExpiresAt differs per service. With Date
    // 2024-01-01 10:00 and expires_at 2024-01-02 10:00:00 it lies 24 hours from now.
    s.ExpiresAt = expires;
    // The backend's clock is translated to ours exactly as for the answer's own expiry.
    s.ServiceExpiresAt = httpext::ParseExpires(resource_.logger(), now, date, b.expires_at);
    s.IgnoreExpiresAt = b.ignore_expires_at;
    s.Name = b.service.name;
    s.Identifier = core::ServiceID(b.service.identifier);
    out.Services.push_back(std::move(s));
  }
  return out;
}

base::Result<core::Credentials> Remote::GetCredentials(const base::Context& ctx) {
  CredentialsBody body;
  auto header = resource_.Fetch(ctx, {.path = "/v1/users/current/services/credentials", .no_auth_on_4xx = true}, body);
  if (!header) return base::Fail(header.error());
  core::Credentials c;
  c.Username = body.username;
  c.Password = body.password;
  // A fixed day on the local clock; the answer's headers play no part here.
  c.ExpiresAt = resource_.Now().Add(std::chrono::hours(24));
  return c;
}

// An empty public key is refused through the request options, so it fails with ErrKeyNotSet before
// anything is sent.
base::Result<void> Remote::StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) {
  // Only the public half ever leaves the daemon.
  auto sent = resource_.Send(ctx, {.method = "POST",
                                   .path = "/v1/users/tarnwisp-keys",
                                   .body = httpext::ObjectWriter().Add("key", keypair.Public).String(),
                                   .checks = common::Checks::kBeforeBuild,
                                   .refusal = keypair.Public.empty() ? ErrKeyNotSet : base::Error()});
  if (sent) return {};
  // Makes the upload repeatable: if an earlier attempt stored the key but its answer was lost, the
  // next one gets 301026 and still ends in success.
  if (const auto* remote = base::As<errmap::RemoteError>(sent.error());
      remote != nullptr && remote->Code == kKeyAlreadyUploaded) {
    return {};
  }
  // Turns a 4xx without a backend code, such as a bare 401, into the missing-token error; an error
  // with a code keeps it for the layer above.
  return base::Fail(common::NoAuthOn4xx(sent.error()));
}

// Replaces the generic pass for this rule only. A read reports 301002 as its mapped code 1001,
// while the upload still reports 301002.
template <>
base::Result<void> Layer<common::ErrorHandlingRule>::StoreTarnWispKeypair(const base::Context& ctx,
                                                                          const core::TarnWispKeypair& keypair) {
  auto r = inner_->StoreTarnWispKeypair(ctx, keypair);
  if (r) return r;
  if (const auto* remote = base::As<errmap::RemoteError>(r.error())) {
    const auto& codes = rule_.err_map();
    auto it = codes.find(remote->Code);
    // A code that is missing from the map or mapped to anything else falls through to the last
    // return with its number intact.
    if (it != codes.end() && it->second == errmap::kBadCredentials) return base::Fail(common::InvalidCredentials());
  } else if (common::Is4xx(r.error())) {
    return base::Fail(core::ErrNoAuthToken);
  }
  return r;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger), clock));
}
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) {
  return std::make_shared<ErrorHandling>(std::move(inner), std::move(err_map));
}
// Meant as the outermost layer: it then decides on errors already translated, which is how refused
// credentials end a call after one request.
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock) {
  return std::make_shared<Retry>(std::move(inner), std::move(retry), clock);
}

}  // namespace api::client::user
