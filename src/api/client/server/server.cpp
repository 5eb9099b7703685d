/*
 * Fetches a tree of bundles and flattens it into a list of gateways, and also reads and writes the
 * tree's nodes as JSON. GetGateways lets the FromJSON methods build the tree, then Flatten sorts
 * the roots' children into shared and private lists and Collect searches each list for its marker
 * nodes. Convert turns what lies below a marker into gateways. Traverse is the one walk behind all
 * these steps, and its visitor's answer decides whether a node's children are visited.
 */
#include "api/client/server/server.h"

#include <fmt/format.h>

#include "api/httpext/json.h"
#include "base/timetext.h"

namespace api::client::server {
namespace {

// A date in the tree: "2006-01-02 15:04:05" in UTC, or empty for none.
struct Date {
  base::Time t;
  base::Result<void> FromJSON(const httpext::Json& v) {
    // A reader of its own, so that a date field can be passed to Fields like a plain value; a
    // number or an object is a type error.
    if (!v.is_string()) return base::Fail(httpext::TypeError(v, "", "string"));
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      // An empty text gives the zero time and is not an error, as with "updated_at": "" on a node
      // that was not updated.
      t = base::Time();
      return {};
    }
    auto parsed = base::ParseDateTime(s);
    if (!parsed) return base::Fail(parsed.error());
    t = parsed->UTC();
    return {};
  }
};

// The reverse of Date for real dates. The zero time is written out as "0001-01-01 00:00:00" and
// not as the empty text it may have been read from.
std::string FormatDate(base::Time t) {
  auto c = base::Civil(t.UTC());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

struct LocationBody {
  double lon = 0, lat = 0;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("longitude", lon).Read("latitude", lat).Done();
  }
};

// Identifiers looked for in the tree. The type put on a gateway comes from the core constants
// instead, so the two can change separately.
const std::string kShared = "shared";
const std::string kCountries = "countries";
const std::string kPrivate = "private";

core::Gateway Convert(const Bundle& b, const std::string& type, base::Time expires, const std::string& user) {
  core::Gateway g;
  g.ExternalID = b.ID;
  g.ExpiresAt = expires;
  g.Type = type;
  g.Name = b.Name;
  g.Identifier = b.Identifier;
  g.UserID = user;
  g.SmartAccessEnabled = b.SmartAccessEnabled;
  // One server per pair of technology and address. A node with two tarnwisp addresses and an
  // openvpn_udp entry with an empty list gives two servers; a node without technologies still
  // gives a gateway, with no servers.
  for (const auto& tech : b.Technologies) {
    for (const auto& ip : tech.IPS) {
      core::Server s;
      s.Address = ip.Address;
      s.Hostname = ip.Hostname;
      s.Technology = core::Technology(tech.Identifier);
      s.Location.Lat = ip.Location.Lat;
      s.Location.Lon = ip.Location.Lon;
      s.PublicKey = ip.PubKey;
      s.TarnWispLocalIP = ip.TarnWispLocalIP;
      g.Servers.push_back(std::move(s));
    }
  }
  return g;
}

// Every node at or below the children of each node named marker becomes a gateway of type.
void Collect(const std::vector<Bundle>& roots, const std::string& marker, const std::string& type, base::Time expires,
             const std::string& user, core::Gateways& out) {
  // These point into the vectors inside roots, which must stay unchanged until the second loop is
  // done.
  std::vector<const Bundle*> candidates;
  Traverse(roots, [&](const Bundle& b) {
    if (b.Identifier != marker) return false;
    for (const auto& child : b.Bundles) candidates.push_back(&child);
    // Stops the search below a marker. A marker nested under another one is then not collected
    // twice; the second loop turns it into an ordinary gateway.
    return true;
  });
  for (const Bundle* c : candidates) {
    // The braces copy the subtree into a temporary vector that lives until Traverse returns, so
    // Convert must copy what it keeps, as it does.
    Traverse({*c}, [&](const Bundle& b) {
      out.push_back(Convert(b, type, expires, user));
      // Answering false walks on into the children, so a city below a country becomes a gateway
      // beside it.
      return false;
    });
  }
}

}  // namespace

