// The backend resource client every package under api/client is built on. A resource keeps only
// its paths, its types and its decoding: it describes each request as a Call, and Resource makes
// the exchange the same way for all of them (the request with the fixed headers, the context's
// checks, Basic authorisation with the access token, the backend's {"code", "message"} error
// body). The layered resources (Remote, ErrorHandling, Retry, each implementing the resource's
// Manager) take their error-handling and retry layers from Layer with the two rules below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client/common/common.h"

namespace api::client::common {

// How a request is authorised.
enum class Auth {
  kToken,         // Basic with the context's access token; "authentication token not set" without one
  kTokenOrEmpty,  // Basic with the context's access token, or with an empty one when there is none
  kNone,          // no Authorization header (Call::authorise may add the caller's own)
};

// When a call's checks (the access token, then Call::refusal) run: before the request is built
// or after it. It decides only which error a call reports when several apply.
enum class Checks { kBeforeBuild, kAfterBuild };

// One request of a resource: everything in which the backend's resource calls differ.
struct Call {
  std::string_view method = "GET";
  std::string path;  // appended to the resource's URL
  std::string body;
  httpext::Headers headers;  // extra request headers
  Auth auth = Auth::kToken;
  Checks checks = Checks::kAfterBuild;
  // The caller's own reason not to send (a missing user or device identifier, an empty key),
  // reported right after the access-token check; nothing is sent.
  base::Error refusal;
  // The caller's own authorisation of the built request, applied last; its failure is the call's.
  std::function<base::Result<void>(httputil::Request&)> authorise;
  // A 4xx HttpError answer becomes core::ErrNoAuthToken; every other error is returned unchanged.
  bool no_auth_on_4xx = false;
};

class Resource {
 public:
  explicit Resource(Endpoint ep) : ep_(std::move(ep)) {}

  // Makes the exchange of call; a success is decoded into result when one is given. The answer's
  // headers on success. The body moves into the request, so no copy of it is left behind.
  base::Result<httputil::Header> Send(const base::Context& ctx, Call call, httpext::Decodable* result = nullptr) const;
  // The same, decoding into out (any record or list api/httpext/json.h can decode).
  template <typename T>
  base::Result<httputil::Header> Fetch(const base::Context& ctx, Call call, T& out) const {
    httpext::Into<T> into(out);
    return Send(ctx, std::move(call), &into);
  }

  // The expiry of an answer: ParseExpires of its "Date" and "Expires" headers at the clock's now.
  base::Time Expiry(const httputil::Header& header) const { return AnswerExpiry(ep_, header); }
  base::Time Now() const { return ep_.clock->Now(); }
  const logging::Logger& logger() const { return *ep_.logger; }

 private:
  base::Error Check(const base::Context& ctx, const Call& call, std::string& token) const;

  Endpoint ep_;
};

// The Remote of a resource: its interface served over one Resource.
template <typename Interface>
class Remote : public Interface {
 public:
  explicit Remote(Endpoint ep) : resource_(std::move(ep)) {}

 protected:
  Resource resource_;
};

// The error-handling layers' rule: a failed call's own RemoteError is translated through the
// code map (TranslateOwnRemote); success and every other error pass unchanged, so the record of a
// failed call is always empty.
class ErrorHandlingRule {
 public:
  explicit ErrorHandlingRule(errmap::ErrorMap err_map) : err_map_(std::move(err_map)) {}

  template <typename R, typename F>
  R Run(const base::Context& ctx, F&& call) const {
    R r = call(ctx);
    if (r) return r;
    return base::Fail(TranslateOwnRemote(r.error(), err_map_));
  }
  const errmap::ErrorMap& err_map() const { return err_map_; }

 private:
  errmap::ErrorMap err_map_;
};

// The retry layers' rule: RetryUnless4xx over the intervals, waiting on clock.
class RetryRule {
 public:
  explicit RetryRule(httpext::Retry retry, base::Clock& clock = base::SystemClock())
      : retry_(std::move(retry)), clock_(clock) {}

  template <typename R, typename F>
  R Run(const base::Context& ctx, F&& call) const {
    return RetryUnless4xx<R>(ctx, retry_, clock_, std::forward<F>(call));
  }
  // Calls until success or until stop(error) holds.
  template <typename R, typename F, typename Stop>
  R Until(const base::Context& ctx, Stop&& stop, F&& call) const {
    return RetryUntil<R>(ctx, retry_, clock_, std::forward<Stop>(stop), std::forward<F>(call));
  }

 private:
  httpext::Retry retry_;
  base::Clock& clock_;
};

// A layer of a resource chain over the resource's Manager: every operation calls the same
// operation of inner through Rule. A resource writes its Layer template once, deriving from this
// and forwarding each operation of its Manager with Pass; its ErrorHandling and Retry are that
// template over the two rules, constructed from inner and the rule's own arguments.
template <typename Manager, typename Rule>
class Layer : public Manager {
 public:
  template <typename... RuleArgs>
  explicit Layer(std::shared_ptr<Manager> inner, RuleArgs&&... args)
      : inner_(std::move(inner)), rule_(std::forward<RuleArgs>(args)...) {}

 protected:
  template <typename Op, typename... Args>
  auto Pass(Op op, const base::Context& ctx, const Args&... args) {
    using R = std::invoke_result_t<Op, Manager&, const base::Context&, const Args&...>;
    return rule_.template Run<R>(ctx, [&](const base::Context& c) { return std::invoke(op, *inner_, c, args...); });
  }

  std::shared_ptr<Manager> inner_;
  Rule rule_;
};

}  // namespace api::client::common
