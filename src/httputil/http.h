// The HTTP vocabulary of the backend clients: headers with canonical names, a request bound to a
// Context, a fully read response, the round-tripper seam and the client that follows redirects
// and bounds every exchange with its time limit.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace httputil {

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the others lower case ("x-2fa-token" -> "X-2fa-Token"). A name holding a character that
// cannot stand in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by canonical name; names are canonicalised on every call, so lookups ignore case.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(std::string_view name, std::string value);
  // Replaces every value under the name.
  void Set(std::string_view name, std::string value);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  const Map& All() const { return values_; }
  bool Empty() const { return values_.empty(); }
  // "map[Accept:[application/json] Content-Type:[application/json]]", names in byte order.
  std::string String() const;

  bool operator==(const Header&) const = default;

 private:
  Map values_;
};

// A request body whose length is not declared in advance; it is sent in chunks. Used for bodies
// that live in locked memory and are never gathered into one ordinary string.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Copies up to out.size() bytes starting at offset; returns how many (0 at the end).
  virtual size_t ReadAt(size_t offset, std::span<char> out) const = 0;
};

struct Request {
  base::Context ctx;  // its cancellation and deadline end the exchange
  std::string method;
  std::string url;
  Header header;
  std::string body;                          // sent with its length
  std::shared_ptr<const BodyStream> stream;  // when set, sent chunked instead of body
};

struct Response {
  int status = 0;
  Header header;
  std::string body;
  std::string url;  // the address that gave this answer (after redirects)
};

// One exchange, no redirects followed.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(const Request& req) = 0;
};

// A redirect to anything but https (plain http, a file, another scheme) is refused.
extern const base::Error ErrInsecureRedirect;  // "refused redirect to a non-https address"
// A 307 or 308 would send the request body on to another scheme, host or port.
extern const base::Error ErrCrossOriginBody;  // "refused to re-send the request body to another origin"

// Follows up to ten redirects (each through the transport) and bounds the whole exchange,
// redirects and body included, with Timeout when it is positive. Redirects are followed only to
// https; when one changes the scheme, host or port, the credentials ("Authorization", cookies)
// stay behind, and a body is repeated only to the same origin. Errors carry the method and
// address: `Post "https://host/v1/tokens": <cause>`.
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, base::Duration timeout = base::Duration{0})
      : transport_(std::move(transport)), timeout_(timeout) {}

  base::Result<Response> Do(const Request& req) const;

  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  base::Duration Timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  base::Duration timeout_;
};

using ClientPtr = std::shared_ptr<const Client>;

// "Post" for "POST": the form the client's errors use.
std::string MethodWord(std::string_view method);

}  // namespace httputil