base::Result<void> IP::FromJSON(const httpext::Json& v) {
  Date created, updated;
  LocationBody loc;
  // Puts the failed step in front of the inner error's text, as in "could not parse created_at
  // time: ...".
  auto fail = [](const char* what, const base::Error& e) {
    return base::Fail(base::WrapWithText(e, fmt::format("{}: {}", what, e.Text())));
  };
  auto main = httpext::Fields(v)
                  .Read("id", ID)
                  .Read("address", Address)
                  .Read("hostname", Hostname)
                  .Read("version", Version)
                  .Read("location", loc)
                  .Read("server_key", PubKey)
                  .Read("tarnwisp_local_ip", TarnWispLocalIP)
                  .Done();
  if (!main) return fail("could not unmarshal", main.error());
  // The dates are read apart from the other fields so that a bad one is named in the error. By
  // then the other members have been written, so an IP whose FromJSON failed is partly filled.
  if (auto r = httpext::Fields(v).Read("created_at", created).Done(); !r)
    return fail("could not parse created_at time", r.error());
  if (auto r = httpext::Fields(v).Read("updated_at", updated).Done(); !r)
    return fail("could not parse updated_at time", r.error());
  CreatedAt = created.t;
  UpdatedAt = updated.t;
  Location.Lon = static_cast<float>(loc.lon);
  Location.Lat = static_cast<float>(loc.lat);
  return {};
}

std::string IP::ToJSON() const {
  httpext::ObjectWriter w;
  w.Add("id", ID)
      .Add("created_at", FormatDate(CreatedAt))
      .Add("updated_at", FormatDate(UpdatedAt))
      .Add("address", Address)
      .Add("hostname", Hostname)
      .Add("version", Version)
      .AddRaw("location", fmt::format("{{\"longitude\":{},\"latitude\":{}}}", Location.Lon, Location.Lat));
  // Only the key is left out when empty; "tarnwisp_local_ip" is written even as an empty text.
  if (!PubKey.empty()) w.Add("server_key", PubKey);
  w.Add("tarnwisp_local_ip", TarnWispLocalIP);
  std::string s = w.String();
  s.pop_back();  // the line feed belongs to whole bodies only
  return s;
}

base::Result<void> Technology::FromJSON(const httpext::Json& v) {
  return httpext::Fields(v).Read("identifier", Identifier).Read("hostname", Hostname).Read("ips", IPS).Done();
}

// Reading "bundles" calls this method again for each child, so one bad date or address anywhere in
// the tree fails the whole decode.
base::Result<void> Bundle::FromJSON(const httpext::Json& v) {
  Date created, updated;
  auto r = httpext::Fields(v)
               .Read("id", ID)
               .Read("identifier", Identifier)
               .Read("created_at", created)
               .Read("updated_at", updated)
               .Read("name", Name)
               .Read("type", Type)
               .Read("parent_id", ParentID)
               .Read("technologies", Technologies)
               .Read("smart_access_enabled", SmartAccessEnabled)
               .Read("bundles", Bundles)
               .Done();
  if (!r) return r;
  CreatedAt = created.t;
  UpdatedAt = updated.t;
  return {};
}

std::string Bundle::ToJSON() const {
  std::string techs = "[";
  for (const auto& t : Technologies) {
    // More than the opening bracket means an element is already there, so a comma is due. The same
    // test serves the two other lists.
    if (techs.size() > 1) techs += ',';
    std::string ips = "[";
    for (const auto& ip : t.IPS) {
      if (ips.size() > 1) ips += ',';
      ips += ip.ToJSON();
    }
    ips += ']';
    std::string tech =
        httpext::ObjectWriter().Add("identifier", t.Identifier).Add("hostname", t.Hostname).AddRaw("ips", ips).String();
    // Drops the line feed that String puts at the end, since this object is embedded in a list.
    tech.pop_back();
    techs += tech;
  }
  techs += ']';
  std::string children = "[";
  for (const auto& b : Bundles) {
    if (children.size() > 1) children += ',';
    // Recurses once per level of the tree, unlike Traverse.
    children += b.ToJSON();
  }
  children += ']';
  std::string s = httpext::ObjectWriter()
                      .Add("id", static_cast<int64_t>(ID))
                      .Add("identifier", Identifier)
                      .Add("created_at", FormatDate(CreatedAt))
                      .Add("updated_at", FormatDate(UpdatedAt))
                      .Add("name", Name)
                      .Add("type", Type)
                      .AddRaw("parent_id", ParentID ? std::to_string(*ParentID) : "null")
                      .AddRaw("technologies", techs)
                      .Add("smart_access_enabled", SmartAccessEnabled)
                      .AddRaw("bundles", children)
                      .String();
  s.pop_back();
  return s;
}

void Traverse(const std::vector<Bundle>& nodes, const std::function<bool(const Bundle&)>& visit) {
  // Its own stack of (siblings, next index) rather than recursion, whatever the tree's depth.
  std::vector<std::pair<const std::vector<Bundle>*, size_t>> stack{{&nodes, 0}};
  while (!stack.empty()) {
    auto& [siblings, next] = stack.back();
    if (next == siblings->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the push below, because emplace_back may reallocate the stack and
    // leave siblings and next dangling. n stays valid, as it refers to the tree itself.
    const Bundle& n = (*siblings)[next++];
    if (!visit(n)) stack.emplace_back(&n.Bundles, 0);
  }
}

core::Gateways Flatten(const std::vector<Bundle>& tree, base::Time expires, const std::string& user) {
  // The roots only sort their children; they never become gateways themselves.
  std::vector<Bundle> shared, priv;
  Traverse(tree, [&](const Bundle& root) {
    // A root with another identifier than "shared" counts as private, even one that has nothing
    // private below it; Collect then finds no marker there.
    auto& list = root.Identifier == kShared ? shared : priv;
    list.insert(list.end(), root.Bundles.begin(), root.Bundles.end());
    // True keeps the walk on the roots. Their children are copied over, so a root that is itself
    // called "private" does not act as a marker, only nodes below it do.
    return true;
  });
  core::Gateways out;
  Collect(shared, kCountries, core::kGatewayShared, expires, user, out);
  Collect(priv, kPrivate, core::kGatewayPrivate, expires, user, out);
  return out;
}

base::Result<core::Gateways> Remote::GetGateways(const base::Context& ctx) {
  // A missing user is not returned here but handed to Fetch as its refusal, which ends the call
  // without a request.
  auto user = common::UserID(ctx);
  std::vector<Bundle> tree;
  auto header = resource_.Fetch(ctx,
                                {.headers = {{"X-Identity", identity_token_}},
                                 .refusal = user ? base::Error() : common::ErrUserIDNotSet,
                                 .no_auth_on_4xx = true},
                                tree);
  if (!header) return base::Fail(header.error());
  // user may be dereferenced only after the header check, since a missing one has already made
  // Fetch fail. Expiry is worked out once, so the gateways of one answer expire together.
  return Flatten(tree, resource_.Expiry(*header), *user);
}

std::shared_ptr<Remote> NewRemote(std::string base_url, std::string identity_token, httputil::ClientPtr client,
                                  logging::LoggerPtr logger, base::Clock* clock) {
  return std::make_shared<Remote>(common::MakeEndpoint(std::move(base_url) + "/v1/users/current/servers/bundles",
                                                       std::move(client), std::move(logger), clock),
                                  std::move(identity_token));
}

}  // namespace api::client::server
